/*
 * Joins a batch normalization and the activation behind it into one layer. The pattern pairs the
 * two, fuse() checks outputs and kernel with isAbsorbableActivation, and the normalization then
 * stores the activation and writes its result blob. With an accelerator nothing is changed.
 */
#include "core/graph/fuse/bn_act_fuser.h"

#include "core/graph/blob.h"
#include "core/graph/fuse/activation_fuser_checks.h"
#include "core/graph/graph.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/batch_norm_layer.h"

namespace nodra::core::fuse {

BnActFuser::BnActFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addInnerNode("bn", [](LayerPtr& layer) {
        auto bn = std::dynamic_pointer_cast<BatchNormLayer>(layer);
        // A normalization holds one fused activation, so a layer that already has one is not
        // matched again.
        return bn && !bn->getFusedActivation();
    });
    pattern.addInnerNode("act", [](LayerPtr& layer) {
        return std::dynamic_pointer_cast<ActivationLayer>(layer) != nullptr;
    });
    pattern.addEdge("bn", 0, "act", 0, notGraphOutputEdge);
    addPattern("", "bn", pattern);
}

bool BnActFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result || usesAccelerator) return false;
    auto bn = std::dynamic_pointer_cast<BatchNormLayer>(result->pattern.bound("bn"));
    auto act = std::dynamic_pointer_cast<ActivationLayer>(result->pattern.bound("act"));
    if (!bn || !act) return false;

    // Every test comes before the first change. The other outputs of the ONNX form
    // (training statistics) must be unread.
    if (bn->getOutputs().empty()) return false;
    for (size_t i = 1; i < bn->getOutputs().size(); ++i) {
        if (bn->getOutputs()[i]) return false;
    }
    const BlobPtr y = bn->getOutputs()[0];
    if (!isAbsorbableActivation(act, y)) return false;
    const BlobPtr z = act->getOutputs()[0];

    bn->setFusedActivation(act);
    // z is kept while its writer is removed, then becomes output 0 of the normalization. Readers
    // of z keep the blob they had, and y is no longer written.
    removeLayers({act}, {z});
    replaceOutput(bn, z, 0);
    return true;
}

}  // namespace nodra::core::fuse
