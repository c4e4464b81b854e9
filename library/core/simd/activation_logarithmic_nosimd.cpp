// Portable Softplus, Mish, Erf and Gelu on the C library's single-precision
// functions, one element at a time.
#include <cmath>

#include "core/simd/activation_kernels.h"

namespace nodra::core::simd::activation_nosimd {

void applySoftplus(float* data, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        // log1p keeps the relative accuracy of tiny results; e^-x for positive x never
        // overflows. NaN takes the second branch and stays NaN.
        data[i] = x > 0.0f ? x + log1pf(expf(-x)) : log1pf(expf(x));
    }
}

void applyMish(float* data, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        // tanh(ln(1 + e)) = n / (n + 2) with n = e * (e + 2), e = e^x: exact in form,
        // without the cancellation of ln(1 + e) for small e.
        const float e = expf(x);
        const float n = e * (e + 2.0f);
        data[i] = x >= 20.0f ? x : (x <= -20.0f ? 0.0f : x * (n / (n + 2.0f)));
    }
}

void applyErf(float* data, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        data[i] = erff(data[i]);
    }
}

void applyGelu(float* data, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = data[i];
        data[i] = ((erff(x * 0.70710677f) + 1.0f) * x) * 0.5f;
    }
}

}  // namespace nodra::core::simd::activation_nosimd
