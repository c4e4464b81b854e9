// Fusion passes for tests of the fusion machinery.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::test {

// Removes a multiplication by the constant scalar 1 (EltwiseLayer Mul with exactly
// one constant input): its variable input and its output become one blob, the
// output's name surviving when it is a graph output. A multiplication that takes a
// graph input straight to a graph output is left alone.
class MulByOneRemover : public core::fuse::LayerFuser {
public:
    MulByOneRemover(core::Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "MulByOneRemover"; }
    bool fuse(core::fuse::LayerPtr& layer) override;
};

}  // namespace nodra::test
