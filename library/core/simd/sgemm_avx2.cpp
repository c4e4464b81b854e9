// AVX2 + FMA kernels of the built-in sgemm: 8-lane vectors, fused multiply-add,
// masked loads and stores on every ragged edge, 8x8 in-register transposes for
// packing. Everything here takes plain values; the threading is in
// sgemm_drivers.cpp.
//
// Tiled path: C is cut into tiles of 64 rows x 16 columns, K into blocks of 128.
// For each K block the A rows of a tile row are packed once into groups of 8 rows
// (k-major records of 8 floats), the B block of each tile into two panels of 8
// columns, and 8x8 register tiles are computed into an accumulator tile that is
// then merged into C: stored at the first K block, added afterwards.
#include <immintrin.h>

#include <cstddef>

#include "core/simd/sgemm_kernels.h"

namespace nodra::blas::avx2 {
namespace {

constexpr int32_t kBlockK = 128;
constexpr int32_t kGroupFloats = 8 * kBlockK;                     // one packed group or panel
constexpr int32_t kPackAFloats = (kTileRows / 8) * kGroupFloats;  // 32 KiB
constexpr int32_t kPackBFloats = (kTileCols / 8) * kGroupFloats;  // 8 KiB
constexpr int32_t kAccFloats = kTileRows * kTileCols;             // 4 KiB
static_assert(kPackAFloats + kPackBFloats + kAccFloats <= static_cast<int32_t>(kSgemmScratchFloats),
              "tile kernel scratch too small");

inline int32_t minI(int32_t a, int32_t b) { return a < b ? a : b; }
inline ptrdiff_t offset(int32_t row, int32_t stride) {
    return static_cast<ptrdiff_t>(row) * stride;
}

// Eight -1 followed by eight 0: the window at 8 - n holds a mask of the n lowest
// lanes (n = 0..8); the 4-lane masks come from the same table.
alignas(32) const int32_t kMaskTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

inline __m256i laneMask8(int32_t n) {
    n = n < 0 ? 0 : (n > 8 ? 8 : n);
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + 8 - n));
}

inline __m128i laneMask4(int32_t n) {
    n = n < 0 ? 0 : (n > 4 ? 4 : n);
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMaskTable + 8 - n));
}

// How a computed value v joins the element of C it belongs to.
//   Store:    C = alpha * v                    (first K block, beta = 0: C not read)
//   Scale:    C = alpha * v + beta * C         (first K block, beta != 0)
//   Add:      C = alpha * v + C                (later K blocks)
enum class Merge { Store, Scale, Add };

struct MergeParams {
    Merge mode;
    __m256 alpha;
    __m256 beta;
    bool alphaIsOne;
};

inline MergeParams mergeParams(const SgemmArgs& s, bool firstBlock) {
    MergeParams p;
    p.mode = !firstBlock ? Merge::Add : (s.beta == 0.0f ? Merge::Store : Merge::Scale);
    p.alpha = _mm256_set1_ps(s.alpha);
    p.beta = _mm256_set1_ps(s.beta);
    p.alphaIsOne = s.alpha == 1.0f;
    return p;
}

inline __m256 combine(const MergeParams& p, __m256 v, __m256 old) {
    switch (p.mode) {
        case Merge::Store:
            return p.alphaIsOne ? v : _mm256_mul_ps(v, p.alpha);
        case Merge::Scale:
            return _mm256_fmadd_ps(v, p.alpha, _mm256_mul_ps(old, p.beta));
        case Merge::Add:
        default:
            // alpha = 1: v + old is what the fused form gives, without the multiply.
            return p.alphaIsOne ? _mm256_add_ps(v, old) : _mm256_fmadd_ps(v, p.alpha, old);
    }
}

// Merges 8 values into c[0..8).
inline void mergeFull(const MergeParams& p, float* c, __m256 v) {
    const __m256 old = p.mode == Merge::Store ? _mm256_setzero_ps() : _mm256_loadu_ps(c);
    _mm256_storeu_ps(c, combine(p, v, old));
}

// Merges the lanes of mask into c; nothing else of c is read or written.
inline void mergeMasked(const MergeParams& p, float* c, __m256 v, __m256i mask) {
    const __m256 old = p.mode == Merge::Store ? _mm256_setzero_ps() : _mm256_maskload_ps(c, mask);
    _mm256_maskstore_ps(c, mask, combine(p, v, old));
}

