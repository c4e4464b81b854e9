// Raw loops of the unary math kernels, one set per instruction-set level, each in
// its own translation unit (function_avx2.cpp, function_sse2.cpp,
// function_nosimd.cpp). The kernel classes of function.cpp call them; only call a
// level's loops when the processor admits that level.
#pragma once

#include <cstdint>

#include "core/simd/function.h"

namespace nodra::core::simd {

// out[i] = f(in[i]) for i in [0, n); out may be the same array as in.
using FunctionLoop = void (*)(float* out, const float* in, int32_t n);

namespace function_avx2 {
FunctionLoop functionLoop(FunctionKind kind);
}
namespace function_sse2 {
// The exp, cos and sine loops run with round-to-nearest in the SSE control
// register and give the caller's rounding control back when they return.
FunctionLoop functionLoop(FunctionKind kind);
}  // namespace function_sse2
namespace function_nosimd {
FunctionLoop functionLoop(FunctionKind kind);
}

}  // namespace nodra::core::simd
