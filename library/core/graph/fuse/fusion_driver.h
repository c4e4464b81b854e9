// The fusion driver: the ordered table of passes and the sweeps that apply them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/graph/fuse/layer_fuser.h"
#include "core/graph/fuse/layer_fusion.h"

namespace nodra::core::fuse {

// Makes one pass for one run over the graph.
using FuserFactory =
    std::function<std::unique_ptr<LayerFuser>(Graph&, std::weak_ptr<NodraInstance>)>;

template <typename Fuser>
std::unique_ptr<LayerFuser> makeFuser(Graph& graph, std::weak_ptr<NodraInstance> context) {
    return std::make_unique<Fuser>(graph, std::move(context));
}

// The passes in the order they are applied within a sweep.
const std::vector<FuserFactory>& defaultFusionPasses();

// Bounds on a run: a pass that keeps answering true without converging must not hang
// the build. Reaching a bound ends the run with the rewrites made so far.
struct FusionLimits {
    size_t maxSweeps = 1000;
    // fuse calls that answer true in a row on one layer entry within one walk.
    size_t maxRepeatsPerLayer = 1000;
};

// Applies the passes: each pass walks the layer table and is offered every layer the
// skip predicate lets through (a layer it changed is offered again at once); sweeps
// repeat until one changes nothing. Answers the number of sweeps run.
size_t runFusionPasses(Graph& graph, std::weak_ptr<NodraInstance> context,
                       const LayerSkipPredicate& skip, const std::vector<FuserFactory>& passes,
                       const FusionLimits& limits = FusionLimits());

}  // namespace nodra::core::fuse
