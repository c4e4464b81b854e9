// The SSE2 im2col core: four-lane vectors, products and sums rounded separately.
#include <emmintrin.h>

#include "core/simd/conv_im2col_body.h"
#include "core/simd/load_partial.h"

namespace nodra::core::simd::im2col_sse2 {
namespace {

// Supplies the four-lane arithmetic that the shared im2col job templates are instantiated with.
// Data passes through a stage buffer of 8 floats per output channel, one float per column: the
// tile kernels fill it from interleaved weights and gathered columns, addBias and addRows add to
// it in place, and storeRows copies its valid lanes to the output. The functions hold no state, so
// what they share is this layout: weights step by 4 floats and columns by 8 for each k. The two
// entry points at the end only bind the templates to these operations.
struct Ops {
    static constexpr bool kOnSgemm = false;  // the 2-D form runs on its own tiles

    // Eight accumulators: columns 0-3 and 4-7 of each of the 4 channels; per k the
    // four weights come in one vector and each lane is broadcast.
    static void tile4(const float* w, const float* col, int32_t k, float* stage) {
        __m128 a0 = _mm_setzero_ps(), b0 = _mm_setzero_ps();
        __m128 a1 = _mm_setzero_ps(), b1 = _mm_setzero_ps();
        __m128 a2 = _mm_setzero_ps(), b2 = _mm_setzero_ps();
        __m128 a3 = _mm_setzero_ps(), b3 = _mm_setzero_ps();
        for (int32_t kk = 0; kk < k; ++kk) {
            // Step kk = 2 reads w[8..11], one weight for each of the four channels, and
            // col[16..23], the same input row for eight columns.
            const __m128 weights = _mm_loadu_ps(w + static_cast<size_t>(kk) * 4);
            const __m128 lo = _mm_loadu_ps(col + static_cast<size_t>(kk) * 8);
            const __m128 hi = _mm_loadu_ps(col + static_cast<size_t>(kk) * 8 + 4);
            const __m128 w0 = _mm_shuffle_ps(weights, weights, _MM_SHUFFLE(0, 0, 0, 0));
            const __m128 w1 = _mm_shuffle_ps(weights, weights, _MM_SHUFFLE(1, 1, 1, 1));
            const __m128 w2 = _mm_shuffle_ps(weights, weights, _MM_SHUFFLE(2, 2, 2, 2));
            const __m128 w3 = _mm_shuffle_ps(weights, weights, _MM_SHUFFLE(3, 3, 3, 3));
            a0 = _mm_add_ps(a0, _mm_mul_ps(w0, lo));
            b0 = _mm_add_ps(b0, _mm_mul_ps(w0, hi));
            a1 = _mm_add_ps(a1, _mm_mul_ps(w1, lo));
            b1 = _mm_add_ps(b1, _mm_mul_ps(w1, hi));
            a2 = _mm_add_ps(a2, _mm_mul_ps(w2, lo));
            b2 = _mm_add_ps(b2, _mm_mul_ps(w2, hi));
            a3 = _mm_add_ps(a3, _mm_mul_ps(w3, lo));
            b3 = _mm_add_ps(b3, _mm_mul_ps(w3, hi));
        }
        _mm_storeu_ps(stage, a0);
        _mm_storeu_ps(stage + 4, b0);
        _mm_storeu_ps(stage + 8, a1);
        _mm_storeu_ps(stage + 12, b1);
        _mm_storeu_ps(stage + 16, a2);
        _mm_storeu_ps(stage + 20, b2);
        _mm_storeu_ps(stage + 24, a3);
        _mm_storeu_ps(stage + 28, b3);
    }

    // Handles one channel of a panel still interleaved by 4, so w must already point at that
    // channel's lane. It multiplies and adds in the same order as tile4, so a channel gets the
    // same sums from either kernel.
    static void single(const float* w, const float* col, int32_t k, float* stage) {
        __m128 lo = _mm_setzero_ps();
        __m128 hi = _mm_setzero_ps();
        for (int32_t kk = 0; kk < k; ++kk) {
            const __m128 weight = _mm_set1_ps(w[static_cast<size_t>(kk) * 4]);
            const float* c = col + static_cast<size_t>(kk) * 8;
            lo = _mm_add_ps(lo, _mm_mul_ps(weight, _mm_loadu_ps(c)));
            hi = _mm_add_ps(hi, _mm_mul_ps(weight, _mm_loadu_ps(c + 4)));
        }
        _mm_storeu_ps(stage, lo);
        _mm_storeu_ps(stage + 4, hi);
    }

    static void addBias(float* stage, const float* bias, int32_t rows) {
        // The bias goes into all 8 lanes of a row, including lanes beyond the valid columns;
        // storeRows later leaves those out.
        for (int32_t j = 0; j < rows; ++j) {
            const __m128 b = _mm_set1_ps(bias[j]);
            float* row = stage + static_cast<size_t>(j) * 8;
            _mm_storeu_ps(row, _mm_add_ps(_mm_loadu_ps(row), b));
            _mm_storeu_ps(row + 4, _mm_add_ps(_mm_loadu_ps(row + 4), b));
        }
    }

    static void copyRow(float* dst, const float* src) {
        _mm_storeu_ps(dst, _mm_loadu_ps(src));
        _mm_storeu_ps(dst + 4, _mm_loadu_ps(src + 4));
    }

    static void copyRowStrided(float* dst, const float* src, int64_t step) {
        for (int32_t t = 0; t < 8; ++t) dst[t] = src[t * step];
    }

    static void zeroRow(float* dst) {
        _mm_storeu_ps(dst, _mm_setzero_ps());
        _mm_storeu_ps(dst + 4, _mm_setzero_ps());
    }

    static void storeRows(float* dst, const float* stage, int32_t rows, int32_t lanes,
                          int64_t pitch) {
        for (int32_t j = 0; j < rows; ++j) {
            float* d = dst + j * pitch;
            const float* s = stage + static_cast<size_t>(j) * 8;
            int32_t t = 0;
            // With lanes = 6, one vector writes d[0..3] and the scalar loop writes d[4] and d[5].
            // Nothing past the valid lanes is written, so neighbouring output stays intact.
            for (; t + 4 <= lanes; t += 4) _mm_storeu_ps(d + t, _mm_loadu_ps(s + t));
            for (; t < lanes; ++t) d[t] = s[t];
        }
    }

    static void addRows(float* stage, const float* src, int32_t rows, int32_t lanes,
                        int64_t pitch) {
        for (int32_t j = 0; j < rows; ++j) {
            const float* s = src + j * pitch;
            float* d = stage + static_cast<size_t>(j) * 8;
            for (int32_t t = 0; t < lanes; t += 4) {
                // With lanes = 6 the second group passes 2 as its count and 0.0f as the fill. The
                // store still covers four stage floats, which fits because a stage row has 8.
                const __m128 v = loadPartialFloat4(s + t, lanes - t, 0.0f);
                _mm_storeu_ps(d + t, _mm_add_ps(_mm_loadu_ps(d + t), v));
            }
        }
    }
};

}  // namespace

// Ops has internal linkage, so this instantiation stays private to this file and can't be merged
// with one built for another instruction set.
void runJob2D(const Im2Col2DJob& job, int32_t begin, int32_t end, void* work) {
    im2colRunJob2D<Ops>(job, begin, end, work);
}

void runJobND(const Im2ColNDJob& job, int32_t begin, int32_t end, void* work) {
    im2colRunJobND<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::im2col_sse2
