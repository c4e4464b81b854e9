// AVX-512 operations of the built-in sgemm: 16-lane vectors, 32 vector registers,
// per-lane masks on every ragged edge (masked loads read nothing outside the
// mask), two-source permutes for the transposes of packing, fused multiply-add.
// The loops are in sgemm_body.h; the threading and the choice of the tile size
// are in sgemm_drivers.cpp.
//
// Used only when the processor reports AVX-512 F, VL, DQ and BW.

// GCC's AVX-512 intrinsics fill the lanes they leave undefined from a
// self-initialised variable (_mm512_undefined_ps), which the uninitialised-use
// warnings report at every inlined use when optimising lightly; those lanes are
// never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "core/simd/sgemm_body.h"

namespace nodra::blas::sgemm_avx512 {
namespace {

// Mask of the n lowest of the 16 lanes (none for n <= 0, all for n >= 16).
inline __mmask16 laneMask(int32_t n) {
    if (n <= 0) return static_cast<__mmask16>(0);
    if (n >= 16) return static_cast<__mmask16>(0xFFFF);
    return static_cast<__mmask16>((1u << n) - 1u);
}

// The lanes of mask read from p, zeros elsewhere; nothing outside the mask is
// read (a lane beyond a matrix edge never touches memory).
inline __m512 loadMasked(const float* p, __mmask16 mask) { return _mm512_maskz_loadu_ps(mask, p); }

// The 16 lanes reduced by halving: lanes i and i + 8, then i and i + 4, i and
// i + 2, i and i + 1.
inline float reduceHalving(__m512 v) {
    v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    v = _mm512_add_ps(v, _mm512_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm512_add_ps(v, _mm512_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm512_castps512_ps128(v));
}

// The vector operations; the tiled path's are in Tiles<T>.
struct VectorOps {
    using Vec = __m512;
    using Tail = __mmask16;
    static constexpr int32_t kLanes = 16;
    static constexpr int32_t kRowUnroll = 4;
    static constexpr bool kVectorDotTail = true;

    static Tail tail(int32_t n) { return laneMask(n); }
    static Vec zero() { return _mm512_setzero_ps(); }
    static Vec load(const float* p) { return _mm512_loadu_ps(p); }
    static Vec loadAligned(const float* p) { return _mm512_load_ps(p); }
    static Vec broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static Vec loadTail(const float* p, Tail t) { return loadMasked(p, t); }
    static Vec madd(Vec a, Vec b, Vec acc) { return _mm512_fmadd_ps(a, b, acc); }
    static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    static Vec clamp(Vec v, Vec lo, Vec hi) { return _mm512_min_ps(_mm512_max_ps(v, lo), hi); }
    static Vec leakyRelu(Vec v, Vec slope) {
        const __mmask16 negative = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
        return _mm512_mask_mul_ps(v, negative, slope, v);
    }

    static Vec set1(float x) { return _mm512_set1_ps(x); }
    static void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
    static void storeTail(float* p, Tail t, Vec v) { _mm512_mask_storeu_ps(p, t, v); }
    // Add is for a later K block; the tiles here keep their sums across the blocks.
    template <typename Merge>
    static Vec combine(const Merge& p, Vec v, Vec old) {
        switch (p.mode) {
            case SgemmMergeMode::Store: return p.alphaIsOne ? v : _mm512_mul_ps(v, p.alpha);
            case SgemmMergeMode::Scale:
                return _mm512_fmadd_ps(v, p.alpha, _mm512_mul_ps(old, p.beta));
            case SgemmMergeMode::Add:
            default: return p.alphaIsOne ? _mm512_add_ps(v, old) : _mm512_fmadd_ps(v, p.alpha, old);
        }
    }

    // The lanes scaled by alpha and reduced by halving, then beta * C added.
    static void storeDot(const SgemmArgs& s, float* c, Vec v, const float*, const float*, int32_t) {
        sgemmWriteScaled(s, c, reduceHalving(_mm512_mul_ps(v, _mm512_set1_ps(s.alpha))));
    }
};

// Stores block j of v (4 floats) at dst + j * step, j = 0..3.
inline void storeBlocks(float* dst, ptrdiff_t step, __m512 v) {
    _mm_store_ps(dst, _mm512_castps512_ps128(v));
    _mm_store_ps(dst + step, _mm512_extractf32x4_ps(v, 1));
    _mm_store_ps(dst + 2 * step, _mm512_extractf32x4_ps(v, 2));
    _mm_store_ps(dst + 3 * step, _mm512_extractf32x4_ps(v, 3));
}

// Multiply: accumulator tile (T x T, row stride T) += packed A x packed B over
// the whole block depth T, for the row groups [0, groups). At the first K block
// the register tile starts from zero instead of the accumulator tile.

// T = 64 and 128: a register tile of 4 rows x 64 columns (16 accumulators); per
// k, four broadcasts of packed A, four loads of packed B, 16 fused multiply-adds.
template <int32_t T>
void multiplyWide(const float* pa, const float* pb, float* acc, int32_t groups, bool firstBlock) {
    for (int32_t q = 0; q < groups; ++q) {
        const float* a = pa + q * 4 * T;
        for (int32_t h = 0; h < T / 64; ++h) {
            const float* b = pb + h * 64 * T;
            float* c = acc + q * 4 * T + 64 * h;
            __m512 c00, c01, c02, c03, c10, c11, c12, c13;
            __m512 c20, c21, c22, c23, c30, c31, c32, c33;
            if (firstBlock) {
                c00 = c01 = c02 = c03 = c10 = c11 = c12 = c13 = _mm512_setzero_ps();
                c20 = c21 = c22 = c23 = c30 = c31 = c32 = c33 = _mm512_setzero_ps();
            } else {
                c00 = _mm512_load_ps(c + 0);
                c01 = _mm512_load_ps(c + 16);
                c02 = _mm512_load_ps(c + 32);
                c03 = _mm512_load_ps(c + 48);
                c10 = _mm512_load_ps(c + T + 0);
                c11 = _mm512_load_ps(c + T + 16);
                c12 = _mm512_load_ps(c + T + 32);
                c13 = _mm512_load_ps(c + T + 48);
                c20 = _mm512_load_ps(c + 2 * T + 0);
                c21 = _mm512_load_ps(c + 2 * T + 16);
                c22 = _mm512_load_ps(c + 2 * T + 32);
                c23 = _mm512_load_ps(c + 2 * T + 48);
                c30 = _mm512_load_ps(c + 3 * T + 0);
                c31 = _mm512_load_ps(c + 3 * T + 16);
                c32 = _mm512_load_ps(c + 3 * T + 32);
                c33 = _mm512_load_ps(c + 3 * T + 48);
            }
            for (int32_t k = 0; k < T; ++k) {
                const float* bk = b + 64 * k;
                const __m512 b0 = _mm512_load_ps(bk + 0);
                const __m512 b1 = _mm512_load_ps(bk + 16);
                const __m512 b2 = _mm512_load_ps(bk + 32);
                const __m512 b3 = _mm512_load_ps(bk + 48);
                const float* ak = a + 4 * k;
                __m512 av = _mm512_set1_ps(ak[0]);
                c00 = _mm512_fmadd_ps(av, b0, c00);
                c01 = _mm512_fmadd_ps(av, b1, c01);
                c02 = _mm512_fmadd_ps(av, b2, c02);
                c03 = _mm512_fmadd_ps(av, b3, c03);
                av = _mm512_set1_ps(ak[1]);
                c10 = _mm512_fmadd_ps(av, b0, c10);
                c11 = _mm512_fmadd_ps(av, b1, c11);
                c12 = _mm512_fmadd_ps(av, b2, c12);
                c13 = _mm512_fmadd_ps(av, b3, c13);
                av = _mm512_set1_ps(ak[2]);
                c20 = _mm512_fmadd_ps(av, b0, c20);
                c21 = _mm512_fmadd_ps(av, b1, c21);
                c22 = _mm512_fmadd_ps(av, b2, c22);
                c23 = _mm512_fmadd_ps(av, b3, c23);
                av = _mm512_set1_ps(ak[3]);
                c30 = _mm512_fmadd_ps(av, b0, c30);
                c31 = _mm512_fmadd_ps(av, b1, c31);
                c32 = _mm512_fmadd_ps(av, b2, c32);
                c33 = _mm512_fmadd_ps(av, b3, c33);
            }
            _mm512_store_ps(c + 0, c00);
            _mm512_store_ps(c + 16, c01);
            _mm512_store_ps(c + 32, c02);
            _mm512_store_ps(c + 48, c03);
            _mm512_store_ps(c + T + 0, c10);
            _mm512_store_ps(c + T + 16, c11);
            _mm512_store_ps(c + T + 32, c12);
            _mm512_store_ps(c + T + 48, c13);
            _mm512_store_ps(c + 2 * T + 0, c20);
            _mm512_store_ps(c + 2 * T + 16, c21);
            _mm512_store_ps(c + 2 * T + 32, c22);
            _mm512_store_ps(c + 2 * T + 48, c23);
            _mm512_store_ps(c + 3 * T + 0, c30);
            _mm512_store_ps(c + 3 * T + 16, c31);
            _mm512_store_ps(c + 3 * T + 32, c32);
            _mm512_store_ps(c + 3 * T + 48, c33);
        }
    }
}

// T = 32: a register tile of 4 rows x 32 columns (8 accumulators), eight k per
// loop pass.
void multiplyNarrow(const float* pa, const float* pb, float* acc, int32_t groups, bool firstBlock) {
    constexpr int32_t T = 32;
    for (int32_t q = 0; q < groups; ++q) {
        const float* a = pa + q * 4 * T;
        float* c = acc + q * 4 * T;
        __m512 c00, c01, c10, c11, c20, c21, c30, c31;
        if (firstBlock) {
            c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = _mm512_setzero_ps();
        } else {
            c00 = _mm512_load_ps(c + 0);
            c01 = _mm512_load_ps(c + 16);
            c10 = _mm512_load_ps(c + T);
            c11 = _mm512_load_ps(c + T + 16);
            c20 = _mm512_load_ps(c + 2 * T);
            c21 = _mm512_load_ps(c + 2 * T + 16);
            c30 = _mm512_load_ps(c + 3 * T);
            c31 = _mm512_load_ps(c + 3 * T + 16);
        }
        for (int32_t k8 = 0; k8 < T; k8 += 8) {
            for (int32_t k = k8; k < k8 + 8; ++k) {
                const __m512 b0 = _mm512_load_ps(pb + T * k);
                const __m512 b1 = _mm512_load_ps(pb + T * k + 16);
                const float* ak = a + 4 * k;
                __m512 av = _mm512_set1_ps(ak[0]);
                c00 = _mm512_fmadd_ps(av, b0, c00);
                c01 = _mm512_fmadd_ps(av, b1, c01);
                av = _mm512_set1_ps(ak[1]);
                c10 = _mm512_fmadd_ps(av, b0, c10);
                c11 = _mm512_fmadd_ps(av, b1, c11);
                av = _mm512_set1_ps(ak[2]);
                c20 = _mm512_fmadd_ps(av, b0, c20);
                c21 = _mm512_fmadd_ps(av, b1, c21);
                av = _mm512_set1_ps(ak[3]);
                c30 = _mm512_fmadd_ps(av, b0, c30);
                c31 = _mm512_fmadd_ps(av, b1, c31);
            }
        }
        _mm512_store_ps(c + 0, c00);
        _mm512_store_ps(c + 16, c01);
        _mm512_store_ps(c + T, c10);
        _mm512_store_ps(c + T + 16, c11);
        _mm512_store_ps(c + 2 * T, c20);
        _mm512_store_ps(c + 2 * T + 16, c21);
        _mm512_store_ps(c + 3 * T, c30);
        _mm512_store_ps(c + 3 * T + 16, c31);
    }
}

// Tiled path: square tiles of T x T (T = 32, 64 or 128), K blocks of T, the sums
// kept in the accumulator tile across the blocks. Packed A (T rows x T k): groups
// of 4 rows; element (row 4q + r, k) at q * 4T + 4k + r. Packed B (T k x T
// columns): element (k, c) at k * T + c for T = 32 and 64; for T = 128 two halves
// of 64 columns, (c / 64) * 8192 + k * 64 + c mod 64. Rows beyond M, columns
// beyond N and k beyond K are zeros, so that a register tile of 4 rows x 64
// columns (4 x 32 for T = 32) runs over the whole block depth, the missing k
// adding nothing.
template <int32_t T>
struct Tiles : VectorOps {
    static constexpr int32_t kTileRows = T;
    static constexpr int32_t kTileCols = T;
    static constexpr int32_t kBlockK = T;
    static constexpr int32_t kAccStride = T;
    static constexpr bool kSumsAcrossBlocks = true;
    static constexpr bool kMergesInKernel = false;
    static constexpr int32_t kBRowStride = T > 64 ? 64 : T;
    static_assert(3 * T * T <= static_cast<int32_t>(kSgemmWideScratchFloats),
                  "tile kernel scratch too small");

    static ptrdiff_t packedB(int32_t k, int32_t c) {
        if (T > 64) return static_cast<ptrdiff_t>(c / 64) * (64 * T) + k * 64 + (c % 64);
        return static_cast<ptrdiff_t>(k) * T + c;
    }

    static void tileScratch(float*& pa, float*& pb, float*& acc) {
        pa = sgemmWideThreadScratch();
        pb = pa + T * T;
        acc = pb + T * T;
    }

    // A plain (rows of A hold the k of one row of op(A)): for each group of 4 rows,
    // the rows are read 16 k at a time and two rounds of two-source permutes turn
    // them into four vectors of 4 k x 4 rows.
    static void packA(float* pa, const float* a, int32_t rows, int32_t depth, int32_t lda) {
        // Round 1 interleaves single lanes of two rows: (r0[k], r1[k]) for k = 0..7
        // (lo) and k = 8..15 (hi). Round 2 joins lane pairs of rows 0-1 and 2-3 into
        // records (r0[k], r1[k], r2[k], r3[k]): k = 0..3 of a half (even) or 4..7 (odd).
        const __m512i pairLo =
            _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i pairHi =
            _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        const __m512i quadEven =
            _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
        const __m512i quadOdd =
            _mm512_setr_epi32(8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
        const int32_t rows4 = sgemmMin((rows + 3) & ~3, T);
        for (int32_t q = 0; 4 * q < rows4; ++q) {
            const int32_t m = 4 * q;
            const float* a0 = a + sgemmOffset(m, lda);
            float* dst = pa + q * 4 * T;
            for (int32_t k = 0; k < T; k += 16) {
                const __mmask16 mask = laneMask(depth - k);
                const __m512 zero = _mm512_setzero_ps();
                const __m512 r0 = m + 0 < rows ? loadMasked(a0 + k, mask) : zero;
                const __m512 r1 = m + 1 < rows ? loadMasked(a0 + lda + k, mask) : zero;
                const __m512 r2 =
                    m + 2 < rows ? loadMasked(a0 + sgemmOffset(2, lda) + k, mask) : zero;
                const __m512 r3 =
                    m + 3 < rows ? loadMasked(a0 + sgemmOffset(3, lda) + k, mask) : zero;
                const __m512 p01lo = _mm512_permutex2var_ps(r0, pairLo, r1);
                const __m512 p01hi = _mm512_permutex2var_ps(r0, pairHi, r1);
                const __m512 p23lo = _mm512_permutex2var_ps(r2, pairLo, r3);
                const __m512 p23hi = _mm512_permutex2var_ps(r2, pairHi, r3);
                float* d = dst + 4 * k;
                _mm512_store_ps(d + 0, _mm512_permutex2var_ps(p01lo, quadEven, p23lo));
                _mm512_store_ps(d + 16, _mm512_permutex2var_ps(p01lo, quadOdd, p23lo));
                _mm512_store_ps(d + 32, _mm512_permutex2var_ps(p01hi, quadEven, p23hi));
                _mm512_store_ps(d + 48, _mm512_permutex2var_ps(p01hi, quadOdd, p23hi));
            }
        }
    }

    // A transposed (stored K x M: row k of A holds op(A)[.][k]): for each group of
    // 4 k, four stored rows are read 16 rows of op(A) at a time, and two rounds of
    // two-source permutes of 4-float blocks give one vector per group of 4 rows,
    // holding its 4 k x 4 rows. The rows are covered in multiples of 16; the extra
    // groups are zeros that the multiply never reaches.
    static void packATransposed(float* pa, const float* a, int32_t rows, int32_t depth,
                                int32_t lda) {
        const int32_t rows4 = sgemmMin((rows + 3) & ~3, T);
        const int32_t rows16 = (rows4 + 15) & ~15;
        const __m512 zero = _mm512_setzero_ps();
        for (int32_t k4 = 0; k4 < T; k4 += 4) {
            const float* src = a + sgemmOffset(k4, lda);
            for (int32_t m16 = 0; m16 < rows16; m16 += 16) {
                const __mmask16 mask = laneMask(rows - m16);
                const float* p = src + m16;
                const __m512 s0 = k4 + 0 < depth ? loadMasked(p, mask) : zero;
                const __m512 s1 = k4 + 1 < depth ? loadMasked(p + lda, mask) : zero;
                const __m512 s2 = k4 + 2 < depth ? loadMasked(p + sgemmOffset(2, lda), mask) : zero;
                const __m512 s3 = k4 + 3 < depth ? loadMasked(p + sgemmOffset(3, lda), mask) : zero;
                // Blocks b0..b3 of each row si; the result for group g is
                // (s0 bg, s1 bg, s2 bg, s3 bg).
                const __m512 t0 = _mm512_shuffle_f32x4(s0, s1, _MM_SHUFFLE(1, 0, 1, 0));
                const __m512 t1 = _mm512_shuffle_f32x4(s0, s1, _MM_SHUFFLE(3, 2, 3, 2));
                const __m512 t2 = _mm512_shuffle_f32x4(s2, s3, _MM_SHUFFLE(1, 0, 1, 0));
                const __m512 t3 = _mm512_shuffle_f32x4(s2, s3, _MM_SHUFFLE(3, 2, 3, 2));
                float* d = pa + (m16 / 4) * 4 * T + 4 * k4;
                _mm512_store_ps(d + 0 * 4 * T,
                                _mm512_shuffle_f32x4(t0, t2, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm512_store_ps(d + 1 * 4 * T,
                                _mm512_shuffle_f32x4(t0, t2, _MM_SHUFFLE(3, 1, 3, 1)));
                _mm512_store_ps(d + 2 * 4 * T,
                                _mm512_shuffle_f32x4(t1, t3, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm512_store_ps(d + 3 * 4 * T,
                                _mm512_shuffle_f32x4(t1, t3, _MM_SHUFFLE(3, 1, 3, 1)));
            }
        }
    }

    // B plain (row k of B holds op(B)[k][.]): each row of the block is copied 16
    // columns at a time.
    static void packB(float* pb, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
        const __m512 zero = _mm512_setzero_ps();
        for (int32_t k = 0; k < T; ++k) {
            const bool inside = k < depth;
            const float* src = inside ? b + sgemmOffset(k, ldb) : nullptr;
            for (int32_t c16 = 0; c16 < T; c16 += 16) {
                const __m512 v = inside ? loadMasked(src + c16, laneMask(cols - c16)) : zero;
                _mm512_store_ps(pb + packedB(k, c16), v);
            }
        }
    }

    // B transposed (stored N x K: row n of B holds op(B)[.][n]): four stored rows
    // (columns n..n+3 of op(B)) are read 16 k at a time; 4 x 4 transposes inside each
    // 128-bit lane give, for every k, the 4 floats of columns n..n+3, stored at
    // (k, n) of the packed block. The columns run over the whole tile width.
    static void packBTransposed(float* pb, const float* b, int32_t cols, int32_t depth,
                                int32_t ldb) {
        constexpr int32_t rowStride = kBRowStride;
        const __m512 zero = _mm512_setzero_ps();
        for (int32_t c4 = 0; c4 < T; c4 += 4) {
            const int32_t n = c4;
            const float* src = b + sgemmOffset(n < cols ? n : 0, ldb);
            for (int32_t k = 0; k < T; k += 16) {
                const __mmask16 mask = laneMask(depth - k);
                const float* p = src + k;
                const __m512 s0 = n + 0 < cols ? loadMasked(p, mask) : zero;
                const __m512 s1 = n + 1 < cols ? loadMasked(p + ldb, mask) : zero;
                const __m512 s2 = n + 2 < cols ? loadMasked(p + sgemmOffset(2, ldb), mask) : zero;
                const __m512 s3 = n + 3 < cols ? loadMasked(p + sgemmOffset(3, ldb), mask) : zero;
                const __m512 t0 = _mm512_unpacklo_ps(s0, s1);
                const __m512 t1 = _mm512_unpackhi_ps(s0, s1);
                const __m512 t2 = _mm512_unpacklo_ps(s2, s3);
                const __m512 t3 = _mm512_unpackhi_ps(s2, s3);
                // vi, block j: columns n..n+3 at k + 4j + i.
                const __m512 v0 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
                const __m512 v1 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
                const __m512 v2 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
                const __m512 v3 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
                float* d = pb + packedB(k, c4);
                const ptrdiff_t step = 4 * rowStride;
                storeBlocks(d, step, v0);
                storeBlocks(d + rowStride, step, v1);
                storeBlocks(d + 2 * rowStride, step, v2);
                storeBlocks(d + 3 * rowStride, step, v3);
            }
        }
    }

    static void multiplyTile(const float* pa, const float* pb, float* acc, int32_t rows, int32_t,
                             int32_t, bool firstBlock) {
        const int32_t groups = sgemmMin((rows + 3) & ~3, T) / 4;
        if constexpr (T == 32) {
            multiplyNarrow(pa, pb, acc, groups, firstBlock);
        } else {
            multiplyWide<T>(pa, pb, acc, groups, firstBlock);
        }
    }
};

}  // namespace

const SgemmKernels kKernels = {
    3,
    {32, 64, 128},
    {32, 64, 128},
    {{&sgemmTiles<Tiles<32>, false, false>, &sgemmTiles<Tiles<64>, false, false>,
      &sgemmTiles<Tiles<128>, false, false>},
     {&sgemmTiles<Tiles<32>, false, true>, &sgemmTiles<Tiles<64>, false, true>,
      &sgemmTiles<Tiles<128>, false, true>},
     {&sgemmTiles<Tiles<32>, true, false>, &sgemmTiles<Tiles<64>, true, false>,
      &sgemmTiles<Tiles<128>, true, false>},
     {&sgemmTiles<Tiles<32>, true, true>, &sgemmTiles<Tiles<64>, true, true>,
      &sgemmTiles<Tiles<128>, true, true>}},
    true,
    &sgemmRowVectorNN<VectorOps>,
    64,
    &sgemmRowVectorNT<VectorOps>,
    nullptr,
    0,
    0,
    nullptr,
    0,
    0,
    nullptr,
    nullptr,
    nullptr,
    {{nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}},
    0,
};

}  // namespace nodra::blas::sgemm_avx512
