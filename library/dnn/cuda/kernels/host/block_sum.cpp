// The row-sum launcher on the host: each row's block runs on the block emulator.
#include <cstdio>

#include "dnn/cuda/kernels/block_sum.h"
#include "dnn/cuda/kernels/block_sum_items.h"
#include "dnn/cuda/kernels/host/block_emulator.h"

namespace nodra::dnn::cuda::kernels {

// Sums on the calling thread; with no rows it returns before any pointer is used.
cudaError_t launchRowSum(uint64_t rows, uint32_t cols, const float* source, float* destination) {
    if (rows == 0) return cudaSuccess;
    const uint64_t blocks = rows < kMaxGridBlocks ? rows : kMaxGridBlocks;
    const std::string fault =
        host::emulateGrid(static_cast<unsigned>(blocks), kBlockThreads,
                          kBlockSumSlots * sizeof(float), [&](const host::EmulatedBlock& block) {
                              float* slots = static_cast<float*>(block.shared());
                              // Rows beyond the block limit are shared out by stride: with a limit
                              // of 4 and 10 rows, block 1 takes rows 1, 5 and 9. The slots are
                              // filled only at the block's start, so later rows find what the
                              // previous one left.
                              for (uint64_t row = block.block(); row < rows; row += blocks)
                                  rowSumItem(block, slots, row, cols, source, destination);
                          });
    if (fault.empty()) return cudaSuccess;
    std::fprintf(stderr, "RowSum: %s\n", fault.c_str());
    return cudaErrorLaunchFailure;
}

}  // namespace nodra::dnn::cuda::kernels
