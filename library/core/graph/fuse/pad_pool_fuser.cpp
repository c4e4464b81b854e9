#include "core/graph/fuse/pad_pool_fuser.h"

#include <utility>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/pad_fuser_checks.h"
#include "core/graph/layer/pooling_layer.h"

namespace nodra::core::fuse {

namespace {

// An average pooling of one or two spatial axes without pads of its own. A pooling
// that rounds its output size up stays: its last windows would reach past the pads.
bool isUnpaddedAveragePool(const LayerPtr& layer) {
    auto pool = std::dynamic_pointer_cast<PoolingLayer>(layer);
    if (!pool || pool->isGlobal() || pool->getMode() != PoolingLayer::kModeAverage) return false;
    const size_t axes = pool->getKernelShape().size();
    if (axes == 0 || axes > 2) return false;
    if (pool->getAutoPad() == PoolingLayer::kAutoPadValid) return true;
    if (pool->getAutoPad() != PoolingLayer::kAutoPadNotSet || pool->getCeilMode()) return false;
    for (int32_t v : pool->getPadsBegin()) {
        if (v != 0) return false;
    }
    for (int32_t v : pool->getPadsEnd()) {
        if (v != 0) return false;
    }
    return true;
}

}  // namespace

PadPoolFuser::PadPoolFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    p.addBoundaryNode("any", [](LayerPtr&) { return true; });
    p.addInnerNode("pad", [](LayerPtr& layer) {
        std::shared_ptr<PadLayer> pad = asPadLayer(layer);
        std::vector<float> pads;
        return pad && pad->getMode() != PadLayer::kModeCenterCropPad && pad->getOpset() < 11 &&
               isZeroSpatialConstantPad(*pad, pads);
    });
    p.addInnerNode("pool", [](LayerPtr& layer) { return isUnpaddedAveragePool(layer); });
    p.addEdge("any", 0, "pad", 0, anyEdge);
    p.addEdge("pad", 0, "pool", 0, notGraphOutputEdge);
    addPattern("", "any", p);
}

bool PadPoolFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    std::shared_ptr<PadLayer> pad = asPadLayer(result->pattern.bound("pad"));
    auto pool = std::dynamic_pointer_cast<PoolingLayer>(result->pattern.bound("pool"));
    std::vector<float> pads;
    if (!pad || !pool || pad->getInputs().empty() || !isZeroSpatialConstantPad(*pad, pads)) {
        return false;
    }
    const BlobPtr x = pad->getInputs()[0];
    // The Pad's rank must be the pooling's input rank: one pad pair per window axis.
    const size_t axes = pool->getKernelShape().size();
    if (!x || pads.size() / 2 != axes + 2) return false;
    std::vector<int64_t> padBegins, padEnds;
    if (!spatialPads(pads, padBegins, padEnds)) return false;
    // A window that lies wholly in the pads is dropped by the pooling (no input
    // element) but kept after an explicit Pad: pads narrower than the window only.
    for (size_t i = 0; i < axes; ++i) {
        const int64_t window = pool->getKernelShape()[i];
        if (padBegins[i] >= window || padEnds[i] >= window) return false;
    }
    std::vector<int32_t> begins(padBegins.begin(), padBegins.end());
    std::vector<int32_t> ends(padEnds.begin(), padEnds.end());
    pool->setPadding(std::move(begins), std::move(ends), true);
    removeLayers({pad}, {x});
    replaceInput(pool, x, 0);
    return true;
}

}  // namespace nodra::core::fuse
