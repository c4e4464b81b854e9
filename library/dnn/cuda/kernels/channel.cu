// The channel family's kernels and launchers (channel.h), in the build's element type.
#include "dnn/cuda/kernels/channel.h"
#include "dnn/cuda/kernels/channel_items.h"
#include "dnn/cuda/kernels/device_block.cuh"

namespace nodra::dnn::cuda::kernels {

namespace {

__global__ void ConcatForward(uint64_t n, const T* __restrict__ input, uint32_t innerSize,
                              uint32_t inputBlock, uint32_t outputBlock, uint32_t axisOffset,
                              T* __restrict__ output) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        output[concatIndex(uint32_t(i), innerSize, inputBlock, outputBlock, axisOffset)] =
            input[i];
}

__global__ void OnnxSplitForward(uint64_t n, const T* __restrict__ input, T* __restrict__ output,
                                 uint32_t slabOffset, uint32_t inputBlock, uint32_t outputBlock) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        output[i] = input[splitIndex(uint32_t(i), slabOffset, inputBlock, outputBlock)];
}

__global__ void OnnxSplitN3Forward(uint64_t n, const T* __restrict__ input, T* first, T* second,
                                   T* third, uint32_t inputBlock, uint32_t e, uint32_t s) {
    T* const parts[3] = {first, second, third};
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        parts[splitThreePart(uint32_t(i), e, s)][splitThreeIndex(uint32_t(i), inputBlock, e, s)] =
            input[i];
}

__global__ void ScaleForward(uint64_t n, const T* input, const T* __restrict__ factors,
                             const T* __restrict__ bias, uint32_t channels, uint32_t inner,
                             T* output) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        scaleItem(uint32_t(i), input, factors, bias, channels, inner, output);
}

__global__ void InnerProductForward(uint64_t count, uint32_t n, uint32_t k,
                                    const T* __restrict__ input, const T* __restrict__ weights,
                                    const T* __restrict__ bias, T* __restrict__ output) {
    for (uint64_t i = gridIndex(); i < count; i += gridStride())
        innerProductItem(uint32_t(i), n, k, input, weights, bias, output);
}

}  // namespace

cudaError_t launchConcatForward(uint64_t n, const T* input, uint32_t innerSize,
                                uint32_t inputBlock, uint32_t outputBlock, uint32_t axisOffset,
                                T* output) {
    if (n == 0) return cudaSuccess;
    ConcatForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, input, innerSize, inputBlock,
                                                                outputBlock, axisOffset, output);
    return cudaGetLastError();
}

cudaError_t launchOnnxSplitForward(uint64_t n, const T* input, T* output, uint32_t slabOffset,
                                   uint32_t inputBlock, uint32_t outputBlock) {
    if (n == 0) return cudaSuccess;
    OnnxSplitForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, input, output, slabOffset,
                                                                   inputBlock, outputBlock);
    return cudaGetLastError();
}

cudaError_t launchOnnxSplitN3Forward(uint64_t n, const T* input, T* first, T* second, T* third,
                                     uint32_t inputBlock, uint32_t extent, uint32_t innerSize) {
    if (n == 0) return cudaSuccess;
    OnnxSplitN3Forward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(
        n, input, first, second, third, inputBlock, extent, innerSize);
    return cudaGetLastError();
}

cudaError_t launchScaleForward(uint64_t n, const T* input, const T* factors, const T* bias,
                               uint32_t channels, uint32_t inner, T* output) {
    if (n == 0) return cudaSuccess;
    ScaleForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, input, factors, bias, channels,
                                                               inner, output);
    return cudaGetLastError();
}

cudaError_t launchInnerProductForward(uint32_t n, uint32_t m, uint32_t k, const T* input,
                                      const T* weights, const T* bias, T* output) {
    const uint64_t count = uint64_t(n) * m;
    if (count == 0) return cudaSuccess;
    InnerProductForward<<<unsigned(elementBlocks(count)), kBlockThreads>>>(count, n, k, input,
                                                                          weights, bias, output);
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
