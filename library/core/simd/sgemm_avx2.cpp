// AVX2 + FMA operations of the built-in sgemm: 8-lane vectors, fused multiply-add,
// masked loads and stores on every ragged edge, 8x8 in-register transposes for
// packing. The loops are in the forms' bodies (sgemm_*_body.h), the threading in
// sgemm_drivers.cpp.
//
// Tiled path: tiles of 96 rows x 128 columns, K blocks of 256, every block merged
// into C while the tiles of C stay in cache; six tile rows (576 rows) share each
// packed B block. Per tile and K block the A rows are
// packed into groups of 6 rows (k-major records of 6 floats) and the B block into
// panels of 16 columns (records of 16 floats); a 6 x 16 register tile (12
// accumulators, two B vectors and one broadcast per k: 2 loads, 6 broadcasts and
// 12 fused multiply-adds) walks the A groups against one B panel at a time, so the
// panel stays in L1 while the packed A block (96 KiB) stays in L2, and merges its
// sums straight into C (a block small enough to sit in L1 whole goes group by
// group instead, writing C in runs). On an element's last K block the product's
// epilogue (bias, addend, clamp, LeakyRelu or HardSwish) is applied in the registers. Thin
// NT path: up to 4 rows of A in 4-float records against the same 16-column panels
// of a transposed B. A pre-packed A (a convolution's weights, packAAll) is packA's
// groups for every K block, read in the same walk as a block packed per tile; its
// B may come as row pointers (tilePackedARowsB), packed like a plain B.
#include <immintrin.h>

#include "core/simd/float_ops_avx2.h"
#include "core/simd/prefetch_write_avx2.h"
#include "core/simd/sgemm_dot_body.h"
#include "core/simd/sgemm_narrow_body.h"
#include "core/simd/sgemm_small_k_body.h"
#include "core/simd/sgemm_thin_body.h"
#include "core/simd/sgemm_thin_nt_body.h"
#include "core/simd/sgemm_tiles_by_column_body.h"
#include "core/simd/transpose_avx2.h"

