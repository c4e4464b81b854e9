/*
 * Matches a Cast between any producer and a reader, and rewires the reader to the Cast's input
 * when that input already has the target element type. The pattern is registered from the
 * producer's side, so fuse is handed the layer before the Cast. Every check comes before the first
 * edit, so fuse never stops halfway through a rewiring.
 */
#include "core/graph/fuse/useless_cast_fuser.h"

#include <utility>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/pass_conditions.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

UselessCastFuser::UselessCastFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    auto any = [](LayerPtr&) { return true; };
    p.addBoundaryNode("any_a", any);
    p.addInnerNode("cast", [](LayerPtr& layer) { return asCastLayer(layer) != nullptr; });
    p.addBoundaryNode("any_b", any);
    p.addEdge("any_a", 0, "cast", 0, anyEdge);
    p.addEdge("cast", 0, "any_b", kAnyPort, notGraphOutputEdge);
    addPattern("", "any_a", p);
}

bool UselessCastFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    std::shared_ptr<ConvertValueLayer> cast = asCastLayer(result->pattern.bound("cast"));
    LayerPtr reader = result->pattern.bound("any_b");
    if (!cast || !reader || cast->getInputs().size() != 1 || cast->getOutputs().empty()) {
        return false;
    }
    const BlobPtr x = cast->getInputs()[0];
    const BlobPtr y = cast->getOutputs()[0];
    if (!x || !y) return false;
    // An undefined type is refused first, because two undefined types would compare equal.
    if (x->getDatatype() == util::kDatatypeUndefined ||
        x->getDatatype() != cast->getTargetDatatype()) {
        return false;
    }
    if (reader->hasSubgraphs()) return false;
    // The reader may take y more than once: inputs y, k, y give slots 0 and 2. The slots are noted
    // by name before the Cast is removed, and each is then pointed at x.
    std::vector<int32_t> slots;
    const BlobList& inputs = reader->getInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i] && inputs[i]->getName() == y->getName())
            slots.push_back(static_cast<int32_t>(i));
    }
    removeLayers({cast}, {x});
    for (int32_t slot : slots) replaceInput(reader, x, slot);
    return true;
}

}  // namespace nodra::core::fuse
