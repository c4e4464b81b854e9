/*
 * The constructor describes a chain of three layers behind a boundary node that accepts whatever
 * layer feeds the first Reshape. A match proves only the layer kinds, the permutation and the
 * links, so fuse() then checks the blob shapes and the written group count. The bound producer
 * goes to absorbableConcat(), which decides whether the new layer reads the shuffled tensor x
 * itself or the inputs of the Concat that made it. Every test returns before the first change to
 * the graph; from addLayer() on, the rewrite runs to its end.
 */
#include "core/graph/fuse/channel_shuffle_fuser.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/channel_shuffle_layer.h"
#include "core/graph/layer/concat_layer.h"
#include "core/graph/layer/reshape_layer.h"
#include "core/graph/layer/transpose_layer.h"

namespace nodra::core::fuse {

namespace {

// A Reshape (not Flatten, Squeeze or Unsqueeze).
std::shared_ptr<ReshapeLayer> plainShuffleReshape(const LayerPtr& layer) {
    auto reshape = std::dynamic_pointer_cast<ReshapeLayer>(layer);
    return reshape && reshape->getKind() == ReshapeLayer::kReshape ? reshape : nullptr;
}

// (0, 2, 1, 3, 4, ...) of at least three axes: axes 1 and 2 swapped.
bool swapsGroupAxes(const std::vector<int32_t>& perm) {
    // The size test comes first so that the three reads stay in range. (0, 2, 1, 3) passes, while
    // (0, 2, 1, 4, 3) fails in the loop because it moves a trailing axis as well.
    if (perm.size() < 3 || perm[0] != 0 || perm[1] != 2 || perm[2] != 1) return false;
    for (size_t i = 3; i < perm.size(); ++i) {
        if (perm[i] != static_cast<int32_t>(i)) return false;
    }
    return true;
}

// The Concat along axis 1 producing x, when it can go into the fused layer: x is its
// only output, read by the first Reshape alone and no graph output, and its present
// inputs have x's shape outside axis 1 and fill x's axis 1 exactly (no padding).
std::shared_ptr<ConcatLayer> absorbableConcat(const Graph& graph, const Pattern& pattern,
                                              const LayerPtr& producer, const BlobPtr& x) {
    auto concat = std::dynamic_pointer_cast<ConcatLayer>(producer);
    // The Concat is going to be removed, so nothing else may depend on x: a second reader or a
    // graph output would be left without a producer.
    if (!concat || concat->getOutputs().size() != 1 || concat->getInputs().empty() ||
        blobInSlot(concat->getOutputs(), 0) != x || !isProducerNotGraphOutput(graph, producer) ||
        pattern.consumersOf(producer, 0).size() != 1) {
        return nullptr;
    }
    const std::vector<uint32_t>& xs = x->getShape().dims();
    const auto rank = static_cast<int32_t>(xs.size());
    // The axis may be counted from the end: for rank 4, both 1 and -3 name the channel axis.
    if (concat->getAxis() != 1 && concat->getAxis() != 1 - rank) return nullptr;
    // Summed in 64 bits so that large extents cannot wrap round to x's channel count. Reading axis
    // 1 is in range because fuse() has already required x to have at least two axes and each input
    // must have x's rank.
    uint64_t channels = 0;
    for (const BlobPtr& input : concat->getInputs()) {
        if (!input || input->isSequence()) return nullptr;
        const std::vector<uint32_t>& d = input->getShape().dims();
        if (d.size() != xs.size() || input->getShape().isUnsettled()) return nullptr;
        for (size_t a = 0; a < d.size(); ++a) {
            if (a != 1 && d[a] != xs[a]) return nullptr;
        }
        channels += d[1];
    }
    // Inputs of 3 and 5 channels are accepted for an x of 8 channels, but not for one of 10.
    return channels == xs[1] ? concat : nullptr;
}

}  // namespace

ChannelShuffleFuser::ChannelShuffleFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addBoundaryNode("any", [](LayerPtr&) { return true; });
    pattern.addInnerNode("reshape_in",
                         [](LayerPtr& layer) { return plainShuffleReshape(layer) != nullptr; });
    pattern.addInnerNode("transpose", [](LayerPtr& layer) {
        auto transpose = std::dynamic_pointer_cast<TransposeLayer>(layer);
        return transpose && swapsGroupAxes(transpose->getPerm());
    });
    pattern.addInnerNode("reshape_out",
                         [](LayerPtr& layer) { return plainShuffleReshape(layer) != nullptr; });
    // x may have other readers or be a graph output, since it survives the rewrite when no Concat
    // is absorbed. The two blobs further along the chain disappear, hence the stricter edges
    // below.
    pattern.addEdge("any", 0, "reshape_in", 0, anyEdge);
    pattern.addEdge("reshape_in", 0, "transpose", 0, notGraphOutputEdge);
    pattern.addEdge("transpose", 0, "reshape_out", 0, notGraphOutputEdge);
    addPattern("", "any", pattern);
}

