// Folds a constant zero Pad of the attribute form (opset below 11) on the spatial
// axes into the unpadded average pooling that alone reads the padded tensor: the
// pooling takes the pads and counts the padded zeros in its averages. Max and Lp
// pooling are left alone.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class PadPoolFuser : public LayerFuser {
public:
    PadPoolFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "PadPoolFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
