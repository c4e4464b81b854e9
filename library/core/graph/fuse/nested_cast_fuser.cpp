#include "core/graph/fuse/nested_cast_fuser.h"

#include <utility>

#include "core/graph/blob.h"
#include "core/graph/fuse/pass_conditions.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

NestedCastFuser::NestedCastFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    auto any = [](LayerPtr&) { return true; };
    auto cast = [](LayerPtr& layer) { return asCastLayer(layer) != nullptr; };
    p.addBoundaryNode("1_any", any);
    p.addInnerNode("2_cast", cast);
    p.addInnerNode("3_cast", cast);
    p.addBoundaryNode("4_any", any);
    p.addEdge("1_any", 0, "2_cast", 0, anyEdge);
    // The blob between the casts goes with the first one: it must not be a graph output.
    p.addEdge("2_cast", 0, "3_cast", 0, notGraphOutputEdge);
    p.addEdge("3_cast", 0, "4_any", kAnyPort, notGraphOutputEdge);
    addPattern("", "1_any", p);
}

bool NestedCastFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    std::shared_ptr<ConvertValueLayer> first = asCastLayer(result->pattern.bound("2_cast"));
    std::shared_ptr<ConvertValueLayer> second = asCastLayer(result->pattern.bound("3_cast"));
    if (!first || !second || first->getInputs().size() != 1) return false;
    const BlobPtr x = first->getInputs()[0];
    if (!x) return false;
    const int32_t type = x->getDatatype();
    if (type != util::kDatatypeFloat32 && type != util::kDatatypeFloat16) return false;
    // float32 and float16 both reach float32 exactly, so only float32 -> float16 is left.
    if (first->getTargetDatatype() != util::kDatatypeFloat32 ||
        second->getTargetDatatype() != util::kDatatypeFloat16) {
        return false;
    }
    removeLayers({first}, {x});
    replaceInput(second, x, 0);
    return true;
}

}  // namespace nodra::core::fuse
