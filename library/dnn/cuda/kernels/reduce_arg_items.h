// The items of the arg-reduction family: for every output i (inner index i % A.x,
// outer index i / A.x) the index k in [0, D) of the largest (ArgMax) or smallest
// (ArgMin) of input[(i % A.x) * B.x + (i / A.x) * B.z + k * B.y], written to
// output[i] in the element type (rounded to nearest: exact up to 2^24 in float, 2048
// in half). Ties go to the first index, or with selectLast to the last one.
// Comparisons are ordered: a NaN candidate never replaces the best value and a NaN
// best value is never replaced (a NaN at index 0 gives 0). An empty axis (D = 0)
// writes 0 without reading.
//
// reduceArgItem walks the axis on one thread (the axis is not innermost);
// reduceArgBlockItem shares a contiguous axis among a block's threads, which combine
// their candidates by a halving tree in shared memory (a power-of-two block).
#pragma once

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// Whether candidate v replaces best value b (widening a half keeps its order).
template <bool Max, bool Last>
NODRA_HD inline bool argReplaces(float b, float v) {
    if (Max) return Last ? b <= v : b < v;
    return Last ? b >= v : b > v;
}

template <bool Max, bool Last, typename E>
NODRA_HD inline void reduceArgItem(uint64_t i, const uint3& A, const uint3& B, unsigned D,
                                   E* output, const E* input) {
    unsigned index = 0;
    if (D != 0) {
        const E* row = input + (i % A.x) * B.x + (i / A.x) * B.z;
        float best = toFloat(row[0]);
        for (unsigned k = 1; k < D; ++k) {
            const float v = toFloat(row[uint64_t(k) * B.y]);
            if (argReplaces<Max, Last>(best, v)) best = v, index = k;
        }
    }
    output[i] = fromFloat<E>(float(index));
}

// Output o over the contiguous row at input + o * rowStride, on the whole block
// (every thread calls it). `values` and `indices` are block-shared, one slot per
// thread.
template <bool Max, bool Last, class Block, typename E>
NODRA_HD inline void reduceArgBlockItem(const Block& block, float* values, unsigned* indices,
                                        uint64_t o, uint64_t rowStride, unsigned D, E* output,
                                        const E* input) {
    const unsigned t = block.thread();
    float best = 0.0f;
    unsigned index = 0;
    if (D != 0) {
        const E* row = input + o * rowStride;
        best = toFloat(row[0]);
        for (unsigned k = t; k < D; k += block.size()) {
            const float v = toFloat(row[k]);
            if (argReplaces<Max, Last>(best, v)) best = v, index = k;
        }
    }
    values[t] = best;
    indices[t] = index;
    for (unsigned s = block.size() / 2; s > 0; s /= 2) {
        block.sync();
        if (t < s) {
            const float a = values[t], c = values[t + s];
            const unsigned ia = indices[t], ic = indices[t + s];
            if (a == c) {
                indices[t] = (Last ? ia >= ic : ia <= ic) ? ia : ic;
            } else if (Max ? a < c : a > c) {
                values[t] = c;
                indices[t] = ic;
            }
        }
    }
    block.sync();
    if (t == 0) output[o] = fromFloat<E>(float(indices[0]));
    block.sync();
}

}  // namespace nodra::dnn::cuda::kernels
