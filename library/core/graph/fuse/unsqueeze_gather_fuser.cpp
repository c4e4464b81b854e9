#include "core/graph/fuse/unsqueeze_gather_fuser.h"

#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/fixed_operand.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/gather_layer.h"
#include "core/graph/layer/reshape_layer.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

// An Unsqueeze whose axes attribute (the form without an axes input) names one axis.
bool isSingleAxisUnsqueeze(const LayerPtr& layer) {
    auto reshape = std::dynamic_pointer_cast<ReshapeLayer>(layer);
    return reshape && reshape->getKind() == ReshapeLayer::kUnsqueeze &&
           reshape->getOpset() <= 12 && reshape->getInputs().size() == 1 &&
           reshape->getAxes().size() == 1;
}

// A Gather whose indices are one fixed rank-0 value, 0 or -1.
bool isFirstOrLastScalarGather(const Graph& graph, const LayerPtr& layer) {
    if (!std::dynamic_pointer_cast<GatherLayer>(layer)) return false;
    const BlobList& inputs = layer->getInputs();
    if (inputs.size() != 2 || !inputs[1] || inputs[1]->isSequence()) return false;
    const BlobPtr& indices = inputs[1];
    const Shape& shape = indices->getShape();
    if (shape.isUnsettled() || !shape.isScalar() || !isFixedOperand(graph, indices)) return false;
    std::shared_ptr<core::ConstTensor> data =
        indices->getTensorForRead(util::kDatatypeFloat32);
    if (!data || !data->getData()) return false;
    const float index = data->getDataAs<float>()[0];
    return index == 0.0f || index == -1.0f;
}

}  // namespace

UnsqueezeGatherFuser::UnsqueezeGatherFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    const Graph* g = &this->graph;
    pattern.addBoundaryNode("any", [](LayerPtr&) { return true; });
    pattern.addInnerNode("unsqueeze",
                         [](LayerPtr& layer) { return isSingleAxisUnsqueeze(layer); });
    pattern.addInnerNode("gather",
                         [g](LayerPtr& layer) { return isFirstOrLastScalarGather(*g, layer); });
    pattern.addEdge("any", 0, "unsqueeze", 0, anyEdge);
    pattern.addEdge("unsqueeze", 0, "gather", 0, notGraphOutputEdge);
    addPattern("", "any", pattern);
}

bool UnsqueezeGatherFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const LayerPtr unsqueeze = matched->pattern.bound("unsqueeze");
    const LayerPtr gather = matched->pattern.bound("gather");
    // Axes are compared as written: -1 and (rank - 1) name one axis but do not match.
    const int32_t axis = std::static_pointer_cast<ReshapeLayer>(unsqueeze)->getAxes()[0];
    if (std::static_pointer_cast<GatherLayer>(gather)->getAxis() != axis) return false;
    if (gather->getOutputs().size() != 1) return false;
    const BlobPtr x = unsqueeze->getInputs()[0];
    const BlobPtr y = gather->getOutputs()[0];
    if (!x || !y) return false;
    const bool xOutput = graphIsOutputBlob(graph, x);
    const bool yOutput = graphIsOutputBlob(graph, y);
    // Joining the two would take a graph output name away, or leave the output
    // without a writer when x is a graph input.
    if (xOutput && yOutput) return false;
    if (yOutput && graph.getBlobManager().isInput(x)) return false;

    removeLayers({unsqueeze, gather}, {x, y});
    bypassBlob(x, y);
    return true;
}

}  // namespace nodra::core::fuse