namespace nodra::blas::sgemm_avx2 {
namespace {

using core::simd::transpose_avx2::transpose8;

constexpr int32_t kTileRows = 96;
constexpr int32_t kTileCols = 128;
constexpr int32_t kBlockK = 256;
constexpr int32_t kRegRows = 6;                       // register tile rows
constexpr int32_t kRegCols = 16;                      // register tile columns
constexpr int32_t kGroupFloats = kRegRows * kBlockK;  // one packed A group
constexpr int32_t kPanelFloats = kRegCols * kBlockK;  // one packed B panel
// A records are stored 8 floats wide over the next record (6 of them kept); the
// last record of the last group spills 2 floats into this slack (16 keeps the B
// block after it 64-byte aligned).
constexpr int32_t kPackSlack = 16;
constexpr int32_t kPackAFloats = (kTileRows / kRegRows) * kGroupFloats + kPackSlack;  // 96 KiB
constexpr int32_t kPackBFloats = (kTileCols / kRegCols) * kPanelFloats;               // 128 KiB
constexpr int32_t kThinAFloats = 4 * kBlockK;
// Rows of C whose tile rows share one packed B block: six tile rows. B is then
// read and packed once per 576 rows instead of once per tile row, while the
// group's tiles of C come back from L2 or L3 at each K block (sgemm_bench
// 512 x 784 x 1152; bench/notes/sgemm.md).
constexpr int32_t kRowsPerBBlock = 6 * kTileRows;
// The largest packed B block (k x columns) walked group by group rather than
// panel by panel (multiplyMergeTile): 16 KiB, half of L1.
constexpr int32_t kSmallBlockFloats = 4096;
// The small-K tiles' strip of packed B (Ops::kSmallKStripFloats): 64 KiB.
constexpr int32_t kSmallKStrip = 16384;
// Rows of B ahead of the one being packed whose lines are prefetched.
constexpr int32_t kPackBAhead = 4;
static_assert(kTileRows % kRegRows == 0 && kTileCols % kRegCols == 0, "tile of whole registers");
static_assert(kPackAFloats + kPackBFloats <= static_cast<int32_t>(kSgemmScratchFloats),
              "tile kernel scratch too small");
static_assert(kSmallKStrip <= static_cast<int32_t>(kSgemmScratchFloats) &&
                  kPanelFloats <= kSmallKStrip,
              "small-K strip scratch too small");
static_assert(kThinAFloats + kPanelFloats + 4 * kRegCols <=
                  static_cast<int32_t>(kSgemmScratchFloats),
              "thin kernel scratch too small");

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

// Row r of a corner: `depth` floats at src + r * stride (zeros beyond), or zeros
// when r is not below rows.
inline __m256 cornerRow(const float* src, ptrdiff_t stride, int32_t r, int32_t rows, int32_t depth,
                        __m256i mask) {
    if (r >= rows) return _mm256_setzero_ps();
    const float* p = src + r * stride;
    return depth >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
}

// Packs up to 8 rows x up to 8 k of a row-major source into 8 k-records of 8
// floats, record k at dst + k * recordStride (record k holds the rows' values at
// k; missing rows and k are zeros). Reads only the existing rows and k. Records
// are stored one after the other in k order, 8 floats each.
void packCorner8(float* dst, ptrdiff_t recordStride, const float* src, ptrdiff_t stride,
                 int32_t rows, int32_t depth) {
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
    _mm256_storeu_ps(dst + 0 * recordStride, r0);
    _mm256_storeu_ps(dst + 1 * recordStride, r1);
    _mm256_storeu_ps(dst + 2 * recordStride, r2);
    _mm256_storeu_ps(dst + 3 * recordStride, r3);
    _mm256_storeu_ps(dst + 4 * recordStride, r4);
    _mm256_storeu_ps(dst + 5 * recordStride, r5);
    _mm256_storeu_ps(dst + 6 * recordStride, r6);
    _mm256_storeu_ps(dst + 7 * recordStride, r7);
}

// Packed A block: groups of 6 rows, group g at g * kGroupFloats, element
// (6g + r, k) at g * kGroupFloats + 6k + r; rows of the last group beyond the
// block are zeros. Each record is written as 8 floats, the 2 extra ones landing
// on the next record (written after it) or, for the last, in the slack.

// A plain: 6 rows x 8 k transposed at a time (rows 6 and 7 of the corner empty).
void packAPlain(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda) {
    for (int32_t g = 0; kRegRows * g < rows; ++g) {
        const int32_t groupRows = sgemmMin(kRegRows, rows - kRegRows * g);
        const float* s = a + sgemmOffset(kRegRows * g, lda);
        float* d = dst + g * kGroupFloats;
        for (int32_t k0 = 0; k0 < depth; k0 += 8) {
            packCorner8(d + kRegRows * k0, kRegRows, s + k0, lda, groupRows,
                        sgemmMin(8, depth - k0));
        }
    }
}

// A transposed: the 6 rows of a group are consecutive in stored row k.
void packATransposed6(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda) {
    for (int32_t g = 0; kRegRows * g < rows; ++g) {
        const __m256i mask = laneMask8(sgemmMin(kRegRows, rows - kRegRows * g));
        const float* s = a + kRegRows * g;
        float* d = dst + g * kGroupFloats;
        for (int32_t k = 0; k < depth; ++k) {
            _mm256_storeu_ps(d + kRegRows * k, _mm256_maskload_ps(s + sgemmOffset(k, lda), mask));
        }
    }
}

// Packed B block: panels of 16 columns, panel p at p * kPanelFloats, element
// (k, 16p + c) at p * kPanelFloats + 16k + c; columns beyond the block are zeros.
// (packBPlain takes another panel stride for the small-K tiles' strips.)

// B plain: the 16 (or fewer, masked) columns of stored row k are record k. The
// full panels go row by row across all of them, so that each stored row is read
// as one run of consecutive lines (the hardware prefetcher follows it; panel by
// panel, every row would be a separate line a row stride away). rowAt(k) is row k
// of the block at its first column; aheadAt(k) the row kPackBAhead further down,
// or null where there is none to request.
template <typename RowAt, typename AheadAt>
void packBRowsWith(float* dst, RowAt rowAt, AheadAt aheadAt, int32_t cols, int32_t depth,
                   int32_t panelFloats) {
    const int32_t fullPanels = cols / kRegCols;
    for (int32_t k = 0; k < depth && fullPanels > 0; ++k) {
        const float* row = rowAt(k);
        // The same lines kPackBAhead rows further down, requested early: weights
        // usually come from memory, and a line a row stride away is not one the
        // hardware prefetcher predicts (prefetching never faults).
        const float* ahead = aheadAt(k);
        float* d = dst + kRegCols * k;
        for (int32_t p = 0; p < fullPanels; ++p, row += kRegCols, d += panelFloats) {
            if (ahead != nullptr) {
                _mm_prefetch(reinterpret_cast<const char*>(ahead + kRegCols * p), _MM_HINT_T0);
            }
            _mm256_store_ps(d, _mm256_loadu_ps(row));
            _mm256_store_ps(d + 8, _mm256_loadu_ps(row + 8));
        }
    }
    for (int32_t p = fullPanels; kRegCols * p < cols; ++p) {
        const int32_t n = cols - kRegCols * p;
        float* d = dst + p * panelFloats;
        const __m256i lo = laneMask8(n);
        const __m256i hi = laneMask8(n - 8);
        for (int32_t k = 0; k < depth; ++k) {
            const float* row = rowAt(k) + kRegCols * p;
            _mm256_store_ps(d + kRegCols * k, _mm256_maskload_ps(row, lo));
            _mm256_store_ps(d + kRegCols * k + 8,
                            n > 8 ? _mm256_maskload_ps(row + 8, hi) : _mm256_setzero_ps());
        }
    }
}

// B plain, row k at b + k x ldb (the requests past the block never fault).
void packBPlain(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb,
                int32_t panelFloats = kPanelFloats) {
    const ptrdiff_t ahead = kPackBAhead * static_cast<ptrdiff_t>(ldb);
    packBRowsWith(
        dst, [b, ldb](int32_t k) { return b + sgemmOffset(k, ldb); },
        [b, ldb, ahead](int32_t k) { return b + sgemmOffset(k, ldb) + ahead; }, cols, depth,
        panelFloats);
}

// packBPlain with row k normalized as it is copied (SgemmBPrologue): the product
// scale[k] x b, then + shift[k], the maximum with lo and the minimum with hi (the
// packed forms take the second operand for a NaN, as the scalar clamp does).
// Columns past cols stay zeros.
void packBPlainNormalized(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb,
                          int32_t panelFloats, const float* scale, const float* shift, float lo,
                          float hi) {
    const __m256 low = _mm256_set1_ps(lo);
    const __m256 high = _mm256_set1_ps(hi);
    const auto normalize = [&](__m256 v, __m256 s, __m256 t) {
        return _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(s, v), t), low), high);
    };
    const int32_t fullPanels = cols / kRegCols;
    for (int32_t k = 0; k < depth && fullPanels > 0; ++k) {
        const float* row = b + sgemmOffset(k, ldb);
        const float* ahead = row + kPackBAhead * static_cast<ptrdiff_t>(ldb);
        const __m256 s = _mm256_set1_ps(scale[k]);
        const __m256 t = _mm256_set1_ps(shift[k]);
        float* d = dst + kRegCols * k;
        for (int32_t p = 0; p < fullPanels; ++p, row += kRegCols, d += panelFloats) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + kRegCols * p), _MM_HINT_T0);
            _mm256_store_ps(d, normalize(_mm256_loadu_ps(row), s, t));
            _mm256_store_ps(d + 8, normalize(_mm256_loadu_ps(row + 8), s, t));
        }
    }
    for (int32_t p = fullPanels; kRegCols * p < cols; ++p) {
        const int32_t n = cols - kRegCols * p;
        float* d = dst + p * panelFloats;
        const __m256i lo8 = laneMask8(n);
        const __m256i hi8 = laneMask8(n - 8);
        for (int32_t k = 0; k < depth; ++k) {
            const float* row = b + sgemmOffset(k, ldb) + kRegCols * p;
            const __m256 s = _mm256_set1_ps(scale[k]);
            const __m256 t = _mm256_set1_ps(shift[k]);
            const __m256 first = normalize(_mm256_maskload_ps(row, lo8), s, t);
            _mm256_store_ps(d + kRegCols * k, _mm256_and_ps(first, _mm256_castsi256_ps(lo8)));
            if (n > 8) {
                const __m256 second = normalize(_mm256_maskload_ps(row + 8, hi8), s, t);
                _mm256_store_ps(d + kRegCols * k + 8,
                                _mm256_and_ps(second, _mm256_castsi256_ps(hi8)));
            } else {
                _mm256_store_ps(d + kRegCols * k + 8, _mm256_setzero_ps());
            }
        }
    }
}

