// The copy family's launchers on the host: each loops over the items.
#include "dnn/cuda/kernels/copy.h"
#include "dnn/cuda/kernels/copy_items.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchMemcpy(uint64_t n, const float* source, float* destination) {
    for (uint64_t i = 0; i < n; ++i) memcpyItem(i, source, destination);
    return cudaSuccess;
}

cudaError_t launchMemcpy(uint64_t n, const __half* source, __half* destination) {
    for (uint64_t i = 0; i < n; ++i) memcpyItem(i, source, destination);
    return cudaSuccess;
}

cudaError_t launchHalf2Float(uint64_t n, const __half* source, float* destination) {
    for (uint64_t i = 0; i < n; ++i) half2FloatItem(i, source, destination);
    return cudaSuccess;
}

}  // namespace nodra::dnn::cuda::kernels
