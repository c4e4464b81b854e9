/*
 * Recognises the three-layer spelling of Mish and puts a single layer between the same input and
 * output blobs. For x = 1 the chain gives softplus 1.3133, tanh 0.8651 and product 0.8651. The
 * pattern finds candidates by layer class and edges; fuse then compares the blobs themselves
 * before it rewires anything.
 */
#include "core/graph/fuse/mish_fuser.h"

#include "core/graph/blob.h"
#include "core/graph/fuse/pass_conditions.h"
#include "core/graph/graph.h"
#include "core/graph/layer/activation_layers.h"
#include "core/graph/layer/eltwise_layer.h"

namespace nodra::core::fuse {

namespace {

// One input and one output slot, both filled.
bool isUnary(const LayerPtr& layer) {
    return layer->getInputs().size() == 1 && layer->getInputs()[0] &&
           layer->getOutputs().size() == 1 && layer->getOutputs()[0];
}

}  // namespace

MishFuser::MishFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addBoundaryNode("any", [](LayerPtr&) { return true; });
    pattern.addInnerNode("softplus", [](LayerPtr& layer) {
        return std::dynamic_pointer_cast<activation::SoftplusLayer>(layer) != nullptr;
    });
    pattern.addInnerNode("tanh", [](LayerPtr& layer) {
        return std::dynamic_pointer_cast<activation::TanHLayer>(layer) != nullptr;
    });
    pattern.addInnerNode("mul",
                         [](LayerPtr& layer) { return isEltwiseOfMode(layer, kEltwiseMul); });
    pattern.addEdge("any", 0, "softplus", 0, anyEdge);
    pattern.addEdge("softplus", 0, "tanh", 0, notGraphOutputEdge);
    // The source of x feeds both the Softplus and the Mul, so it is a boundary node that stays in
    // the graph, and x may be a graph output. The Mul may hold x on either side.
    pattern.addEdge("any", 0, "mul", kAnyPort, anyEdge);
    pattern.addEdge("tanh", 0, "mul", kAnyPort, notGraphOutputEdge);
    addPattern("", "any", pattern);
}

bool MishFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const LayerPtr softplus = matched->pattern.bound("softplus");
    const LayerPtr tanh = matched->pattern.bound("tanh");
    const LayerPtr mul = matched->pattern.bound("mul");
    // These counts come first because the lines below index slot 0 of the inputs and outputs.
    if (!isUnary(softplus) || !isUnary(tanh) || mul->getOutputs().size() != 1) return false;
    const BlobPtr x = softplus->getInputs()[0];
    const BlobPtr z = mul->getOutputs()[0];
    // Tanh of the Softplus of x, times x and nothing else.
    if (!z || tanh->getInputs()[0] != softplus->getOutputs()[0] ||
        !readsExactly(mul, x, tanh->getOutputs()[0])) {
        return false;
    }
    // The name derives from the Mul, so a Mul called act1 gives mish_fused_act1. If a layer
    // already has that name, the pass gives up while the graph is still unchanged.
    const std::string name = "mish_fused_" + mul->getName();
    if (graph.getLayerManager().hasLayer(name)) return false;

    // x and z are the ends of the chain and outlive the three layers: the new layer is attached to
    // both below.
    removeLayers({softplus, tanh, mul}, {x, z});
    auto mish = std::make_shared<activation::MishLayer>(name, context);
    addLayer(mish);
    replaceOutput(mish, z, 0);
    replaceInput(mish, x, 0);
    return true;
}

}  // namespace nodra::core::fuse
