// Folds a multiplication or division by a constant scalar that follows a matrix
// product into the product's factor: P -> Mul(c) becomes P with scale * c, and
// P -> Div(c) P with scale / c. It serves MatmulLayer and TransposeMatmulLayer
// without a bias, and EinsumLayer. The constant must hold exactly one element, have the product's
// element type (float32 or float16) and must not widen the product's shape; the
// product's output must feed only the Mul or Div and be no graph output.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class MatmulMulFuser : public LayerFuser {
public:
    MatmulMulFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "MatmulMulFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
