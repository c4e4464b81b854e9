// The AVX-512 Winograd core: sixteen tiles per step in 16-lane vectors, fused
// multiply-add; input and output transforms on vectors of the sixteen tiles,
// products with 32 output channels in the lanes of two vectors.

// GCC's AVX-512 intrinsics fill the lanes they leave undefined from a
// self-initialised variable (_mm512_undefined_ps), which the uninitialised-use
// warnings report at every inlined use; those lanes are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <type_traits>

#include "core/simd/conv_winograd_body.h"
#include "core/simd/transpose_avx512.h"

namespace nodra::core::simd::winograd_avx512 {
namespace {

struct Ops {
    static constexpr int32_t kLanes = winograd_avx512::kLanes;
    static constexpr bool kWriteRequests = false;  // the stores make no write requests
    static constexpr bool kVectorTransforms = true;
    // Group 1: output channels in the lanes of the weight vectors, two lane groups
    // of 32 (four vectors) against up to 6 tiles at a time (see laneProducts),
    // instead of one broadcast weight per product.
    static constexpr bool kLaneProducts = true;
    static constexpr int32_t kLaneGroup = winograd_avx512::kLaneGroup;
    static_assert(kLaneGroup == 32 && kLanes == 16, "lane products of 32 channels x 16 tiles");

    // T tiles from tile t0 of one element of one lane group: a at the first tile's
    // 32 sums, wc the element's weights of the first channel, vc its V of the first
    // tile. ahead (not null): weights requested line by line (see laneProducts);
    // nextV (not 0): V nextV floats on from the line read requested channel by
    // channel.
    template <int32_t T>
    static void laneTiles(float* a, const float* wc, const float* vc, int32_t n, size_t vChannel,
                          bool first, const float* ahead, size_t nextV) {
        __m512 s0[T], s1[T];
        for (int32_t t = 0; t < T; ++t) {
            s0[t] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(a + t * 32);
            s1[t] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(a + t * 32 + 16);
        }
        for (int32_t c = 0; c < n; ++c, wc += 32, vc += vChannel) {
            if (ahead != nullptr) {
                _mm_prefetch(reinterpret_cast<const char*>(ahead + 32 * c), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(ahead + 32 * c + 16), _MM_HINT_T0);
            }
            if (nextV != 0) _mm_prefetch(reinterpret_cast<const char*>(vc + nextV), _MM_HINT_T0);
            const __m512 u0 = _mm512_loadu_ps(wc);
            const __m512 u1 = _mm512_loadu_ps(wc + 16);
            for (int32_t t = 0; t < T; ++t) {
                const __m512 x = _mm512_set1_ps(vc[t]);
                s0[t] = _mm512_fmadd_ps(u0, x, s0[t]);
                s1[t] = _mm512_fmadd_ps(u1, x, s1[t]);
            }
        }
        for (int32_t t = 0; t < T; ++t) {
            _mm512_storeu_ps(a + t * 32, s0[t]);
            _mm512_storeu_ps(a + t * 32 + 16, s1[t]);
        }
    }

    // Two lane groups (64 output channels in four vectors) against T tiles from tile
    // t0: a and b the groups' first tile's sums, wa and wb their element's weights of
    // the first channel, aheadA and aheadB (null: none) the weights requested line by
    // line, nextV as in laneTiles. Each sum takes the channels in the same order as
    // in laneTiles, so the pair gives the bits of the two groups taken one by one.
    template <int32_t T>
    static void laneTilePairs(float* a, float* b, const float* wa, const float* wb, const float* vc,
                              int32_t n, size_t vChannel, bool first, const float* aheadA,
                              const float* aheadB, size_t nextV) {
        __m512 s[4][T];
        for (int32_t t = 0; t < T; ++t) {
            s[0][t] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(a + t * 32);
            s[1][t] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(a + t * 32 + 16);
            s[2][t] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(b + t * 32);
            s[3][t] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(b + t * 32 + 16);
        }
        for (int32_t c = 0; c < n; ++c, wa += 32, wb += 32, vc += vChannel) {
            if (aheadA != nullptr) {
                _mm_prefetch(reinterpret_cast<const char*>(aheadA + 32 * c), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(aheadA + 32 * c + 16), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(aheadB + 32 * c), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(aheadB + 32 * c + 16), _MM_HINT_T0);
            }
            if (nextV != 0) _mm_prefetch(reinterpret_cast<const char*>(vc + nextV), _MM_HINT_T0);
            const __m512 u0 = _mm512_loadu_ps(wa);
            const __m512 u1 = _mm512_loadu_ps(wa + 16);
            const __m512 u2 = _mm512_loadu_ps(wb);
            const __m512 u3 = _mm512_loadu_ps(wb + 16);
            for (int32_t t = 0; t < T; ++t) {
                const __m512 x = _mm512_set1_ps(vc[t]);
                s[0][t] = _mm512_fmadd_ps(u0, x, s[0][t]);
                s[1][t] = _mm512_fmadd_ps(u1, x, s[1][t]);
                s[2][t] = _mm512_fmadd_ps(u2, x, s[2][t]);
                s[3][t] = _mm512_fmadd_ps(u3, x, s[3][t]);
            }
        }
        for (int32_t t = 0; t < T; ++t) {
            _mm512_storeu_ps(a + t * 32, s[0][t]);
            _mm512_storeu_ps(a + t * 32 + 16, s[1][t]);
            _mm512_storeu_ps(b + t * 32, s[2][t]);
            _mm512_storeu_ps(b + t * 32 + 16, s[3][t]);
        }
    }

