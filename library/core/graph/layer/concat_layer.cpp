#include "core/graph/layer/concat_layer.h"

#include <vector>

#include "api/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/concat.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using Util::concatMessage;
using Util::Exceptions::NodraInvalidLayer;
using Util::Exceptions::NodraUnsupportedDnnLayer;
using Util::PTree::IPTree;

ConcatLayer::ConcatLayer(int32_t axis) : axis_(axis) {}

void ConcatLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (outputs_.size() != 1 || inputs_.empty()) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
    const int32_t expected = lockBlob(inputs_, 0)->getDatatype();
    for (size_t i = 1; i < inputs_.size(); ++i) {
        std::shared_ptr<Blob> input = getBlobAt(inputs_, i);
        if (input && input->getDatatype() != expected) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("Unexpected input[", i, "] datatype. Expected is ",
                              Util::datatypeName(expected), " but actual is ",
                              Util::datatypeName(input->getDatatype()), " ."));
        }
    }
}

OutputShapeInfoList ConcatLayer::inferOutputShapes() {
    std::vector<std::shared_ptr<Blob>> inputs;
    for (size_t i = 0; i < inputs_.size(); ++i) inputs.push_back(lockBlob(inputs_, i));
    const Blob* referenceBlob = inputs.front().get();
    for (const std::shared_ptr<Blob>& input : inputs) {
        if (!input->getShape().isEmpty()) {
            referenceBlob = input.get();
            break;
        }
    }
    const Shape& reference = referenceBlob->getShape();
    const int64_t rank = reference.rank();
    if (axis_ < -rank || axis_ > rank - 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("axis ", axis_, " is not in range(", -rank, "..", rank - 1, ")."));
    }
    const uint32_t index = static_cast<uint32_t>(axis_ < 0 ? axis_ + rank : axis_);
    uint64_t total = 0;
    uint64_t padding = 0;
    for (const std::shared_ptr<Blob>& input : inputs) {
        const Shape& shape = input->getShape();
        if (shape.isEmpty()) {
            if (index < shape.rank()) {
                total += shape.dims()[index];
                padding += shape.dims()[index];
            }
            continue;
        }
        if (shape.rank() != rank) {
            throw NodraInvalidLayer(name_, getDisplayType(), "Invalid input dim.");
        }
        for (uint32_t d = 0; d < rank; ++d) {
            if (d != index && shape.dims()[d] != reference.dims()[d]) {
                throw NodraInvalidLayer(
                    name_, getDisplayType(),
                    concatMessage("Invalid input shape [", reference.toString(), " v.s. ",
                                  shape.toString(), " - blob=", input->getName(), "]."));
            }
        }
        total += shape.dims()[index];
    }
    if (total > UINT32_MAX) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Invalid input shape.");
    }
    std::vector<int64_t> outputDims(reference.dims().begin(), reference.dims().end());
    std::vector<int64_t> paddingDims = outputDims;
    outputDims[index] = static_cast<int64_t>(total);
    paddingDims[index] = static_cast<int64_t>(padding);
    paddingShape_ = Shape(paddingDims);
    return {Shape(outputDims)};
}

DatatypeList ConcatLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

bool ConcatLayer::skipCompute() {
    const Shape shape = inferOutputShapes().front().shape;
    if (!shape.isEmpty()) return false;
    lockBlob(outputs_, 0)->clearShape(shape);
    return true;
}

void ConcatLayer::computeCpu() {
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    std::vector<std::shared_ptr<Blob>> present;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        std::shared_ptr<Blob> input = lockBlob(inputs_, i);
        if (!input->getShape().isEmpty()) present.push_back(input);
    }
    // With every input empty there is no data to read: the output is all padding,
    // written as float32 zeros.
    int32_t type = Util::kDatatypeFloat32;
    if (!present.empty()) {
        type = Util::selectComputeDataType(present.front()->getDatatype(), instance_);
        if (!tensor_op::isSupportedDatatype(type, instance_)) type = Util::kDatatypeFloat32;
    }
    std::shared_ptr<tensor_op::Tensor> destination = output->getTensorForWrite(type);
    std::vector<std::shared_ptr<tensor_op::ConstTensor>> sources;
    std::vector<const tensor_op::ConstTensor*> pointers;
    for (const std::shared_ptr<Blob>& input : present) {
        sources.push_back(input->getTensorForRead(type));
        pointers.push_back(sources.back().get());
    }
    tensor_op::concat(*destination, pointers, axis_);
}

bool ConcatLayer::isDnnSupported() { return false; }

void ConcatLayer::computeDnn() {
    throw NodraUnsupportedDnnLayer("Concat",
                                   "Force execution on cpu due to all input blob is cpu memory.");
}

// ---- builders

ConcatLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 4);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "axis") {
            axis = attribute.getInt("i", 0);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> ConcatLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ConcatLayer>(axis);
    initLayer(*layer, instance);
    return layer;
}

ConcatLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "concat_param");
    axis = 1;
    if (layer.count("concat_param") > 0) {
        IPTree& param = layer.getChild("concat_param");
        IPTree::checkKeywords(param, {"axis"});
        axis = param.getInt("axis", 1);
    }
}

std::shared_ptr<LayerBase> ConcatLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ConcatLayer>(axis);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
