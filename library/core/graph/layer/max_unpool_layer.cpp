/*
 * Undoes a max pooling: each value of input 0 is scattered to the element that input 1 names, and
 * the rest of the output is zero. The builder checks the attributes and splits them into per-axis
 * vectors, which drive the shape work. One geometry routine serves both shape inference and the
 * run, because positions are numbered in that geometry even when input 2 sets a different output
 * shape. checkBlobs has to pass first: later steps index dimensions and positions without testing
 * ranks or input counts again.
 */
#include "core/graph/layer/max_unpool_layer.h"

#include <algorithm>
#include <utility>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;

MaxUnpoolLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 9);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "kernel_shape") {
            kernelShape = attribute.getUIntList("ints");
        } else if (name == "strides") {
            strides = attribute.getUIntList("ints");
        } else if (name == "pads") {
            pads = attribute.getUIntList("ints");
        } else {
            failUnknownAttribute(name);
        }
    });
    // Tested before strides and pads, as both are measured against its length; an empty list
    // counts as missing.
    if (kernelShape.empty()) {
        throw NodraLayerInitializeFailed("Required attribute (name=kernel_shape) is not provided.");
    }
    // An empty list is accepted here: build turns it into a stride of 1 on each axis.
    if (!strides.empty() && strides.size() != kernelShape.size()) {
        throw NodraLayerInitializeFailed(
            util::concatMessage("Invalid strides parameter (strides.size=", strides.size(),
                                " != kernel_shape.size=", kernelShape.size(), ")"));
    }
    // The list holds the begin values of all axes, then the end values, hence twice the kernel's
    // length.
    if (!pads.empty() && pads.size() != 2 * kernelShape.size()) {
        throw NodraLayerInitializeFailed(
            util::concatMessage("Invalid pads parameter (pads.size=", pads.size(),
                                " != (kernel_shape.size*2)=", 2 * kernelShape.size(), ")"));
    }
}

std::shared_ptr<LayerBase> MaxUnpoolLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    const size_t n = kernelShape.size();
    // Copies count entries of v starting at from, or gives count times the fallback when v is
    // empty, so the layer gets one entry per spatial axis either way. With n = 2, pads {1, 2, 3,
    // 4} become begin {1, 2} and end {3, 4}.
    auto asInt32 = [](const std::vector<uint32_t>& v, size_t from, size_t count, int32_t fallback) {
        std::vector<int32_t> out(count, fallback);
        if (v.empty()) return out;
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<int32_t>(v[from + i]);
        return out;
    };
    auto layer =
        std::make_shared<MaxUnpoolLayer>(asInt32(kernelShape, 0, n, 0), asInt32(strides, 0, n, 1),
                                         asInt32(pads, 0, n, 0), asInt32(pads, n, n, 0));
    initLayer(*layer, instance);
    return layer;
}

// The four vectors are indexed in step, one entry per spatial axis, so a caller must pass them
// with equal lengths; the builder does.
MaxUnpoolLayer::MaxUnpoolLayer(std::vector<int32_t> kernelShape, std::vector<int32_t> strides,
                               std::vector<int32_t> padsBegin, std::vector<int32_t> padsEnd)
    : kernelShape_(std::move(kernelShape)),
      strides_(std::move(strides)),
      padsBegin_(std::move(padsBegin)),
      padsEnd_(std::move(padsEnd)) {}

MaxUnpoolLayer::~MaxUnpoolLayer() = default;

// Always throws, with the layer's name and type attached, so code after a failed check can rely on
// the condition it tested.
void MaxUnpoolLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

// With three inputs the output shape is the content of input 2, so it can be inferred only when
// that content is static. Otherwise shapes and attributes are enough.
bool MaxUnpoolLayer::canInferOutputShape() {
    if (inputs_.size() != 3) return true;
    return lockBlob(inputs_, 2)->hasStaticData();
}

void MaxUnpoolLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    if (inputs_.size() != 2 && inputs_.size() != 3) {
        fail(util::concatMessage("Expected ", 2, "-", 3, " input blobs, but ", inputs_.size(),
                                 " blobs specified."));
    }
    std::shared_ptr<Blob> values = lockBlob(inputs_, 0);
    const int32_t type = values->getDatatype();
    if (type != util::kDatatypeFloat32 && type != util::kDatatypeFloat16 &&
        type != util::kDatatypeFloat64 && type != util::kDatatypeBfloat16) {
        fail(util::concatMessage(
            "Unexpected input[", 0,
            "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
            util::datatypeName(type), " ."));
    }
    // Starts at 1 so that the positions and, when given, the output shape are both held to int64.
    for (size_t i = 1; i < inputs_.size(); ++i) {
        const int32_t t = lockBlob(inputs_, i)->getDatatype();
        if (t != util::kDatatypeInt64) {
            fail(util::concatMessage("Unexpected input[", i, "] datatype. Expected is ",
                                     util::datatypeName(util::kDatatypeInt64), " but actual is ",
                                     util::datatypeName(t), " ."));
        }
    }
    const Shape& in0 = values->getShape();
    const Shape& in1 = lockBlob(inputs_, 1)->getShape();
    // Equal shapes pair each value with one position, which lets compute walk both inputs with the
    // same index.
    if (!(in0 == in1)) {
        fail(util::concatMessage("Shape mismatch between input[0].shape=", in0.toString(),
                                 " and input[1].shape=", in1.toString(), " ."));
    }
    const size_t n = kernelShape_.size();
    // Two axes for batch and channel plus one per kernel axis: a 2 x 2 kernel needs inputs of rank
    // 4.
    if (in0.rank() != n + 2) {
        fail(util::concatMessage("Unexpected input shape. input[0] dim=", in0.rank(),
                                 " isn't match kernel shape dim=", n, " + 2."));
    }
    if (inputs_.size() == 3) {
        const Shape& in2 = lockBlob(inputs_, 2)->getShape();
        // One entry per output axis in a one-dimensional blob; checkOutputDims relies on this when
        // it reads the first two entries.
        const Shape expected(std::vector<uint32_t>{static_cast<uint32_t>(n + 2)});
        if (!(in2 == expected)) {
            fail(util::concatMessage("Unexpected input[2] shape. input[2] shape=", in2.toString(),
                                     ", expected=", expected.toString()));
        }
    }
    if (outputs_.size() != 1) {
        fail(util::concatMessage("Expected 1 output blob, but ", outputs_.size(),
                                 " blobs specified."));
    }
}

// For an input extent of 2 with stride 2, kernel 2 and no pads, the axis gets (2 - 1) * 2 + 2 = 4
// elements.
std::vector<int64_t> MaxUnpoolLayer::poolingGeometryDims() {
    const Shape& in = lockBlob(inputs_, 0)->getShape();
    std::vector<int64_t> dims = {in.dims()[0], in.dims()[1]};
    for (size_t i = 0; i < kernelShape_.size(); ++i) {
        // 64-bit so that hostile attributes cannot wrap into a plausible extent.
        dims.push_back((int64_t{in.dims()[i + 2]} - 1) * strides_[i] + kernelShape_[i] -
                       padsBegin_[i] - padsEnd_[i]);
    }
    checkOutputDims(dims);
    return dims;
}

// Used for the geometry and for an explicit output shape alike. The geometry copies its first two
// extents from input 0, so the plane test can refuse only an explicit shape. An extent of zero
// passes the range test.
void MaxUnpoolLayer::checkOutputDims(const std::vector<int64_t>& dims) {
    for (size_t i = 0; i < dims.size(); ++i) {
        if (dims[i] < 0 || dims[i] > int64_t{UINT32_MAX}) {
            fail(util::concatMessage("output dimension ", i, " (", dims[i], ") is invalid."));
        }
    }
    // Only the planes of input 0 are written: the output must hold them.
    const Shape& in = lockBlob(inputs_, 0)->getShape();
    if (dims[0] < in.dims()[0] || dims[1] < in.dims()[1]) {
        fail("output shape holds fewer planes than input[0].");
    }
}

OutputShapeInfoList MaxUnpoolLayer::inferOutputShapes() {
    if (inputs_.size() != 3) return {OutputShapeInfo(Shape(poolingGeometryDims()))};
    const std::vector<int64_t> dims = readAsInt64s(*lockBlob(inputs_, 2));
    checkOutputDims(dims);
    return {OutputShapeInfo(Shape(dims))};
}

