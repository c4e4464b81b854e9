// Portable layer normalization rows: sums in double precision in ascending order,
// each square taken in float32.
#include "core/simd/layer_norm_kernels.h"

namespace nodra::core::simd::layer_norm_nosimd {

void rowSums(const float* x, uint32_t n, float shift, double* sum, double* squares) {
    double s = 0.0;
    double q = 0.0;
    for (uint32_t j = 0; j < n; ++j) {
        const float d = x[j] - shift;
        s += static_cast<double>(d);
        q += static_cast<double>(d * d);
    }
    *sum = s;
    *squares = q;
}

void writeRow(float* y, const float* x, uint32_t n, float mean, float inv, const float* scale,
              const float* bias) {
    if (bias != nullptr) {
        for (uint32_t j = 0; j < n; ++j) y[j] = ((x[j] - mean) * scale[j]) * inv + bias[j];
    } else {
        for (uint32_t j = 0; j < n; ++j) y[j] = ((x[j] - mean) * scale[j]) * inv;
    }
}

}  // namespace nodra::core::simd::layer_norm_nosimd
