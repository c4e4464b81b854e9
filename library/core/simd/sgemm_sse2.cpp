// SSE kernels of the built-in sgemm: 4-lane vectors with separate multiply and
// add (no fused multiply-add). Everything here takes plain values; the threading
// is in sgemm_drivers.cpp.
//
// Tiled path: C is cut into tiles of 32 x 32, K into panels of 64. For each panel
// the A rows of a tile row are packed once into groups of 4 rows, the B panel of
// each tile into groups of 4 columns (k-major records of 4 floats, 256 floats per
// group), and 4x4 register tiles fill a 32 x 32 tile buffer that is then written
// back: stored at the first panel, added afterwards.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstddef>

#include "core/simd/load_partial.h"
#include "core/simd/sgemm_kernels.h"

namespace nodra::blas::sse {
namespace {

using core::simd::loadPartialFloat4;

constexpr int32_t kPanelK = 64;
constexpr int32_t kGroupFloats = 4 * kPanelK;                     // 256
constexpr int32_t kPackAFloats = (kTileRows / 4) * kGroupFloats;  // 2048
constexpr int32_t kPackBFloats = (kTileCols / 4) * kGroupFloats;  // 2048
constexpr int32_t kTileFloats = kTileRows * kTileCols;            // 1024
static_assert(kPackAFloats + kPackBFloats + kTileFloats <=
                  static_cast<int32_t>(kSgemmScratchFloats),
              "tile kernel scratch too small");

inline int32_t minI(int32_t a, int32_t b) { return a < b ? a : b; }
inline ptrdiff_t offset(int32_t row, int32_t stride) {
    return static_cast<ptrdiff_t>(row) * stride;
}

// Stores the first n (0..4) lanes of v at dst; nothing beyond is written.
inline void storePartial(float* dst, __m128 v, int32_t n) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    for (int32_t i = 0; i < n; ++i) dst[i] = lanes[i];
}

// How a computed value v joins its element of C:
//   Store: C = alpha * v;  Scale: C = alpha * v + beta * C;  Add: C = C + alpha * v.
enum class Merge { Store, Scale, Add };

struct MergeParams {
    Merge mode;
    __m128 alpha;
    __m128 beta;
    bool alphaIsOne;
};

inline MergeParams mergeParams(const SgemmArgs& s, bool firstPanel) {
    MergeParams p;
    p.mode = !firstPanel ? Merge::Add : (s.beta == 0.0f ? Merge::Store : Merge::Scale);
    p.alpha = _mm_set1_ps(s.alpha);
    p.beta = _mm_set1_ps(s.beta);
    p.alphaIsOne = s.alpha == 1.0f;
    return p;
}

inline __m128 combine(const MergeParams& p, __m128 v, __m128 old) {
    const __m128 scaled = p.alphaIsOne ? v : _mm_mul_ps(v, p.alpha);
    switch (p.mode) {
        case Merge::Store:
            return scaled;
        case Merge::Scale:
            return _mm_add_ps(scaled, _mm_mul_ps(old, p.beta));
        case Merge::Add:
        default:
            return _mm_add_ps(old, scaled);
    }
}

inline void mergeFull(const MergeParams& p, float* c, __m128 v) {
    const __m128 old = p.mode == Merge::Store ? _mm_setzero_ps() : _mm_loadu_ps(c);
    _mm_storeu_ps(c, combine(p, v, old));
}

// Merges the first n (1..3) lanes; only those elements of c are read or written.
inline void mergePartial(const MergeParams& p, float* c, __m128 v, int32_t n) {
    const __m128 old = p.mode == Merge::Store ? _mm_setzero_ps() : loadPartialFloat4(c, n, 0.0f);
    storePartial(c, combine(p, v, old), n);
}

inline void mergeScalar(const SgemmArgs& s, float* c, float v) {
    const float scaled = v * s.alpha;
    *c = s.beta == 0.0f ? scaled : scaled + s.beta * *c;
}

// Packs up to 4 rows x up to 4 k of a row-major source into 4 k-records of 4
// floats (missing rows and k are zeros); reads only the existing rows and k.
void ssePackCorner(float* dst, const float* src, ptrdiff_t stride, int32_t rows, int32_t depth) {
    __m128 r[4];
    for (int32_t i = 0; i < 4; ++i) {
        if (i >= rows) {
            r[i] = _mm_setzero_ps();
        } else {
            const float* p = src + i * stride;
            r[i] = depth >= 4 ? _mm_loadu_ps(p) : loadPartialFloat4(p, depth, 0.0f);
        }
    }
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
    for (int32_t i = 0; i < 4; ++i) _mm_store_ps(dst + 4 * i, r[i]);
}

// Groups of 4 rows of a row-major source, transposed into k-records: element
// (4g + r, k) at g * kGroupFloats + 4k + r. A plain and B transposed. The
// records up to the next multiple of 4 k are written (zeros beyond depth).
void packRowsTransposing(float* dst, const float* src, int32_t rows, int32_t depth,
                         int32_t stride) {
    for (int32_t g = 0; 4 * g < rows; ++g) {
        const int32_t groupRows = minI(4, rows - 4 * g);
        const float* s = src + offset(4 * g, stride);
        float* d = dst + g * kGroupFloats;
        for (int32_t k0 = 0; k0 < depth; k0 += 4) {
            ssePackCorner(d + 4 * k0, s + k0, stride, groupRows, minI(4, depth - k0));
        }
    }
}

// a: op(A)[m0][k0] of a plain A.
void ssePackA(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda) {
    packRowsTransposing(dst, a, rows, depth, lda);
}

// b: op(B)[k0][c0] of a transposed B (stored row c0, column k0).
void ssePackBTransposed(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
    packRowsTransposing(dst, b, cols, depth, ldb);
}

// Groups of 4 consecutive floats of each source row k copied into record k; the
// missing k of the last block of four are zero records. A transposed, B plain.
void packRowsDirect(float* dst, const float* src, int32_t width, int32_t depth, int32_t stride) {
    const int32_t paddedDepth = (depth + 3) & ~3;
    for (int32_t g = 0; 4 * g < width; ++g) {
        const int32_t lanes = minI(4, width - 4 * g);
        const float* s = src + 4 * g;
        float* d = dst + g * kGroupFloats;
        int32_t k = 0;
        if (lanes == 4) {
            for (; k < depth; ++k) _mm_store_ps(d + 4 * k, _mm_loadu_ps(s + offset(k, stride)));
        } else {
            for (; k < depth; ++k) {
                _mm_store_ps(d + 4 * k, loadPartialFloat4(s + offset(k, stride), lanes, 0.0f));
            }
        }
        for (; k < paddedDepth; ++k) _mm_store_ps(d + 4 * k, _mm_setzero_ps());
    }
}

// a: op(A)[m0][k0] of a transposed A (stored row k0, column m0).
void ssePackATransposed(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda) {
    packRowsDirect(dst, a, rows, depth, lda);
}

// b: op(B)[k0][c0] of a plain B. A full 64 x 32 panel takes eight 4-float copies
// per k row.
void ssePackB(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
    if (cols == kTileCols && depth == kPanelK) {
        for (int32_t k = 0; k < kPanelK; ++k) {
            const float* s = b + offset(k, ldb);
            for (int32_t g = 0; g < kTileCols / 4; ++g) {
                _mm_store_ps(dst + g * kGroupFloats + 4 * k, _mm_loadu_ps(s + 4 * g));
            }
        }
        return;
    }
    packRowsDirect(dst, b, cols, depth, ldb);
}

// 4x4 register tiles: for each row group and column group, four accumulators
// (one per row) over the kc k of the panel, from zero.
void sseMultiplyTile(const float* pa, const float* pb, float* tile, int32_t rowGroups,
                     int32_t colGroups, int32_t kc) {
    for (int32_t g = 0; g < rowGroups; ++g) {
        const float* a = pa + g * kGroupFloats;
        for (int32_t h = 0; h < colGroups; ++h) {
            const float* b = pb + h * kGroupFloats;
            __m128 c0 = _mm_setzero_ps();
            __m128 c1 = _mm_setzero_ps();
            __m128 c2 = _mm_setzero_ps();
            __m128 c3 = _mm_setzero_ps();
            for (int32_t k = 0; k < kc; ++k) {
                const __m128 av = _mm_load_ps(a + 4 * k);
                const __m128 bv = _mm_load_ps(b + 4 * k);
                c0 = _mm_add_ps(c0, _mm_mul_ps(_mm_shuffle_ps(av, av, 0x00), bv));
                c1 = _mm_add_ps(c1, _mm_mul_ps(_mm_shuffle_ps(av, av, 0x55), bv));
                c2 = _mm_add_ps(c2, _mm_mul_ps(_mm_shuffle_ps(av, av, 0xAA), bv));
                c3 = _mm_add_ps(c3, _mm_mul_ps(_mm_shuffle_ps(av, av, 0xFF), bv));
            }
            float* t = tile + 4 * g * kTileCols + 4 * h;
            _mm_store_ps(t + 0 * kTileCols, c0);
            _mm_store_ps(t + 1 * kTileCols, c1);
            _mm_store_ps(t + 2 * kTileCols, c2);
            _mm_store_ps(t + 3 * kTileCols, c3);
        }
    }
}

// Writes rows x cols of the tile buffer back into C at (m0, c0); nothing outside
// that rectangle is read or written.
void sseWriteBack(const SgemmArgs& s, const float* tile, int32_t m0, int32_t c0, int32_t rows,
                  int32_t cols, bool firstPanel) {
    const MergeParams p = mergeParams(s, firstPanel);
    const int32_t fullCols = cols & ~3;
    for (int32_t r = 0; r < rows; ++r) {
        float* c = s.C + offset(m0 + r, s.ldc) + c0;
        const float* t = tile + r * kTileCols;
        for (int32_t j = 0; j < fullCols; j += 4) mergeFull(p, c + j, _mm_load_ps(t + j));
        if (fullCols < cols)
            mergePartial(p, c + fullCols, _mm_load_ps(t + fullCols), cols - fullCols);
    }
}

// The tiles [first, end), panel by panel (one panel of depth 0 when K = 0, so
// that the tiles still receive alpha * 0).
template <bool TransA, bool TransB>
void tileKernel(const SgemmArgs& s, int32_t first, int32_t end) {
    if (first >= end) return;
    float* const scratch = sgemmThreadScratch();
    float* const tile = scratch;
    float* const pa = tile + kTileFloats;
    float* const pb = pa + kPackAFloats;
    const int32_t tileCols = (s.N + kTileCols - 1) / kTileCols;

    int32_t k0 = 0;
    do {
        const int32_t kc = minI(kPanelK, s.K - k0);
        int32_t t = first;
        while (t < end) {
            const int32_t tileRow = t / tileCols;
            const int32_t m0 = kTileRows * tileRow;
            const int32_t rows = minI(kTileRows, s.M - m0);
            if (TransA) {
                ssePackATransposed(pa, s.A + offset(k0, s.lda) + m0, rows, kc, s.lda);
            } else {
                ssePackA(pa, s.A + offset(m0, s.lda) + k0, rows, kc, s.lda);
            }
            const int32_t rowGroups = (rows + 3) / 4;
            const int32_t rowEnd = minI(end, (tileRow + 1) * tileCols);
            for (; t < rowEnd; ++t) {
                const int32_t c0 = kTileCols * (t - tileRow * tileCols);
                const int32_t cols = minI(kTileCols, s.N - c0);
                if (TransB) {
                    ssePackBTransposed(pb, s.B + offset(c0, s.ldb) + k0, cols, kc, s.ldb);
                } else {
                    ssePackB(pb, s.B + offset(k0, s.ldb) + c0, cols, kc, s.ldb);
                }
                sseMultiplyTile(pa, pb, tile, rowGroups, (cols + 3) / 4, kc);
                sseWriteBack(s, tile, m0, c0, rows, cols, k0 == 0);
            }
        }
        k0 += kPanelK;
    } while (k0 < s.K);
}

// C row [first, end) = alpha * arow . op(B) (+ beta * C) for a plain B: blocks
// of 16 columns (four accumulators), then 4, then the last columns through
// partial loads. Each column is one multiply-then-add chain over k from zero,
// whatever block it falls in.
void sseRowTimesB(const SgemmArgs& s, const float* arow, float* crow, int32_t first, int32_t end) {
    const MergeParams p = mergeParams(s, true);
    const int32_t K = s.K;
    const float* B = s.B;
    const int32_t ldb = s.ldb;
    int32_t n = first;
    for (; n + 16 <= end; n += 16) {
        __m128 c0 = _mm_setzero_ps();
        __m128 c1 = _mm_setzero_ps();
        __m128 c2 = _mm_setzero_ps();
        __m128 c3 = _mm_setzero_ps();
        for (int32_t k = 0; k < K; ++k) {
            const __m128 a = _mm_set1_ps(arow[k]);
            const float* b = B + offset(k, ldb) + n;
            c0 = _mm_add_ps(c0, _mm_mul_ps(a, _mm_loadu_ps(b)));
            c1 = _mm_add_ps(c1, _mm_mul_ps(a, _mm_loadu_ps(b + 4)));
            c2 = _mm_add_ps(c2, _mm_mul_ps(a, _mm_loadu_ps(b + 8)));
            c3 = _mm_add_ps(c3, _mm_mul_ps(a, _mm_loadu_ps(b + 12)));
        }
        mergeFull(p, crow + n, c0);
        mergeFull(p, crow + n + 4, c1);
        mergeFull(p, crow + n + 8, c2);
        mergeFull(p, crow + n + 12, c3);
    }
    for (; n + 4 <= end; n += 4) {
        __m128 c0 = _mm_setzero_ps();
        for (int32_t k = 0; k < K; ++k) {
            c0 = _mm_add_ps(c0,
                            _mm_mul_ps(_mm_set1_ps(arow[k]), _mm_loadu_ps(B + offset(k, ldb) + n)));
        }
        mergeFull(p, crow + n, c0);
    }
    if (n < end) {
        const int32_t rest = end - n;
        __m128 c0 = _mm_setzero_ps();
        for (int32_t k = 0; k < K; ++k) {
            c0 = _mm_add_ps(c0, _mm_mul_ps(_mm_set1_ps(arow[k]),
                                           loadPartialFloat4(B + offset(k, ldb) + n, rest, 0.0f)));
        }
        mergePartial(p, crow + n, c0, rest);
    }
}

// (l0 + l2) + (l1 + l3)
inline float sumLanes(__m128 v) {
    const __m128 halves = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(halves, _mm_shuffle_ps(halves, halves, 0x55)));
}

}  // namespace

