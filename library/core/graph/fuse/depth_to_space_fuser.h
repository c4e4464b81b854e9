// Replaces a depth-to-space written as three layers, a Reshape of [N, C, H, W] into six
// axes, a Transpose that interleaves the block axes with the spatial ones and a
// Reshape back to [N, C / (S * S), H * S, W * S], by one DepthToSpaceLayer. The
// Transpose's permutation picks the channel order:
//   DCR: Reshape to [N, S, S, C', H, W], perm (0, 3, 4, 1, 5, 2);
//   CRD: Reshape to [N, C', S, S, H, W], perm (0, 1, 4, 2, 5, 3).
// The shapes of the three blobs must prove the rearrangement; any doubt (a block size
// of 0 in the first target shape, a shape too short for the tests) declines the match.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class DepthToSpaceFuser : public LayerFuser {
public:
    DepthToSpaceFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "DepthToSpaceFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
