// Removes a Pad whose pads are all zero, whatever its mode and fill: the Pad's readers
// take its input. A Pad whose output is a graph output stays, so the output keeps its
// writer and its name.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class UselessPadFuser : public LayerFuser {
public:
    UselessPadFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "UselessPadFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
