// SSE2 operations of the built-in sgemm: 4-lane vectors with separate multiply and
// add (no fused multiply-add), partial loads and stores on ragged edges. The loops
// are in the forms' bodies (sgemm_*_body.h), the threading in sgemm_drivers.cpp.
//
// Tiled path: tiles of 32 x 32, K panels of 64, every panel merged into C. A is
// packed into groups of 4 rows, the B panel of a tile into groups of 4 columns
// (k-major records of 4 floats, 256 floats per group), and 4x4 register tiles
// fill a 32 x 32 tile buffer.
#include <emmintrin.h>
#include <xmmintrin.h>

#include "core/simd/load_partial.h"
#include "core/simd/sgemm_dot_body.h"
#include "core/simd/sgemm_narrow_body.h"
#include "core/simd/sgemm_thin_body.h"
#include "core/simd/sgemm_tiles_buffered_body.h"

namespace nodra::blas::sgemm_sse2 {
namespace {

using core::simd::loadPartialFloat4;
using core::simd::storePartialFloat4;

constexpr int32_t kTileRows = 32;
constexpr int32_t kTileCols = 32;
constexpr int32_t kPanelK = 64;
constexpr int32_t kGroupFloats = 4 * kPanelK;                     // 256
constexpr int32_t kPackAFloats = (kTileRows / 4) * kGroupFloats;  // 2048
constexpr int32_t kPackBFloats = (kTileCols / 4) * kGroupFloats;  // 2048
constexpr int32_t kTileFloats = kTileRows * kTileCols;            // 1024
static_assert(kPackAFloats + kPackBFloats + kTileFloats <=
                  static_cast<int32_t>(kSgemmScratchFloats),
              "tile kernel scratch too small");

// (l0 + l2) + (l1 + l3)
inline float sumLanes(__m128 v) {
    const __m128 halves = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(halves, _mm_shuffle_ps(halves, halves, 0x55)));
}

// Packs up to 4 rows x up to 4 k of a row-major source into 4 k-records of 4
// floats (missing rows and k are zeros); reads only the existing rows and k.
void packCorner4(float* dst, const float* src, ptrdiff_t stride, int32_t rows, int32_t depth) {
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

// 4x4 register tiles: for each row group and column group, four accumulators
// (one per row) over the kc k of the panel, from zero.
void multiplyGroups(const float* pa, const float* pb, float* tile, int32_t rowGroups,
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

struct Ops : SgemmRowPacking<Ops> {
    using Vec = __m128;
    using Tail = int32_t;
    static constexpr int32_t kLanes = 4;
    static constexpr int32_t kRowUnroll = 1;
    static constexpr bool kVectorDotTail = false;
    static constexpr bool kDotEight = false;
    static constexpr int64_t kDotAheadMostStreamedBytes = INT64_MAX;

    static Tail tail(int32_t n) { return n; }
    static Vec zero() { return _mm_setzero_ps(); }
    static Vec load(const float* p) { return _mm_loadu_ps(p); }
    static Vec loadAligned(const float* p) { return _mm_load_ps(p); }
    static Vec broadcast(const float* p) { return _mm_set1_ps(*p); }
    static Vec loadTail(const float* p, Tail n) { return loadPartialFloat4(p, n, 0.0f); }
    static Vec madd(Vec a, Vec b, Vec acc) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
    static Vec add(Vec a, Vec b) { return _mm_add_ps(a, b); }
    static Vec clamp(Vec v, Vec lo, Vec hi) { return _mm_min_ps(_mm_max_ps(v, lo), hi); }
    static Vec leakyRelu(Vec v, Vec slope) {
        const __m128 negative = _mm_cmplt_ps(v, _mm_setzero_ps());
        return _mm_or_ps(_mm_and_ps(negative, _mm_mul_ps(slope, v)), _mm_andnot_ps(negative, v));
    }
    // Lane by lane: SSE2 has no fused multiply-add, and the gate's bits are those of one.
    static Vec hardSwish(Vec v) {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, v);
        for (float& x : lanes) x = sgemmHardSwishScalar(x);
        return _mm_load_ps(lanes);
    }
    // Lane by lane too, with the AVX2 level's bits.
    static Vec gelu(Vec v) {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, v);
        for (float& x : lanes) x = core::simd::geluRationalScalar(x);
        return _mm_load_ps(lanes);
    }

    static Vec set1(float x) { return _mm_set1_ps(x); }
    static void store(float* p, Vec v) { _mm_storeu_ps(p, v); }
    static void storeTail(float* p, Tail n, Vec v) { storePartialFloat4(p, v, n); }
    // Separate multiply and add.
    template <typename Merge>
    static Vec combine(const Merge& p, Vec v, Vec old) {
        const __m128 scaled = p.alphaIsOne ? v : _mm_mul_ps(v, p.alpha);
        switch (p.mode) {
            case SgemmMergeMode::Store: return scaled;
            case SgemmMergeMode::Scale: return _mm_add_ps(scaled, _mm_mul_ps(old, p.beta));
            case SgemmMergeMode::Add:
            default: return _mm_add_ps(old, scaled);
        }
    }

    // The lanes summed, then the k from k0 on added one by one.
    static void storeDot(const SgemmArgs& s, float* c, Vec v, const float* a, const float* b,
                         int32_t k0) {
        float sum = sumLanes(v);
        for (int32_t k = k0; k < s.K; ++k) sum += a[k] * b[k];
        sgemmMergeScalar(s, c, sum);
    }

    // Tiled path.
    static constexpr int32_t kTileRows = sgemm_sse2::kTileRows;
    static constexpr int32_t kTileCols = sgemm_sse2::kTileCols;
    static constexpr int32_t kBlockK = kPanelK;
    static constexpr int32_t kAccStride = kTileCols;
    static constexpr SgemmTileWalk kTileWalk = SgemmTileWalk::Buffered;

    static void tileScratch(float*& pa, float*& pb, float*& acc) {
        acc = sgemmThreadScratch();
        pa = acc + kTileFloats;
        pb = pa + kPackAFloats;
    }
    static constexpr int32_t kGroupFloats = sgemm_sse2::kGroupFloats;
    static constexpr int32_t kPackDepthMultiple = 4;
    static void storeAligned(float* p, Vec v) { _mm_store_ps(p, v); }
    static void packCorner(float* dst, const float* src, ptrdiff_t stride, int32_t rows,
                           int32_t depth) {
        packCorner4(dst, src, stride, rows, depth);
    }
    // A full 64 x 32 panel takes eight 4-float copies per k row.
    static void packB(float* dst, const float* b, int32_t cols, int32_t depth, int32_t ldb) {
        if (cols == kTileCols && depth == kPanelK) {
            for (int32_t k = 0; k < kPanelK; ++k) {
                const float* s = b + sgemmOffset(k, ldb);
                for (int32_t g = 0; g < kTileCols / 4; ++g) {
                    _mm_store_ps(dst + g * kGroupFloats + 4 * k, _mm_loadu_ps(s + 4 * g));
                }
            }
            return;
        }
        sgemmPackRowsDirect<Ops>(dst, b, cols, depth, ldb);
    }

    static void multiplyTile(const float* pa, const float* pb, float* tile, int32_t rows,
                             int32_t cols, int32_t kc, bool) {
        multiplyGroups(pa, pb, tile, (rows + 3) / 4, (cols + 3) / 4, kc);
    }

    // Narrow path: one row of C with N = 1, 2 or 3.
    static void narrowRow(const SgemmArgs& s, const float* a, float* c) {
        const int32_t K = s.K;
        const int32_t k4 = K & ~3;
        if (s.N == 1) {
            __m128 acc = _mm_setzero_ps();
            for (int32_t k = 0; k < k4; k += 4) {
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(s.B + k)));
            }
            if (k4 < K) {
                acc = _mm_add_ps(acc, _mm_mul_ps(loadPartialFloat4(a + k4, K - k4, 0.0f),
                                                 loadPartialFloat4(s.B + k4, K - k4, 0.0f)));
            }
            sgemmMergeScalar(s, c, sumLanes(acc));
        } else if (s.N == 2) {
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
            sgemmMergeScalar(s, c, lanes[0]);
            sgemmMergeScalar(s, c + 1, lanes[1]);
        } else if (s.N == 3) {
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
            sgemmMergeScalar(s, c, (lanes[0] + lanes[3]) + (lanes[6] + lanes[9]));
            sgemmMergeScalar(s, c + 1, (lanes[1] + lanes[4]) + (lanes[7] + lanes[10]));
            sgemmMergeScalar(s, c + 2, (lanes[2] + lanes[5]) + (lanes[8] + lanes[11]));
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
    16,
    &sgemmRowVectorNT<Ops>,
    &sgemmThinNN<Ops>,
    4,
    65536,
    nullptr,
    0,
    0,
    &sgemmNarrowNN<Ops>,
    nullptr,
    nullptr,
    {{nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}},
    0,
    kTileRows,
    kTileCols,
    nullptr,
    nullptr,
    nullptr,
    {nullptr, nullptr, nullptr},
    0,
    Ops::kBlockK,
    {nullptr, nullptr, nullptr},
    nullptr,
    0,
    nullptr,
    {nullptr, nullptr, nullptr},
    nullptr,
    {nullptr, nullptr, nullptr},
    nullptr,
    &sgemmDotStream<Ops>,
};

}  // namespace nodra::blas::sgemm_sse2
