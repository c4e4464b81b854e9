#include "core/graph/layer/affine_layer.h"

#include <vector>

#include "api/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/tensor_op/concat.h"
#include "core/tensor_op/eltwise.h"
#include "core/tensor_op/matmul.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using Util::concatMessage;
using Util::Exceptions::NodraInvalidLayer;
using Util::Exceptions::NodraUnsupportedDnnLayer;
using Util::PTree::IPTree;

AffineLayer::AffineLayer(uint32_t numOutputValue, bool biasTermValue)
    : numOutput(numOutputValue), biasTerm(biasTermValue) {}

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
    int32_t type = Util::selectComputeDataType(yBlob->getDatatype(), instance_);
    if (!tensor_op::isSupportedDatatype(type, instance_)) type = Util::kDatatypeFloat32;
    if (biasTerm && !tensor_op::eltwise::isSupported(type, instance_)) {
        type = Util::kDatatypeFloat32;
    }
    std::shared_ptr<tensor_op::ConstTensor> x = xBlob->getTensorForRead(type);
    std::shared_ptr<tensor_op::ConstTensor> w = wBlob->getTensorForRead(type);
    std::shared_ptr<tensor_op::Tensor> y = yBlob->getTensorForWrite(type);
    const Shape& xShape = xBlob->getShape();
    const Shape& wShape = wBlob->getShape();
    const auto rows = static_cast<uint32_t>(xShape.dim(0));
    const auto inner = static_cast<uint32_t>(xShape.countFrom(1));
    // X as rows of K, W as its last two dimensions [num_output, K].
    const tensor_op::ConstTensor flatX = x->reshaped(Shape(std::vector<int64_t>{rows, inner}));
    const tensor_op::ConstTensor flatW = w->reshaped(
        Shape(std::vector<int64_t>{static_cast<int64_t>(wShape.dim(-2)), wShape.dim(-1)}));
    tensor_op::dot(*y, flatX, flatW, true);
    if (biasTerm) {
        std::shared_ptr<tensor_op::ConstTensor> b = lockBlob(inputs_, 2)->getTensorForRead(type);
        tensor_op::add(*y, *y, *b);
    }
}

bool AffineLayer::isDnnSupported() { return false; }

void AffineLayer::computeDnn() {
    throw NodraUnsupportedDnnLayer("InnerProduct", "Cannot create handle.");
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
