// Absorbs the addition of a convolution's output and another computed blob (a
// residual connection) into the convolution: the other blob becomes the
// convolution's input 3 and the convolution adds it to its result. CPU only: with an
// accelerator in use the graph is left alone, since the accelerated convolution has
// no fused addition.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class ConvAddVariableFuser : public LayerFuser {
public:
    ConvAddVariableFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "ConvAddVariableFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
