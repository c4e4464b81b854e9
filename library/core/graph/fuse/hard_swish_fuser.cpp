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

constexpr float kOneSixth = 0.166666672f;
constexpr float kAttributeTolerance = 0.00001f;
constexpr float kTolerance = 0.0001f;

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
    normal.addBoundaryNode("1_any", anyLayer);
    normal.addInnerNode("2_hardsigmoid", [](LayerPtr& l) { return isHardSwishSigmoid(l); });
    normal.addInnerNode("3_mul", plainMul);
    normal.addEdge("1_any", 0, "2_hardsigmoid", 0, anyEdge);
    normal.addEdge("2_hardsigmoid", 0, "3_mul", kAnyPort, notGraphOutputEdge);
    normal.addEdge("1_any", 0, "3_mul", kAnyPort, anyEdge);
    addPattern("normal", "1_any", normal);

    Pattern subform = newPattern();
    subform.addBoundaryNode("1_any", anyLayer);
    subform.addInnerNode("2_add", [this](LayerPtr& l) { return isAddOfThree(*this, l); });
    subform.addInnerNode("3_clip", [this](LayerPtr& l) { return isClipToZeroSix(*this, l); });
    subform.addInnerNode("4_mul", plainMul);
    // v / 6 with the divisor as input 1.
    subform.addInnerNode("5_div", [this](LayerPtr& l) {
        return isBinaryEltwiseOfMode(l, kEltwiseDiv) &&
               isEltwiseWithConstantScalar(l, kEltwiseDiv, 6.0f, kTolerance) &&
               isConstantBlob(l->getInputs()[1]);
    });
    subform.addEdge("1_any", 0, "2_add", kAnyPort, anyEdge);
    subform.addEdge("2_add", 0, "3_clip", 0, notGraphOutputEdge);
    subform.addEdge("3_clip", 0, "4_mul", kAnyPort, notGraphOutputEdge);
    subform.addEdge("4_mul", 0, "5_div", kAnyPort, notGraphOutputEdge);
    subform.addEdge("1_any", 0, "4_mul", kAnyPort, anyEdge);
    addPattern("subform", "1_any", subform);
}

bool HardSwishFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const Pattern& p = matched->pattern;
    std::vector<LayerPtr> chain;
    if (matched->variantName == "normal") {
        chain = {p.bound("2_hardsigmoid"), p.bound("3_mul")};
    } else {
        chain = {p.bound("2_add"), p.bound("3_clip"), p.bound("4_mul"), p.bound("5_div")};
    }
    for (const LayerPtr& l : chain) {
        if (!l) return false;
    }
    const BlobPtr x = getVariableInput(chain.front());
    const BlobPtr y = chain.back()->getOutputs()[0];
    const std::string name = "hardswish_fused_" + chain.back()->getName();
    if (!y || !isReplaceableActivationChain(*this, graph, p.bound("1_any"), x, chain, name)) {
        return false;
    }
    // Nothing has changed up to here.

    removeLayers(chain, {x, y});
    auto hardSwish = std::make_shared<activation::HardSwishLayer>(name, context);
    addLayer(hardSwish);
    replaceOutput(hardSwish, y, 0);
    replaceInput(hardSwish, x, 0);
    return true;
}

}  // namespace nodra::core::fuse
