#include "core/graph/layer/constant_of_shape_layer.h"

#include <limits>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/copy.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/half.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;

namespace {

// The first element of a TensorProto tree as float32, from the data field its type
// uses; false when the tensor holds no element there.
bool firstTensorValue(IPTree& tensor, int32_t datatype, float& value) {
    auto first = [&value](const auto& list) {
        if (list.empty()) return false;
        value = static_cast<float>(list.front());
        return true;
    };
    switch (datatype) {
        case util::kDatatypeFloat32:
            return first(tensor.getFloatList("float_data"));
        case util::kDatatypeFloat64:
            return first(tensor.getDoubleList("double_data"));
        case util::kDatatypeInt64:
            return first(tensor.getInt64List("int64_data"));
        case util::kDatatypeUint32:
        case util::kDatatypeUint64:
            return first(tensor.getUInt64List("uint64_data"));
        case util::kDatatypeFloat16: {
            if (tensor.count("float16_data") > 0) return first(tensor.getFloatList("float16_data"));
            // ONNX keeps float16 values as bit patterns in int32_data.
            const std::vector<int32_t> bits = tensor.getIntList("int32_data");
            if (bits.empty()) return false;
            value = util::halfToFloat(static_cast<uint16_t>(bits.front()));
            return true;
        }
        case util::kDatatypeUint8:
        case util::kDatatypeInt8:
        case util::kDatatypeUint16:
        case util::kDatatypeInt16:
        case util::kDatatypeInt32:
        case util::kDatatypeBool: {
            if (tensor.count("uint32_data") > 0) return first(tensor.getUInt64List("uint32_data"));
            return first(tensor.getIntList("int32_data"));
        }
        default:
            return false;
    }
}

}  // namespace

ConstantOfShapeLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 9);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name != "value") failUnknownAttribute(name);
        if (attribute.count("t") == 0) {
            throw NodraLayerInitializeFailed("The attribute 'value' holds no tensor.");
        }
        IPTree& tensor = attribute.getChild("t");
        datatype = static_cast<int32_t>(tensor.getUInt("data_type", 1));
        if (!firstTensorValue(tensor, datatype, value)) {
            throw NodraLayerInitializeFailed(
                concatMessage("The tensor of the attribute 'value' holds no ",
                              util::datatypeName(datatype), " element."));
        }
    });
}

std::shared_ptr<LayerBase> ConstantOfShapeLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ConstantOfShapeLayer>(datatype, value);
    initLayer(*layer, instance);
    return layer;
}

ConstantOfShapeLayer::ConstantOfShapeLayer(int32_t datatype, float value)
    : datatype_(datatype), value_(value), outputShape_(Shape::makeEmpty()) {}

void ConstantOfShapeLayer::clearCache() {
    outputShape_ = Shape::makeEmpty();
    shapeKnown_ = false;
}

void ConstantOfShapeLayer::checkBlobs() {
    checkOneToOne(*this);
    const std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    if (input->getDatatype() != util::kDatatypeInt64) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Unexpected input[", 0, "] datatype. Expected is ",
                          util::datatypeName(util::kDatatypeInt64), " but actual is ",
                          util::datatypeName(input->getDatatype()), " ."));
    }
}

Shape ConstantOfShapeLayer::shapeFromValues(const std::vector<int64_t>& values) {
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    if (values.size() > kMaxShapeRank) {
        fail(concatMessage("Shape has more than ", kMaxShapeRank, " dimensions."));
    }
    std::vector<uint32_t> dims;
    dims.reserve(values.size());
    uint64_t product = 1;
    for (size_t i = 0; i < values.size(); ++i) {
        const int64_t v = values[i];
        if (v < 0) fail(concatMessage("Dimension ", i, " is negative (", v, ")."));
        if (v > std::numeric_limits<uint32_t>::max()) {
            fail(concatMessage("Dimension ", i, " (", v, ") does not fit in a shape."));
        }
        if (v != 0 && __builtin_mul_overflow(product, static_cast<uint64_t>(v), &product)) {
            fail("Shape has more elements than can be counted.");
        }
        dims.push_back(static_cast<uint32_t>(v));
    }
    // Sizes kept as given: 0 is a real size here and gives an empty output.
    return Shape(std::vector<int64_t>(dims.begin(), dims.end()));
}

bool ConstantOfShapeLayer::canInferOutputShape() {
    // The input's type and count are checked before any value is read.
    checkBlobs();
    const std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    const Shape& shape = input->getShape();
    if (shape.isEmpty()) {
        outputShape_ = Shape::makeScalar();
        shapeKnown_ = true;
        return true;
    }
    if (shape.rank() != 1) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Input must be dim == 1.");
    }
    if (!input->hasStaticData()) return false;
    if (shapeKnown_ && input->isConstant()) return true;
    outputShape_ = shapeFromValues(readAsInt64s(*input));
    shapeKnown_ = true;
    return true;
}

OutputShapeInfoList ConstantOfShapeLayer::inferOutputShapes() {
    return {OutputShapeInfo(outputShape_)};
}

void ConstantOfShapeLayer::compute() {
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (outputShape_.isEmpty()) {
        output->clearShape(outputShape_);
        return;
    }
    // Written as float32; the blob keeps the value's element type for its readers.
    std::shared_ptr<Tensor> tensor = output->getTensorForWrite(util::kDatatypeFloat32);
    tensor_op::fill(*tensor, value_);
}

}  // namespace nodra::core
