// Launchers of the binary element-wise family (eltwise_items.h), in both element
// types: n output elements of f(a, b) for the output's extents along d0 to d2 and
// the operands' stride records (eltwiseStrides); the launcher picks the access form
// from the two records (eltwiseForm).
#pragma once

#include <array>

#include "dnn/cuda/kernels/eltwise_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// The twelve operations, X(Name).
#define NODRA_CUDA_ELTWISE_OPS(X) \
    X(Sum)                        \
    X(Sub)                        \
    X(Prod)                       \
    X(Div)                        \
    X(Max)                        \
    X(Min)                        \
    X(Pow)                        \
    X(Equal)                      \
    X(Greater)                    \
    X(GreaterOrEqual)             \
    X(Less)                       \
    X(LessOrEqual)

#define NODRA_CUDA_ELTWISE_LAUNCHER(Name)                                                   \
    cudaError_t launchEltwise##Name##Forward(uint64_t n, float* output, const float* a,     \
                                             const float* b, const uint3* extents,          \
                                             const uint4* aStrides, const uint4* bStrides); \
    cudaError_t launchEltwise##Name##Forward(uint64_t n, __half* output, const __half* a,   \
                                             const __half* b, const uint3* extents,         \
                                             const uint4* aStrides, const uint4* bStrides);
NODRA_CUDA_ELTWISE_OPS(NODRA_CUDA_ELTWISE_LAUNCHER)
#undef NODRA_CUDA_ELTWISE_LAUNCHER

// Where: n output elements of x or y by the condition, all three broadcast by their
// stride records to the output's extents (w unused). No input may overlap the output.
cudaError_t launchWhereForward(uint64_t n, float* output, const float* condition, const float* x,
                               const float* y, const uint4* extents, const uint4* conditionStrides,
                               const uint4* xStrides, const uint4* yStrides);
cudaError_t launchWhereForward(uint64_t n, __half* output, const __half* condition, const __half* x,
                               const __half* y, const uint4* extents, const uint4* conditionStrides,
                               const uint4* xStrides, const uint4* yStrides);

// The stride record of an operand of extents e0 to e3 (d0 innermost): its dense
// strides, 0 along every axis of extent 1.
inline uint4 eltwiseStrides(const std::array<uint32_t, 4>& e) {
    uint4 strides;
    strides.x = e[0] != 1 ? 1 : 0;
    strides.y = e[1] != 1 ? e[0] : 0;
    strides.z = e[2] != 1 ? e[0] * e[1] : 0;
    strides.w = e[3] != 1 ? e[0] * e[1] * e[2] : 0;
    return strides;
}

}  // namespace nodra::dnn::cuda::kernels
