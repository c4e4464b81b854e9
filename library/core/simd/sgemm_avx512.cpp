// AVX-512 kernels of the built-in sgemm: 16-lane vectors, 32 vector registers,
// per-lane masks on every ragged edge (masked loads read nothing outside the
// mask), two-source permutes for the transposes of packing, fused multiply-add.
// Everything here takes plain values; the threading and the choice of the tile
// size are in sgemm_drivers.cpp.
//
// Tiled path: C is cut into square tiles of T x T (T = 32, 64 or 128), K into
// blocks of T. For each tile and K block, A is packed into groups of 4 rows
// (k-major records of 4 floats) and B into rows of T columns (for T = 128 two
// halves of 64 columns); a register tile of 4 rows x 64 columns (4 x 32 for
// T = 32) runs over the whole block depth, the zero padding of the packed blocks
// making the missing k add nothing. The tile's sums stay in an accumulator tile
// across the K blocks and are written to C once, scaled by alpha.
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

#include <cstddef>

#include "core/simd/sgemm_kernels.h"

namespace nodra::blas::avx512 {
namespace {

inline int32_t minI(int32_t a, int32_t b) { return a < b ? a : b; }
inline ptrdiff_t offset(int32_t row, int32_t stride) {
    return static_cast<ptrdiff_t>(row) * stride;
}

// Mask of the n lowest of the 16 lanes (none for n <= 0, all for n >= 16).
inline __mmask16 laneMask(int32_t n) {
    if (n <= 0) return static_cast<__mmask16>(0);
    if (n >= 16) return static_cast<__mmask16>(0xFFFF);
    return static_cast<__mmask16>((1u << n) - 1u);
}

// The lanes of mask read from p, zeros elsewhere; nothing outside the mask is
// read (a lane beyond a matrix edge never touches memory).
inline __m512 loadMasked(const float* p, __mmask16 mask) { return _mm512_maskz_loadu_ps(mask, p); }

// How a computed sum v reaches its element of C:
//   C = alpha * v                 (beta = 0: C is not read)
//   C = alpha * v + beta * C      (beta != 0)
// With alpha exactly 1 the multiplication is skipped (it is exact anyway).
struct WriteOut {
    __m512 alpha;
    __m512 beta;
    bool alphaIsOne;
    bool readC;
};

inline WriteOut writeOutParams(const SgemmArgs& s) {
    WriteOut w;
    w.alpha = _mm512_set1_ps(s.alpha);
    w.beta = _mm512_set1_ps(s.beta);
    w.alphaIsOne = s.alpha == 1.0f;
    w.readC = s.beta != 0.0f;
    return w;
}

// Writes the lanes of mask of alpha * v (+ beta * c) to c; nothing else of c is
// read or written.
inline void writeMasked(const WriteOut& w, float* c, __m512 v, __mmask16 mask) {
    __m512 out;
    if (w.readC) {
        out = _mm512_fmadd_ps(v, w.alpha, _mm512_mul_ps(loadMasked(c, mask), w.beta));
    } else {
        out = w.alphaIsOne ? v : _mm512_mul_ps(v, w.alpha);
    }
    _mm512_mask_storeu_ps(c, mask, out);
}

// The single-value form, separate multiply and add.
inline void writeScalar(const SgemmArgs& s, float* c, float scaledSum) {
    *c = s.beta == 0.0f ? scaledSum : scaledSum + s.beta * *c;
}

// ---------------------------------------------------------------------------
// Packed blocks
//
// Packed A (T rows x T k): groups of 4 rows; element (row 4q + r, k) at
// q * 4T + 4k + r. Packed B (T k x T columns): element (k, c) at k * T + c for
// T = 32 and 64; for T = 128 two halves of 64 columns, (c / 64) * 8192 + k * 64 +
// c mod 64. Rows beyond M, columns beyond N and k beyond K are zeros.

template <int32_t T>
constexpr int32_t kBRowStride = T > 64 ? 64 : T;

template <int32_t T>
inline ptrdiff_t packedB(int32_t k, int32_t c) {
    if (T > 64) return static_cast<ptrdiff_t>(c / 64) * (64 * T) + k * 64 + (c % 64);
    return static_cast<ptrdiff_t>(k) * T + c;
}

// A plain (rows of A hold the k of one row of op(A)): for each group of 4 rows,
// the rows are read 16 k at a time and two rounds of two-source permutes turn
// them into four vectors of 4 k x 4 rows.
template <int32_t T>
void packAPlain(float* pa, const SgemmArgs& s, int32_t row0, int32_t rows4, int32_t kb) {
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
    for (int32_t q = 0; 4 * q < rows4; ++q) {
        const int32_t m = row0 + 4 * q;
        const float* a0 = s.A + offset(m, s.lda);
        float* dst = pa + q * 4 * T;
        for (int32_t k16 = 0; k16 < T; k16 += 16) {
            const int32_t k = kb + k16;
            const __mmask16 mask = laneMask(s.K - k);
            const __m512 zero = _mm512_setzero_ps();
            const __m512 r0 = m + 0 < s.M ? loadMasked(a0 + k, mask) : zero;
            const __m512 r1 = m + 1 < s.M ? loadMasked(a0 + s.lda + k, mask) : zero;
            const __m512 r2 = m + 2 < s.M ? loadMasked(a0 + offset(2, s.lda) + k, mask) : zero;
            const __m512 r3 = m + 3 < s.M ? loadMasked(a0 + offset(3, s.lda) + k, mask) : zero;
            const __m512 p01lo = _mm512_permutex2var_ps(r0, pairLo, r1);
            const __m512 p01hi = _mm512_permutex2var_ps(r0, pairHi, r1);
            const __m512 p23lo = _mm512_permutex2var_ps(r2, pairLo, r3);
            const __m512 p23hi = _mm512_permutex2var_ps(r2, pairHi, r3);
            float* d = dst + 4 * k16;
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
template <int32_t T>
void packATransposed(float* pa, const SgemmArgs& s, int32_t row0, int32_t rows4, int32_t kb) {
    const int32_t rows16 = (rows4 + 15) & ~15;
    const __m512 zero = _mm512_setzero_ps();
    for (int32_t k4 = 0; k4 < T; k4 += 4) {
        const int32_t k = kb + k4;
        const float* src = s.A + offset(k, s.lda) + row0;
        for (int32_t m16 = 0; m16 < rows16; m16 += 16) {
            const __mmask16 mask = laneMask(s.M - (row0 + m16));
            const float* p = src + m16;
            const __m512 s0 = k + 0 < s.K ? loadMasked(p, mask) : zero;
            const __m512 s1 = k + 1 < s.K ? loadMasked(p + s.lda, mask) : zero;
            const __m512 s2 = k + 2 < s.K ? loadMasked(p + offset(2, s.lda), mask) : zero;
            const __m512 s3 = k + 3 < s.K ? loadMasked(p + offset(3, s.lda), mask) : zero;
            // Blocks b0..b3 of each row si; the result for group g is
            // (s0 bg, s1 bg, s2 bg, s3 bg).
            const __m512 t0 = _mm512_shuffle_f32x4(s0, s1, _MM_SHUFFLE(1, 0, 1, 0));
            const __m512 t1 = _mm512_shuffle_f32x4(s0, s1, _MM_SHUFFLE(3, 2, 3, 2));
            const __m512 t2 = _mm512_shuffle_f32x4(s2, s3, _MM_SHUFFLE(1, 0, 1, 0));
            const __m512 t3 = _mm512_shuffle_f32x4(s2, s3, _MM_SHUFFLE(3, 2, 3, 2));
            float* d = pa + (m16 / 4) * 4 * T + 4 * k4;
            _mm512_store_ps(d + 0 * 4 * T, _mm512_shuffle_f32x4(t0, t2, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm512_store_ps(d + 1 * 4 * T, _mm512_shuffle_f32x4(t0, t2, _MM_SHUFFLE(3, 1, 3, 1)));
            _mm512_store_ps(d + 2 * 4 * T, _mm512_shuffle_f32x4(t1, t3, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm512_store_ps(d + 3 * 4 * T, _mm512_shuffle_f32x4(t1, t3, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
}

// B plain (row k of B holds op(B)[k][.]): each row of the block is copied 16
// columns at a time.
template <int32_t T>
void packBPlain(float* pb, const SgemmArgs& s, int32_t col0, int32_t kb) {
    const __m512 zero = _mm512_setzero_ps();
    for (int32_t k = 0; k < T; ++k) {
        const bool inside = kb + k < s.K;
        const float* src = inside ? s.B + offset(kb + k, s.ldb) + col0 : nullptr;
        for (int32_t c16 = 0; c16 < T; c16 += 16) {
            const __m512 v = inside ? loadMasked(src + c16, laneMask(s.N - (col0 + c16))) : zero;
            _mm512_store_ps(pb + packedB<T>(k, c16), v);
        }
    }
}

// Stores block j of v (4 floats) at dst + j * step, j = 0..3.
inline void storeBlocks(float* dst, ptrdiff_t step, __m512 v) {
    _mm_store_ps(dst, _mm512_castps512_ps128(v));
    _mm_store_ps(dst + step, _mm512_extractf32x4_ps(v, 1));
    _mm_store_ps(dst + 2 * step, _mm512_extractf32x4_ps(v, 2));
    _mm_store_ps(dst + 3 * step, _mm512_extractf32x4_ps(v, 3));
}

// B transposed (stored N x K: row n of B holds op(B)[.][n]): four stored rows
// (columns n..n+3 of op(B)) are read 16 k at a time; 4 x 4 transposes inside each
// 128-bit lane give, for every k, the 4 floats of columns n..n+3, stored at
// (k, n) of the packed block. The columns run over the whole tile width.
template <int32_t T>
void packBTransposed(float* pb, const SgemmArgs& s, int32_t col0, int32_t kb) {
    constexpr int32_t rowStride = kBRowStride<T>;
    const __m512 zero = _mm512_setzero_ps();
    for (int32_t c4 = 0; c4 < T; c4 += 4) {
        const int32_t n = col0 + c4;
        const float* src = s.B + offset(n < s.N ? n : 0, s.ldb);
        for (int32_t k16 = 0; k16 < T; k16 += 16) {
            const __mmask16 mask = laneMask(s.K - (kb + k16));
            const float* p = src + kb + k16;
            const __m512 s0 = n + 0 < s.N ? loadMasked(p, mask) : zero;
            const __m512 s1 = n + 1 < s.N ? loadMasked(p + s.ldb, mask) : zero;
            const __m512 s2 = n + 2 < s.N ? loadMasked(p + offset(2, s.ldb), mask) : zero;
            const __m512 s3 = n + 3 < s.N ? loadMasked(p + offset(3, s.ldb), mask) : zero;
            const __m512 t0 = _mm512_unpacklo_ps(s0, s1);
            const __m512 t1 = _mm512_unpackhi_ps(s0, s1);
            const __m512 t2 = _mm512_unpacklo_ps(s2, s3);
            const __m512 t3 = _mm512_unpackhi_ps(s2, s3);
            // vi, block j: columns n..n+3 at k = k16 + 4j + i.
            const __m512 v0 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
            const __m512 v1 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
            const __m512 v2 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
            const __m512 v3 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
            float* d = pb + packedB<T>(k16, c4);
            const ptrdiff_t step = 4 * rowStride;
            storeBlocks(d, step, v0);
            storeBlocks(d + rowStride, step, v1);
            storeBlocks(d + 2 * rowStride, step, v2);
            storeBlocks(d + 3 * rowStride, step, v3);
        }
    }
}

// ---------------------------------------------------------------------------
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

template <int32_t T>
inline void multiplyBlock(const float* pa, const float* pb, float* acc, int32_t groups,
                          bool firstBlock) {
    if (T == 32) {
        multiplyNarrow(pa, pb, acc, groups, firstBlock);
    } else {
        multiplyWide<T>(pa, pb, acc, groups, firstBlock);
    }
}

// Writes rows x cols of the accumulator tile to C at (row0, col0), 16 columns at
// a time under the mask of the valid ones.
template <int32_t T>
void writeTile(const SgemmArgs& s, const float* acc, int32_t row0, int32_t col0, int32_t rows,
               int32_t cols) {
    const WriteOut w = writeOutParams(s);
    for (int32_t r = 0; r < rows; ++r) {
        float* c = s.C + offset(row0 + r, s.ldc) + col0;
        const float* t = acc + r * T;
        for (int32_t j = 0; j < cols; j += 16) {
            writeMasked(w, c + j, _mm512_load_ps(t + j), laneMask(cols - j));
        }
    }
}

// The tiles [first, end), each packed and multiplied block by block, then
// written once. The driver sends no work with M, N or K of 0.
template <int32_t T, bool TransA, bool TransB>
void tileKernel(const SgemmArgs& s, int32_t first, int32_t end) {
    static_assert(3 * T * T <= static_cast<int32_t>(kSgemmWideScratchFloats),
                  "tile kernel scratch too small");
    if (first >= end || s.M <= 0 || s.N <= 0 || s.K <= 0) return;
    float* const pa = sgemmWideThreadScratch();
    float* const pb = pa + T * T;
    float* const acc = pb + T * T;
    const int32_t tileCols = (s.N + T - 1) / T;
    for (int32_t t = first; t < end; ++t) {
        const int32_t row0 = T * (t / tileCols);
        const int32_t col0 = T * (t % tileCols);
        const int32_t rows = minI(T, s.M - row0);
        const int32_t cols = minI(T, s.N - col0);
        const int32_t rows4 = minI((rows + 3) & ~3, T);
        for (int32_t kb = 0; kb < s.K; kb += T) {
            if (TransA) {
                packATransposed<T>(pa, s, row0, rows4, kb);
            } else {
                packAPlain<T>(pa, s, row0, rows4, kb);
            }
            if (TransB) {
                packBTransposed<T>(pb, s, col0, kb);
            } else {
                packBPlain<T>(pb, s, col0, kb);
            }
            multiplyBlock<T>(pa, pb, acc, rows4 / 4, kb == 0);
            if (s.K - kb <= T) break;  // the last block; kb + T could overflow
        }
        writeTile<T>(s, acc, row0, col0, rows, cols);
    }
}

// ---------------------------------------------------------------------------
// One row of C (M = 1, A plain)

// The k of one block of columns: acc_j += A[k] x B[k][n + 16j ..], four k per
// loop pass, then the rest one at a time; each column is one fused chain over k
// in increasing order, starting from zero.
template <int32_t Vectors>
inline void rowBlock(const SgemmArgs& s, int32_t n, __mmask16 lastMask, __m512* acc) {
    const float* a = s.A;
    const float* b = s.B + n;
    const int32_t K = s.K;
    for (int32_t j = 0; j < Vectors; ++j) acc[j] = _mm512_setzero_ps();
    auto step = [&](int32_t k) {
        const __m512 av = _mm512_set1_ps(a[k]);
        const float* bk = b + offset(k, s.ldb);
        for (int32_t j = 0; j < Vectors; ++j) {
            const __m512 bv = j + 1 < Vectors || lastMask == static_cast<__mmask16>(0xFFFF)
                                  ? _mm512_loadu_ps(bk + 16 * j)
                                  : loadMasked(bk + 16 * j, lastMask);
            acc[j] = _mm512_fmadd_ps(av, bv, acc[j]);
        }
    };
    int32_t k = 0;
    for (; k + 4 <= K; k += 4) {
        step(k);
        step(k + 1);
        step(k + 2);
        step(k + 3);
    }
    for (; k < K; ++k) step(k);
}

// The 16 lanes reduced by halving: lanes i and i + 8, then i and i + 4, i and
// i + 2, i and i + 1.
inline float reduceHalving(__m512 v) {
    v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    v = _mm512_add_ps(v, _mm512_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm512_add_ps(v, _mm512_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm512_castps512_ps128(v));
}

}  // namespace

void avx512TileKernelNN32(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<32, false, false>(a, first, end);
}
void avx512TileKernelNN64(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<64, false, false>(a, first, end);
}
void avx512TileKernelNN128(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<128, false, false>(a, first, end);
}
void avx512TileKernelNT32(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<32, false, true>(a, first, end);
}
void avx512TileKernelNT64(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<64, false, true>(a, first, end);
}
void avx512TileKernelNT128(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<128, false, true>(a, first, end);
}
void avx512TileKernelTN32(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<32, true, false>(a, first, end);
}
void avx512TileKernelTN64(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<64, true, false>(a, first, end);
}
void avx512TileKernelTN128(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<128, true, false>(a, first, end);
}
void avx512TileKernelTT32(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<32, true, true>(a, first, end);
}
void avx512TileKernelTT64(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<64, true, true>(a, first, end);
}
void avx512TileKernelTT128(const SgemmArgs& a, int32_t first, int32_t end) {
    tileKernel<128, true, true>(a, first, end);
}

// Columns in blocks of 64 (four accumulators), then 16, then the last ones
// under a mask.
void avx512RowVectorNN(const SgemmArgs& s, int32_t first, int32_t end) {
    const WriteOut w = writeOutParams(s);
    const __mmask16 all = laneMask(16);
    __m512 acc[4];
    int32_t n = first;
    for (; n + 64 <= end; n += 64) {
        rowBlock<4>(s, n, all, acc);
        for (int32_t j = 0; j < 4; ++j) writeMasked(w, s.C + n + 16 * j, acc[j], all);
    }
    for (; n + 16 <= end; n += 16) {
        rowBlock<1>(s, n, all, acc);
        writeMasked(w, s.C + n, acc[0], all);
    }
    if (n < end) {
        const __mmask16 mask = laneMask(end - n);
        rowBlock<1>(s, n, mask, acc);
        writeMasked(w, s.C + n, acc[0], mask);
    }
}

// Each column a 16-lane dot product of A[0..K) and the stored row n of B: fused
// over the multiple of 16, one masked step for the rest; the lanes are scaled by
// alpha and reduced by halving. Four columns at a time for independent chains.
void avx512RowVectorNT(const SgemmArgs& s, int32_t first, int32_t end) {
    const int32_t k16 = s.K & ~15;
    const bool tail = k16 < s.K;
    const __mmask16 tailMask = laneMask(s.K - k16);
    const __m512 alpha = _mm512_set1_ps(s.alpha);
    int32_t n = first;
    for (; n + 4 <= end; n += 4) {
        const float* b0 = s.B + offset(n, s.ldb);
        const float* b1 = b0 + s.ldb;
        const float* b2 = b1 + s.ldb;
        const float* b3 = b2 + s.ldb;
        __m512 c0 = _mm512_setzero_ps();
        __m512 c1 = _mm512_setzero_ps();
        __m512 c2 = _mm512_setzero_ps();
        __m512 c3 = _mm512_setzero_ps();
        for (int32_t k = 0; k < k16; k += 16) {
            const __m512 a = _mm512_loadu_ps(s.A + k);
            c0 = _mm512_fmadd_ps(a, _mm512_loadu_ps(b0 + k), c0);
            c1 = _mm512_fmadd_ps(a, _mm512_loadu_ps(b1 + k), c1);
            c2 = _mm512_fmadd_ps(a, _mm512_loadu_ps(b2 + k), c2);
            c3 = _mm512_fmadd_ps(a, _mm512_loadu_ps(b3 + k), c3);
        }
        if (tail) {
            const __m512 a = loadMasked(s.A + k16, tailMask);
            c0 = _mm512_fmadd_ps(a, loadMasked(b0 + k16, tailMask), c0);
            c1 = _mm512_fmadd_ps(a, loadMasked(b1 + k16, tailMask), c1);
            c2 = _mm512_fmadd_ps(a, loadMasked(b2 + k16, tailMask), c2);
            c3 = _mm512_fmadd_ps(a, loadMasked(b3 + k16, tailMask), c3);
        }
        writeScalar(s, s.C + n, reduceHalving(_mm512_mul_ps(c0, alpha)));
        writeScalar(s, s.C + n + 1, reduceHalving(_mm512_mul_ps(c1, alpha)));
        writeScalar(s, s.C + n + 2, reduceHalving(_mm512_mul_ps(c2, alpha)));
        writeScalar(s, s.C + n + 3, reduceHalving(_mm512_mul_ps(c3, alpha)));
    }
    for (; n < end; ++n) {
        const float* b = s.B + offset(n, s.ldb);
        __m512 c = _mm512_setzero_ps();
        for (int32_t k = 0; k < k16; k += 16) {
            c = _mm512_fmadd_ps(_mm512_loadu_ps(s.A + k), _mm512_loadu_ps(b + k), c);
        }
        if (tail) {
            c = _mm512_fmadd_ps(loadMasked(s.A + k16, tailMask), loadMasked(b + k16, tailMask), c);
        }
        writeScalar(s, s.C + n, reduceHalving(_mm512_mul_ps(c, alpha)));
    }
}

}  // namespace nodra::blas::avx512