// B plain through row pointers: row k of the block at rows[k] + col0.
void packBRowPointers(float* dst, const float* const* rows, int32_t col0, int32_t cols,
                      int32_t depth, int32_t panelFloats = kPanelFloats) {
    packBRowsWith(
        dst, [rows, col0](int32_t k) { return rows[k] + col0; },
        [rows, col0, depth](int32_t k) -> const float* {
            return k + kPackBAhead < depth ? rows[k + kPackBAhead] + col0 : nullptr;
        },
        cols, depth, panelFloats);
}

// B transposed: the columns of op(B) are stored rows; each half of a panel is 8
// of them transposed 8 k at a time into the records' 8-float halves.
void packBTransposed16(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
    for (int32_t p = 0; kRegCols * p < cols; ++p) {
        float* d = dst + p * kPanelFloats;
        for (int32_t h = 0; h < 2; ++h) {
            const int32_t c0 = kRegCols * p + 8 * h;
            const int32_t n = c0 < cols ? sgemmMin(8, cols - c0) : 0;
            const float* s = b + sgemmOffset(n > 0 ? c0 : 0, ldb);
            for (int32_t k0 = 0; k0 < depth; k0 += 8) {
                packCorner8(d + kRegCols * k0 + 8 * h, kRegCols, s + k0, ldb, n,
                            sgemmMin(8, depth - k0));
            }
        }
    }
}

