/*
 * Folds a Caffe batch normalization and the channel-wise Scale after it into one normalization in
 * the ONNX layout. Caffe stores mean and variance multiplied by a common factor and leaves gamma
 * and beta to the Scale layer, while the ONNX form takes all four as inputs. The fuser checks the
 * constants, computes new parameter blobs, rewires the normalization to them, and lets it write
 * the Scale's output.
 */
#include "core/graph/fuse/caffe_bn_scale_fuser.h"

#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/fuse/conv_fold.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "core/graph/layer/scale_layer.h"
#include "core/graph/layer_builder.h"
#include "core/tensor_op/copy.h"
#include "core/tensor_op/eltwise.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

bool isCaffeBatchNorm(const LayerFuser& fuser, const LayerPtr& layer) {
    auto bn = std::dynamic_pointer_cast<BatchNormLayer>(layer);
    // An activation already fused here would run before the Scale; after folding it would run
    // behind gamma and beta and change the result. Without global statistics the stored mean and
    // variance would not be the ones applied.
    return bn && !bn->getFusedActivation() && bn->getOnnxFlag() != kFormatOnnx &&
           bn->useGlobalStats && bn->getOutputs().size() == 1 && bn->getInputs().size() == 4 &&
           fuser.areInputsConstant(layer, {1, 2, 3});
}

// A Scale over axis 1 of one axis, with constant gamma (and beta when it has one).
// The bias takes part only with the bias term, as in the layer itself.
bool isChannelScale(const LayerFuser& fuser, const LayerPtr& layer) {
    auto scale = std::dynamic_pointer_cast<ScaleLayer>(layer);
    // The axis is compared as stored, so a negative number for the same axis is not matched.
    if (!scale || scale->axis != 1 || scale->numAxes != 1) return false;
    const size_t inputs = scale->getInputs().size();
    if (scale->biasTerm) return inputs == 3 && fuser.areInputsConstant(layer, {1, 2});
    return (inputs == 2 || inputs == 3) && fuser.areInputsConstant(layer, {1});
}

}  // namespace

CaffeBnScaleFuser::CaffeBnScaleFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    p.addInnerNode("bn", [this](LayerPtr& l) { return isCaffeBatchNorm(*this, l); });
    p.addInnerNode("scale", [this](LayerPtr& l) { return isChannelScale(*this, l); });
    p.addEdge("bn", 0, "scale", 0, notGraphOutputEdge);
    addPattern("", "bn", p);
}

bool CaffeBnScaleFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    auto bn = std::dynamic_pointer_cast<BatchNormLayer>(matched->pattern.bound("bn"));
    auto scale = std::dynamic_pointer_cast<ScaleLayer>(matched->pattern.bound("scale"));
    if (!bn || !scale) return false;
    // The Caffe order is data, mean, variance, factor. The rewired layer below reads data, gamma,
    // beta, mean, variance, so slots 1 to 3 change their meaning.
    const BlobPtr mean = bn->getInputs()[1];
    const BlobPtr variance = bn->getInputs()[2];
    const BlobPtr factor = bn->getInputs()[3];
    const BlobPtr gammaSource = scale->getInputs()[1];
    const BlobPtr betaSource = scale->biasTerm ? scale->getInputs()[2] : nullptr;
    const BlobPtr y = scale->getOutputs().empty() ? nullptr : scale->getOutputs()[0];
    if (!y) return false;
    // Every parameter a float constant with data; gamma, beta, mean and variance one
    // value per channel, the factor at least one value.
    for (const BlobPtr& blob : {mean, variance, factor, gammaSource}) {
        // The tensors are dereferenced further down without a null test, which relies on this
        // check.
        if (!isFloatConstantWithData(*this, blob)) return false;
    }
    if (betaSource && !isFloatConstantWithData(*this, betaSource)) return false;
    // Element counts are compared, not shapes, so a mean of shape (64) goes with a gamma of shape
    // (1, 64, 1, 1).
    const uint64_t channels = mean->getShape().elementCount();
    if (channels == 0 || variance->getShape().elementCount() != channels ||
        gammaSource->getShape().elementCount() != channels ||
        (betaSource && betaSource->getShape().elementCount() != channels) ||
        factor->getShape().elementCount() < 1) {
        return false;
    }
    // Nothing has changed up to here.

    const float f = factor->getTensorForRead(util::kDatatypeFloat32)->getDataAs<float>()[0];
    // A zero factor leaves zero statistics rather than a division by zero.
    const float k = f == 0.0f ? 0.0f : 1.0f / f;
    const std::string& name = bn->getName();

    // The new parameters are separate blobs, so other layers that read the original constants
    // still see their old values.
    const BlobPtr gamma =
        cloneBlob(makeUniqueBlobName(name + "_bn_scale_fuser_created"), gammaSource);
    // Without a bias the clone of gamma only supplies a blob with one value per channel; it is
    // overwritten with zeros below.
    const BlobPtr beta = cloneBlob(makeUniqueBlobName(name + "_bn_bias_fuser_created"),
                                   betaSource ? betaSource : gammaSource);
    const BlobPtr newMean =
        createBlobLike(makeUniqueBlobName(name + "_bn_mean_fuser_created"), mean);
    const BlobPtr newVariance =
        createBlobLike(makeUniqueBlobName(name + "_bn_var_fuser_created"), variance);
    {
        std::shared_ptr<core::Tensor> to = newMean->getTensorForWrite(util::kDatatypeFloat32);
        // Multiplying by k undoes the stored factor: with a factor of 4, k is 0.25 and a stored
        // mean of 8 becomes 2. The variance is scaled by the same k.
        tensor_op::mulScalar(*to, *mean->getTensorForRead(util::kDatatypeFloat32), k);
    }
    {
        std::shared_ptr<core::Tensor> to = newVariance->getTensorForWrite(util::kDatatypeFloat32);
        tensor_op::mulScalar(*to, *variance->getTensorForRead(util::kDatatypeFloat32), k);
    }
    if (!betaSource) {
        std::shared_ptr<core::Tensor> to = beta->getTensorForWrite(util::kDatatypeFloat32);
        tensor_op::zero(*to);
    }
    for (const BlobPtr& blob : {gamma, beta, newMean, newVariance}) finishConstant(blob);

    // The layer has four inputs and the new layout needs five, so an empty slot is appended before
    // slot 4 can receive the variance. Slots 1 to 4 are then all replaced, which leaves no Caffe
    // parameter behind under its new meaning.
    bn->useOnnxLayout();
    graphAppendEmptyInput(bn);
    addBlob(gamma);
    replaceInput(bn, gamma, 1);
    addBlob(beta);
    replaceInput(bn, beta, 2);
    addBlob(newMean);
    replaceInput(bn, newMean, 3);
    addBlob(newVariance);
    replaceInput(bn, newVariance, 4);
    // y is kept when the Scale goes and then becomes the normalization's output, so its readers
    // need no change.
    removeLayers({scale}, {y});
    replaceOutput(bn, y, 0);
    return true;
}

}  // namespace nodra::core::fuse
