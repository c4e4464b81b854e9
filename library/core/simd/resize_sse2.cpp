// Resize rows with SSE2: four floats per step, multiply then add; short input
// rows through partial loads that read only the valid floats.
#include <emmintrin.h>

#include "core/simd/load_partial.h"
#include "core/simd/resize_internal.h"

namespace nodra::core::simd::resize_sse2 {
namespace {

inline __m128 interpolate(__m128 cur, __m128 next, __m128 weight) {
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(cur, next), weight), next);
}

inline __m128 column(const float* quads, const InterpEntry& f) {
    const float* cur = quads + 4 * static_cast<size_t>(f.index);
    const __m128 a = _mm_load_ps(cur);
    if (f.weight == 1.0f) return a;
    return interpolate(a, _mm_load_ps(cur + 4), _mm_set1_ps(f.weight));
}

}  // namespace

void verticalRow(float* dst, const float* cur, const float* next, float weight, size_t count) {
    const __m128 w = _mm_set1_ps(weight);
    size_t c = 0;
    for (; c + 4 <= count; c += 4) {
        _mm_storeu_ps(dst + c, interpolate(_mm_loadu_ps(cur + c), _mm_loadu_ps(next + c), w));
    }
    if (c < count) {
        const auto rest = static_cast<int32_t>(count - c);
        const __m128 v = interpolate(loadPartialFloat4(cur + c, rest, 0.0f),
                                     loadPartialFloat4(next + c, rest, 0.0f), w);
        storePartialFloat4(dst + c, v, static_cast<int32_t>(count - c));
    }
}

void interleaveStrip(float* quads, const float* strip, size_t padded) {
    for (size_t c = 0; c < padded; c += 4) {
        __m128 r0 = _mm_load_ps(strip + c);
        __m128 r1 = _mm_load_ps(strip + padded + c);
        __m128 r2 = _mm_load_ps(strip + 2 * padded + c);
        __m128 r3 = _mm_load_ps(strip + 3 * padded + c);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        float* q = quads + 4 * c;
        _mm_store_ps(q, r0);
        _mm_store_ps(q + 4, r1);
        _mm_store_ps(q + 8, r2);
        _mm_store_ps(q + 12, r3);
    }
}

void horizontalRows(float* out, size_t outStride, size_t rows, const float* quads,
                    const InterpEntry* columns, size_t begin, size_t end) {
    size_t x = begin;
    for (; x + 4 <= end; x += 4) {
        __m128 v0 = column(quads, columns[x]);
        __m128 v1 = column(quads, columns[x + 1]);
        __m128 v2 = column(quads, columns[x + 2]);
        __m128 v3 = column(quads, columns[x + 3]);
        _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
        const __m128 lanes[4] = {v0, v1, v2, v3};
        for (size_t k = 0; k < rows; ++k) _mm_storeu_ps(out + k * outStride + x, lanes[k]);
    }
    if (x < end) {
        const size_t m = end - x;
        const __m128 zero = _mm_setzero_ps();
        __m128 v[4] = {zero, zero, zero, zero};
        for (size_t j = 0; j < m; ++j) v[j] = column(quads, columns[x + j]);
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        for (size_t k = 0; k < rows; ++k) storePartialFloat4(out + k * outStride + x, v[k], static_cast<int32_t>(m));
    }
}

void duplicateWords(uint32_t* dst, const uint32_t* src, size_t count) {
    auto* d = reinterpret_cast<float*>(dst);
    const auto* s = reinterpret_cast<const float*>(src);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 v = _mm_loadu_ps(s + i);
        _mm_storeu_ps(d + 2 * i, _mm_unpacklo_ps(v, v));
        _mm_storeu_ps(d + 2 * i + 4, _mm_unpackhi_ps(v, v));
    }
    if (i < count) {
        const size_t rest = count - i;
        const __m128 v = loadPartialFloat4(s + i, static_cast<int32_t>(rest), 0.0f);
        const __m128 low = _mm_unpacklo_ps(v, v);
        if (rest <= 2) {
            storePartialFloat4(d + 2 * i, low, static_cast<int32_t>(2 * rest));
        } else {
            _mm_storeu_ps(d + 2 * i, low);
            storePartialFloat4(d + 2 * i + 4, _mm_unpackhi_ps(v, v), static_cast<int32_t>(2 * rest - 4));
        }
    }
}

}  // namespace nodra::core::simd::resize_sse2
