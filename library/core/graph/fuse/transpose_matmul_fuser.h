// Removes the Transpose layers in front of a MatMul: a MatMul that reads one or both
// operands from Transposes becomes one TransposeMatmulLayer that reads the
// Transposes' inputs through their permutations, so the permuted tensors are never
// materialised. A Transpose qualifies when its permutation keeps the input's last
// axis among the last two, and its output feeds only the MatMul and is no graph
// output. The MatMul's factor and bias carry over to the new layer.
//
// The pass leaves accelerator instances alone: the new layer runs on the CPU only,
// and the Transpose and MatMul it replaces may run on the accelerator.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class TransposeMatmulFuser : public LayerFuser {
public:
    TransposeMatmulFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "TransposeMatmulFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