    // run(std::integral_constant<int32_t, count>) for count 1 .. Max: the tile
    // counts the runs below are compiled for.
    template <int32_t Max, typename Run>
    static void tileCount(int32_t count, Run run) {
        if constexpr (Max == 1) {
            run(std::integral_constant<int32_t, 1>{});
        } else if (count >= Max) {
            run(std::integral_constant<int32_t, Max>{});
        } else {
            tileCount<Max - 1>(count, run);
        }
    }

    // The tiles t0 .. t0 + count - 1 (count 1 .. 8) in one block of accumulators.
    static void laneTileRun(int32_t count, float* a, const float* wc, const float* vc, int32_t n,
                            size_t vChannel, bool first, const float* ahead, size_t nextV) {
        tileCount<8>(count, [&](auto tiles) {
            laneTiles<decltype(tiles)::value>(a, wc, vc, n, vChannel, first, ahead, nextV);
        });
    }

    // The same for two lane groups, count 1 .. 6.
    static void laneTilePairRun(int32_t count, float* a, float* b, const float* wa, const float* wb,
                                const float* vc, int32_t n, size_t vChannel, bool first,
                                const float* aheadA, const float* aheadB, size_t nextV) {
        tileCount<6>(count, [&](auto tiles) {
            laneTilePairs<decltype(tiles)::value>(a, b, wa, wb, vc, n, vChannel, first, aheadA,
                                                  aheadB, nextV);
        });
    }

    // The first input-channel block starts its sums from +0 in registers. Tiles
    // past lastTiles in the last step (no output reads them) are not multiplied:
    // the first block sets their sums to +0. The first pass over an element's
    // weights requests those of the element two further on (into the next groups
    // past the last) line by line, as the AVX2 core does; several steps read the
    // element's weights from L1 after the first. With vAhead the first run of
    // each step's tiles requests V vAhead floats on from the line it reads (the
    // element two further on, or the same element of a channel further on; a
    // line per element and channel), as the AVX2 core does. Lane group g's sums
    // start groupAcc floats after group 0's.
    // Lane groups go in pairs, 64 output channels in four vectors against up to 6
    // tiles (24 accumulators; per input channel 4 weight loads, 6 broadcasts of V
    // and 24 fused multiply-adds, against 2, 8 and 16 for one group and 8 tiles),
    // an odd last group alone against up to 8 tiles; the output rows are stored a
    // vector at a time (conv_bench 56x56x64 on 1 thread; figures in
    // bench/notes/conv_winograd.md).
    static void laneProducts(float* acc, const float* w, const float* v, int32_t n, size_t vChannel,
                             int32_t groups, size_t groupStride, size_t elementStride, bool first,
                             int32_t steps, size_t vStep, size_t accStep, size_t groupAcc,
                             int32_t lastTiles, int32_t elements, size_t vAhead) {
        for (int32_t g = 0; g < groups; g += 2, w += 2 * groupStride) {
            const bool pair = g + 1 < groups;
            const int32_t span = pair ? 6 : 8;
            const size_t nextGroups = (pair ? 2 : 1) * groupStride;
            for (int32_t e = 0; e < elements; ++e) {
                const float* wc = w + e * elementStride;
                const float* ahead = e + 2 < elements
                                         ? wc + 2 * elementStride
                                         : w + nextGroups + (e + 2 - elements) * elementStride;
                for (int32_t k = 0; k < steps; ++k) {
                    float* a = acc + k * accStep + g * groupAcc + static_cast<size_t>(e) * 16 * 32;
                    const float* vc = v + k * vStep + e * 16;
                    const int32_t tiles = k + 1 == steps ? lastTiles : 16;
                    for (int32_t t0 = 0; t0 < tiles; t0 += span) {
                        const int32_t count = tiles - t0 < span ? tiles - t0 : span;
                        if (pair) {
                            laneTilePairRun(count, a + t0 * 32, a + groupAcc + t0 * 32, wc,
                                            wc + groupStride, vc + t0, n, vChannel, first, ahead,
                                            ahead == nullptr ? nullptr : ahead + groupStride,
                                            t0 == 0 ? vAhead : 0);
                        } else {
                            laneTileRun(count, a + t0 * 32, wc, vc + t0, n, vChannel, first, ahead,
                                        t0 == 0 ? vAhead : 0);
                        }
                        ahead = nullptr;
                    }
                    if (first) {
                        for (int32_t h = 0; h < (pair ? 2 : 1); ++h) {
                            for (int32_t t = tiles; t < 16; ++t) {
                                _mm512_storeu_ps(a + h * groupAcc + t * 32, _mm512_setzero_ps());
                                _mm512_storeu_ps(a + h * groupAcc + t * 32 + 16,
                                                 _mm512_setzero_ps());
                            }
                        }
                    }
                }
            }
        }
    }

