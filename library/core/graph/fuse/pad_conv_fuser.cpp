/*
 * Moves explicit zero padding into the convolution behind it. The pattern accepts a Pad through
 * isZeroSpatialConstantPad; fuse reads the pads again, splits them with spatialPads and adds them
 * per axis to copies of the convolution's own pads. The convolution is changed only once all sums
 * fit and the accelerator check has passed.
 */
#include "core/graph/fuse/pad_conv_fuser.h"

#include <limits>
#include <utility>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/pad_fuser_checks.h"
#include "core/graph/layer/convolution_layer.h"
#include "runtime/nodra_instance.h"

namespace nodra::core::fuse {

namespace {

// The provider id of the CUDA plug-in: its convolutions take symmetric pads only.
constexpr int32_t kSymmetricPadProvider = 2;

}  // namespace

PadConvFuser::PadConvFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    p.addBoundaryNode("any", [](LayerPtr&) { return true; });
    p.addInnerNode("pad", [](LayerPtr& layer) {
        std::shared_ptr<PadLayer> pad = asPadLayer(layer);
        std::vector<float> pads;
        return pad && isZeroSpatialConstantPad(*pad, pads);
    });
    p.addInnerNode("conv", [](LayerPtr& layer) {
        // Other auto-pad modes derive their pads from the input size, which changes when the Pad
        // goes, so fixed sums could not replace them.
        auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(layer);
        return conv && (conv->getAutoPad() == ConvolutionLayer::kNotSet ||
                        conv->getAutoPad() == ConvolutionLayer::kValid);
    });
    p.addEdge("any", 0, "pad", 0, anyEdge);
    p.addEdge("pad", 0, "conv", 0, notGraphOutputEdge);
    addPattern("", "any", p);
}

bool PadConvFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    std::shared_ptr<PadLayer> pad = asPadLayer(result->pattern.bound("pad"));
    auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(result->pattern.bound("conv"));
    std::vector<float> pads;
    if (!pad || !conv || pad->getInputs().empty() || !isZeroSpatialConstantPad(*pad, pads)) {
        return false;
    }
    const BlobPtr x = pad->getInputs()[0];
    const size_t n = conv->getKernelShape().size();
    std::vector<int32_t> begins = conv->getPadsBegin();
    std::vector<int32_t> ends = conv->getPadsEnd();
    // The Pad covers batch, channel and n spatial axes with two values each: a 2-D kernel needs 8
    // values, since 8 / 2 = 2 + 2.
    if (!x || pads.size() / 2 != n + 2 || begins.size() != n || ends.size() != n) return false;
    std::vector<int64_t> padBegins, padEnds;
    if (!spatialPads(pads, padBegins, padEnds)) return false;

    bool symmetricBefore = true;
    bool symmetricAfter = true;
    for (size_t i = 0; i < n; ++i) {
        // Must run before begins[i] and ends[i] are overwritten below, as it records the
        // convolution's original state.
        symmetricBefore = symmetricBefore && begins[i] == ends[i];
        // The sum is formed in 64 bits so that the range test sees the true value rather than an
        // overflowed one.
        const int64_t b = int64_t{begins[i]} + padBegins[i];
        const int64_t e = int64_t{ends[i]} + padEnds[i];
        if (b > std::numeric_limits<int32_t>::max() || e > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        begins[i] = static_cast<int32_t>(b);
        ends[i] = static_cast<int32_t>(e);
        symmetricAfter = symmetricAfter && b == e;
    }
    // Own pads 1/1 plus a Pad of 0/1 give 1/2: the fold itself would make the convolution
    // asymmetric, so the Pad stays for this provider. A convolution that was asymmetric already is
    // not held back.
    if (usesAccelerator && symmetricBefore && !symmetricAfter) {
        std::shared_ptr<NodraInstance> instance = context.lock();
        if (instance && instance->acceleratorProviderId() == kSymmetricPadProvider) return false;
    }
    conv->setPadding(std::move(begins), std::move(ends));
    replaceInput(conv, x, 0);
    removeLayers({pad}, {x});
    return true;
}

}  // namespace nodra::core::fuse
