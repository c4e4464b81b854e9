// Replaces hard swish, x * hardsigmoid(x), by one HardSwishLayer. Two forms:
// "normal", the product of x with a HardSigmoidLayer of alpha 1/6 and beta 0.5 (the
// model's own or the one the hard-sigmoid pass made), and "subform",
// x * clip(x + 3, 0, 6) / 6 with the product taken before the division, which the
// hard-sigmoid pass cannot take apart.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class HardSwishFuser : public LayerFuser {
public:
    HardSwishFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "HardSwishFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
