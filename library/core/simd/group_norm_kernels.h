// What the group normalization family hands its cores: the functions of each
// core, in the instruction-set units group_norm_avx2.cpp and group_norm_sse2.cpp
// (their loops in group_norm_body.h) and in the portable group_norm_nosimd.cpp.
// Plain functions on raw pointers, so those units instantiate no shared template
// code. Call a vector core's functions only when the processor admits its level.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

// Statistics of one group instance, both float32: mean, and
// inv = 1 / sqrt(max(variance, 0) + epsilon).
struct GroupNormStats {
    float mean;
    float inv;
};

// statsFloat gathers sum and square sum in float32, statsDouble in float64; n >= 1.
// normalize writes y[i] = x[i] * F + shift for i in [0, n), F = inv * scale,
// shift = bias - mean * F, reading and writing nothing outside the n elements.
#define NODRA_GROUP_NORM_CORE_FUNCTIONS                                                     \
    GroupNormStats statsFloat(const float* x, uint64_t n, float epsilon);                   \
    GroupNormStats statsDouble(const float* x, uint64_t n, float epsilon);                  \
    void normalize(float* y, const float* x, uint64_t n, GroupNormStats stats, float scale, \
                   float bias);

namespace group_norm_avx2 {
NODRA_GROUP_NORM_CORE_FUNCTIONS
}
namespace group_norm_sse2 {
NODRA_GROUP_NORM_CORE_FUNCTIONS
}
namespace group_norm_nosimd {
NODRA_GROUP_NORM_CORE_FUNCTIONS
}

#undef NODRA_GROUP_NORM_CORE_FUNCTIONS

}  // namespace nodra::core::simd
