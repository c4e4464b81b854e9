// Portable einsum: one output element at a time.
#include "core/simd/einsum_body.h"

namespace nodra::core::simd::einsum_nosimd {
namespace {

// With one lane every group holds exactly one output, so n is 1 in each call and can be ignored.
struct EinsumScalarOps {
    using F = float;
    static constexpr int64_t kLanes = 1;

    static F zero() { return 0.0f; }
    static F gather(const float* p, const int64_t* offsets, int64_t add, int32_t /*n*/) {
        // offsets[0] comes from the output indices and add from the summation indices; together
        // they select the element.
        return p[offsets[0] + add];
    }
    static F mul(F a, F b) { return a * b; }
    static F add(F a, F b) { return a + b; }
    static void store(float* p, F v, int32_t /*n*/) { *p = v; }
};

}  // namespace

void evaluateRange(const EinsumRange& plan, EinsumScratch scratch, float* out, int64_t first,
                   int64_t last) {
    einsumEvaluateRange<EinsumScalarOps>(plan, scratch, out, first, last);
}

}  // namespace nodra::core::simd::einsum_nosimd
