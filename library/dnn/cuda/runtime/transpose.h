// The transposing copy of the CUDA module: permutes a stored tensor of up to four
// axes (innermost first) on the default stream, with the gather kernel when the
// innermost axis stays innermost and the 16 x 16 tile kernel otherwise. It serves the
// Transpose handle and the layout conversions of memories.
#pragma once

#include <array>
#include <cstdint>

#include "dnn/cuda/kernels/transpose_items.h"

namespace nodra::dnn::cuda {

// The records of a transpose of `extents` by `perm` (output axis k runs along input
// axis perm[k]; a permutation of 0..3).
struct TransposePlan {
    bool tiled;  // the tile kernel (perm[0] != 0)
    uint64_t count;
    kernels::TransposeStrides source;   // gather: input stride by output axis
    kernels::TransposeStrides strides;  // gather: the output's dense strides
    kernels::TransposeTiles tiles;
};
TransposePlan planTranspose(const std::array<uint32_t, 4>& extents,
                            const std::array<uint32_t, 4>& perm);

// Launches the plan's kernel from `input` to `output`; the launch status.
int runTranspose(const TransposePlan& plan, const float* input, float* output);
int runTranspose(const TransposePlan& plan, const __half* input, __half* output);

}  // namespace nodra::dnn::cuda
