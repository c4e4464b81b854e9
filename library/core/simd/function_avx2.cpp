// 256-bit loops of the unary math kernels: blocks of 8 with unaligned loads and
// stores, the last 1..7 elements as one masked block (nothing past n is touched).
#include <immintrin.h>

#include "core/simd/function_kernels.h"
#include "core/simd/vector_math_avx2.h"

namespace nodra::core::simd::function_avx2 {
namespace {

struct Exp {
    static __m256 f(__m256 x) { return vector_math_avx2::vectorExp(x); }
};
struct Log {
    static __m256 f(__m256 x) { return vector_math_avx2::vectorLog(x); }
};
struct Sqrt {
    static __m256 f(__m256 x) { return _mm256_sqrt_ps(x); }
};
struct Sin {
    static __m256 f(__m256 x) { return vector_math_avx2::vectorSin(x); }
};
struct Cos {
    static __m256 f(__m256 x) { return vector_math_avx2::vectorCos(x); }
};

template <typename F>
void applyLoop(float* out, const float* in, int32_t n) {
    const int32_t m = n & ~7;
    for (int32_t i = 0; i < m; i += 8) {
        _mm256_storeu_ps(out + i, F::f(_mm256_loadu_ps(in + i)));
    }
    if (m < n) {
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - m), lanes);
        _mm256_maskstore_ps(out + m, mask, F::f(_mm256_maskload_ps(in + m, mask)));
    }
}

// Indexed by FunctionKind.
constexpr FunctionLoop kLoops[] = {&applyLoop<Exp>, &applyLoop<Log>, &applyLoop<Sqrt>,
                                   &applyLoop<Sin>, &applyLoop<Cos>};

}  // namespace

FunctionLoop functionLoop(FunctionKind kind) {
    return kLoops[static_cast<int32_t>(kind)];
}

}  // namespace nodra::core::simd::function_avx2
