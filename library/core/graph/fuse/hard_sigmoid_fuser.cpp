/*
 * Recognizes an addition, a Clip and a scaling in a row and puts one hard sigmoid in their place.
 * For x = 1 the chain gives clip(4) / 6 = 0.667, as does 1 / 6 + 0.5; for x = 5 both forms stop at
 * 1. The constructor declares the chain; fuse matches it from the layer that writes x, checks it
 * and rewires.
 */
#include "core/graph/fuse/hard_sigmoid_fuser.h"

#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/activation_fuser_checks.h"
#include "core/graph/graph.h"
#include "core/graph/layer/activation_layers.h"
#include "core/graph/layer/eltwise_layer.h"

namespace nodra::core::fuse {

bool isAddOfThree(const LayerFuser& fuser, const LayerPtr& layer) {
    return isBinaryEltwiseOfMode(layer, kEltwiseAdd) &&
           fuser.isEltwiseWithConstantScalar(layer, kEltwiseAdd, 3.0f, kHardActivationTolerance);
}

bool isClipToZeroSix(const LayerFuser& fuser, const LayerPtr& layer) {
    return isClipWithBoundsNear(fuser, layer, 0.0f, 6.0f, kHardActivationTolerance);
}

HardSigmoidFuser::HardSigmoidFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addBoundaryNode("any", [](LayerPtr&) { return true; });
    pattern.addInnerNode("add", [this](LayerPtr& l) { return isAddOfThree(*this, l); });
    pattern.addInnerNode("clip", [this](LayerPtr& l) { return isClipToZeroSix(*this, l); });
    // v / 6 with the divisor as the only constant, or v * (1 / 6).
    pattern.addInnerNode("eltwise", [this](LayerPtr& l) {
        if (isBinaryEltwiseOfMode(l, kEltwiseDiv)) {
            // 6 / v is another function, so the constant must be the divisor, input 1.
            return isConstantBlob(l->getInputs()[1]) &&
                   hasConstantScalarInputNear(l, 6.0f, kHardActivationTolerance);
        }
        // With the tolerance of 1e-4 a factor of 0.1667 passes and 0.167 does not.
        return isBinaryEltwiseOfMode(l, kEltwiseMul) &&
               hasConstantScalarInputNear(l, kOneSixth, kHardActivationTolerance);
    });
    pattern.addEdge("any", 0, "add", kAnyPort, anyEdge);
    // Port 0 makes the sum the value that is clipped, not one of Clip's bounds.
    pattern.addEdge("add", 0, "clip", 0, notGraphOutputEdge);
    pattern.addEdge("clip", 0, "eltwise", kAnyPort, notGraphOutputEdge);
    addPattern("", "any", pattern);
}

bool HardSigmoidFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const Pattern& p = matched->pattern;
    const std::vector<LayerPtr> chain = {p.bound("add"), p.bound("clip"),
                                         p.bound("eltwise")};
    for (const LayerPtr& l : chain) {
        if (!l) return false;
    }
    // The test of "add" demands exactly one constant input, so the other one is x and
    // getVariableInput does not throw.
    const BlobPtr x = getVariableInput(chain.front());
    const BlobPtr y = chain.back()->getOutputs()[0];
    const std::string name = "hardsigmoid_fused_" + chain.back()->getName();
    if (!y || !isReplaceableActivationChain(*this, graph, p.bound("any"), x, chain, name)) {
        return false;
    }
    // Nothing has changed up to here.

    auto hardSigmoid =
        std::make_shared<activation::HardSigmoidLayer>(name, context, kOneSixth, 0.5f);
    // x and y must stay in the graph through the removal, since the new layer is attached to them
    // afterwards.
    removeLayers(chain, {x, y});
    addLayer(hardSigmoid);
    replaceOutput(hardSigmoid, y, 0);
    replaceInput(hardSigmoid, x, 0);
    return true;
}

}  // namespace nodra::core::fuse
