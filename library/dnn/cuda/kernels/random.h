// Launchers of the random family (random_items.h), in both element types: n
// elements of uniform values in [low, high) or normal values of that mean and
// standard deviation, from `seed`. Blocks of 512 threads, randomBlocks(n) of them;
// n = 0 is a launch error (a grid of no block), as on the device.
#pragma once

#include "dnn/cuda/kernels/launch.h"
#include "dnn/cuda/kernels/random_items.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchRandomUniformForward(float* output, unsigned n, float low, float high,
                                       unsigned seed);
cudaError_t launchRandomUniformForward(__half* output, unsigned n, float low, float high,
                                       unsigned seed);
cudaError_t launchRandomNormalForward(float* output, unsigned n, float mean, float scale,
                                      unsigned seed);
cudaError_t launchRandomNormalForward(__half* output, unsigned n, float mean, float scale,
                                      unsigned seed);

}  // namespace nodra::dnn::cuda::kernels
