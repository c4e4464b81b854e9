// Portable group normalization: sums in plain ascending order, in float32 or in
// float64, and the output element by element.
#include <cmath>

#include "core/simd/group_norm_body.h"

namespace nodra::core::simd::group_norm_nosimd {

GroupNormStats statsFloat(const float* x, uint64_t n, float epsilon) {
    float sum = 0.0f;
    float squares = 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
        sum += x[i];
        squares += x[i] * x[i];
    }
    const auto count = static_cast<float>(n);
    const float mean = sum / count;
    const float m2 = squares / count;
    // On nearly constant data, rounding can leave m2 below mean * mean, so the clamp comes before
    // epsilon is added. For {1, 3}, mean is 2, m2 is 5 and the clamped difference 1.
    const float variance = groupNormClampVariance(m2 - mean * mean) + epsilon;
    return {mean, 1.0f / std::sqrt(variance)};
}

GroupNormStats statsDouble(const float* x, uint64_t n, float epsilon) {
    double sum = 0.0;
    double squares = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        // Widened before squaring: a float's square is exact in double and cannot overflow, as
        // 1e20f squared would in float32.
        const auto v = static_cast<double>(x[i]);
        sum += v;
        squares += v * v;
    }
    const auto count = static_cast<double>(n);
    const double mean = sum / count;
    const double m2 = squares / count;
    const double variance = groupNormClampVariance(m2 - mean * mean) + static_cast<double>(epsilon);
    return {static_cast<float>(mean), static_cast<float>(1.0 / std::sqrt(variance))};
}

void normalize(float* y, const float* x, uint64_t n, GroupNormStats stats, float scale,
               float bias) {
    // Folds (x - mean) * inv * scale + bias into one multiply and add: mean 2, inv 0.5, scale 4,
    // bias 1 give f 2 and shift -3, so x = 3 yields 3.
    const float f = stats.inv * scale;
    const float shift = bias - stats.mean * f;
    for (uint64_t i = 0; i < n; ++i) y[i] = x[i] * f + shift;
}

}  // namespace nodra::core::simd::group_norm_nosimd
