#include "core/graph/layer/transpose_layer.h"

#include <utility>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/transpose.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {

// The model's unsigned values as the layer keeps them: anything past the int32
// range (a negative model value arrives as 2^32-1) becomes -1, which no check
// accepts as an axis.
std::vector<int32_t> permFromModel(const std::vector<uint32_t>& values) {
    std::vector<int32_t> perm;
    perm.reserve(values.size());
    for (uint32_t value : values) {
        perm.push_back(value > 0x7fffffffu ? -1 : static_cast<int32_t>(value));
    }
    return perm;
}

Shape shapeOf(const std::vector<int32_t>& extents) {
    return extents.empty() ? Shape::makeScalar() : Shape(extents);
}

}  // namespace

TransposeLayer::TransposeLayer(std::vector<int32_t> perm) : perm_(std::move(perm)) {}

std::vector<int32_t> TransposeLayer::axisMasks(const std::vector<int32_t>& perm, int32_t rank) {
    std::vector<int32_t> masks;
    masks.reserve(perm.size());
    for (int32_t axis : perm) masks.push_back(accelerationAxisMask(axis, rank));
    return masks;
}

bool TransposeLayer::canInferOutputShape() {
    if (perm_.empty()) {
        const uint32_t rank = lockBlob(inputs_, 0)->getShape().rank();
        perm_.resize(rank);
        for (uint32_t i = 0; i < rank; ++i) {
            perm_[i] = static_cast<int32_t>(reverseByDefault_ ? rank - 1 - i : i);
        }
    }
    return true;
}

void TransposeLayer::checkPermutation(uint32_t rank) {
    if (perm_.size() != rank) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Mismatch dimension of input and perm.");
    }
    if (!simd::Transpose::isPermutation(perm_.data(), static_cast<int32_t>(perm_.size()))) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                "perm must hold every input axis exactly once.");
    }
}

void TransposeLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    if (input.isEmpty()) return;
    if (input.rank() < 2) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Dimension of input must be 2 or more.");
    }
    checkPermutation(input.rank());
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

OutputShapeInfoList TransposeLayer::inferOutputShapes() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    if (input.rank() == 0 && input.isEmpty()) return {Shape::makeEmpty()};
    // Empty inputs skip the checks; the permutation still has to fit.
    checkPermutation(input.rank());
    std::vector<uint32_t> order(perm_.begin(), perm_.end());
    return {input.transpose(order)};
}

DatatypeList TransposeLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

bool TransposeLayer::prepareCpu() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    if (simplifiedFor_ && *simplifiedFor_ == input) return true;
    std::vector<int32_t> outExtents;
    std::vector<int32_t> inExtents;
    std::vector<int32_t> reduced;
    if (!input.isEmpty()) {
        simd::Transpose::simplifyPermutation(outExtents, inExtents, reduced, input.dims().data(),
                                             perm_.data(), static_cast<int32_t>(input.rank()));
    }
    simpleOutputShape_ = shapeOf(outExtents);
    simpleInputShape_ = shapeOf(inExtents);
    simplePerm_ = std::move(reduced);
    simplifiedFor_ = input;
    cpuKernel_.reset();
    return true;
}

bool TransposeLayer::skipCompute() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    if (!input->getShape().isEmpty()) return false;
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const Shape shape = output->getShape();
    output->clearShape(shape);
    return true;
}

void TransposeLayer::computeCpu() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (simplePerm_.size() < 2) {
        output->shareReadonly(*input);
        return;
    }
    const int32_t request = util::selectComputeDataType(input->getDatatype());
    const KernelContext context = kernelContext();
    if (!cpuKernel_ || cpuKernelRequest_ != request || !cpuKernelContext_.sameAs(context)) {
        cpuKernel_.reset();
        int32_t type = request;
        if (!simd::Transpose::isSupported(context, type)) type = util::kDatatypeFloat32;
        std::shared_ptr<simd::Transpose> kernel = simd::Transpose::create(
            context, simpleOutputShape_, simpleInputShape_, type, simplePerm_);
        if (!kernel) throw util::exceptions::NodraInternalLogicError("Unsupported data type");
        cpuKernel_ = std::move(kernel);
        cpuKernelRequest_ = request;
        cpuKernelType_ = type;
        cpuKernelContext_ = context;
    }
    if (cpuKernel_->isTrivial()) {
        output->shareReadonly(*input);
        return;
    }
    std::shared_ptr<core::Tensor> destination = output->getTensorForWrite(cpuKernelType_);
    std::shared_ptr<core::ConstTensor> source = input->getTensorForRead(cpuKernelType_);
    cpuKernel_->run(*destination, *source);
}

