#include "core/graph/fuse/gelu_fuser.h"

#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/activation_fuser_checks.h"
#include "core/graph/graph.h"
#include "core/graph/layer/activation_layers.h"
#include "core/graph/layer/eltwise_layer.h"

namespace nodra::core::fuse {

namespace {

// sqrt(2) in single precision and 1 / that value.
constexpr float kSqrt2 = 1.41421354f;
constexpr float kInvSqrt2 = 1.0f / kSqrt2;
constexpr float kTolerance = 0.0002f;

}  // namespace

GeluFuser::GeluFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addBoundaryNode("1_any", [](LayerPtr&) { return true; });
    // x / sqrt(2) with the divisor as the only constant, or x * (1 / sqrt(2)).
    pattern.addInnerNode("2_div_or_mul", [this](LayerPtr& l) {
        if (isBinaryEltwiseOfMode(l, kEltwiseDiv)) {
            return countConstantInputs(l) == 1 && isConstantBlob(l->getInputs()[1]) &&
                   isConstantScalarNear(l->getInputs()[1], kSqrt2, kTolerance);
        }
        return isBinaryEltwiseOfMode(l, kEltwiseMul) &&
               hasConstantScalarInputNear(l, kInvSqrt2, kTolerance);
    });
    pattern.addInnerNode("3_erf", [](LayerPtr& l) {
        return std::dynamic_pointer_cast<activation::ErfLayer>(l) && l->getInputs().size() == 1 &&
               l->getOutputs().size() == 1;
    });
    pattern.addInnerNode("4_add", [this](LayerPtr& l) {
        return isBinaryEltwiseOfMode(l, kEltwiseAdd) &&
               isEltwiseWithConstantScalar(l, kEltwiseAdd, 1.0f, kTolerance);
    });
    pattern.addInnerNode("5_mul", [this](LayerPtr& l) {
        return isBinaryEltwiseOfMode(l, kEltwiseMul) && countConstantInputs(l) == 0;
    });
    pattern.addInnerNode("6_mul", [this](LayerPtr& l) {
        return isBinaryEltwiseOfMode(l, kEltwiseMul) &&
               isEltwiseWithConstantScalar(l, kEltwiseMul, 0.5f, kTolerance);
    });
    pattern.addEdge("1_any", 0, "2_div_or_mul", kAnyPort, anyEdge);
    pattern.addEdge("1_any", 0, "5_mul", kAnyPort, anyEdge);
    pattern.addEdge("2_div_or_mul", 0, "3_erf", 0, notGraphOutputEdge);
    pattern.addEdge("3_erf", 0, "4_add", kAnyPort, notGraphOutputEdge);
    pattern.addEdge("4_add", 0, "5_mul", kAnyPort, notGraphOutputEdge);
    pattern.addEdge("5_mul", 0, "6_mul", kAnyPort, notGraphOutputEdge);
    addPattern("", "1_any", pattern);
}

bool GeluFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const Pattern& p = matched->pattern;
    const std::vector<LayerPtr> chain = {p.bound("2_div_or_mul"), p.bound("3_erf"),
                                         p.bound("4_add"), p.bound("5_mul"), p.bound("6_mul")};
    for (const LayerPtr& l : chain) {
        if (!l) return false;
    }
    const BlobPtr x = getVariableInput(chain.front());
    const BlobPtr y = chain.back()->getOutputs()[0];
    const std::string name = "gelu_fused_" + chain.back()->getName();
    if (!y || !isReplaceableActivationChain(*this, graph, p.bound("1_any"), x, chain, name)) {
        return false;
    }
    // Nothing has changed up to here.

    removeLayers(chain, {x, y});
    auto gelu = std::make_shared<activation::GeluLayer>(name, context);
    addLayer(gelu);
    replaceOutput(gelu, y, 0);
    replaceInput(gelu, x, 0);
    return true;
}

}  // namespace nodra::core::fuse
