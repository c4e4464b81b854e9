// Launchers of the activation family (activation_items.h), in both element types,
// and of the unary math functions.
// Each maps n elements of the input to the output (which may be the input itself;
// it must not overlap the PRelu slope or the Clip bounds). Coefficients arrive in the
// element type: the half module narrows its float attributes first. Clip reads
// element 0 of each bound memory; its two extents records are forwarded and unused.
// PRelu takes the output's extents along d0 to d2 and the slope's stride record
// (preluSlopeStrides).
#pragma once

#include <array>

#include "dnn/cuda/kernels/activation_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

#define NODRA_CUDA_ACTIVATION_LAUNCHERS(E)                                                        \
    cudaError_t launchCeluForward(uint64_t n, const E* input, E* output, E alpha);                \
    cudaError_t launchClipForward(uint64_t n, const E* input, E* output,                          \
                                  const uint4* inputExtents, const uint4* outputExtents,          \
                                  const E* lower, const E* upper);                                \
    cudaError_t launchErfForward(uint64_t n, const E* input, E* output);                          \
    cudaError_t launchGeluForward(uint64_t n, const E* input, E* output);                         \
    cudaError_t launchHardSigmoidForward(uint64_t n, const E* input, E* output, E alpha, E beta); \
    cudaError_t launchHardSwishForward(uint64_t n, const E* input, E* output);                    \
    cudaError_t launchLeakyReluForward(uint64_t n, E* input, E alpha, E* output);                 \
    cudaError_t launchParameterizedReluForward(                                                   \
        uint64_t n, E* input, E* slope, const uint3* extents, const uint4* strides, E* output);   \
    cudaError_t launchSeluForward(uint64_t n, const E* input, E* output, E negative, E positive); \
    cudaError_t launchSigmoidMulForward(uint64_t n, const E* input, E* output);                   \
    cudaError_t launchSoftplusForward(uint64_t n, const E* input, E* output);                     \
    cudaError_t launchSoftplusTanhMulForward(uint64_t n, const E* input, E* output);              \
    cudaError_t launchSoftsignForward(uint64_t n, const E* input, E* output);                     \
    cudaError_t launchThresholdedReluForward(uint64_t n, const E* input, E* output, E alpha);
// The eight unary math functions, X(Name): launchEltwise<Name>Forward(n, output,
// input), the output first (it may be the input).
#define NODRA_CUDA_UNARY_MATH(X) X(Abs) X(Cos) X(Exp) X(Log) X(Neg) X(Reciprocal) X(Sin) X(Sqrt)
#define NODRA_CUDA_UNARY_LAUNCHER(Name)                                                \
    cudaError_t launchEltwise##Name##Forward(uint64_t n, float* output, float* input); \
    cudaError_t launchEltwise##Name##Forward(uint64_t n, __half* output, __half* input);
NODRA_CUDA_UNARY_MATH(NODRA_CUDA_UNARY_LAUNCHER)
#undef NODRA_CUDA_UNARY_LAUNCHER

NODRA_CUDA_ACTIVATION_LAUNCHERS(float)
NODRA_CUDA_ACTIVATION_LAUNCHERS(__half)
#undef NODRA_CUDA_ACTIVATION_LAUNCHERS

// The PRelu slope stride record from the output's and the slope's extents (d0
// innermost): along each axis the slope's dense stride where the extents agree, 0
// where the slope is broadcast.
inline uint4 preluSlopeStrides(const std::array<uint32_t, 4>& output,
                               const std::array<uint32_t, 4>& slope) {
    uint4 strides;
    strides.x = output[0] == slope[0] ? 1 : 0;
    strides.y = output[1] == slope[1] ? slope[0] : 0;
    strides.z = output[2] == slope[2] ? slope[0] * slope[1] : 0;
    strides.w = output[3] == slope[3] ? slope[0] * slope[1] * slope[2] : 0;
    return strides;
}

}  // namespace nodra::dnn::cuda::kernels
