// The block sum, the one-dimensional float reduction of a block whose size is a
// multiple of the warp (the normalization and softmax families reduce with it), and
// the row-sum item built on it. Block is DeviceBlock on the device and the host
// emulator's EmulatedBlock on the host, so both reduce in the same order:
//   1. each warp folds its 32 values by shuffle-down (offsets 16, 8, 4, 2, 1);
//   2. lane 0 of warp w stores the warp's sum in slots[w];
//   3. warp 0 folds the slots the same way; every thread reads the total.
#pragma once

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// Slots of the cross-warp stage: one per warp of the largest block.
constexpr unsigned kBlockSumSlots = 32;

template <class Block>
NODRA_HD inline float warpSum(const Block& block, float value) {
    for (unsigned delta = kWarpThreads / 2; delta > 0; delta /= 2)
        value += block.shuffleDown(value, delta);
    return value;
}

// The sum of `value` over the block, returned to every thread. Every thread of the
// block must call it (it holds barriers); `slots` is block-shared storage of
// kBlockSumSlots floats, free again when it returns.
template <class Block>
NODRA_HD inline float blockSum(const Block& block, float* slots, float value) {
    const unsigned lane = block.thread() % kWarpThreads;
    const unsigned warp = block.thread() / kWarpThreads;
    value = warpSum(block, value);
    if (lane == 0) slots[warp] = value;
    block.sync();
    if (warp == 0) {
        const unsigned warps = block.size() / kWarpThreads;
        value = warpSum(block, lane < warps ? slots[lane] : 0.0f);
        if (lane == 0) slots[0] = value;
    }
    block.sync();
    const float total = slots[0];
    block.sync();
    return total;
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
