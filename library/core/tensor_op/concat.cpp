/*
 * Joins tensors along an axis by copying raw bytes, with a second form that also interleaves the
 * joined channels by group. Both entry points first check every input against the output's
 * datatype and shape and build a small table of source pointers, then hand parallelForElements a
 * job that only reads that table. Jobs receive half-open ranges and derive their write position
 * from the range start, so they share no mutable state and can run in any order. No element is
 * interpreted; only its size matters to the copying.
 */
#include "core/tensor_op/concat.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/tensor_op/element_types.h"
#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/cpu_info.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {

using util::exceptions::NodraInternalLogicError;

namespace {

// Borrowed view of one input; the tensor keeps ownership of the bytes. With an output of {2, 5}
// joined on axis 1, a float32 input of {2, 3} has a block of 12 bytes and a total of 24.
struct ConcatInput {
    const unsigned char* data;
    uint64_t block;  // bytes of one block
    uint64_t total;  // bytes of the whole input
};

}  // namespace

// Treats the output as outer blocks, each made of one block from every input in order. Inputs may
// fill less than the output along the axis, and the remainder of each block is zeroed; holding
// more is an error.
void concat(Tensor& out, const std::vector<const ConstTensor*>& inputs, int32_t axis) {
    const uint32_t es = computeElementSize(out.getDatatype());
    const Shape& shape = out.getShape();
    const uint64_t total = shape.elementCount();
    shape.dim(axis);  // raises "Axis is out of range."
    const int32_t rank = static_cast<int32_t>(shape.rank());
    // A negative axis counts from the end: -1 with rank 4 becomes 3. The range check must come
    // first, since the counts below rely on a valid index.
    const int32_t a = axis < 0 ? axis + rank : axis;
    const uint64_t outer = shape.countTo(a);
    const uint64_t block = shape.countFrom(a);

    std::vector<ConcatInput> parts;
    parts.reserve(inputs.size());
    uint64_t filled = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const ConstTensor* input = inputs[i];
        if (input == nullptr) {
            throw NodraInternalLogicError(util::concatMessage("Concat: input ", i, " is missing."));
        }
        if (input->getDatatype() != out.getDatatype()) {
            throw NodraInternalLogicError("Data type mismatch");
        }
        const Shape& in = input->getShape();
        const uint64_t count = in.elementCount();
        // Inputs must agree with the output on rank and on the number of blocks, because block o
        // of every input lands in block o of the output.
        if (static_cast<int32_t>(in.rank()) != rank || in.countTo(a) != outer) {
            throw NodraInternalLogicError(util::concatMessage(
                "Concat: input ", i, " ", in, " does not match the output ", shape,
                " before axis ", a, "."));
        }
        const uint64_t inBlock = in.countFrom(a);
        filled += inBlock;
        // Checked after each input, so filled never exceeds block and the subtraction for
        // restBytes cannot wrap.
        if (filled > block) {
            throw NodraInternalLogicError(util::concatMessage(
                "Concat: the inputs hold more along axis ", a, " than the output ", shape, "."));
        }
        parts.push_back({static_cast<const unsigned char*>(input->getData()), inBlock * es,
                         count * es});
    }
    // Comes after the loop so that mismatched inputs are reported even when the output is empty.
    if (total == 0) return;

    auto* dst = static_cast<unsigned char*>(out.getMutableData());
    const uint64_t blockBytes = block * es;
    const uint64_t restBytes = (block - filled) * es;

    if (outer <= 1) {
        // One block: split the element positions; a job finds its first input by
        // skipping the inputs that lie wholly before it.
        auto job = [&parts, dst, es](uint64_t first, uint64_t last) {
            // Both counters are in bytes. For inputs of 4 and 6 float32 elements, the range [3, 8)
            // gives skip 12 and need 20: 4 bytes come from the first input and 16 from the second.
            uint64_t need = (last - first) * es;
            uint64_t skip = first * es;
            unsigned char* write = dst + first * es;
            for (const ConcatInput& part : parts) {
                if (need == 0) break;
                // An empty input always lands here, even with skip at 0, so it never reaches the
                // memcpy.
                if (skip >= part.total) {
                    skip -= part.total;
                    continue;
                }
                const uint64_t m = std::min(part.total - skip, need);
                std::memcpy(write, part.data + skip, m);
                write += m;
                need -= m;
                skip = 0;
            }
            // Whatever the inputs did not cover is the unfilled tail of the output.
            if (need > 0) std::memset(write, 0, need);
        };
        // Plain copies: tasks of at least util::kMinTaskCopyElements.
        parallelForElements(out.getOwner(), block, 1, job, 1, util::kMinTaskCopyElements);
        return;
    }

    // Several blocks: split the outer indices; each job copies whole blocks.
    auto job = [&parts, dst, blockBytes, restBytes](uint64_t first, uint64_t last) {
        unsigned char* write = dst + first * blockBytes;
        for (uint64_t o = first; o < last; ++o) {
            for (const ConcatInput& part : parts) {
                if (part.block != 0) {
                    std::memcpy(write, part.data + o * part.block, part.block);
                    write += part.block;
                }
            }
            std::memset(write, 0, restBytes);
            write += restBytes;
        }
    };
    // The work per index is block elements here, against 1 in the single-block case, so the
    // minimum task size is measured in elements both times.
    parallelForElements(out.getOwner(), outer, 1, job, block, util::kMinTaskCopyElements);
}

