// Folds an element-wise multiplication of a convolution's output by a constant into
// the convolution's weight and bias, when the constant is a scalar or holds one value
// per output channel ([1, C, 1, ...] or [C, 1, ...]): output channel o of the weight
// and the bias is multiplied by the constant's value for o. The convolution then
// writes the multiplication's output blob and the multiplication is removed.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class ConvMulFuser : public LayerFuser {
public:
    ConvMulFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "ConvMulFuser"; }
    bool fuse(LayerPtr& layer) override;
};

// An EltwiseLayer of that mode with exactly two inputs, one output and no Caffe
// coefficients, one of whose inputs is a constant.
bool isBinaryEltwiseWithConstant(const LayerFuser& fuser, const LayerPtr& layer, int32_t mode);

}  // namespace nodra::core::fuse
