/*
 * The pattern pairs a foldable convolution with an addition that has a constant on either side.
 * fuse() then takes the convolution apart with inspectConvolutionFold(), computes old bias plus
 * constant into a new blob, and hands the addition's output over to the convolution. All tests
 * come before the first edit, because appending the bias slot already changes the layer.
 */
#include "core/graph/fuse/conv_add_const_fuser.h"

#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/conv_fold.h"
#include "core/graph/fuse/conv_mul_fuser.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/tensor_op/copy.h"
#include "core/tensor_op/eltwise.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {


}  // namespace

ConvAddConstFuser::ConvAddConstFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addInnerNode("conv", [this](LayerPtr& l) { return isFoldableConvolution(*this, l); });
    pattern.addInnerNode("add", [this](LayerPtr& l) {
        return isBinaryEltwiseWithConstant(*this, l, kEltwiseAdd);
    });
    pattern.addEdge("conv", 0, "add", kAnyPort, notGraphOutputEdge);
    addPattern("", "conv", pattern);
}

bool ConvAddConstFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    std::optional<ConvolutionFold> fold =
        inspectConvolutionFold(*this, matched->pattern.bound("conv"));
    LayerPtr add = matched->pattern.bound("add");
    if (!fold || !add) return false;
    const BlobPtr convOutput = fold->conv->getOutputs().at(0);
    // The constant may be either operand, so k is whichever slot does not hold the convolution's
    // output.
    const size_t k = add->getInputs()[0] == convOutput ? 1 : 0;
    const BlobPtr c = add->getInputs()[k];
    if (!isFloatConstantWithData(*this, c)) return false;
    const uint32_t channels = fold->outputChannels;
    // Only one value per output channel folds into the bias; a scalar is left alone.
    if (!isPerChannelShape(c->getShape(), fold->spatialRank, channels)) return false;
    const BlobPtr z = add->getOutputs()[0];
    if (!z) return false;
    // Nothing has changed up to here.

    ConvolutionLayer& conv = *fold->conv;
    const Shape vector(std::vector<uint32_t>{channels});
    const std::string name = conv.getName() + "_cb_fuser_created";
    BlobPtr bias;
    // The sum goes into a new blob and the former bias is only read, so another layer sharing that
    // bias keeps its values.
    if (fold->bias) {
        bias = createBlobLike(makeUniqueBlobName(name), fold->bias);
    } else {
        // A convolution without a bias first needs an empty slot 2 for replaceInput() to fill.
        graphAppendEmptyInput(fold->conv);
        bias = makeBlob(makeUniqueBlobName(name), context);
        bias->setShape(vector);
        bias->setDatatype(c->getDatatype());
    }
    {
        std::shared_ptr<core::Tensor> written = bias->getTensorForWrite(util::kDatatypeFloat32);
        // Everything is viewed as [C] so that values pair up by channel. A bias {1, 2} and a
        // constant of shape [1, 2, 1, 1] holding {0.5, -1} give {1.5, 1}.
        core::Tensor b = written->reshapedMutable(vector);
        if (fold->bias) {
            tensor_op::copy(b,
                            fold->bias->getTensorForRead(util::kDatatypeFloat32)->reshaped(vector));
        } else {
            tensor_op::zero(b);
        }
        tensor_op::add(b, b, c->getTensorForRead(util::kDatatypeFloat32)->reshaped(vector));
    }
    finishConstant(bias);
    addBlob(bias);
    replaceInput(fold->conv, bias, 2);
    // The addition goes first, so that z does not have two producers when the convolution takes it
    // over.
    removeLayers({add}, {z});
    replaceOutput(fold->conv, z, 0);
    // An algorithm prepared for the former bias must not survive.
    conv.clearCache();
    return true;
}

}  // namespace nodra::core::fuse
