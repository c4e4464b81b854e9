#include "core/graph/fuse/reduce_any_fuser.h"

#include <optional>
#include <set>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/fixed_operand.h"
#include "core/graph/graph.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer/reduce_layer.h"
#include "core/graph/layer/reshape_layer.h"

namespace nodra::core::fuse {

namespace {

// Equal lists name the same axes of the reduction's input and of the Unsqueeze's
// output only when no two entries can name one axis: the entries must differ and be
// all negative or all non-negative (1 and -2 coincide at rank 3 but not at rank 4).
// An empty list reduces every axis and cannot be matched by an Unsqueeze.
bool isPlainAxisList(const std::vector<int32_t>& axes) {
    if (axes.empty()) return false;
    const std::set<int32_t> distinct(axes.begin(), axes.end());
    if (distinct.size() != axes.size()) return false;
    return *distinct.begin() >= 0 || *distinct.rbegin() < 0;
}

std::vector<int32_t> toAxes(const std::vector<float>& values) {
    std::vector<int32_t> axes;
    axes.reserve(values.size());
    for (float value : values) axes.push_back(saturatingInt32(value));
    return axes;
}

}  // namespace

ReduceAnyFuser::ReduceAnyFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addBoundaryNode("any", [](LayerPtr&) { return true; });
    pattern.addInnerNode("reduce", [](LayerPtr& layer) {
        auto reduce = std::dynamic_pointer_cast<ReduceLayer>(layer);
        return reduce && !reduce->getKeepdims();
    });
    pattern.addInnerNode("unsqueeze", [](LayerPtr& layer) {
        auto reshape = std::dynamic_pointer_cast<ReshapeLayer>(layer);
        return reshape && reshape->getKind() == ReshapeLayer::kUnsqueeze;
    });
    pattern.addEdge("any", 0, "reduce", 0, anyEdge);
    pattern.addEdge("reduce", 0, "unsqueeze", 0, notGraphOutputEdge);
    addPattern("", "any", pattern);
}

bool ReduceAnyFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const auto reduce = std::static_pointer_cast<ReduceLayer>(matched->pattern.bound("reduce"));
    const auto unsqueeze =
        std::static_pointer_cast<ReshapeLayer>(matched->pattern.bound("unsqueeze"));
    const BlobList& reduceInputs = reduce->getInputs();
    const BlobList& unsqueezeInputs = unsqueeze->getInputs();
    if (reduce->getOutputs().size() != 1 || unsqueeze->getOutputs().size() != 1) return false;
    const BlobPtr x = reduceInputs[0];
    const BlobPtr y = unsqueeze->getOutputs()[0];
    if (!x || !y) return false;

    // Where each layer takes its axes from: its attribute list, or input 1. A
    // reduction that takes an axes input but has none reduces every axis.
    BlobPtr reduceAxes;
    if (reduce->takesAxesInput()) {
        if (reduceInputs.size() != 2 || !reduceInputs[1]) return false;
        reduceAxes = reduceInputs[1];
    } else if (reduceInputs.size() != 1) {
        return false;
    }
    BlobPtr unsqueezeAxes;
    if (unsqueeze->getOpset() >= 13) {
        if (unsqueezeInputs.size() != 2 || !unsqueezeInputs[1]) return false;
        unsqueezeAxes = unsqueezeInputs[1];
    } else if (unsqueezeInputs.size() != 1) {
        return false;
    }

    // Both must name the same axes in the same order, known now for good.
    std::vector<int32_t> axes;
    if (!reduceAxes) {
        axes = reduce->getAxes();
        if (!unsqueezeAxes) {
            if (unsqueeze->getAxes() != axes) return false;
        } else {
            std::optional<std::vector<float>> values = readFixedVector(graph, unsqueezeAxes);
            if (!values || toAxes(*values) != axes) return false;
        }
    } else {
        if (!unsqueezeAxes) return false;
        std::optional<std::vector<float>> reduceValues = readFixedVector(graph, reduceAxes);
        std::optional<std::vector<float>> unsqueezeValues = readFixedVector(graph, unsqueezeAxes);
        // Compared as floats: a NaN equals nothing.
        if (!reduceValues || !unsqueezeValues || *reduceValues != *unsqueezeValues) return false;
        axes = toAxes(*reduceValues);
    }
    if (!isPlainAxisList(axes)) return false;

    const std::string name = "reduceany_fused_" + reduce->getName();
    if (graph.getLayerManager().hasLayer(name)) return false;
    // The attribute list goes over as it is; with an axes input the layer reads it.
    const std::vector<int32_t> attributeAxes = reduce->getAxes();

    removeLayers({reduce, unsqueeze}, {x, reduceAxes, y});
    auto fused = std::make_shared<ReduceLayer>(
        name, context, reduce->getOpset(), reduce->getMode(), true, attributeAxes,
        reduce->getTypeName(), reduce->getSelectLastIndex(), reduce->getNoopWithEmptyAxes());
    addLayer(fused);
    fused->setBlobCounts(reduceAxes ? 2 : 1, 1);
    replaceOutput(fused, y, 0);
    replaceInput(fused, x, 0);
    if (reduceAxes) replaceInput(fused, reduceAxes, 1);
    return true;
}

}  // namespace nodra::core::fuse
