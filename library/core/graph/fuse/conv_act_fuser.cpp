#include "core/graph/fuse/conv_act_fuser.h"

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/fuse/conv_fuser_predicates.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/clip_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/prelu_layer.h"
#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

using activation::ClipLayer;
using activation::PReluLayer;

bool isKnown(const BlobPtr& blob) {
    return blob && !blob->isSequence() && !blob->isUnsettled();
}

// A Clip bound the convolution can read as it stands: float32 (the kernel reads
// bounds as float32 and the convolution refreshes no converted copy), one element
// when its shape is known.
bool isUsableClipBound(const BlobPtr& bound) {
    if (!bound) return true;
    if (bound->isSequence() || bound->getDatatype() != util::kDatatypeFloat32) return false;
    return bound->isUnsettled() || bound->getShape().elementCount() == 1;
}

// The slope keeps a meaning whatever the input size is later: it is broadcast onto
// the convolution's 4-D output with extents other than 1 on the channel axis only,
// where it must match the output channels.
bool isChannelSlope(const BlobPtr& slope, const BlobPtr& output) {
    if (!isKnown(slope) || !isKnown(output)) return false;
    const Shape& s = slope->getShape();
    const Shape& y = output->getShape();
    if (y.rank() != 4 || s.rank() > 4) return false;
    const uint32_t offset = y.rank() - s.rank();
    for (uint32_t i = 0; i < s.rank(); ++i) {
        const uint32_t extent = s.dims()[i];
        if (extent == 1) continue;
        if (i + offset != 1 || extent != y.dims()[1]) return false;
    }
    return true;
}

}  // namespace

ConvActFuser::ConvActFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    // A plain convolution, or one whose residual Add is fused already (then the
    // activation applies to the sum).
    pattern.addInnerNode("conv", [](LayerPtr& layer) {
        auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(layer);
        return conv && !conv->getFusedActivation();
    });
    pattern.addInnerNode("act", [](LayerPtr& layer) {
        return std::dynamic_pointer_cast<ActivationLayer>(layer) != nullptr;
    });
    pattern.addEdge("conv", 0, "act", 0, notGraphOutputEdge);
    addPattern("", "conv", pattern);
}

bool ConvActFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(result->pattern.bound("conv"));
    auto act = std::dynamic_pointer_cast<ActivationLayer>(result->pattern.bound("act"));
    if (!conv || !act) return false;

    // Every test comes before the first change.
    const BlobList& convInputs = conv->getInputs();
    const BlobList& actInputs = act->getInputs();
    // After a fused Add: data, weight, bias (maybe empty) and the addend.
    const bool afterAdd = conv->fusedAdd;
    if (afterAdd ? convInputs.size() != 4 : (convInputs.size() < 2 || convInputs.size() > 3)) {
        return false;
    }
    if (conv->getOutputs().size() != 1 || act->getOutputs().size() != 1) return false;
    const BlobPtr y = conv->getOutputs()[0];
    const BlobPtr z = act->getOutputs()[0];
    if (!y || !z || z == y || actInputs.empty() || actInputs[0] != y) return false;
    // The parameters must not be the convolution's own result.
    for (size_t i = 1; i < actInputs.size(); ++i) {
        if (actInputs[i] == y) return false;
    }

    auto clip = std::dynamic_pointer_cast<ClipLayer>(act);
    auto prelu = std::dynamic_pointer_cast<PReluLayer>(act);
    BlobPtr minBound, maxBound;
    if (afterAdd) {
        // After the addend only element-wise activations without extra inputs: the
        // addend stays the convolution's last input.
        if (clip || prelu || actInputs.size() != 1) return false;
    } else if (clip) {
        if (actInputs.size() > 3) return false;
        // Bounds in the wrong order are the Clip layer's error to report.
        if (clip->maxValue < clip->minValue) return false;
        for (size_t i = 1; i < actInputs.size(); ++i) {
            if (!isUsableClipBound(actInputs[i])) return false;
        }
        clip->prepareMinMaxBlobs();
        minBound = clip->minSource.lock();
        maxBound = clip->maxSource.lock();
        if (!minBound || !maxBound) return false;
        // A bound blob made by the Clip must not stand in for another blob of that name.
        const graph::BlobManager& blobs = graph.getBlobManager();
        for (const BlobPtr& bound : {minBound, maxBound}) {
            if (blobs.hasBlob(bound->getName()) && blobs.getBlob(bound->getName()) != bound) {
                return false;
            }
        }
    } else if (prelu) {
        if (actInputs.size() != 2 || !actInputs[1]) return false;
        // Only the two-dimensional algorithms apply a positional activation.
        if (conv->getKernelShape().size() != 2) return false;
        if (conv->inputsSettled() && !conv->isTwoDimensional()) return false;
        if (!isChannelSlope(actInputs[1], y)) return false;
    } else if (actInputs.size() != 1) {
        return false;
    }
    // The convolution applies element-wise and positional kernels only.
    const Shape probeShape = isKnown(convInputs[0]) ? convInputs[0]->getShape() : Shape();
    std::shared_ptr<simd::Activation> kernel =
        act->makeSimdActivation(util::kDatatypeFloat32, probeShape);
    if (!std::dynamic_pointer_cast<simd::ActivationNormal>(kernel) &&
        (afterAdd || !std::dynamic_pointer_cast<simd::ActivationWithPos>(kernel))) {
        return false;
    }

    if (clip) {
        for (const BlobPtr& bound : {minBound, maxBound}) {
            if (!graph.getBlobManager().hasBlob(bound->getName())) {
                addBlob(bound);
                bound->setConstant(true);
            }
        }
        if (conv->getInputs().size() == 2) graphAppendEmptyInput(conv);
        graphAppendEmptyInput(conv);
        graphAppendEmptyInput(conv);
        replaceInput(conv, minBound, 3);
        replaceInput(conv, maxBound, 4);
    } else if (prelu) {
        if (conv->getInputs().size() == 2) graphAppendEmptyInput(conv);
        graphAppendEmptyInput(conv);
        const BlobPtr slope = actInputs[1];
        replaceInput(conv, slope, 3);
    }
    conv->setFusedActivation(act);
    conv->activationAfterAdd = afterAdd;
    removeLayers({act}, {z});
    replaceOutput(conv, z, 0);
    return true;
}

}  // namespace nodra::core::fuse
