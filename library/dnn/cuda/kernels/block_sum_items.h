// The block reduction, the one-dimensional float reduction of a block whose size is
// a multiple of the warp (the normalization and softmax families reduce with it: the
// block sum and the block maximum), and the row-sum item built on it. Block is
// DeviceBlock on the device and the host emulator's EmulatedBlock on the host, so both
// reduce in the same order:
//   1. each warp folds its 32 values by shuffle-down (offsets 16, 8, 4, 2, 1);
//   2. lane 0 of warp w stores the warp's result in slots[w];
//   3. warp 0 folds the slots the same way; every thread reads the total.
#pragma once

#include <cmath>

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// Slots of the cross-warp stage: one per warp of the largest block.
constexpr unsigned kBlockSumSlots = 32;

struct BlockSumOp {
    NODRA_HD float operator()(float a, float b) const { return a + b; }
};
// The larger of the two; a NaN operand gives the other (fmaxf).
struct BlockMaxOp {
    NODRA_HD float operator()(float a, float b) const { return fmaxf(a, b); }
};

template <class Block, class Op>
NODRA_HD inline float warpReduce(const Block& block, float value, Op op) {
    for (unsigned delta = kWarpThreads / 2; delta > 0; delta /= 2)
        value = op(value, block.shuffleDown(value, delta));
    return value;
}

// `op` (associative, with `identity` as its neutral value) over `value` of every
// thread of the block, returned to every thread, in the order above. Every thread of
// the block must call it (it holds barriers); `slots` is block-shared storage of
// kBlockSumSlots floats, free again when it returns.
template <class Block, class Op>
NODRA_HD inline float blockReduce(const Block& block, float* slots, float value, Op op,
                                  float identity) {
    const unsigned lane = block.thread() % kWarpThreads;
    const unsigned warp = block.thread() / kWarpThreads;
    value = warpReduce(block, value, op);
    if (lane == 0) slots[warp] = value;
    block.sync();
    if (warp == 0) {
        const unsigned warps = block.size() / kWarpThreads;
        value = warpReduce(block, lane < warps ? slots[lane] : identity, op);
        if (lane == 0) slots[0] = value;
    }
    block.sync();
    const float total = slots[0];
    block.sync();
    return total;
}

// The sum of `value` over the block (blockReduce).
template <class Block>
NODRA_HD inline float blockSum(const Block& block, float* slots, float value) {
    return blockReduce(block, slots, value, BlockSumOp{}, 0.0f);
}

// Row `row` of the rows x cols matrix at `source`, summed into destination[row].
template <class Block>
NODRA_HD inline void rowSumItem(const Block& block, float* slots, uint64_t row, uint32_t cols,
                                const float* source, float* destination) {
    const float* values = source + row * cols;
    float partial = 0.0f;
    for (uint32_t c = block.thread(); c < cols; c += block.size()) partial += values[c];
    const float total = blockSum(block, slots, partial);
    if (block.thread() == 0) destination[row] = total;
}

}  // namespace nodra::dnn::cuda::kernels
