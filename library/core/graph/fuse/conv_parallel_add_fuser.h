// Merges two convolutions of equal geometry that read the same blob and whose
// outputs are added: conv(x, W1, b1) + conv(x, W2, b2) = conv(x, W1 + W2, b1 + b2).
// The first convolution keeps the summed parameters and writes the addition's
// output; the second convolution and the addition leave the graph.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class ConvParallelAddFuser : public LayerFuser {
public:
    ConvParallelAddFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "ConvParallelAddFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
