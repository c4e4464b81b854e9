// Gelu with AVX-512: sixteen lanes of the AVX2 level's computation
// (FloatOpsAvx512::gelu, the product's epilogue uses it too) in
// activation_loop_avx512.h's loop.
#include <immintrin.h>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_loop_avx512.h"
#include "core/simd/float_ops_avx512.h"

namespace nodra::core::simd::activation_avx512 {

void applyGelu(float* data, int32_t count) {
    forEachVector(data, count, [](__m512 x) { return FloatOpsAvx512::gelu(x); });
}

}  // namespace nodra::core::simd::activation_avx512
