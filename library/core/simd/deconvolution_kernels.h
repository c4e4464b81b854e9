// The product of the transposed-convolution kernel, one per instruction set
// (deconvolution_avx2.cpp, deconvolution_sse2.cpp, deconvolution_nosimd.cpp), over
// a panel of `width` columns (a multiple of 8: several blocks of 8 side by side):
//   result[r * width + j] = sum over c in [0, depth), ascending from 0, of
//                           weights[r * depth + c] * columns[c * width + j]
// for r in [0, rows), j in [0, width). Every sum starts from 0 and runs in the same
// order whatever the tiling, so a column's value does not depend on its panel. The
// AVX2 core fuses multiply and add; the others round the product first. Columns and
// result are 32-byte aligned. Call a vector core only when the processor admits its
// level.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

// Columns per block of the transposed-convolution kernel.
constexpr int32_t kDeconvBlock = 8;

#define NODRA_DECONVOLUTION_CORE_FUNCTIONS                                                      \
    void multiplyPanel(float* result, const float* weights, const float* columns, int32_t rows, \
                       int32_t depth, int32_t width);

namespace deconvolution_avx2 {
NODRA_DECONVOLUTION_CORE_FUNCTIONS
}
namespace deconvolution_sse2 {
NODRA_DECONVOLUTION_CORE_FUNCTIONS
}
namespace deconvolution_nosimd {
NODRA_DECONVOLUTION_CORE_FUNCTIONS
}

#undef NODRA_DECONVOLUTION_CORE_FUNCTIONS

}  // namespace nodra::core::simd
