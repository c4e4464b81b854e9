// What the N-dimensional pooling kernels hand the loops of their instruction-set
// levels: the plain records they read. Work runs in segments: a stretch of one
// output row (the innermost output axis at fixed batch, channel and leading
// spatial indices), whose windows share the kernel rows that lie inside the input
// along the leading spatial axes. The Large levels compute a segment one output
// element at a time, the Pack8 levels eight (sixteen at AVX-512) columns at a time.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

// Fixed for one run. Positions are 64-bit; kernel sizes and strides are the
// creation values read as unsigned.
struct PoolNDPlan {
    const float* input = nullptr;
    // Entry i stands for input column i - padLeft of the innermost axis: int32 (all
    // bits set or 0) at the AVX-512 and AVX2 levels, one byte (1 or 0) at the others.
    // Covers every tap of every lane, the lanes of a partial group past the row's
    // end included.
    const void* columnMask = nullptr;
    int64_t inputWidth = 0;   // input extent of the innermost axis
    int64_t outputWidth = 0;  // output extent of the innermost axis
    int64_t kernelW = 0;
    int64_t strideW = 0;
    int64_t padLeft = 0;
    int32_t kind = 0;        // 0..3; anything else computes nothing
    int32_t strideCase = 0;  // Pack8: 1 unit strides, 2 (kernels 2, strides 2), 3 (3, 2)
};

// One segment: output columns [x0, x1) of one output row. x0 is a multiple of the
// level's group width for the Pack8 levels.
struct PoolNDSegment {
    // Element offsets from the input's start of the kernel rows inside the input,
    // in window order, each at input column 0 of its row.
    const int64_t* rows = nullptr;
    int64_t rowCount = 0;
    float* out = nullptr;             // output element of column 0 of the row
    const float* divisors = nullptr;  // kind 1: the divisor entry of column 0
    int64_t x0 = 0;
    int64_t x1 = 0;
};

// The loops of each level. ValidEntry and kValid are the form of the column mask,
// kGroupWidth the output columns a work item covers.
#define NODRA_POOLING_ND_LEVEL(ns, Entry, valid, width)                \
    namespace ns {                                                     \
    using ValidEntry = Entry;                                          \
    constexpr ValidEntry kValid = valid;                               \
    constexpr int32_t kGroupWidth = width;                             \
    void runSegment(const PoolNDPlan& plan, const PoolNDSegment& seg); \
    }
NODRA_POOLING_ND_LEVEL(pooling_nd_large_avx2, int32_t, -1, 1)
NODRA_POOLING_ND_LEVEL(pooling_nd_large_sse2, uint8_t, 1, 1)
NODRA_POOLING_ND_LEVEL(pooling_nd_large_nosimd, uint8_t, 1, 1)
NODRA_POOLING_ND_LEVEL(pooling_nd_pack8_avx512, int32_t, -1, 16)
NODRA_POOLING_ND_LEVEL(pooling_nd_pack8_avx2, int32_t, -1, 8)
NODRA_POOLING_ND_LEVEL(pooling_nd_pack8_sse2, uint8_t, 1, 8)
NODRA_POOLING_ND_LEVEL(pooling_nd_pack8_nosimd, uint8_t, 1, 8)
#undef NODRA_POOLING_ND_LEVEL

}  // namespace nodra::core::simd
