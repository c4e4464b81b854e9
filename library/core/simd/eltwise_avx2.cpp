// 256-bit loops of the two-operand element-wise kernels (AVX and AVX2, no FMA).
// Whole blocks of 8 use unaligned loads and stores; the last 1..7 elements are one
// masked block, so no element past n is read or written.
#include <immintrin.h>

#include "core/simd/eltwise_kernels.h"

namespace nodra::core::simd::eltwise_avx2 {
namespace {

// The packed minimum and maximum return their second source when either source
// is NaN or when both compare equal; x is always the first source.
struct Add {
    static __m256 op(__m256 x, __m256 y) { return _mm256_add_ps(x, y); }
};
struct Sub {
    static __m256 op(__m256 x, __m256 y) { return _mm256_sub_ps(x, y); }
};
struct Div {
    static __m256 op(__m256 x, __m256 y) { return _mm256_div_ps(x, y); }
};
struct Mul {
    static __m256 op(__m256 x, __m256 y) { return _mm256_mul_ps(x, y); }
};
struct Min {
    static __m256 op(__m256 x, __m256 y) { return _mm256_min_ps(x, y); }
};
struct Max {
    static __m256 op(__m256 x, __m256 y) { return _mm256_max_ps(x, y); }
};

// Lane i is active when i < r (r in 1..7).
inline __m256i tailMask(int32_t r) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(r), lanes);
}

template <typename Op>
void applyArrays(float* out, const float* a, const float* b, int32_t n) {
    const int32_t m = n & ~7;
    for (int32_t i = 0; i < m; i += 8) {
        _mm256_storeu_ps(out + i, Op::op(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    }
    if (m < n) {
        const __m256i mask = tailMask(n - m);
        const __m256 x = _mm256_maskload_ps(a + m, mask);
        const __m256 y = _mm256_maskload_ps(b + m, mask);
        _mm256_maskstore_ps(out + m, mask, Op::op(x, y));
    }
}

template <typename Op>
void applyScalarFirst(float* out, float s, const float* b, int32_t n) {
    const __m256 x = _mm256_set1_ps(s);
    const int32_t m = n & ~7;
    for (int32_t i = 0; i < m; i += 8) {
        _mm256_storeu_ps(out + i, Op::op(x, _mm256_loadu_ps(b + i)));
    }
    if (m < n) {
        const __m256i mask = tailMask(n - m);
        _mm256_maskstore_ps(out + m, mask, Op::op(x, _mm256_maskload_ps(b + m, mask)));
    }
}

template <typename Op>
void applyScalarSecond(float* out, const float* a, float s, int32_t n) {
    const __m256 y = _mm256_set1_ps(s);
    const int32_t m = n & ~7;
    for (int32_t i = 0; i < m; i += 8) {
        _mm256_storeu_ps(out + i, Op::op(_mm256_loadu_ps(a + i), y));
    }
    if (m < n) {
        const __m256i mask = tailMask(n - m);
        _mm256_maskstore_ps(out + m, mask, Op::op(_mm256_maskload_ps(a + m, mask), y));
    }
}

template <typename Op>
constexpr EltwiseLoops loopsOf() {
    return EltwiseLoops{&applyArrays<Op>, &applyScalarFirst<Op>, &applyScalarSecond<Op>};
}

// Indexed by EltwiseKind.
constexpr EltwiseLoops kLoops[] = {loopsOf<Add>(), loopsOf<Sub>(), loopsOf<Div>(),
                                   loopsOf<Mul>(), loopsOf<Min>(), loopsOf<Max>()};

}  // namespace

const EltwiseLoops& eltwiseLoops(EltwiseKind kind) {
    return kLoops[static_cast<int32_t>(kind)];
}

}  // namespace nodra::core::simd::eltwise_avx2
