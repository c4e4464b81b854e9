// The transposed-convolution product with SSE2: each result row of a block of 8
// columns as two 4-lane halves, two rows at a time, the remaining row alone;
// multiply, then add.
#include <emmintrin.h>

#include "core/simd/deconvolution_kernels.h"

namespace nodra::core::simd::deconvolution_sse2 {

// result and columns must be 16-byte aligned and width a multiple of 8: the loads and stores are
// the aligned kind, and each block touches 8 full columns. weights is read one float at a time and
// needs no alignment.
void multiplyPanel(float* result, const float* weights, const float* columns, int32_t rows,
                   int32_t depth, int32_t width) {
    // Widened first, so that the offsets r * stride and c * w are computed in 64 bits.
    const auto stride = static_cast<int64_t>(depth);
    const auto w = static_cast<int64_t>(width);
    for (int64_t j = 0; j < w; j += 8) {
        int32_t r = 0;
        // Two rows share each load of lo and hi. With rows = 5 the pairs are 0-1 and 2-3, and row
        // 4 goes to the single-row code below.
        for (; r + 2 <= rows; r += 2) {
            const float* w0 = weights + r * stride;
            const float* w1 = w0 + stride;
            __m128 a0 = _mm_setzero_ps(), b0 = _mm_setzero_ps();
            __m128 a1 = _mm_setzero_ps(), b1 = _mm_setzero_ps();
            for (int64_t c = 0; c < stride; ++c) {
                const float* col = columns + c * w + j;
                const __m128 lo = _mm_load_ps(col);
                const __m128 hi = _mm_load_ps(col + 4);
                const __m128 v0 = _mm_set1_ps(w0[c]);
                const __m128 v1 = _mm_set1_ps(w1[c]);
                a0 = _mm_add_ps(a0, _mm_mul_ps(v0, lo));
                b0 = _mm_add_ps(b0, _mm_mul_ps(v0, hi));
                a1 = _mm_add_ps(a1, _mm_mul_ps(v1, lo));
                b1 = _mm_add_ps(b1, _mm_mul_ps(v1, hi));
            }
            // Stored only after the whole depth is summed, so result is overwritten, not added to;
            // a depth of 0 stores zeros.
            float* out = result + r * w + j;
            _mm_store_ps(out, a0);
            _mm_store_ps(out + 4, b0);
            _mm_store_ps(out + w, a1);
            _mm_store_ps(out + w + 4, b1);
        }
        // At most one row is left here, because the loop above stops when fewer than two remain.
        if (r < rows) {
            const float* w0 = weights + r * stride;
            __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
            for (int64_t c = 0; c < stride; ++c) {
                const float* col = columns + c * w + j;
                const __m128 v = _mm_set1_ps(w0[c]);
                a = _mm_add_ps(a, _mm_mul_ps(v, _mm_load_ps(col)));
                b = _mm_add_ps(b, _mm_mul_ps(v, _mm_load_ps(col + 4)));
            }
            float* out = result + r * w + j;
            _mm_store_ps(out, a);
            _mm_store_ps(out + 4, b);
        }
    }
}

}  // namespace nodra::core::simd::deconvolution_sse2
