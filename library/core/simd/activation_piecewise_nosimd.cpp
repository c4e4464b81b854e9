// Portable piecewise activations, one element at a time. The comparisons are
// written so that NaN inputs give the same results as the vector levels.
#include <cmath>

#include "core/simd/activation_kernels.h"

namespace nodra::core::simd::activation_nosimd {

void applyRelu(float* data, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        // NaN and -0 both fail the comparison and take the constant +0.
        data[i] = x > 0.0f ? x : 0.0f;
    }
}

void applyLeakyRelu(float* data, int32_t count, float alpha) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        // Zeros and NaN fail the test and pass through without the multiplication.
        data[i] = 0.0f > x ? x * alpha : x;
    }
}

void applyThresholdedRelu(float* data, int32_t count, float alpha) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        data[i] = x > alpha ? x : 0.0f;
    }
}

void applyClip(float* data, int32_t count, float minValue, float maxValue) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        const float r = x > minValue ? x : minValue;
        // NaN has already become minValue in r. With bounds 5 and 2, r is at least 5, the test 2 >
        // r fails and the result is 2.
        data[i] = maxValue > r ? r : maxValue;
    }
}

void applyHardSigmoid(float* data, int32_t count, float alpha, float beta) {
    for (int32_t i = 0; i < count; ++i) {
        const float v = data[i] * alpha + beta;
        // A NaN v fails this test and becomes 1; v > 1 ? 1 : v would keep it. With alpha 0.2 and
        // beta 0.5, x = 1 gives 0.7, and x = 5 gives 1.5, cut to 1.
        const float w = 1.0f > v ? v : 1.0f;
        data[i] = w > 0.0f ? w : 0.0f;
    }
}

void applyHardSwish(float* data, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        const float g = x * 0.16666667f + 0.5f;
        float w = 1.0f > g ? g : 1.0f;
        w = w > 0.0f ? w : 0.0f;
        // The gate w is 1 for a NaN input, so this product is what brings the NaN back. For x = 1
        // the gate is about 0.667, and so is the result.
        data[i] = w * x;
    }
}

void applyShrink(float* data, int32_t count, float bias, float lambd) {
    const float lower = lambd * -1.0f;
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        // The lower side is tested first, which decides the result when a negative lambd makes
        // both tests true. Inputs equal to either threshold, and NaN, give 0.
        data[i] = x < lower ? x + bias : (x > lambd ? x - bias : 0.0f);
    }
}

void applySoftsign(float* data, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        data[i] = x / (std::fabs(x) + 1.0f);
    }
}

}  // namespace nodra::core::simd::activation_nosimd
