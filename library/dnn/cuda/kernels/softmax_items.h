// The items of the softmax family: softmax or log-softmax along one axis in two
// passes. A tensor of n elements is viewed as outer x D x inner (D the extent of the
// axis, inner the product of the extents inside it); its n / D rows are the groups of
// D elements spaced inner apart, row r starting at (r / inner) * D * inner + r % inner.
//
// The prepare pass writes two statistics per row into `stats` (two elements of the
// build's type per row): the row's maximum m, and 1 / sum(exp(x - m)) for softmax or
// log(sum(exp(x - m))) for log-softmax. It runs one thread per row for short axes
// (softmaxRowItem) or one block per row (softmaxBlockRowItem, on the block
// reduction). The body pass writes every element from its row's statistics:
// r * exp(x - m), or (x - m) - logSum.
//
// Both builds compute in float (the half build widens its elements exactly and
// narrows the statistics and each result once). The maximum starts at the lowest
// finite float and ignores NaN (fmaxf); a row containing +inf or NaN becomes NaN. A
// row of only -inf has no finite maximum: its statistics are m = -inf with 1 / D
// (softmax: every element 1 / D) or -inf (log-softmax: every element -inf), as the
// CPU layer gives.
#pragma once

#include <cfloat>
#include <cmath>

#include "dnn/cuda/kernels/block_sum_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// The element index of element k of row r.
template <typename I>
NODRA_HD inline I softmaxIndex(I r, I k, I inner, I D) {
    return (r / inner) * (D * inner) + r % inner + k * inner;
}

// The statistics of a row from its maximum and its sum of exponentials.
template <typename E, typename I>
NODRA_HD inline void softmaxStore(E* stats, I r, float maximum, float sum, I D, int log) {
    if (sum == 0.0f) {  // only -inf in the row
        stats[2 * r] = fromFloat<E>(-INFINITY);
        stats[2 * r + 1] = fromFloat<E>(log ? -INFINITY : 1.0f / float(D));
        return;
    }
    stats[2 * r] = fromFloat<E>(maximum);
    stats[2 * r + 1] = fromFloat<E>(log ? logf(sum) : 1.0f / sum);
}

// Row r of the prepare pass on one thread.
template <typename E, typename I>
NODRA_HD inline void softmaxRowItem(I r, const E* input, I inner, I D, E* stats, int log) {
    float maximum = -FLT_MAX;
    for (I k = 0; k < D; ++k)
        maximum = fmaxf(maximum, toFloat(input[softmaxIndex(r, k, inner, D)]));
    float sum = 0.0f;
    for (I k = 0; k < D; ++k) sum += expf(toFloat(input[softmaxIndex(r, k, inner, D)]) - maximum);
    softmaxStore(stats, r, maximum, sum, D, log);
}

// Row r of the prepare pass on the whole block (every thread calls it; `slots` is
// block-shared storage of kBlockSumSlots floats). Thread t takes elements t,
// t + blockDim, ...; the block reduces the maximum, then the sum.
template <class Block, typename E, typename I>
NODRA_HD inline void softmaxBlockRowItem(const Block& block, float* slots, I r, const E* input,
                                         I inner, I D, E* stats, int log) {
    float partial = -FLT_MAX;
    for (I k = block.thread(); k < D; k += block.size())
        partial = fmaxf(partial, toFloat(input[softmaxIndex(r, k, inner, D)]));
    const float maximum = blockReduce(block, slots, partial, BlockMaxOp{}, -FLT_MAX);
    partial = 0.0f;
    for (I k = block.thread(); k < D; k += block.size())
        partial += expf(toFloat(input[softmaxIndex(r, k, inner, D)]) - maximum);
    const float sum = blockSum(block, slots, partial);
    if (block.thread() == 0) softmaxStore(stats, r, maximum, sum, D, log);
}

// Element i of the body pass (in place is safe: it reads element i before writing it).
template <typename E, typename I>
NODRA_HD inline void softmaxBodyItem(I i, I inner, I D, const E* input, const E* stats, E* output,
                                     int log) {
    const I r = (i / (D * inner)) * inner + i % inner;
    const float maximum = toFloat(stats[2 * r]);
    const float second = toFloat(stats[2 * r + 1]);
    const float x = toFloat(input[i]);
    float y;
    if (maximum == -INFINITY)
        y = second;
    else
        y = log ? (x - maximum) - second : second * expf(x - maximum);
    output[i] = fromFloat<E>(y);
}

}  // namespace nodra::dnn::cuda::kernels
