// Layer normalization rows with SSE2 (4 float lanes); the last n mod 4 elements
// are handled one by one, their sums in double precision.
#include <emmintrin.h>

#include "core/simd/layer_norm_kernels.h"

namespace nodra::core::simd::layer_norm_sse2 {

// Squares are multiplied and then added, with two roundings where a fused operation has one, so
// the last bits can differ from the AVX2 sums. For n = 23 there is one block of 16, one vector of
// 4 and 3 single elements.
void rowSums(const float* x, uint32_t n, float shift, double* sum, double* squares) {
    const __m128 k = _mm_set1_ps(shift);
    __m128 s = _mm_setzero_ps();
    __m128 q = _mm_setzero_ps();
    uint32_t j = 0;
    for (; n - j >= 16; j += 16) {
        const __m128 p1 = _mm_sub_ps(_mm_loadu_ps(x + j), k);
        const __m128 p2 = _mm_sub_ps(_mm_loadu_ps(x + j + 4), k);
        const __m128 p3 = _mm_sub_ps(_mm_loadu_ps(x + j + 8), k);
        const __m128 p4 = _mm_sub_ps(_mm_loadu_ps(x + j + 12), k);
        s = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(s, p1), p2), p3), p4);
        q = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(q, _mm_mul_ps(p1, p1)),
                                             _mm_mul_ps(p2, p2)),
                                  _mm_mul_ps(p3, p3)),
                       _mm_mul_ps(p4, p4));
    }
    for (; n - j >= 4; j += 4) {
        const __m128 p = _mm_sub_ps(_mm_loadu_ps(x + j), k);
        s = _mm_add_ps(s, p);
        q = _mm_add_ps(q, _mm_mul_ps(p, p));
    }
    // Kept apart from the float lanes so that the last elements accumulate in double; for n below
    // 4 they are the whole result.
    double tailS = 0.0;
    double tailQ = 0.0;
    for (; j < n; ++j) {
        const float d = x[j] - shift;
        tailS += static_cast<double>(d);
        // The product is formed from float operands before it is widened, like the squares in the
        // vector lanes.
        tailQ += static_cast<double>(d * d);
    }
    alignas(16) float ls[4];
    alignas(16) float lq[4];
    // Lanes are widened before they are joined, and the tail enters right after lane 0; this order
    // fixes the rounding of the totals.
    _mm_store_ps(ls, s);
    _mm_store_ps(lq, q);
    *sum = (((static_cast<double>(ls[0]) + tailS) + static_cast<double>(ls[1])) +
            static_cast<double>(ls[2])) +
           static_cast<double>(ls[3]);
    *squares = (((static_cast<double>(lq[0]) + tailQ) + static_cast<double>(lq[1])) +
                static_cast<double>(lq[2])) +
               static_cast<double>(lq[3]);
}

void writeRow(float* y, const float* x, uint32_t n, float mean, float inv, const float* scale,
              const float* bias) {
    const __m128 meanV = _mm_set1_ps(mean);
    const __m128 invV = _mm_set1_ps(inv);
    // (x - mean) * (scale * inv), or bias + ((scale * inv) * (x - mean)).
    auto value = [&](uint32_t k) {
        const __m128 d = _mm_sub_ps(_mm_loadu_ps(x + k), meanV);
        const __m128 f = _mm_mul_ps(_mm_loadu_ps(scale + k), invV);
        // The null test guards the load itself, so a missing bias is never read.
        return bias != nullptr ? _mm_add_ps(_mm_loadu_ps(bias + k), _mm_mul_ps(f, d))
                               : _mm_mul_ps(d, f);
    };
    uint32_t j = 0;
    for (; n - j >= 16; j += 16) {
        for (uint32_t k = j; k < j + 16; k += 4) _mm_storeu_ps(y + k, value(k));
    }
    // Unaligned access is needed because a row can start anywhere: with n = 5 the second row
    // begins 20 bytes after the first.
    for (; n - j >= 4; j += 4) _mm_storeu_ps(y + j, value(j));
    for (; j < n; ++j) {
        // Here scale is applied before inv, while the vectors multiply scale by inv first, so the
        // same element can differ in its last bit between the two paths.
        const float v = ((x[j] - mean) * scale[j]) * inv;
        y[j] = bias != nullptr ? v + bias[j] : v;
    }
}

}  // namespace nodra::core::simd::layer_norm_sse2
