// The transposed-convolution product with AVX2 and fused multiply-add: each result
// row is one 8-lane register per block of 8 columns; tiles of 4 rows by 3 blocks
// broadcast each weight once into three column registers (12 accumulators), the
// column and row remainders take smaller tiles of the same loop.
#include <immintrin.h>

#include "core/simd/deconvolution_kernels.h"

namespace nodra::core::simd::deconvolution_avx2 {
namespace {

template <int Rows, int Blocks>
inline void deconvTileAvx2(float* result, const float* weights, const float* columns, int64_t depth,
                           int64_t width) {
    __m256 acc[Rows][Blocks];
#pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 3
        for (int b = 0; b < Blocks; ++b) acc[r][b] = _mm256_setzero_ps();
    }
    for (int64_t c = 0; c < depth; ++c) {
        __m256 x[Blocks];
#pragma GCC unroll 3
        for (int b = 0; b < Blocks; ++b) x[b] = _mm256_load_ps(columns + c * width + 8 * b);
#pragma GCC unroll 4
        for (int r = 0; r < Rows; ++r) {
            const __m256 w = _mm256_broadcast_ss(weights + r * depth + c);
#pragma GCC unroll 3
            for (int b = 0; b < Blocks; ++b) acc[r][b] = _mm256_fmadd_ps(w, x[b], acc[r][b]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 3
        for (int b = 0; b < Blocks; ++b) _mm256_store_ps(result + r * width + 8 * b, acc[r][b]);
    }
}

// One band of Rows rows over every column of the panel.
template <int Rows>
inline void deconvBandAvx2(float* result, const float* weights, const float* columns, int64_t depth,
                           int64_t width) {
    int64_t j = 0;
    for (; j + 24 <= width; j += 24) {
        deconvTileAvx2<Rows, 3>(result + j, weights, columns + j, depth, width);
    }
    if (width - j == 16) {
        deconvTileAvx2<Rows, 2>(result + j, weights, columns + j, depth, width);
    } else if (width - j == 8) {
        deconvTileAvx2<Rows, 1>(result + j, weights, columns + j, depth, width);
    }
}

}  // namespace

void multiplyPanel(float* result, const float* weights, const float* columns, int32_t rows,
                   int32_t depth, int32_t width) {
    const auto d = static_cast<int64_t>(depth);
    const auto w = static_cast<int64_t>(width);
    int32_t r = 0;
    for (; r + 4 <= rows; r += 4) deconvBandAvx2<4>(result + r * w, weights + r * d, columns, d, w);
    for (; r < rows; ++r) deconvBandAvx2<1>(result + r * w, weights + r * d, columns, d, w);
}

}  // namespace nodra::core::simd::deconvolution_avx2