// The 4-lane form for up to 4 rows x up to 4 k (records of 4 floats).
void packCorner4(float* dst, const float* src, ptrdiff_t stride, int32_t rows, int32_t depth) {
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

// Row r of the tile's A has its value at k at a[r] + Step * k: Step 6 for a packed
// group (a[r] = group + r), Step 1 for rows read in place. Ahead set: record k of
// the panel at `ahead` is requested with record k of b (the next panel, on its
// way from memory while this one is multiplied); with StridedB, row k of the
// panel at `ahead` (bStride apart).
// AheadRows set instead: `ahead` is row 0 of the 6 rows of A that a later tile
// reads, aheadStride floats apart; at the start of every 16 k (a line of each
// row) the lines of those rows at the same k are requested.
// AheadSpread set instead: the aheadStride records (lines) of a panel from
// `ahead` on are requested in order, evenly over the runs of 16 k.
// R (2, 4, 5 or 6): the tile's rows multiplied, rows from R on left zero (the
// small-K tiles' last groups, the tiled path's short groups). Sums start at
// zero, or for the first biasRows rows at bias[r] (the small-K tiles' row bias).
// StridedB set: B is read in place, its 16 values at k at b + k x bStride
// (unaligned), instead of record k of a packed panel; with RowsB too, at
// bRows[k] + bStride instead (b unused), Ahead requesting bRows[k] + aheadStride.
// Always inlined: the tile's sums stay in registers up to its merge, whatever the
// compiler's budget for the unit leaves (the small-K tiles' calls of it otherwise
// lose the inlining as the unit grows, and their tile goes through memory).
template <int32_t Step, bool Ahead, typename Tile, bool AheadRows = false, int32_t R = 6,
          bool AheadSpread = false, bool StridedB = false, bool RowsB = false>
NODRA_SGEMM_INLINE void multiply6x16(const float* const* a, const float* b, int32_t kc,
                                     const float* ahead, Tile& t, ptrdiff_t aheadStride = 0,
                                     const float* bias = nullptr, int32_t biasRows = 0,
                                     ptrdiff_t bStride = kRegCols,
                                     const float* const* bRows = nullptr) {
    static_assert(!RowsB || (StridedB && !AheadRows && !AheadSpread), "rows of B read in place");
    static_assert(R == 2 || R == 4 || R == 5 || R == 6, "tiles of 2, 4, 5 or 6 rows");
    const auto start = [&](int32_t r) {
        return bias != nullptr && r < R && r < biasRows ? _mm256_broadcast_ss(bias + r)
                                                        : _mm256_setzero_ps();
    };
    __m256 c00 = start(0), c01 = c00;
    __m256 c10 = start(1), c11 = c10;
    __m256 c20 = start(2), c21 = c20;
    __m256 c30 = start(3), c31 = c30;
    __m256 c40 = start(4), c41 = c40;
    __m256 c50 = start(5), c51 = c50;
    // Runs of 16 k with the requests before each (no test inside the loop), or one
    // run of all.
    constexpr bool kRuns = AheadRows || AheadSpread;
    // AheadSpread: the requests per run, and where they end.
    [[maybe_unused]] int32_t perRun = 0;
    [[maybe_unused]] const float* spreadEnd = ahead;
    if constexpr (AheadSpread) {
        const int32_t runs = (kc + 15) / 16;
        perRun = runs > 0 ? static_cast<int32_t>((aheadStride + runs - 1) / runs) : 0;
        spreadEnd = ahead + kRegCols * aheadStride;
    }
    for (int32_t k0 = 0; k0 < kc; k0 += kRuns ? 16 : kc) {
        if constexpr (AheadRows) {
            const float* row = ahead + k0;
            for (int32_t r = 0; r < kRegRows; ++r, row += aheadStride) {
                _mm_prefetch(reinterpret_cast<const char*>(row), _MM_HINT_T0);
            }
        }
        if constexpr (AheadSpread) {
            for (int32_t i = 0; i < perRun && ahead < spreadEnd; ++i, ahead += kRegCols) {
                _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
            }
        }
        const int32_t kEnd = kRuns && kc - k0 > 16 ? k0 + 16 : kc;
        for (int32_t k = k0; k < kEnd; ++k, b += RowsB ? 0 : StridedB ? bStride : kRegCols) {
            const ptrdiff_t ka = static_cast<ptrdiff_t>(Step) * k;
            if constexpr (Ahead && RowsB) {
                _mm_prefetch(reinterpret_cast<const char*>(bRows[k] + aheadStride), _MM_HINT_T0);
            } else if constexpr (Ahead) {
                const ptrdiff_t aheadStep = StridedB ? bStride : kRegCols;
                _mm_prefetch(reinterpret_cast<const char*>(ahead + aheadStep * k), _MM_HINT_T0);
            }
            const float* const bk = RowsB ? bRows[k] + bStride : b;
            const __m256 b0 = StridedB ? _mm256_loadu_ps(bk) : _mm256_load_ps(bk);
            const __m256 b1 = StridedB ? _mm256_loadu_ps(bk + 8) : _mm256_load_ps(bk + 8);
            // Row r of the tile: one broadcast of A against both vectors of B.
            const auto row = [&](int32_t r, __m256& lo, __m256& hi) {
                const __m256 av = _mm256_broadcast_ss(a[r] + ka);
                lo = _mm256_fmadd_ps(av, b0, lo);
                hi = _mm256_fmadd_ps(av, b1, hi);
            };
            row(0, c00, c01);
            row(1, c10, c11);
            if constexpr (R > 2) {
                row(2, c20, c21);
                row(3, c30, c31);
            }
            if constexpr (R > 4) row(4, c40, c41);
            if constexpr (R > 5) row(5, c50, c51);
        }
    }
    t.c[0] = c00, t.c[1] = c01, t.c[2] = c10, t.c[3] = c11, t.c[4] = c20, t.c[5] = c21;
    t.c[6] = c30, t.c[7] = c31, t.c[8] = c40, t.c[9] = c41, t.c[10] = c50, t.c[11] = c51;
}

// The thin form: four rows of A in 4-float records against each 16-column panel
// (one panel: the thin block is 16 columns), into rows 0..3 of the accumulator
// tile (row stride 16).
void multiplyThinPanel(const float* pa, const float* pb, float* acc, int32_t kc) {
    __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps();
    __m256 c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
    __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps();
    __m256 c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
    for (int32_t k = 0; k < kc; ++k) {
        const __m256 b0 = _mm256_load_ps(pb + kRegCols * k);
        const __m256 b1 = _mm256_load_ps(pb + kRegCols * k + 8);
        const float* ak = pa + 4 * k;
        __m256 av = _mm256_broadcast_ss(ak + 0);
        c00 = _mm256_fmadd_ps(av, b0, c00);
        c01 = _mm256_fmadd_ps(av, b1, c01);
        av = _mm256_broadcast_ss(ak + 1);
        c10 = _mm256_fmadd_ps(av, b0, c10);
        c11 = _mm256_fmadd_ps(av, b1, c11);
        av = _mm256_broadcast_ss(ak + 2);
        c20 = _mm256_fmadd_ps(av, b0, c20);
        c21 = _mm256_fmadd_ps(av, b1, c21);
        av = _mm256_broadcast_ss(ak + 3);
        c30 = _mm256_fmadd_ps(av, b0, c30);
        c31 = _mm256_fmadd_ps(av, b1, c31);
    }
    _mm256_store_ps(acc + 0, c00);
    _mm256_store_ps(acc + 8, c01);
    _mm256_store_ps(acc + 16, c10);
    _mm256_store_ps(acc + 24, c11);
    _mm256_store_ps(acc + 32, c20);
    _mm256_store_ps(acc + 40, c21);
    _mm256_store_ps(acc + 48, c30);
    _mm256_store_ps(acc + 56, c31);
}

// Pre-packed A: packA's 6-row groups for every K block (SgemmPackedAGroups).
struct Ops : SgemmPackedAGroups<Ops> {
    // The 6 x 16 register tiles (sgemmMultiplyMergeTile).
    static constexpr int32_t kRegRows = sgemm_avx2::kRegRows;
    static constexpr int32_t kRegCols = sgemm_avx2::kRegCols;
    static constexpr int32_t kGroupFloats = sgemm_avx2::kGroupFloats;
    static constexpr int32_t kPanelFloats = sgemm_avx2::kPanelFloats;
    static constexpr int32_t kSmallBlockFloats = sgemm_avx2::kSmallBlockFloats;
    static constexpr bool kRequestsNextTileLines = false;
    static void prefetch(const float* p) {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
    // The register tiles request C's lines for write (prefetch_write_avx2.h). Case:
    // ResNet-50's stem and 28x28 1x1 layers on 4 and 8 threads. The small-K tiles
    // do so only on a pool (OpsForWrite): one thread runs faster on read requests.
    static void prefetchForWrite(const float* p) { core::simd::prefetchForWriteAvx2(p); }
    template <int32_t Step, bool Ahead, typename Tile>
    static void multiplyRegTile(const float* const* a, const float* b, int32_t kc,
                                const float* ahead, int32_t /*rows*/, int32_t /*cols*/, Tile& t) {
        multiply6x16<Step, Ahead>(a, b, kc, ahead, t);
    }
    // Small-K tiles: strips of up to 16 panels and 64 KiB of packed B (in L2 rather
    // than L1; conv_pointwise_bench, MobileNet-v2's 56 x 56 1x1 layers), each
    // tile's lines of C requested two tiles before it.
    static constexpr int32_t kSmallKStripFloats = kSmallKStrip;
    static constexpr int32_t kSmallKMaxStrip = 16;
    static constexpr int32_t kSmallKAhead = 2;
    // Products of at most this many rows read B's whole panels in place: few row
    // groups share a pack too little to pay for the packing pass. Case: nodra_run
    // --profile of MobileNet-v2's 1x1 projections to 16-32 channels.
    static constexpr int32_t kSmallKInPlaceMostRows = 32;
    // Their strips: half of L1, so the row groups after the first read B from L1;
    // shorter strips restart the walk more often. Case: nodra_run --profile of
    // MobileNet-v2's 112 x 112 32->16 and 28 x 28 192->32.
    static constexpr int32_t kSmallKInPlaceStripFloats = 4096;
    static void packSmallKB(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
        packBPlain(dst, b, cols, depth, ldb, kRegCols * depth);
    }
    static void packSmallKBNormalized(float* dst, const float* b, int32_t cols, int32_t depth,
                                      int32_t ldb, const float* scale, const float* shift, float lo,
                                      float hi) {
        packBPlainNormalized(dst, b, cols, depth, ldb, kRegCols * depth, scale, shift, lo, hi);
    }
    // Read requests of C's lines (OpsForWrite below takes write requests).
    static constexpr bool kSmallKCForWrite = false;
    // No half tile: a panel is two vectors of 8 columns.
    static constexpr int32_t kSmallKHalfCols = 0;
    // The row bias starts each element's sums (one addition fewer a vector).
    static constexpr bool kSmallKBiasStartsSums = true;
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE static void multiplySmallK(const float* const* a, const float* b, int32_t kc,
                                                  const float* bias, int32_t rows, Tile& t) {
        multiply6x16<1, false, Tile, false, R>(a, b, kc, nullptr, t, 0, bias, rows);
    }
    // The same sums with B read in place: whole panels of 16 columns, row k of
    // the panel at b + k x ldb.
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE static void multiplySmallKInPlace(const float* const* a, const float* b,
                                                         int32_t ldb, int32_t kc, const float* bias,
                                                         int32_t rows, Tile& t) {
        multiply6x16<1, false, Tile, false, R, false, true>(a, b, kc, nullptr, t, 0, bias, rows,
                                                            ldb);
    }
    // R whole rows on B in place, row k of the panel at `ahead` requested with k:
    // the next strip's B, for products whose k rows of B a row stride apart miss
    // in each strip's first group. Case: nodra_run --profile of MobileNet-v2's
    // 56 x 56 96->24 and 144->24 and MobileNet-v3-large's 72->24 (from 48 k: its
    // 16->16 loses; up to 160: MobileNet-v2's 28 x 28 192->32 loses).
    static constexpr int32_t kSmallKAheadLeastK = 48;
    static constexpr int32_t kSmallKAheadMostK = 160;
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE static void multiplySmallKInPlaceAhead(const float* const* a, const float* b,
                                                              int32_t ldb, int32_t kc,
                                                              const float* bias, const float* ahead,
                                                              Tile& t) {
        multiply6x16<1, true, Tile, false, R, false, true>(a, b, kc, ahead, t, 0, bias, R, ldb);
    }
    // The same three on B given as row pointers (tileSmallKRowsB): row k of the
    // panel at rows[k] + col, the requests at rows[k] + aheadCol.
    static void packSmallKBRows(float* dst, const float* const* rows, int32_t col0, int32_t cols,
                                int32_t depth) {
        packBRowPointers(dst, rows, col0, cols, depth, kRegCols * depth);
    }
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE static void multiplySmallKRows(const float* const* a,
                                                      const float* const* rows, int32_t col,
                                                      int32_t kc, const float* bias,
                                                      int32_t biasRows, Tile& t) {
        multiply6x16<1, false, Tile, false, R, false, true, true>(a, nullptr, kc, nullptr, t, 0,
                                                                  bias, biasRows, col, rows);
    }
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE static void multiplySmallKRowsAhead(const float* const* a,
                                                           const float* const* rows, int32_t col,
                                                           int32_t kc, const float* bias,
                                                           int32_t aheadCol, Tile& t) {
        multiply6x16<1, true, Tile, false, R, false, true, true>(a, nullptr, kc, nullptr, t,
                                                                 aheadCol, bias, R, col, rows);
    }
    // A pre-packed B with A read in place: every tile of a panel requests its
    // share of the next panel, and a tile of rows no multiple of 6 goes as
    // groups of balanced heights (sgemmMultiplyMergeTileWith: 8 rows as 4 + 4);
    // the groups of 5 rows and of 4 or fewer go on tiles of their own height.
    static constexpr SgemmStreamedBSpread kStreamedBSpread = SgemmStreamedBSpread::InPlaceA;
    static constexpr bool kShortensLastSpreadGroups = true;
    static constexpr bool kPlainMergesOnPackedA = false;
    template <int32_t Step, typename Tile>
    static void multiplyRegTileAheadSpread(const float* const* a, const float* b, int32_t kc,
                                           const float* ahead, int32_t lines, int32_t rows,
                                           int32_t /*cols*/, Tile& t) {
        if (rows == 5) {
            multiply6x16<Step, false, Tile, false, 5, true>(a, b, kc, ahead, t, lines);
        } else if (rows <= 4) {
            multiply6x16<Step, false, Tile, false, 4, true>(a, b, kc, ahead, t, lines);
        } else {
            multiply6x16<Step, false, Tile, false, 6, true>(a, b, kc, ahead, t, lines);
        }
    }
    // Rows of A read in place request the next group's rows ahead
    // (sgemmMultiplyMergeTileWith).
    static constexpr bool kRequestsNextInPlaceARows = true;
    template <int32_t Step, typename Tile>
    static void multiplyRegTileAheadRows(const float* const* a, const float* b, int32_t kc,
                                         const float* ahead, ptrdiff_t aheadStride,
                                         int32_t /*rows*/, int32_t /*cols*/, Tile& t) {
        multiply6x16<Step, false, Tile, true>(a, b, kc, ahead, t, aheadStride);
    }

    using Vec = __m256;
    using Tail = __m256i;
    static constexpr int32_t kLanes = 8;
    static constexpr int32_t kRowUnroll = 1;
    static constexpr bool kVectorDotTail = true;

    static Tail tail(int32_t n) { return laneMask8(n); }
    static Vec zero() { return _mm256_setzero_ps(); }
    static Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static Vec loadAligned(const float* p) { return _mm256_load_ps(p); }
    static Vec broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static Vec loadTail(const float* p, Tail t) { return _mm256_maskload_ps(p, t); }
    static Vec madd(Vec a, Vec b, Vec acc) { return _mm256_fmadd_ps(a, b, acc); }
    static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    static Vec clamp(Vec v, Vec lo, Vec hi) { return core::simd::FloatOpsAvx2::clamp(v, lo, hi); }
    static Vec leakyRelu(Vec v, Vec slope) { return core::simd::FloatOpsAvx2::leakyRelu(v, slope); }
    static Vec hardSwish(Vec v) { return core::simd::FloatOpsAvx2::hardSwish(v); }
    static Vec gelu(Vec v) { return core::simd::FloatOpsAvx2::gelu(v); }

    static Vec set1(float x) { return _mm256_set1_ps(x); }
    static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
    static void storeTail(float* p, Tail t, Vec v) { _mm256_maskstore_ps(p, t, v); }
    template <typename Merge>
    static Vec combine(const Merge& p, Vec v, Vec old) {
        switch (p.mode) {
            case SgemmMergeMode::Store: return p.alphaIsOne ? v : _mm256_mul_ps(v, p.alpha);
            case SgemmMergeMode::Scale:
                return _mm256_fmadd_ps(v, p.alpha, _mm256_mul_ps(old, p.beta));
            case SgemmMergeMode::Add:
            default:
                // alpha = 1: v + old is what the fused form gives, without the multiply.
                return p.alphaIsOne ? _mm256_add_ps(v, old) : _mm256_fmadd_ps(v, p.alpha, old);
        }
    }

    // ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)), merged with alpha and beta.
    static void storeDot(const SgemmArgs& s, float* c, Vec v, const float*, const float*, int32_t) {
        const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 pairs = _mm_add_ps(h, _mm_shuffle_ps(h, h, _MM_SHUFFLE(2, 3, 0, 1)));
        sgemmMergeScalar(s, c, _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs))));
    }
    // storeDot of eight columns at once: each column's halves added, then two
    // horizontal adds give every column ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 +
    // l7)), the columns put in order, and alpha and beta applied as
    // sgemmMergeScalar does (a multiply, then beta * C added).
    static constexpr bool kDotEight = true;
    static constexpr int64_t kDotAheadMostStreamedBytes = INT64_MAX;
    static void storeDot8(const SgemmArgs& s, float* c, const Vec* v) {
        const auto halves = [](Vec x, Vec y) {
            return _mm256_add_ps(_mm256_permute2f128_ps(x, y, 0x20),
                                 _mm256_permute2f128_ps(x, y, 0x31));
        };
        // Lanes 0-3: columns 0, 2, 4, 6; lanes 4-7: columns 1, 3, 5, 7.
        const __m256 sums = _mm256_hadd_ps(_mm256_hadd_ps(halves(v[0], v[1]), halves(v[2], v[3])),
                                           _mm256_hadd_ps(halves(v[4], v[5]), halves(v[6], v[7])));
        const __m256 ordered =
            _mm256_permutevar8x32_ps(sums, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        const __m256 scaled = _mm256_mul_ps(ordered, _mm256_set1_ps(s.alpha));
        if (s.beta == 0.0f) {
            _mm256_storeu_ps(c, scaled);
        } else {
            _mm256_storeu_ps(c, _mm256_add_ps(scaled, _mm256_mul_ps(_mm256_set1_ps(s.beta),
                                                                    _mm256_loadu_ps(c))));
        }
    }

    // Tiled path.
    static constexpr int32_t kTileRows = sgemm_avx2::kTileRows;
    static constexpr int32_t kTileCols = sgemm_avx2::kTileCols;
    static constexpr int32_t kBlockK = sgemm_avx2::kBlockK;
    static constexpr int32_t kAccStride = kRegCols;  // the thin path's accumulator rows
    static constexpr SgemmTileWalk kTileWalk = SgemmTileWalk::ByColumn;
    static constexpr int32_t kRowsPerPack = kRowsPerBBlock;

    static void tileScratch(float*& pa, float*& pb, float*& acc) {
        pa = sgemmThreadScratch();
        pb = pa + kPackAFloats;
        acc = nullptr;  // the register tiles merge straight into C
    }
    static void packA(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda) {
        packAPlain(dst, a, rows, depth, lda);
    }
    static void packATransposed(float* dst, const float* a, int32_t rows, int32_t depth,
                                int32_t lda) {
        packATransposed6(dst, a, rows, depth, lda);
    }
    static void packB(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
        packBPlain(dst, b, cols, depth, ldb);
    }
    static void packBNormalized(float* dst, const float* b, int32_t cols, int32_t depth,
                                int32_t ldb, const float* scale, const float* shift, float lo,
                                float hi) {
        packBPlainNormalized(dst, b, cols, depth, ldb, kPanelFloats, scale, shift, lo, hi);
    }
    static void packBTransposed(float* dst, const float* b, int32_t cols, int32_t depth,
                                int32_t ldb) {
        packBTransposed16(dst, b, cols, depth, ldb);
    }
    template <bool StreamedB>
    static void multiplyMerge(const SgemmArgs& s, const float* pa, const float* pb, int32_t m0,
                              int32_t j0, int32_t rows, int32_t cols, int32_t kc, bool firstBlock,
                              bool lastBlock) {
        sgemmMultiplyMergeTile<Ops, false, StreamedB>(s, pa, pb, m0, j0, rows, cols, kc, firstBlock,
                                                      lastBlock);
    }
    // Pre-packed B: sgemmPackedBOffset's layout of the 16-column panels.
    static size_t packedBOffset(int32_t n, int32_t k, int32_t j0, int32_t kb) {
        return sgemmPackedBOffset<Ops>(n, k, j0, kb);
    }
    static void packBRows(float* dst, const float* const* rows, int32_t col0, int32_t cols,
                          int32_t depth) {
        packBRowPointers(dst, rows, col0, cols, depth);
    }
    // A plain: its rows are read in place (no packing); a is at (m0, kb).
    static constexpr bool kReadsPlainA = true;
    template <bool StreamedB>
    static void multiplyMergePlainA(const SgemmArgs& s, const float* a, const float* pb, int32_t m0,
                                    int32_t j0, int32_t rows, int32_t cols, int32_t kc,
                                    bool firstBlock, bool lastBlock) {
        sgemmMultiplyMergeTile<Ops, true, StreamedB>(s, a, pb, m0, j0, rows, cols, kc, firstBlock,
                                                     lastBlock);
    }

    // Thin NT path: up to 4 rows of A in 4-float records, one 16-column panel of
    // B, 4 rows x 16 of accumulator tile.
    static constexpr int32_t kThinBlockCols = kRegCols;
    static void thinScratch(float*& pa, float*& pb, float*& acc) {
        pa = sgemmThreadScratch();
        pb = pa + kThinAFloats;
        acc = pb + kPanelFloats;
    }
    static void packThinA(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda) {
        for (int32_t k0 = 0; k0 < depth; k0 += 4) {
            packCorner4(dst + 4 * k0, a + k0, lda, rows, sgemmMin(4, depth - k0));
        }
    }
    static void multiplyThin(const float* pa, const float* pb, float* acc, int32_t, int32_t kc) {
        multiplyThinPanel(pa, pb, acc, kc);
    }

    // Narrow path: one row of C with N = 1, 2 or 3.
    static void narrowRow(const SgemmArgs& s, const float* a, float* c) {
        const int32_t K = s.K;
        const int32_t k4 = K & ~3;
        alignas(16) float lanes[12];
        if (s.N == 1) {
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
            sgemmMergeScalar(s, c, (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
        } else if (s.N == 2) {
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
            sgemmMergeScalar(s, c, c0);
            sgemmMergeScalar(s, c + 1, c1);
        } else if (s.N == 3) {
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
            sgemmMergeScalar(s, c, c0);
            sgemmMergeScalar(s, c + 1, c1);
            sgemmMergeScalar(s, c + 2, c2);
        }
    }
};

// The small-K tiles of a pool's jobs (tileSmallKForWrite), requesting C's lines
// for write. A type of its own, so that the one-thread walk (Ops) keeps callees
// of its own and their inlining. Case: ResNet-50's 56x56 1x1 layers on 8 threads.
struct OpsForWrite : Ops {
    static constexpr bool kSmallKCForWrite = true;
};

// The tiles of a layer's pre-packed weights (B from memory) against an A the
// driver packed for the product (tileStreamedBPackedA): every tile requests its
// share of the next panel, as the tiles reading A in place do, where Ops's
// packed-A tiles (a convolution's gathered columns as B, in cache) leave the
// requests to each panel's first group.
struct OpsStreamedBPackedA : Ops {
    static constexpr SgemmStreamedBSpread kStreamedBSpread = SgemmStreamedBSpread::Every;
    template <bool StreamedB>
    static void multiplyMergePackedA(const SgemmArgs& s, const float* pa, const float* pb,
                                     int32_t m0, int32_t j0, int32_t rows, int32_t cols, int32_t kc,
                                     bool firstBlock, bool lastBlock) {
        sgemmMultiplyMergeTile<OpsStreamedBPackedA, false, StreamedB, true>(
            s, pa, pb, m0, j0, rows, cols, kc, firstBlock, lastBlock);
    }
};

// The floats of a pre-packed A: packA's records spill 2 floats past the last
// group (kPackSlack).
size_t packedAFloats(int32_t m, int32_t k) { return sgemmPackedAFloats<Ops>(m, k) + kPackSlack; }

}  // namespace

const SgemmKernels kKernels = {
    1,
    {kTileRows},
    {kTileCols},
    {{&sgemmTiles<Ops, false, false>},
     {&sgemmTiles<Ops, false, true>},
     {&sgemmTiles<Ops, true, false>},
     {&sgemmTiles<Ops, true, true>}},
    false,
    &sgemmRowVectorNN<Ops>,
    32,
    &sgemmRowVectorNT<Ops>,
    &sgemmThinNN<Ops>,
    8,
    131072,
    &sgemmThinNT<Ops>,
    4,
    Ops::kThinBlockCols,
    &sgemmNarrowNN<Ops>,
    &sgemmPackedBFloats<Ops>,
    &sgemmPackBTransposedAll<Ops>,
    {{&sgemmTiles<Ops, false, true, true>}, {&sgemmTiles<Ops, true, true, true>}},
    kRegCols,
    kRegRows,
    kRegCols,
    nullptr,
    &packedAFloats,
    &sgemmPackAAll<Ops>,
    {&sgemmTiles<Ops, false, false, false, true>},
    kRegRows,
    kBlockK,
    {&sgemmTiles<Ops, false, false, false, true, true>},
    &sgemmSmallKTiles<Ops>,
    kBlockK,
    &sgemmSmallKTiles<OpsForWrite>,
    {&sgemmTiles<Ops, false, false, true, true>},
    &sgemmPackedBOffset<Ops>,
    {&sgemmTiles<OpsStreamedBPackedA, false, false, true, true>},
    &sgemmSmallKTilesRowsB<Ops>,
    &sgemmDotStream<Ops>,
    true,
};

}  // namespace nodra::blas::sgemm_avx2