    // acc[g][e][t][l] to prod[32g + l][e][t]: per group and element two 16x16
    // transposes (tiles x channels), channels at or beyond count not written.
    static void unpackProducts(float* prod, const float* acc, int32_t count, int32_t elements) {
        for (int32_t g = 0; 32 * g < count; ++g) {
            for (int32_t e = 0; e < elements; ++e) {
                const float* a = acc + (static_cast<size_t>(g) * elements + e) * 16 * 32;
                for (int32_t h = 0; h < 2 && 32 * g + 16 * h < count; ++h) {
                    __m512 r[16];
                    for (int32_t t = 0; t < 16; ++t) r[t] = _mm512_loadu_ps(a + t * 32 + 16 * h);
                    transpose_avx512::transpose16(r);
                    const int32_t o0 = 32 * g + 16 * h;
                    for (int32_t i = 0; i < 16 && o0 + i < count; ++i) {
                        _mm512_storeu_ps(prod + (static_cast<size_t>(o0 + i) * elements + e) * 16,
                                         r[i]);
                    }
                }
            }
        }
    }

    using Vec = __m512;
    static Vec load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
    static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
    static Vec set1(float x) { return _mm512_set1_ps(x); }
    static void deinterleaveVecs(Vec lo, Vec hi, Vec& even, Vec& odd) {
        const __m512i e =
            _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
        const __m512i o =
            _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
        even = _mm512_permutex2var_ps(lo, e, hi);
        odd = _mm512_permutex2var_ps(lo, o, hi);
    }
    static Vec selectRange(Vec a, Vec b, int32_t from, int32_t to) {
        const uint32_t lo = from <= 0 ? 0u : from >= 16 ? 16u : static_cast<uint32_t>(from);
        const uint32_t hi = to <= 0 ? 0u : to >= 16 ? 16u : static_cast<uint32_t>(to);
        const uint32_t bits = ((1u << hi) - 1u) & ~((1u << lo) - 1u);
        return _mm512_mask_blend_ps(static_cast<__mmask16>(bits), a, b);
    }
    static Vec loadFirst(const float* p, int32_t count) {
        return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << count) - 1u), p);
    }
    static void storeFirst(float* p, Vec v, int32_t count) {
        _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << count) - 1u), v);
    }
    static void interleave(Vec a, Vec b, float* p) {
        const __m512i lo = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
        const __m512i hi =
            _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
        _mm512_storeu_ps(p, _mm512_permutex2var_ps(a, lo, b));
        _mm512_storeu_ps(p + 16, _mm512_permutex2var_ps(a, hi, b));
    }

    // Depthwise: one channel's 16 elements, each weight broadcast.
    static void products(float* prod, const float* u, const float* v, int32_t n) {
        __m512 a[16];
        for (int32_t e = 0; e < 16; ++e) a[e] = _mm512_loadu_ps(prod + e * 16);
        for (int32_t c = 0; c < n; ++c) {
            const float* uc = u + static_cast<size_t>(c) * 16;
            const float* vc = v + static_cast<size_t>(c) * 256;
            for (int32_t e = 0; e < 16; ++e) {
                a[e] = _mm512_fmadd_ps(_mm512_set1_ps(uc[e]), _mm512_loadu_ps(vc + e * 16), a[e]);
            }
        }
        for (int32_t e = 0; e < 16; ++e) _mm512_storeu_ps(prod + e * 16, a[e]);
    }
};

}  // namespace

void runJob(const WinogradJob& job, int32_t begin, int32_t end, void* work) {
    winogradRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::winograd_avx512
