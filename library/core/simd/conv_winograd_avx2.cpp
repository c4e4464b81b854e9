// The AVX2 Winograd core: eight tiles per step in 8-lane vectors, eight product
// elements at a time in registers, fused multiply-add; input and output
// transforms on vectors of the eight tiles.
#include <immintrin.h>

#include "core/simd/conv_winograd_body.h"
#include "core/simd/prefetch_write_avx2.h"
#include "core/simd/transpose_avx2.h"

namespace nodra::core::simd::winograd_avx2 {
namespace {

struct Ops {
    static constexpr int32_t kLanes = winograd_avx2::kLanes;
    static constexpr bool kVectorTransforms = true;
    // A pool's scattered output stores request their lines for write
    // (winogradRequestOutputRows).
    static constexpr bool kWriteRequests = true;
    static void requestWrite(const float* p) { prefetchForWriteAvx2(p); }
    // Group 1: 16 output channels in two vectors against 4 tiles at a time
    // (8 accumulators; per input channel 2 weight loads, 4 broadcasts of V and 8
    // fused multiply-adds), instead of one broadcast weight per product.
    static constexpr bool kLaneProducts = true;
    static constexpr int32_t kLaneGroup = winograd_avx2::kLaneGroup;
    static_assert(kLaneGroup == 16 && kLanes == 8, "lane products of 16 channels x 8 tiles");

    // The first input-channel block starts its sums from +0 in registers: the
    // accumulators then need no zeroing pass (64 KiB per step and block with the
    // products, 3-4% of a 56x56x64 layer's time).
    // Several steps: the element's weights of the n channels (n x 64 bytes) are
    // read from memory for the first step and from L1 for the others.
    static void laneProducts(float* acc, const float* w, const float* v, int32_t n, size_t vChannel,
                             int32_t groups, size_t groupStride, size_t elementStride, bool first,
                             int32_t steps, size_t vStep, size_t accStep, size_t groupAcc,
                             int32_t lastTiles, int32_t elements, size_t vAhead) {
        for (int32_t g = 0; g < groups; ++g, w += groupStride) {
            for (int32_t e = 0; e < elements; ++e) {
                for (int32_t q = 0; q < 2 * steps; ++q) {
                    const int32_t k = q / 2;
                    const int32_t t0 = q % 2 * 4;
                    float* a =
                        acc + k * accStep + g * groupAcc + (static_cast<size_t>(e) * 8 + t0) * 16;
                    const __m256 zero = _mm256_setzero_ps();
                    // The last step's second four tiles, where no tile of them is
                    // below lastTiles (no output reads them), are not multiplied:
                    // the first block sets their sums to +0.
                    if (k + 1 == steps && t0 >= lastTiles) {
                        if (first) {
                            for (int32_t i = 0; i < 64; i += 8) _mm256_storeu_ps(a + i, zero);
                        }
                        continue;
                    }
                    __m256 a00 = first ? zero : _mm256_loadu_ps(a);
                    __m256 a01 = first ? zero : _mm256_loadu_ps(a + 8);
                    __m256 a10 = first ? zero : _mm256_loadu_ps(a + 16);
                    __m256 a11 = first ? zero : _mm256_loadu_ps(a + 24);
                    __m256 a20 = first ? zero : _mm256_loadu_ps(a + 32);
                    __m256 a21 = first ? zero : _mm256_loadu_ps(a + 40);
                    __m256 a30 = first ? zero : _mm256_loadu_ps(a + 48);
                    __m256 a31 = first ? zero : _mm256_loadu_ps(a + 56);
                    const float* wc = w + e * elementStride;
                    const float* vc = v + k * vStep + e * 8 + t0;
                    // The first pass over the element's weights requests those of
                    // the element two further on (into the next group past the
                    // last) line by line: a run of n lines 16 KiB or more from the
                    // last is not one the hardware prefetcher follows, and the
                    // weights come from memory (4 MiB for 256 x 256 channels, read
                    // once per step); one element ahead was too close on 14 x 14 x 256
                    // from memory (requests into L2 only measured the same in
                    // ResNet-50 on 8 threads). Prefetching never faults.
                    const float* ahead =
                        q == 0 ? (e + 2 < elements
                                      ? wc + 2 * elementStride
                                      : w + groupStride + (e + 2 - elements) * elementStride)
                               : nullptr;
                    // A line of V holds two elements of a channel, and the pass
                    // reads one line per channel, vChannel floats apart: a stride
                    // the hardware prefetcher does not follow across pages. With
                    // vAhead the first pass over an even element's first four
                    // tiles requests, channel by channel, the line vAhead floats
                    // on from the one it reads (the next two elements, or the
                    // same two of a channel further on) when V comes from the
                    // shared area, out of the caches of the threads that filled
                    // it (9-12 GB/s against 44 from a core's own caches): VGG's
                    // 28x28 layers on 8 threads ran 10-19% faster, the 14x14 ones
                    // 0-13%. A job's own V area is in its core's L2, where the
                    // requests only cost (14x14x256 on one thread up to 8% slower
                    // with them).
                    const bool nextV = vAhead != 0 && t0 == 0 && e % 2 == 0;
                    for (int32_t c = 0; c < n; ++c, wc += 16, vc += vChannel) {
                        if (ahead != nullptr) {
                            _mm_prefetch(reinterpret_cast<const char*>(ahead + 16 * c),
                                         _MM_HINT_T0);
                        }
                        if (nextV) {
                            _mm_prefetch(reinterpret_cast<const char*>(vc + vAhead), _MM_HINT_T0);
                        }
                        const __m256 u0 = _mm256_loadu_ps(wc);
                        const __m256 u1 = _mm256_loadu_ps(wc + 8);
                        __m256 x = _mm256_broadcast_ss(vc);
                        a00 = _mm256_fmadd_ps(u0, x, a00);
                        a01 = _mm256_fmadd_ps(u1, x, a01);
                        x = _mm256_broadcast_ss(vc + 1);
                        a10 = _mm256_fmadd_ps(u0, x, a10);
                        a11 = _mm256_fmadd_ps(u1, x, a11);
                        x = _mm256_broadcast_ss(vc + 2);
                        a20 = _mm256_fmadd_ps(u0, x, a20);
                        a21 = _mm256_fmadd_ps(u1, x, a21);
                        x = _mm256_broadcast_ss(vc + 3);
                        a30 = _mm256_fmadd_ps(u0, x, a30);
                        a31 = _mm256_fmadd_ps(u1, x, a31);
                    }
                    _mm256_storeu_ps(a, a00);
                    _mm256_storeu_ps(a + 8, a01);
                    _mm256_storeu_ps(a + 16, a10);
                    _mm256_storeu_ps(a + 24, a11);
                    _mm256_storeu_ps(a + 32, a20);
                    _mm256_storeu_ps(a + 40, a21);
                    _mm256_storeu_ps(a + 48, a30);
                    _mm256_storeu_ps(a + 56, a31);
                }
            }
        }
    }

