/*
 * Finds two casts in a row and, when the detour through float32 loses nothing, connects the second
 * cast to the first one's input. Only the first layer is removed; the second keeps its target type
 * and its output blob.
 */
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
    p.addBoundaryNode("any_a", any);
    p.addInnerNode("cast_a", cast);
    p.addInnerNode("cast_b", cast);
    p.addBoundaryNode("any_b", any);
    p.addEdge("any_a", 0, "cast_a", 0, anyEdge);
    // The blob between the casts goes with the first one: it must not be a graph output.
    p.addEdge("cast_a", 0, "cast_b", 0, notGraphOutputEdge);
    // This edge asks for a reader of the second cast, so a pair whose result is a graph output is
    // not matched.
    p.addEdge("cast_b", 0, "any_b", kAnyPort, notGraphOutputEdge);
    addPattern("", "any_a", p);
}

bool NestedCastFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    std::shared_ptr<ConvertValueLayer> first = asCastLayer(result->pattern.bound("cast_a"));
    std::shared_ptr<ConvertValueLayer> second = asCastLayer(result->pattern.bound("cast_b"));
    if (!first || !second || first->getInputs().size() != 1) return false;
    const BlobPtr x = first->getInputs()[0];
    if (!x) return false;
    const int32_t type = x->getDatatype();
    // Wider sources would be rounded twice. The float64 value 1 + 2^-11 + 2^-30 becomes 1 + 2^-11
    // in float32, a tie that then rounds to 1 in float16, while a direct cast gives 1 + 2^-10.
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
