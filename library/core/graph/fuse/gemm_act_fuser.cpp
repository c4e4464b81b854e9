/*
 * Folds an activation into the matrix product it follows. withProduct gives Gemm and MatMul one
 * code path, used by the pattern's test and by the edit in fuse, which hands the activation over
 * and lets the product write the activation's output blob.
 */
#include "core/graph/fuse/gemm_act_fuser.h"

#include "core/graph/blob.h"
#include "core/graph/fuse/activation_fuser_checks.h"
#include "core/graph/graph.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/gemm_layer.h"
#include "core/graph/layer/matmul_layer.h"

namespace nodra::core::fuse {

namespace {

// The product layers that take an activation: Gemm and MatMul.
template <typename Visit>
bool withProduct(const LayerPtr& layer, const Visit& visit) {
    if (auto gemm = std::dynamic_pointer_cast<GemmLayer>(layer)) return visit(*gemm);
    if (auto matmul = std::dynamic_pointer_cast<MatmulLayer>(layer)) return visit(*matmul);
    return false;
}

}  // namespace

GemmActFuser::GemmActFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addInnerNode("gemm", [](LayerPtr& layer) {
        // A product that already holds an activation does not match, so of two activations in a
        // row the second stays a layer.
        return withProduct(layer, [](auto& product) { return !product.getFusedActivation(); });
    });
    pattern.addInnerNode("act", [](LayerPtr& layer) {
        return std::dynamic_pointer_cast<ActivationLayer>(layer) != nullptr;
    });
    // gemm is an inner node, so its output must have this one reader; another would need the value
    // before the activation.
    pattern.addEdge("gemm", 0, "act", 0, notGraphOutputEdge);
    addPattern("", "gemm", pattern);
}

bool GemmActFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result || usesAccelerator) return false;
    const LayerPtr gemm = result->pattern.bound("gemm");
    auto act = std::dynamic_pointer_cast<ActivationLayer>(result->pattern.bound("act"));
    if (!gemm || !act) return false;

    // Every test comes before the first change.
    if (gemm->getOutputs().size() != 1) return false;
    const BlobPtr y = gemm->getOutputs()[0];
    if (!isAbsorbableActivation(act, y)) return false;
    const BlobPtr z = act->getOutputs()[0];

    withProduct(gemm, [&act](auto& product) {
        product.setFusedActivation(act);
        return true;
    });
    // The order matters: z must lose its old writer before the product takes it. y survives the
    // removal because the product still writes it, and is dropped by replaceOutput.
    removeLayers({act}, {z});
    replaceOutput(gemm, z, 0);
    return true;
}

}  // namespace nodra::core::fuse
