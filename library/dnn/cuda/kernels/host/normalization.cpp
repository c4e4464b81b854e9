// The normalization launchers on the host: batch normalization and the per-thread
// RMS kernel loop over their items, layer normalization and the block RMS kernel run
// each block on the block emulator.
#include <cstdio>
#include <string>

#include "dnn/cuda/kernels/host/block_emulator.h"
#include "dnn/cuda/kernels/normalization.h"
#include "dnn/cuda/kernels/normalization_items.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// Runs `item(block, slots, i)` for i < count, one emulated block per i (at most
// kMaxGridBlocks, block-stride beyond).
template <typename Item>
cudaError_t emulateRows(const char* kernel, uint64_t count, unsigned threads, const Item& item) {
    // The number of blocks is the smaller of the count and the grid limit. The callers below
    // return early on an empty count, so at least one block runs.
    const uint64_t blocks = count < kMaxGridBlocks ? count : kMaxGridBlocks;
    // Each block gets shared memory for kBlockSumSlots floats. The emulator reports trouble as
    // text, and an empty string means that the grid ran through.
    const std::string fault =
        host::emulateGrid(unsigned(blocks), threads, kBlockSumSlots * sizeof(float),
                          [&](const host::EmulatedBlock& block) {
                              float* slots = static_cast<float*>(block.shared());
                              // Each block starts at its own number and steps by the number of
                              // blocks, so each i belongs to exactly one block. With 10 rows and a
                              // limit of 4, block 1 would take rows 1, 5 and 9. The slots are
                              // reused from row to row, so an item must not expect them to be
                              // fresh.
                              for (uint64_t i = block.block(); i < count; i += blocks)
                                  item(block, slots, i);
                          });
    if (fault.empty()) return cudaSuccess;
    // The text goes to stderr with the kernel's name, since the status code alone cannot carry it.
    std::fprintf(stderr, "%s: %s\n", kernel, fault.c_str());
    return cudaErrorLaunchFailure;
}

// Needs no emulated block, because each item is computed on its own from the given mean and
// multiplier.
template <typename E>
cudaError_t batchNorm(uint64_t n, const E* input, const E* mean, const E* multiplier, const E* bias,
                      uint32_t inner, uint32_t channels, E* output) {
    for (uint64_t i = 0; i < n; ++i)
        batchNormItem(i, input, mean, multiplier, bias, inner, channels, output);
    return cudaSuccess;
}

template <typename E>
cudaError_t layerNorm(uint64_t rows, uint32_t rowLength, float epsilon, E* output, E* mean, E* rstd,
                      const E* input, const E* scale, const E* bias) {
    // With no rows or empty rows nothing is written, neither the output nor mean and rstd.
    if (rows == 0 || rowLength == 0) return cudaSuccess;
    // One emulated row is one row of the input, and the thread count of its block is derived from
    // the row length.
    return emulateRows("LayerNormalizationForward", rows, rowBlockThreads(rowLength, kWarpThreads),
                       [&](const host::EmulatedBlock& block, float* slots, uint64_t row) {
                           layerNormRowItem(block, slots, row, rowLength, epsilon, output, mean,
                                            rstd, input, scale, bias);
                       });
}

// Computes one value per kept position, by one of two kernels chosen from the kept extents.
template <typename E>
cudaError_t rms(E* output, const E* input, const uint4* kept, const uint4* strides,
                const uint4* norm, float epsilon) {
    // The cast on the first factor makes the whole product 64 bits wide, as the multiplication
    // runs from left to right.
    const uint64_t positions = uint64_t(kept->x) * kept->y * kept->z * kept->w;
    if (positions == 0 || norm->x * norm->y * norm->z * norm->w == 0) return cudaSuccess;
    // The plain loop calls rmsItem for each position in turn; the block form below instead spreads
    // one position over the kRmsBlockThreads threads of a block.
    if (!rmsUsesBlockKernel(*kept)) {
        for (uint64_t p = 0; p < positions; ++p)
            rmsItem(p, output, input, *kept, *strides, *norm, epsilon);
        return cudaSuccess;
    }
    return emulateRows("RootMeanSquareNormalizationInnerSize1Forward", positions, kRmsBlockThreads,
                       [&](const host::EmulatedBlock& block, float* slots, uint64_t p) {
                           rmsBlockItem(block, slots, p, output, input, *kept, *strides, *norm,
                                        epsilon);
                       });
}

