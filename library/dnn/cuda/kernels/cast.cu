// The cast family's kernels and launcher (cast.h), in the build's element type: one
// kernel per target type.
#include "dnn/cuda/kernels/cast.h"
#include "dnn/cuda/kernels/device_block.cuh"

namespace nodra::dnn::cuda::kernels {

namespace {

template <int32_t Target>
__global__ void CastForward(uint64_t n, T* output, const T* __restrict__ input) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        output[i] = castValue<Target>(input[i]);
}

struct LaunchCast {
    uint64_t n;
    T* output;
    const T* input;
    template <int32_t Target>
    void operator()() const {
        CastForward<Target><<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, output, input);
    }
};

}  // namespace

cudaError_t launchCastForward(uint64_t n, T* output, const T* input, int32_t target) {
    if (n != 0) dispatchCastTarget(target, LaunchCast{n, output, input});
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
