// Folds a constant zero Pad of the spatial axes into the convolution that alone reads
// the padded tensor: the Pad's spatial pads are added to the convolution's own pads
// and the convolution reads the Pad's input.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class PadConvFuser : public LayerFuser {
public:
    PadConvFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "PadConvFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
