#include "core/graph/fuse/useless_pad_fuser.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/pad_fuser_checks.h"
#include "core/graph/fuse/pass_conditions.h"
#include "core/graph/graph_edit.h"

namespace nodra::core::fuse {

namespace {

// The Pad's data input and its output, when both are there.
bool padBlobs(const LayerPtr& layer, BlobPtr& x, BlobPtr& y) {
    const BlobList& inputs = layer->getInputs();
    const BlobList& outputs = layer->getOutputs();
    if (inputs.empty() || outputs.size() != 1) return false;
    x = inputs[0];
    y = outputs[0];
    return x && y && !x->isSequence() && !y->isSequence();
}

}  // namespace

UselessPadFuser::UselessPadFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    p.addBoundaryNode("any", [](LayerPtr&) { return true; });
    p.addBoundaryNode("pad", [this](LayerPtr& layer) {
        std::shared_ptr<PadLayer> pad = asPadLayer(layer);
        BlobPtr x, y;
        if (!pad || !padBlobs(layer, x, y)) return false;
        // The output keeps its writer: a graph output is never merged away.
        if (graphIsOutputBlob(this->graph, y)) return false;
        // A sub-graph holds the blob itself, not a slot that could be rewired.
        if (isReadBySubgraphHolder(this->graph, x) || isReadBySubgraphHolder(this->graph, y)) {
            return false;
        }
        const std::optional<std::vector<float>> pads = staticPadValues(*pad);
        return pads && allZero(*pads);
    });
    p.addEdge("any", 0, "pad", 0, anyEdge);
    addPattern("", "any", p);
}

bool UselessPadFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    LayerPtr pad = result->pattern.bound("pad");
    BlobPtr x, y;
    if (!pad || !padBlobs(pad, x, y)) return false;
    removeLayers({pad}, {x, y});
    bypassBlob(x, y);
    return true;
}

}  // namespace nodra::core::fuse
