/*
 * Normalizes a tensor by the root mean square of groups of its axes, on the CPU or through an
 * accelerator module. Both paths first call canInferOutputShape, which turns the axis list into
 * axesMask_ for the current input shape. The CPU path expands that mask into per-axis flags for
 * the shared group normalizer. The accelerator path passes it on directly up to rank 4; above that
 * it folds neighbouring axes and lends the memories a folded shape for the duration of the run.
 * runWithMask keeps the handle between runs and remembers the mask it was made with.
 */
#include "core/graph/layer/rms_normalization_layer.h"

#include <cstdint>
#include <utility>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;

// The axes are kept as given, negative ones included, because they can be resolved only against
// the rank of an actual input.
RootMeanSquareNormalizationLayer::RootMeanSquareNormalizationLayer(
    std::weak_ptr<NodraInstance> instance, std::vector<int32_t> axes, const std::string& sourceName,
    float epsilon)
    : axes_(std::move(axes)), epsilon_(epsilon) {
    setup("root_mean_square_normalization_fused_" + sourceName, kFormatOnnx, instance.lock());
    setBlobCounts(1, 1);
}

// Besides answering true, this stores axesMask_, so it must run again whenever the input shape may
// have changed. Bad axes or ranks throw rather than return false.
bool RootMeanSquareNormalizationLayer::canInferOutputShape() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    const auto rank = static_cast<int64_t>(input.rank());
    // The mask holds one bit per axis.
    if (rank > 32) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Rank ", rank, " is above the supported 32."));
    }
    uint32_t mask = 0;
    // No axes means normalizing over all of them: rank 3 gives mask 0b111.
    if (axes_.empty()) {
        for (int64_t a = 0; a < rank; ++a) mask |= 1u << a;
    }
    for (int32_t e : axes_) {
        if (e < -rank || e > rank - 1) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("axis ", e, " is not in range(", -rank, "..", rank - 1, ")."));
        }
        const int64_t a = e < 0 ? e + rank : e;
        // The last axis is bit 0. At rank 4, axis -1 resolves to 3 and sets bit 0, while axis 0
        // sets bit 3. Repeated axes set the same bit again and change nothing.
        mask |= 1u << (rank - 1 - a);
    }
    axesMask_ = mask;
    return true;
}

void RootMeanSquareNormalizationLayer::checkBlobs() { checkOneToOne(*this); }

OutputShapeInfoList RootMeanSquareNormalizationLayer::inferOutputShapes() {
    return {lockBlob(inputs_, 0)->getShape()};
}

DatatypeList RootMeanSquareNormalizationLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

void RootMeanSquareNormalizationLayer::computeCpu() {
    std::shared_ptr<core::ConstTensor> x =
        lockBlob(inputs_, 0)->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::Tensor> y =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    const Shape& shape = x->getShape();
    // The groups are derived from the input shape alone and applied to both buffers, so the output
    // must hold as many elements.
    if (y->getShape().elementCount() != shape.elementCount()) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Input and output sizes differ.");
    }
    canInferOutputShape();  // the mask of the shape in hand
    const uint32_t rank = shape.rank();
    std::vector<uint64_t> dims(rank);
    std::vector<bool> marked(rank);
    for (uint32_t a = 0; a < rank; ++a) {
        dims[a] = shape.dim(static_cast<int32_t>(a));
        // Undoes the bit order of the mask, giving flags indexed by axis from the front as dims
        // is.
        marked[a] = ((axesMask_ >> (rank - 1 - a)) & 1u) != 0;
    }
    normalization::normalizeGroups(instance_, y->getMutableDataAs<float>(), x->getDataAs<float>(),
                                   normalization::mergeAxisGroups(dims, marked),
                                   normalization::GroupStatistic::RootMeanSquare, epsilon_);
}

// Merges runs of neighbouring axes that are all reduced or all kept into single axes, which leaves
// the groups of elements unchanged. Dims {2, 3, 4, 5, 6} with axes {-2, -1} become {24, 30} with
// mask 1.
RootMeanSquareNormalizationLayer::Folded RootMeanSquareNormalizationLayer::fold(
    const std::vector<uint64_t>& dims, const std::vector<int32_t>& axes) {
    const auto rank = static_cast<int64_t>(dims.size());
    std::vector<bool> reduced(dims.size(), axes.empty());
    for (int32_t e : axes) {
        const int64_t a = e < 0 ? e + rank : e;
        if (a >= 0 && a < rank) reduced[static_cast<size_t>(a)] = true;
    }
    for (size_t a = 0; a < dims.size(); ++a) {
        // An axis of extent 1 adds no elements to a group, so marking it reduced does not alter
        // the result and lets it merge with reduced neighbours.
        if (dims[a] == 1) reduced[a] = true;
    }
    Folded folded;
    std::vector<bool> foldedReduced;
    for (size_t a = 0; a < dims.size(); ++a) {
        if (a > 0 && reduced[a] == reduced[a - 1]) {
            folded.dims.back() *= dims[a];
        } else {
            folded.dims.push_back(dims[a]);
            foldedReduced.push_back(reduced[a]);
        }
    }
    const size_t foldedRank = folded.dims.size();
    for (size_t i = 0; i < foldedRank; ++i) {
        // The mask counts from the last folded axis, as axesMask_ does. The bound keeps the shift
        // within the 32 bits.
        if (foldedReduced[i] && foldedRank - 1 - i < 32) folded.mask |= 1u << (foldedRank - 1 - i);
    }
    return folded;
}

