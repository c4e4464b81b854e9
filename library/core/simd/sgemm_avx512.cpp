// AVX-512 operations of the built-in sgemm: 16-lane vectors, 32 vector registers,
// per-lane masks on every ragged edge (masked loads read nothing outside the
// mask), 16 x 16 in-register transposes for packing, fused multiply-add. The
// loops are in the forms' bodies (sgemm_*_body.h); the threading is in
// sgemm_drivers.cpp.
//
// Tiled path: tiles of kTileRows x kTileCols, K blocks of kBlockK, each block
// merged into C (alpha per block) in block-major order: for a group of up to
// kRowsPerBBlock rows of C the K blocks go outermost, and per block the group's
// rows of A are packed once into groups of kRegRows rows (k-major records of
// kRegRows floats), shared by all the tile columns; each tile column packs its B
// block into panels of 32 columns (records of 32 floats). A kRegRows x 32
// register tile (2 kRegRows accumulators, two B vectors and one broadcast per k)
// holds one A group in L1 while the column's B panels stream past it from L2,
// and merges its sums straight into C, on an element's last K block through the
// product's epilogue. Deep blocks keep the merges into C rare (C comes from
// memory once per block), the packed A is made once per block instead of once per
// tile column, and each packed B block serves all the group's rows.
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

#include <type_traits>

#include "core/simd/float_ops_avx512.h"
#include "core/simd/sgemm_dot_body.h"
#include "core/simd/sgemm_row_body.h"
#include "core/simd/sgemm_small_k_body.h"
#include "core/simd/sgemm_thin_body.h"
#include "core/simd/sgemm_tiles_by_block_body.h"
#include "core/simd/transpose_avx512.h"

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

// The vector operations of every path; the tiled path's are in Ops.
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
    static Vec clamp(Vec v, Vec lo, Vec hi) { return core::simd::FloatOpsAvx512::clamp(v, lo, hi); }
    static Vec leakyRelu(Vec v, Vec slope) {
        return core::simd::FloatOpsAvx512::leakyRelu(v, slope);
    }
    static Vec hardSwish(Vec v) { return core::simd::FloatOpsAvx512::hardSwish(v); }
    static Vec gelu(Vec v) { return core::simd::FloatOpsAvx512::gelu(v); }

    static Vec set1(float x) { return _mm512_set1_ps(x); }
    static void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
    static void storeTail(float* p, Tail t, Vec v) { _mm512_mask_storeu_ps(p, t, v); }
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
    // storeDot of eight columns at once: the lanes scaled by alpha, then every
    // reduction step of reduceHalving taken for the columns together (lanes i and
    // i + 8 of two columns in one addition, then i and i + 4 of four, i and i + 2 of
    // eight, i and i + 1), so each column's sum is the one reduceHalving gives it;
    // the columns put in order, beta * C added as sgemmWriteScaled does.
    static constexpr bool kDotEight = true;
    static void storeDot8(const SgemmArgs& s, float* c, const Vec* v) {
        const __m512 alpha = _mm512_set1_ps(s.alpha);
        // Lanes 0-7: column 2i's sums of lanes l and l + 8; lanes 8-15: column 2i + 1's.
        __m512 halves[4];
        for (int32_t i = 0; i < 4; ++i) {
            const __m512 x = _mm512_mul_ps(v[2 * i], alpha);
            const __m512 y = _mm512_mul_ps(v[2 * i + 1], alpha);
            halves[i] = _mm512_add_ps(_mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(1, 0, 1, 0)),
                                      _mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(3, 2, 3, 2)));
        }
        // Quarter m: column 4i + m's sums of lanes l and l + 4 (l < 4).
        __m512 quarters[2];
        for (int32_t i = 0; i < 2; ++i) {
            const __m512 x = halves[2 * i];
            const __m512 y = halves[2 * i + 1];
            quarters[i] = _mm512_add_ps(_mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(2, 0, 2, 0)),
                                        _mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
        }
        // Quarter m, lanes 0-1: column m's sums of lanes l and l + 2 (l < 2); lanes
        // 2-3: column 4 + m's.
        const __m512 pairs =
            _mm512_add_ps(_mm512_shuffle_ps(quarters[0], quarters[1], _MM_SHUFFLE(1, 0, 1, 0)),
                          _mm512_shuffle_ps(quarters[0], quarters[1], _MM_SHUFFLE(3, 2, 3, 2)));
        // Quarter m, lane 0: column m's sum; lane 2: column 4 + m's.
        const __m512 sums =
            _mm512_add_ps(pairs, _mm512_shuffle_ps(pairs, pairs, _MM_SHUFFLE(2, 3, 0, 1)));
        const __m256 ordered = _mm512_castps512_ps256(_mm512_permutexvar_ps(
            _mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 0, 0, 0, 0, 0, 0, 0, 0), sums));
        if (s.beta == 0.0f) {
            _mm256_storeu_ps(c, ordered);
        } else {
            _mm256_storeu_ps(c, _mm256_add_ps(ordered, _mm256_mul_ps(_mm256_set1_ps(s.beta),
                                                                     _mm256_loadu_ps(c))));
        }
    }
    // A B of up to twice a core's L2 is mostly in L3, where the requests run ahead of
    // the hardware; a larger one streams from memory, where the hardware prefetchers
    // do better without them. Case: nodra_run --profile of regnet_y_400mf's 440->1000
    // classifier and the MobileNets' larger heads.
    static constexpr int64_t kDotAheadMostStreamedBytes = int64_t{2} << 20;
};

