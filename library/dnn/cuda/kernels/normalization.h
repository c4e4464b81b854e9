// Launchers of the normalization family (normalization_items.h), in both element
// types: batch normalization (bias may be null) over n elements; layer normalization
// of `rows` contiguous rows, one block of rowBlockThreads threads per row (mean, rstd
// and bias may be null); root-mean-square normalization over the slot records of
// rmsSlots, one thread per kept position, or one 32-thread block per kept position
// when the innermost slot is normalized (rmsUsesBlockKernel); channel-last instance
// normalization of rank 3 or 4 over the stored extents S, one block of
// rowBlockThreads(rows, warp) threads per (image, channel) pair into `work` (N * C
// factors, then N * C shifts), then an element pass; Normalize of `groups` groups of
// `size` elements, one block of a warp per group into `stats` (2 floats per group),
// then an element pass. Nothing is launched for no work.
#pragma once

#include <array>

#include "dnn/cuda/kernels/launch.h"
#include "dnn/cuda/kernels/normalization_items.h"

namespace nodra::dnn::cuda::kernels {

#define NODRA_CUDA_NORMALIZATION_LAUNCHERS(E)                                                     \
    cudaError_t launchBatchNormalizationForward(uint64_t n, const E* input, const E* mean,        \
                                                const E* multiplier, const E* bias,               \
                                                uint32_t inner, uint32_t channels, E* output);    \
    cudaError_t launchLayerNormalizationForward(uint64_t rows, uint32_t rowLength, float epsilon, \
                                                E* output, E* mean, E* rstd, const E* input,      \
                                                const E* scale, const E* bias);                   \
    cudaError_t launchRootMeanSquareNormalizationForward(E* output, const E* input,               \
                                                         const uint4* kept, const uint4* strides, \
                                                         const uint4* norm, float epsilon);       \
    cudaError_t launchInstanceNormalizationNHWC(                                                  \
        uint64_t n, E* output, const E* input, const E* beta, const E* gamma, const uint4* S,     \
        int rank, uint32_t warp, float epsilon, float* work);                                     \
    cudaError_t launchNormalizeForward(uint64_t groups, uint64_t size, uint32_t warp,             \
                                       const NormalizeRecord* record, const E* input, E* output,  \
                                       float* stats);
NODRA_CUDA_NORMALIZATION_LAUNCHERS(float)
NODRA_CUDA_NORMALIZATION_LAUNCHERS(__half)
#undef NODRA_CUDA_NORMALIZATION_LAUNCHERS

// The threads of a block of the block RMS kernel (layer normalization takes
// rowBlockThreads(rowLength, kWarpThreads)).
constexpr unsigned kRmsBlockThreads = kWarpThreads;

inline bool rmsUsesBlockKernel(const uint4& kept) { return kept.x == 1; }

// The slot records of a root-mean-square normalization of the logical dims (W, H, C,
// N) over the axes of `mask` (bit 0 W): neighbouring axes of one kind (or of extent
// 1) merge into one slot, innermost first; unused slots are extents 1, stride 0.
struct RmsSlots {
    uint4 kept, strides, norm;
};
inline RmsSlots rmsSlots(const std::array<uint32_t, 4>& dims, uint32_t mask) {
    uint32_t kept[4], norm[4], stride[4] = {1, 0, 0, 0};
    for (uint32_t a = 0; a < 4; ++a) {
        const bool normalized = (mask >> a) & 1u;
        kept[a] = normalized ? 1 : dims[a];
        norm[a] = normalized ? dims[a] : 1;
    }
    uint32_t j = 0;
    for (uint32_t a = 1; a < 4; ++a) {
        if (kept[j] * kept[a] == 1 || norm[j] * norm[a] == 1) {
            kept[j] *= kept[a];
            norm[j] *= norm[a];
        } else {
            stride[j + 1] = stride[j] * kept[j] * norm[j];
            kept[j + 1] = kept[a];
            norm[j + 1] = norm[a];
            ++j;
        }
    }
    for (uint32_t k = j + 1; k < 4; ++k) kept[k] = norm[k] = 1, stride[k] = 0;
    return {{kept[0], kept[1], kept[2], kept[3]},
            {stride[0], stride[1], stride[2], stride[3]},
            {norm[0], norm[1], norm[2], norm[3]}};
}

}  // namespace nodra::dnn::cuda::kernels
