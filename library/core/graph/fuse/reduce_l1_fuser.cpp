#include "core/graph/fuse/reduce_l1_fuser.h"

#include <optional>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/fixed_operand.h"
#include "core/graph/graph.h"
#include "core/graph/layer/convert_value_layer.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer/reduce_layer.h"

namespace nodra::core::fuse {

namespace {

// ReduceSum takes its axes as input 1 from opset 13 on, ReduceL1 from opset 18 on.
constexpr int32_t kSumAxesInputOpset = 13;
constexpr int32_t kL1AxesInputOpset = 18;

}  // namespace

ReduceL1Fuser::ReduceL1Fuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addBoundaryNode("any", [](LayerPtr&) { return true; });
    pattern.addInnerNode("abs", [](LayerPtr& layer) {
        auto convert = std::dynamic_pointer_cast<ConvertValueLayer>(layer);
        return convert && convert->getMode() == ConvertValueLayer::kAbs;
    });
    pattern.addInnerNode("reducesum", [](LayerPtr& layer) {
        auto reduce = std::dynamic_pointer_cast<ReduceLayer>(layer);
        return reduce && reduce->getMode() == ReduceLayer::kReduceSum;
    });
    pattern.addEdge("any", 0, "abs", 0, anyEdge);
    pattern.addEdge("abs", 0, "reducesum", 0, notGraphOutputEdge);
    addPattern("", "any", pattern);
}

bool ReduceL1Fuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const LayerPtr abs = matched->pattern.bound("abs");
    const auto sum = std::static_pointer_cast<ReduceLayer>(matched->pattern.bound("reducesum"));
    if (abs->getInputs().size() != 1 || sum->getOutputs().size() != 1) return false;
    const BlobPtr x = abs->getInputs()[0];
    const BlobPtr y = sum->getOutputs()[0];
    if (!x || !y) return false;
    const BlobList& sumInputs = sum->getInputs();
    if (sumInputs.empty() || sumInputs.size() > 2) return false;
    const BlobPtr axesInput = sumInputs.size() == 2 ? sumInputs[1] : nullptr;
    const int32_t opset = sum->getOpset();

    // The axes of the new layer and whether it reads the ReduceSum's axes input.
    std::vector<int32_t> axes;
    bool keepsAxesInput = false;
    // Whether the axes are known now to be non-empty.
    bool axesKnownNonEmpty = false;
    if (opset < kSumAxesInputOpset) {
        if (sumInputs.size() != 1) return false;
        axes = sum->getAxes();
        axesKnownNonEmpty = !axes.empty();
    } else if (!axesInput) {
        // No axes input: the ReduceSum reduces every axis, and so does a ReduceL1 with
        // an empty list and no axes input.
    } else if (opset < kL1AxesInputOpset) {
        std::optional<std::vector<float>> values = readFixedVector(graph, axesInput);
        if (!values) return false;
        for (float value : *values) axes.push_back(saturatingInt32(value));
        axesKnownNonEmpty = !axes.empty();
    } else {
        axes = sum->getAxes();
        keepsAxesInput = true;
        std::optional<std::vector<float>> values = readFixedVector(graph, axesInput);
        axesKnownNonEmpty = values && !values->empty();
    }
    // With noop_with_empty_axes and no axes the ReduceSum passes |x| through, a
    // ReduceL1 would pass x through: only a list known to be non-empty is safe.
    if (sum->getNoopWithEmptyAxes() && !axesKnownNonEmpty) return false;

    const std::string name = "reducel1fuser_fused_" + sum->getName();
    if (graph.getLayerManager().hasLayer(name)) return false;

    std::vector<BlobPtr> keep = {x, y};
    if (keepsAxesInput) keep.push_back(axesInput);
    removeLayers({abs, sum}, keep);
    auto fused = std::make_shared<ReduceLayer>(name, context, opset, ReduceLayer::kReduceL1,
                                               sum->getKeepdims(), axes, "ReduceL1",
                                               sum->getSelectLastIndex(),
                                               sum->getNoopWithEmptyAxes());
    addLayer(fused);
    fused->setBlobCounts(keepsAxesInput ? 2 : 1, 1);
    replaceOutput(fused, y, 0);
    replaceInput(fused, x, 0);
    if (keepsAxesInput) replaceInput(fused, axesInput, 1);
    return true;
}

}  // namespace nodra::core::fuse