void sseTileKernelNN(const SgemmArgs& args, int32_t firstTile, int32_t endTile) {
    tileKernel<false, false>(args, firstTile, endTile);
}

void sseTileKernelNT(const SgemmArgs& args, int32_t firstTile, int32_t endTile) {
    tileKernel<false, true>(args, firstTile, endTile);
}

void sseTileKernelTN(const SgemmArgs& args, int32_t firstTile, int32_t endTile) {
    tileKernel<true, false>(args, firstTile, endTile);
}

void sseTileKernelTT(const SgemmArgs& args, int32_t firstTile, int32_t endTile) {
    tileKernel<true, true>(args, firstTile, endTile);
}

void sseRowVectorNN(const SgemmArgs& args, int32_t first, int32_t end) {
    sseRowTimesB(args, args.A, args.C, first, end);
}

void sseRowVectorNT(const SgemmArgs& s, int32_t first, int32_t end) {
    const int32_t K = s.K;
    const int32_t k4 = K & ~3;
    int32_t n = first;
    // Four columns at a time for independent chains; each column's sum is the
    // same as when computed alone.
    for (; n + 4 <= end; n += 4) {
        const float* b0 = s.B + offset(n, s.ldb);
        const float* b1 = b0 + s.ldb;
        const float* b2 = b1 + s.ldb;
        const float* b3 = b2 + s.ldb;
        __m128 c0 = _mm_setzero_ps();
        __m128 c1 = _mm_setzero_ps();
        __m128 c2 = _mm_setzero_ps();
        __m128 c3 = _mm_setzero_ps();
        for (int32_t k = 0; k < k4; k += 4) {
            const __m128 a = _mm_loadu_ps(s.A + k);
            c0 = _mm_add_ps(c0, _mm_mul_ps(a, _mm_loadu_ps(b0 + k)));
            c1 = _mm_add_ps(c1, _mm_mul_ps(a, _mm_loadu_ps(b1 + k)));
            c2 = _mm_add_ps(c2, _mm_mul_ps(a, _mm_loadu_ps(b2 + k)));
            c3 = _mm_add_ps(c3, _mm_mul_ps(a, _mm_loadu_ps(b3 + k)));
        }
        float sum0 = sumLanes(c0);
        float sum1 = sumLanes(c1);
        float sum2 = sumLanes(c2);
        float sum3 = sumLanes(c3);
        for (int32_t k = k4; k < K; ++k) {
            sum0 += s.A[k] * b0[k];
            sum1 += s.A[k] * b1[k];
            sum2 += s.A[k] * b2[k];
            sum3 += s.A[k] * b3[k];
        }
        mergeScalar(s, s.C + n, sum0);
        mergeScalar(s, s.C + n + 1, sum1);
        mergeScalar(s, s.C + n + 2, sum2);
        mergeScalar(s, s.C + n + 3, sum3);
    }
    for (; n < end; ++n) {
        const float* b = s.B + offset(n, s.ldb);
        __m128 c = _mm_setzero_ps();
        for (int32_t k = 0; k < k4; k += 4) {
            c = _mm_add_ps(c, _mm_mul_ps(_mm_loadu_ps(s.A + k), _mm_loadu_ps(b + k)));
        }
        float sum = sumLanes(c);
        for (int32_t k = k4; k < K; ++k) sum += s.A[k] * b[k];
        mergeScalar(s, s.C + n, sum);
    }
}

