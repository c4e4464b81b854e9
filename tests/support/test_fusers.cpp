/*
 * Drops a two-input multiplication by a constant scalar within 1e-5 of one and joins the blobs on
 * either side. The constructor registers the pattern; fuse() matches a layer against it, checks
 * the graph's boundary blobs, and only then edits the graph.
 */
#include "support/test_fusers.h"

#include <algorithm>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/eltwise_layer.h"

namespace nodra::test {

using core::fuse::LayerPtr;

MulByOneRemover::MulByOneRemover(core::Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    core::fuse::Pattern p = newPattern();
    p.addInnerNode("mul", [this](LayerPtr& layer) {
        return layer->getInputs().size() == 2 &&
               isEltwiseWithConstantScalar(layer, core::kEltwiseMul, 1.0f, 1e-5f);
    });
    addPattern("", "mul", p);
}

bool MulByOneRemover::fuse(LayerPtr& layer) {
    core::fuse::MatchResult result = match(layer);
    if (!result) return false;
    LayerPtr mul = result->pattern.bound("mul");
    std::shared_ptr<core::Blob> in = getVariableInput(mul);
    std::shared_ptr<core::Blob> out = mul->getOutputs().empty() ? nullptr : mul->getOutputs()[0];
    if (!in || !out) return false;
    const core::BlobList& inputs = graph.getBlobManager().getInputs();
    const bool inIsInput = std::find(inputs.begin(), inputs.end(), in) != inputs.end();
    // When out is a graph output, the layer stays if in is itself a graph input or output. With an
    // inner blob as in, the bypass still goes ahead.
    if (core::graphIsOutputBlob(graph, out) &&
        (inIsInput || core::graphIsOutputBlob(graph, in))) {
        return false;
    }
    removeLayers({mul}, {in, out});
    bypassBlob(in, out);
    return true;
}

}  // namespace nodra::test
