// The items of the random family, shared by the device kernels (random.cu) and the
// host launchers (host/random.cpp): cuRAND's XORWOW device generator, one state per
// thread set up with curand_init(seed, thread, 0), thread g writing elements g,
// g + T, g + 2T, ... (T the grid's threads). The host build compiles the same cuRAND
// header with host qualifiers, so that it draws the device's numbers (the normal
// values within a few ulp: the device takes the fast sine and cosine).
//
// Uniform: cuRAND's u in (0, 1] is taken as [0, 1) (1 read as 0) and mapped onto
// [low, high); a result that rounds up to `high` in the element type is replaced by
// the element just below it, so `high` is never written (low = high writes low).
// Normal: mean + scale * z.
#pragma once

#if !defined(__CUDACC__)
#define QUALIFIERS static inline
#endif
#include <curand_kernel.h>

#include <cmath>
#include <cstdint>

#include "dnn/cuda/kernels/launch.h"

#if defined(__CUDACC__)
#define NODRA_RANDOM __device__
#else
#define NODRA_RANDOM
#endif

namespace nodra::dnn::cuda::kernels {

// Elements per block of a random launch (each of its 512 threads writes up to 256).
constexpr unsigned kRandomBlockElements = 131072;

// The blocks of a launch over n elements, in 32-bit arithmetic (n = 0: none).
constexpr unsigned randomBlocks(unsigned n) { return (n + (kRandomBlockElements - 1)) >> 17; }

// The largest element of type E below `high` (a finite float).
template <typename E>
NODRA_RANDOM inline E randomBelow(float high) {
    if constexpr (sizeof(E) == 4) {
        return nextafterf(high, -INFINITY);
    } else {
        __half_raw raw = __half(fromFloat<E>(high));
        while (toFloat(__half(raw)) >= high) {
            // One step toward -inf on the half's bit pattern (sign and magnitude).
            if (raw.x == 0x0000)
                raw.x = 0x8001;
            else if ((raw.x & 0x8000) != 0)
                ++raw.x;
            else
                --raw.x;
        }
        return __half(raw);
    }
}

// Thread g's elements of a uniform fill of n elements by `threads` threads.
template <typename E>
NODRA_RANDOM inline void randomUniformThread(uint32_t g, uint32_t threads, E* output, uint32_t n,
                                             float low, float high, uint32_t seed) {
    curandState state;
    curand_init(uint64_t(seed), g, 0, &state);
    const float range = high - low;
    for (uint32_t i = g; i < n; i += threads) {
        const float u = curand_uniform(&state);
        const float v = u == 1.0f ? 0.0f : u;
        E value = fromFloat<E>(fmaf(range, v, low));
        if (high > low && !(toFloat(value) < high)) value = randomBelow<E>(high);
        output[i] = value;
        if (i + threads < i) break;  // the index would wrap
    }
}

// Thread g's elements of a normal fill.
template <typename E>
NODRA_RANDOM inline void randomNormalThread(uint32_t g, uint32_t threads, E* output, uint32_t n,
                                            float mean, float scale, uint32_t seed) {
    curandState state;
    curand_init(uint64_t(seed), g, 0, &state);
    for (uint32_t i = g; i < n; i += threads) {
        output[i] = fromFloat<E>(fmaf(curand_normal(&state), scale, mean));
        if (i + threads < i) break;
    }
}

}  // namespace nodra::dnn::cuda::kernels
