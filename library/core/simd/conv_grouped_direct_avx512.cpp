// The AVX-512 grouped direct core: tiles of 8 output channels by up to 3 vectors of
// 16 positions (24 of the 32 registers as accumulators), fused multiply-adds,
// HardSwish's inline form in the stores, masked stores of row tails.
#include <immintrin.h>

#include "core/simd/conv_grouped_direct_body.h"
#include "core/simd/float_ops_avx512.h"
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
    static constexpr bool kHardSwish = true;
    static Vec hardSwish(Vec v) { return FloatOpsAvx512::hardSwish(v); }
    static void store(float* p, Vec v, int32_t lanes) {
        _mm512_mask_storeu_ps(p, laneMask16(lanes), v);
    }
    static void storeInline(float* p, Vec v, int32_t lanes) { store(p, v, lanes); }
    // v[j] lane l <- v[l] lane j (16 x 16), through two blocks on the stack.
    static void transpose(Vec (&v)[kLanes]) {
        alignas(64) float rows[kLanes * kLanes], columns[kLanes * kLanes];
        for (int32_t i = 0; i < kLanes; ++i) _mm512_store_ps(rows + i * kLanes, v[i]);
        for (int32_t j = 0; j < kLanes; ++j) {
            for (int32_t l = 0; l < kLanes; ++l) columns[j * kLanes + l] = rows[l * kLanes + j];
        }
        for (int32_t j = 0; j < kLanes; ++j) v[j] = _mm512_load_ps(columns + j * kLanes);
    }
    static void copyStride2(float* dst, const float* src, int32_t n) {
        copyStride2Avx512(dst, src, n);
    }
    static void loadPhases(const float* p, Vec& even, Vec& odd) {
        const Vec a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 16);
        even = _mm512_permutex2var_ps(
            a, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), b);
        odd = _mm512_permutex2var_ps(
            a, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), b);
    }
    using Mask = __mmask16;
    static Mask laneMask(int32_t lo, int32_t hi) {
        return static_cast<__mmask16>(laneMask16(hi) & ~laneMask16(lo));
    }
    static Vec keep(Vec v, Mask m) { return _mm512_maskz_mov_ps(m, v); }
};

}  // namespace

void runJob(const GroupedDirectJob& job, int32_t begin, int32_t end, void* work) {
    groupedDirectRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::grouped_direct_avx512
