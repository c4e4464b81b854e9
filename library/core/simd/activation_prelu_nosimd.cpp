// Portable positional PRelu: element by element over the part of each block that
// lies inside the slope's extent; everything else is left as it was.
#include "core/simd/activation_kernels.h"
#include "core/simd/activation_prelu_extent.h"

namespace nodra::core::simd::nosimd {

namespace {

// Negative values times the slope; 0, -0, positive values and NaN unchanged.
struct Rule {
    float operator()(float v, float slope) const { return v < 0.0f ? v * slope : v; }
};

}  // namespace

void applyPReluTile(const PReluBlocks& blocks, const PReluLayout& slope, int32_t y, int32_t x,
                    int32_t rows, int32_t cols) {
    preluTileScalar(blocks, slope, y, x, rows, cols, rows * cols, cols, 0, Rule());
}

void applyPReluTwoTiles2x2(const PReluBlocks& blocks, const PReluLayout& slope, int32_t yA,
                           int32_t xA, int32_t yB, int32_t xB) {
    preluTileScalar(blocks, slope, yA, xA, 2, 2, 8, 4, 0, Rule());
    preluTileScalar(blocks, slope, yB, xB, 2, 2, 8, 4, 2, Rule());
}

void applyPReluSpan(const PReluBlocks& blocks, const PReluLayout& slope, int32_t y, int32_t x,
                    int32_t width, int32_t length) {
    preluSpanScalar(blocks, slope, y, x, width, length, Rule());
}

}  // namespace nodra::core::simd::nosimd
