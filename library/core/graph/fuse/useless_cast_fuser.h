// Removes a Cast whose input already has the Cast's target element type: its one
// reader takes the Cast's input directly.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class UselessCastFuser : public LayerFuser {
public:
    UselessCastFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "UselessCastFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
