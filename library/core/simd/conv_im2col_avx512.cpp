// The AVX-512 im2col core: the 2-D form's products go to the AVX-512 sgemm; the
// N-D form's blocks stay 8 positions wide, the sixteen-lane accumulators taking
// two column rows (k, k + 1) per step, lanes 0-7 for row k and 8-15 for row
// k + 1, folding the halves at the end.
// GCC's AVX-512 intrinsics fill the lanes they leave undefined from a
// self-initialised variable (_mm512_undefined_ps), which the uninitialised-use
// warnings report at every inlined use when optimising lightly; those lanes are
// never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "core/simd/conv_im2col_body.h"
#include "core/simd/float_ops_avx512.h"
#include "core/simd/stride2_copy_avx512.h"
#include "core/simd/transpose_avx512.h"

namespace nodra::core::simd::im2col_avx512 {
namespace {

inline __m512 pairWeights(const float* wk, const float* wk1) {
    return _mm512_insertf32x8(_mm512_set1_ps(*wk), _mm256_set1_ps(*wk1), 1);
}

inline __m256 foldHalves(__m512 v) {
    return _mm256_add_ps(_mm512_extractf32x8_ps(v, 0), _mm512_extractf32x8_ps(v, 1));
}

inline __mmask8 firstLanes(int32_t n) {
    return static_cast<__mmask8>((1u << n) - 1u);
}

struct Ops {
    // The 2-D form hands its products to the AVX-512 sgemm (Im2Col2DJob::sgemm).
    static constexpr bool kOnSgemm = true;

    static void copyStride2(float* dst, const float* src, int32_t n) {
        copyStride2Avx512(dst, src, n);
    }

    // dst[s] = 0 for s < n: vector stores, the last one masked.
    // n consecutive floats: whole vectors, then one masked vector.
    static void copy(float* dst, const float* src, int32_t n) {
        int32_t s = 0;
        for (; s + 16 <= n; s += 16) _mm512_storeu_ps(dst + s, _mm512_loadu_ps(src + s));
        if (s < n) {
            const __mmask16 m = laneMask16(n - s);
            _mm512_mask_storeu_ps(dst + s, m, _mm512_maskz_loadu_ps(m, src + s));
        }
    }

    static void zeros(float* dst, int32_t n) {
        int32_t s = 0;
        for (; s + 16 <= n; s += 16) _mm512_storeu_ps(dst + s, _mm512_setzero_ps());
        if (s < n) _mm512_mask_storeu_ps(dst + s, laneMask16(n - s), _mm512_setzero_ps());
    }

    // A position's taps of one input plane (im2colGatherBlockByTapRows): the runs
    // of the kernel rows masked into one vector, then its first `taps` lanes.
    static constexpr int32_t kTapRowLanes = 16;
    static void tapRows(float* dst, const float* plane, const int64_t* offset,
                        const uint32_t* lanes, int32_t rows, int32_t taps) {
        __m512 v = _mm512_setzero_ps();
#pragma GCC unroll 4
        for (int32_t r = 0; r < rows; ++r) {
            const __mmask16 m = static_cast<__mmask16>(lanes[r]);
            v = _mm512_mask_mov_ps(v, m, _mm512_maskz_loadu_ps(m, plane + offset[r]));
        }
        _mm512_mask_storeu_ps(dst, laneMask16(taps), v);
    }

    // The phase form's rows (Im2Col2DJob::phaseWidth), both column phases of one
    // input row at once: d0[j] = base[2 j] and d1[j] = base[2 j + 1] for j in
    // [0, width), each 0 where its index lies outside [lo, hi); a null row is not
    // written. 32 floats of the row a step, split into their even and odd lanes,
    // the loads masked to [lo, hi) only on the edge steps (nothing outside it is
    // read). One pass for both phases: each phase on its own spent as long on its
    // masks and loop as on the copy.
    static constexpr bool kWriteRequests = false;  // the gathers make no write requests
    static constexpr bool kPhaseRows = true;
    static void phaseRowPair(float* d0, float* d1, const float* base, int32_t lo, int32_t hi,
                             int32_t width) {
        const __m512i even =
            _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i odd =
            _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        for (int32_t j0 = 0; j0 < width; j0 += 16) {
            const int32_t i0 = 2 * j0;
            __m512 a;
            __m512 b;
            if (i0 >= lo && i0 + 32 <= hi) {
                a = _mm512_loadu_ps(base + i0);
                b = _mm512_loadu_ps(base + i0 + 16);
            } else {
                const __mmask16 ma =
                    static_cast<__mmask16>(laneMask16(hi - i0) & ~laneMask16(lo - i0));
                const __mmask16 mb =
                    static_cast<__mmask16>(laneMask16(hi - i0 - 16) & ~laneMask16(lo - i0 - 16));
                a = _mm512_maskz_loadu_ps(ma, base + i0);
                b = _mm512_maskz_loadu_ps(mb, base + i0 + 16);
            }
            const __m512 e = _mm512_permutex2var_ps(a, even, b);
            const __m512 o = _mm512_permutex2var_ps(a, odd, b);
            if (width - j0 >= 16) {
                if (d0 != nullptr) _mm512_storeu_ps(d0 + j0, e);
                if (d1 != nullptr) _mm512_storeu_ps(d1 + j0, o);
            } else {
                const __mmask16 t = laneMask16(width - j0);
                if (d0 != nullptr) _mm512_mask_storeu_ps(d0 + j0, t, e);
                if (d1 != nullptr) _mm512_mask_storeu_ps(d1 + j0, t, o);
            }
        }
    }

