/*
 * Replaces two spellings of hard swish with one layer. The constructor declares both patterns and
 * match tries them in that order; fuse turns the bound nodes into one ordered chain, after which
 * both forms share the same checks and edits. The default pass table puts the hard-sigmoid pass
 * earlier in a sweep, so a spelled-out sigmoid can arrive here as a single layer.
 */
#include "core/graph/fuse/hard_swish_fuser.h"

#include <cmath>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/activation_fuser_checks.h"
#include "core/graph/fuse/hard_sigmoid_fuser.h"
#include "core/graph/graph.h"
#include "core/graph/layer/activation_layers.h"
#include "core/graph/layer/eltwise_layer.h"

namespace nodra::core::fuse {

namespace {

// Tighter than the tolerance for constants in the graph: an alpha of 0.16667 passes, 0.1667 is
// refused.
constexpr float kAttributeTolerance = 0.00001f;

bool isHardSwishSigmoid(const LayerPtr& layer) {
    auto hardSigmoid = std::dynamic_pointer_cast<activation::HardSigmoidLayer>(layer);
    return hardSigmoid && layer->getInputs().size() == 1 && layer->getOutputs().size() == 1 &&
           std::fabs(hardSigmoid->alpha() - kOneSixth) < kAttributeTolerance &&
           std::fabs(hardSigmoid->beta() - 0.5f) < kAttributeTolerance;
}

}  // namespace

HardSwishFuser::HardSwishFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    auto anyLayer = [](LayerPtr&) { return true; };
    auto plainMul = [this](LayerPtr& l) {
        return isBinaryEltwiseOfMode(l, kEltwiseMul) && countConstantInputs(l) == 0;
    };

    Pattern normal = newPattern();
    normal.addBoundaryNode("any", anyLayer);
    normal.addInnerNode("hardsigmoid", [](LayerPtr& l) { return isHardSwishSigmoid(l); });
    normal.addInnerNode("mul_a", plainMul);
    normal.addEdge("any", 0, "hardsigmoid", 0, anyEdge);
    normal.addEdge("hardsigmoid", 0, "mul_a", kAnyPort, notGraphOutputEdge);
    // The multiplication must read the same output that feeds the sigmoid, or the result would not
    // be x * hardsigmoid(x).
    normal.addEdge("any", 0, "mul_a", kAnyPort, anyEdge);
    addPattern("normal", "any", normal);

    // For x = 1 the sum and the Clip give 4, the product 4 and the division 0.667, equal to x * (x
    // / 6 + 0.5).
    Pattern subform = newPattern();
    subform.addBoundaryNode("any", anyLayer);
    subform.addInnerNode("add", [this](LayerPtr& l) { return isAddOfThree(*this, l); });
    subform.addInnerNode("clip", [this](LayerPtr& l) { return isClipToZeroSix(*this, l); });
    subform.addInnerNode("mul_b", plainMul);
    // v / 6 with the divisor as input 1.
    subform.addInnerNode("div", [this](LayerPtr& l) {
        return isBinaryEltwiseOfMode(l, kEltwiseDiv) &&
               isEltwiseWithConstantScalar(l, kEltwiseDiv, 6.0f, kHardActivationTolerance) &&
               isConstantBlob(l->getInputs()[1]);
    });
    subform.addEdge("any", 0, "add", kAnyPort, anyEdge);
    subform.addEdge("add", 0, "clip", 0, notGraphOutputEdge);
    subform.addEdge("clip", 0, "mul_b", kAnyPort, notGraphOutputEdge);
    subform.addEdge("mul_b", 0, "div", kAnyPort, notGraphOutputEdge);
    subform.addEdge("any", 0, "mul_b", kAnyPort, anyEdge);
    addPattern("subform", "any", subform);
}

bool HardSwishFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const Pattern& p = matched->pattern;
    // Order counts: the first entry must read x and the last must write y.
    std::vector<LayerPtr> chain;
    // The string must equal the name given to addPattern; bound answers null for nodes the matched
    // pattern lacks, and the loop below then refuses the match.
    if (matched->variantName == "normal") {
        chain = {p.bound("hardsigmoid"), p.bound("mul_a")};
    } else {
        chain = {p.bound("add"), p.bound("clip"), p.bound("mul_b"), p.bound("div")};
    }
    for (const LayerPtr& l : chain) {
        if (!l) return false;
    }
    const BlobPtr x = getVariableInput(chain.front());
    const BlobPtr y = chain.back()->getOutputs()[0];
    const std::string name = "hardswish_fused_" + chain.back()->getName();
    if (!y || !isReplaceableActivationChain(*this, graph, p.bound("any"), x, chain, name)) {
        return false;
    }
    // Nothing has changed up to here.

    removeLayers(chain, {x, y});
    auto hardSwish = std::make_shared<activation::HardSwishLayer>(name, context);
    addLayer(hardSwish);
    replaceOutput(hardSwish, y, 0);
    replaceInput(hardSwish, x, 0);
    // The offered layer, which writes x, stays in the table, so the driver offers it again and can
    // fuse another hard swish on the same x.
    return true;
}

}  // namespace nodra::core::fuse
