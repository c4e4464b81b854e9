// What the two-dimensional Large pooling kernel hands the element loops of its
// instruction-set levels: the plain record they read. A work item is one
// output element; items are numbered in the output's own (dense) order: column
// fastest, then row, then the (n, c) plane.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

// Everything a range of output elements needs, fixed for one run. Sizes and
// positions are 64-bit; kernel sizes and strides are the creation values read as
// unsigned.
struct Pool2DLargePlan {
    const float* input = nullptr;
    float* output = nullptr;
    // Entry i stands for input column i - padLeft: int32 (all bits set or 0) at the
    // AVX-512 and AVX2 levels, one byte (1 or 0) at the SSE2 level, not built for the portable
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

// Whether every output element's window is its whole plane (global pooling): one
// output per plane, the window as large as the input and no pads before it. The
// window is then one run of inputPlaneSize floats.
inline bool largeIsGlobal(const Pool2DLargePlan& p) {
    return p.outputPlaneSize == 1 && p.kernelH == p.inputHeight && p.kernelW == p.inputWidth &&
           p.padTop == 0 && p.padLeft == 0;
}

// The element loops of each level: compute output elements [begin, end).
// ValidEntry and kValid are the form of the level's column validity table,
// kUsesValidity whether the loops read one.
namespace pooling_2d_large_avx512 {
using ValidEntry = int32_t;
constexpr ValidEntry kValid = -1;
constexpr bool kUsesValidity = true;
void runRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end);
}  // namespace pooling_2d_large_avx512
namespace pooling_2d_large_avx2 {
using ValidEntry = int32_t;
constexpr ValidEntry kValid = -1;
constexpr bool kUsesValidity = true;
void runRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end);
}  // namespace pooling_2d_large_avx2
namespace pooling_2d_large_sse2 {
using ValidEntry = uint8_t;
constexpr ValidEntry kValid = 1;
constexpr bool kUsesValidity = true;
void runRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end);
}  // namespace pooling_2d_large_sse2
namespace pooling_2d_large_nosimd {
using ValidEntry = uint8_t;
constexpr ValidEntry kValid = 1;
constexpr bool kUsesValidity = false;
void runRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end);
}  // namespace pooling_2d_large_nosimd

}  // namespace nodra::core::simd
