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
    p.addBoundaryNode("1_any", any);
    p.addInnerNode("2_cast", [](LayerPtr& layer) { return asCastLayer(layer) != nullptr; });
    p.addBoundaryNode("3_any", any);
    p.addEdge("1_any", 0, "2_cast", 0, anyEdge);
    p.addEdge("2_cast", 0, "3_any", kAnyPort, notGraphOutputEdge);
    addPattern("", "1_any", p);
}

bool UselessCastFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    std::shared_ptr<ConvertValueLayer> cast = asCastLayer(result->pattern.bound("2_cast"));
    LayerPtr reader = result->pattern.bound("3_any");
    if (!cast || !reader || cast->getInputs().size() != 1 || cast->getOutputs().empty()) {
        return false;
    }
    const BlobPtr x = cast->getInputs()[0];
    const BlobPtr y = cast->getOutputs()[0];
    if (!x || !y) return false;
    if (x->getDatatype() == util::kDatatypeUndefined ||
        x->getDatatype() != cast->getTargetDatatype()) {
        return false;
    }
    if (reader->hasSubgraphs()) return false;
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
