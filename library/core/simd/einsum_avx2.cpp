// Einsum with AVX2: eight neighbouring output elements at a time, operand values
// fetched by masked gathers on 64-bit offsets; lanes at or past the end of the
// range read nothing and are not stored.
#include <immintrin.h>

#include "core/simd/einsum_body.h"

namespace nodra::core::simd::einsum_avx2 {
namespace {

// Lane i set when i < n.
inline __m256i einsumLaneMask(int32_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

struct EinsumAvx2Ops {
    using F = __m256;
    static constexpr int64_t kLanes = 8;

    static F zero() { return _mm256_setzero_ps(); }
    static F gather(const float* p, const int64_t* offsets, int64_t add, int32_t n) {
        const __m256i shift = _mm256_set1_epi64x(add);
        const __m256i low =
            _mm256_add_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets)), shift);
        const __m256i high = _mm256_add_epi64(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + 4)), shift);
        if (n == 8) {
            return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_i64gather_ps(p, low, 4)),
                                        _mm256_i64gather_ps(p, high, 4), 1);
        }
        // Lanes past the range are masked off and never read.
        const __m256 mask = _mm256_castsi256_ps(einsumLaneMask(n));
        const __m128 lo =
            _mm256_mask_i64gather_ps(_mm_setzero_ps(), p, low, _mm256_castps256_ps128(mask), 4);
        const __m128 hi =
            _mm256_mask_i64gather_ps(_mm_setzero_ps(), p, high, _mm256_extractf128_ps(mask, 1), 4);
        return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static void store(float* p, F v, int32_t n) {
        if (n == 8) {
            _mm256_storeu_ps(p, v);
        } else {
            _mm256_maskstore_ps(p, einsumLaneMask(n), v);
        }
    }
};

}  // namespace

void evaluateRange(const EinsumRange& plan, EinsumScratch scratch, float* out, int64_t first,
                   int64_t last) {
    einsumEvaluateRange<EinsumAvx2Ops>(plan, scratch, out, first, last);
}

}  // namespace nodra::core::simd::einsum_avx2
