// Folds an inference-mode batch normalization that reads a convolution's output into
// the convolution's weight and bias: with f = scale / sqrt(var + epsilon) per output
// channel o, weight'[o] = weight[o] * f[o] and bias'[o] = (bias[o] - mean[o]) * f[o] +
// beta[o] (bias 0 when the convolution had none; it gains one). The convolution then
// writes the batch normalization's output blob and the batch normalization is
// removed.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class ConvBnFuser : public LayerFuser {
public:
    ConvBnFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "ConvBnFuser"; }
    bool fuse(LayerPtr& layer) override;
};

// A BatchNormLayer of the ONNX layout (data, scale, bias, mean, variance) using its
// stored statistics, with one output and constant parameters in inputs 1 to 4.
bool isInferenceBatchNorm(const LayerFuser& fuser, const LayerPtr& layer);

}  // namespace nodra::core::fuse