constexpr int32_t kRegRows = 12;  // register tile rows
constexpr int32_t kRegCols = 32;  // register tile columns: two vectors
constexpr int32_t kTileRows = 8 * kRegRows;
constexpr int32_t kTileCols = 256;
constexpr int32_t kBlockK = 256;
// The layers' pre-packed weights' K block (kWeightKernels): fewer merges, longer k
// loops against B panels from L2; case: sgemm_bench encoder_NT AVX512-packedB.
constexpr int32_t kWeightBlockK = 768;
// The shallow layers' pre-packed weights' K block (kShallowWeightKernels, K up to
// it): the panels of a pack of K = 384 hold no unused depth on 768-deep blocks'
// strides, so the pack lies whole on huge pages (see sgemm_drivers.cpp
// kPackedBMostUnusedShare). One block either way: the same sums.
constexpr int32_t kShallowWeightBlockK = 384;
// The largest packed B block walked group by group rather than panel by panel:
// none, as block-major order walks every block group by group.
constexpr int32_t kSmallBlockFloats = 0;
// Rows of B ahead of the one being packed whose lines are prefetched.
constexpr int32_t kPackBAhead = 4;
static_assert(kTileRows % kRegRows == 0 && kTileCols % kRegCols == 0, "tile of whole registers");

// The blocking of the tiled path for K blocks of BlockK.
template <int32_t BlockK>
struct Blocking {
    static_assert(BlockK % 16 == 0, "packing writes records 16 k at a time");
    static constexpr int32_t kGroupFloats = kRegRows * BlockK;  // one packed A group
    static constexpr int32_t kPanelFloats = kRegCols * BlockK;  // one packed B panel
    static constexpr int32_t kPackBFloats = (kTileCols / kRegCols) * kPanelFloats;
    // Rows of C whose tile rows share one packed B block: 8 tiles of rows (at
    // kBlockK 768 KiB of packed A in L2 and L3 beside the B block's 256 KiB in
    // L2), or the most whole tiles whose packed A fits the scratch beside a deeper
    // block.
    static constexpr int32_t kFitTiles = static_cast<int32_t>(
        (kSgemmWideScratchFloats - kPackBFloats) / (static_cast<size_t>(kTileRows) * BlockK));
    static constexpr int32_t kRowsPerBBlock = (kFitTiles < 8 ? kFitTiles : 8) * kTileRows;
    static constexpr int32_t kPackAFloats = (kRowsPerBBlock / kRegRows) * kGroupFloats;
    static_assert(kRowsPerBBlock >= kTileRows, "a packed B block serves a tile of rows");
    static_assert(kPackAFloats + kPackBFloats <= static_cast<int32_t>(kSgemmWideScratchFloats),
                  "tile kernel scratch too small");
};
static_assert(Blocking<kBlockK>::kRowsPerBBlock == 8 * kTileRows, "the family's rows per B block");

// Up to 16 rows x up to 16 k of a row-major source transposed: afterwards r[c]
// holds the rows' values at k = c (zeros for missing rows and k). Reads only the
// existing rows and k.
inline void loadTransposed16(__m512 (&r)[16], const float* src, ptrdiff_t stride, int32_t rows,
                             int32_t depth) {
    const __mmask16 mask = laneMask(depth);
#pragma GCC unroll 16
    for (int32_t i = 0; i < 16; ++i) {
        r[i] = i < rows ? loadMasked(src + i * stride, mask) : _mm512_setzero_ps();
    }
    core::simd::transpose_avx512::transpose16(r);
}

// Packed A block: groups of kRegRows rows, group g at g * kGroupFloats, element
// (kRegRows g + r, k) at g * kGroupFloats + kRegRows k + r; rows of the last group
// beyond the block are zeros. Only the records of the block's k are written.

// A plain: kRegRows rows x 16 k transposed at a time, each record stored under a
// mask of kRegRows lanes.
void packAPlain(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda,
                int32_t groupFloats) {
    const __mmask16 record = laneMask(kRegRows);
    __m512 r[16];
    for (int32_t g = 0; kRegRows * g < rows; ++g) {
        const int32_t groupRows = sgemmMin(kRegRows, rows - kRegRows * g);
        const float* s = a + sgemmOffset(kRegRows * g, lda);
        float* d = dst + g * groupFloats;
        for (int32_t k0 = 0; k0 < depth; k0 += 16) {
            loadTransposed16(r, s + k0, lda, groupRows, sgemmMin(16, depth - k0));
            // All 16 records, those past the depth too (zeros, never read; the
            // group has room for kBlockK records), as one unrolled run of stores.
#pragma GCC unroll 16
            for (int32_t c = 0; c < 16; ++c) {
                _mm512_mask_storeu_ps(d + kRegRows * (k0 + c), record, r[c]);
            }
        }
    }
}

// A transposed: the kRegRows rows of a group are consecutive in stored row k.
void packATransposedRows(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda,
                         int32_t groupFloats) {
    const __mmask16 record = laneMask(kRegRows);
    for (int32_t g = 0; kRegRows * g < rows; ++g) {
        const __mmask16 mask = laneMask(sgemmMin(kRegRows, rows - kRegRows * g));
        const float* s = a + kRegRows * g;
        float* d = dst + g * groupFloats;
        for (int32_t k = 0; k < depth; ++k) {
            _mm512_mask_storeu_ps(d + kRegRows * k, record,
                                  loadMasked(s + sgemmOffset(k, lda), mask));
        }
    }
}

