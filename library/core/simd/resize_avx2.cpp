// Resize rows with AVX2 and FMA: eight floats per step in the vertical pass,
// one quad per column in the horizontal pass, each interpolation one fused
// multiply-add; tails by masked loads and stores (masked-off lanes touch no
// memory).
#include <immintrin.h>

#include "core/simd/resize_internal.h"

namespace nodra::core::simd::resize_avx2 {
namespace {

// kMaskSource + 8 - n: the first n lanes set (n in 0..8).
alignas(32) const int32_t kMaskSource[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                             0,  0,  0,  0,  0,  0,  0,  0};

inline __m256i firstLanes8(size_t n) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskSource + 8 - n));
}

inline __m128i firstLanes4(size_t n) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMaskSource + 8 - n));
}

inline __m128 column(const float* quads, const InterpEntry& f) {
    const float* cur = quads + 4 * static_cast<size_t>(f.index);
    const __m128 a = _mm_load_ps(cur);
    if (f.weight == 1.0f) return a;
    const __m128 b = _mm_load_ps(cur + 4);
    return _mm_fmadd_ps(_mm_sub_ps(a, b), _mm_set1_ps(f.weight), b);
}

}  // namespace

void verticalRow(float* dst, const float* cur, const float* next, float weight, size_t count) {
    const __m256 w = _mm256_set1_ps(weight);
    size_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const __m256 a = _mm256_loadu_ps(cur + c);
        const __m256 b = _mm256_loadu_ps(next + c);
        _mm256_storeu_ps(dst + c, _mm256_fmadd_ps(_mm256_sub_ps(a, b), w, b));
    }
    if (c < count) {
        const __m256i mask = firstLanes8(count - c);
        const __m256 a = _mm256_maskload_ps(cur + c, mask);
        const __m256 b = _mm256_maskload_ps(next + c, mask);
        _mm256_maskstore_ps(dst + c, mask, _mm256_fmadd_ps(_mm256_sub_ps(a, b), w, b));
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
    if (rows == 4) {
        for (; x + 4 <= end; x += 4) {
            __m128 v0 = column(quads, columns[x]);
            __m128 v1 = column(quads, columns[x + 1]);
            __m128 v2 = column(quads, columns[x + 2]);
            __m128 v3 = column(quads, columns[x + 3]);
            _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
            _mm_storeu_ps(out + x, v0);
            _mm_storeu_ps(out + outStride + x, v1);
            _mm_storeu_ps(out + 2 * outStride + x, v2);
            _mm_storeu_ps(out + 3 * outStride + x, v3);
        }
    } else {
        for (; x + 4 <= end; x += 4) {
            __m128 v0 = column(quads, columns[x]);
            __m128 v1 = column(quads, columns[x + 1]);
            __m128 v2 = column(quads, columns[x + 2]);
            __m128 v3 = column(quads, columns[x + 3]);
            _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
            const __m128 lanes[4] = {v0, v1, v2, v3};
            for (size_t k = 0; k < rows; ++k) _mm_storeu_ps(out + k * outStride + x, lanes[k]);
        }
    }
    if (x < end) {
        const size_t m = end - x;
        const __m128 zero = _mm_setzero_ps();
        __m128 v[4] = {zero, zero, zero, zero};
        for (size_t j = 0; j < m; ++j) v[j] = column(quads, columns[x + j]);
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        const __m128i mask = firstLanes4(m);
        for (size_t k = 0; k < rows; ++k) _mm_maskstore_ps(out + k * outStride + x, mask, v[k]);
    }
}

void duplicateWords(uint32_t* dst, const uint32_t* src, size_t count) {
    auto* d = reinterpret_cast<float*>(dst);
    const auto* s = reinterpret_cast<const float*>(src);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(s + i);
        const __m256 low = _mm256_unpacklo_ps(v, v);   // a0 a0 a1 a1 | a4 a4 a5 a5
        const __m256 high = _mm256_unpackhi_ps(v, v);  // a2 a2 a3 a3 | a6 a6 a7 a7
        _mm256_storeu_ps(d + 2 * i, _mm256_permute2f128_ps(low, high, 0x20));
        _mm256_storeu_ps(d + 2 * i + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
    if (i < count) {
        const size_t rest = count - i;
        const __m256 v = _mm256_maskload_ps(s + i, firstLanes8(rest));
        const __m256 low = _mm256_unpacklo_ps(v, v);
        const __m256 high = _mm256_unpackhi_ps(v, v);
        const size_t words = 2 * rest;
        _mm256_maskstore_ps(d + 2 * i, firstLanes8(words < 8 ? words : 8),
                            _mm256_permute2f128_ps(low, high, 0x20));
        if (words > 8) {
            _mm256_maskstore_ps(d + 2 * i + 8, firstLanes8(words - 8),
                                _mm256_permute2f128_ps(low, high, 0x31));
        }
    }
}

}  // namespace nodra::core::simd::resize_avx2
