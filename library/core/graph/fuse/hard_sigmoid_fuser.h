// Replaces the hard sigmoid written out as clip(x + 3, 0, 6) / 6 (or * 1/6) by one
// HardSigmoidLayer with alpha 1/6 and beta 0.5, which computes
// max(0, min(1, x / 6 + 0.5)), the same function.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class HardSigmoidFuser : public LayerFuser {
public:
    HardSigmoidFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "HardSigmoidFuser"; }
    bool fuse(LayerPtr& layer) override;
};

// The layer tests of the spelled-out hard sigmoid that the hard-swish pass shares:
// x + 3 with the 3 as the only constant, and a Clip to [0, 6] (tolerance 1e-4).
bool isAddOfThree(const LayerFuser& fuser, const LayerPtr& layer);
bool isClipToZeroSix(const LayerFuser& fuser, const LayerPtr& layer);

}  // namespace nodra::core::fuse
