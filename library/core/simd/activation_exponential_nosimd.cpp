// Portable activations built on the C library's single-precision exponential
// functions, one element at a time.
#include <cmath>
#include <cstring>

#include "core/simd/activation_kernels.h"

namespace nodra::core::simd::activation_nosimd {

namespace {

// -x by flipping the sign bit.
inline float negate(float x) {
    uint32_t bits;
    // The bits are copied with memcpy because reading a float through an integer pointer would
    // break the aliasing rules.
    std::memcpy(&bits, &x, sizeof bits);
    bits ^= 0x80000000u;
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

}  // namespace

void applyCelu(float* data, int32_t count, float alpha) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        // expm1f keeps the digits that exp(x) - 1 would cancel for x near 0.
        const float a = expm1f(x / alpha) * alpha;
        // Both comparisons are false for NaN, so both halves become 0.
        data[i] = (a < 0.0f ? a : 0.0f) + (x > 0.0f ? x : 0.0f);
    }
}

void applyElu(float* data, int32_t count, float alpha) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        // Zero and NaN fail the test and are returned unchanged, so -0 stays -0.
        data[i] = 0.0f > x ? expm1f(x) * alpha : x;
    }
}

void applySelu(float* data, int32_t count, float gamma, float alphaGamma) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        // NaN fails the test and goes through x * gamma, which keeps it NaN.
        data[i] = 0.0f > x ? expf(x) * alphaGamma - alphaGamma : x * gamma;
    }
}

void applySigmoid(float* data, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        // No clamp here: for x = -100 expf overflows to infinity and the result is exactly 0,
        // unlike at the vector levels.
        data[i] = 1.0f / (expf(negate(data[i])) + 1.0f);
    }
}

void applySwish(float* data, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        // Where expf overflows for a finite negative x, the factor is 0 and the product is -0.
        data[i] = (1.0f / (expf(negate(x)) + 1.0f)) * x;
    }
}

void applyTanh(float* data, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        data[i] = tanhf(data[i]);
    }
}

}  // namespace nodra::core::simd::activation_nosimd