// The single-value form: alpha * v (+ beta * c), separate multiply and add.
inline void mergeScalar(const SgemmArgs& s, float* c, float v) {
    const float scaled = v * s.alpha;
    *c = s.beta == 0.0f ? scaled : scaled + s.beta * *c;
}

inline void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3, __m256& r4, __m256& r5,
                       __m256& r6, __m256& r7) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5);
    const __m256 t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7);
    const __m256 t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r0 = _mm256_permute2f128_ps(s0, s4, 0x20);
    r1 = _mm256_permute2f128_ps(s1, s5, 0x20);
    r2 = _mm256_permute2f128_ps(s2, s6, 0x20);
    r3 = _mm256_permute2f128_ps(s3, s7, 0x20);
    r4 = _mm256_permute2f128_ps(s0, s4, 0x31);
    r5 = _mm256_permute2f128_ps(s1, s5, 0x31);
    r6 = _mm256_permute2f128_ps(s2, s6, 0x31);
    r7 = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Row r of a corner: `depth` floats at src + r * stride (zeros beyond), or zeros
// when r is not below rows.
inline __m256 cornerRow(const float* src, ptrdiff_t stride, int32_t r, int32_t rows, int32_t depth,
                        __m256i mask) {
    if (r >= rows) return _mm256_setzero_ps();
    const float* p = src + r * stride;
    return depth >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
}

// Packs up to 8 rows x up to 8 k of a row-major source into 8 k-records of 8
// floats (record k holds the rows' values at k; missing rows and k are zeros).
// Reads only the existing rows and k.
void avx2PackCorner8(float* dst, const float* src, ptrdiff_t stride, int32_t rows, int32_t depth) {
    const __m256i mask = laneMask8(depth);
    __m256 r0 = cornerRow(src, stride, 0, rows, depth, mask);
    __m256 r1 = cornerRow(src, stride, 1, rows, depth, mask);
    __m256 r2 = cornerRow(src, stride, 2, rows, depth, mask);
    __m256 r3 = cornerRow(src, stride, 3, rows, depth, mask);
    __m256 r4 = cornerRow(src, stride, 4, rows, depth, mask);
    __m256 r5 = cornerRow(src, stride, 5, rows, depth, mask);
    __m256 r6 = cornerRow(src, stride, 6, rows, depth, mask);
    __m256 r7 = cornerRow(src, stride, 7, rows, depth, mask);
    transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
    _mm256_store_ps(dst + 0, r0);
    _mm256_store_ps(dst + 8, r1);
    _mm256_store_ps(dst + 16, r2);
    _mm256_store_ps(dst + 24, r3);
    _mm256_store_ps(dst + 32, r4);
    _mm256_store_ps(dst + 40, r5);
    _mm256_store_ps(dst + 48, r6);
    _mm256_store_ps(dst + 56, r7);
}

// The 4-lane form for up to 4 rows x up to 4 k (records of 4 floats).
void avx2PackCorner4(float* dst, const float* src, ptrdiff_t stride, int32_t rows, int32_t depth) {
    const __m128i mask = laneMask4(depth);
    __m128 r[4];
    for (int32_t i = 0; i < 4; ++i) {
        if (i >= rows) {
            r[i] = _mm_setzero_ps();
        } else {
            const float* p = src + i * stride;
            r[i] = depth >= 4 ? _mm_loadu_ps(p) : _mm_maskload_ps(p, mask);
        }
    }
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
    for (int32_t i = 0; i < 4; ++i) _mm_store_ps(dst + 4 * i, r[i]);
}

// Packs `rows` rows (<= 64) of `depth` k (<= 128) from a row-major source whose
// rows are the packed groups' rows: groups of 8 rows, group g at g * kGroupFloats,
// element (8g + r, k) at g * kGroupFloats + 8k + r. Serves A plain (avx2PackA)
// and B transposed (avx2PackBTransposed), whose stored rows are columns of op(B).
void packRowsTransposing(float* dst, const float* src, int32_t rows, int32_t depth,
                         int32_t stride) {
    for (int32_t g = 0; 8 * g < rows; ++g) {
        const int32_t groupRows = minI(8, rows - 8 * g);
        const float* s = src + offset(8 * g, stride);
        float* d = dst + g * kGroupFloats;
        for (int32_t k0 = 0; k0 < depth; k0 += 8) {
            avx2PackCorner8(d + 8 * k0, s + k0, stride, groupRows, minI(8, depth - k0));
        }
    }
}

