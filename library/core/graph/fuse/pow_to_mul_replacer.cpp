/*
 * Rewrites a squaring Pow as a multiplication of its base by itself. The constructor registers a
 * pattern with one inner node, anchored at the layer that produces the base, and fuse() takes base
 * and output from the Pow that match() bound. Each check that can refuse stands before
 * removeLayers, so a refusal leaves the graph as it was.
 */
#include "core/graph/fuse/pow_to_mul_replacer.h"

#include <utility>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer_builder.h"

namespace nodra::core::fuse {

namespace {

// Below half the float32 spacing next to 2.0 (1.19e-7 below, 2.38e-7 above): only
// 2.0 itself passes the strict test.
constexpr float kExactTolerance = 1e-7f;

}  // namespace

PowToMulReplacer::PowToMulReplacer(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    p.addBoundaryNode("any", [](LayerPtr&) { return true; });
    p.addInnerNode("pow", [this](LayerPtr& layer) {
        if (!isEltwiseOfMode(layer, kEltwisePow)) return false;
        const BlobList& inputs = layer->getInputs();
        // The size and null tests also serve fuse(), which takes input 0 of the matched Pow
        // without testing it again.
        return inputs.size() == 2 && inputs[0] && !isConstantBlob(inputs[0]) &&
               isConstantScalarNear(inputs[1], 2.0f, kExactTolerance);
    });
    p.addEdge("any", 0, "pow", 0, anyEdge);
    addPattern("", "any", p);
}

bool PowToMulReplacer::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    LayerPtr pow = result->pattern.bound("pow");
    if (!pow || pow->getOutputs().size() != 1 || !pow->getOutputs()[0]) return false;
    const BlobPtr x = pow->getInputs()[0];
    const BlobPtr y = pow->getOutputs()[0];
    const std::string name = "mul_replaced_" + pow->getName();
    // A model layer of that name would be replaced in the layer table.
    if (graph.getLayerManager().hasLayer(name)) return false;

    removeLayers({pow}, {x, y});
    auto mul = std::make_shared<EltwiseLayer>(kEltwiseMul);
    mul->setup(name, kFormatOnnx, context.lock());
    mul->setBlobCounts(2, 1);
    addLayer(mul);
    // The Mul writes the Pow's own output blob, so readers of y need no rewiring.
    replaceOutput(mul, y, 0);
    replaceInput(mul, x, 0);
    // The same blob fills both slots: for x = 3 the layer computes 3 * 3 = 9, as Pow(3, 2) did.
    replaceInput(mul, x, 1);
    return true;
}

}  // namespace nodra::core::fuse
