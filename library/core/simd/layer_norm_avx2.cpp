// Layer normalization rows with AVX2 and fused multiply-add (8 float lanes); the
// row tail is one masked vector, so nothing outside the row is read or written.
#include <immintrin.h>

#include "core/simd/activation_loop_avx2.h"
#include "core/simd/layer_norm_kernels.h"

namespace nodra::core::simd::layer_norm_avx2 {
namespace {

using ::nodra::core::simd::vector_math_avx2::firstLanesMask;

// h_k = l_k + l_(4+k); total = (h0 + h1) + (h2 + h3).
inline float sumLanes(__m256 v) {
    // The aligned store requires 32-byte alignment. Lanes 1 to 8 give h = 6, 8, 10, 12 and the
    // total 14 + 22 = 36.
    alignas(32) float l[8];
    _mm256_store_ps(l, v);
    const float h0 = l[0] + l[4], h1 = l[1] + l[5], h2 = l[2] + l[6], h3 = l[3] + l[7];
    return (h0 + h1) + (h2 + h3);
}

// (x - mean) * (inv * scale), or with bias fma(inv * scale, x - mean, bias).
inline __m256 rowValue(__m256 x, __m256 mean, __m256 inv, __m256 scale, __m256 bias,
                       bool withBias) {
    const __m256 d = _mm256_sub_ps(x, mean);
    // The factor is formed before it meets the difference; another grouping could change the last
    // bits of the result.
    const __m256 f = _mm256_mul_ps(inv, scale);
    return withBias ? _mm256_fmadd_ps(f, d, bias) : _mm256_mul_ps(d, f);
}

}  // namespace

// The 32-element block adds its vectors in the same order as four passes of the 8-element loop, so
// unrolling does not alter the values. For n = 45 there is one block, one single vector and a
// masked tail of 5.
void rowSums(const float* x, uint32_t n, float shift, double* sum, double* squares) {
    const __m256 k = _mm256_set1_ps(shift);
    __m256 s = _mm256_setzero_ps();
    __m256 q = _mm256_setzero_ps();
    uint32_t j = 0;
    // j never exceeds n, so n - j cannot wrap, whereas j + 32 could for n near 2^32.
    for (; n - j >= 32; j += 32) {
        const __m256 p1 = _mm256_sub_ps(_mm256_loadu_ps(x + j), k);
        const __m256 p2 = _mm256_sub_ps(_mm256_loadu_ps(x + j + 8), k);
        const __m256 p3 = _mm256_sub_ps(_mm256_loadu_ps(x + j + 16), k);
        const __m256 p4 = _mm256_sub_ps(_mm256_loadu_ps(x + j + 24), k);
        s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s, p1), p2), p3), p4);
        q = _mm256_fmadd_ps(p1, p1, q);
        q = _mm256_fmadd_ps(p2, p2, q);
        q = _mm256_fmadd_ps(p3, p3, q);
        q = _mm256_fmadd_ps(p4, p4, q);
    }
    for (; n - j >= 8; j += 8) {
        const __m256 p = _mm256_sub_ps(_mm256_loadu_ps(x + j), k);
        s = _mm256_add_ps(s, p);
        q = _mm256_fmadd_ps(p, p, q);
    }
    if (j < n) {
        // The lanes past the row stay 0.
        const __m256i mask = firstLanesMask(static_cast<int32_t>(n - j));
        // The masked load yields 0 past the row, and subtracting the shift turns that into -shift.
        // Without the AND, a shift of 2 would add -2 to the sum and 4 to the squares for each
        // unused lane.
        const __m256 p = _mm256_and_ps(_mm256_sub_ps(_mm256_maskload_ps(x + j, mask), k),
                                       _mm256_castsi256_ps(mask));
        s = _mm256_add_ps(s, p);
        q = _mm256_fmadd_ps(p, p, q);
    }
    *sum = static_cast<double>(sumLanes(s));
    *squares = static_cast<double>(sumLanes(q));
}

void writeRow(float* y, const float* x, uint32_t n, float mean, float inv, const float* scale,
              const float* bias) {
    const bool withBias = bias != nullptr;
    const __m256 meanV = _mm256_set1_ps(mean);
    const __m256 invV = _mm256_set1_ps(inv);
    const __m256 zero = _mm256_setzero_ps();
    uint32_t j = 0;
    for (; n - j >= 32; j += 32) {
        for (uint32_t k = j; k < j + 32; k += 8) {
            // bias may be null and is loaded only when present; the zero vector merely fills the
            // argument, which rowValue then ignores.
            const __m256 b = withBias ? _mm256_loadu_ps(bias + k) : zero;
            _mm256_storeu_ps(y + k, rowValue(_mm256_loadu_ps(x + k), meanV, invV,
                                             _mm256_loadu_ps(scale + k), b, withBias));
        }
    }
    for (; n - j >= 8; j += 8) {
        const __m256 b = withBias ? _mm256_loadu_ps(bias + j) : zero;
        _mm256_storeu_ps(y + j, rowValue(_mm256_loadu_ps(x + j), meanV, invV,
                                         _mm256_loadu_ps(scale + j), b, withBias));
    }
    if (j < n) {
        const __m256i mask = firstLanesMask(static_cast<int32_t>(n - j));
        const __m256 b = withBias ? _mm256_maskload_ps(bias + j, mask) : zero;
        // Unused lanes hold values computed from zeros, which the masked store drops.
        const __m256 v = rowValue(_mm256_maskload_ps(x + j, mask), meanV, invV,
                                  _mm256_maskload_ps(scale + j, mask), b, withBias);
        // A full store would run past the row's end, in a dense output into the next row, which
        // another task may be writing.
        _mm256_maskstore_ps(y + j, mask, v);
    }
}

}  // namespace nodra::core::simd::layer_norm_avx2
