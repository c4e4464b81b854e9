// Replaces a channel shuffle written as three layers, a Reshape of [N, C, ...] to
// [N, G, C / G, ...], a Transpose swapping axes 1 and 2 and a Reshape back to the
// first shape, by one ChannelShuffleLayer of G groups. When the shuffled tensor is a
// Concat along axis 1 read by nothing else, the Concat goes into the same layer,
// which then reads the Concat's inputs (ShuffleNet's units end so): one copy
// instead of three.
//
// G is taken from the first target shape as written (a 0 or -1 marker there, or a
// G below 2, declines the match), and the blobs' shapes must prove the layout.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class ChannelShuffleFuser : public LayerFuser {
public:
    ChannelShuffleFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "ChannelShuffleFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
