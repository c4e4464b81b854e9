// Replaces x * tanh(softplus(x)), written as Softplus, Tanh and Mul, by one Mish layer.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class MishFuser : public LayerFuser {
public:
    MishFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "MishFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
