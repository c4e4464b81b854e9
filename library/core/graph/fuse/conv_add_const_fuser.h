// Folds an element-wise addition of a per-output-channel constant ([1, C, 1, ...] or
// [C, 1, ...]) to a convolution's output into the convolution's bias, giving the
// convolution a bias when it has none. The convolution then writes the addition's
// output blob and the addition is removed. The weight is not touched.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class ConvAddConstFuser : public LayerFuser {
public:
    ConvAddConstFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "ConvAddConstFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
