// Launchers of the channel family (channel_items.h), in both element types:
// ConcatForward (one input into its slab of the output), OnnxSplitForward (one slab of
// the input into one output), OnnxSplitN3Forward (the input into three equal parts in
// one pass), ScaleForward (bias null: none) and InnerProductForward (bias null: none).
// The first argument is the kernel's own item count (the input's for Concat and the
// three-way split, the output's otherwise; the inner product's is n * m). Inputs and
// outputs must not overlap, except Scale's, which may run in place.
#pragma once

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

#define NODRA_CUDA_CHANNEL_LAUNCHERS(E)                                                            \
    cudaError_t launchConcatForward(uint64_t n, const E* input, uint32_t innerSize,                \
                                    uint32_t inputBlock, uint32_t outputBlock,                     \
                                    uint32_t axisOffset, E* output);                               \
    cudaError_t launchOnnxSplitForward(uint64_t n, const E* input, E* output, uint32_t slabOffset, \
                                       uint32_t inputBlock, uint32_t outputBlock);                 \
    cudaError_t launchOnnxSplitN3Forward(uint64_t n, const E* input, E* first, E* second,          \
                                         E* third, uint32_t inputBlock, uint32_t extent,           \
                                         uint32_t innerSize);                                      \
    cudaError_t launchScaleForward(uint64_t n, const E* input, const E* factors, const E* bias,    \
                                   uint32_t channels, uint32_t inner, E* output);                  \
    cudaError_t launchInnerProductForward(uint32_t n, uint32_t m, uint32_t k, const E* input,      \
                                          const E* weights, const E* bias, E* output);
NODRA_CUDA_CHANNEL_LAUNCHERS(float)
NODRA_CUDA_CHANNEL_LAUNCHERS(__half)
#undef NODRA_CUDA_CHANNEL_LAUNCHERS

}  // namespace nodra::dnn::cuda::kernels
