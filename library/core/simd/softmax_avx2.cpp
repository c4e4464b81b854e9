// Softmax with AVX2 and FMA: eight lanes, the shared vector exponential and
// logarithm, masked loads and stores for short rows and lane groups (masked-off
// lanes touch no memory).
#include <immintrin.h>

#include <cfloat>

#include "core/simd/softmax_cores.h"
#include "core/simd/vector_math_avx2.h"

namespace nodra::core::simd::softmax_avx2 {
namespace {

// kMaskSource + 8 - n: the first n lanes set (n in 0..8).
alignas(32) const int32_t kMaskSource[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                             0,  0,  0,  0,  0,  0,  0,  0};

inline __m256i firstLanes(size_t n) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskSource + 8 - n));
}

// Lanes k and k + 4 first, then (a1 + a3) + (a0 + a2).
inline float sumLanes(__m256 v) {
    const __m128 a = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 b = _mm_add_ps(a, _mm_movehl_ps(a, a));
    return _mm_cvtss_f32(_mm_add_ss(_mm_shuffle_ps(b, b, 1), b));
}

inline float maxLanes(__m256 v) {
    const __m128 a = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 b = _mm_max_ps(a, _mm_movehl_ps(a, a));
    return _mm_cvtss_f32(_mm_max_ss(_mm_shuffle_ps(b, b, 1), b));
}

// The log form: (x - max) - log(sum), exact for elements far below the maximum
// (the logarithm of the normalised value would bottom out at the logarithm of the
// clamped exponential).
inline __m256 logForm(__m256 x, __m256 m, __m256 logSum) {
    return _mm256_sub_ps(_mm256_sub_ps(x, m), logSum);
}

void row(float* d, const float* s, size_t n, bool log) {
    const __m256 lowest = _mm256_set1_ps(-FLT_MAX);
    const size_t full = n & ~size_t{7};
    const size_t rest = n - full;
    const __m256i mask = firstLanes(rest);

    __m256 m = lowest;
    for (size_t i = 0; i < full; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(s + i));
    if (rest != 0) {
        const __m256 x = _mm256_maskload_ps(s + full, mask);
        m = _mm256_max_ps(m, _mm256_blendv_ps(lowest, x, _mm256_castsi256_ps(mask)));
    }
    const __m256 mb = _mm256_set1_ps(maxLanes(m));

    // The log form keeps the source intact until the last pass (dst may be src).
    __m256 sum = _mm256_setzero_ps();
    for (size_t i = 0; i < full; i += 8) {
        const __m256 e = avx2::vectorExp(_mm256_sub_ps(_mm256_loadu_ps(s + i), mb));
        if (!log) _mm256_storeu_ps(d + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    if (rest != 0) {
        const __m256 x = _mm256_maskload_ps(s + full, mask);
        const __m256 e = _mm256_and_ps(avx2::vectorExp(_mm256_sub_ps(x, mb)),
                                       _mm256_castsi256_ps(mask));
        if (!log) _mm256_maskstore_ps(d + full, mask, e);
        sum = _mm256_add_ps(sum, e);
    }
    const float total = sumLanes(sum);

    if (log) {
        const __m256 logSum = avx2::vectorLog(_mm256_set1_ps(total));
        for (size_t i = 0; i < full; i += 8) {
            _mm256_storeu_ps(d + i, logForm(_mm256_loadu_ps(s + i), mb, logSum));
        }
        if (rest != 0) {
            const __m256 x = _mm256_maskload_ps(s + full, mask);
            _mm256_maskstore_ps(d + full, mask, logForm(x, mb, logSum));
        }
        return;
    }
    const __m256 inv = _mm256_set1_ps(1.0f / total);
    for (size_t i = 0; i < full; i += 8) {
        _mm256_storeu_ps(d + i, _mm256_mul_ps(_mm256_loadu_ps(d + i), inv));
    }
    if (rest != 0) {
        const __m256 e = _mm256_maskload_ps(d + full, mask);
        _mm256_maskstore_ps(d + full, mask, _mm256_mul_ps(e, inv));
    }
}

// Eight (or `lanes`) independent softmaxes along a stride of `inner` floats.
void group(float* d, const float* s, size_t extent, size_t inner, size_t lanes, bool log) {
    const __m256 lowest = _mm256_set1_ps(-FLT_MAX);
    if (lanes == 8) {
        __m256 m = lowest;
        for (size_t a = 0; a < extent; ++a) m = _mm256_max_ps(m, _mm256_loadu_ps(s + a * inner));
        __m256 sum = _mm256_setzero_ps();
        for (size_t a = 0; a < extent; ++a) {
            const __m256 e = avx2::vectorExp(_mm256_sub_ps(_mm256_loadu_ps(s + a * inner), m));
            if (!log) _mm256_storeu_ps(d + a * inner, e);
            sum = _mm256_add_ps(sum, e);
        }
        if (log) {
            const __m256 logSum = avx2::vectorLog(sum);
            for (size_t a = 0; a < extent; ++a) {
                _mm256_storeu_ps(d + a * inner, logForm(_mm256_loadu_ps(s + a * inner), m, logSum));
            }
            return;
        }
        const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), sum);
        for (size_t a = 0; a < extent; ++a) {
            float* p = d + a * inner;
            _mm256_storeu_ps(p, _mm256_mul_ps(_mm256_loadu_ps(p), inv));
        }
        return;
    }
    const __m256i mask = firstLanes(lanes);
    const __m256 maskf = _mm256_castsi256_ps(mask);
    __m256 m = lowest;
    for (size_t a = 0; a < extent; ++a) {
        const __m256 x = _mm256_maskload_ps(s + a * inner, mask);
        m = _mm256_max_ps(m, _mm256_blendv_ps(lowest, x, maskf));
    }
    __m256 sum = _mm256_setzero_ps();
    for (size_t a = 0; a < extent; ++a) {
        const __m256 x = _mm256_maskload_ps(s + a * inner, mask);
        const __m256 e = _mm256_and_ps(avx2::vectorExp(_mm256_sub_ps(x, m)), maskf);
        if (!log) _mm256_maskstore_ps(d + a * inner, mask, e);
        sum = _mm256_add_ps(sum, e);
    }
    // Masked-off lanes sum to 0; their reciprocal or logarithm is never stored.
    if (log) {
        const __m256 logSum = avx2::vectorLog(sum);
        for (size_t a = 0; a < extent; ++a) {
            const __m256 x = _mm256_maskload_ps(s + a * inner, mask);
            _mm256_maskstore_ps(d + a * inner, mask, logForm(x, m, logSum));
        }
        return;
    }
    const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), sum);
    for (size_t a = 0; a < extent; ++a) {
        float* p = d + a * inner;
        _mm256_maskstore_ps(p, mask, _mm256_mul_ps(_mm256_maskload_ps(p, mask), inv));
    }
}

}  // namespace

void rows(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first,
          int64_t last) {
    const auto n = static_cast<size_t>(layout.extent);
    for (int64_t r = first; r < last; ++r) {
        row(dst + static_cast<size_t>(r) * n, src + static_cast<size_t>(r) * n, n, layout.logForm);
    }
}

void groups(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first,
            int64_t last) {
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

}  // namespace nodra::core::simd::softmax_avx2
