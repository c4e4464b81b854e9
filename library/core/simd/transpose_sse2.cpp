// Transpose strips with SSE2: 4 x 4 blocks by shuffles, short columns through
// partial loads that read only the valid elements, short rows stored lane by
// lane.
#include <emmintrin.h>

#include "core/simd/load_partial.h"
#include "core/simd/transpose_tile.h"

namespace nodra::core::simd::transpose_sse2 {
namespace {

// Transposes `rows` (1..4) source rows of `cols` (1..4) columns at s into `cols`
// destination rows of `rows` elements at d.
inline void moveBlock(float* d, const float* s, size_t rows, size_t cols, size_t srcStep,
                      size_t dstStep) {
    const __m128 zero = _mm_setzero_ps();
    __m128 r[4] = {zero, zero, zero, zero};
    for (size_t i = 0; i < rows; ++i) {
        r[i] = cols == 4 ? _mm_loadu_ps(s + i * srcStep)
                         : loadPartialFloat4(s + i * srcStep, static_cast<int32_t>(cols), 0.0f);
    }
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
    for (size_t j = 0; j < cols; ++j) storePartialFloat4(d + j * dstStep, r[j], static_cast<int32_t>(rows));
}

}  // namespace

void transposeTile(uint32_t* dst, const uint32_t* src, size_t pCount, size_t qCount,
                   size_t srcStep, size_t dstStep) {
    float* d = reinterpret_cast<float*>(dst);
    const float* s = reinterpret_cast<const float*>(src);
    for (size_t q = 0; q < qCount; q += 4) {
        const size_t rows = qCount - q < 4 ? qCount - q : 4;
        const float* srcRow = s + q * srcStep;
        float* dstCol = d + q;
        size_t p = 0;
        if (rows == 4) {
            for (; p + 4 <= pCount; p += 4) {
                __m128 r0 = _mm_loadu_ps(srcRow + p);
                __m128 r1 = _mm_loadu_ps(srcRow + srcStep + p);
                __m128 r2 = _mm_loadu_ps(srcRow + 2 * srcStep + p);
                __m128 r3 = _mm_loadu_ps(srcRow + 3 * srcStep + p);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                float* out = dstCol + p * dstStep;
                _mm_storeu_ps(out, r0);
                _mm_storeu_ps(out + dstStep, r1);
                _mm_storeu_ps(out + 2 * dstStep, r2);
                _mm_storeu_ps(out + 3 * dstStep, r3);
            }
        } else {
            for (; p + 4 <= pCount; p += 4) {
                moveBlock(dstCol + p * dstStep, srcRow + p, rows, 4, srcStep, dstStep);
            }
        }
        if (p < pCount) {
            moveBlock(dstCol + p * dstStep, srcRow + p, rows, pCount - p, srcStep, dstStep);
        }
    }
}

}  // namespace nodra::core::simd::transpose_sse2
