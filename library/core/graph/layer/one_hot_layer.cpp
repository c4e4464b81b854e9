/*
 * Expands a tensor of indices by one new axis of length depth, holding an on value where the index
 * points and an off value elsewhere. Input 0 gives the indices, input 1 the depth and input 2 the
 * pair (off, on). canInferOutputShape has to run first: it reads the depth into depth_, which both
 * inferOutputShapes and compute use. compute then fills the whole output with the off value and
 * overwrites one element for each index in range.
 */
#include "core/graph/layer/one_hot_layer.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/data_movement_common.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/copy.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

namespace {

bool isFloatingType(int32_t datatype) {
    return datatype == util::kDatatypeFloat32 || datatype == util::kDatatypeFloat16 ||
           datatype == util::kDatatypeFloat64 || datatype == util::kDatatypeBfloat16;
}

// Index values as int64; kNoIndex for a floating-point value more than 1e-5 away from
// an integer (NaN included). Floats are truncated toward zero and saturate; integer
// data is read exactly.
constexpr int64_t kNoIndex = std::numeric_limits<int64_t>::min();

// Both the declared type and the type the data is held in must be non-floating; otherwise the
// values are read through float32.
bool holdsIntegers(Blob& blob) {
    return !isFloatingType(blob.getDatatype()) && !isFloatingType(heldDatatype(blob));
}

std::vector<int64_t> readIndices(Blob& blob) {
    if (holdsIntegers(blob)) return readAsInt64s(blob);
    const std::vector<float> values = readAsFloats(blob);
    std::vector<int64_t> indices(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const float w = values[i];
        // 2.000001 passes and gives 2, while 2.5 is 0.5 away from an integer and gives kNoIndex.
        // An infinity gives it too: the difference of two infinities is NaN, and a comparison with
        // NaN is false.
        indices[i] =
            std::fabs(w - std::nearbyint(w)) < 1e-5f ? data_movement::saturatingInt64(w) : kNoIndex;
    }
    return indices;
}

}  // namespace

OneHotLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 9);
    parseCommonNode(*this, kFormatOnnx, node);
    // Attributes other than axis are passed over without an error.
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "axis") axis = attribute.getInt("i", 0);
    });
}

std::shared_ptr<LayerBase> OneHotLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<OneHotLayer>(axis);
    initLayer(*layer, instance);
    return layer;
}

OneHotLayer::OneHotLayer(int32_t axis) : axis_(axis) {}

void OneHotLayer::checkBlobs() {
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    // Testing the size and the number of present inputs together rules out null entries, so the
    // code below can dereference all three inputs directly.
    if (inputs_.size() != 3 || getPresentInputs().size() != 3) fail("needs 3 input blob");
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input->isSequence()) fail("input blob type should not be Sequence");
    }
    const Shape& depth = inputs_[1]->getShape();
    // A scalar and a one-element vector are both accepted as depth.
    if (depth.rank() > 1 || depth.elementCount() != 1) fail("expect 1 element in depth Tensor");
    const Shape& values = inputs_[2]->getShape();
    if (values.rank() != 1 || values.dim(-1) != 2) fail("expect 2 element in value Tensor");
    if (outputs_.size() != 1) {
        fail(concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

bool OneHotLayer::canInferOutputShape() {
    checkBlobs();
    Blob& depthBlob = *inputs_[1];
    // The output shape depends on the value of depth, so it stays open until that value is known.
    // The values of the indices are not needed for it.
    if (!depthBlob.hasStaticData()) return false;
    // Truncated toward zero like the indices, but without their integer test.
    const int64_t depth = holdsIntegers(depthBlob)
                              ? readAsInt64s(depthBlob)[0]
                              : data_movement::saturatingInt64(readFirstAsFloat(depthBlob));
    // The upper limit makes the cast to uint32_t below exact. Zero and negative depths are
    // rejected too.
    if (depth < 1 || depth > std::numeric_limits<uint32_t>::max()) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("depth must lie in 1..", std::numeric_limits<uint32_t>::max(),
                          ", but is ", readFirstAsFloat(depthBlob), "."));
    }
    depth_ = static_cast<uint32_t>(depth);
    return true;
}

// The axis refers to the output, which has one dimension more than the indices, so the range is
// one wider at both ends. For indices of rank 2 it is -3..2, where -1 becomes 2 (a new last axis)
// and -3 becomes 0.
uint32_t OneHotLayer::resolvedAxis(uint32_t rank) {
    const int64_t r = rank;
    if (axis_ < -(r + 1) || axis_ > r) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("axis ", axis_, " is not in range(", -(r + 1), "..", r, ")."));
    }
    return static_cast<uint32_t>(axis_ < 0 ? axis_ + r + 1 : axis_);
}

OutputShapeInfoList OneHotLayer::inferOutputShapes() {
    const Shape& indices = inputs_[0]->getShape();
    const uint32_t position = resolvedAxis(indices.rank());
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    if (indices.rank() + 1 > kMaxShapeRank) {
        fail(concatMessage("Output has more than ", kMaxShapeRank, " dimensions."));
    }
    uint64_t total = 0;
    // Tests the product before the shape is built from it; total itself is not used further.
    if (__builtin_mul_overflow(indices.elementCount(), uint64_t{depth_}, &total)) {
        fail("Output has more elements than can be counted.");
    }
    std::vector<int64_t> dims(indices.dims().begin(), indices.dims().end());
    // Indices of shape (2, 3) with depth 4 give (2, 4, 3) for axis 1 and (2, 3, 4) for axis -1.
    dims.insert(dims.begin() + position, depth_);
    return {OutputShapeInfo(Shape(dims))};
}

DatatypeList OneHotLayer::inferOutputDatatypes() {
    const std::shared_ptr<Blob> values = getBlobAt(inputs_, 2);
    return {values ? values->getDatatype() : util::kDatatypeFloat32};
}

bool OneHotLayer::prepare() { return lockBlob(inputs_, 0)->hasStaticData(); }

void OneHotLayer::compute() {
    Blob& indicesBlob = *lockBlob(inputs_, 0);
    const std::vector<float> values = readAsFloats(*lockBlob(inputs_, 2));
    const std::vector<int64_t> indices = readIndices(indicesBlob);
    const Shape& shape = indicesBlob.getShape();
    const uint32_t position = resolvedAxis(shape.rank());
    // Splits the indices around the new axis: outer counts the positions before it, inner those
    // from it on. Shape (2, 3) with axis 1 gives outer 2 and inner 3.
    const uint64_t outer = shape.countTo(static_cast<int32_t>(position));
    const uint64_t inner = shape.countFrom(static_cast<int32_t>(position));
    const int64_t depth = depth_;

    std::shared_ptr<Tensor> tensor =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    // Filling first means that an index out of range, or one that is no integer, needs no handling
    // of its own: its whole line along the new axis keeps the off value.
    tensor_op::fill(*tensor, values[0]);
    float* out = tensor->getMutableDataAs<float>();
    for (uint64_t j = 0; j < outer; ++j) {
        for (uint64_t k = 0; k < inner; ++k) {
            int64_t a = indices[j * inner + k];
            if (a == kNoIndex) continue;
            // With depth 4, -1 becomes 3, while -5 becomes -1 and is dropped by the range test, as
            // 4 is.
            if (a < 0) a += depth;  // one wrap only
            // With outer 2, inner 3 and depth 4, the index 3 at j = 1, k = 2 goes to (1 * 4 + 3) *
            // 3 + 2 = 23, the last of the 24 output elements.
            if (a >= 0 && a < depth) out[(j * depth + a) * inner + k] = values[1];
        }
    }
}

}  // namespace nodra::core
