// The SSE2 grouped direct core: tiles of 4 output channels by up to 3 vectors of 4
// positions (12 accumulators), a multiply then an add per product; row tails
// stored lane by lane.
#include <emmintrin.h>
#include <xmmintrin.h>

#include "core/simd/conv_grouped_direct_body.h"

namespace nodra::core::simd::grouped_direct_sse2 {
namespace {

struct Ops {
    static constexpr int32_t kBlock = grouped_direct_sse2::kBlock;
    static constexpr int32_t kLanes = grouped_direct_sse2::kLanes;
    // No fused multiply-add: HardSwish runs as its own pass.
    static constexpr bool kHardSwish = false;
    using Vec = __m128;
    static Vec zero() { return _mm_setzero_ps(); }
    static Vec load(const float* p) { return _mm_loadu_ps(p); }
    static Vec broadcast(const float* p) { return _mm_set1_ps(*p); }
    static Vec fma(Vec x, Vec w, Vec acc) { return _mm_add_ps(acc, _mm_mul_ps(x, w)); }
    static void store(float* p, Vec v, int32_t lanes) {
        if (lanes == kLanes) {
            _mm_storeu_ps(p, v);
            return;
        }
        alignas(16) float values[kLanes];
        _mm_store_ps(values, v);
        for (int32_t l = 0; l < lanes; ++l) p[l] = values[l];
    }
    static void storeInline(float* p, Vec v, int32_t lanes) { store(p, v, lanes); }
    // v[j] lane l <- v[l] lane j (4 x 4).
    static void transpose(Vec (&v)[kLanes]) { _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]); }
    static void copyStride2(float* dst, const float* src, int32_t n) {
        groupedDirectCopyStride2(dst, src, n);
    }
    static void loadPhases(const float* p, Vec& even, Vec& odd) {
        const Vec a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
        even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
    using Mask = __m128;
    static Mask laneMask(int32_t lo, int32_t hi) {
        const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
        return _mm_castsi128_ps(_mm_andnot_si128(_mm_cmpgt_epi32(_mm_set1_epi32(lo), lane),
                                                 _mm_cmpgt_epi32(_mm_set1_epi32(hi), lane)));
    }
    static Vec keep(Vec v, Mask m) { return _mm_and_ps(v, m); }
};

}  // namespace

void runJob(const GroupedDirectJob& job, int32_t begin, int32_t end, void* work) {
    groupedDirectRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::grouped_direct_sse2
