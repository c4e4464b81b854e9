// Folds an Unsqueeze that puts back the axes a reduction with keepdims false removed
// into the reduction: one reduction of the same mode with keepdims true.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class ReduceAnyFuser : public LayerFuser {
public:
    ReduceAnyFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "ReduceAnyFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
