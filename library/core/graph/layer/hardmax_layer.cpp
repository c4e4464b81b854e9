/*
 * Writes 1 at the first largest value of each row of a float input and 0 elsewhere, and parses the
 * ONNX node that asks for this. checkBlobs bounds the axis, and compute relies on that when it
 * makes a negative axis positive and splits the shape into rows. The opset picks the row layout:
 * before 13 a row is everything from the axis on, from 13 it is the axis alone, read with a
 * stride. One search routine serves both layouts.
 */
#include "core/graph/layer/hardmax_layer.h"

#include <algorithm>
#include <limits>

#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/copy.h"
#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

HardmaxLayer::HardmaxLayer(int32_t axis, int32_t opset) : axis_(axis), opset_(opset) {}

// Returns the position within the row, not the offset in memory; the caller multiplies it by the
// stride. Comparisons are strict, so a tie keeps the lowest index and a NaN is never picked. A row
// holding just NaN or negative infinity gives 0.
uint64_t HardmaxLayer::firstMaximum(const float* row, uint64_t n, uint64_t stride) {
    uint64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    uint64_t j = 0;
    // Four values are loaded per step but compared in index order, which keeps the first-wins
    // rule. For 1, 3, 3, 2, 5, 5 the block ends with best = 1, then the tail loop moves it to 4
    // and leaves it there at the second 5.
    for (; j + 4 <= n; j += 4) {
        const float v0 = row[j * stride];
        const float v1 = row[(j + 1) * stride];
        const float v2 = row[(j + 2) * stride];
        const float v3 = row[(j + 3) * stride];
        if (v0 > bestValue) bestValue = v0, best = j;
        if (v1 > bestValue) bestValue = v1, best = j + 1;
        if (v2 > bestValue) bestValue = v2, best = j + 2;
        if (v3 > bestValue) bestValue = v3, best = j + 3;
    }
    for (; j < n; ++j) {
        const float v = row[j * stride];
        if (v > bestValue) bestValue = v, best = j;
    }
    return best;
}

void HardmaxLayer::checkBlobs() {
    const size_t present = getPresentInputs().size();
    if (present != 1 || inputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected ", 1, " input blobs, but ", present, " blobs specified."));
    }
    if (outputs_.size() != 1 || !outputs_[0]) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
    const Blob& input = *inputs_[0];
    if (input.isSequence() || !input.isFloatingPoint()) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Unexpected input[", 0,
                          "] datatype. Expected is float32|float64|float16|bfloat16, but actual "
                          "is ",
                          util::datatypeName(input.getDatatype()), " ."));
    }
    // The rank is held as a signed value so that -rank is a real lower bound. Rank 3 allows -3 to
    // 2; rank 0 leaves no valid axis, so a scalar is refused.
    const int64_t rank = input.getShape().rank();
    if (axis_ < -rank || axis_ > rank - 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("axis ", axis_, " is not in range(", -rank, "..", rank - 1, ")."));
    }
}

OutputShapeInfoList HardmaxLayer::inferOutputShapes() { return {lockBlob(inputs_, 0)->getShape()}; }

DatatypeList HardmaxLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

void HardmaxLayer::compute() {
    Blob& input = *lockBlob(inputs_, 0);
    Blob& output = *lockBlob(outputs_, 0);
    std::shared_ptr<ConstTensor> source = input.getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<Tensor> destination = output.getTensorForWrite(util::kDatatypeFloat32);
    const Shape& shape = source->getShape();
    const int32_t rank = static_cast<int32_t>(shape.rank());
    const int32_t axis = axis_ < 0 ? axis_ + rank : axis_;
    const uint64_t outer = shape.countTo(axis);
    uint64_t n = 0;
    uint64_t inner = 1;
    if (opset_ < 13) {
        // The coerced matrix: rows of everything from the axis on, contiguous.
        n = shape.countFrom(axis);
    } else {
        n = shape.dims()[axis];
        inner = shape.countFrom(axis + 1);
    }
    // The tasks below write nothing but the ones, so the zeros must be in place before the loop
    // starts.
    tensor_op::zero(*destination);
    const float* in = source->getDataAs<float>();
    float* out = destination->getMutableDataAs<float>();
    auto body = [&](uint64_t first, uint64_t last) {
        for (uint64_t row = first; row < last; ++row) {
            // Maps a row number to its first element. For shape [2, 3, 4] and axis 1 from opset 13
            // on, n = 3 and inner = 4, so row 5 starts at (5 / 4) * 3 * 4 + 5 % 4 = 13 and covers
            // 13, 17 and 21. Rows share no element, so tasks never write to the same place. With
            // inner = 1 this is simply row * n.
            const uint64_t offset = (row / inner) * n * inner + row % inner;
            out[offset + firstMaximum(in + offset, n, inner) * inner] = 1.0f;
        }
    };
    // A row reads n values; small inputs stay on the caller.
    tensor_op::parallelForElements(kernelContext(), outer * inner, 1, body,
                                   std::max<uint64_t>(1, n));
}

// The default axis follows the opset and stays in force unless the node has an axis attribute. Its
// range is checked later, in checkBlobs(), once the rank is known.
HardmaxLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset)
    : opset_(opset), axis_(opset < 13 ? 1 : -1) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "axis") {
            axis_ = attribute.getInt("i", 0);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> HardmaxLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<HardmaxLayer>(axis_, opset_);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