    // acc[g][e][t][l] to prod[16g + l][e][t]: per group and element two 8x8
    // transposes (tiles x channels), channels at or beyond count not written.
    static void unpackProducts(float* prod, const float* acc, int32_t count, int32_t elements) {
        using transpose_avx2::transpose8;
        for (int32_t g = 0; 16 * g < count; ++g) {
            for (int32_t e = 0; e < elements; ++e) {
                const float* a = acc + (static_cast<size_t>(g) * elements + e) * 128;
                for (int32_t h = 0; h < 2; ++h) {
                    __m256 r0 = _mm256_loadu_ps(a + 0 * 16 + 8 * h);
                    __m256 r1 = _mm256_loadu_ps(a + 1 * 16 + 8 * h);
                    __m256 r2 = _mm256_loadu_ps(a + 2 * 16 + 8 * h);
                    __m256 r3 = _mm256_loadu_ps(a + 3 * 16 + 8 * h);
                    __m256 r4 = _mm256_loadu_ps(a + 4 * 16 + 8 * h);
                    __m256 r5 = _mm256_loadu_ps(a + 5 * 16 + 8 * h);
                    __m256 r6 = _mm256_loadu_ps(a + 6 * 16 + 8 * h);
                    __m256 r7 = _mm256_loadu_ps(a + 7 * 16 + 8 * h);
                    transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
                    const __m256 rows[8] = {r0, r1, r2, r3, r4, r5, r6, r7};
                    const int32_t o0 = 16 * g + 8 * h;
                    for (int32_t i = 0; i < 8 && o0 + i < count; ++i) {
                        _mm256_storeu_ps(prod + (static_cast<size_t>(o0 + i) * elements + e) * 8,
                                         rows[i]);
                    }
                }
            }
        }
    }
    using Vec = __m256;
    static Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
    static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
    static Vec set1(float x) { return _mm256_set1_ps(x); }
    static Vec selectRange(Vec a, Vec b, int32_t from, int32_t to) {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i in = _mm256_and_si256(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(from - 1)),
                                            _mm256_cmpgt_epi32(_mm256_set1_epi32(to), lane));
        return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(in));
    }
    static void deinterleaveVecs(Vec lo, Vec hi, Vec& even, Vec& odd) {
        // Within each 128-bit half: lo's pair, then hi's; the 64-bit lanes then
        // reordered 0, 2, 1, 3.
        const __m256 e = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 o = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        even =
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0)));
        odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    static __m256i firstLanes(int32_t count) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(count),
                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static Vec loadFirst(const float* p, int32_t count) {
        return _mm256_maskload_ps(p, firstLanes(count));
    }
    static void storeFirst(float* p, Vec v, int32_t count) {
        _mm256_maskstore_ps(p, firstLanes(count), v);
    }
    static void interleave(Vec a, Vec b, float* p) {
        const __m256 lo = _mm256_unpacklo_ps(a, b);  // a0 b0 a1 b1 | a4 b4 a5 b5
        const __m256 hi = _mm256_unpackhi_ps(a, b);  // a2 b2 a3 b3 | a6 b6 a7 b7
        _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }

    static void products(float* prod, const float* u, const float* v, int32_t n) {
        for (int32_t half = 0; half < 16; half += 8) {
            __m256 a[8];
            for (int32_t e = 0; e < 8; ++e) a[e] = _mm256_loadu_ps(prod + (half + e) * 8);
            for (int32_t c = 0; c < n; ++c) {
                const float* uc = u + static_cast<size_t>(c) * 16 + half;
                const float* vc = v + (static_cast<size_t>(c) * 16 + half) * 8;
                for (int32_t e = 0; e < 8; ++e) {
                    a[e] = _mm256_fmadd_ps(_mm256_broadcast_ss(uc + e), _mm256_loadu_ps(vc + e * 8),
                                           a[e]);
                }
            }
            for (int32_t e = 0; e < 8; ++e) _mm256_storeu_ps(prod + (half + e) * 8, a[e]);
        }
    }
};

}  // namespace

void runJob(const WinogradJob& job, int32_t begin, int32_t end, void* work) {
    winogradRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::winograd_avx2
