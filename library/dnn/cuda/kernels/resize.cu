// The resize family's kernels and launcher (resize.h), in the build's element type:
// one instantiation per mode and coordinate mode.
#include "dnn/cuda/kernels/device_block.cuh"
#include "dnn/cuda/kernels/resize.h"

namespace nodra::dnn::cuda::kernels {

namespace {

template <int32_t M, int32_t C>
__global__ void ResizeForward(uint64_t n, const T* __restrict__ input, const T* __restrict__ scales,
                              T* __restrict__ output, ResizeRecords r) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        resizeElement<M, C>(uint32_t(i), input, scales, output, r);
}

struct LaunchResize {
    uint64_t n;
    const T* input;
    const T* scales;
    T* output;
    ResizeRecords r;
    template <int32_t M, int32_t C>
    void run() const {
        ResizeForward<M, C>
            <<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, input, scales, output, r);
    }
};

}  // namespace

cudaError_t launchResizeForward(uint64_t n, const T* input, const T* scales, T* output,
                                const ResizeRecords* r, int32_t mode, int32_t coordinate) {
    if (n == 0) return cudaSuccess;
    if (!dispatchResize(mode, coordinate, LaunchResize{n, input, scales, output, *r}))
        return cudaErrorInvalidValue;
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
