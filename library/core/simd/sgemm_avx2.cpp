// AVX2 + FMA operations of the built-in sgemm: 8-lane vectors, fused multiply-add,
// masked loads and stores on every ragged edge, 8x8 in-register transposes for
// packing. The loops are in sgemm_body.h, the threading in sgemm_drivers.cpp.
//
// Tiled path: tiles of 64 rows x 16 columns, K blocks of 128, every block merged
// into C. A is packed into groups of 8 rows (k-major records of 8 floats), the B
// block of a tile into two panels of 8 columns, and 8x8 register tiles fill the
// accumulator tile. Thin NT path: up to 4 rows of A in 4-float records against
// panels of 8 columns of a transposed B.
#include <immintrin.h>

#include "core/simd/sgemm_body.h"

namespace nodra::blas::sgemm_avx2 {
namespace {

constexpr int32_t kTileRows = 64;
constexpr int32_t kTileCols = 16;
constexpr int32_t kBlockK = 128;
constexpr int32_t kGroupFloats = 8 * kBlockK;                     // one packed group or panel
constexpr int32_t kPackAFloats = (kTileRows / 8) * kGroupFloats;  // 32 KiB
constexpr int32_t kPackBFloats = (kTileCols / 8) * kGroupFloats;  // 8 KiB
constexpr int32_t kAccFloats = kTileRows * kTileCols;             // 4 KiB
static_assert(kPackAFloats + kPackBFloats + kAccFloats <= static_cast<int32_t>(kSgemmScratchFloats),
              "tile kernel scratch too small");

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
void packCorner8(float* dst, const float* src, ptrdiff_t stride, int32_t rows, int32_t depth) {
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

// Register tiles of one tile: for each group of 8 rows and panel of 8 columns,
// eight accumulators (one per row) over the kc k of the block, from zero.
void multiplyGroups(const float* pa, const float* pb, float* acc, int32_t groups, int32_t panels,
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

// The thin form: four rows of A in 4-float records against each 8-column panel.
void multiplyThinPanels(const float* pa, const float* pb, float* acc, int32_t panels,
                        int32_t kc) {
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
}

struct Ops : SgemmRowPacking<Ops> {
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

    // Tiled path.
    static constexpr int32_t kTileRows = sgemm_avx2::kTileRows;
    static constexpr int32_t kTileCols = sgemm_avx2::kTileCols;
    static constexpr int32_t kBlockK = sgemm_avx2::kBlockK;
    static constexpr int32_t kAccStride = kTileCols;
    static constexpr bool kSumsAcrossBlocks = false;

    static void tileScratch(float*& pa, float*& pb, float*& acc) {
        pa = sgemmThreadScratch();
        pb = pa + kPackAFloats;
        acc = pb + kPackBFloats;
    }
    static constexpr int32_t kGroupFloats = sgemm_avx2::kGroupFloats;
    static constexpr int32_t kPackDepthMultiple = 1;
    static void storeAligned(float* p, Vec v) { _mm256_store_ps(p, v); }
    static void packCorner(float* dst, const float* src, ptrdiff_t stride, int32_t rows,
                           int32_t depth) {
        packCorner8(dst, src, stride, rows, depth);
    }
    // Full 16-column blocks whose depth is a multiple of 4 take four rows per pass.
    static void packB(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
        if (cols == 16 && depth % 4 == 0) {
            float* d1 = dst + kGroupFloats;
            for (int32_t k = 0; k < depth; k += 4) {
                const float* s0 = b + sgemmOffset(k, ldb);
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
        sgemmPackRowsDirect<Ops>(dst, b, cols, depth, ldb);
    }

    static void multiplyTile(const float* pa, const float* pb, float* acc, int32_t rows,
                             int32_t cols, int32_t kc, bool) {
        multiplyGroups(pa, pb, acc, (rows + 7) / 8, (cols + 7) / 8, kc);
    }

    // Thin NT path: A in 4-row records after the 16-column B panels' room.
    static constexpr int32_t kThinBlockCols = 16;
    static void thinScratch(float*& pa, float*& pb, float*& acc) {
        pa = sgemmThreadScratch();  // 4 rows x 128 k
        pb = pa + 4 * kBlockK;      // 2 panels
        acc = pb + kPackBFloats;    // 4 rows x 16
    }
    static void packThinA(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda) {
        for (int32_t k0 = 0; k0 < depth; k0 += 4) {
            packCorner4(dst + 4 * k0, a + k0, lda, rows, sgemmMin(4, depth - k0));
        }
    }
    static void multiplyThin(const float* pa, const float* pb, float* acc, int32_t cols,
                             int32_t kc) {
        multiplyThinPanels(pa, pb, acc, (cols + 7) / 8, kc);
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
};

}  // namespace nodra::blas::sgemm_avx2