// a: op(A)[m0][kb] of a plain A.
void avx2PackA(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda) {
    packRowsTransposing(dst, a, rows, depth, lda);
}

// b: op(B)[kb][j0] of a transposed B (stored row j0, column kb).
void avx2PackBTransposed(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
    packRowsTransposing(dst, b, cols, depth, ldb);
}

// Copies groups of 8 consecutive floats of each source row k into record k:
// the layout of A transposed (rows of op(A) are consecutive in stored row k) and
// of B plain (columns of op(B) are consecutive in stored row k).
void packRowsDirect(float* dst, const float* src, int32_t width, int32_t depth, int32_t stride) {
    for (int32_t g = 0; 8 * g < width; ++g) {
        const int32_t lanes = minI(8, width - 8 * g);
        const float* s = src + 8 * g;
        float* d = dst + g * kGroupFloats;
        if (lanes == 8) {
            for (int32_t k = 0; k < depth; ++k) {
                _mm256_store_ps(d + 8 * k, _mm256_loadu_ps(s + offset(k, stride)));
            }
        } else {
            const __m256i mask = laneMask8(lanes);
            for (int32_t k = 0; k < depth; ++k) {
                _mm256_store_ps(d + 8 * k, _mm256_maskload_ps(s + offset(k, stride), mask));
            }
        }
    }
}

// a: op(A)[m0][kb] of a transposed A (stored row kb, column m0).
void avx2PackATransposed(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda) {
    packRowsDirect(dst, a, rows, depth, lda);
}

// b: op(B)[kb][j0] of a plain B. Full 16-column blocks whose depth is a multiple
// of 4 take a loop of four rows per pass.
void avx2PackB(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
    if (cols == 16 && depth % 4 == 0) {
        float* d1 = dst + kGroupFloats;
        for (int32_t k = 0; k < depth; k += 4) {
            const float* s0 = b + offset(k, ldb);
            const float* s1 = s0 + ldb;
            const float* s2 = s1 + ldb;
            const float* s3 = s2 + ldb;
            _mm256_store_ps(dst + 8 * k, _mm256_loadu_ps(s0));
            _mm256_store_ps(d1 + 8 * k, _mm256_loadu_ps(s0 + 8));
            _mm256_store_ps(dst + 8 * k + 8, _mm256_loadu_ps(s1));
            _mm256_store_ps(d1 + 8 * k + 8, _mm256_loadu_ps(s1 + 8));
            _mm256_store_ps(dst + 8 * k + 16, _mm256_loadu_ps(s2));
            _mm256_store_ps(d1 + 8 * k + 16, _mm256_loadu_ps(s2 + 8));
            _mm256_store_ps(dst + 8 * k + 24, _mm256_loadu_ps(s3));
            _mm256_store_ps(d1 + 8 * k + 24, _mm256_loadu_ps(s3 + 8));
        }
        return;
    }
    packRowsDirect(dst, b, cols, depth, ldb);
}

