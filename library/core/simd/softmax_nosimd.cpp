// Portable softmax: the C library's expf and logf, sums in element order. An
// element far below the maximum contributes exactly 0. The log form is
// (x - max) - log(sum), finite for elements far below the maximum.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/simd/softmax_cores.h"

namespace nodra::core::simd::softmax_nosimd {

namespace {
// The starting maximum is the lowest finite float, so the first larger element replaces it.
constexpr float kLowest = -std::numeric_limits<float>::max();
}

// Three passes per row: find the maximum, exponentiate the differences and sum them, then scale.
// Subtracting the maximum first keeps exp from overflowing: with a finite maximum the largest term
// is exp(0) = 1, so the sum is at least about 1 and its reciprocal is finite. For {1, 2, 3} the
// terms are 0.135, 0.368 and 1, the sum is 1.503 and the results are 0.090, 0.245 and 0.665.
void rows(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first,
          int64_t last) {
    const auto n = static_cast<size_t>(layout.extent);
    for (int64_t r = first; r < last; ++r) {
        const float* s = src + static_cast<size_t>(r) * n;
        float* d = dst + static_cast<size_t>(r) * n;
        float m = kLowest;
        for (size_t i = 0; i < n; ++i) m = std::max(m, s[i]);
        float sum = 0.0f;
        if (layout.logForm) {
            // The source stays intact until the last pass (dst may be src).
            for (size_t i = 0; i < n; ++i) sum += std::exp(s[i] - m);
            const float logSum = std::log(sum);
            for (size_t i = 0; i < n; ++i) d[i] = (s[i] - m) - logSum;
            continue;
        }
        // Once d[i] is written, s[i] is not needed again: the scaling pass below reads only d,
        // which is what allows an in-place run.
        for (size_t i = 0; i < n; ++i) {
            const float e = std::exp(s[i] - m);
            d[i] = e;
            sum += e;
        }
        const float inv = 1.0f / sum;
        for (size_t i = 0; i < n; ++i) d[i] = d[i] * inv;
    }
}

void groups(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first,
            int64_t last) {
    // Groups per outer position, rounded up. With inner = 6 this is 2, so for extent = 3 group j =
    // 3 gives o = 1, g = 1, base = 1 * 3 * 6 + 4 = 22 and lanes = min(4, 2) = 2.
    const int64_t perOuter = (layout.inner + kLanes - 1) / kLanes;
    const auto extent = static_cast<size_t>(layout.extent);
    const auto inner = static_cast<size_t>(layout.inner);
    for (int64_t j = first; j < last; ++j) {
        const int64_t o = j / perOuter;
        const int64_t g = j % perOuter;
        const size_t base = static_cast<size_t>(o) * extent * inner + static_cast<size_t>(g * kLanes);
        const auto lanes = static_cast<size_t>(std::min(kLanes, layout.inner - g * kLanes));
        const float* s = src + base;
        float* d = dst + base;
        float m[kLanes] = {kLowest, kLowest, kLowest, kLowest};
        float sum[kLanes] = {0.0f, 0.0f, 0.0f, 0.0f};
        // The axis is the outer loop and the lanes the inner one, so each step reads neighbouring
        // floats.
        for (size_t a = 0; a < extent; ++a) {
            for (size_t k = 0; k < lanes; ++k) m[k] = std::max(m[k], s[a * inner + k]);
        }
        if (layout.logForm) {
            for (size_t a = 0; a < extent; ++a) {
                for (size_t k = 0; k < lanes; ++k) sum[k] += std::exp(s[a * inner + k] - m[k]);
            }
            float logSum[kLanes];
            for (size_t k = 0; k < lanes; ++k) logSum[k] = std::log(sum[k]);
            for (size_t a = 0; a < extent; ++a) {
                for (size_t k = 0; k < lanes; ++k) {
                    d[a * inner + k] = (s[a * inner + k] - m[k]) - logSum[k];
                }
            }
            continue;
        }
        for (size_t a = 0; a < extent; ++a) {
            for (size_t k = 0; k < lanes; ++k) {
                const float e = std::exp(s[a * inner + k] - m[k]);
                d[a * inner + k] = e;
                sum[k] += e;
            }
        }
        // Only the first `lanes` entries are filled, and the loop below reads no others.
        float inv[kLanes];
        for (size_t k = 0; k < lanes; ++k) inv[k] = 1.0f / sum[k];
        for (size_t a = 0; a < extent; ++a) {
            for (size_t k = 0; k < lanes; ++k) d[a * inner + k] = d[a * inner + k] * inv[k];
        }
    }
}

}  // namespace nodra::core::simd::softmax_nosimd
