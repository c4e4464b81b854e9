// The copy family's kernels and launchers (copy.h), in the build's element type;
// the half build adds Half2Float.
#include "dnn/cuda/kernels/copy.h"
#include "dnn/cuda/kernels/copy_items.h"
#include "dnn/cuda/kernels/device_block.cuh"

namespace nodra::dnn::cuda::kernels {

__global__ void Memcpy(uint64_t n, const T* __restrict__ source, T* __restrict__ destination) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride()) memcpyItem(i, source, destination);
}

cudaError_t launchMemcpy(uint64_t n, const T* source, T* destination) {
    if (n == 0) return cudaSuccess;
    Memcpy<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, source, destination);
    return cudaGetLastError();
}

#if defined(NODRA_CUDA_HALF_BUILD)
__global__ void Half2Float(uint64_t n, float* __restrict__ destination,
                           const __half* __restrict__ source) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride()) half2FloatItem(i, source, destination);
}

cudaError_t launchHalf2Float(uint64_t n, const __half* source, float* destination) {
    if (n == 0) return cudaSuccess;
    Half2Float<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, destination, source);
    return cudaGetLastError();
}
#endif

}  // namespace nodra::dnn::cuda::kernels
