// Moves a batch normalization with a clamp (BatchNorm -> Relu or Clip, after
// BnActFuser) into the 1x1 convolution that alone reads its result: the
// convolution then reads the normalization's input and applies the normalization
// as it packs it (the pre-activation bottlenecks and transitions of DenseNet), so
// the map is read once and no normalized copy is written. The factors are those
// BatchNormLayer computes; the convolution's algorithm applies them with the same
// operations, or the layer runs the normalization's loop itself where the
// algorithm's plan cannot (the same bits either way). Only the ONNX form with
// constant parameters, a convolution of kernel 1, stride 1, no pads, dilation 1 and
// one group whose data input is the normalization's output, and only on the CPU.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class BnConvFuser : public LayerFuser {
public:
    BnConvFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "BnConvFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
