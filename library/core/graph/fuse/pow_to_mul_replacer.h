// Replaces Pow(x, 2) by Mul(x, x). The exponent must be a one-element constant that
// reads as exactly 2.0: any other exponent gives other values and stays a Pow.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class PowToMulReplacer : public LayerFuser {
public:
    PowToMulReplacer(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "PowToMulReplacer"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
