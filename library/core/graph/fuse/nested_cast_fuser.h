// Shortens Cast(to float32) followed by Cast(to float16) on a float32 or float16
// tensor: the first Cast goes and the second reads the tensor directly. Both forms
// give the same float16 values; a float16 tensor leaves a float16-to-float16 Cast,
// which UselessCastFuser then removes.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class NestedCastFuser : public LayerFuser {
public:
    NestedCastFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "NestedCastFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
