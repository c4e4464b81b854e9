// The AVX2 grouped direct core: tiles of 4 output channels by up to 3 vectors of 8
// positions (12 accumulators), or a group's 8 channels by up to 14 positions,
// fused multiply-adds, HardSwish's inline form in the stores, row tails stored in
// 128-bit pieces; the padded rows in whole vectors, their lanes past the input
// zeroed by a mask.
#include <immintrin.h>

#include "core/simd/conv_grouped_direct_body.h"
#include "core/simd/float_ops_avx2.h"
#include "core/simd/load_partial_avx2.h"
#include "core/simd/stride2_copy_avx2.h"
#include "core/simd/transpose_avx2.h"

namespace nodra::core::simd::grouped_direct_avx2 {
namespace {

struct Ops {
    static constexpr int32_t kBlock = grouped_direct_avx2::kBlock;
    static constexpr int32_t kLanes = grouped_direct_avx2::kLanes;
    using Vec = __m256;
    static Vec zero() { return _mm256_setzero_ps(); }
    static Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static Vec broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static Vec fma(Vec x, Vec w, Vec acc) { return _mm256_fmadd_ps(x, w, acc); }
    static constexpr bool kHardSwish = true;
    static Vec hardSwish(Vec v) { return FloatOpsAvx2::hardSwish(v); }
    static void store(float* p, Vec v, int32_t lanes) {
        if (lanes == kLanes) {
            _mm256_storeu_ps(p, v);
            return;
        }
        storeTail(p, v, lanes);
    }
    // A row tail (7 of a 7x7 map's lanes, 6 of a 14x14 one's) in 128-bit pieces
    // (load_partial_avx2.h; conv_bench regnet_g8 7x7x440 and 14x14x208). Out of
    // line, so that the tiles' code stays as short as with whole vectors only
    // (conv_bench mobilenetv3_stem_3x3s2_224x224x3).
    [[gnu::noinline]] static void storeTail(float* p, Vec v, int32_t lanes) {
        storePartialFloat8(p, v, lanes);
    }
    // The channel-lane tiles' stores: their widths are constants of the tile, so
    // that the pieces fold inline.
    static inline __attribute__((always_inline)) void storeInline(float* p, Vec v, int32_t lanes) {
        if (lanes == kLanes) {
            _mm256_storeu_ps(p, v);
            return;
        }
        storePartialFloat8(p, v, lanes);
    }
    // v[j] lane l <- v[l] lane j (8 x 8).
    static inline __attribute__((always_inline)) void transpose(Vec (&v)[kLanes]) {
        transpose_avx2::transpose8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    }
    static void copyStride2(float* dst, const float* src, int32_t n) {
        copyStride2Avx2(dst, src, n);
    }
    static void loadPhases(const float* p, Vec& even, Vec& odd) {
        const Vec a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
        const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
        even = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), order);
        odd = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), order);
    }
    using Mask = __m256;
    static Mask laneMask(int32_t lo, int32_t hi) {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i below = _mm256_cmpgt_epi32(_mm256_set1_epi32(lo), lane);
        return _mm256_castsi256_ps(
            _mm256_andnot_si256(below, _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), lane)));
    }
    static Vec keep(Vec v, Mask m) { return _mm256_and_ps(v, m); }
};

}  // namespace

void runJob(const GroupedDirectJob& job, int32_t begin, int32_t end, void* work) {
    groupedDirectRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::grouped_direct_avx2
