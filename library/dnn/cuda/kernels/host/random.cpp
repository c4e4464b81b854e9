// The random launchers on the host: every thread of the grid in turn, on the same
// cuRAND generator as the device (random_items.h).
#include "dnn/cuda/kernels/random.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// The distribution is chosen by the function passed as thread; a and b are its two parameters, low
// and high for the uniform one, mean and scale for the normal one.
template <typename E, typename Thread>
cudaError_t fill(E* output, unsigned n, float a, float b, unsigned seed, Thread thread) {
    const unsigned blocks = randomBlocks(n);
    // A grid without blocks is reported as an error here, whereas other launchers on the host
    // treat an empty count as success.
    if (blocks == 0) return cudaErrorInvalidConfiguration;
    const uint32_t threads = blocks * kBlockThreads;
    // The calls run through the whole grid, not just the first n numbers. Each gets its own number
    // and the grid's thread count, so the loop must not be cut short at n.
    for (uint32_t g = 0; g < threads; ++g) thread(g, threads, output, n, a, b, seed);
    return cudaSuccess;
}

}  // namespace

cudaError_t launchRandomUniformForward(float* output, unsigned n, float low, float high,
                                       unsigned seed) {
    return fill(output, n, low, high, seed, randomUniformThread<float>);
}
cudaError_t launchRandomUniformForward(__half* output, unsigned n, float low, float high,
                                       unsigned seed) {
    return fill(output, n, low, high, seed, randomUniformThread<__half>);
}
cudaError_t launchRandomNormalForward(float* output, unsigned n, float mean, float scale,
                                      unsigned seed) {
    return fill(output, n, mean, scale, seed, randomNormalThread<float>);
}
cudaError_t launchRandomNormalForward(__half* output, unsigned n, float mean, float scale,
                                      unsigned seed) {
    return fill(output, n, mean, scale, seed, randomNormalThread<__half>);
}

}  // namespace nodra::dnn::cuda::kernels
