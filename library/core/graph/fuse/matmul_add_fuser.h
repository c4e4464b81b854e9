// Moves the addition of a constant bias that follows a matrix product into the
// product: Add(P(A, B), c) becomes P(A, B, c), which adds c to its result. It serves
// MatmulLayer and TransposeMatmulLayer (with B read unpermuted) whose B is a
// constant matrix; c must be a constant vector of the product's element type whose
// length is the number of output columns, so the addition neither broadcasts a
// different way nor widens the result. The product's output must feed only the Add
// and be no graph output.
//
// MatmulResidualFuser moves the addition of a computed blob of the product's own
// shape (the residual connection of an encoder layer, x + Linear(...)) into a
// MatmulLayer whose B is a constant matrix: Add(P(A, B[, c]), r) becomes P(A, B, c
// or none, r), which adds r after the bias, as the packed product's epilogue does.
// The product must have no fused activation (it would come before the addition),
// its output must feed only the Add and be no graph output. CPU only: with an
// accelerator in use the graph is left alone, since its GEMM has no addend.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class MatmulAddFuser : public LayerFuser {
public:
    MatmulAddFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "MatmulAddFuser"; }
    bool fuse(LayerPtr& layer) override;
};

class MatmulResidualFuser : public LayerFuser {
public:
    MatmulResidualFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "MatmulResidualFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
