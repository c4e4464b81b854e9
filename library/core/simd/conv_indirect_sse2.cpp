// The SSE2 indirect N-D core: 4-lane vectors, each product rounded and then added
// (the portable core's bits). The 16-lane row runs two passes of 2 points x 4
// vectors; the 8- and 4-lane rows one pass over the 4 points.
#include <emmintrin.h>

#include "core/simd/conv_indirect_body.h"
#include "core/simd/conv_indirect_transpose_sse2.h"

namespace nodra::core::simd::indirect_sse2 {
namespace {

// Builds the tile rows from 4-lane vectors and hands them, with the SSE transposer, to the shared
// job body. The 16-lane row is split by points into two passes over the same weights, while the
// narrower rows take all 4 points in one pass. Every sum goes through one multiply-then-add
// helper, so each product is rounded before it is added.
inline __m128 madd(__m128 x, __m128 w, __m128 a) { return _mm_add_ps(a, _mm_mul_ps(x, w)); }

// Points q0 and q0 + 1, 16 lanes.
void pair16(float* acc, const float* patch, const float* w, int32_t taps, int32_t cg,
            const int32_t* tapOffsets, const int32_t* pts, int32_t q0) {
    // Two points need 8 accumulators, which fit the 16 vector registers of x86-64 beside two
    // broadcasts and a weight; 4 points would need 16 for the sums alone.
    __m128 a[2][4];
    for (auto& point : a) {
        for (__m128& v : point) v = _mm_setzero_ps();
    }
    for (int32_t t = 0; t < taps; ++t) {
        const float* x0 = patch + tapOffsets[t] + pts[q0];
        const float* x1 = patch + tapOffsets[t] + pts[q0 + 1];
        for (int32_t c = 0; c < cg; ++c) {
            const __m128 b0 = _mm_set1_ps(x0[c]), b1 = _mm_set1_ps(x1[c]);
            for (int32_t h = 0; h < 4; ++h) {
                // Vector h holds lanes 4h to 4h + 3 of the packed row.
                const __m128 wv = _mm_loadu_ps(w + 4 * h);
                a[0][h] = madd(b0, wv, a[0][h]);
                a[1][h] = madd(b1, wv, a[1][h]);
            }
            w += 16;
        }
    }
    for (int32_t q = 0; q < 2; ++q) {
        // The second pass ends the tile: q0 = 2, q = 1 and h = 3 store at 3 x 16 + 12 = 60, the
        // last 4 of its 64 floats.
        for (int32_t h = 0; h < 4; ++h) _mm_storeu_ps(acc + (q0 + q) * 16 + 4 * h, a[q][h]);
    }
}

// The 4 points, kVectors x 4 lanes.
template <int kVectors>
void narrow(float* acc, const float* patch, const float* w, int32_t taps, int32_t cg,
            const int32_t* tapOffsets, const int32_t* pts) {
    __m128 a[4][kVectors];
    for (auto& point : a) {
        for (__m128& v : point) v = _mm_setzero_ps();
    }
    for (int32_t t = 0; t < taps; ++t) {
        const float* base = patch + tapOffsets[t];
        for (int32_t c = 0; c < cg; ++c) {
            __m128 wv[kVectors];
            // The weights are loaded once per input channel and shared by the 4 points.
            for (int32_t h = 0; h < kVectors; ++h) wv[h] = _mm_loadu_ps(w + 4 * h);
            for (int32_t q = 0; q < 4; ++q) {
                const __m128 b = _mm_set1_ps(base[pts[q] + c]);
                for (int32_t h = 0; h < kVectors; ++h) a[q][h] = madd(b, wv[h], a[q][h]);
            }
            // The step is 16 floats even when only the first 4 or 8 were loaded.
            w += 16;
        }
    }
    for (int32_t q = 0; q < 4; ++q) {
        for (int32_t h = 0; h < kVectors; ++h) _mm_storeu_ps(acc + q * 16 + 4 * h, a[q][h]);
    }
}

struct Ops {
    static void row16(float* a, const float* p, const float* w, int32_t k, int32_t cg,
                      const int32_t* t, const int32_t* pts) {
        pair16(a, p, w, k, cg, t, pts, 0);
        // The weight pointer is passed by value, so this pass starts again at the block's first
        // tap.
        pair16(a, p, w, k, cg, t, pts, 2);
    }
    static void row8(float* a, const float* p, const float* w, int32_t k, int32_t cg,
                     const int32_t* t, const int32_t* pts) {
        narrow<2>(a, p, w, k, cg, t, pts);
    }
    static void row4(float* a, const float* p, const float* w, int32_t k, int32_t cg,
                     const int32_t* t, const int32_t* pts) {
        narrow<1>(a, p, w, k, cg, t, pts);
    }
    static void transposeBlock(float* d, const float* s, int64_t step, int64_t stride, int32_t rows,
                               int32_t columns) {
        indirectTransposeSse(d, s, step, stride, rows, columns);
    }
};

}  // namespace

void runJob(const IndirectJob& job, int32_t begin, int32_t end, void* work) {
    indirectRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::indirect_sse2
