#include "core/graph/layer/compress_layer.h"

#include <cmath>
#include <cstring>

#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

CompressLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 9);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name != "axis") failUnknownAttribute(name);
        axis = attribute.getInt("i", 0);
        flatten = false;
    });
}

std::shared_ptr<LayerBase> CompressLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<CompressLayer>(axis, flatten);
    initLayer(*layer, instance);
    return layer;
}

CompressLayer::CompressLayer(int32_t axis, bool flatten) : axis_(axis), flatten_(flatten) {}

void CompressLayer::clearCache() { std::vector<uint32_t>().swap(selected_); }

void CompressLayer::checkBlobs() {
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    // An omitted input does not count.
    const size_t given = inputs_.size() != 2 ? inputs_.size() : getPresentInputs().size();
    if (given != 2) {
        fail(concatMessage("Expected ", 2, " input blobs, but ", given, " blobs specified."));
    }
    if (outputs_.size() != 1) {
        fail(concatMessage("Expected ", 1, " output blobs, but ", outputs_.size(),
                           " blobs specified."));
    }
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input->isSequence()) fail("input blob type should not be Sequence");
    }
    const Blob& condition = *inputs_[1];
    if (condition.getDatatype() != util::kDatatypeBool) {
        fail(concatMessage("Unexpected input[", 1, "] datatype. Expected is bool, but actual is ",
                           util::datatypeName(condition.getDatatype()), " ."));
    }
    // The condition is a list: a scalar or a matrix has no single axis to walk.
    if (condition.getShape().rank() != 1) {
        fail(concatMessage(
            "condition must be dim == 1, but is dim == ", condition.getShape().rank(), "."));
    }
    const uint64_t s = condition.getShape().elementCount();
    const Shape& data = inputs_[0]->getShape();
    if (flatten_) {
        if (data.elementCount() < s) {
            fail(concatMessage("condition size(", s, ")is exceeded input size(",
                               data.elementCount(), ")."));
        }
        return;
    }
    const int64_t r = data.rank();
    if (axis_ < -r || axis_ > r - 1) {
        fail(concatMessage("axis ", axis_, " is not in range(", -r, "..", r - 1, ")."));
    }
    const uint32_t extent = data.dim(axis_);
    if (extent < s) {
        fail(concatMessage("condition size(", s, ") is exceeded input size(", extent, ")."));
    }
}

bool CompressLayer::canInferOutputShape() {
    // The blobs are checked before the condition is read: afterwards every selected
    // index lies inside the input.
    checkBlobs();
    Blob& condition = *inputs_[1];
    selected_.clear();
    if (condition.getShape().isEmpty()) return true;
    if (!condition.hasStaticData()) return false;
    // Non-zero is true, NaN false, as in every conversion to bool.
    const std::vector<float> values = readAsFloats(condition);
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] != 0.0f && !std::isnan(values[i])) {
            selected_.push_back(static_cast<uint32_t>(i));
        }
    }
    return true;
}

OutputShapeInfoList CompressLayer::inferOutputShapes() {
    const auto k = static_cast<uint32_t>(selected_.size());
    if (flatten_) return {OutputShapeInfo(Shape(std::vector<int64_t>{k}))};
    const Shape& data = inputs_[0]->getShape();
    std::vector<int64_t> dims(data.dims().begin(), data.dims().end());
    dims[axis_ < 0 ? axis_ + dims.size() : axis_] = k;
    return {OutputShapeInfo(Shape(dims))};
}

DatatypeList CompressLayer::inferOutputDatatypes() {
    const std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    return {data ? data->getDatatype() : util::kDatatypeFloat32};
}

void CompressLayer::compute() {
    Blob& input = *lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (output->getShape().isEmpty()) {
        output->clearShape(output->getShape());
        return;
    }
    // Moved in the type the input is held in when the views convert it for later
    // readers (float32, float16); data held in other types moves as float32.
    const int32_t held = heldDatatype(input);
    const int32_t type = isViewConvertible(held) ? held : util::kDatatypeFloat32;
    const uint64_t size = util::datatypeByteSize(type);
    std::shared_ptr<ConstTensor> source;
    std::vector<float> converted;
    const uint8_t* in = nullptr;
    if (type == held) {
        source = input.getTensorForRead(held);
        in = static_cast<const uint8_t*>(source->getData());
    } else {
        converted = readAsFloats(input);
        in = reinterpret_cast<const uint8_t*>(converted.data());
    }
    std::shared_ptr<Tensor> target = output->getTensorForWrite(type);
    auto* out = static_cast<uint8_t*>(target->getMutableData());
    if (flatten_) {
        for (size_t i = 0; i < selected_.size(); ++i) {
            std::memcpy(out + i * size, in + selected_[i] * size, size);
        }
        return;
    }
    const Shape& data = input.getShape();
    const int32_t axis = axis_ < 0 ? axis_ + static_cast<int32_t>(data.rank()) : axis_;
    const uint64_t outer = data.countTo(axis);
    const uint64_t extent = data.dim(axis);
    const uint64_t block = data.countFrom(axis + 1) * size;
    for (uint64_t o = 0; o < outer; ++o) {
        for (uint32_t index : selected_) {
            std::memcpy(out, in + (o * extent + index) * block, block);
            out += block;
        }
    }
}

}  // namespace nodra::core
