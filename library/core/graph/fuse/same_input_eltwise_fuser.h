// Merges two element-wise layers that read the output of the same layer and compute
// the same operation on the same two blobs: one of them goes and the readers of its
// output read the other's output. The one that stays is the one writing a graph
// output or a blob that a sub-graph reads; Max and Min with swapped operands are not
// merged (their kernels are not symmetric for NaN). Works on the readers of the layer
// handed to it, without a pattern.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class SameInputEltwiseFuser : public LayerFuser {
public:
    SameInputEltwiseFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "SameInputEltwiseFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
