// Replaces an absolute value read only by a ReduceSum, the L1 norm written out, by one
// ReduceL1 with the ReduceSum's axes and keepdims.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class ReduceL1Fuser : public LayerFuser {
public:
    ReduceL1Fuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "ReduceL1Fuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
