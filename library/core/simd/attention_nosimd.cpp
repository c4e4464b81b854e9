// Portable attention row operations: the C library's expf (no clamping) and
// fmaxf, sums in column order, the rescale factor as c / d. A score of -inf is
// read as -FLT_MAX, so a fully masked row gets equal weights (as on the vector
// cores) and a masked score beside finite ones gets exactly 0.
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "core/simd/attention_kernels.h"

namespace nodra::core::simd::attention_nosimd {

namespace {

float attentionFiniteBelow(float v) { return v == -INFINITY ? -FLT_MAX : v; }

float attentionPortableRowMax(const float* s, size_t n) {
    float m = attentionFiniteBelow(s[0]);
    for (size_t x = 1; x < n; ++x) m = std::fmax(m, attentionFiniteBelow(s[x]));
    return m;
}

float attentionPortableExpRow(float* s, size_t n, float m) {
    float sum = 0.0f;
    for (size_t x = 0; x < n; ++x) {
        s[x] = std::exp(attentionFiniteBelow(s[x]) - m);
        sum += s[x];
    }
    return sum;
}

}  // namespace

void softmaxRows(float* s, int64_t rows, int64_t width) {
    const auto n = static_cast<size_t>(width);
    for (int64_t i = 0; i < rows; ++i) {
        float* row = s + static_cast<size_t>(i) * n;
        const float sum = attentionPortableExpRow(row, n, attentionPortableRowMax(row, n));
        const float inv = 1.0f / sum;
        for (size_t x = 0; x < n; ++x) row[x] *= inv;
    }
}

void streamRows(float* s, int64_t rows, int64_t width, float* runMax, float* runSum,
                float* rescale) {
    const auto n = static_cast<size_t>(width);
    for (int64_t i = 0; i < rows; ++i) {
        float* row = s + static_cast<size_t>(i) * n;
        const float newMax = std::fmax(runMax[i], attentionPortableRowMax(row, n));
        const float corr = std::exp(runMax[i] - newMax);
        runMax[i] = newMax;
        const float blockSum = attentionPortableExpRow(row, n, newMax);
        const float c = corr * runSum[i];
        const float d = c + blockSum;
        const float inv = 1.0f / d;
        rescale[i] = c / d;
        runSum[i] = d;
        for (size_t x = 0; x < n; ++x) row[x] *= inv;
    }
}

void blendRows(float* out, const float* add, int64_t rows, int64_t width, const float* rescale) {
    const auto n = static_cast<size_t>(width);
    for (int64_t i = 0; i < rows; ++i) {
        float* o = out + static_cast<size_t>(i) * n;
        const float* a = add + static_cast<size_t>(i) * n;
        for (size_t x = 0; x < n; ++x) o[x] = o[x] * rescale[i] + a[x];
    }
}

}  // namespace nodra::core::simd::attention_nosimd
