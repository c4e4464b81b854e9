// Portable transpose strips: each block of up to 4 x 4 goes through a staging array.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/simd/transpose_tile.h"

namespace nodra::core::simd::transpose_nosimd {

void transposeTile(uint32_t* dst, const uint32_t* src, size_t pCount, size_t qCount,
                   size_t srcStep, size_t dstStep) {
    // Left uninitialised: a short block fills only its first rows x cols entries, and the same
    // ones are read back.
    uint32_t stage[4][4];
    for (size_t q = 0; q < qCount; q += 4) {
        // With qCount 6 the strips take 4, then 2 rows; q < qCount keeps the unsigned subtraction
        // from wrapping.
        const size_t rows = std::min<size_t>(qCount - q, 4);
        const uint32_t* srcRow = src + q * srcStep;
        uint32_t* dstCol = dst + q;
        for (size_t p = 0; p < pCount; p += 4) {
            const size_t cols = std::min<size_t>(pCount - p, 4);
            for (size_t i = 0; i < rows; ++i) {
                for (size_t j = 0; j < cols; ++j) stage[i][j] = srcRow[i * srcStep + p + j];
            }
            for (size_t j = 0; j < cols; ++j) {
                // Source row q + i, column p + j lands at dst[(p + j) * dstStep + q + i], since
                // dstCol already includes q.
                uint32_t* out = dstCol + (p + j) * dstStep;
                for (size_t i = 0; i < rows; ++i) out[i] = stage[i][j];
            }
        }
    }
}

}  // namespace nodra::core::simd::transpose_nosimd
