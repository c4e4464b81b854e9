// Portable positional PRelu: element by element over the part of each block that
// lies inside the slope's extent; everything else is left as it was.
#include "core/simd/activation_prelu_body.h"
#include "core/simd/activation_prelu_kernels.h"

namespace nodra::core::simd::prelu_nosimd {
namespace {

struct Ops {
    static constexpr bool kVector = false;
    // Negative values times the slope; 0, -0, positive values and NaN unchanged.
    static float rule(float v, float slope) { return v < 0.0f ? v * slope : v; }
};

}  // namespace

NODRA_DEFINE_PRELU_KERNELS(Ops)

}  // namespace nodra::core::simd::prelu_nosimd
