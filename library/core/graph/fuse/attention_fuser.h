// Replaces scaled dot-product attention written as separate layers,
//   product(Q, K) -> [Add(mask)] -> Softmax(axis -1) -> product(., V),
// by one AttentionLayer, or by one TransposeAttentionLayer when a product is a
// TransposeMatmulLayer (its permutations move into the new layer); on the CPU a
// Transpose that is the only reader of the result and keeps its last axis joins
// the TransposeAttentionLayer as its output permutation. The scale is the
// query-key product's factor (MatmulMulFuser folds a Mul or Div after it there).
// Only ONNX models of opset 13 or later are rewritten. Chains whose rewrite would
// change the result are left alone: a log-softmax, a product with a bias, a value
// product with a transposed left operand or a factor other than 1, and a mask that
// would widen the scores.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class AttentionFuser : public LayerFuser {
public:
    AttentionFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "AttentionFuser"; }
    bool fuse(LayerPtr& layer) override;
};

// On the CPU, a Transpose whose every reader is a Gather of one fixed index along
// the first axis, each of them read only as the query, key or value operands of
// TransposeAttentionLayers: the layers read the Transpose's input in place, each
// operand as its slice (TransposeAttentionLayer::readLeadingSlice), and the Transpose
// and the Gathers go. This is the stacked query-key-value projection of a vision
// transformer block, Transpose(2, 0, 3, 1, 4) of (batch, token, 3, heads, depth) and
// its three slices. Left alone: a Transpose or Gather output that is a graph output,
// a composed permutation that moves X's last axis out of the operand's last two, a
// slice also read elsewhere.
class AttentionSliceFuser : public LayerFuser {
public:
    AttentionSliceFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "AttentionSliceFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
