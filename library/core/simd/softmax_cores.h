// The softmax computations of each core: the vector cores in softmax_avx2.cpp
// and softmax_sse2.cpp (their loops in softmax_body.h), the portable one in
// softmax_nosimd.cpp.
//
// rows: the softmaxes of rows [first, last), row r being the `extent`
//   contiguous floats at r * extent.
// groups: lane groups [first, last) of the strided layout; with L the core's
//   lane count and G = ceil(inner / L) groups per outer position, group j covers
//   the inner positions [g * L, min(inner, g * L + L)) of outer position j / G,
//   g = j % G. Only the valid lanes are read and written.
// Both read every source element of a softmax before writing its destination.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

struct SoftmaxLayout {
    int64_t outer = 0;
    int64_t extent = 0;
    int64_t inner = 0;
    bool logForm = false;
};

#define NODRA_SOFTMAX_CORE_ROUTINES                                                             \
    void rows(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first,        \
              int64_t last);                                                                    \
    void groups(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first,      \
                int64_t last);

namespace softmax_avx2 {
constexpr int64_t kLanes = 8;
NODRA_SOFTMAX_CORE_ROUTINES
}  // namespace softmax_avx2
namespace softmax_sse2 {
constexpr int64_t kLanes = 4;
NODRA_SOFTMAX_CORE_ROUTINES
}  // namespace softmax_sse2
namespace softmax_nosimd {
constexpr int64_t kLanes = 4;
NODRA_SOFTMAX_CORE_ROUTINES
}  // namespace softmax_nosimd

#undef NODRA_SOFTMAX_CORE_ROUTINES

}  // namespace nodra::core::simd