// packATransposedRows with stored row k normalized as it is copied
// (SgemmArgs::aPrologue): the product scale[k] x a, then + shift[k], the maximum
// with lo and the minimum with hi. Rows past `rows` stay zeros.
void packATransposedRowsNormalized(float* dst, const float* a, int32_t rows, int32_t depth,
                                   int32_t lda, int32_t groupFloats, const float* scale,
                                   const float* shift, float lo, float hi) {
    const __mmask16 record = laneMask(kRegRows);
    const __m512 low = _mm512_set1_ps(lo);
    const __m512 high = _mm512_set1_ps(hi);
    for (int32_t g = 0; kRegRows * g < rows; ++g) {
        const __mmask16 mask = laneMask(sgemmMin(kRegRows, rows - kRegRows * g));
        const float* s = a + kRegRows * g;
        float* d = dst + g * groupFloats;
        for (int32_t k = 0; k < depth; ++k) {
            const __m512 v = _mm512_add_ps(
                _mm512_mul_ps(_mm512_set1_ps(scale[k]), loadMasked(s + sgemmOffset(k, lda), mask)),
                _mm512_set1_ps(shift[k]));
            const __m512 clamped = _mm512_min_ps(_mm512_max_ps(v, low), high);
            _mm512_mask_storeu_ps(d + kRegRows * k, record, _mm512_maskz_mov_ps(mask, clamped));
        }
    }
}

// Packed B block: panels of 32 columns, panel p at p * kPanelFloats, element
// (k, 32p + c) at p * kPanelFloats + 32k + c; columns beyond the block are zeros.

// B plain: the 32 (or fewer, masked) columns of stored row k are record k. The
// full panels go row by row across all of them, so that each stored row is read
// as one run of consecutive lines.
void packBPlain(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb,
                int32_t panelFloats) {
    const int32_t fullPanels = cols / kRegCols;
    for (int32_t k = 0; k < depth && fullPanels > 0; ++k) {
        const float* row = b + sgemmOffset(k, ldb);
        // The same lines kPackBAhead rows further down, requested early: a line a
        // row stride away is not one the hardware prefetcher predicts.
        const float* ahead = row + kPackBAhead * static_cast<ptrdiff_t>(ldb);
        float* d = dst + kRegCols * k;
        for (int32_t p = 0; p < fullPanels; ++p, row += kRegCols, d += panelFloats) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + kRegCols * p), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + kRegCols * p + 16), _MM_HINT_T0);
            _mm512_store_ps(d, _mm512_loadu_ps(row));
            _mm512_store_ps(d + 16, _mm512_loadu_ps(row + 16));
        }
    }
    for (int32_t p = fullPanels; kRegCols * p < cols; ++p) {
        const int32_t n = cols - kRegCols * p;
        const float* s = b + kRegCols * p;
        float* d = dst + p * panelFloats;
        const __mmask16 lo = laneMask(n);
        const __mmask16 hi = laneMask(n - 16);
        for (int32_t k = 0; k < depth; ++k) {
            const float* row = s + sgemmOffset(k, ldb);
            _mm512_store_ps(d + kRegCols * k, loadMasked(row, lo));
            _mm512_store_ps(d + kRegCols * k + 16, loadMasked(row + 16, hi));
        }
    }
}

// packBPlain with row k normalized as it is copied (SgemmBPrologue): the product
// scale[k] x b, then + shift[k], the maximum with lo and the minimum with hi (the
// packed forms take the second operand for a NaN, as the scalar clamp does).
// Columns past cols stay zeros.
void packBPlainNormalized(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb,
                          int32_t panelFloats, const float* scale, const float* shift, float lo,
                          float hi) {
    const __m512 low = _mm512_set1_ps(lo);
    const __m512 high = _mm512_set1_ps(hi);
    const auto normalize = [&](__m512 v, __m512 s, __m512 t) {
        return _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(_mm512_mul_ps(s, v), t), low), high);
    };
    const int32_t fullPanels = cols / kRegCols;
    for (int32_t k = 0; k < depth && fullPanels > 0; ++k) {
        const float* row = b + sgemmOffset(k, ldb);
        const float* ahead = row + kPackBAhead * static_cast<ptrdiff_t>(ldb);
        const __m512 s = _mm512_set1_ps(scale[k]);
        const __m512 t = _mm512_set1_ps(shift[k]);
        float* d = dst + kRegCols * k;
        for (int32_t p = 0; p < fullPanels; ++p, row += kRegCols, d += panelFloats) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + kRegCols * p), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + kRegCols * p + 16), _MM_HINT_T0);
            _mm512_store_ps(d, normalize(_mm512_loadu_ps(row), s, t));
            _mm512_store_ps(d + 16, normalize(_mm512_loadu_ps(row + 16), s, t));
        }
    }
    for (int32_t p = fullPanels; kRegCols * p < cols; ++p) {
        const int32_t n = cols - kRegCols * p;
        const float* src = b + kRegCols * p;
        float* d = dst + p * panelFloats;
        const __mmask16 lo16 = laneMask(n);
        const __mmask16 hi16 = laneMask(n - 16);
        for (int32_t k = 0; k < depth; ++k) {
            const float* row = src + sgemmOffset(k, ldb);
            const __m512 s = _mm512_set1_ps(scale[k]);
            const __m512 t = _mm512_set1_ps(shift[k]);
            _mm512_store_ps(d + kRegCols * k,
                            _mm512_maskz_mov_ps(lo16, normalize(loadMasked(row, lo16), s, t)));
            _mm512_store_ps(d + kRegCols * k + 16,
                            _mm512_maskz_mov_ps(hi16, normalize(loadMasked(row + 16, hi16), s, t)));
        }
    }
}