// Register tiles of one tile: for each group of 8 rows and panel of 8 columns,
// eight accumulators (one per row) over the kc k of the block, from zero.
void avx2MultiplyTile(const float* pa, const float* pb, float* acc, int32_t groups, int32_t panels,
                      int32_t kc) {
    for (int32_t g = 0; g < groups; ++g) {
        const float* a = pa + g * kGroupFloats;
        for (int32_t p = 0; p < panels; ++p) {
            const float* b = pb + p * kGroupFloats;
            __m256 c0 = _mm256_setzero_ps();
            __m256 c1 = _mm256_setzero_ps();
            __m256 c2 = _mm256_setzero_ps();
            __m256 c3 = _mm256_setzero_ps();
            __m256 c4 = _mm256_setzero_ps();
            __m256 c5 = _mm256_setzero_ps();
            __m256 c6 = _mm256_setzero_ps();
            __m256 c7 = _mm256_setzero_ps();
            for (int32_t k = 0; k < kc; ++k) {
                const __m256 bv = _mm256_load_ps(b + 8 * k);
                const float* ak = a + 8 * k;
                c0 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 0), bv, c0);
                c1 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 1), bv, c1);
                c2 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 2), bv, c2);
                c3 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 3), bv, c3);
                c4 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 4), bv, c4);
                c5 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 5), bv, c5);
                c6 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 6), bv, c6);
                c7 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 7), bv, c7);
            }
            float* t = acc + 8 * g * kTileCols + 8 * p;
            _mm256_store_ps(t + 0 * kTileCols, c0);
            _mm256_store_ps(t + 1 * kTileCols, c1);
            _mm256_store_ps(t + 2 * kTileCols, c2);
            _mm256_store_ps(t + 3 * kTileCols, c3);
            _mm256_store_ps(t + 4 * kTileCols, c4);
            _mm256_store_ps(t + 5 * kTileCols, c5);
            _mm256_store_ps(t + 6 * kTileCols, c6);
            _mm256_store_ps(t + 7 * kTileCols, c7);
        }
    }
}

// Merges rows x cols of the accumulator tile (row stride kTileCols) into C at
// (m0, j0); nothing outside that rectangle is read or written.
void avx2MergeTile(const SgemmArgs& s, const float* acc, int32_t m0, int32_t j0, int32_t rows,
                   int32_t cols, bool firstBlock) {
    const MergeParams p = mergeParams(s, firstBlock);
    const int32_t fullCols = cols & ~7;
    const __m256i tailMask = laneMask8(cols - fullCols);
    for (int32_t r = 0; r < rows; ++r) {
        float* c = s.C + offset(m0 + r, s.ldc) + j0;
        const float* t = acc + r * kTileCols;
        for (int32_t j = 0; j < fullCols; j += 8) mergeFull(p, c + j, _mm256_load_ps(t + j));
        if (fullCols < cols) mergeMasked(p, c + fullCols, _mm256_load_ps(t + fullCols), tailMask);
    }
}

// The tiles [first, end): for each K block (one block of depth 0 when K = 0, so
// that the tiles still receive alpha * 0), pack the A rows of each tile row once,
// then B, multiply and merge tile by tile.
template <bool TransA, bool TransB>
void tileKernel(const SgemmArgs& s, int32_t first, int32_t end) {
    if (first >= end) return;
    float* const scratch = sgemmThreadScratch();
    float* const pa = scratch;
    float* const pb = pa + kPackAFloats;
    float* const acc = pb + kPackBFloats;
    const int32_t tileCols = (s.N + kTileCols - 1) / kTileCols;

    int32_t kb = 0;
    do {
        const int32_t kc = minI(kBlockK, s.K - kb);
        int32_t t = first;
        while (t < end) {
            const int32_t tileRow = t / tileCols;
            const int32_t m0 = kTileRows * tileRow;
            const int32_t rows = minI(kTileRows, s.M - m0);
            if (TransA) {
                avx2PackATransposed(pa, s.A + offset(kb, s.lda) + m0, rows, kc, s.lda);
            } else {
                avx2PackA(pa, s.A + offset(m0, s.lda) + kb, rows, kc, s.lda);
            }
            const int32_t groups = (rows + 7) / 8;
            const int32_t rowEnd = minI(end, (tileRow + 1) * tileCols);
            for (; t < rowEnd; ++t) {
                const int32_t j0 = kTileCols * (t - tileRow * tileCols);
                const int32_t cols = minI(kTileCols, s.N - j0);
                if (TransB) {
                    avx2PackBTransposed(pb, s.B + offset(j0, s.ldb) + kb, cols, kc, s.ldb);
                } else {
                    avx2PackB(pb, s.B + offset(kb, s.ldb) + j0, cols, kc, s.ldb);
                }
                avx2MultiplyTile(pa, pb, acc, groups, (cols + 7) / 8, kc);
                avx2MergeTile(s, acc, m0, j0, rows, cols, kb == 0);
            }
        }
        kb += kBlockK;
    } while (kb < s.K);
}

