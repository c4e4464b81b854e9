// The block of a running kernel, as the block-level items (<family>_items.h) use it:
// the thread's index, the block's size, a barrier and the warp shuffle. The host
// launchers pass host/block_emulator.h's EmulatedBlock instead.
#pragma once

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

struct DeviceBlock {
    __device__ unsigned thread() const { return threadIdx.x; }
    __device__ unsigned size() const { return blockDim.x; }
    __device__ void sync() const { __syncthreads(); }
    // __shfl_down_sync over the full warp.
    __device__ float shuffleDown(float value, unsigned delta) const {
        return __shfl_down_sync(0xffffffffu, value, delta);
    }
};

// The 64-bit grid-stride walk over n items:
//   for (uint64_t i = gridIndex(); i < n; i += gridStride())
__device__ inline uint64_t gridIndex() { return uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; }
__device__ inline uint64_t gridStride() { return uint64_t(gridDim.x) * blockDim.x; }

}  // namespace nodra::dnn::cuda::kernels