// B plain given as row pointers: packBPlain's layout with stored row k at rows[k] +
// col0. Rows are separate views (shifted planes of a convolution), so the lines of
// the row kPackBAhead further on are requested while this one is copied.
void packBRowPointers(float* dst, const float* const* rows, int32_t col0, int32_t cols,
                      int32_t depth, int32_t panelFloats) {
    const int32_t fullPanels = cols / kRegCols;
    const int32_t rest = cols - kRegCols * fullPanels;
    const __mmask16 lo = laneMask(rest);
    const __mmask16 hi = laneMask(rest - 16);
    for (int32_t k = 0; k < depth; ++k) {
        const float* row = rows[k] + col0;
        if (k + kPackBAhead < depth) {
            const float* ahead = rows[k + kPackBAhead] + col0;
            for (int32_t f = 0; f < cols; f += 16) {
                _mm_prefetch(reinterpret_cast<const char*>(ahead + f), _MM_HINT_T0);
            }
        }
        float* d = dst + kRegCols * k;
        int32_t p = 0;
        for (; p < fullPanels; ++p, row += kRegCols, d += panelFloats) {
            _mm512_store_ps(d, _mm512_loadu_ps(row));
            _mm512_store_ps(d + 16, _mm512_loadu_ps(row + 16));
        }
        if (rest > 0) {
            _mm512_store_ps(d, loadMasked(row, lo));
            _mm512_store_ps(d + 16, loadMasked(row + 16, hi));
        }
    }
}

// B transposed: the columns of op(B) are stored rows; each half of a panel is 16
// of them transposed 16 k at a time into the records' 16-float halves.
void packBTransposed32(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb,
                       int32_t panelFloats) {
    __m512 r[16];
    for (int32_t p = 0; kRegCols * p < cols; ++p) {
        float* d = dst + p * panelFloats;
        for (int32_t h = 0; h < 2; ++h) {
            const int32_t c0 = kRegCols * p + 16 * h;
            const int32_t n = c0 < cols ? sgemmMin(16, cols - c0) : 0;
            const float* s = b + sgemmOffset(n > 0 ? c0 : 0, ldb);
            for (int32_t k0 = 0; k0 < depth; k0 += 16) {
                loadTransposed16(r, s + k0, ldb, n, sgemmMin(16, depth - k0));
                // All 16 records, as in packAPlain (a panel has kBlockK of them).
#pragma GCC unroll 16
                for (int32_t c = 0; c < 16; ++c) {
                    _mm512_store_ps(d + kRegCols * (k0 + c) + 16 * h, r[c]);
                }
            }
        }
    }
}

// One k of the first Rows rows of a kRegRows x 32 register tile (multiplyRegTile32).
template <int32_t Step, bool Ahead, int32_t Rows>
inline __attribute__((always_inline)) void regTileStep32(__m512 (&c)[2 * kRegRows],
                                                         const float* const (&rows)[kRegRows],
                                                         const float* b, int32_t k,
                                                         const float* ahead) {
    const ptrdiff_t ka = static_cast<ptrdiff_t>(Step) * k;
    if constexpr (Ahead) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead + kRegCols * k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + kRegCols * k + 16), _MM_HINT_T0);
    }
    const __m512 b0 = _mm512_load_ps(b);
    const __m512 b1 = _mm512_load_ps(b + 16);
#pragma GCC unroll 16
    for (int32_t r = 0; r < Rows; ++r) {
        const __m512 av = _mm512_set1_ps(rows[r][ka]);
        c[2 * r] = _mm512_fmadd_ps(av, b0, c[2 * r]);
        c[2 * r + 1] = _mm512_fmadd_ps(av, b1, c[2 * r + 1]);
    }
}

// The sums of a register tile's first Rows rows set to zero and the row pointers
// of its A (see multiplyRegTile32).
template <int32_t Step, int32_t Rows>
inline __attribute__((always_inline)) void startRegTile32(__m512* c, const float** rows,
                                                          const float* const* a) {
#pragma GCC unroll 32
    for (int32_t i = 0; i < 2 * Rows; ++i) c[i] = _mm512_setzero_ps();
#pragma GCC unroll 16
    for (int32_t r = 0; r < kRegRows; ++r) rows[r] = Step == kRegRows ? a[0] + r : a[r];
}

// The first Rows rows of a kRegRows x 32 register tile over kc k from zero
// (accumulators c[2r + h]: row r, columns 16h .. 16h + 15; the rows past Rows are
// left as they are). Row r of the tile's A has its value at k at a[r] + Step * k:
// Step kRegRows for a packed group (a[r] = group + r), 1 for rows read in place.
// Ahead set: record k of the panel at `ahead` is requested with record k of b.
template <int32_t Step, bool Ahead, int32_t Rows, typename Tile>
inline void multiplyRegTile32(const float* const* a, const float* b, int32_t kc, const float* ahead,
                              Tile& t) {
    __m512 c[2 * kRegRows];
    const float* rows[kRegRows];
    startRegTile32<Step, Rows>(c, rows, a);
    for (int32_t k = 0; k < kc; ++k, b += kRegCols)
        regTileStep32<Step, Ahead, Rows>(c, rows, b, k, ahead);
#pragma GCC unroll 32
    for (int32_t i = 0; i < 2 * Rows; ++i) t.c[i] = c[i];
}

// The small-K tiles' multiply: multiplyRegTile32's sums (the same chain of
// multiply-adds from zero) of Rows rows of A read in place (Step 1) on a 32-column
// panel of B, row k at b + k x ldb (ldb kRegCols: a packed panel, aligned). Ahead:
// the two lines at ahead + k x ldb requested with k. RowsB: row k read at
// bRows[k] + col instead (b, ldb and ahead unused), the lines requested at
// bRows[k] + aheadCol. Always inlined, so that the sums go from the registers to
// the merge (out of line, the tile is written to the stack and read back).
template <int32_t Rows, bool Ahead, bool StridedB, typename Tile, bool RowsB = false>
NODRA_SGEMM_INLINE void multiplySmallKTile32(const float* const* a, const float* b, ptrdiff_t ldb,
                                             int32_t kc, const float* ahead, Tile& t,
                                             const float* const* bRows = nullptr, ptrdiff_t col = 0,
                                             ptrdiff_t aheadCol = 0) {
    __m512 c[2 * Rows];
#pragma GCC unroll 32
    for (int32_t i = 0; i < 2 * Rows; ++i) c[i] = _mm512_setzero_ps();
    const float* rows[Rows];
#pragma GCC unroll 16
    for (int32_t r = 0; r < Rows; ++r) rows[r] = a[r];
    for (int32_t k = 0; k < kc; ++k, b += ldb) {
        if constexpr (Ahead) {
            const float* line = RowsB ? bRows[k] + aheadCol : ahead + k * ldb;
            _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(line + 16), _MM_HINT_T0);
        }
        const float* const bk = RowsB ? bRows[k] + col : b;
        const __m512 b0 = StridedB ? _mm512_loadu_ps(bk) : _mm512_load_ps(bk);
        const __m512 b1 = StridedB ? _mm512_loadu_ps(bk + 16) : _mm512_load_ps(bk + 16);
#pragma GCC unroll 16
        for (int32_t r = 0; r < Rows; ++r) {
            const __m512 av = _mm512_set1_ps(rows[r][k]);
            c[2 * r] = _mm512_fmadd_ps(av, b0, c[2 * r]);
            c[2 * r + 1] = _mm512_fmadd_ps(av, b1, c[2 * r + 1]);
        }
    }
