/*
 * Matches a foldable convolution whose output feeds a product with a constant, and moves that
 * constant into the convolution's parameters. fuse gathers and tests the weight, the bias and the
 * factor first, so a false return leaves the graph as it was. It then writes scaled copies of the
 * parameters, puts them in the convolution's slots and lets the convolution take over the
 * product's output. isBinaryEltwiseWithConstant takes the mode as an argument, so its test is not
 * tied to products.
 */
#include "core/graph/fuse/conv_mul_fuser.h"

#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/conv_fold.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/tensor_op/eltwise.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {


}  // namespace

bool isBinaryEltwiseWithConstant(const LayerFuser& fuser, const LayerPtr& layer, int32_t mode) {
    if (!isEltwiseOfMode(layer, mode)) return false;
    auto eltwise = std::dynamic_pointer_cast<EltwiseLayer>(layer);
    // Caffe coefficients weight the inputs: not a plain product or sum.
    if (!eltwise->getCoefficients().empty()) return false;
    const BlobList& inputs = layer->getInputs();
    if (inputs.size() != 2 || layer->getOutputs().size() != 1) return false;
    return fuser.isConstantBlob(inputs[0]) || fuser.isConstantBlob(inputs[1]);
}

ConvMulFuser::ConvMulFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addInnerNode("conv", [this](LayerPtr& l) { return isFoldableConvolution(*this, l); });
    pattern.addInnerNode("mul", [this](LayerPtr& l) {
        return isBinaryEltwiseWithConstant(*this, l, kEltwiseMul);
    });
    // The unscaled output disappears with the fold, so it must not be a graph output. kAnyPort
    // admits the constant on either side of the product.
    pattern.addEdge("conv", 0, "mul", kAnyPort, notGraphOutputEdge);
    addPattern("", "conv", pattern);
}

bool ConvMulFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    std::optional<ConvolutionFold> fold =
        inspectConvolutionFold(*this, matched->pattern.bound("conv"));
    LayerPtr mul = matched->pattern.bound("mul");
    if (!fold || !mul) return false;
    const BlobPtr convOutput = fold->conv->getOutputs().at(0);
    // The factor is in the slot that does not hold the convolution's output. If both slots held
    // that output, c would be that computed blob and the constant test below would decline.
    const size_t k = mul->getInputs()[0] == convOutput ? 1 : 0;
    const BlobPtr c = mul->getInputs()[k];
    if (!isFloatConstantWithData(*this, c)) return false;
    const uint32_t channels = fold->outputChannels;
    const Shape& shape = c->getShape();
    // A scalar of a higher rank than the convolution's output would widen the
    // product's shape; the convolution alone cannot.
    const bool scalar = shape.elementCount() == 1 && shape.rank() <= fold->spatialRank + 2;
    // For a convolution output of rank 4, a one-element factor of shape [1, 1, 1, 1] passes as a
    // scalar, while [1, 1, 1, 1, 1] fails both tests.
    if (!scalar && !isPerChannelShape(shape, fold->spatialRank, channels)) return false;
    const BlobPtr z = mul->getOutputs()[0];
    if (!z) return false;
    // Nothing has changed up to here.

    ConvolutionLayer& conv = *fold->conv;
    std::shared_ptr<core::ConstTensor> factor = c->getTensorForRead(util::kDatatypeFloat32);
    // Element 0 exists because isFloatConstantWithData requires at least one; the value is used
    // only in the scalar case.
    const float value = factor->getDataAs<float>()[0];
    auto scaled = [&](const BlobPtr& from, const std::string& name) {
        BlobPtr to = createBlobLike(makeUniqueBlobName(name), from);
        std::shared_ptr<core::Tensor> out = to->getTensorForWrite(util::kDatatypeFloat32);
        std::shared_ptr<core::ConstTensor> in = from->getTensorForRead(util::kDatatypeFloat32);
        if (scalar) {
            tensor_op::mulScalar(*out, *in, value);
        } else {
            // The weight keeps its shape, the bias is read as a vector; the factors
            // run along axis 0 of either.
            const Shape view = from == fold->bias ? Shape(std::vector<uint32_t>{channels})
                                                  : from->getShape();
            // A weight [16, 3, 5, 5] is multiplied by factors viewed as [16, 1, 1, 1], a bias
            // viewed as [16] by factors [16]. A factor of 2 for channel 3 thus doubles weight[3]
            // and bias[3] alone.
            core::Tensor target = out->reshapedMutable(view);
            tensor_op::mul(target, in->reshaped(view),
                           factor->reshaped(channelRowsShape(channels, view.rank())));
        }
        // The write tensor is let go before finishConstant completes the blob's writes.
        out.reset();
        finishConstant(to);
        return to;
    };

    const BlobPtr weight = scaled(fold->weight, conv.getName() + "_cw_fuser_created");
    addBlob(weight);
    // The slot gets a new blob and the old one is not scaled in place, since another layer may
    // read the same constant.
    replaceInput(fold->conv, weight, 1);
    if (fold->bias) {
        const BlobPtr bias = scaled(fold->bias, conv.getName() + "_cb_fuser_created");
        addBlob(bias);
        replaceInput(fold->conv, bias, 2);
    }
    factor.reset();
    // z is listed so that it outlives the removed product; only then does the convolution become
    // its producer.
    removeLayers({mul}, {z});
    replaceOutput(fold->conv, z, 0);
    // An algorithm prepared for the former weights must not survive.
    conv.clearCache();
    return true;
}

}  // namespace nodra::core::fuse
