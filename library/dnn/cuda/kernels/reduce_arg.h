// Launchers of the arg-reduction family (reduce_arg_items.h), in both element types:
// ArgMax or ArgMin along an axis of extent D for the extents record A = {inner, 1,
// outer} and the strides record B = {1, inner, inner * D} of the input, A.x * A.z
// outputs. An innermost axis (A.x = 1) takes one block per output (32 threads below
// 512 elements, else 512), any other one thread per output.
#pragma once

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

#define NODRA_CUDA_REDUCE_ARG_LAUNCHER(Name)                                                      \
    cudaError_t launchReduceArg##Name##Forward(float* output, const float* input, const uint3* A, \
                                               const uint3* B, unsigned D, bool selectLast);      \
    cudaError_t launchReduceArg##Name##Forward(__half* output, const __half* input,               \
                                               const uint3* A, const uint3* B, unsigned D,        \
                                               bool selectLast);
NODRA_CUDA_REDUCE_ARG_LAUNCHER(Max)
NODRA_CUDA_REDUCE_ARG_LAUNCHER(Min)
#undef NODRA_CUDA_REDUCE_ARG_LAUNCHER

// The threads of a block of the innermost-axis kernel.
constexpr unsigned reduceArgBlockThreads(unsigned D) {
    return D >= kBlockThreads ? kBlockThreads : 32;
}

}  // namespace nodra::dnn::cuda::kernels
