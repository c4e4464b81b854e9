/*
 * Checks and runs group normalization of an input with a scale and a bias blob, and parses the
 * ONNX node that asks for it. The builder gathers the attributes in its fields and passes them to
 * the constructor, after which the layer keeps them unchanged. checkBlobs has to pass before
 * compute, which gives the tensors to the kernel without testing any shape itself. The opset
 * decides how many scale and bias values are needed, and both the check and the kernel take that
 * choice from isPerChannel().
 */
#include "core/graph/layer/group_norm_layer.h"

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/group_norm.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;

GroupNormLayer::GroupNormLayer(float epsilon, int32_t stashType, int32_t numGroups, int32_t opset)
    : epsilon_(epsilon), stashType_(stashType), numGroups_(numGroups), opset_(opset) {}

GroupNormLayer::~GroupNormLayer() = default;

std::string GroupNormLayer::getKernelName() const {
    return kernel_ ? kernel_->getCoreName() : std::string();
}

// The order of the tests matters: the input count is settled before an input is locked by index,
// and the rank before dim(1) is read.
void GroupNormLayer::checkBlobs() {
    const std::string type = getDisplayType();
    normalization::checkNoSequence(inputs_, name_, type);
    if (inputs_.size() != 3) {
        throw NodraInvalidLayer(name_, type,
                                concatMessage("Expected ", 3, " input blobs, but ", inputs_.size(),
                                              " blobs specified."));
    }
    normalization::checkSameDatatype(inputs_, name_, type);
    for (size_t i = 1; i < 3; ++i) {
        std::shared_ptr<Blob> input = getBlobAt(inputs_, i);
        if (input && !input->isFloatingPoint()) {
            throw NodraInvalidLayer(
                name_, type,
                concatMessage(
                    "Unexpected input[", i,
                    "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
                    util::datatypeName(input->getDatatype()), " ."));
        }
    }
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    // The kernel needs [N, C, ...] and C split into equal groups: anything else is
    // refused here rather than left to the computation.
    if (x.rank() < 2) {
        throw NodraInvalidLayer(name_, type, "Input must have rank 2 or more.");
    }
    const uint64_t channels = x.dim(1);
    // The sign test comes first, so the remainder is never taken with a zero or negative group
    // count. With 6 channels, 3 groups pass (6 % 3 = 0) and 4 are refused (6 % 4 = 2). Zero
    // channels pass with a positive group count, since the remainder is 0.
    if (numGroups_ < 1 || channels % static_cast<uint64_t>(numGroups_) != 0) {
        throw NodraInvalidLayer(
            name_, type,
            concatMessage("num_groups ", numGroups_, " must be positive and divide the ",
                          channels, " channels."));
    }
    // For 6 channels in 3 groups, opset 18 expects 3 values in scale and in bias, while opset 21
    // expects 6. Just the element count is compared, so [6] and [1, 6, 1] are both accepted.
    const uint64_t expected = isPerChannel() ? channels : static_cast<uint64_t>(numGroups_);
    if (lockBlob(inputs_, 1)->getShape().elementCount() != expected) {
        throw NodraInvalidLayer(name_, type, "Invalidate weight(scale) shape.");
    }
    if (lockBlob(inputs_, 2)->getShape().elementCount() != expected) {
        throw NodraInvalidLayer(name_, type, "Invalidate weight(bias) shape.");
    }
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, type,
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

OutputShapeInfoList GroupNormLayer::inferOutputShapes() {
    return {lockBlob(inputs_, 0)->getShape()};
}

// The output is declared with the input's datatype, although compute() requests its tensors as
// float32.
DatatypeList GroupNormLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

void GroupNormLayer::compute() {
    std::shared_ptr<Blob> y = lockBlob(outputs_, 0);
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> scale = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> bias = lockBlob(inputs_, 2);
    // The first call creates the kernel and later calls reuse it. That holds because the arguments
    // are fixed at construction; a setting that could change later would need kernel_ reset.
    // Shapes are no part of creation and reach the kernel with the tensors in run().
    if (!kernel_) {
        kernel_ = simd::GroupNorm::create(kernelContext(), epsilon_, numGroups_, stashType_,
                                          isPerChannel());
    }
    std::shared_ptr<core::Tensor> output = y->getTensorForWrite(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> input = x->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> scaleTensor =
        scale->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> biasTensor =
        bias->getTensorForRead(util::kDatatypeFloat32);
    kernel_->run(*output, *input, *scaleTensor, *biasTensor);
}

// ---- builder

GroupNormLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opsetValue) {
    parseCommonNode(*this, kFormatOnnx, node);
    checkOpsetWindow(opsetValue, 18);
    // The default depends on the opset and has to be set before the attributes are read, so that a
    // stash_type in the node overrides it.
    stashType = opsetValue <= 20 ? 11 : 1;
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "epsilon") {
            epsilon = attribute.getFloat("f", 0.0f);
        } else if (name == "num_groups") {
            numGroups = attribute.getInt("i", 0);
        } else if (name == "stash_type") {
            const int32_t value = attribute.getInt("i", 0);
            if (value != 1 && value != 11) throw NodraLayerInitializeFailed("invalid stash type");
            stashType = value;
        } else {
            failUnknownAttribute(name);
        }
    });
    // The field starts at -1, which marks an attribute that was not given; an explicit -1 is
    // refused the same way. Other bad counts, such as 0, pass here and are refused by
    // checkBlobs().
    if (numGroups == -1) throw NodraLayerInitializeFailed("num_groups must require");
    opset = opsetValue;
}

std::shared_ptr<LayerBase> GroupNormLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<GroupNormLayer>(epsilon, stashType, numGroups, opset);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
