/*
 * Computes the running sum of a float tensor along one axis, optionally exclusive or reversed, for
 * the ONNX operator. The builder turns the node's two flags into a layer, and the layer checks its
 * blobs and reads the axis from the second input at compute time. It then splits the tensor into
 * blocks before the axis and lanes after it, and hands ranges of lanes to the free summing
 * function in parallel. Units write disjoint lanes, so they share no mutable state.
 */
#include "core/graph/layer/cumsum_layer.h"

#include <algorithm>

#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

namespace {

// Lanes of one block handled by one task at most: rows this wide stay in cache
// across the n steps.
constexpr uint64_t kLaneChunk = 1024;

}  // namespace

// Sums lanes laneFirst up to but not including laneLast of one block, walking n rows that lie
// inner floats apart. For a lane 1, 2, 3 the result is 1, 3, 6; exclusive gives 0, 1, 3; reverse
// gives 6, 5, 3; both give 5, 3, 0. Exclusive mode reads an input element after writing the output
// at the same position, so in and out must not overlap there.
void cumulativeSum(const float* in, float* out, uint64_t n, uint64_t inner, bool exclusive,
                   bool reverse, uint64_t block, uint64_t laneFirst, uint64_t laneLast) {
    // Must come first: with n at 0, the reverse start below would wrap around, and the first row
    // would be read although none exists.
    if (n == 0) return;
    const uint64_t width = laneLast - laneFirst;
    const float* s = in + block * n * inner + laneFirst;
    float* d = out + block * n * inner + laneFirst;
    // Step t of the walk is axis position t (forward) or n - 1 - t (reverse).
    const int64_t pitch = reverse ? -static_cast<int64_t>(inner) : static_cast<int64_t>(inner);
    // With n 3 and inner 4, a reverse walk starts at offset 8 and steps by -4, visiting 8, 4 and
    // 0.
    const uint64_t start = reverse ? (n - 1) * inner : 0;
    const float* src = s + start;
    float* dst = d + start;
    if (width == 1) {
        // One lane: the running sum stays in a register (the same additions).
        float sum = exclusive ? 0.0f : *src;
        *dst = sum;
        for (uint64_t t = 1; t < n; ++t) {
            sum = sum + (exclusive ? src[static_cast<int64_t>(t - 1) * pitch]
                                   : src[static_cast<int64_t>(t) * pitch]);
            dst[static_cast<int64_t>(t) * pitch] = sum;
        }
        return;
    }
    if (exclusive) {
        std::fill(dst, dst + width, 0.0f);
    } else {
        // The first row visited is its own sum, so it is copied and the loop starts at step 1.
        std::copy(src, src + width, dst);
    }
    for (uint64_t t = 1; t < n; ++t) {
        const float* previousDst = dst;
        // Exclusive: position t takes the sum before it, i.e. its predecessor's sum
        // plus the predecessor's element.
        const float* addend = exclusive ? src : src + pitch;
        dst += pitch;
        src += pitch;
        // Each row builds on the output row before it, so steps must run in order; only lanes are
        // independent.
        for (uint64_t j = 0; j < width; ++j) dst[j] = previousDst[j] + addend[j];
    }
}

CumSumLayer::CumSumLayer(int32_t exclusive, int32_t reverse)
    : exclusive_(exclusive), reverse_(reverse) {}

void CumSumLayer::checkBlobs() {
    normalization::checkNoSequence(inputs_, name_, getDisplayType());
    const size_t present = getPresentInputs().size();
    // Both counts are tested because a longer list with an absent entry could still have two
    // present inputs. Index 1 is dereferenced right after this.
    if (present != 2 || inputs_.size() != 2) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected ", 2, " input blobs, but ", present, " blobs specified."));
    }
    const int32_t axisType = inputs_[1]->getDatatype();
    if (axisType != util::kDatatypeInt32 && axisType != util::kDatatypeInt64) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Unexpected input[", 1,
                                              "] datatype. Expected is int32|int64, but actual is ",
                                              util::datatypeName(axisType), " ."));
    }
    if (outputs_.size() != 1 || !outputs_[0]) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
    if (!inputs_[1]->getShape().isScalar()) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Axis should be scalar.");
    }
}

// The sum keeps the data input's shape whatever the axis, so the axis value isn't needed until
// compute.
OutputShapeInfoList CumSumLayer::inferOutputShapes() { return {lockBlob(inputs_, 0)->getShape()}; }

DatatypeList CumSumLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

void CumSumLayer::compute() {
    Blob& input = *lockBlob(inputs_, 0);
    Blob& axisBlob = *lockBlob(inputs_, 1);
    Blob& output = *lockBlob(outputs_, 0);
    std::shared_ptr<Tensor> destination = output.getTensorForWrite(util::kDatatypeFloat32);
    std::shared_ptr<ConstTensor> source = input.getTensorForRead(util::kDatatypeFloat32);
    const Shape shape = source->getShape();
    if (destination->getShape().dims() != shape.dims()) {
        throw NodraInvalidLayer(name_, getDisplayType(), "The shapes of dst and src do not match.");
    }
    const int64_t rank = shape.rank();
    int64_t axis = readInt64Values(axisBlob, 1)[0];
    // Rank 3 accepts -3 to 2. A rank 0 input leaves the range empty, so any axis is refused.
    if (axis < -rank || axis > rank - 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("axis ", axis, " is not in range(", -rank, "..", rank - 1, ")."));
    }
    // Counts a negative axis from the end: -1 at rank 3 becomes 2.
    if (axis < 0) axis += rank;
    const auto a = static_cast<int32_t>(axis);
    const uint64_t n = shape.dims()[a];
    const uint64_t outer = shape.countTo(a);
    const uint64_t inner = shape.countFrom(a + 1);
    const uint64_t chunk = std::min(inner, kLaneChunk);
    // Rounds up so that a shorter last chunk is kept: inner 2500 gives 3 chunks, the last covering
    // lanes 2048 to 2499.
    const uint64_t chunksPerBlock = (inner + chunk - 1) / chunk;
    const uint64_t units = outer * chunksPerBlock;
    const float* in = source->getDataAs<float>();
    float* out = destination->getMutableDataAs<float>();
    const bool exclusive = exclusive_ != 0;
    const bool reverse = reverse_ != 0;
    auto body = [&](uint64_t first, uint64_t last) {
        for (uint64_t unit = first; unit < last; ++unit) {
            // Units number the chunks block by block: with 3 chunks per block, unit 4 is block 1,
            // starting at lane 1024.
            const uint64_t block = unit / chunksPerBlock;
            const uint64_t laneFirst = (unit % chunksPerBlock) * chunk;
            cumulativeSum(in, out, n, inner, exclusive, reverse, block, laneFirst,
                          std::min(laneFirst + chunk, inner));
        }
    };
    // A unit reads and writes n * chunk values; small sums stay on the caller.
    tensor_op::parallelForElements(kernelContext(), units, 1, body,
                                   std::max<uint64_t>(1, n * chunk));
}

CumSumLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 11);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "exclusive") {
            // An absent attribute leaves the flag to its member default; compute treats any
            // nonzero value as set.
            exclusive_ = attribute.getInt("i", 0);
        } else if (name == "reverse") {
            reverse_ = attribute.getInt("i", 0);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> CumSumLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<CumSumLayer>(exclusive_, reverse_);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