void RootMeanSquareNormalizationLayer::runWithMask(dnn::DnnAcceleratorModule& module,
                                                   const dnn::DnnMemoryRef& output,
                                                   const dnn::DnnMemoryRef& input, uint32_t mask) {
    // A handle is reused only for the same mask, since the update call takes the memories but no
    // mask. A different mask, or an update that returns false, leads to a new handle.
    if (!(lastMask_ && *lastMask_ == mask &&
          module.updateRootMeanSquareNormalizationHandle(getDnnHandle(), output, input))) {
        dnn::DnnHandleRef handle =
            module.createRootMeanSquareNormalizationHandle(output, input, mask, epsilon_);
        if (handle.expired()) {
            throw NodraUnsupportedDnnLayer(getTypeName(), "Cannot create handle.");
        }
        setDnnHandle(handle);
        // Recorded only once the new handle is stored, so a failed creation leaves the previous
        // handle and its mask paired.
        lastMask_ = mask;
    }
    module.runRootMeanSquareNormalization(getDnnHandle());
}

void RootMeanSquareNormalizationLayer::computeDnn() {
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> y = lockBlob(outputs_, 0);
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    const Shape& shape = x->getShape();
    canInferOutputShape();
    // Up to four axes fit the shape record as they are, so neither folding nor reshaping is
    // needed.
    if (shape.rank() <= 4) {
        dnn::DnnMemoryRef output = y->getDnnMemoryForWrite();
        dnn::DnnMemoryRef input = x->getDnnMemoryForRead();
        runWithMask(*module, output, input, axesMask_);
        return;
    }
    std::vector<uint64_t> dims(shape.rank());
    for (uint32_t a = 0; a < shape.rank(); ++a) dims[a] = shape.dim(static_cast<int32_t>(a));
    // Folding starts from axes_, not axesMask_, because the mask's bits refer to the unfolded
    // rank.
    const Folded folded = fold(dims, axes_);
    // Alternating reduced and kept axes can leave more than four folded axes, which
    // a four-axis record cannot keep apart: such inputs stay on the CPU.
    if (folded.dims.size() > 4) {
        throw NodraUnsupportedDnnLayer(getTypeName(), "The axes do not fold into four.");
    }
    // Shape records hold 32-bit extents: larger tensors stay on the CPU.
    if (shape.elementCount() > static_cast<uint64_t>(INT32_MAX)) {
        throw NodraUnsupportedDnnLayer(getTypeName(), "The input is too large.");
    }
    dnn::DnnMemoryRef output = y->getDnnMemoryForWrite();
    dnn::DnnMemoryRef input = x->getDnnMemoryForRead();
    const DimXYZW record = Shape(folded.dims).toDimXYZW();
    // The real records come back afterwards, also when the run throws.
    struct Restore {
        dnn::DnnAcceleratorModule* module;
        dnn::DnnMemoryRef input, output;
        DimXYZW inputShape, outputShape;
        bool active;
        ~Restore() {
            if (!active) return;
            // A destructor that lets an exception out ends the program, so failures while
            // restoring are swallowed.
            try {
                module->reshapeMemory(input, inputShape, false);
                module->reshapeMemory(output, outputShape, false);
            } catch (...) {
                // The run's own error (or none) is the one to report.
            }
        }
    } restore{module.get(), input, output, shape.toDimXYZW(), y->getShape().toDimXYZW(), false};
    module->reshapeMemory(input, record, true);
    // Set between the two reshapes: if the second one throws, the input still gets its own record
    // back. If the first throws, nothing is restored.
    restore.active = true;
    module->reshapeMemory(output, record, true);
    // The mask must be the folded one, matching the records both memories carry at this point.
    // Restore runs when the function is left, after this call.
    runWithMask(*module, output, input, folded.mask);
}

}  // namespace nodra::core
