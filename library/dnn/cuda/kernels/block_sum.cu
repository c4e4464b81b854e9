// The row-sum kernel and launcher (block_sum.h); compiled in the float build only.
#include "dnn/cuda/kernels/block_sum.h"
#include "dnn/cuda/kernels/block_sum_items.h"
#include "dnn/cuda/kernels/device_block.cuh"

namespace nodra::dnn::cuda::kernels {

__global__ void RowSum(uint64_t rows, uint32_t cols, const float* __restrict__ source,
                       float* __restrict__ destination) {
    __shared__ float slots[kBlockSumSlots];
    const DeviceBlock block;
    for (uint64_t row = blockIdx.x; row < rows; row += gridDim.x)
        rowSumItem(block, slots, row, cols, source, destination);
}

cudaError_t launchRowSum(uint64_t rows, uint32_t cols, const float* source, float* destination) {
    if (rows == 0) return cudaSuccess;
    const uint64_t blocks = rows < kMaxGridBlocks ? rows : kMaxGridBlocks;
    RowSum<<<unsigned(blocks), kBlockThreads>>>(rows, cols, source, destination);
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
