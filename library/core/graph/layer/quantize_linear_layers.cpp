/*
 * Maps real values to integer levels and back through two layers that share their input checks,
 * attribute parsing and axis handling. An ONNX builder reads the axis from the node and hands it
 * to the layer it builds. At run time compute passes that axis and the operand sizes to
 * quantizationSlices, which validates them and reduces x to three nested loop counts. The loops
 * then work on float32 views of the blobs, whatever their own element types are. Quantizing also
 * needs a clamping range, chosen by the zero point's type, while dequantizing needs none.
 */
#include "core/graph/layer/quantize_linear_layers.h"

#include <cmath>

#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportLayer;
using util::ptree::IPTree;

namespace {

// The blob check both layers share: no sequence input, then 1 to 3 inputs.
void checkQuantizationBlobs(LayerBase& layer) {
    const BlobList& inputs = layer.getInputs();
    for (const std::shared_ptr<Blob>& input : inputs) {
        // The list may hold null entries, so the pointer is tested before the blob is asked for
        // its kind.
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(layer.getName(), layer.getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (inputs.empty() || inputs.size() > 3) {
        throw NodraInvalidLayer(layer.getName(), layer.getDisplayType(),
                                concatMessage("Expected ", 1, "-", 3, " input blobs, but ",
                                              inputs.size(), " blobs specified."));
    }
}

// The ONNX attributes both builders read: "axis" into `axis`; "block_size" from
// opset 21, "output_dtype" from `outputDtypeSince` and "precision" from
// `precisionSince` on are refused as unsupported (status -9); any other name, those
// three below their opsets included, is unknown.
void parseQuantizationAttributes(IPTree& node, int32_t opset, int32_t outputDtypeSince,
                                 int32_t precisionSince, int32_t& axis) {
    node.forEachAttribute([&](IPTree& attribute, const std::string& name) {
        if (name == "axis") {
            // The current value is the fallback, so a node without an axis keeps the default the
            // builder's member started with.
            axis = attribute.getInt("i", axis);
        } else if (name == "block_size" && opset >= 21) {
            throw NodraUnsupportLayer("block_size attribute is not supported.");
        } else if (name == "output_dtype" && opset >= outputDtypeSince) {
            throw NodraUnsupportLayer("output_dtype attribute is not supported.");
        } else if (name == "precision" && opset >= precisionSince) {
            throw NodraUnsupportLayer("precision attribute is not supported.");
        } else {
            failUnknownAttribute(name);
        }
    });
}

// x seen as (outer, count, inner) with one scale and zero point per index of the
// middle dimension; per tensor is (1, 1, n).
struct QuantizationSlices {
    // Product of the dimensions before the axis: how often the whole run of scales repeats.
    uint64_t outer;
    uint64_t count;
    // Product of the dimensions after the axis: the length of a contiguous run sharing one scale.
    uint64_t inner;
};

// Normalises a negative axis in place (axis + rank) and checks the operands against
// x's shape: a scale with 1 element is per tensor whatever the axis; otherwise the
// axis must lie in x's rank and the scale must have x's dimension there. A zero point
// (zeroPointCount >= 0) must have the scale's count.
QuantizationSlices quantizationSlices(LayerBase& layer, const Shape& x, uint64_t scaleCount,
                                      int64_t zeroPointCount, int32_t& axis) {
    // Does not return: the checks below rely on the throw to stop the function, as none of them
    // has a return of its own.
    const auto fail = [&](const std::string& message) {
        throw NodraInvalidLayer(layer.getName(), layer.getDisplayType(), message);
    };
    const int64_t rank = x.rank();
    // Kept for the messages, since axis itself is overwritten on the next line.
    const int32_t given = axis;
    // With rank 4, -1 becomes 3, while -5 becomes -1 and is caught by the range test below. The
    // reference is to the layer's axis_, so getAxis() gives the normalised value after a compute.
    if (axis < 0) axis = static_cast<int32_t>(axis + rank);
    // Has to come before the comparison with the dimension: 0 elements would match a dimension of
    // 0 and pass there.
    if (scaleCount == 0) fail("The scale is empty.");
    // The sign is tested first because -1 stands for "no zero point" and would turn into a huge
    // count when cast to uint64_t.
    if (zeroPointCount >= 0 && static_cast<uint64_t>(zeroPointCount) != scaleCount) {
        fail(concatMessage("The zero point has ", zeroPointCount, " elements, but the scale has ",
                           scaleCount, "."));
    }
    // Returns ahead of the axis test on purpose. A one-dimensional x with the builders' default
    // axis of 1 would otherwise be refused, although a single scale needs no axis.
    if (scaleCount == 1) return {1, 1, x.elementCount()};
    if (axis < 0 || axis >= rank) {
        fail(concatMessage("axis ", given, " is not in range(", -rank, "..", rank - 1, ")."));
    }
    const uint64_t dim = x.dims()[static_cast<size_t>(axis)];
    if (scaleCount != dim) {
        fail(concatMessage("The scale has ", scaleCount, " elements, but 1 or ", dim,
                           " (the dimension at axis ", given, ") are expected."));
    }
    // For x of shape (2, 3, 4, 5) and axis 1 this gives (2, 3, 20), and the scale must then have 3
    // elements.
    return {x.countTo(axis), dim, x.countFrom(axis + 1)};
}

}  // namespace

// The bounds are whole numbers that float32 holds exactly, so a clamped level is exactly the end
// of the integer range.
QuantizeRange quantizeRangeOf(int32_t zeroPointDatatype) {
    switch (zeroPointDatatype) {
        case util::kDatatypeInt8:
            return {-128.0f, 127.0f};
        case util::kDatatypeInt16:
            return {-32768.0f, 32767.0f};
        case util::kDatatypeUint16:
            return {0.0f, 65535.0f};
        // uint8 has no case of its own and gets its range here.
        default:
            return {0.0f, 255.0f};
    }
}

// The zero point is added before clamping, and the order matters: for int8, a quotient of 200 with
// zero point -100 gives 100, whereas clamping first would give 127 - 100 = 27.
float quantizeLevel(float x, float scale, float zeroPoint, QuantizeRange range) {
    // Ties go to the even neighbour under the default rounding mode: 2.5 becomes 2 and 3.5 becomes
    // 4. A zero scale does not trap: 1 / 0 is +infinity and ends at range.high, while 0 / 0 is
    // NaN.
    float level = std::nearbyint(x / scale);
    // Replaced before the addition, because NaN plus the zero point would still be NaN and the
    // zero point would be lost.
    if (std::isnan(level)) level = 0.0f;
    level = level + zeroPoint;
    if (level > range.high) return range.high;
    if (level < range.low) return range.low;
    // Only a NaN zero point is left unordered here.
    return std::isnan(level) ? 0.0f : level;
}

// ---- QuantizeLinear

QuantizeLinearLayer::QuantizeLinearLayer(int32_t axis) : axis_(axis) {}

void QuantizeLinearLayer::checkBlobs() { checkQuantizationBlobs(*this); }

OutputShapeInfoList QuantizeLinearLayer::inferOutputShapes() {
    return {lockBlob(inputs_, 0)->getShape()};
}

DatatypeList QuantizeLinearLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> zeroPoint = getBlobAt(inputs_, 2);
    // The uint8 fallback must match the one compute passes to quantizeRangeOf, or levels would be
    // clamped to a range other than the output type's.
    return {zeroPoint ? zeroPoint->getDatatype() : util::kDatatypeUint8};
}

void QuantizeLinearLayer::compute() {
    Blob& xBlob = *lockBlob(inputs_, 0);
    Blob& scaleBlob = *lockBlob(inputs_, 1);
    std::shared_ptr<Blob> zeroPointBlob = getBlobAt(inputs_, 2);
    const Shape xShape = xBlob.getShape();
    const uint64_t scaleCount = scaleBlob.getShape().elementCount();
    // Signed so that -1 can mean an absent zero point, which differs from one that is present with
    // 0 elements.
    const int64_t zeroPointCount =
        zeroPointBlob ? static_cast<int64_t>(zeroPointBlob->getShape().elementCount()) : -1;
    // Runs before the exit for an empty x, so a bad scale or zero point is reported even when
    // there is nothing to compute.
    const QuantizationSlices slices =
        quantizationSlices(*this, xShape, scaleCount, zeroPointCount, axis_);
    const QuantizeRange range =
        quantizeRangeOf(zeroPointBlob ? zeroPointBlob->getDatatype() : util::kDatatypeUint8);

    Blob& output = *lockBlob(outputs_, 0);
    if (xShape.isEmpty()) {
        output.clearShape(xShape);
        return;
    }

    std::shared_ptr<ConstTensor> xTensor = xBlob.getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<ConstTensor> scaleTensor = scaleBlob.getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<ConstTensor> zeroPointTensor =
        zeroPointBlob ? zeroPointBlob->getTensorForRead(util::kDatatypeFloat32) : nullptr;
    std::shared_ptr<Tensor> yTensor = output.getTensorForWrite(util::kDatatypeFloat32);

    // The raw pointers are borrowed from the tensors above, whose shared pointers have to stay in
    // scope until the loops end.
    const float* x = xTensor->getDataAs<float>();
    const float* scale = scaleTensor->getDataAs<float>();
    const float* zeroPoint = zeroPointTensor ? zeroPointTensor->getDataAs<float>() : nullptr;
    float* y = yTensor->getMutableDataAs<float>();
    for (uint64_t o = 0; o < slices.outer; ++o) {
        for (uint64_t k = 0; k < slices.count; ++k) {
            const float s = scale[k];
            const float z = zeroPoint ? zeroPoint[k] : 0.0f;
            // Start of the run for slice k in block o. With shape (2, 3, 4) and axis 1, o = 1 and
            // k = 2 give (1 * 3 + 2) * 4 = 20, so the run covers elements 20 to 23, the last of
            // 24.
            const uint64_t base = (o * slices.count + k) * slices.inner;
            for (uint64_t i = 0; i < slices.inner; ++i) {
                y[base + i] = quantizeLevel(x[base + i], s, z, range);
            }
        }
    }
}

QuantizeLinearLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 10);
    parseCommonNode(*this, kFormatOnnx, node);
    // For this operator output_dtype is recognised from opset 21 and precision from opset 23.
    parseQuantizationAttributes(node, opset, 21, 23, axis_);
}

