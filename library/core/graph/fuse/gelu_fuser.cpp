/*
 * Finds the written-out GELU in the graph and swaps it for a single layer. The constructor
 * declares the pattern, a boundary node that writes x and five inner layers; fuse matches it from
 * the offered layer, finishes its checks and then edits, so a refusal leaves the graph untouched.
 */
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
// Absolute and strict: a divisor stored as 1.4142 is 0.000014 off and passes, while 1.414 is
// 0.00021 off and is refused.
constexpr float kGeluTolerance = 0.0002f;

}  // namespace

GeluFuser::GeluFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addBoundaryNode("any", [](LayerPtr&) { return true; });
    // x / sqrt(2) with the divisor as the only constant, or x * (1 / sqrt(2)).
    pattern.addInnerNode("div_or_mul", [this](LayerPtr& l) {
        if (isBinaryEltwiseOfMode(l, kEltwiseDiv)) {
            // Division is not commutative, so the constant must be input 1; sqrt(2) / x does not
            // match.
            return countConstantInputs(l) == 1 && isConstantBlob(l->getInputs()[1]) &&
                   isConstantScalarNear(l->getInputs()[1], kSqrt2, kGeluTolerance);
        }
        return isBinaryEltwiseOfMode(l, kEltwiseMul) &&
               hasConstantScalarInputNear(l, kInvSqrt2, kGeluTolerance);
    });
    pattern.addInnerNode("erf", [](LayerPtr& l) {
        return std::dynamic_pointer_cast<activation::ErfLayer>(l) && l->getInputs().size() == 1 &&
               l->getOutputs().size() == 1;
    });
    pattern.addInnerNode("add", [this](LayerPtr& l) {
        return isBinaryEltwiseOfMode(l, kEltwiseAdd) &&
               isEltwiseWithConstantScalar(l, kEltwiseAdd, 1.0f, kGeluTolerance);
    });
    pattern.addInnerNode("mul_a", [this](LayerPtr& l) {
        return isBinaryEltwiseOfMode(l, kEltwiseMul) && countConstantInputs(l) == 0;
    });
    pattern.addInnerNode("mul_b", [this](LayerPtr& l) {
        return isBinaryEltwiseOfMode(l, kEltwiseMul) &&
               isEltwiseWithConstantScalar(l, kEltwiseMul, 0.5f, kGeluTolerance);
    });
    pattern.addEdge("any", 0, "div_or_mul", kAnyPort, anyEdge);
    // Ties both branches to output 0 of the same layer; as a boundary node, that layer may have
    // other readers too.
    pattern.addEdge("any", 0, "mul_a", kAnyPort, anyEdge);
    // The values on this and the following edges vanish with their layers, so none may be a graph
    // output; inner nodes also refuse a reader outside the pattern.
    pattern.addEdge("div_or_mul", 0, "erf", 0, notGraphOutputEdge);
    pattern.addEdge("erf", 0, "add", kAnyPort, notGraphOutputEdge);
    pattern.addEdge("add", 0, "mul_a", kAnyPort, notGraphOutputEdge);
    pattern.addEdge("mul_a", 0, "mul_b", kAnyPort, notGraphOutputEdge);
    addPattern("", "any", pattern);
}

bool GeluFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const Pattern& p = matched->pattern;
    const std::vector<LayerPtr> chain = {p.bound("div_or_mul"), p.bound("erf"),
                                         p.bound("add"), p.bound("mul_a"), p.bound("mul_b")};
    for (const LayerPtr& l : chain) {
        if (!l) return false;
    }
    const BlobPtr x = getVariableInput(chain.front());
    const BlobPtr y = chain.back()->getOutputs()[0];
    const std::string name = "gelu_fused_" + chain.back()->getName();
    if (!y || !isReplaceableActivationChain(*this, graph, p.bound("any"), x, chain, name)) {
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
