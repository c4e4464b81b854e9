// Removes a two-input element-wise layer that hands its variable operand through
// unchanged: adding or subtracting a constant 0, multiplying or dividing by a
// constant 1, raising to the constant power 1, where the constant does not widen the
// result's shape or change its element type. The operand and the output become one
// blob (a graph output keeps its name).
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class UselessEltwiseFuser : public LayerFuser {
public:
    UselessEltwiseFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "UselessEltwiseFuser"; }
    bool fuse(LayerPtr& layer) override;

private:
    // The no-op test of the pattern's "eltwise" node.
    bool isNoOp(const LayerPtr& layer) const;
};

}  // namespace nodra::core::fuse