#pragma GCC unroll 32
    for (int32_t i = 0; i < 2 * Rows; ++i) t.c[i] = c[i];
}

// multiplySmallKTile32's sums on the first 16 columns of a packed panel (ldb
// kRegCols) alone, the second vector of each row zero: a last panel of at most 16
// columns multiplies half the vectors of a whole one, each element's chain of
// multiply-adds unchanged.
template <int32_t Rows, typename Tile>
NODRA_SGEMM_INLINE void multiplySmallKTile16(const float* const* a, const float* b, int32_t kc,
                                             Tile& t) {
    __m512 c[Rows];
#pragma GCC unroll 16
    for (int32_t i = 0; i < Rows; ++i) c[i] = _mm512_setzero_ps();
    const float* rows[Rows];
#pragma GCC unroll 16
    for (int32_t r = 0; r < Rows; ++r) rows[r] = a[r];
    for (int32_t k = 0; k < kc; ++k, b += kRegCols) {
        const __m512 b0 = _mm512_load_ps(b);
#pragma GCC unroll 16
        for (int32_t r = 0; r < Rows; ++r) {
            c[r] = _mm512_fmadd_ps(_mm512_set1_ps(rows[r][k]), b0, c[r]);
        }
    }
#pragma GCC unroll 16
    for (int32_t r = 0; r < Rows; ++r) {
        t.c[2 * r] = c[r];
        t.c[2 * r + 1] = _mm512_setzero_ps();
    }
}

// multiplyRegTile32 with lines[0 .. lineCount) requested one per k, the rest
// after the last k (the lines the next register tile stores and reads).
template <int32_t Step, bool Ahead, int32_t Rows, typename Tile>
inline void multiplyRegTile32Lines(const float* const* a, const float* b, int32_t kc,
                                   const float* ahead, const float* const* lines, int32_t lineCount,
                                   Tile& t) {
    __m512 c[2 * kRegRows];
    const float* rows[kRegRows];
    startRegTile32<Step, Rows>(c, rows, a);
    const int32_t spread = lineCount < kc ? lineCount : kc > 0 ? kc : 0;
    int32_t k = 0;
    for (; k < spread; ++k, b += kRegCols) {
        _mm_prefetch(reinterpret_cast<const char*>(lines[k]), _MM_HINT_T0);
        regTileStep32<Step, Ahead, Rows>(c, rows, b, k, ahead);
    }
    for (; k < kc; ++k, b += kRegCols) regTileStep32<Step, Ahead, Rows>(c, rows, b, k, ahead);
    for (int32_t i = spread; i < lineCount; ++i) {
        _mm_prefetch(reinterpret_cast<const char*>(lines[i]), _MM_HINT_T0);
    }
#pragma GCC unroll 32
    for (int32_t i = 0; i < 2 * Rows; ++i) t.c[i] = c[i];
}

// multiplyRegTile32 requesting `records` records of a panel from `ahead` on, in
// order, evenly over runs of 16 k (each record two lines; no test inside a run).
template <int32_t Step, int32_t Rows, typename Tile>
inline void multiplyRegTile32Spread(const float* const* a, const float* b, int32_t kc,
                                    const float* ahead, int32_t records, Tile& t) {
    __m512 c[2 * kRegRows];
    const float* rows[kRegRows];
    startRegTile32<Step, Rows>(c, rows, a);
    const int32_t runs = (kc + 15) / 16;
    const int32_t perRun = runs > 0 ? (records + runs - 1) / runs : 0;
    const float* const end = ahead + kRegCols * static_cast<ptrdiff_t>(records);
    for (int32_t k0 = 0; k0 < kc; k0 += 16) {
        for (int32_t i = 0; i < perRun && ahead < end; ++i, ahead += kRegCols) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 16), _MM_HINT_T0);
        }
        const int32_t kEnd = kc - k0 > 16 ? k0 + 16 : kc;
        for (int32_t k = k0; k < kEnd; ++k, b += kRegCols)
            regTileStep32<Step, false, Rows>(c, rows, b, k, nullptr);
    }
#pragma GCC unroll 32
    for (int32_t i = 0; i < 2 * Rows; ++i) t.c[i] = c[i];
}

