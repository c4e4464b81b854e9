// What the einsum family hands its cores: one function per core that evaluates a
// range of output elements, in the instruction-set units einsum_avx2.cpp and
// einsum_sse2.cpp (their loop in einsum_body.h) and in the portable
// einsum_nosimd.cpp. Plain data on raw pointers, so those units instantiate no
// shared library code. Call a vector core's function only when the processor
// admits its level.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

// The largest lane count of a core: scratch holds this many offsets per operand.
constexpr int32_t kEinsumMaxLanes = 8;

// A loop plan flattened for the cores. Strides are per operand and loop:
// outStrides[op * outLoops + i] is operand op's element stride along output loop i.
struct EinsumRange {
    const float* const* data;  // operandCount inputs
    int64_t operandCount;
    const uint64_t* outExtents;
    const int64_t* outStrides;
    int64_t outLoops;
    const uint64_t* sumExtents;
    const int64_t* sumStrides;
    int64_t sumLoops;
    uint64_t sumCount;
};

// The caller's scratch for one range: laneOffsets kEinsumMaxLanes * operandCount,
// sumIndex sumLoops, sumOffsets operandCount entries.
struct EinsumScratch {
    int64_t* laneOffsets;
    uint64_t* sumIndex;
    int64_t* sumOffsets;
};

// Writes output elements [first, last) to out[first .. last).
#define NODRA_EINSUM_CORE_FUNCTIONS                                                               \
    void evaluateRange(const EinsumRange& plan, EinsumScratch scratch, float* out, int64_t first, \
                       int64_t last);

namespace einsum_avx2 {
NODRA_EINSUM_CORE_FUNCTIONS
}
namespace einsum_sse2 {
NODRA_EINSUM_CORE_FUNCTIONS
}
namespace einsum_nosimd {
NODRA_EINSUM_CORE_FUNCTIONS
}

#undef NODRA_EINSUM_CORE_FUNCTIONS

}  // namespace nodra::core::simd