// C row [first, end) = alpha * arow . op(B) (+ beta * C) for a plain B: blocks
// of 32 columns (four accumulators), then 8, then the masked rest. Each column is
// one fused multiply-add chain over k from zero, whatever block it falls in.
void avx2RowTimesB(const SgemmArgs& s, const float* arow, float* crow, int32_t first, int32_t end) {
    const MergeParams p = mergeParams(s, true);
    const int32_t K = s.K;
    const float* B = s.B;
    const int32_t ldb = s.ldb;
    int32_t n = first;
    for (; n + 32 <= end; n += 32) {
        __m256 c0 = _mm256_setzero_ps();
        __m256 c1 = _mm256_setzero_ps();
        __m256 c2 = _mm256_setzero_ps();
        __m256 c3 = _mm256_setzero_ps();
        for (int32_t k = 0; k < K; ++k) {
            const __m256 a = _mm256_broadcast_ss(arow + k);
            const float* b = B + offset(k, ldb) + n;
            c0 = _mm256_fmadd_ps(a, _mm256_loadu_ps(b), c0);
            c1 = _mm256_fmadd_ps(a, _mm256_loadu_ps(b + 8), c1);
            c2 = _mm256_fmadd_ps(a, _mm256_loadu_ps(b + 16), c2);
            c3 = _mm256_fmadd_ps(a, _mm256_loadu_ps(b + 24), c3);
        }
        mergeFull(p, crow + n, c0);
        mergeFull(p, crow + n + 8, c1);
        mergeFull(p, crow + n + 16, c2);
        mergeFull(p, crow + n + 24, c3);
    }
    for (; n + 8 <= end; n += 8) {
        __m256 c0 = _mm256_setzero_ps();
        for (int32_t k = 0; k < K; ++k) {
            c0 = _mm256_fmadd_ps(_mm256_broadcast_ss(arow + k),
                                 _mm256_loadu_ps(B + offset(k, ldb) + n), c0);
        }
        mergeFull(p, crow + n, c0);
    }
    if (n < end) {
        const __m256i mask = laneMask8(end - n);
        __m256 c0 = _mm256_setzero_ps();
        for (int32_t k = 0; k < K; ++k) {
            c0 = _mm256_fmadd_ps(_mm256_broadcast_ss(arow + k),
                                 _mm256_maskload_ps(B + offset(k, ldb) + n, mask), c0);
        }
        mergeMasked(p, crow + n, c0, mask);
    }
}

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7))
inline float sumLanes(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

// Dot product of a[0..K) and b[0..K): fused multiply-add over the multiple of 8,
// one masked step for the rest.
inline __m256 dot8(const float* a, const float* b, int32_t k8, __m256i tailMask, bool tail,
                   __m256 acc) {
    for (int32_t k = 0; k < k8; k += 8) {
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), acc);
    }
    if (tail) {
        acc = _mm256_fmadd_ps(_mm256_maskload_ps(a + k8, tailMask),
                              _mm256_maskload_ps(b + k8, tailMask), acc);
    }
    return acc;
}

}  // namespace

void avx2TileKernelNN(const SgemmArgs& args, int32_t firstTile, int32_t endTile) {
    tileKernel<false, false>(args, firstTile, endTile);
}

void avx2TileKernelNT(const SgemmArgs& args, int32_t firstTile, int32_t endTile) {
    tileKernel<false, true>(args, firstTile, endTile);
}

void avx2TileKernelTN(const SgemmArgs& args, int32_t firstTile, int32_t endTile) {
    tileKernel<true, false>(args, firstTile, endTile);
}

void avx2TileKernelTT(const SgemmArgs& args, int32_t firstTile, int32_t endTile) {
    tileKernel<true, true>(args, firstTile, endTile);
}

void avx2RowVectorNN(const SgemmArgs& args, int32_t first, int32_t end) {
    avx2RowTimesB(args, args.A, args.C, first, end);
}