    // 16 x 16 corners of the flipped products through the in-register transpose
    // (im2colUnflipCorner), every load and store masked to its lanes.
    static constexpr int32_t kUnflipLanes = 16;
    using UnflipVec = __m512;
    static __m512 unflipLoad(const float* src, int32_t n) {
        return _mm512_maskz_loadu_ps(laneMask16(n), src);
    }
    static void unflipStore(float* dst, int32_t n, __m512 v) {
        _mm512_mask_storeu_ps(dst, laneMask16(n), v);
    }
    static __m512 unflipZero() { return _mm512_setzero_ps(); }
    static __m512 unflipAdd(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
    static __m512 unflipBroadcast(const float* p) { return _mm512_set1_ps(*p); }
    static __m512 unflipSet1(float x) { return _mm512_set1_ps(x); }
    static __m512 unflipClamp(__m512 v, __m512 lo, __m512 hi) {
        return FloatOpsAvx512::clamp(v, lo, hi);
    }
    static void unflipTranspose(__m512* r) { transpose_avx512::transpose16(r); }

    // The direct form's register tile: 8 channels x n vectors of 16 positions
    // (8 n accumulators), per tap n loads and 8 broadcasts of the weights.
    static constexpr int32_t kDirectLanes = 16;
    template <int32_t N>
    static void directTileOf(const Im2ColDirectTile& t) {
        constexpr int32_t R = kIm2ColDirectRows;
        __m512 acc[R][N];
#pragma GCC unroll 8
        for (int32_t r = 0; r < R; ++r) {
#pragma GCC unroll 3
            for (int32_t v = 0; v < N; ++v) acc[r][v] = _mm512_setzero_ps();
        }
        const float* in[N];
#pragma GCC unroll 3
        for (int32_t v = 0; v < N; ++v) in[v] = t.in[v];
        const float* w = t.weights;
        for (int32_t i = 0; i < t.k; ++i, w += R) {
            const int32_t o = t.offsets[i];
            __m512 b[N];
#pragma GCC unroll 3
            for (int32_t v = 0; v < N; ++v) b[v] = _mm512_loadu_ps(in[v] + o);
#pragma GCC unroll 8
            for (int32_t r = 0; r < R; ++r) {
                const __m512 a = _mm512_set1_ps(w[r]);
#pragma GCC unroll 3
                for (int32_t v = 0; v < N; ++v) acc[r][v] = _mm512_fmadd_ps(a, b[v], acc[r][v]);
            }
        }
        const __m512 lo = _mm512_set1_ps(t.lo);
        const __m512 hi = _mm512_set1_ps(t.hi);
        const __m512 slope = _mm512_set1_ps(t.slope);
#pragma GCC unroll 3
        for (int32_t v = 0; v < N; ++v) {
            const __mmask16 mask = laneMask16(t.lanes[v]);
            for (int32_t r = 0; r < R; ++r) {
                __m512 x = acc[r][v];
                if (t.bias != nullptr) x = _mm512_add_ps(x, _mm512_set1_ps(t.bias[r]));
                if (t.add[v] != nullptr) {
                    x = _mm512_add_ps(x, _mm512_maskz_loadu_ps(mask, t.add[v] + r * t.ldAdd));
                }
                if (t.activation == blas::SgemmActivation::Clamp) {
                    x = FloatOpsAvx512::clamp(x, lo, hi);
                } else if (t.activation == blas::SgemmActivation::LeakyRelu) {
                    x = FloatOpsAvx512::leakyRelu(x, slope);
                } else if (t.activation == blas::SgemmActivation::HardSwish) {
                    x = FloatOpsAvx512::hardSwish(x);
                }
                _mm512_mask_storeu_ps(t.out[v] + r * t.ldOut, mask, x);
            }
        }
    }
    static void directTile(const Im2ColDirectTile& t) {
        if (t.vectors == 3) {
            directTileOf<3>(t);
        } else if (t.vectors == 2) {
            directTileOf<2>(t);
        } else {
            directTileOf<1>(t);
        }
    }

    static void tile4(const float* w, const float* col, int32_t k, float* stage) {
        __m512 a0 = _mm512_setzero_ps();
        __m512 a1 = _mm512_setzero_ps();
        __m512 a2 = _mm512_setzero_ps();
        __m512 a3 = _mm512_setzero_ps();
        int32_t kk = 0;
        for (; kk + 1 < k; kk += 2) {
            const __m512 c = _mm512_loadu_ps(col + static_cast<size_t>(kk) * 8);
            const float* wk = w + static_cast<size_t>(kk) * 4;
            a0 = _mm512_fmadd_ps(pairWeights(wk, wk + 4), c, a0);
            a1 = _mm512_fmadd_ps(pairWeights(wk + 1, wk + 5), c, a1);
            a2 = _mm512_fmadd_ps(pairWeights(wk + 2, wk + 6), c, a2);
            a3 = _mm512_fmadd_ps(pairWeights(wk + 3, wk + 7), c, a3);
        }
        __m256 r0 = foldHalves(a0);
        __m256 r1 = foldHalves(a1);
        __m256 r2 = foldHalves(a2);
        __m256 r3 = foldHalves(a3);
        if (kk < k) {
            const __m256 c = _mm256_loadu_ps(col + static_cast<size_t>(kk) * 8);
            const float* wk = w + static_cast<size_t>(kk) * 4;
            r0 = _mm256_fmadd_ps(_mm256_set1_ps(wk[0]), c, r0);
            r1 = _mm256_fmadd_ps(_mm256_set1_ps(wk[1]), c, r1);
            r2 = _mm256_fmadd_ps(_mm256_set1_ps(wk[2]), c, r2);
            r3 = _mm256_fmadd_ps(_mm256_set1_ps(wk[3]), c, r3);
        }
        _mm256_storeu_ps(stage, r0);
        _mm256_storeu_ps(stage + 8, r1);
        _mm256_storeu_ps(stage + 16, r2);
        _mm256_storeu_ps(stage + 24, r3);
    }

    // One accumulator with the same pairing; result = (lanes 8-15) + (lanes 0-7
    // plus the last row of an odd count).
    static void single(const float* w, const float* col, int32_t k, float* stage) {
        __m512 acc = _mm512_setzero_ps();
        int32_t kk = 0;
        for (; kk + 1 < k; kk += 2) {
            const float* wk = w + static_cast<size_t>(kk) * 4;
            acc = _mm512_fmadd_ps(pairWeights(wk, wk + 4),
                                  _mm512_loadu_ps(col + static_cast<size_t>(kk) * 8), acc);
        }
        __m256 even = _mm512_extractf32x8_ps(acc, 0);
        const __m256 odd = _mm512_extractf32x8_ps(acc, 1);
        if (kk < k) {
            even = _mm256_fmadd_ps(_mm256_set1_ps(w[static_cast<size_t>(kk) * 4]),
                                   _mm256_loadu_ps(col + static_cast<size_t>(kk) * 8), even);
        }
        _mm256_storeu_ps(stage, _mm256_add_ps(odd, even));
    }

    // Two rows per sixteen-lane operation, then the odd row alone.
    static void addBias(float* stage, const float* bias, int32_t rows) {
        int32_t j = 0;
        for (; j + 1 < rows; j += 2) {
            float* row = stage + static_cast<size_t>(j) * 8;
            _mm512_storeu_ps(row, _mm512_add_ps(_mm512_loadu_ps(row),
                                                pairWeights(bias + j, bias + j + 1)));
        }
        if (j < rows) {
            float* row = stage + static_cast<size_t>(j) * 8;
            _mm256_storeu_ps(row, _mm256_add_ps(_mm256_loadu_ps(row), _mm256_set1_ps(bias[j])));
        }
    }

    static void copyRow(float* dst, const float* src) {
        _mm256_storeu_ps(dst, _mm256_loadu_ps(src));
    }

    static void copyRowStrided(float* dst, const float* src, int64_t step) {
        for (int32_t t = 0; t < 8; ++t) dst[t] = src[t * step];
    }

    static void zeroRow(float* dst) { _mm256_storeu_ps(dst, _mm256_setzero_ps()); }

    static void storeRows(float* dst, const float* stage, int32_t rows, int32_t lanes,
                          int64_t pitch) {
        if (lanes == 8) {
            for (int32_t j = 0; j < rows; ++j) {
                _mm256_storeu_ps(dst + j * pitch, _mm256_loadu_ps(stage + static_cast<size_t>(j) * 8));
            }
            return;
        }
        const __mmask8 mask = firstLanes(lanes);
        for (int32_t j = 0; j < rows; ++j) {
            _mm256_mask_storeu_ps(dst + j * pitch, mask,
                                  _mm256_loadu_ps(stage + static_cast<size_t>(j) * 8));
        }
    }

    static void addRows(float* stage, const float* src, int32_t rows, int32_t lanes,
                        int64_t pitch) {
        const __mmask8 mask = firstLanes(lanes);
        for (int32_t j = 0; j < rows; ++j) {
            float* d = stage + static_cast<size_t>(j) * 8;
            const __m256 v = _mm256_maskz_loadu_ps(mask, src + j * pitch);
            _mm256_storeu_ps(d, _mm256_add_ps(_mm256_loadu_ps(d), v));
        }
    }
};

}  // namespace

void runJob2D(const Im2Col2DJob& job, int32_t begin, int32_t end, void* work) {
    im2colRunJob2D<Ops>(job, begin, end, work);
}

void runJobND(const Im2ColNDJob& job, int32_t begin, int32_t end, void* work) {
    im2colRunJobND<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::im2col_avx512
