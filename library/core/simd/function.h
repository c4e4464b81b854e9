// Single-precision math kernels over contiguous float32 arrays: cosine,
// exponential, natural logarithm, sine and square root. The AVX2 and SSE2
// variants evaluate the vector approximations of vector_math_avx2.h and
// vector_math_sse2.h; the portable variant calls the C library per element.
//
// Kernel objects are stateless and immutable: any number of threads may call one
// object at once on disjoint outputs.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"

namespace nodra::core::simd {

class Function {
public:
    virtual ~Function();
    // out[i] = f(in[i]) for i in [0, n). out may be in; no other overlap.
    virtual void apply(float* out, const float* in, int32_t n) const = 0;
};

// Numbering shared with the unary function tensor operations.
enum class FunctionKind : int32_t { Exp = 0, Log = 1, Sqrt = 2, Sin = 3, Cos = 4 };

// The family's levels, best first: AVX2, SSE2, NOSIMD. Each factory builds its
// level's float32 kernel of the function.
using FunctionFactory = std::shared_ptr<Function> (*)(FunctionKind kind);
const KernelTable<FunctionFactory>& functionKernelTable();

// Creation, one per function: the first admitted row's kernel of
// functionKernelTable() (AVX2, SSE2, then the portable one; never empty). float32
// only; the context is not used.
#define NODRA_DECLARE_FUNCTION_CREATOR(Name)                            \
    struct Name {                                                       \
        static std::shared_ptr<Function> create(KernelContext context); \
    }

NODRA_DECLARE_FUNCTION_CREATOR(FunctionCos);
NODRA_DECLARE_FUNCTION_CREATOR(FunctionExp);
NODRA_DECLARE_FUNCTION_CREATOR(FunctionLog);
NODRA_DECLARE_FUNCTION_CREATOR(FunctionSin);
NODRA_DECLARE_FUNCTION_CREATOR(FunctionSqrt);

#undef NODRA_DECLARE_FUNCTION_CREATOR

}  // namespace nodra::core::simd