// A packed group's kRegRows rows against the first Cols (at most 16) columns of a
// panel, the rows in the lanes: per k one masked load of the group's record and a
// multiply-add with each column's value broadcast, Cols + 1 loads for Cols
// multiply-adds where the two-vector tile takes 14 loads and 24 multiply-adds
// whatever the panel's width. Then transposed into t as multiplyRegTile32 leaves
// it (row r in t.c[2r], columns 0 .. 15; t.c[2r + 1] zero). Each element gets the
// chain of multiply-adds of the two-vector tile, so the same bits. Ahead: record k
// of the panel at `ahead` requested with record k of b.
template <bool Ahead, int32_t Cols, typename Tile>
inline void multiplyRegTileNarrow(const float* group, const float* b, int32_t kc,
                                  const float* ahead, Tile& t) {
    static_assert(Cols <= 16 && kRegRows <= 16, "one vector of rows, one of columns");
    const __mmask16 record = laneMask(kRegRows);
    __m512 c[16];
#pragma GCC unroll 16
    for (int32_t j = 0; j < 16; ++j) c[j] = _mm512_setzero_ps();
    for (int32_t k = 0; k < kc; ++k, b += kRegCols) {
        if constexpr (Ahead) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + kRegCols * k), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + kRegCols * k + 16), _MM_HINT_T0);
        }
        const __m512 av = loadMasked(group + kRegRows * static_cast<ptrdiff_t>(k), record);
#pragma GCC unroll 16
        for (int32_t j = 0; j < Cols; ++j) c[j] = _mm512_fmadd_ps(av, _mm512_set1_ps(b[j]), c[j]);
    }
    core::simd::transpose_avx512::transpose16(c);
#pragma GCC unroll 16
    for (int32_t r = 0; r < kRegRows; ++r) {
        t.c[2 * r] = c[r];
        t.c[2 * r + 1] = _mm512_setzero_ps();
    }
}

// The widest panel that multiplyRegTileNarrow takes: past 16 columns the two-vector
// tile needs fewer loads per multiply-add.
constexpr int32_t kNarrowCols = 16;

// A packed group against a panel of `cols` (at most kNarrowCols) columns on
// multiplyRegTileNarrow, its width rounded up to 4, 8, 12 or 16 (the panel's
// columns past `cols` are zeros, their sums never stored).
template <bool Ahead, typename Tile>
inline void multiplyRegTileNarrowCols(const float* group, const float* b, int32_t kc,
                                      const float* ahead, int32_t cols, Tile& t) {
    if (cols <= 4) {
        multiplyRegTileNarrow<Ahead, 4>(group, b, kc, ahead, t);
    } else if (cols <= 8) {
        multiplyRegTileNarrow<Ahead, 8>(group, b, kc, ahead, t);
    } else if (cols <= 12) {
        multiplyRegTileNarrow<Ahead, 12>(group, b, kc, ahead, t);
    } else {
        multiplyRegTileNarrow<Ahead, 16>(group, b, kc, ahead, t);
    }
}

// A group of `rows` rows (1 .. kRegRows) on a register tile of 4, 8 or kRegRows
// rows: a last group of 4 or 8 rows (M = 64, 128, 256, ...) takes a third or two
// thirds of the multiply-adds of a full one. Every computed element gets the same
// chain of multiply-adds whatever the tile's height.
template <typename Run>
inline void regTileRows(int32_t rows, Run run) {
    if (rows <= 4) {
        run(std::integral_constant<int32_t, 4>{});
    } else if (rows <= 8) {
        run(std::integral_constant<int32_t, 8>{});
    } else {
        run(std::integral_constant<int32_t, kRegRows>{});
    }
}

