// Removes an Unsqueeze that inserts one axis when the only reader is a Gather taking
// element 0 (or -1) of that axis with a scalar index: the pair returns its input.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class UnsqueezeGatherFuser : public LayerFuser {
public:
    UnsqueezeGatherFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "UnsqueezeGatherFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