// Works in two passes: the first fills work with two floats for each pair, the second reads them
// to produce the n output items. The work buffer is float for both element types.
template <typename E>
cudaError_t instanceNormNhwc(uint64_t n, E* output, const E* input, const E* beta, const E* gamma,
                             const uint4* S, int rank, uint32_t warp, float epsilon, float* work) {
    const InstanceNormGeometry g = instanceNormGeometry(*S, rank);
    // The buffer is laid out as two runs of this length. With inner 3 and outer 2 there are 6
    // pairs, so the second run starts at work + 6 and 12 floats are needed.
    const uint32_t pairs = g.inner * g.outer;
    if (n == 0 || pairs == 0) return cudaSuccess;
    const cudaError_t status =
        emulateRows("InstanceNormalizationNHWCPairs", pairs, rowBlockThreads(g.rows, warp),
                    [&](const host::EmulatedBlock& block, float* slots, uint64_t p) {
                        instanceNormPairItem(block, slots, uint32_t(p), *S, rank, input, gamma,
                                             beta, epsilon, work, work + pairs);
                    });
    // The second pass depends on complete results in work, so a failed first pass ends the call
    // before any output is written.
    if (status != cudaSuccess) return status;
    // The two runs are passed in the opposite order from the first pass, second run first. Both
    // are float pointers, so a mix-up would compile and silently exchange the values.
    for (uint64_t i = 0; i < n; ++i)
        instanceNormBodyItem(i, output, *S, rank, work + pairs, work, input);
    return cudaSuccess;
}

// Also has two passes: each group is first reduced into stats by one emulated block of warp
// threads, then each item is computed from its input and those stats.
template <typename E>
cudaError_t normalize(uint64_t groups, uint64_t size, uint32_t warp, const NormalizeRecord* record,
                      const E* input, E* output, float* stats) {
    if (groups == 0 || size == 0) return cudaSuccess;
    const cudaError_t status =
        emulateRows("NormalizePrepare", groups, warp,
                    [&](const host::EmulatedBlock& block, float* slots, uint64_t g) {
                        normalizeGroupItem(block, slots, g, size, *record, input, stats);
                    });
    // Returning here keeps the body from reading stats that were not completely filled.
    if (status != cudaSuccess) return status;
    // The body covers groups * size items and gets the size, from which an item number can be
    // related to its group.
    for (uint64_t i = 0; i < groups * size; ++i)
        normalizeBodyItem(i, size, *record, input, stats, output);
    return cudaSuccess;
}

}  // namespace

// Defines the family's five launchers for one element type. The instance normalization launcher
// takes beta before gamma, whereas the pair item takes gamma first; instanceNormNhwc does the
// reordering, so the launcher must forward them as they come.
#define NODRA_CUDA_NORMALIZATION_HOST(E)                                                          \
    cudaError_t launchBatchNormalizationForward(uint64_t n, const E* input, const E* mean,        \
                                                const E* multiplier, const E* bias,               \
                                                uint32_t inner, uint32_t channels, E* output) {   \
        return batchNorm(n, input, mean, multiplier, bias, inner, channels, output);              \
    }                                                                                             \
    cudaError_t launchLayerNormalizationForward(uint64_t rows, uint32_t rowLength, float epsilon, \
                                                E* output, E* mean, E* rstd, const E* input,      \
                                                const E* scale, const E* bias) {                  \
        return layerNorm(rows, rowLength, epsilon, output, mean, rstd, input, scale, bias);       \
    }                                                                                             \
    cudaError_t launchRootMeanSquareNormalizationForward(E* output, const E* input,               \
                                                         const uint4* kept, const uint4* strides, \
                                                         const uint4* norm, float epsilon) {      \
        return rms(output, input, kept, strides, norm, epsilon);                                  \
    }                                                                                             \
    cudaError_t launchInstanceNormalizationNHWC(                                                  \
        uint64_t n, E* output, const E* input, const E* beta, const E* gamma, const uint4* S,     \
        int rank, uint32_t warp, float epsilon, float* work) {                                    \
        return instanceNormNhwc(n, output, input, beta, gamma, S, rank, warp, epsilon, work);     \
    }                                                                                             \
    cudaError_t launchNormalizeForward(uint64_t groups, uint64_t size, uint32_t warp,             \
                                       const NormalizeRecord* record, const E* input, E* output,  \
                                       float* stats) {                                            \
        return normalize(groups, size, warp, record, input, output, stats);                       \
    }
// Both sets are needed because the templates above are local to this file and callers can only
// reach the overloads.
NODRA_CUDA_NORMALIZATION_HOST(float)
NODRA_CUDA_NORMALIZATION_HOST(__half)
#undef NODRA_CUDA_NORMALIZATION_HOST

}  // namespace nodra::dnn::cuda::kernels
