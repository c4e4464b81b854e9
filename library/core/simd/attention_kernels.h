// What the attention family hands its cores: the row operations on a score tile
// of `rows` rows of `width` floats (row stride `width`), in the instruction-set
// units attention_avx512.cpp, attention_avx2.cpp and attention_sse2.cpp (their
// loops in attention_body.h) and in the portable attention_nosimd.cpp. Plain functions on
// raw pointers; call a vector core's functions only when its level is admitted.
//
// softmaxRows: each row becomes its softmax, in place.
// streamRows: one key block of the streaming softmax. For row i with running
//   maximum runMax[i] and running sum runSum[i] (-inf and 0 before the first
//   block): newMax = max(runMax, row maximum), c = exp(runMax - newMax) * runSum,
//   the row becomes exp(x - newMax) / d with d = c + the sum of those
//   exponentials, rescale[i] = c / d, runMax = newMax and runSum = d.
// blendRows: out[i][x] = out[i][x] * rescale[i] + add[i][x] (out and add with row
//   stride `width`).
//
// The vector cores take row maxima from -FLT_MAX and clamp the exponential's
// argument to [-85, 85]: a row whose scores are all -inf gets equal weights. The
// portable core reads -inf as -FLT_MAX, which gives the same equal weights there
// and exactly 0 for a -inf score in a row with finite ones.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

#define NODRA_ATTENTION_CORE_ROUTINES                                                    \
    void softmaxRows(float* s, int64_t rows, int64_t width);                             \
    void streamRows(float* s, int64_t rows, int64_t width, float* runMax, float* runSum, \
                    float* rescale);                                                     \
    void blendRows(float* out, const float* add, int64_t rows, int64_t width, const float* rescale);

// product (the cores that compute their tile products themselves, AVX-512):
//   C[i][j] = alpha * (the sum over k of A(i, k) * B[k][j]) for i < rows and
//   j < cols, A(i, k) at a[i * aRow + k * aCol], B[k][j] at b[k * ldb + j] and
//   C[i][j] at c[i * ldc + j]; the sums in increasing k, one fused multiply-add
//   per step, so an element's bits do not depend on the other rows or columns.
namespace attention_avx512 {
constexpr int64_t kLanes = 16;
NODRA_ATTENTION_CORE_ROUTINES
void product(const float* a, int64_t aRow, int64_t aCol, const float* b, int64_t ldb, float* c,
             int64_t ldc, int64_t rows, int64_t cols, int64_t depth, float alpha);
}  // namespace attention_avx512
namespace attention_avx2 {
constexpr int64_t kLanes = 8;
NODRA_ATTENTION_CORE_ROUTINES
}  // namespace attention_avx2
namespace attention_sse2 {
constexpr int64_t kLanes = 4;
NODRA_ATTENTION_CORE_ROUTINES
}  // namespace attention_sse2
namespace attention_nosimd {
constexpr int64_t kLanes = 1;
NODRA_ATTENTION_CORE_ROUTINES
}  // namespace attention_nosimd

#undef NODRA_ATTENTION_CORE_ROUTINES

}  // namespace nodra::core::simd