// The output takes the type of the values, with float32 standing in while input 0 has no blob.
// This is the declared type only; compute asks for float32 tensors whatever it is.
DatatypeList MaxUnpoolLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> values = getBlobAt(inputs_, 0);
    return makeDatatypeList({values ? values->getDatatype() : util::kDatatypeFloat32});
}

void MaxUnpoolLayer::compute() {
    std::shared_ptr<Blob> valueBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> positionBlob = lockBlob(inputs_, 1);
    // Positions are read exactly (not through float32) and all checked before the
    // output is touched.
    const std::vector<int64_t> positions = readAsInt64s(*positionBlob);
    auto out = lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    auto values = valueBlob->getTensorForRead(util::kDatatypeFloat32);
    // The raw float pointers taken below are valid only for float32 storage.
    if (out->getDatatype() != util::kDatatypeFloat32 ||
        values->getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError("Unsupported data type");
    }
    // Positions count elements of the tensor the pooling geometry gives. An output
    // shape of its own (input 2) keeps every position's coordinates: the geometry's
    // tensor sits at the start of each axis of the output, the rest stays zero.
    const Shape& outShape = out->getShape();
    // Computed even when input 2 gives the shape, so a geometry with an invalid extent stops the
    // run in that case too.
    const std::vector<int64_t> geometry = poolingGeometryDims();
    const Shape geometryShape(geometry);
    const bool sameLayout = geometryShape == outShape;
    const uint64_t count = geometryShape.elementCount();
    const uint32_t rank = outShape.rank();
    std::vector<uint64_t> targets(positions.size());
    for (size_t e = 0; e < positions.size(); ++e) {
        const int64_t p = positions[e];
        // The sign is tested before the cast, so a negative position is refused and not counted
        // from the end. Passing also proves that count is above zero, hence no extent used as a
        // divisor below is zero.
        bool inside = p >= 0 && static_cast<uint64_t>(p) < count;
        uint64_t target = static_cast<uint64_t>(p);
        if (inside && !sameLayout) {
            // Splits the position into coordinates with the geometry's strides and rebuilds it
            // with the output's. With a geometry of [1, 1, 4, 4] and an output of [1, 1, 5, 5],
            // position 5 is row 1, column 1 and becomes 1 * 5 + 1 = 6.
            target = 0;
            for (uint32_t a = 0; a < rank; ++a) {
                const uint64_t c = (static_cast<uint64_t>(p) / geometryShape.strides()[a]) %
                                   geometryShape.dims()[a];
                // An output axis may be shorter than the geometry's; a coordinate beyond it makes
                // the whole position invalid, and later axes cannot make it valid again.
                inside = inside && c < outShape.dims()[a];
                target += c * outShape.strides()[a];
            }
        }
        if (!inside) {
            fail(util::concatMessage("input[1][", e, "] = ", p, " is outside the output of ", count,
                                     " elements."));
        }
        targets[e] = target;
    }
    float* dst = out->getMutableDataAs<float>();
    const float* src = values->getDataAs<float>();
    // The whole output is zeroed before the scatter, so that a position in another
    // plane than its value's cannot be overwritten by that plane's zero fill.
    const uint64_t total = outShape.elementCount();
    // The count is the output's own, which can differ from the geometry's when input 2 is present.
    std::fill(dst, dst + total, 0.0f);
    const Shape& inShape = values->getShape();
    const uint64_t planes = uint64_t{inShape.dims()[0]} * inShape.dims()[1];
    const uint64_t inSpatial = inShape.countFrom(2);
    // A plane moves inSpatial values; small inputs stay on the caller.
    tensor_op::parallelForElements(
        out->getOwner(), planes, 1,
        [&](uint64_t first, uint64_t last) {
            // Ranges are in planes, so they are scaled to elements: with 4 values per plane,
            // planes 2 to 4 (exclusive) cover elements 8 to 15. An empty spatial axis gives an
            // empty loop, and the cost passed below is still at least 1.
            for (uint64_t e = first * inSpatial; e < last * inSpatial; ++e)
                dst[targets[e]] = src[e];
        },
        std::max<uint64_t>(inSpatial, 1));
}

}  // namespace nodra::core
