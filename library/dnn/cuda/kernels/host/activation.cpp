// The activation family's launchers on the host: each loops over the items, in both
// element types. Clip reads its bounds once, as each device thread does.
#include "dnn/cuda/kernels/activation.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// The loop behind the launchers that need nothing but an input, an output and an operator. It runs
// on the calling thread in ascending order, so the work is finished when the status is returned.
// Attributes travel inside `op`: a plain operator is passed as ErfOp{}, one with a parameter as
// CeluOp<E>{alpha}, and the loop is the same for both.
template <typename E, typename Op>
cudaError_t activation(uint64_t n, const E* input, E* output, const Op& op) {
    // The index has the 64-bit type of n, so a count above 4294967295 does not wrap. With n = 0
    // the body is not entered and neither pointer is used.
    for (uint64_t i = 0; i < n; ++i) activationItem(i, input, output, op);
    // There is no failure path here: success is the single status this helper can give, also for
    // an empty run.
    return cudaSuccess;
}

}  // namespace

// Defines the launchers for one element type E; the expansions for float and __half at the end of
// the file make them overloads. Clip tests n before it dereferences `lower` and `upper`, so an
// empty run does not touch the bounds, and its two uint4 pointers are ignored. Parameterized ReLU
// has its own loop because an item also needs the slope, extents and strides, which are
// dereferenced inside the loop and so not at all when n = 0. Argument order varies: LeakyRelu
// takes alpha before the output, the others shown with attributes take them after it.
#define NODRA_CUDA_ACTIVATION_HOST(E)                                                              \
    cudaError_t launchCeluForward(uint64_t n, const E* input, E* output, E alpha) {                \
        return activation(n, input, output, CeluOp<E>{alpha});                                     \
    }                                                                                              \
    cudaError_t launchClipForward(uint64_t n, const E* input, E* output, const uint4*,             \
                                  const uint4*, const E* lower, const E* upper) {                  \
        if (n == 0) return cudaSuccess;                                                            \
        return activation(n, input, output, ClipOp<E>{*lower, *upper});                            \
    }                                                                                              \
    cudaError_t launchErfForward(uint64_t n, const E* input, E* output) {                          \
        return activation(n, input, output, ErfOp{});                                              \
    }                                                                                              \
    cudaError_t launchGeluForward(uint64_t n, const E* input, E* output) {                         \
        return activation(n, input, output, GeluOp{});                                             \
    }                                                                                              \
    cudaError_t launchHardSigmoidForward(uint64_t n, const E* input, E* output, E alpha, E beta) { \
        return activation(n, input, output, HardSigmoidOp<E>{alpha, beta});                        \
    }                                                                                              \
    cudaError_t launchHardSwishForward(uint64_t n, const E* input, E* output) {                    \
        return activation(n, input, output, HardSwishOp{});                                        \
    }                                                                                              \
    cudaError_t launchLeakyReluForward(uint64_t n, E* input, E alpha, E* output) {                 \
        return activation(n, input, output, LeakyReluOp<E>{alpha});                                \
    }                                                                                              \
    cudaError_t launchParameterizedReluForward(                                                    \
        uint64_t n, E* input, E* slope, const uint3* extents, const uint4* strides, E* output) {   \
        for (uint64_t i = 0; i < n; ++i) preluItem(i, input, slope, *extents, *strides, output);   \
        return cudaSuccess;                                                                        \
    }                                                                                              \
    cudaError_t launchSeluForward(uint64_t n, const E* input, E* output, E negative, E positive) { \
        return activation(n, input, output, SeluOp<E>{negative, positive});                        \
    }                                                                                              \
    cudaError_t launchSigmoidMulForward(uint64_t n, const E* input, E* output) {                   \
        return activation(n, input, output, SigmoidMulOp{});                                       \
    }                                                                                              \
    cudaError_t launchSoftplusForward(uint64_t n, const E* input, E* output) {                     \
        return activation(n, input, output, SoftplusOp{});                                         \
    }                                                                                              \
    cudaError_t launchSoftplusTanhMulForward(uint64_t n, const E* input, E* output) {              \
        return activation(n, input, output, SoftplusTanhMulOp{});                                  \
    }                                                                                              \
    cudaError_t launchSoftsignForward(uint64_t n, const E* input, E* output) {                     \
        return activation(n, input, output, SoftsignOp{});                                         \
    }                                                                                              \
    cudaError_t launchThresholdedReluForward(uint64_t n, const E* input, E* output, E alpha) {     \
        return activation(n, input, output, ThresholdedReluOp<E>{alpha});                          \
    }
// Defines both overloads of one unary launcher, float and __half, in a single expansion, so it
// needs no element type argument. The public order is output first, then input, while activation
// takes input first; the swap happens in the call, and since both are plain E pointers here, a
// mix-up would still need care to spot. Name is pasted twice: an argument Foo gives
// launchEltwiseFooForward and requires a type FooOp that can be built from empty braces.
#define NODRA_CUDA_UNARY_HOST(Name)                                                       \
    cudaError_t launchEltwise##Name##Forward(uint64_t n, float* output, float* input) {   \
        return activation(n, input, output, Name##Op{});                                  \
    }                                                                                     \
    cudaError_t launchEltwise##Name##Forward(uint64_t n, __half* output, __half* input) { \
        return activation(n, input, output, Name##Op{});                                  \
    }
// The list macro receives the definition macro as its argument and applies it to the names it
// holds, so the set of unary launchers follows that list and not this file.
NODRA_CUDA_UNARY_MATH(NODRA_CUDA_UNARY_HOST)
#undef NODRA_CUDA_UNARY_HOST

NODRA_CUDA_ACTIVATION_HOST(float)
NODRA_CUDA_ACTIVATION_HOST(__half)
#undef NODRA_CUDA_ACTIVATION_HOST

}  // namespace nodra::dnn::cuda::kernels
