// Replaces x * sigmoid(x), a Sigmoid and a Mul reading the same x, by one Swish layer.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class SwishFuser : public LayerFuser {
public:
    SwishFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "SwishFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
