/*
 * Computes the memory figures of a graph's blobs once, in the constructor, and prints them with a
 * table of the blobs. The constructor walks the entries, adds constants straight to their totals
 * and collects the buffers of other blobs in sets, from which the totals and the saving by sharing
 * follow after the loop. The print methods only format these results and the blobs' current state.
 * Sums and products of byte counts saturate instead of wrapping.
 */
#include "core/graph/summary_printer.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <ostream>
#include <set>
#include <sstream>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/cpu_weight_buffer.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::blob {

namespace {

uint64_t addSaturating(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

uint64_t mulSaturating(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max()
                                                  : product;
}

// Takes a set of pointers, so a buffer that several blobs share adds its size once.
template <typename BufferSet>
uint64_t totalBytes(const BufferSet& buffers) {
    uint64_t total = 0;
    for (const auto* buffer : buffers) total = addSaturating(total, buffer->byteSize());
    return total;
}

// A view's byte size for the statistics; a size that does not fit counts as the
// largest one.
uint64_t viewBytes(const View& view) {
    try {
        return view.getByteSize();
    } catch (const util::exceptions::NodraException&) {
        return std::numeric_limits<uint64_t>::max();
    }
}

// Elements of a settled shape; a count past 2^64-1 saturates.
uint64_t elementCountOf(const Shape& shape) {
    if (shape.isUnsettled()) return 0;
    uint64_t count = 1;
    for (uint32_t dim : shape.dims()) count = mulSaturating(count, dim);
    // The empty product leaves count at 1, which is right only for a scalar; any other shape of
    // rank 0 has no elements. Dimensions 2, 3 and 4 give 24.
    return shape.rank() == 0 && !shape.isScalar() ? 0 : count;
}

}  // namespace

SummaryPrinter::SummaryPrinter(std::vector<Entry> blobs, std::weak_ptr<NodraInstance> instance)
    : blobs_(std::move(blobs)), instance_(std::move(instance)) {
    std::set<const Buffer*> hostBuffers;
    std::set<const Buffer*> conversions;
    std::set<const Buffer*> deviceBuffers;
    // What the views show before sharing is taken off (may end up below what the
    // distinct buffers take: a shared buffer can be larger than its views).
    uint64_t viewTotal = 0;

    for (const Entry& entry : blobs_) {
        const std::shared_ptr<Blob>& blob = entry.second;
        // Missing blobs and sequences add to no total and do not widen the shape columns; removed
        // blobs still do.
        if (!blob || blob->isSequence()) continue;
        maxRank_ = std::max(maxRank_, blob->getShape().rank());

        const CpuView& cpu = blob->getCpuView();
        // A blob without accelerator data is not asked for its accelerator view, which
        // it would make only to answer (a view in no state holds no buffer).
        const bool hasDnnView = blob->hasDnnData() || blob->isDnnReplica();
        const std::shared_ptr<CpuBuffer>& host = cpu.getOwnBuffer();
        // Null when there is no readonly buffer or it is of another class; such memory then adds
        // nothing to l.
        const auto* weights = dynamic_cast<const CpuWeightBuffer*>(cpu.getReadonlyBuffer().get());
        const std::vector<std::shared_ptr<CpuBuffer>> copies = cpu.allocatedConversions();

        // An own buffer takes precedence over weights, and converted copies come on top. Only
        // constants use l; the buffers of other blobs go through the sets.
        uint64_t l = host ? host->byteSize() : weights ? weights->byteSize() : 0;
        for (const std::shared_ptr<CpuBuffer>& copy : copies) {
            l = addSaturating(l, copy->byteSize());
        }

        // What the owned views show; it counts towards the saving only where the
        // buffers are counted too (constants keep their buffers apart).
        bool owned = false;
        uint64_t shown = 0;
        if (host && host->ownerCount() >= 1) {
            owned = true;
            shown = addSaturating(shown, viewBytes(cpu));
        }
        const std::shared_ptr<DnnBuffer> device =
            hasDnnView ? blob->getDnnView().getDnnBuffer() : nullptr;
        const uint64_t m = device ? device->byteSize() : 0;
        if (device && device->ownerCount() >= 1) {
            owned = true;
            shown = addSaturating(shown, viewBytes(blob->getDnnView()));
        }

        // A removed blob whose buffer still has an owner is counted like a live one, since that
        // memory is still held. Only a removed blob without an owned buffer counts as saved.
        if (!blob->isRemoved() || owned) {
            if (blob->isConstant()) {
                // Weights used in place in the model's memory count nothing.
                if (host || (weights && weights->hasConvertedData())) {
                    constantCpuMemory_ = addSaturating(constantCpuMemory_, l);
                }
                if (device) constantGpuMemory_ = addSaturating(constantGpuMemory_, m);
            } else {
                viewTotal = addSaturating(viewTotal, shown);
                if (host) hostBuffers.insert(host.get());
                for (const std::shared_ptr<CpuBuffer>& copy : copies) {
                    conversions.insert(copy.get());
                }
                if (device) deviceBuffers.insert(device.get());
            }
        } else {
            // Counts four bytes per element whatever the blob's type: a removed blob of shape
            // 2x3x4 adds 96 bytes.
            savedByRemoval_ =
                addSaturating(savedByRemoval_, mulSaturating(elementCountOf(blob->getShape()), 4));
        }
    }

    const uint64_t hostTotal = totalBytes(hostBuffers);
    const uint64_t deviceTotal = totalBytes(deviceBuffers);
    cpuMemory_ = addSaturating(hostTotal, totalBytes(conversions));
    gpuMemory_ = deviceTotal;
    // Converted copies stay out of this sum, though cpuMemory_ includes them, because they would
    // hide part of the saving.
    const uint64_t distinct = addSaturating(hostTotal, deviceTotal);
    // Two views of 100 bytes over one buffer of 100 give 200 - 100 = 100 saved. The comparison
    // keeps the unsigned difference from wrapping when a buffer is larger than its views.
    savedByReuse_ = viewTotal > distinct ? viewTotal - distinct : 0;
    // The arena is added only while the instance exists, and after the saving is computed, so it
    // does not affect that figure.
    if (std::shared_ptr<NodraInstance> owner = instance_.lock()) {
        cpuMemory_ = addSaturating(cpuMemory_, owner->getMemoryManager()->getArenaSize());
    }
}

SummaryPrinter::~SummaryPrinter() = default;

std::string SummaryPrinter::formatIndex(uint64_t index) {
    std::ostringstream out;
    // The width is a minimum: 7 gives "007" and 1234 stays "1234".
    out << std::setw(3) << std::setfill('0') << index << '\t';
    return out.str();
}

std::string SummaryPrinter::formatMegabytes(uint64_t bytes) {
    const float scale = 1.0f / 1024.0f;
    float value = static_cast<float>(bytes) * scale * scale;
    // Without this floor 1024 bytes would print as 0.00 and look like nothing; 1572864 bytes give
    // 1.50.
    if (value != 0.0f) value = std::max(0.01f, value);
    std::ostringstream out;
    out << std::fixed << std::setprecision(2) << value;
    return out.str();
}

void SummaryPrinter::printBlobInfo(std::ostream& out) const {
    out << "====BlobInfo====\n";
    out << "Index\tName\tDatatype\tDim\t";
    // Counts down, so a maximum rank of 3 gives Shape(3), Shape(2), Shape(1); rank 0 gives no
    // shape column.
    for (uint32_t k = maxRank_; k >= 1; --k) out << "Shape(" << k << ")\t";
    out << "HasData\tOptimizeStatus\n";

    for (size_t j = 0; j < blobs_.size(); ++j) {
        const std::string& name = blobs_[j].first;
        const std::shared_ptr<Blob>& blob = blobs_[j].second;
        out << formatIndex(j) << name << '\t';
        if (!blob) {
            // Rows for missing blobs and sequences end after this marker, without the remaining
            // columns.
            out << "> REMOVED <\n";
            continue;
        }
        if (blob->isSequence()) {
            out << "> SEQUENCE <\n";
            continue;
        }
        const Shape& shape = blob->getShape();
        out << util::datatypeName(blob->getDatatype()) << '\t' << shape.rank() << '\t';
        // Pads on the left to keep the last dimensions aligned: with maxRank_ 4, a 5x7 blob prints
        // 1, 1, 5, 7.
        for (uint32_t k = shape.rank(); k < maxRank_; ++k) out << "1\t";
        for (uint32_t dim : shape.dims()) out << dim << '\t';
        out << (blob->hasStaticData() ? 1 : 0) << '\t';
        if (!blob->isRemoved()) {
            out << "NORMAL\n";
            continue;
        }
        auto sharedMain = [](const View& view) {
            const Buffer* buffer = view.getBuffer();
            return view.state() == VIEW_MAIN && buffer != nullptr && buffer->ownerCount() > 1;
        };
        // hasDnnData is tested first, so the accelerator view is not requested for a blob without
        // accelerator data.
        const bool shared = sharedMain(blob->getCpuView()) ||
                            (blob->hasDnnData() && sharedMain(blob->getDnnView()));
        out << (shared ? "SHARED\n" : "REMOVED\n");
    }
}

void SummaryPrinter::printMemory(std::ostream& out) const {
    out << "====Memory(Blob only)====\n";
    out << "CPU MEMORY[MB]\tGPU MEMORY[MB]\tCONSTANT MEMORY(CPU)[MB]\tCONSTANT MEMORY(GPU)[MB]"
           "\tREDUCED SIZE BY REMOVE[MB]\tREDUCED SIZE BY REUSE/REFS[MB]\n";
    // The values must keep the order of the header columns above.
    out << formatMegabytes(cpuMemory_) << '\t' << formatMegabytes(gpuMemory_) << '\t'
        << formatMegabytes(constantCpuMemory_) << '\t' << formatMegabytes(constantGpuMemory_)
        << '\t' << formatMegabytes(savedByRemoval_) << '\t' << formatMegabytes(savedByReuse_)
        << '\n';
}

}  // namespace nodra::core::blob
