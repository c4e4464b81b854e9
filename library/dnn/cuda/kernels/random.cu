// The random family's kernels and launchers (random.h), in the build's element type.
#include "dnn/cuda/kernels/device_block.cuh"
#include "dnn/cuda/kernels/random.h"

namespace nodra::dnn::cuda::kernels {

namespace {

__global__ void RandomUniformForward(T* output, unsigned n, float low, float high, unsigned seed) {
    randomUniformThread(blockIdx.x * blockDim.x + threadIdx.x, gridDim.x * blockDim.x, output, n,
                        low, high, seed);
}

__global__ void RandomNormalForward(T* output, unsigned n, float mean, float scale, unsigned seed) {
    randomNormalThread(blockIdx.x * blockDim.x + threadIdx.x, gridDim.x * blockDim.x, output, n,
                       mean, scale, seed);
}

}  // namespace

cudaError_t launchRandomUniformForward(T* output, unsigned n, float low, float high,
                                       unsigned seed) {
    RandomUniformForward<<<randomBlocks(n), kBlockThreads>>>(output, n, low, high, seed);
    return cudaGetLastError();
}

cudaError_t launchRandomNormalForward(T* output, unsigned n, float mean, float scale,
                                      unsigned seed) {
    RandomNormalForward<<<randomBlocks(n), kBlockThreads>>>(output, n, mean, scale, seed);
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