bool TransposeLayer::isDnnSupported() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    const int32_t type = input->getDatatype();
    if (instance && instance->isAcceleratorFp16() &&
        (type == util::kDatatypeInt32 || type == util::kDatatypeInt64)) {
        return false;
    }
    if (simpleInputShape_.rank() > 4) return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    if (!module->canAllocateMemory(simpleOutputShape_.toDimXYZW(), 0)) return false;
    const Shape& shape = input->getShape();
    if (shape.elementCount() < 16 && input->hasStaticData() && !input->hasDnnData()) return false;
    if (shape.rank() > 4) {
        const std::vector<int32_t> masks =
            axisMasks(simplePerm_, static_cast<int32_t>(simpleOutputShape_.rank()));
        const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(simpleOutputShape_);
        const dnn::DnnShapeDescriptor inRec = Blob::dimsOf(simpleInputShape_);
        return module->isTransposeSupported(&outRec, &inRec, masks.data(),
                                            static_cast<int32_t>(masks.size()));
    }
    const Shape output = inferOutputShapes().front().shape;
    const std::vector<int32_t> masks = axisMasks(perm_, static_cast<int32_t>(output.rank()));
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(output);
    const dnn::DnnShapeDescriptor inRec = input->getSettledDims();
    return module->isTransposeSupported(&outRec, &inRec, masks.data(),
                                        static_cast<int32_t>(masks.size()));
}

void TransposeLayer::computeDnn() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (simplePerm_.size() <= 1 && input->hasDnnData()) {
        output->shareReadonly(*input);
        return;
    }
    dnn::DnnMemoryRef destination = output->getDnnMemoryForWrite();
    dnn::DnnMemoryRef source = input->getDnnMemoryForRead();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    const Shape inputShape = input->getShape();
    const Shape outputShape = output->getShape();
    if (inputShape.rank() > 4) {
        module->reshapeMemory(source, simpleInputShape_.toDimXYZW(), 1);
        module->reshapeMemory(destination, simpleOutputShape_.toDimXYZW(), 1);
        try {
            prepareTransposeHandle(simpleOutputShape_, simplePerm_, destination, source);
            module->runTranspose(getDnnHandle());
        } catch (...) {
            module->reshapeMemory(source, inputShape.toDimXYZW(), 0);
            module->reshapeMemory(destination, outputShape.toDimXYZW(), 0);
            throw;
        }
        module->reshapeMemory(source, inputShape.toDimXYZW(), 0);
        module->reshapeMemory(destination, outputShape.toDimXYZW(), 0);
        return;
    }
    prepareTransposeHandle(outputShape, perm_, destination, source);
    module->runTranspose(getDnnHandle());
}

void TransposeLayer::prepareTransposeHandle(const Shape& shape, const std::vector<int32_t>& perm,
                                            const dnn::DnnMemoryRef& destination,
                                            const dnn::DnnMemoryRef& source) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    if (shape == handleShape_ &&
        module->updateTransposeHandle(getDnnHandle(), destination, source)) {
        return;
    }
    const std::vector<int32_t> masks = axisMasks(perm, static_cast<int32_t>(shape.rank()));
    dnn::DnnHandleRef handle = module->createTransposeHandle(destination, source, masks.data(),
                                                             static_cast<int32_t>(masks.size()));
    if (handle.expired()) throw NodraUnsupportedDnnLayer(getTypeName(), "Cannot create handle.");
    module.reset();
    setDnnHandle(handle);
    handleShape_ = shape;
}

// ---- builders

TransposeLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name != "perm") failUnknownAttribute(name);
        perm = permFromModel(attribute.getUIntList("ints"));
    });
}

std::shared_ptr<LayerBase> TransposeLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<TransposeLayer>(perm);
    initLayer(*layer, instance);
    return layer;
}

TransposeLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "permute_param");
    if (layer.count("permute_param") > 0) {
        IPTree& param = layer.getChild("permute_param");
        IPTree::checkKeywords(param, {"order"});
        perm = permFromModel(param.getUIntList("order"));
    }
}

std::shared_ptr<LayerBase> TransposeLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<TransposeLayer>(perm);
    layer->setReverseByDefault(false);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
