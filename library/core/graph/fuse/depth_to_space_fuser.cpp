#include "core/graph/fuse/depth_to_space_fuser.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/depth_to_space_layer.h"
#include "core/graph/layer/reshape_layer.h"
#include "core/graph/layer/transpose_layer.h"

namespace nodra::core::fuse {

namespace {

const std::vector<int32_t> kDcrPerm = {0, 3, 4, 1, 5, 2};
const std::vector<int32_t> kCrdPerm = {0, 1, 4, 2, 5, 3};

// A Reshape (not Flatten, Squeeze or Unsqueeze) whose target shape has at least
// `entries` values.
std::shared_ptr<ReshapeLayer> reshapeWithTarget(const LayerPtr& layer, size_t entries) {
    auto reshape = std::dynamic_pointer_cast<ReshapeLayer>(layer);
    if (!reshape || reshape->getKind() != ReshapeLayer::kReshape ||
        reshape->getShapeValues().size() < entries) {
        return nullptr;
    }
    return reshape;
}

}  // namespace

DepthToSpaceFuser::DepthToSpaceFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addBoundaryNode("any", [](LayerPtr&) { return true; });
    pattern.addInnerNode("reshape_in",
                         [](LayerPtr& layer) { return reshapeWithTarget(layer, 6) != nullptr; });
    pattern.addInnerNode("transpose", [](LayerPtr& layer) {
        auto transpose = std::dynamic_pointer_cast<TransposeLayer>(layer);
        return transpose && (transpose->getPerm() == kDcrPerm || transpose->getPerm() == kCrdPerm);
    });
    pattern.addInnerNode("reshape_out",
                         [](LayerPtr& layer) { return reshapeWithTarget(layer, 4) != nullptr; });
    pattern.addEdge("any", 0, "reshape_in", 0, anyEdge);
    pattern.addEdge("reshape_in", 0, "transpose", 0, notGraphOutputEdge);
    pattern.addEdge("transpose", 0, "reshape_out", 0, notGraphOutputEdge);
    addPattern("", "any", pattern);
}

bool DepthToSpaceFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const auto first =
        std::dynamic_pointer_cast<ReshapeLayer>(matched->pattern.bound("reshape_in"));
    const auto transpose =
        std::dynamic_pointer_cast<TransposeLayer>(matched->pattern.bound("transpose"));
    const auto second =
        std::dynamic_pointer_cast<ReshapeLayer>(matched->pattern.bound("reshape_out"));
    if (!first || !transpose || !second) return false;
    // The order of this match, from its own Transpose.
    const std::vector<int32_t>& perm = transpose->getPerm();
    const int32_t dcr = perm == kDcrPerm ? 1 : 0;

    const BlobPtr x = blobInSlot(first->getInputs(), 0);
    const BlobPtr six = blobInSlot(first->getOutputs(), 0);
    const BlobPtr y = blobInSlot(second->getOutputs(), 0);
    if (!x || !six || !y) return false;
    const std::vector<uint32_t>& h = x->getShape().dims();
    const std::vector<uint32_t>& w = six->getShape().dims();
    const std::vector<uint32_t>& z = y->getShape().dims();
    // Shapes of other ranks (unsettled ones have no dims) decline the match: the
    // tests below would not cover their other axes.
    if (h.size() != 4 || w.size() != 6 || z.size() != 4) return false;
    // The block size as written in the first target shape; a 0 (copy) or -1 (infer)
    // marker there is not resolved and declines the match, and so does a block size
    // of 1 (a chain that moves nothing, which the layer would refuse).
    const int64_t written = first->getShapeValues()[2];
    if (written < 2 || written > std::numeric_limits<uint32_t>::max()) return false;
    const uint64_t s = static_cast<uint64_t>(written);
    const uint64_t cq = h[1] / (s * s);
    if (dcr == 1 ? (w[1] != s || w[3] != cq) : (w[1] != cq || w[3] != s)) return false;
    if (w[0] != h[0] || w[2] != s || w[4] != h[2] || w[5] != h[3]) return false;
    if (z[0] != h[0] || z[1] != cq || z[2] != s * h[2] || z[3] != s * h[3]) return false;

    const std::string name = "depthtospace_fused_" + second->getName();
    if (graph.getLayerManager().hasLayer(name)) return false;
    auto fused = std::make_shared<DepthToSpaceLayer>(name, context, perm, dcr,
                                                     static_cast<int32_t>(written));
    addLayer(fused);
    removeLayers({first, transpose, second}, {x, y});
    replaceInput(fused, x, 0);
    replaceOutput(fused, y, 0);
    return true;
}

}  // namespace nodra::core::fuse
