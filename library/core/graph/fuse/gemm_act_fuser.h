// Absorbs an element-wise activation that reads a Gemm's or a MatMul's output into
// that layer: the layer keeps the activation and applies it to its result (a
// MatMul's after its folded scale and bias, which no pass folds in once it has an
// activation), through the packed product's epilogue as each element is stored
// when the activation has an inline form (Relu, LeakyRelu, Clip with constant
// bounds), else in a pass over the result; the activation layer leaves the graph.
// Only activations without extra inputs, and only on the CPU: the accelerator's
// products take no activation, so with an accelerator the graph keeps both layers.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class GemmActFuser : public LayerFuser {
public:
    GemmActFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "GemmActFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
