// Launcher of the row sums: destination[r] = the sum of row r of a rows x cols float
// matrix, one 512-thread block per row, each row reduced by blockSum
// (block_sum_items.h). Float build only.
#pragma once

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchRowSum(uint64_t rows, uint32_t cols, const float* source, float* destination);

}  // namespace nodra::dnn::cuda::kernels
