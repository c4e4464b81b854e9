// 128-bit loops of the unary math kernels: two independent 4-lane blocks per
// iteration, then one 4-lane block, then the last 1..3 elements through a
// zero-filled temporary.
#include <emmintrin.h>

#include "core/simd/function_kernels.h"
#include "core/simd/vector_math_sse2.h"

namespace nodra::core::simd::function_sse2 {
namespace {

// kRounds tells applyLoop whether the whole loop must run inside a round-to-nearest scope. The
// flag sits beside f so that the two are changed together.
struct Exp {
    static constexpr bool kRounds = true;
    static __m128 f(__m128 x) { return vector_math_sse2::vectorExp(x); }
};
struct Log {
    static constexpr bool kRounds = false;
    static __m128 f(__m128 x) { return vector_math_sse2::vectorLog(x); }
};
struct Sqrt {
    static constexpr bool kRounds = false;
    static __m128 f(__m128 x) { return _mm_sqrt_ps(x); }
};
struct Sin {
    static constexpr bool kRounds = true;
    static __m128 f(__m128 x) { return vector_math_sse2::vectorSin(x); }
};
struct Cos {
    static constexpr bool kRounds = true;
    static __m128 f(__m128 x) { return vector_math_sse2::vectorCos(x); }
};

template <typename F>
void loop(float* out, const float* in, int32_t n) {
    // Both bounds round n down to a multiple, of 8 and of 4. For n = 15, m8 is 8 and m4 is 12: one
    // double block, one single block at 8, then three elements from 12.
    const int32_t m8 = n & ~7;
    const int32_t m4 = n & ~3;
    for (int32_t i = 0; i < m8; i += 8) {
        // Both blocks are loaded and evaluated before either store, so out may equal in.
        const __m128 lo = F::f(_mm_loadu_ps(in + i));
        const __m128 hi = F::f(_mm_loadu_ps(in + i + 4));
        _mm_storeu_ps(out + i, lo);
        _mm_storeu_ps(out + i + 4, hi);
    }
    // m4 - m8 is either 0 or 4, so one test replaces a loop.
    if (m8 < m4) {
        _mm_storeu_ps(out + m8, F::f(_mm_loadu_ps(in + m8)));
    }
    if (m4 < n) {
        const int32_t r = n - m4;
        // The unused lanes hold 0 and go through f as well; their results are dropped, as just r
        // lanes are copied back.
        alignas(16) float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int32_t i = 0; i < r; ++i) {
            lanes[i] = in[m4 + i];
        }
        _mm_store_ps(lanes, F::f(_mm_load_ps(lanes)));
        for (int32_t i = 0; i < r; ++i) {
            out[m4 + i] = lanes[i];
        }
    }
}

template <typename F>
void applyLoop(float* out, const float* in, int32_t n) {
    // The scope object spans the whole loop, so the rounding mode is switched once per call and
    // not per block; its destructor restores the caller's mode. The other functions run under
    // whatever mode the caller has set.
    if (F::kRounds) {
        const vector_math_sse2::RoundToNearestScope rounding;
        loop<F>(out, in, n);
    } else {
        loop<F>(out, in, n);
    }
}

// Indexed by FunctionKind.
constexpr FunctionLoop kLoops[] = {&applyLoop<Exp>, &applyLoop<Log>, &applyLoop<Sqrt>,
                                   &applyLoop<Sin>, &applyLoop<Cos>};

}  // namespace

FunctionLoop functionLoop(FunctionKind kind) {
    // The index is not checked: kLoops has to keep the order of the FunctionKind values 0 to 4.
    return kLoops[static_cast<int32_t>(kind)];
}

}  // namespace nodra::core::simd::function_sse2
