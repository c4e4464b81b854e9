// The AVX-512 grouped direct core: tiles of 8 output channels by up to 3 vectors of
// 16 positions (24 of the 32 registers as accumulators), fused multiply-adds,
// masked stores of row tails.
#include <immintrin.h>

#include "core/simd/conv_grouped_direct_body.h"
#include "core/simd/stride2_copy_avx512.h"

namespace nodra::core::simd::grouped_direct_avx512 {
namespace {

struct Ops {
    static constexpr int32_t kBlock = grouped_direct_avx512::kBlock;
    static constexpr int32_t kLanes = grouped_direct_avx512::kLanes;
    using Vec = __m512;
    static Vec zero() { return _mm512_setzero_ps(); }
    static Vec load(const float* p) { return _mm512_loadu_ps(p); }
    static Vec broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static Vec fma(Vec x, Vec w, Vec acc) { return _mm512_fmadd_ps(x, w, acc); }
    static void store(float* p, Vec v, int32_t lanes) {
        _mm512_mask_storeu_ps(p, laneMask16(lanes), v);
    }
    static void copyStride2(float* dst, const float* src, int32_t n) {
        copyStride2Avx512(dst, src, n);
    }
    static Vec loadEven(const float* p) {
        const __m512i even =
            _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        return _mm512_permutex2var_ps(_mm512_loadu_ps(p), even, _mm512_loadu_ps(p + 16));
    }
    static Vec keep(Vec v, int32_t lo, int32_t hi) {
        const __mmask16 inside = static_cast<__mmask16>(laneMask16(hi) & ~laneMask16(lo));
        return _mm512_maskz_mov_ps(inside, v);
    }
};

}  // namespace

void runJob(const GroupedDirectJob& job, int32_t begin, int32_t end, void* work) {
    groupedDirectRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::grouped_direct_avx512
