// Portable loops of the unary math kernels: the C library's single-precision
// functions, one element at a time.
#include <cmath>

#include "core/simd/function_kernels.h"

namespace nodra::core::simd::function_nosimd {
namespace {

struct Exp {
    static float f(float x) { return expf(x); }
};
struct Log {
    static float f(float x) { return logf(x); }
};
struct Sqrt {
    static float f(float x) { return sqrtf(x); }
};
struct Sin {
    static float f(float x) { return sinf(x); }
};
struct Cos {
    static float f(float x) { return cosf(x); }
};

template <typename F>
void applyLoop(float* out, const float* in, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        out[i] = F::f(in[i]);
    }
}

// Indexed by FunctionKind.
constexpr FunctionLoop kLoops[] = {&applyLoop<Exp>, &applyLoop<Log>, &applyLoop<Sqrt>,
                                   &applyLoop<Sin>, &applyLoop<Cos>};

}  // namespace

FunctionLoop functionLoop(FunctionKind kind) {
    return kLoops[static_cast<int32_t>(kind)];
}

}  // namespace nodra::core::simd::function_nosimd
