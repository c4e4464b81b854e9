// The portable transposed-convolution product: one result row of a block of 8
// columns at a time with 8 scalar sums, multiply then add.
#include "core/simd/deconvolution_kernels.h"

namespace nodra::core::simd::deconvolution_nosimd {

void multiplyPanel(float* result, const float* weights, const float* columns, int32_t rows,
                   int32_t depth, int32_t width) {
    const auto stride = static_cast<int64_t>(depth);
    const auto w = static_cast<int64_t>(width);
    for (int64_t j = 0; j < w; j += kDeconvBlock) {
        for (int32_t r = 0; r < rows; ++r) {
            const float* weight = weights + r * stride;
            float sums[kDeconvBlock] = {};
            for (int64_t c = 0; c < stride; ++c) {
                const float* col = columns + c * w + j;
                for (int32_t k = 0; k < kDeconvBlock; ++k) sums[k] += weight[c] * col[k];
            }
            for (int32_t k = 0; k < kDeconvBlock; ++k) result[r * w + j + k] = sums[k];
        }
    }
}

}  // namespace nodra::core::simd::deconvolution_nosimd
