/*
 * Finds a Sigmoid and a Mul fed by the same layer output and puts one activation layer in their
 * place. The pattern only narrows the candidates; fuse() confirms the exact operands before it
 * changes the graph. The new layer then takes over the blobs x and z, so the layers around the
 * pair stay connected.
 */
#include "core/graph/fuse/swish_fuser.h"

#include "core/graph/blob.h"
#include "core/graph/fuse/pass_conditions.h"
#include "core/graph/graph.h"
#include "core/graph/layer/activation_layers.h"
#include "core/graph/layer/eltwise_layer.h"

namespace nodra::core::fuse {

SwishFuser::SwishFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addBoundaryNode("any", [](LayerPtr&) { return true; });
    pattern.addInnerNode("sigmoid", [](LayerPtr& layer) {
        return std::dynamic_pointer_cast<activation::SigmoidLayer>(layer) != nullptr;
    });
    pattern.addInnerNode("mul",
                         [](LayerPtr& layer) { return isEltwiseOfMode(layer, kEltwiseMul); });
    pattern.addEdge("any", 0, "sigmoid", 0, anyEdge);
    pattern.addEdge("any", 0, "mul", kAnyPort, anyEdge);
    // Multiplication is commutative, so both x * sigmoid(x) and sigmoid(x) * x match. The
    // product's own output has no such edge and may be a graph output, since z is kept.
    pattern.addEdge("sigmoid", 0, "mul", kAnyPort, notGraphOutputEdge);
    addPattern("", "any", pattern);
}

bool SwishFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const LayerPtr sigmoid = matched->pattern.bound("sigmoid");
    const LayerPtr mul = matched->pattern.bound("mul");
    // The Mul's input count is not tested here because readsExactly below demands exactly two.
    if (sigmoid->getInputs().size() != 1 || sigmoid->getOutputs().size() != 1 ||
        mul->getOutputs().size() != 1) {
        return false;
    }
    const BlobPtr x = sigmoid->getInputs()[0];
    const BlobPtr gate = sigmoid->getOutputs()[0];
    const BlobPtr z = mul->getOutputs()[0];
    // The Mul multiplies x by its sigmoid and nothing else.
    if (!x || !gate || !z || !readsExactly(mul, x, gate)) return false;
    const std::string name = "swish_fused_" + mul->getName();
    if (graph.getLayerManager().hasLayer(name)) return false;

    // The gate blob is not among those kept: it is only the step between the two layers.
    removeLayers({sigmoid, mul}, {x, z});
    auto swish = std::make_shared<activation::SwishLayer>(name, context);
    addLayer(swish);
    replaceOutput(swish, z, 0);
    replaceInput(swish, x, 0);
    return true;
}

}  // namespace nodra::core::fuse