void sseThinNN(const SgemmArgs& args, int32_t first, int32_t end) {
    for (int32_t m = 0; m < args.M; ++m) {
        sseRowTimesB(args, args.A + offset(m, args.lda), args.C + offset(m, args.ldc), first, end);
    }
}

void sseNarrowNN(const SgemmArgs& s) {
    const int32_t K = s.K;
    const int32_t k4 = K & ~3;
    const int32_t N = s.N;
    for (int32_t m = 0; m < s.M; ++m) {
        const float* a = s.A + offset(m, K);
        float* c = s.C + offset(m, s.ldc);
        if (N == 1) {
            __m128 acc = _mm_setzero_ps();
            for (int32_t k = 0; k < k4; k += 4) {
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(s.B + k)));
            }
            if (k4 < K) {
                acc = _mm_add_ps(acc, _mm_mul_ps(loadPartialFloat4(a + k4, K - k4, 0.0f),
                                                 loadPartialFloat4(s.B + k4, K - k4, 0.0f)));
            }
            mergeScalar(s, c, sumLanes(acc));
        } else if (N == 2) {
            // Lanes (0, 2) sum column 0, lanes (1, 3) column 1.
            __m128 acc = _mm_setzero_ps();
            for (int32_t k = 0; k < k4; k += 4) {
                const __m128 av = _mm_loadu_ps(a + k);
                const float* b = s.B + 2 * static_cast<ptrdiff_t>(k);
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_unpacklo_ps(av, av), _mm_loadu_ps(b)));
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_unpackhi_ps(av, av), _mm_loadu_ps(b + 4)));
            }
            for (int32_t k = k4; k < K; ++k) {
                const __m128 bv = loadPartialFloat4(s.B + 2 * static_cast<ptrdiff_t>(k), 2, 0.0f);
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(a[k]), bv));
            }
            const __m128 sums = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, sums);
            mergeScalar(s, c, lanes[0]);
            mergeScalar(s, c + 1, lanes[1]);
        } else if (N == 3) {
            // Four k cover 12 consecutive B values; the three accumulators hold
            // (c0 c1 c2 c0') (c1' c2' c0'' c1'') (c2'' c0''' c1''' c2''').
            __m128 acc0 = _mm_setzero_ps();
            __m128 acc1 = _mm_setzero_ps();
            __m128 acc2 = _mm_setzero_ps();
            for (int32_t k = 0; k < k4; k += 4) {
                const __m128 av = _mm_loadu_ps(a + k);
                const float* b = s.B + 3 * static_cast<ptrdiff_t>(k);
                acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(1, 0, 0, 0)),
                                                   _mm_loadu_ps(b)));
                acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(2, 2, 1, 1)),
                                                   _mm_loadu_ps(b + 4)));
                acc2 = _mm_add_ps(acc2, _mm_mul_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(3, 3, 3, 2)),
                                                   _mm_loadu_ps(b + 8)));
            }
            // The rest: (B[k][0], B[k][1], B[k][2], 0) * A[m][k] into lanes 0..2 of acc0.
            for (int32_t k = k4; k < K; ++k) {
                const __m128 bv = loadPartialFloat4(s.B + 3 * static_cast<ptrdiff_t>(k), 3, 0.0f);
                acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_set1_ps(a[k]), bv));
            }
            alignas(16) float lanes[12];
            _mm_store_ps(lanes, acc0);
            _mm_store_ps(lanes + 4, acc1);
            _mm_store_ps(lanes + 8, acc2);
            mergeScalar(s, c, (lanes[0] + lanes[3]) + (lanes[6] + lanes[9]));
            mergeScalar(s, c + 1, (lanes[1] + lanes[4]) + (lanes[7] + lanes[10]));
            mergeScalar(s, c + 2, (lanes[2] + lanes[5]) + (lanes[8] + lanes[11]));
        }
    }
}

}  // namespace nodra::blas::sse