// The tiled path's operations for K blocks of BlockK. Pre-packed A: the groups as
// packA lays them out (SgemmPackedAGroups).
template <int32_t BlockK>
struct BlockOps : VectorOps, SgemmPackedAGroups<BlockOps<BlockK>> {
    using Block = Blocking<BlockK>;
    // Tiled path.
    static constexpr int32_t kTileRows = sgemm_avx512::kTileRows;
    static constexpr int32_t kTileCols = sgemm_avx512::kTileCols;
    static constexpr int32_t kBlockK = BlockK;
    static constexpr SgemmTileWalk kTileWalk = SgemmTileWalk::ByBlock;
    static constexpr int32_t kRowsPerPack = Block::kRowsPerBBlock;
    // The kRegRows x 32 register tiles (sgemmMultiplyMergeTile).
    static constexpr int32_t kRegRows = sgemm_avx512::kRegRows;
    static constexpr int32_t kRegCols = sgemm_avx512::kRegCols;
    static constexpr int32_t kGroupFloats = Block::kGroupFloats;
    static constexpr int32_t kPanelFloats = Block::kPanelFloats;
    static constexpr int32_t kSmallBlockFloats = sgemm_avx512::kSmallBlockFloats;
    static void prefetch(const float* p) {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
    // A line of C requested for the stores that follow: a read request at this level;
    // the write request of the AVX2 level rests on AVX2 processors' runs alone.
    static void prefetchForWrite(const float* p) { prefetch(p); }
    // The lines a register tile stores and reads are requested during the tile
    // before it (multiplyRegTileLines).
    static constexpr bool kRequestsNextTileLines = true;
    // A pre-packed B streaming from memory (the flipped and transposed products of
    // narrow convolution planes): every tile of a panel requests its share of the
    // next panel, with A packed too, and with A read in place on tiles of fewer
    // groups than a whole tile of rows (sgemmMultiplyMergeTileWith). No short
    // groups: 49 rows are no sum of groups of 12 and 11.
    static constexpr SgemmStreamedBSpread kStreamedBSpread =
        SgemmStreamedBSpread::PackedAAndShortInPlaceA;
    static constexpr bool kShortensLastSpreadGroups = false;
    // The blocks without an epilogue merge straight on a packed A too.
    static constexpr bool kPlainMergesOnPackedA = true;
    // The narrow tiles request their share before the k loop.
    template <int32_t Step>
    static void multiplyRegTileAheadSpread(const float* const* a, const float* b, int32_t kc,
                                           const float* ahead, int32_t records, int32_t rows,
                                           int32_t cols, SgemmRegTile<BlockOps>& t) {
        if (Step == kRegRows && cols <= kNarrowCols) {
            for (int32_t i = 0; i < records; ++i) {
                prefetch(ahead + kRegCols * i);
                prefetch(ahead + kRegCols * i + 16);
            }
            multiplyRegTileNarrowCols<false>(a[0], b, kc, ahead, cols, t);
            return;
        }
        regTileRows(rows, [&](auto height) {
            multiplyRegTile32Spread<Step, decltype(height)::value>(a, b, kc, ahead, records, t);
        });
    }
    // Rows of A read in place are not requested ahead (sgemmMultiplyMergeTileWith):
    // its packed groups and spread requests cover the products it runs most.
    static constexpr bool kRequestsNextInPlaceARows = false;
    // A packed group (Step kRegRows) against a panel of at most kNarrowCols columns
    // goes on multiplyRegTileNarrow, the rest on multiplyRegTile32 of the group's
    // height.
    template <int32_t Step, bool Ahead>
    static void multiplyRegTile(const float* const* a, const float* b, int32_t kc,
                                const float* ahead, int32_t rows, int32_t cols,
                                SgemmRegTile<BlockOps>& t) {
        if (Step == kRegRows && cols <= kNarrowCols) {
            multiplyRegTileNarrowCols<Ahead>(a[0], b, kc, ahead, cols, t);
            return;
        }
        regTileRows(rows, [&](auto height) {
            multiplyRegTile32<Step, Ahead, decltype(height)::value>(a, b, kc, ahead, t);
        });
    }
    // The narrow tiles request their lines before the k loop.
    template <int32_t Step, bool Ahead>
    static void multiplyRegTileLines(const float* const* a, const float* b, int32_t kc,
                                     const float* ahead, const float* const* lines,
                                     int32_t lineCount, int32_t rows, int32_t cols,
                                     SgemmRegTile<BlockOps>& t) {
        if (Step == kRegRows && cols <= kNarrowCols) {
            for (int32_t i = 0; i < lineCount; ++i) prefetch(lines[i]);
            multiplyRegTileNarrowCols<Ahead>(a[0], b, kc, ahead, cols, t);
            return;
        }
        regTileRows(rows, [&](auto height) {
            multiplyRegTile32Lines<Step, Ahead, decltype(height)::value>(a, b, kc, ahead, lines,
                                                                         lineCount, t);
        });
    }

    // Small-K tiles (sgemm_small_k_body.h) on 32-column panels: strips of up to 8
    // panels (the AVX2 level's 256 columns) and 64 KiB of packed B, each tile's
    // lines of C requested two tiles before it, products of at most 32 rows on B in
    // place in strips of 16 KiB, those of 48 to 160 k requesting the next strip's B.
    // The row bias follows the sums as on the tiled path, so a layer's bits do not
    // depend on which of the two runs it. Case: nodra_run --profile of
    // MobileNet-v3-large's 112 x 112 16->64 and 16->16 and 56 x 56 24->72 and 72->24.
    static constexpr int32_t kSmallKStripFloats = 16384;
    static constexpr int32_t kSmallKMaxStrip = 8;
    static constexpr int32_t kSmallKAhead = 2;
    static constexpr bool kSmallKBiasStartsSums = false;
    static constexpr int32_t kSmallKInPlaceMostRows = 32;
    static constexpr int32_t kSmallKInPlaceStripFloats = 4096;
    static constexpr int32_t kSmallKAheadLeastK = 48;
    static constexpr int32_t kSmallKAheadMostK = 160;
    static constexpr bool kSmallKCForWrite = false;
    static void packSmallKB(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
        packBPlain(dst, b, cols, depth, ldb, kRegCols * depth);
    }
    static void packSmallKBNormalized(float* dst, const float* b, int32_t cols, int32_t depth,
                                      int32_t ldb, const float* scale, const float* shift, float lo,
                                      float hi) {
        packBPlainNormalized(dst, b, cols, depth, ldb, kRegCols * depth, scale, shift, lo, hi);
    }
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE static void multiplySmallK(const float* const* a, const float* b, int32_t kc,
                                                  const float*, int32_t, Tile& t) {
        multiplySmallKTile32<R, false, false>(a, b, kRegCols, kc, nullptr, t);
    }
    // A packed last panel of at most kSmallKHalfCols columns multiplies its first
    // vector alone (small_conv1d's 64 -> 64 k3 layers on 100 positions: 4 columns).
    static constexpr int32_t kSmallKHalfCols = kLanes;
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE static void multiplySmallKHalf(const float* const* a, const float* b,
                                                      int32_t kc, const float*, int32_t, Tile& t) {
        multiplySmallKTile16<R>(a, b, kc, t);
    }
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE static void multiplySmallKInPlace(const float* const* a, const float* b,
                                                         int32_t ldb, int32_t kc, const float*,
                                                         int32_t, Tile& t) {
        multiplySmallKTile32<R, false, true>(a, b, ldb, kc, nullptr, t);
    }
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE static void multiplySmallKInPlaceAhead(const float* const* a, const float* b,
                                                              int32_t ldb, int32_t kc, const float*,
                                                              const float* ahead, Tile& t) {
        multiplySmallKTile32<R, true, true>(a, b, ldb, kc, ahead, t);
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
                                                      int32_t kc, const float*, int32_t, Tile& t) {
        multiplySmallKTile32<R, false, true, Tile, true>(a, nullptr, 0, kc, nullptr, t, rows, col);
    }
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE static void multiplySmallKRowsAhead(const float* const* a,
                                                           const float* const* rows, int32_t col,
                                                           int32_t kc, const float*,
                                                           int32_t aheadCol, Tile& t) {
        multiplySmallKTile32<R, true, true, Tile, true>(a, nullptr, 0, kc, nullptr, t, rows, col,
                                                        aheadCol);
    }

    static void tileScratch(float*& pa, float*& pb, float*& acc) {
        pa = sgemmWideThreadScratch();
        pb = pa + Block::kPackAFloats;
        acc = nullptr;  // the register tiles merge straight into C
    }
    static void packA(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda) {
        packAPlain(dst, a, rows, depth, lda, kGroupFloats);
    }
    static void packATransposed(float* dst, const float* a, int32_t rows, int32_t depth,
                                int32_t lda) {
        packATransposedRows(dst, a, rows, depth, lda, kGroupFloats);
    }
    static void packATransposedNormalized(float* dst, const float* a, int32_t rows, int32_t depth,
                                          int32_t lda, const float* scale, const float* shift,
                                          float lo, float hi) {
        packATransposedRowsNormalized(dst, a, rows, depth, lda, kGroupFloats, scale, shift, lo, hi);
    }
    static void packB(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
        packBPlain(dst, b, cols, depth, ldb, kPanelFloats);
    }
    static void packBNormalized(float* dst, const float* b, int32_t cols, int32_t depth,
                                int32_t ldb, const float* scale, const float* shift, float lo,
                                float hi) {
        packBPlainNormalized(dst, b, cols, depth, ldb, kPanelFloats, scale, shift, lo, hi);
    }
    static void packBTransposed(float* dst, const float* b, int32_t cols, int32_t depth,
                                int32_t ldb) {
        packBTransposed32(dst, b, cols, depth, ldb, kPanelFloats);
    }
    static void packBRows(float* dst, const float* const* rows, int32_t col0, int32_t cols,
                          int32_t depth) {
        packBRowPointers(dst, rows, col0, cols, depth, kPanelFloats);
    }
    template <bool StreamedB>
    static void multiplyMerge(const SgemmArgs& s, const float* pa, const float* pb, int32_t m0,
                              int32_t j0, int32_t rows, int32_t cols, int32_t kc, bool firstBlock,
                              bool lastBlock) {
        sgemmMultiplyMergeTile<BlockOps, false, StreamedB>(s, pa, pb, m0, j0, rows, cols, kc,
                                                           firstBlock, lastBlock);
    }
    // A plain is read in place (no packing) when a product has a single tile
    // column, so that the packing would serve one pass only (the convolutions'
    // chunks of pixels), unless its row stride is a multiple of 2 KiB, where the
    // kRegRows rows of a group would share a few sets of L1 and evict each other.
    static bool readsPlainAInPlace(const SgemmArgs& s, int32_t tileCols) {
        return tileCols == 1 && s.lda % 512 != 0;
    }
    template <bool StreamedB>
    static void multiplyMergeInPlace(const SgemmArgs& s, const float* a, const float* pb,
                                     int32_t m0, int32_t j0, int32_t rows, int32_t cols, int32_t kc,
                                     bool firstBlock, bool lastBlock) {
        sgemmMultiplyMergeTile<BlockOps, true, StreamedB>(s, a, pb, m0, j0, rows, cols, kc,
                                                          firstBlock, lastBlock);
    }
    // Pre-packed B: sgemmPackedBOffset's layout of the 32-column panels.
    static size_t packedBOffset(int32_t n, int32_t k, int32_t j0, int32_t kb) {
        return sgemmPackedBOffset<BlockOps>(n, k, j0, kb);
    }
};

// A split's rectangles lie in one tile column: they read a plain A in place as
// the walk does for such a product, and pack a transposed one.
template <typename Ops>
bool splitPacksA(bool transA, int32_t lda) {
    SgemmArgs plain{};
    plain.lda = lda;
    return transA || !Ops::readsPlainAInPlace(plain, 1);
}

// The family's record on K blocks of kBlockK, and the same kernels on the layers'
// pre-packed weights' K blocks of kWeightBlockK (the small-K tiles, which have one
// K block, are the family's).
template <typename Ops>
constexpr SgemmKernels kernelsOf() {
    return {
        1,
        {kTileRows},
        {kTileCols},
        {{&sgemmTiles<Ops, false, false>},
         {&sgemmTiles<Ops, false, true>},
         {&sgemmTiles<Ops, true, false>},
         {&sgemmTiles<Ops, true, true>}},
        false,
        &sgemmRowVectorNN<VectorOps>,
        64,
        &sgemmRowVectorNT<VectorOps>,
        &sgemmThinNN<VectorOps>,
        16,
        131072,
        nullptr,
        0,
        0,
        nullptr,
        &sgemmPackedBFloats<Ops>,
        &sgemmPackBTransposedAll<Ops>,
        {{&sgemmTiles<Ops, false, true, true>}, {&sgemmTiles<Ops, true, true, true>}},
        kRegCols,
        kRegRows,
        kRegCols,
        &splitPacksA<Ops>,
        &sgemmPackedAFloats<Ops>,
        &sgemmPackAAll<Ops>,
        {&sgemmTiles<Ops, false, false, false, true>},
        kRegRows,
        Ops::kBlockK,
        {&sgemmTiles<Ops, false, false, false, true, true>},
        &sgemmSmallKTiles<BlockOps<kBlockK>>,
        kBlockK,
        nullptr,
        {&sgemmTiles<Ops, false, false, true, true>},
        &sgemmPackedBOffset<Ops>,
        {nullptr, nullptr, nullptr},
        &sgemmSmallKTilesRowsB<BlockOps<kBlockK>>,
        &sgemmDotStream<VectorOps>,
        true,
        true,
    };
}

}  // namespace

const SgemmKernels kKernels = kernelsOf<BlockOps<kBlockK>>();
const SgemmKernels kWeightKernels = kernelsOf<BlockOps<kWeightBlockK>>();
const SgemmKernels kShallowWeightKernels = kernelsOf<BlockOps<kShallowWeightBlockK>>();

}  // namespace nodra::blas::sgemm_avx512