std::shared_ptr<LayerBase> QuantizeLinearLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<QuantizeLinearLayer>(axis_);
    initLayer(*layer, instance);
    return layer;
}

// ---- DequantizeLinear

DequantizeLinearLayer::DequantizeLinearLayer(int32_t axis) : axis_(axis) {}

void DequantizeLinearLayer::checkBlobs() { checkQuantizationBlobs(*this); }

OutputShapeInfoList DequantizeLinearLayer::inferOutputShapes() {
    return {lockBlob(inputs_, 0)->getShape()};
}

DatatypeList DequantizeLinearLayer::inferOutputDatatypes() {
    // The result takes the scale's type, not x's: a float16 scale gives a float16 output, though
    // the arithmetic runs in float32.
    return {lockBlob(inputs_, 1)->getDatatype()};
}

void DequantizeLinearLayer::compute() {
    Blob& xBlob = *lockBlob(inputs_, 0);
    Blob& scaleBlob = *lockBlob(inputs_, 1);
    std::shared_ptr<Blob> zeroPointBlob = getBlobAt(inputs_, 2);
    const Shape xShape = xBlob.getShape();
    const uint64_t scaleCount = scaleBlob.getShape().elementCount();
    // An int32 zero point is counted too, so its size must match the scale's even though its
    // values are not used.
    const int64_t zeroPointCount =
        zeroPointBlob ? static_cast<int64_t>(zeroPointBlob->getShape().elementCount()) : -1;
    const QuantizationSlices slices =
        quantizationSlices(*this, xShape, scaleCount, zeroPointCount, axis_);

    Blob& output = *lockBlob(outputs_, 0);
    if (xShape.isEmpty()) {
        output.clearShape(xShape);
        return;
    }

    std::shared_ptr<ConstTensor> xTensor = xBlob.getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<ConstTensor> scaleTensor = scaleBlob.getTensorForRead(util::kDatatypeFloat32);
    // An int32 zero point is not subtracted (int32 data is dequantized around 0).
    const bool subtract = zeroPointBlob && zeroPointBlob->getDatatype() != util::kDatatypeInt32;
    // Stays null when nothing is to be subtracted, and that null selects the second inner loop
    // below.
    std::shared_ptr<ConstTensor> zeroPointTensor =
        subtract ? zeroPointBlob->getTensorForRead(util::kDatatypeFloat32) : nullptr;
    std::shared_ptr<Tensor> yTensor = output.getTensorForWrite(util::kDatatypeFloat32);

    const float* x = xTensor->getDataAs<float>();
    const float* scale = scaleTensor->getDataAs<float>();
    const float* zeroPoint = zeroPointTensor ? zeroPointTensor->getDataAs<float>() : nullptr;
    float* y = yTensor->getMutableDataAs<float>();
    for (uint64_t o = 0; o < slices.outer; ++o) {
        for (uint64_t k = 0; k < slices.count; ++k) {
            const float s = scale[k];
            const uint64_t base = (o * slices.count + k) * slices.inner;
            // Chosen once per slice, which keeps the test out of the inner loops. With x = 130,
            // zero point 128 and scale 0.5 the first loop gives (130 - 128) * 0.5 = 1.
            if (zeroPoint) {
                const float z = zeroPoint[k];
                for (uint64_t i = 0; i < slices.inner; ++i) y[base + i] = (x[base + i] - z) * s;
            } else {
                for (uint64_t i = 0; i < slices.inner; ++i) y[base + i] = x[base + i] * s;
            }
        }
    }
}

DequantizeLinearLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 10);
    parseCommonNode(*this, kFormatOnnx, node);
    // DequantizeLinear has no "precision" attribute at any opset.
    parseQuantizationAttributes(node, opset, 23, kMaxOpset + 1, axis_);
}

std::shared_ptr<LayerBase> DequantizeLinearLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<DequantizeLinearLayer>(axis_);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