// Joins on axis 1 and shuffles in one pass, without an intermediate tensor. Unlike concat, the
// inputs must supply exactly the output's channels.
void concatShuffled(Tensor& out, const std::vector<const ConstTensor*>& inputs, uint32_t groups) {
    const uint32_t es = computeElementSize(out.getDatatype());
    const Shape& shape = out.getShape();
    if (shape.rank() < 2) {
        throw NodraInternalLogicError(
            util::concatMessage("Channel shuffle: the output ", shape, " has fewer than 2 axes."));
    }
    const uint64_t outer = shape.dim(0);
    const uint64_t channels = shape.dim(1);
    const uint64_t inner = shape.countFrom(2);
    if (groups == 0 || channels % groups != 0) {
        throw NodraInternalLogicError(util::concatMessage(
            "Channel shuffle: ", groups, " groups do not divide ", channels, " channels."));
    }
    // The concatenated channel each output channel reads, as (input, channel in it).
    struct ShuffleSource {
        const unsigned char* data;
        uint64_t channel;
        uint64_t extent;  // the input's channels
    };
    // Indexed by channel position in the unshuffled concatenation; each entry says which input
    // holds it and where.
    std::vector<ShuffleSource> concatenated;
    concatenated.reserve(static_cast<size_t>(channels));
    for (size_t i = 0; i < inputs.size(); ++i) {
        const ConstTensor* input = inputs[i];
        if (input == nullptr) {
            throw NodraInternalLogicError(
                util::concatMessage("Channel shuffle: input ", i, " is missing."));
        }
        if (input->getDatatype() != out.getDatatype()) {
            throw NodraInternalLogicError("Data type mismatch");
        }
        const Shape& in = input->getShape();
        bool fits = in.rank() == shape.rank() && in.dim(0) == outer;
        // Testing fits in the loop condition keeps dims of an input with another rank from being
        // indexed.
        for (size_t a = 2; fits && a < shape.rank(); ++a) fits = in.dims()[a] == shape.dims()[a];
        const uint64_t extent = fits ? in.dim(1) : 0;
        // The table never grows past channels, so this subtraction cannot wrap.
        if (!fits || extent > channels - concatenated.size()) {
            throw NodraInternalLogicError(util::concatMessage(
                "Channel shuffle: input ", i, " ", in, " does not fit the output ", shape, "."));
        }
        const auto* data = static_cast<const unsigned char*>(input->getData());
        for (uint64_t c = 0; c < extent; ++c) concatenated.push_back({data, c, extent});
    }
    if (concatenated.size() != channels) {
        throw NodraInternalLogicError(util::concatMessage("Channel shuffle: the inputs hold ",
                                                          concatenated.size(), " of the output's ",
                                                          channels, " channels."));
    }
    // Also keeps a zero channel count from reaching the division in the job.
    if (shape.elementCount() == 0) return;

    const uint64_t perGroup = channels / groups;
    const uint64_t runBytes = inner * es;
    auto* dst = static_cast<unsigned char*>(out.getMutableData());
    // One unit is one run of inner elements, (image, output channel) in output order.
    auto job = [&concatenated, dst, channels, groups, perGroup, runBytes](uint64_t first,
                                                                          uint64_t last) {
        for (uint64_t unit = first; unit < last; ++unit) {
            const uint64_t n = unit / channels;
            const uint64_t o = unit % channels;
            // With 6 channels in 2 groups, perGroup is 3 and outputs 0 to 5 read channels 0, 3, 1,
            // 4, 2, 5.
            const ShuffleSource& from = concatenated[(o % groups) * perGroup + o / groups];
            // The source is stepped by its own channel count, not the output's: image 1, channel 2
            // of a 4-channel input is run 6.
            std::memcpy(dst + unit * runBytes,
                        from.data + (n * from.extent + from.channel) * runBytes, runBytes);
        }
    };
    // Plain copies: tasks of at least util::kMinTaskCopyElements.
    parallelForElements(out.getOwner(), outer * channels, 1, job, inner,
                        util::kMinTaskCopyElements);
}

// The answer depends on the datatype alone, plus a CPU feature flag for float16; the context is
// released unused.
bool isSupportedDatatype(int32_t datatype, KernelContext owner) {
    owner.reset();
    if (datatype == util::kDatatypeFloat32) return true;
    if (datatype == util::kDatatypeFloat16) return util::CPUInfo::getInstance().NEON_FP16;
    return false;
}

}  // namespace nodra::core::tensor_op
