#include "core/graph/layer/concat_layer.h"

#include <utility>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/concat.h"
#include "core/tensor_op/copy.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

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
                              util::datatypeName(expected), " but actual is ",
                              util::datatypeName(input->getDatatype()), " ."));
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
    int32_t type = util::kDatatypeFloat32;
    if (!present.empty()) {
        type = util::selectComputeDataType(present.front()->getDatatype());
        if (!tensor_op::isSupportedDatatype(type, kernelContext())) type = util::kDatatypeFloat32;
    }
    std::shared_ptr<core::Tensor> destination = output->getTensorForWrite(type);
    std::vector<std::shared_ptr<core::ConstTensor>> sources;
    std::vector<const core::ConstTensor*> pointers;
    for (const std::shared_ptr<Blob>& input : present) {
        sources.push_back(input->getTensorForRead(type));
        pointers.push_back(sources.back().get());
    }
    // The output holds the first input's buffer (getPrefixInput): that input is in
    // place already, the others go after it (a second input may be there already).
    const Shape& shape = destination->getShape();
    const int32_t rank = static_cast<int32_t>(shape.rank());
    const int32_t index = axis_ < 0 ? axis_ + rank : axis_;
    if (!pointers.empty() && pointers.front()->getData() == destination->getData() && index >= 0 &&
        index < rank && shape.countTo(index) == 1) {
        const core::ConstTensor& first = *pointers.front();
        std::vector<int64_t> dims(shape.dims().begin(), shape.dims().end());
        dims[static_cast<size_t>(index)] -= first.getShape().dims()[static_cast<size_t>(index)];
        auto* rest = static_cast<unsigned char*>(destination->getMutableData()) +
                     first.getShape().elementCount() * util::datatypeByteSize(type);
        core::Tensor tail(rest, Shape(dims), type, destination->getOwner());
        pointers.erase(pointers.begin());
        // A second input its producer wrote in its place (BlobOptimizer::placeInSuffix).
        if (pointers.size() == 1 && pointers.front()->getData() == rest) return;
        tensor_op::concat(tail, pointers, axis_);
        return;
    }
    tensor_op::concat(*destination, pointers, axis_);
}

std::shared_ptr<Blob> ConcatLayer::getPrefixInput() {
    if (outputs_.size() != 1) return nullptr;
    std::shared_ptr<Blob> first = getBlobAt(inputs_, 0);
    if (!first || first->isSequence() || first->isUnsettled()) return nullptr;
    const Shape& shape = first->getShape();
    const int64_t rank = shape.rank();
    if (shape.isEmpty() || axis_ < -rank || axis_ >= rank) return nullptr;
    const auto index = static_cast<int32_t>(axis_ < 0 ? axis_ + rank : axis_);
    return shape.countTo(index) == 1 ? first : nullptr;
}

uint8_t ConcatLayer::axisCode(int32_t axis, uint32_t rank) {
    if (rank > 4) return 2;
    const int64_t fromEnd = axis < 0 ? axis : static_cast<int64_t>(axis) - rank;
    switch (fromEnd) {
        case -1: return 1;
        case -2: return 2;
        case -3: return 4;
        case -4: return 8;
        default: return 0;
    }
}

