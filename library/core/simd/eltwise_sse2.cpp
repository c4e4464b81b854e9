// 128-bit loops of the two-operand element-wise kernels. Whole blocks of 4 use
// unaligned loads and stores; the last 1..3 elements are read into a zero-filled
// vector, combined on all lanes and copied out one by one.
#include <emmintrin.h>

#include "core/simd/eltwise_kernels.h"
#include "core/simd/load_partial.h"

namespace nodra::core::simd::eltwise_sse2 {
namespace {

// The packed minimum and maximum return their second source when either source
// is NaN or when both compare equal; x is always the first source.
struct Add {
    static __m128 op(__m128 x, __m128 y) { return _mm_add_ps(x, y); }
};
struct Sub {
    static __m128 op(__m128 x, __m128 y) { return _mm_sub_ps(x, y); }
};
struct Div {
    static __m128 op(__m128 x, __m128 y) { return _mm_div_ps(x, y); }
};
struct Mul {
    static __m128 op(__m128 x, __m128 y) { return _mm_mul_ps(x, y); }
};
struct Min {
    static __m128 op(__m128 x, __m128 y) { return _mm_min_ps(x, y); }
};
struct Max {
    static __m128 op(__m128 x, __m128 y) { return _mm_max_ps(x, y); }
};

inline void storeFirst(float* out, __m128 v, int32_t r) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    for (int32_t i = 0; i < r; ++i) {
        out[i] = lanes[i];
    }
}

template <typename Op>
void applyArrays(float* out, const float* a, const float* b, int32_t n) {
    const int32_t m = n & ~3;
    for (int32_t i = 0; i < m; i += 4) {
        _mm_storeu_ps(out + i, Op::op(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    }
    if (m < n) {
        const int32_t r = n - m;
        storeFirst(out + m,
                   Op::op(loadPartialFloat4(a + m, r, 0.0f), loadPartialFloat4(b + m, r, 0.0f)), r);
    }
}

template <typename Op>
void applyScalarFirst(float* out, float s, const float* b, int32_t n) {
    const __m128 x = _mm_set1_ps(s);
    const int32_t m = n & ~3;
    for (int32_t i = 0; i < m; i += 4) {
        _mm_storeu_ps(out + i, Op::op(x, _mm_loadu_ps(b + i)));
    }
    if (m < n) {
        const int32_t r = n - m;
        storeFirst(out + m, Op::op(x, loadPartialFloat4(b + m, r, 0.0f)), r);
    }
}

template <typename Op>
void applyScalarSecond(float* out, const float* a, float s, int32_t n) {
    const __m128 y = _mm_set1_ps(s);
    const int32_t m = n & ~3;
    for (int32_t i = 0; i < m; i += 4) {
        _mm_storeu_ps(out + i, Op::op(_mm_loadu_ps(a + i), y));
    }
    if (m < n) {
        const int32_t r = n - m;
        storeFirst(out + m, Op::op(loadPartialFloat4(a + m, r, 0.0f), y), r);
    }
}

template <typename Op>
constexpr EltwiseLoops loopsOf() {
    return EltwiseLoops{&applyArrays<Op>, &applyScalarFirst<Op>, &applyScalarSecond<Op>,
                        &planesScalarFirstByRows<applyScalarFirst<Op>>,
                        &planesScalarSecondByRows<applyScalarSecond<Op>>};
}

// Indexed by EltwiseKind.
constexpr EltwiseLoops kLoops[] = {loopsOf<Add>(), loopsOf<Sub>(), loopsOf<Div>(),
                                   loopsOf<Mul>(), loopsOf<Min>(), loopsOf<Max>()};

}  // namespace

const EltwiseLoops& eltwiseLoops(EltwiseKind kind) {
    return kLoops[static_cast<int32_t>(kind)];
}

}  // namespace nodra::core::simd::eltwise_sse2
