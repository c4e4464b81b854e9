#include "core/graph/layer/affine_layer.h"

#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/tensor_op/concat.h"
#include "core/tensor_op/eltwise.h"
#include "core/tensor_op/matmul.h"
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

// The rank code of the accelerator's inner product: 1 << (rank - 1) for ranks 1 to 4,
// 0 for any other rank.
int32_t innerProductRankCode(uint32_t rank) { return rank >= 1 && rank <= 4 ? 1 << (rank - 1) : 0; }

}  // namespace

AffineLayer::AffineLayer(uint32_t numOutputValue, bool biasTermValue)
    : numOutput(numOutputValue),
      biasTerm(biasTermValue),
      handleShape_(std::vector<int64_t>{0, 0, 0, 0, 0}) {}

void AffineLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    const Shape& shape = x->getShape();
    if (shape.rank() > 4) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Input blob with 5 or more dimensions is not supported currently. "
                          "blob name:",
                          x->getName()));
    }
    if (shape.rank() < 2) throw NodraInvalidLayer(name_, getDisplayType(), "Unexpected dim.");
    if (inputs_.size() >= 2) {
        const Shape& w = lockBlob(inputs_, 1)->getShape();
        if (w.rank() < 2 || w.dim(-2) != numOutput || w.dim(-1) != shape.countFrom(1)) {
            throw NodraInvalidLayer(name_, getDisplayType(), "Invalid weight shape.");
        }
        if (biasTerm) {
            const Shape& b = lockBlob(inputs_, 2)->getShape();
            if (b.rank() < 1 || b.dim(-1) != numOutput) {
                throw NodraInvalidLayer(name_, getDisplayType(), "Invalid bias shape.");
            }
        }
    }
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

OutputShapeInfoList AffineLayer::inferOutputShapes() {
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    return {Shape(std::vector<int64_t>{static_cast<int64_t>(x.dims().at(0)),
                                       static_cast<int64_t>(numOutput)})};
}

DatatypeList AffineLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

void AffineLayer::computeCpu() {
    std::shared_ptr<Blob> xBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> wBlob = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> yBlob = lockBlob(outputs_, 0);
    int32_t type = util::selectComputeDataType(yBlob->getDatatype());
    if (!tensor_op::isSupportedDatatype(type, kernelContext())) type = util::kDatatypeFloat32;
    if (biasTerm && !tensor_op::eltwise::isSupported(type, kernelContext())) {
        type = util::kDatatypeFloat32;
    }
    std::shared_ptr<core::ConstTensor> x = xBlob->getTensorForRead(type);
    std::shared_ptr<core::ConstTensor> w = wBlob->getTensorForRead(type);
    std::shared_ptr<core::Tensor> y = yBlob->getTensorForWrite(type);
    const Shape& xShape = xBlob->getShape();
    const Shape& wShape = wBlob->getShape();
    const auto rows = static_cast<uint32_t>(xShape.dim(0));
    const auto inner = static_cast<uint32_t>(xShape.countFrom(1));
    // X as rows of K, W as its last two dimensions [num_output, K].
    const core::ConstTensor flatX = x->reshaped(Shape(std::vector<int64_t>{rows, inner}));
    const core::ConstTensor flatW = w->reshaped(
        Shape(std::vector<int64_t>{static_cast<int64_t>(wShape.dim(-2)), wShape.dim(-1)}));
    tensor_op::dot(*y, flatX, flatW, true);
    if (biasTerm) {
        std::shared_ptr<core::ConstTensor> b = lockBlob(inputs_, 2)->getTensorForRead(type);
        tensor_op::add(*y, *y, *b);
    }
}

void AffineLayer::clearCache() { releaseDnnHandle(); }

bool AffineLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<Blob> xBlob = lockBlob(inputs_, 0);
    const dnn::DnnShapeDescriptor y = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor x = xBlob->getSettledDims();
    const dnn::DnnShapeDescriptor w = lockBlob(inputs_, 1)->getSettledDims();
    // B takes part only with the bias term, as on the CPU.
    const dnn::DnnShapeDescriptor b =
        biasTerm ? lockBlob(inputs_, 2)->getSettledDims() : dnn::absentDescriptor();
    return module->isInnerProductSupported(&y, &x, &w, &b,
                                           innerProductRankCode(xBlob->getShape().rank()));
}

void AffineLayer::uploadWeights() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer("InnerProduct", "accelerator module is not available.");
    }
    std::shared_ptr<Blob> w = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> b = biasTerm ? lockBlob(inputs_, 2) : nullptr;
    if (!w->isConstant() || (b && !b->isConstant())) releaseDnnHandle();
    if (!module->canAllocateMemory(w->getShape().toDimXYZW(), 1)) {
        throw NodraDnnError("Cannot allocate weight buffer.");
    }
    if (b && !module->canAllocateMemory(b->getShape().toDimXYZW(), 1)) {
        throw NodraDnnError("Cannot allocate weight buffer.");
    }
}

void AffineLayer::prepareInnerProductHandle(const Shape& xShape, const dnn::DnnMemoryRef& output,
                                            const dnn::DnnMemoryRef& x) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer("InnerProduct", "accelerator module is not available.");
    }
    dnn::DnnMemoryRef w = lockBlob(inputs_, 1)->getDnnMemoryForRead();
    dnn::DnnMemoryRef b;
    if (biasTerm) b = lockBlob(inputs_, 2)->getDnnMemoryForRead();
    if (xShape == handleShape_ &&
        module->updateInnerProductHandle(getDnnHandle(), output, x, w, b)) {
        return;
    }
    dnn::DnnHandleRef handle =
        module->createInnerProductHandle(output, x, w, b, innerProductRankCode(xShape.rank()));
    if (handle.expired()) throw NodraUnsupportedDnnLayer("InnerProduct", "Cannot create handle.");
    module.reset();
    setDnnHandle(handle);
    handleShape_ = xShape;
}

void AffineLayer::computeDnn() {
    uploadWeights();
    std::shared_ptr<Blob> xBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> yBlob = lockBlob(outputs_, 0);
    dnn::DnnMemoryRef x = xBlob->getDnnMemoryForRead();
    dnn::DnnMemoryRef y = yBlob->getDnnMemoryForWrite();
    prepareInnerProductHandle(xBlob->getShape(), y, x);
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer("InnerProduct", "accelerator module is not available.");
    }
    module->runInnerProduct(getDnnHandle());
}

AffineLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "inner_product_param");
    if (layer.count("inner_product_param") > 0) {
        IPTree& param = layer.getChild("inner_product_param");
        IPTree::checkKeywords(param, {"num_output", "weight_filler", "bias_filler", "bias_term"});
        numOutput = param.getUInt("num_output", 0);
        biasTerm = param.getBool("bias_term", biasTerm);
    }
}

std::shared_ptr<LayerBase> AffineLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<AffineLayer>(numOutput, biasTerm);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
