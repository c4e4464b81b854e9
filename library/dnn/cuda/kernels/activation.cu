// The activation family's kernels and launchers (activation.h), in the build's
// element type: one grid-stride kernel template over the items' functors (the
// activations and the unary math functions).
#include "dnn/cuda/kernels/activation.h"
#include "dnn/cuda/kernels/device_block.cuh"

namespace nodra::dnn::cuda::kernels {

namespace {

template <typename Op>
__global__ void ActivationForward(uint64_t n, const T* input, T* output, Op op) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride()) activationItem(i, input, output, op);
}

template <typename Op>
cudaError_t launchActivation(uint64_t n, const T* input, T* output, Op op) {
    if (n == 0) return cudaSuccess;
    ActivationForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, input, output, op);
    return cudaGetLastError();
}

// The bounds are read once per thread, before its first element.
__global__ void ClipForward(uint64_t n, const T* input, T* output, uint4, uint4, const T* lower,
                            const T* upper) {
    const ClipOp<T> op{*lower, *upper};
    for (uint64_t i = gridIndex(); i < n; i += gridStride()) activationItem(i, input, output, op);
}

__global__ void ParameterizedReluForward(uint64_t n, T* input, T* slope, uint3 extents,
                                         uint4 strides, T* output) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        preluItem(i, input, slope, extents, strides, output);
}

}  // namespace

cudaError_t launchCeluForward(uint64_t n, const T* input, T* output, T alpha) {
    return launchActivation(n, input, output, CeluOp<T>{alpha});
}
cudaError_t launchClipForward(uint64_t n, const T* input, T* output, const uint4* inputExtents,
                              const uint4* outputExtents, const T* lower, const T* upper) {
    if (n == 0) return cudaSuccess;
    ClipForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, input, output, *inputExtents,
                                                               *outputExtents, lower, upper);
    return cudaGetLastError();
}
cudaError_t launchErfForward(uint64_t n, const T* input, T* output) {
    return launchActivation(n, input, output, ErfOp{});
}
cudaError_t launchGeluForward(uint64_t n, const T* input, T* output) {
    return launchActivation(n, input, output, GeluOp{});
}
cudaError_t launchHardSigmoidForward(uint64_t n, const T* input, T* output, T alpha, T beta) {
    return launchActivation(n, input, output, HardSigmoidOp<T>{alpha, beta});
}
cudaError_t launchHardSwishForward(uint64_t n, const T* input, T* output) {
    return launchActivation(n, input, output, HardSwishOp{});
}
cudaError_t launchLeakyReluForward(uint64_t n, T* input, T alpha, T* output) {
    return launchActivation(n, input, output, LeakyReluOp<T>{alpha});
}
cudaError_t launchParameterizedReluForward(uint64_t n, T* input, T* slope, const uint3* extents,
                                           const uint4* strides, T* output) {
    if (n == 0) return cudaSuccess;
    ParameterizedReluForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(
        n, input, slope, *extents, *strides, output);
    return cudaGetLastError();
}
cudaError_t launchSeluForward(uint64_t n, const T* input, T* output, T negative, T positive) {
    return launchActivation(n, input, output, SeluOp<T>{negative, positive});
}
cudaError_t launchSigmoidMulForward(uint64_t n, const T* input, T* output) {
    return launchActivation(n, input, output, SigmoidMulOp{});
}
cudaError_t launchSoftplusForward(uint64_t n, const T* input, T* output) {
    return launchActivation(n, input, output, SoftplusOp{});
}
cudaError_t launchSoftplusTanhMulForward(uint64_t n, const T* input, T* output) {
    return launchActivation(n, input, output, SoftplusTanhMulOp{});
}
cudaError_t launchSoftsignForward(uint64_t n, const T* input, T* output) {
    return launchActivation(n, input, output, SoftsignOp{});
}
cudaError_t launchThresholdedReluForward(uint64_t n, const T* input, T* output, T alpha) {
    return launchActivation(n, input, output, ThresholdedReluOp<T>{alpha});
}

#define NODRA_CUDA_UNARY_DEVICE(Name)                                                     \
    cudaError_t launchEltwise##Name##Forward(uint64_t n, T* output, T* input) {          \
        return launchActivation(n, input, output, Name##Op{});                            \
    }
NODRA_CUDA_UNARY_MATH(NODRA_CUDA_UNARY_DEVICE)
#undef NODRA_CUDA_UNARY_DEVICE

}  // namespace nodra::dnn::cuda::kernels