void avx2RowVectorNT(const SgemmArgs& s, int32_t first, int32_t end) {
    const int32_t k8 = s.K & ~7;
    const bool tail = k8 < s.K;
    const __m256i tailMask = laneMask8(s.K - k8);
    int32_t n = first;
    // Four columns at a time for independent chains; each column's sum is the
    // same as when computed alone.
    for (; n + 4 <= end; n += 4) {
        const float* b = s.B + offset(n, s.ldb);
        __m256 c0 = _mm256_setzero_ps();
        __m256 c1 = _mm256_setzero_ps();
        __m256 c2 = _mm256_setzero_ps();
        __m256 c3 = _mm256_setzero_ps();
        const float* b1 = b + s.ldb;
        const float* b2 = b1 + s.ldb;
        const float* b3 = b2 + s.ldb;
        for (int32_t k = 0; k < k8; k += 8) {
            const __m256 a = _mm256_loadu_ps(s.A + k);
            c0 = _mm256_fmadd_ps(a, _mm256_loadu_ps(b + k), c0);
            c1 = _mm256_fmadd_ps(a, _mm256_loadu_ps(b1 + k), c1);
            c2 = _mm256_fmadd_ps(a, _mm256_loadu_ps(b2 + k), c2);
            c3 = _mm256_fmadd_ps(a, _mm256_loadu_ps(b3 + k), c3);
        }
        if (tail) {
            const __m256 a = _mm256_maskload_ps(s.A + k8, tailMask);
            c0 = _mm256_fmadd_ps(a, _mm256_maskload_ps(b + k8, tailMask), c0);
            c1 = _mm256_fmadd_ps(a, _mm256_maskload_ps(b1 + k8, tailMask), c1);
            c2 = _mm256_fmadd_ps(a, _mm256_maskload_ps(b2 + k8, tailMask), c2);
            c3 = _mm256_fmadd_ps(a, _mm256_maskload_ps(b3 + k8, tailMask), c3);
        }
        mergeScalar(s, s.C + n, sumLanes(c0));
        mergeScalar(s, s.C + n + 1, sumLanes(c1));
        mergeScalar(s, s.C + n + 2, sumLanes(c2));
        mergeScalar(s, s.C + n + 3, sumLanes(c3));
    }
    for (; n < end; ++n) {
        const __m256 c = dot8(s.A, s.B + offset(n, s.ldb), k8, tailMask, tail, _mm256_setzero_ps());
        mergeScalar(s, s.C + n, sumLanes(c));
    }
}

void avx2ThinNN(const SgemmArgs& args, int32_t first, int32_t end) {
    for (int32_t m = 0; m < args.M; ++m) {
        avx2RowTimesB(args, args.A + offset(m, args.lda), args.C + offset(m, args.ldc), first, end);
    }
}

void avx2ThinNT(const SgemmArgs& s, int32_t firstBlock, int32_t endBlock) {
    if (firstBlock >= endBlock || s.M <= 0) return;
    float* const scratch = sgemmThreadScratch();
    float* const pa = scratch;             // 4 rows x 128 k
    float* const pb = pa + 4 * kBlockK;    // 2 panels
    float* const acc = pb + kPackBFloats;  // 4 rows x 16
    const int32_t rows = minI(4, s.M);

    int32_t kb = 0;
    do {
        const int32_t kc = minI(kBlockK, s.K - kb);
        const float* a = s.A + kb;
        for (int32_t k0 = 0; k0 < kc; k0 += 4) {
            avx2PackCorner4(pa + 4 * k0, a + k0, s.lda, rows, minI(4, kc - k0));
        }
        for (int32_t blk = firstBlock; blk < endBlock; ++blk) {
            const int32_t j0 = kThinBlockCols * blk;
            const int32_t cols = minI(kThinBlockCols, s.N - j0);
            avx2PackBTransposed(pb, s.B + offset(j0, s.ldb) + kb, cols, kc, s.ldb);
            const int32_t panels = (cols + 7) / 8;
            for (int32_t p = 0; p < panels; ++p) {
                const float* b = pb + p * kGroupFloats;
                __m256 c0 = _mm256_setzero_ps();
                __m256 c1 = _mm256_setzero_ps();
                __m256 c2 = _mm256_setzero_ps();
                __m256 c3 = _mm256_setzero_ps();
                for (int32_t k = 0; k < kc; ++k) {
                    const __m256 bv = _mm256_load_ps(b + 8 * k);
                    const float* ak = pa + 4 * k;
                    c0 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 0), bv, c0);
                    c1 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 1), bv, c1);
                    c2 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 2), bv, c2);
                    c3 = _mm256_fmadd_ps(_mm256_broadcast_ss(ak + 3), bv, c3);
                }
                float* t = acc + 8 * p;
                _mm256_store_ps(t + 0 * kTileCols, c0);
                _mm256_store_ps(t + 1 * kTileCols, c1);
                _mm256_store_ps(t + 2 * kTileCols, c2);
                _mm256_store_ps(t + 3 * kTileCols, c3);
            }
            avx2MergeTile(s, acc, 0, j0, rows, cols, kb == 0);
        }
        kb += kBlockK;
    } while (kb < s.K);
}

