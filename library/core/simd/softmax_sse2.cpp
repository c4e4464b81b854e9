// Softmax with SSE2: four lanes, the shared vector exponential and logarithm
// (under round-to-nearest for the calling thread, restored afterwards), short
// rows and lane groups through partial loads that read only the valid floats.
#include <emmintrin.h>

#include <cfloat>

#include "core/simd/load_partial.h"
#include "core/simd/softmax_cores.h"
#include "core/simd/vector_math_sse2.h"

namespace nodra::core::simd::softmax_sse2 {
namespace {

// All bits set in the first n (0..4) lanes.
inline __m128 firstLanes(size_t n) {
    alignas(16) static const int32_t source[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
    return _mm_loadu_ps(reinterpret_cast<const float*>(source + 4 - n));
}

// (s1 + s3) + (s0 + s2).
inline float sumLanes(__m128 v) {
    const __m128 b = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(_mm_shuffle_ps(b, b, 1), b));
}

inline float maxLanes(__m128 v) {
    const __m128 b = _mm_max_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_max_ss(_mm_shuffle_ps(b, b, 1), b));
}

// The log form: (x - max) - log(sum), exact for elements far below the maximum.
inline __m128 logForm(__m128 x, __m128 m, __m128 logSum) {
    return _mm_sub_ps(_mm_sub_ps(x, m), logSum);
}

void row(float* d, const float* s, size_t n, bool log) {
    const size_t full = n & ~size_t{3};
    const auto rest = static_cast<int32_t>(n - full);

    __m128 m = _mm_set1_ps(-FLT_MAX);
    for (size_t i = 0; i < full; i += 4) m = _mm_max_ps(m, _mm_loadu_ps(s + i));
    if (rest != 0) m = _mm_max_ps(m, loadPartialFloat4(s + full, rest, -FLT_MAX));
    const __m128 mb = _mm_set1_ps(maxLanes(m));

    // The log form keeps the source intact until the last pass (dst may be src).
    __m128 sum = _mm_setzero_ps();
    for (size_t i = 0; i < full; i += 4) {
        const __m128 e = sse2::vectorExp(_mm_sub_ps(_mm_loadu_ps(s + i), mb));
        if (!log) _mm_storeu_ps(d + i, e);
        sum = _mm_add_ps(sum, e);
    }
    if (rest != 0) {
        const __m128 x = loadPartialFloat4(s + full, rest, 0.0f);
        const __m128 e =
            _mm_and_ps(sse2::vectorExp(_mm_sub_ps(x, mb)), firstLanes(static_cast<size_t>(rest)));
        if (!log) storePartialFloat4(d + full, e, static_cast<int32_t>(rest));
        sum = _mm_add_ps(sum, e);
    }
    const float total = sumLanes(sum);

    if (log) {
        const __m128 logSum = sse2::vectorLog(_mm_set1_ps(total));
        for (size_t i = 0; i < full; i += 4) {
            _mm_storeu_ps(d + i, logForm(_mm_loadu_ps(s + i), mb, logSum));
        }
        if (rest != 0) {
            const __m128 x = loadPartialFloat4(s + full, rest, 0.0f);
            storePartialFloat4(d + full, logForm(x, mb, logSum), rest);
        }
        return;
    }
    const __m128 inv = _mm_set1_ps(1.0f / total);
    for (size_t i = 0; i < full; i += 4) {
        _mm_storeu_ps(d + i, _mm_mul_ps(_mm_loadu_ps(d + i), inv));
    }
    if (rest != 0) {
        const __m128 e = loadPartialFloat4(d + full, rest, 0.0f);
        storePartialFloat4(d + full, _mm_mul_ps(e, inv), static_cast<int32_t>(rest));
    }
}

// Four (or `lanes`) independent softmaxes along a stride of `inner` floats.
void group(float* d, const float* s, size_t extent, size_t inner, size_t lanes, bool log) {
    const auto valid = static_cast<int32_t>(lanes);
    __m128 m = _mm_set1_ps(-FLT_MAX);
    for (size_t a = 0; a < extent; ++a) {
        m = _mm_max_ps(m, loadPartialFloat4(s + a * inner, valid, -FLT_MAX));
    }
    const __m128 keep = firstLanes(lanes);
    __m128 sum = _mm_setzero_ps();
    for (size_t a = 0; a < extent; ++a) {
        const __m128 x = loadPartialFloat4(s + a * inner, valid, 0.0f);
        const __m128 e = _mm_and_ps(sse2::vectorExp(_mm_sub_ps(x, m)), keep);
        if (!log) storePartialFloat4(d + a * inner, e, valid);
        sum = _mm_add_ps(sum, e);
    }
    // Lanes past the valid ones sum to 0; their reciprocal or logarithm is never stored.
    if (log) {
        const __m128 logSum = sse2::vectorLog(sum);
        for (size_t a = 0; a < extent; ++a) {
            const __m128 x = loadPartialFloat4(s + a * inner, valid, 0.0f);
            storePartialFloat4(d + a * inner, logForm(x, m, logSum), valid);
        }
        return;
    }
    const __m128 inv = _mm_div_ps(_mm_set1_ps(1.0f), sum);
    for (size_t a = 0; a < extent; ++a) {
        float* p = d + a * inner;
        storePartialFloat4(p, _mm_mul_ps(loadPartialFloat4(p, valid, 0.0f), inv), valid);
    }
}

}  // namespace

void rows(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first,
          int64_t last) {
    const sse2::RoundToNearestScope rounding;
    const auto n = static_cast<size_t>(layout.extent);
    for (int64_t r = first; r < last; ++r) {
        row(dst + static_cast<size_t>(r) * n, src + static_cast<size_t>(r) * n, n, layout.logForm);
    }
}

void groups(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first,
            int64_t last) {
    const sse2::RoundToNearestScope rounding;
    const int64_t perOuter = (layout.inner + kLanes - 1) / kLanes;
    const auto extent = static_cast<size_t>(layout.extent);
    const auto inner = static_cast<size_t>(layout.inner);
    for (int64_t j = first; j < last; ++j) {
        const int64_t o = j / perOuter;
        const int64_t g = j % perOuter;
        const size_t base = static_cast<size_t>(o) * extent * inner + static_cast<size_t>(g * kLanes);
        const int64_t valid = layout.inner - g * kLanes;
        const size_t lanes = static_cast<size_t>(valid < kLanes ? valid : kLanes);
        group(dst + base, src + base, extent, inner, lanes, layout.logForm);
    }
}

}  // namespace nodra::core::simd::softmax_sse2
