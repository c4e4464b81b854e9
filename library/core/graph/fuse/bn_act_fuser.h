// Absorbs an element-wise activation that reads a batch normalization's output into
// that layer, which applies it to each channel row as it computes it: one pass over
// the data instead of two (the pre-activation BatchNorm -> Relu of the pre-activation
// networks, whose normalization no convolution before it can take in). Only
// activations without extra inputs, only on the CPU (with an accelerator the graph
// keeps both layers), and not a normalization that ConvBnFuser or CaffeBnScaleFuser
// could still fold: those run earlier in the sweep and refuse a layer with an
// activation.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class BnActFuser : public LayerFuser {
public:
    BnActFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "BnActFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
