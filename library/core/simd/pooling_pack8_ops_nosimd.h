// The portable operations of the Pack8 pooling loops, shared by the two- and
// N-dimensional bodies (see pooling_2d_pack8_body.h for what Ops provides).
// Two-dimensional Pack8 block loops in portable code: eight scalar lanes, each
// combining its own window row by row, left to right, whatever the window case.
#pragma once

#include <cmath>

#include "core/simd/pooling_2d_pack8_kernels.h"

namespace nodra::core::simd::pooling_2d_pack8_nosimd {
namespace {

struct Ops {
    using V = float;
    using ValidEntry = pooling_2d_pack8_nosimd::ValidEntry;
    static constexpr int32_t kWidth = pooling_2d_pack8_nosimd::kBlockWidth;
    static constexpr int64_t kPrefetchRowsFrom = 0;
    static constexpr bool kLanewise = true;

    // The running maximum is replaced by every value it is not greater than (as the
    // pooling layer's own loops take it: a NaN replaces it, the next value the NaN).
    static float max(float a, float v) { return a > v ? a : v; }
    static float add(float a, float v) { return a + v; }
    static float mul(float a, float v) { return a * v; }
    static float sqrt(float v) { return std::sqrt(v); }
    static float abs(float v) { return std::fabs(v); }
    static float addSquare(float a, float v) { return a + v * v; }
};

}  // namespace
}  // namespace nodra::core::simd::pooling_2d_pack8_nosimd
