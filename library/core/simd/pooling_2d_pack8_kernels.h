// What the two-dimensional Pack8 pooling kernel hands the block loops of its
// instruction-set levels: the plain record they read. A block is up to blockWidth
// (8, or 16 at the AVX-512 level) neighbouring output columns of one output row;
// blocks are numbered with the first column varying fastest, then the row, then
// the (n, c) plane.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

// Everything a range of blocks needs, fixed for one run. Sizes and positions are
// 64-bit; kernel sizes and strides are the creation values read as unsigned.
struct Pool2DPack8Plan {
    const float* input = nullptr;
    float* output = nullptr;
    // Entry i stands for input column i - padLeft: int32 (all bits set or 0) at the
    // AVX-512 and AVX2 levels, one byte (1 or 0) at the others. Covers every window of every
    // block, the columns of a partial block past the output's end included.
    const void* columnValid = nullptr;
    // Kind 1 only: rows of factorRowLength floats, one per output row.
    const float* averageFactors = nullptr;

    int64_t inputHeight = 0;
    int64_t inputWidth = 0;  // also the input's row pitch (dense tensors)
    int64_t outputHeight = 0;
    int64_t outputWidth = 0;  // also the output's row pitch
    int64_t inputPlaneSize = 0;
    int64_t outputPlaneSize = 0;
    int64_t inputBytes = 0;  // of all the planes; negative: no row requests (rows read in order)

    int64_t kernelH = 0;
    int64_t kernelW = 0;
    int64_t strideH = 0;
    int64_t strideW = 0;
    int64_t padTop = 0;
    int64_t padLeft = 0;

    int64_t fullBlockEnd = 0;  // outputWidth rounded down to a multiple of blockWidth
    int64_t blocksPerRow = 0;
    int64_t blocksPerPlane = 0;
    int64_t factorRowLength = 0;

    int32_t blockWidth = 8;  // output columns per block: the level's kBlockWidth
    int32_t kind = 0;        // 0..3; anything else computes nothing
    int32_t windowCase = 0;  // 1 column stride 1, 2 (2x2 s2), 3 (3x3 s2); 0 computes nothing
};

// The block loops of each level: compute blocks [begin, end) and write only their
// valid output columns. ValidEntry and kValid are the form of the level's column
// validity table, kBlockWidth its block's output columns.
namespace pooling_2d_pack8_avx512 {
using ValidEntry = int32_t;
constexpr ValidEntry kValid = -1;
constexpr int32_t kBlockWidth = 16;
void runRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end);
}  // namespace pooling_2d_pack8_avx512
namespace pooling_2d_pack8_avx2 {
using ValidEntry = int32_t;
constexpr ValidEntry kValid = -1;
constexpr int32_t kBlockWidth = 8;
void runRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end);
}  // namespace pooling_2d_pack8_avx2
namespace pooling_2d_pack8_sse2 {
using ValidEntry = uint8_t;
constexpr ValidEntry kValid = 1;
constexpr int32_t kBlockWidth = 8;
void runRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end);
}  // namespace pooling_2d_pack8_sse2
namespace pooling_2d_pack8_nosimd {
using ValidEntry = uint8_t;
constexpr ValidEntry kValid = 1;
constexpr int32_t kBlockWidth = 8;
void runRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end);
}  // namespace pooling_2d_pack8_nosimd

}  // namespace nodra::core::simd
