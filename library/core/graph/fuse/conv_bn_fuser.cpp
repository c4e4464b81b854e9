/*
 * Batch normalization with fixed statistics is a linear step per channel, so it can be merged into
 * the convolution before it. fuse() derives one factor per output channel from scale and variance,
 * multiplies the weight by it, and moves mean and beta into the bias. Both results are computed
 * into new blobs while the old ones are still being read; only then are the inputs exchanged and
 * the normalization removed.
 */
#include "core/graph/fuse/conv_bn_fuser.h"

#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/conv_fold.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer_builder.h"
#include "core/tensor_op/copy.h"
#include "core/tensor_op/eltwise.h"
#include "core/tensor_op/function.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {


}  // namespace

// Tells whether a layer's normalization is the same fixed function on every run, which is what
// allows folding it once. Statistics taken from the current batch would make the factor depend on
// the data, and a fused activation would be lost with the layer. Inputs 1 to 4 must be constant
// because their values are baked into the weight and bias.
bool isInferenceBatchNorm(const LayerFuser& fuser, const LayerPtr& layer) {
    auto bn = std::dynamic_pointer_cast<BatchNormLayer>(layer);
    if (!bn || !bn->useGlobalStats || bn->getFusedActivation()) return false;
    // The Caffe layout keeps mean, variance and a moving-average factor in inputs 1
    // to 3; only the ONNX layout holds scale, bias, mean and variance.
    if (bn->getOnnxFlag() != kFormatOnnx || bn->getInputs().size() != 5) return false;
    if (bn->getOutputs().size() != 1) return false;
    return fuser.areInputsConstant(layer, {1, 2, 3, 4});
}

ConvBnFuser::ConvBnFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addInnerNode("conv", [this](LayerPtr& l) { return isFoldableConvolution(*this, l); });
    pattern.addInnerNode("bn", [this](LayerPtr& l) { return isInferenceBatchNorm(*this, l); });
    pattern.addEdge("conv", 0, "bn", 0, notGraphOutputEdge);
    addPattern("", "conv", pattern);
}

bool ConvBnFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    std::optional<ConvolutionFold> fold =
        inspectConvolutionFold(*this, matched->pattern.bound("conv"));
    LayerPtr bn = matched->pattern.bound("bn");
    if (!fold || !bn) return false;
    auto batchNorm = std::dynamic_pointer_cast<BatchNormLayer>(bn);
    const uint32_t channels = fold->outputChannels;
    // Scale, bias, mean and variance: one float32 value per output channel each.
    for (size_t i = 1; i <= 4; ++i) {
        const BlobPtr& parameter = bn->getInputs()[i];
        // The pattern has checked only that these inputs are constant. Counting elements instead
        // of comparing shapes admits any layout with C values, since each one is read as a flat
        // [C] view.
        if (!isFloatConstantWithData(*this, parameter) ||
            parameter->getShape().elementCount() != channels) {
            return false;
        }
    }
    const BlobPtr y = bn->getOutputs()[0];
    if (!y) return false;
    // Nothing has changed up to here.

    ConvolutionLayer& conv = *fold->conv;
    const Shape vector(std::vector<uint32_t>{channels});
    // The read tensors stay alive while their views are used.
    std::vector<std::shared_ptr<core::ConstTensor>> held;
    auto read = [&](const BlobPtr& blob) {
        held.push_back(blob->getTensorForRead(util::kDatatypeFloat32));
        return held.back()->reshaped(vector);
    };
    const core::ConstTensor scale = read(bn->getInputs()[1]);
    const core::ConstTensor beta = read(bn->getInputs()[2]);
    const core::ConstTensor mean = read(bn->getInputs()[3]);
    const core::ConstTensor var = read(bn->getInputs()[4]);

    // factor = scale / sqrt(var + epsilon)
    std::unique_ptr<core::Tensor> factor = core::makeTensorLike(scale);
    // The three steps reuse one buffer, so their order matters. With scale 2, variance 0.24 and
    // epsilon 0.01, it holds 0.25, then 0.5, then the factor 4.
    tensor_op::addScalar(*factor, var, batchNorm->epsilon);
    tensor_op::sqrt(*factor, *factor);
    tensor_op::div(*factor, scale, *factor);

    // The former weight is only read, so another layer that shares it is unaffected.
    const BlobPtr weight = createBlobLike(makeUniqueBlobName(conv.getName() + "_cw_fuser_created"),
                                          fold->weight);
    {
        std::shared_ptr<core::Tensor> to = weight->getTensorForWrite(util::kDatatypeFloat32);
        const Shape& w = fold->weight->getShape();
        // The factor is shaped to one value per row of the weight, such as [C, 1, 1, 1] for rank
        // 4, so each output channel's filter is scaled as a whole. With a factor of 4, a weight of
        // 3 becomes 12.
        tensor_op::mul(*to, *fold->weight->getTensorForRead(util::kDatatypeFloat32),
                       factor->reshaped(channelRowsShape(channels, w.rank())));
        to.reset();
    }

    BlobPtr bias;
    if (fold->bias) {
        bias = createBlobLike(makeUniqueBlobName(conv.getName() + "_cb_fuser_created"), fold->bias);
    } else {
        // A bias is needed even if the convolution had none, because mean and beta have nowhere
        // else to go.
        graphAppendEmptyInput(fold->conv);
        bias = makeBlob(makeUniqueBlobName(conv.getName() + "_cb_fuser_created"), context);
        bias->setShape(vector);
        bias->setDatatype(util::kDatatypeFloat32);
    }
    {
        std::shared_ptr<core::Tensor> written = bias->getTensorForWrite(util::kDatatypeFloat32);
        core::Tensor b = written->reshapedMutable(vector);
        if (fold->bias) {
            tensor_op::copy(b, read(fold->bias));
        } else {
            // Starting from zero leaves beta - mean * factor. With mean 0.5, factor 4 and beta 3
            // that is 1, whereas a former bias of 1 would give 5.
            tensor_op::zero(b);
        }
        // b' = (b - mean) * factor + beta
        tensor_op::sub(b, b, mean);
        // The mean must be subtracted before this scaling and beta added after it, as the
        // normalization itself does.
        tensor_op::mul(b, b, *factor);
        tensor_op::add(b, b, beta);
        written.reset();
    }
    finishConstant(weight);
    finishConstant(bias);

    addBlob(weight);
    replaceInput(fold->conv, weight, 1);
    addBlob(bias);
    replaceInput(fold->conv, bias, 2);
    // The normalization is removed before the convolution takes over y, so y does not have two
    // producers; keeping y spares its readers any change.
    removeLayers({bn}, {y});
    replaceOutput(fold->conv, y, 0);
    // An algorithm prepared for the former weights must not survive.
    conv.clearCache();
    return true;
}

}  // namespace nodra::core::fuse
