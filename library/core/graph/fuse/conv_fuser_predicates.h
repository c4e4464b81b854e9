// The predicates that the convolution and matrix-product fusion passes share.
#pragma once

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

// A ConvolutionLayer without a fused activation and without a fused Add.
bool isPlainConvolution(const LayerPtr& layer);

// An EltwiseLayer Add of exactly two inputs that weighs every input once (no
// coefficients other than 1).
bool isPlainTwoInputAdd(const LayerPtr& layer);

// isPlainTwoInputAdd of two different blobs, both computed (neither constant).
bool isAddOfTwoVariables(const Graph& graph, const LayerPtr& layer);

}  // namespace nodra::core::fuse