bool ChannelShuffleFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const auto first = plainShuffleReshape(matched->pattern.bound("reshape_in"));
    const auto transpose =
        std::dynamic_pointer_cast<TransposeLayer>(matched->pattern.bound("transpose"));
    const auto second = plainShuffleReshape(matched->pattern.bound("reshape_out"));
    if (!first || !transpose || !second) return false;

    const BlobPtr x = blobInSlot(first->getInputs(), 0);
    const BlobPtr grouped = blobInSlot(first->getOutputs(), 0);
    const BlobPtr y = blobInSlot(second->getOutputs(), 0);
    if (!x || !grouped || !y || x->isSequence()) return false;
    const std::vector<uint32_t>& h = x->getShape().dims();
    const std::vector<uint32_t>& g = grouped->getShape().dims();
    // Unsettled shapes have no dims and decline here; so do ranks that do not fit.
    if (h.size() < 2 || g.size() != h.size() + 1 || transpose->getPerm().size() != g.size() ||
        x->getShape().isUnsettled() || y->getShape() != x->getShape()) {
        return false;
    }
    // The group count as written: a marker (0 copies an axis, -1 infers one) is not
    // resolved, and one group moves nothing.
    const std::vector<int64_t>& written = first->getShapeValues();
    // Only entry 1 has to be a literal count. A target of {-1, 2, 58, 28, 28} passes, because the
    // other axes are compared through the settled shape g. The upper bound keeps the cast to 32
    // bits exact.
    if (written.size() != g.size() || written[1] < 2 ||
        written[1] > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    const auto groups = static_cast<uint32_t>(written[1]);
    // With x of [2, 6, 4, 4] and 3 groups, g must be [2, 3, 2, 4, 4], where 2 * 3 gives back the 6
    // channels. Channels 0 1 2 3 4 5 then leave the shuffle as 0 2 4 1 3 5. The product is taken
    // in 64 bits so that it cannot wrap.
    if (g[0] != h[0] || g[1] != groups || uint64_t{g[2]} * groups != h[1]) return false;
    for (size_t a = 2; a < h.size(); ++a) {
        // Axes after the channels sit one place further right in g, because the group axis was
        // inserted before them.
        if (g[a + 1] != h[a]) return false;
    }

    // The name is derived from the last Reshape; if a layer already has it, the match is declined.
    const std::string name = "channelshuffle_fused_" + second->getName();
    if (graph.getLayerManager().hasLayer(name)) return false;
    const std::shared_ptr<ConcatLayer> concat =
        absorbableConcat(graph, matched->pattern, matched->pattern.bound("any"), x);
    std::vector<BlobPtr> sources = {x};
    // This copies the list, so the wiring below does not depend on the Concat once it has been
    // removed.
    if (concat) sources = concat->getInputs();
    auto fused = std::make_shared<ChannelShuffleLayer>(
        name, context, static_cast<uint32_t>(sources.size()), groups);
    addLayer(fused);
    std::vector<LayerPtr> removed = {first, transpose, second};
    if (concat) removed.push_back(concat);
    // The blobs the new layer will read and write must outlast the removal. With an absorbed
    // Concat, x is not among them, because sources then holds the Concat's inputs instead.
    std::vector<BlobPtr> keep = sources;
    keep.push_back(y);
    removeLayers(removed, keep);
    for (size_t i = 0; i < sources.size(); ++i) {
        replaceInput(fused, sources[i], static_cast<int32_t>(i));
    }
    // The new layer takes over y itself, so the readers of y need no change.
    replaceOutput(fused, y, 0);
    return true;
}

}  // namespace nodra::core::fuse