bool ConcatLayer::isDnnSupported() {
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    const int32_t type = lockBlob(inputs_, 0)->getDatatype();
    if (instance && instance->isAcceleratorFp16() &&
        (type == util::kDatatypeInt32 || type == util::kDatatypeInt64)) {
        return false;
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::vector<dnn::DnnShapeDescriptor> records;
    for (size_t i = 0; i < inputs_.size(); ++i) records.push_back(lockBlob(inputs_, i)->getSettledDims());
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(inferOutputShapes().front().shape);
    return module->isConcatSupported(&outRec, static_cast<uint32_t>(records.size()), records.data(),
                                     axisCode(axis_, lockBlob(outputs_, 0)->getShape().rank()));
}

void ConcatLayer::releaseDnn() {
    releaseDnnHandle();
    handleInputs_.clear();
}

namespace {

// Re-describes accelerator memories for the flattened view and gives each its own
// record back when it leaves scope, also when the run throws.
class ConcatMemoryRedescription {
public:
    explicit ConcatMemoryRedescription(std::shared_ptr<dnn::DnnAcceleratorModule> module)
        : module_(std::move(module)) {}
    ~ConcatMemoryRedescription() {
        for (auto it = restore_.rbegin(); it != restore_.rend(); ++it) {
            try {
                module_->reshapeMemory(it->first, it->second, false);
            } catch (...) {
                // A destructor must not throw; the next run re-describes the memory anyway.
            }
        }
    }
    ConcatMemoryRedescription(const ConcatMemoryRedescription&) = delete;
    ConcatMemoryRedescription& operator=(const ConcatMemoryRedescription&) = delete;

    // restore: whether the memory gets `original` back at the end.
    void set(const dnn::DnnMemoryRef& memory, const Shape& flat, const Shape& original,
             bool restore) {
        module_->reshapeMemory(memory, flat.toDimXYZW(), true);
        if (restore) restore_.emplace_back(memory, original.toDimXYZW());
    }

private:
    std::shared_ptr<dnn::DnnAcceleratorModule> module_;
    std::vector<std::pair<dnn::DnnMemoryRef, DimXYZW>> restore_;
};

Shape flatShape(uint64_t outer, uint64_t extent, uint64_t inner) {
    return Shape(std::vector<int64_t>{static_cast<int64_t>(outer), static_cast<int64_t>(extent),
                                      static_cast<int64_t>(inner)});
}

}  // namespace

void ConcatLayer::computeDnn() {
    std::vector<std::shared_ptr<Blob>> inputs;
    bool anyDnn = false;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        inputs.push_back(lockBlob(inputs_, i));
        anyDnn = anyDnn || inputs.back()->hasDnnData();
    }
    if (!anyDnn) {
        throw NodraUnsupportedDnnLayer(
            "Concat", "Force execution on cpu due to all input blob is cpu memory.");
    }
    if (!paddingBlob_) {
        paddingBlob_ = std::make_unique<Blob>("concat_padding(" + name_ + ")", instance_);
    }
    const Shape outputShape = inferOutputShapes().front().shape;
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    dnn::DnnMemoryRef outputMemory = output->getDnnMemoryForWrite();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer("Concat", "accelerator module is not available.");

    const bool padding = !paddingShape_.isEmpty();
    if (padding && paddingShape_ != paddingBlob_->getShape()) {
        paddingBlob_->setDatatype(util::kDatatypeFloat32);
        paddingBlob_->setShape(paddingShape_);
        std::shared_ptr<core::Tensor> zeros = paddingBlob_->getTensorForWrite(util::kDatatypeFloat32);
        tensor_op::zero(*zeros);
        zeros.reset();
        paddingBlob_->finishUpdate();
    }
    const uint32_t rank = outputShape.rank();
    if (rank <= 4) {
        std::vector<dnn::DnnMemoryRef> sources;
        for (const std::shared_ptr<Blob>& input : inputs) {
            if (!input->getShape().isEmpty()) sources.push_back(input->getDnnMemoryForRead());
        }
        if (padding) sources.push_back(paddingBlob_->getDnnMemoryForRead());
        prepareHandle(outputShape, outputMemory, sources);
        module->runConcat(getDnnHandle());
        return;
    }
    const int32_t index = axis_ < 0 ? axis_ + static_cast<int32_t>(rank) : axis_;
    const uint64_t outer = outputShape.countTo(index);
    const uint64_t inner = outputShape.countFrom(index + 1);
    const Shape flatOutput = flatShape(outer, outputShape.dims()[index], inner);
    if (!module->canAllocateMemory(flatOutput.toDimXYZW(), false)) {
        throw NodraUnsupportedDnnLayer("Concat",
                                       "Force execution on cpu due to unallocatable memory shape.");
    }
    std::vector<dnn::DnnMemoryRef> sources;
    {
        ConcatMemoryRedescription views(module);
        views.set(outputMemory, flatOutput, outputShape, true);
        for (const std::shared_ptr<Blob>& input : inputs) {
            const Shape& shape = input->getShape();
            if (shape.isEmpty()) continue;
            dnn::DnnMemoryRef memory = input->getDnnMemoryForRead();
            views.set(memory, flatShape(outer, shape.dims()[index], inner), shape, true);
            sources.push_back(memory);
        }
        if (padding) {
            dnn::DnnMemoryRef memory = paddingBlob_->getDnnMemoryForRead();
            const Shape flatPadding = flatShape(outer, paddingShape_.dims()[index], inner);
            // The padding memory keeps its flat description between runs.
            views.set(memory, flatPadding, paddingShape_, false);
            sources.push_back(memory);
        }
        prepareHandle(outputShape, outputMemory, sources);
        module->runConcat(getDnnHandle());
    }
}

void ConcatLayer::prepareHandle(const Shape& outputShape, const dnn::DnnMemoryRef& output,
                                const std::vector<dnn::DnnMemoryRef>& sources) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer("Concat", "accelerator module is not available.");
    const auto count = static_cast<uint32_t>(sources.size());
    if (outputShape == handleShape_ &&
        module->updateConcatHandle(getDnnHandle(), output, count, sources.data())) {
        return;
    }
    dnn::DnnHandleRef handle = module->createConcatHandle(
        output, count, sources.data(), axisCode(axis_, outputShape.rank()));
    if (handle.expired()) throw NodraUnsupportedDnnLayer("Concat", "Cannot create handle.");
    module.reset();
    setDnnHandle(handle);
    handleInputs_ = sources;
    handleShape_ = outputShape;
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