void avx2NarrowNN(const SgemmArgs& s) {
    const int32_t K = s.K;
    const int32_t k4 = K & ~3;
    const int32_t N = s.N;
    for (int32_t m = 0; m < s.M; ++m) {
        const float* a = s.A + offset(m, K);
        float* c = s.C + offset(m, s.ldc);
        alignas(16) float lanes[12];
        if (N == 1) {
            __m128 acc = _mm_setzero_ps();
            for (int32_t k = 0; k < k4; k += 4) {
                acc = _mm_fmadd_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(s.B + k), acc);
            }
            if (k4 < K) {
                const __m128i mask = laneMask4(K - k4);
                acc = _mm_fmadd_ps(_mm_maskload_ps(a + k4, mask), _mm_maskload_ps(s.B + k4, mask),
                                   acc);
            }
            _mm_store_ps(lanes, acc);
            mergeScalar(s, c, (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
        } else if (N == 2) {
            // Lanes (0, 2) sum column 0, lanes (1, 3) column 1.
            __m128 acc = _mm_setzero_ps();
            for (int32_t k = 0; k < k4; k += 4) {
                const __m128 av = _mm_loadu_ps(a + k);
                const float* b = s.B + 2 * static_cast<ptrdiff_t>(k);
                acc = _mm_fmadd_ps(_mm_unpacklo_ps(av, av), _mm_loadu_ps(b), acc);
                acc = _mm_fmadd_ps(_mm_unpackhi_ps(av, av), _mm_loadu_ps(b + 4), acc);
            }
            _mm_store_ps(lanes, acc);
            float c0 = lanes[0] + lanes[2];
            float c1 = lanes[1] + lanes[3];
            for (int32_t k = k4; k < K; ++k) {
                c0 += a[k] * s.B[2 * static_cast<ptrdiff_t>(k)];
                c1 += a[k] * s.B[2 * static_cast<ptrdiff_t>(k) + 1];
            }
            mergeScalar(s, c, c0);
            mergeScalar(s, c + 1, c1);
        } else if (N == 3) {
            // Four k cover 12 consecutive B values; the three accumulators hold
            // (c0 c1 c2 c0') (c1' c2' c0'' c1'') (c2'' c0''' c1''' c2''').
            __m128 acc0 = _mm_setzero_ps();
            __m128 acc1 = _mm_setzero_ps();
            __m128 acc2 = _mm_setzero_ps();
            for (int32_t k = 0; k < k4; k += 4) {
                const __m128 av = _mm_loadu_ps(a + k);
                const float* b = s.B + 3 * static_cast<ptrdiff_t>(k);
                acc0 = _mm_fmadd_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(1, 0, 0, 0)),
                                    _mm_loadu_ps(b), acc0);
                acc1 = _mm_fmadd_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(2, 2, 1, 1)),
                                    _mm_loadu_ps(b + 4), acc1);
                acc2 = _mm_fmadd_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(3, 3, 3, 2)),
                                    _mm_loadu_ps(b + 8), acc2);
            }
            _mm_store_ps(lanes, acc0);
            _mm_store_ps(lanes + 4, acc1);
            _mm_store_ps(lanes + 8, acc2);
            float c0 = (lanes[0] + lanes[3]) + (lanes[6] + lanes[9]);
            float c1 = (lanes[1] + lanes[4]) + (lanes[7] + lanes[10]);
            float c2 = (lanes[2] + lanes[5]) + (lanes[8] + lanes[11]);
            for (int32_t k = k4; k < K; ++k) {
                const float* b = s.B + 3 * static_cast<ptrdiff_t>(k);
                c0 += a[k] * b[0];
                c1 += a[k] * b[1];
                c2 += a[k] * b[2];
            }
            mergeScalar(s, c, c0);
            mergeScalar(s, c + 1, c1);
            mergeScalar(s, c + 2, c2);
        }
    }
}

}  // namespace nodra::blas::avx2
