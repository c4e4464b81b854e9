// The element loops of the two-dimensional Large pooling kernel, one set per
// instruction-set level, and the plain record they read. A work item is one
// output element; items are numbered in the output's own (dense) order: column
// fastest, then row, then the (n, c) plane.
#pragma once

#include <cstdint>
#include <memory>

namespace nodra::core::simd {

// Everything a range of output elements needs, fixed for one run. Sizes and
// positions are 64-bit; kernel sizes and strides are the creation values read as
// unsigned.
struct Pool2DLargePlan {
    const float* input = nullptr;
    float* output = nullptr;
    // Entry i stands for input column i - padLeft: int32 (all bits set or 0) at the
    // AVX2 level, one byte (1 or 0) at the SSE2 level, not built for the portable
    // loops. Covers every window of every output column.
    const void* columnValid = nullptr;
    // Kind 1 only: outputHeight rows of outputWidth floats.
    const float* averageFactors = nullptr;

    int64_t inputHeight = 0;
    int64_t inputWidth = 0;  // also the input's row pitch (dense tensors)
    int64_t outputHeight = 0;
    int64_t outputWidth = 0;
    int64_t inputPlaneSize = 0;
    int64_t outputPlaneSize = 0;

    int64_t kernelH = 0;
    int64_t kernelW = 0;
    int64_t strideH = 0;
    int64_t strideW = 0;
    int64_t padTop = 0;
    int64_t padLeft = 0;

    int32_t kind = 0;  // 0..3; anything else computes nothing
};

// The tables of one pair of shapes.
template <typename ValidEntry>
struct LargeTables {
    // Entry i stands for input column i - padLeft; empty for the portable loops.
    std::shared_ptr<ValidEntry> columnValid;
    int64_t columnValidEntries = 0;
    // Kind 1 only: one factor per output element of a plane, row-major.
    std::shared_ptr<float> averageFactors;
    int32_t outputCount = 0;  // the work count: every output element
};

// Compute output elements [begin, end).
namespace avx2 {
void pool2DLargeRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end);
}
namespace sse2 {
void pool2DLargeRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end);
}
namespace nosimd {
void pool2DLargeRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end);
}

}  // namespace nodra::core::simd
