// Inside of the layer normalization family: the row functions of each core, in the
// instruction-set units layer_norm_avx512.cpp, layer_norm_avx2.cpp,
// layer_norm_sse2.cpp and in the portable layer_norm_nosimd.cpp. Plain functions on
// raw pointers, so those units instantiate no shared template code. Call a vector
// core's functions only when the processor admits its level.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

// rowSums: sum and square sum of x[j] - shift over x[0 .. n), n >= 1, gathered in
// the core's manner (float32 lanes for the vector cores, widened at the end).
// writeRow: y[j] = (x[j] - mean) * scale[j] * inv, plus bias[j] when bias is not
// null, for j in [0, n), reading and writing nothing outside the n elements.
#define NODRA_LAYERNORM_CORE_FUNCTIONS                                                   \
    void rowSums(const float* x, uint32_t n, float shift, double* sum, double* squares); \
    void writeRow(float* y, const float* x, uint32_t n, float mean, float inv,           \
                  const float* scale, const float* bias);

namespace layer_norm_avx512 {
NODRA_LAYERNORM_CORE_FUNCTIONS
// rowSums4: the rowSums of the rows x + r * stride, r < 4 (shift shifts[r], into
// sums[r] and squares[r]), with the values of four rowSums calls.
void rowSums4(const float* x, uint64_t stride, uint32_t n, const float* shifts, double* sums,
              double* squares);
}
namespace layer_norm_avx2 {
NODRA_LAYERNORM_CORE_FUNCTIONS
}
namespace layer_norm_sse2 {
NODRA_LAYERNORM_CORE_FUNCTIONS
}
namespace layer_norm_nosimd {
NODRA_LAYERNORM_CORE_FUNCTIONS
}

#undef NODRA_LAYERNORM_CORE_FUNCTIONS

}  // namespace nodra::core::simd
