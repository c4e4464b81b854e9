// The positional PRelu loops of each instruction-set level, over the slope layout
// and blocks of activation_kernels.h. Only plain declarations here, so the header is
// safe to include from any instruction-set unit.
#pragma once

#include <cstdint>

#include "core/simd/activation_kernels.h"

namespace nodra::core::simd {

// applyTile: blocks of rows x cols floats, row-major, top-left element at (y, x).
// applyTwoTiles2x2: blocks of 2 rows x 4 floats: two elements of tile A then two of
// tile B per row. applySpan: blocks of length consecutive positions of a plane of
// the given width.
#define NODRA_DECLARE_PRELU_KERNELS                                                        \
    void applyTile(const PReluBlocks& blocks, const PReluLayout& slope, int32_t y,         \
                   int32_t x, int32_t rows, int32_t cols);                                 \
    void applyTwoTiles2x2(const PReluBlocks& blocks, const PReluLayout& slope, int32_t yA, \
                          int32_t xA, int32_t yB, int32_t xB);                             \
    void applySpan(const PReluBlocks& blocks, const PReluLayout& slope, int32_t y,         \
                   int32_t x, int32_t width, int32_t length);

namespace prelu_avx2 {
NODRA_DECLARE_PRELU_KERNELS
}
namespace prelu_sse2 {
NODRA_DECLARE_PRELU_KERNELS
}
namespace prelu_nosimd {
NODRA_DECLARE_PRELU_KERNELS
}

#undef NODRA_DECLARE_PRELU_KERNELS

}  // namespace nodra::core::simd
