// The softmax family's kernels and launcher (softmax.h), in the build's element type.
#include "dnn/cuda/kernels/device_block.cuh"
#include "dnn/cuda/kernels/softmax.h"
#include "dnn/cuda/kernels/softmax_items.h"

namespace nodra::dnn::cuda::kernels {

namespace {

template <typename I>
__global__ void SoftmaxPrepareForSmallAxis(I rows, const T* input, I inner, I D, T* stats,
                                           int log) {
    for (uint64_t r = gridIndex(); r < rows; r += gridStride())
        softmaxRowItem(I(r), input, inner, D, stats, log);
}

template <typename I>
__global__ void SoftmaxPrepare(I rows, const T* input, I inner, I D, T* stats, int log) {
    __shared__ float slots[kBlockSumSlots];
    const DeviceBlock block;
    for (uint64_t r = blockIdx.x; r < rows; r += gridDim.x)
        softmaxBlockRowItem(block, slots, I(r), input, inner, D, stats, log);
}

template <typename I>
__global__ void SoftmaxBody(I n, I inner, I D, const T* input, const T* stats, T* output,
                            int log) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        softmaxBodyItem(I(i), inner, D, input, stats, output, log);
}

template <typename I>
cudaError_t softmax(I n, const T* input, I inner, I D, uint32_t threshold, T* stats, T* output,
                    int log) {
    const I rows = n / D;
    if (D < threshold) {
        SoftmaxPrepareForSmallAxis<I><<<unsigned(elementBlocks(rows)), kBlockThreads>>>(
            rows, input, inner, D, stats, log);
    } else {
        const uint64_t blocks = rows < kMaxGridBlocks ? rows : kMaxGridBlocks;
        SoftmaxPrepare<I><<<unsigned(blocks), rowBlockThreads(D, threshold)>>>(
            rows, input, inner, D, stats, log);
    }
    const cudaError_t status = cudaGetLastError();
    if (status != cudaSuccess) return status;
    SoftmaxBody<I><<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, inner, D, input, stats,
                                                                  output, log);
    return cudaGetLastError();
}

}  // namespace

cudaError_t launchSoftmax(uint64_t n, const T* input, uint64_t inner, uint64_t D,
                          uint32_t threshold, T* stats, T* output, int log, uint64_t wideFrom) {
    if (n == 0 || D == 0) return cudaSuccess;
    if (n < wideFrom)
        return softmax<uint32_t>(uint32_t(n), input, uint32_t(inner), uint32_t(D), threshold,
                                 stats, output, log);
    return softmax<uint64_t>(n, input, inner, D, threshold, stats, output, log);
}

}  // namespace nodra::dnn::cuda::kernels
