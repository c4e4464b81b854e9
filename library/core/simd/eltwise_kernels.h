// Raw loops of the two-operand element-wise kernels, one set per instruction-set
// level. Each level's loops live in their own translation unit
// (eltwise_avx512.cpp, eltwise_avx2.cpp, eltwise_sse2.cpp, eltwise_nosimd.cpp); the
// kernel classes of eltwise.cpp call them through these tables. Only call a
// level's table when the processor admits that level.
#pragma once

#include <cstdint>

#include "core/simd/eltwise.h"

namespace nodra::core::simd {

// How far ahead, in floats, the plane forms' stores (AVX2, AVX-512) request their lines for write
// on a split loop: the distance trades requests made too early for stores that wait. Case:
// efficientnet_b0's 28x28 and 14x14 squeeze-excite scales on 4 threads (bench/notes/models.md).
constexpr int64_t kPlanesWriteAhead = 256;

// The three forms over n consecutive floats. The first operand is always the left
// operand of the operation. `out` may be the same array as an array operand.
struct EltwiseLoops {
    void (*apply)(float* out, const float* a, const float* b, int32_t n);
    void (*applyScalarFirst)(float* out, float s, const float* b, int32_t n);
    void (*applyScalarSecond)(float* out, const float* a, float s, int32_t n);
    // `planes` planes of n floats one after another, plane p taking the factor s[p]
    // (p < planes): the scalar forms once per plane, in one call. requestWrites: the
    // stores request their lines for write ahead (Eltwise::applyPlanesScalarFirst);
    // a level without such requests ignores it.
    void (*applyPlanesScalarFirst)(float* out, const float* s, const float* b, int32_t planes,
                                   int32_t n, bool requestWrites);
    void (*applyPlanesScalarSecond)(float* out, const float* a, const float* s, int32_t planes,
                                    int32_t n, bool requestWrites);
};

// The plane forms as a level's scalar form once per plane (the levels without a
// loop of their own over the planes' joins). Planes of no elements read no factor.
template <void (*Row)(float*, float, const float*, int32_t)>
void planesScalarFirstByRows(float* out, const float* s, const float* b, int32_t planes, int32_t n,
                             bool /*requestWrites*/) {
    if (n <= 0) return;
    for (int32_t p = 0; p < planes; ++p) {
        const int64_t at = static_cast<int64_t>(p) * n;
        Row(out + at, s[p], b + at, n);
    }
}
template <void (*Row)(float*, const float*, float, int32_t)>
void planesScalarSecondByRows(float* out, const float* a, const float* s, int32_t planes, int32_t n,
                              bool /*requestWrites*/) {
    if (n <= 0) return;
    for (int32_t p = 0; p < planes; ++p) {
        const int64_t at = static_cast<int64_t>(p) * n;
        Row(out + at, a + at, s[p], n);
    }
}

// Each returns the loops of one operation (never null for the six kinds).
namespace eltwise_avx512 {
const EltwiseLoops& eltwiseLoops(EltwiseKind kind);
}
namespace eltwise_avx2 {
const EltwiseLoops& eltwiseLoops(EltwiseKind kind);
}
namespace eltwise_sse2 {
const EltwiseLoops& eltwiseLoops(EltwiseKind kind);
}
namespace eltwise_nosimd {
const EltwiseLoops& eltwiseLoops(EltwiseKind kind);
}

}  // namespace nodra::core::simd
