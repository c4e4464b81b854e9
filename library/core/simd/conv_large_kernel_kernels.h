// What the large-kernel convolution hands its instruction-set cores.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

class ActivationNormal;
class ActivationWithPos;

// Output channels go in groups of the core's kGroup, summed together in one pass
// over the patch (4 x kGroup row accumulators, independent chains for the
// multiply-add units); Cout is padded with zero weights to whole groups.
//
// Packed weights: group g, input channel ci, kernel column kx, kernel row ky,
// channel lane l at (((g x cin + ci) x kw + kx) x kh + ky) x kGroup + l, weight
// [g x kGroup + l][ci][ky][kx] (0 past Cout): a kernel column of the group's
// channels is contiguous. Bias: groups x kGroup floats (0 past Cout), null without
// a bias.
//
// Tiles are 4 output rows x 8 output columns of one batch item; an image holds
// tileRows x tilesW of them, tile (ty, tx) starting at output row 4 ty and column
// 8 tx. Unit u = t x blocks + b: tile t = n x tileRows x tilesW + ty x tilesW + tx,
// block b the channel groups b x blockGroups onwards (blocks 1: every group).
//
// Work buffer: the patch, cin channels of patchRows = kh + 3 rows of rowWidth
// floats (rowWidth = kw + 7 rounded up to a multiple of 4), element (ci, r, c) the
// input at (ci, 4 ty - padTop + r, 8 tx - padLeft + c), 0 outside the image; then
// the tiles, blockGroups x kGroup blocks of 32 floats, block k holding channel
// (first group of the unit) x kGroup + k as 4 rows of 8.
//
// The channel-lanes job (AVX-512 only): the lanes of a register are 16 output
// channels, its accumulators the output positions of a row segment of up to
// kLaneSegment columns, two registers (32 channels, a lane block) per position.
// Unit u = (b x batch + n) x outH + y: output row y of item n, output channels
// 32 b onwards, the row's segments one after another (a block's weights serve
// every row before the next block's are read). Lane weights: block b, input
// channel ci, kernel column kx, kernel row ky, lane j at
// (((b x cin + ci) x kw + kx) x kh + ky) x 32 + j, weight [32 b + j][ci][ky][kx]
// (0 past Cout); lane bias: laneBlocks x 32 floats (0 past Cout), null without a
// bias. Lane images: the padded image of each item, lanePatchFloats apart, cin
// planes of outH + kh - 1 rows of laneRowWidth floats (lanePlaneFloats a plane; row
// r, column c the input at (ci, r - padTop, c - padLeft), 0 outside the image).
// Work buffer: 32 x 16 floats of one segment's sums (a row of 16 a channel).
inline constexpr int32_t kLaneSegment = 14;
inline constexpr int32_t kLaneBlock = 32;

struct LargeKernelJob {
    int32_t kh, kw, padTop, padLeft, cout, cin;
    int32_t groups, blockGroups, blocks;
    int32_t rowWidth, channelFloats;  // floats of a patch row and of a patch channel
    int64_t patchFloats;
    int64_t inH, inW, outH, outW, tileRows, tilesW;
    int64_t inBatch, inChannel, inRow, outBatch, outChannel, outRow;
    const float* input;
    float* output;
    const float* weights;
    const float* bias;
    const ActivationNormal* normal;  // null when none or when clamped by the cores
    const ActivationWithPos* positional;
    // A fused Relu or Clip without an addend: the cores clamp their sums (bias
    // included) in registers as min(max(x, lo), hi), the packed maximum and minimum
    // giving their second operand when either is NaN, and normal is null.
    bool clamp;
    float lo, hi;
    const float* addend;                   // null: no addend
    int64_t addBatch, addChannel, addRow;  // 0 where broadcast
    // The channel-lanes job's own.
    int32_t laneBlocks, laneRowWidth;
    int64_t laneRows;  // batch x outH
    int64_t lanePlaneFloats, lanePatchFloats;
    const float* laneWeights;
    const float* laneBias;
    const float* laneImages;  // the lane images (above), made before the jobs run
};

#define NODRA_LARGE_KERNEL_CORE_FUNCTIONS \
    constexpr int32_t kGroup = GROUP;     \
    void runJob(const LargeKernelJob& job, int32_t begin, int32_t end, void* work);

namespace large_kernel_nosimd {
#define GROUP 1
NODRA_LARGE_KERNEL_CORE_FUNCTIONS
#undef GROUP
}  // namespace large_kernel_nosimd
namespace large_kernel_sse2 {
#define GROUP 1
NODRA_LARGE_KERNEL_CORE_FUNCTIONS
#undef GROUP
}  // namespace large_kernel_sse2
namespace large_kernel_avx2 {
#define GROUP 2
NODRA_LARGE_KERNEL_CORE_FUNCTIONS
#undef GROUP
}  // namespace large_kernel_avx2
namespace large_kernel_avx512 {
#define GROUP 8
NODRA_LARGE_KERNEL_CORE_FUNCTIONS
#undef GROUP
void runLanesJob(const LargeKernelJob& job, int32_t begin, int32_t end, void* work);
}  // namespace large_kernel_avx512

#undef NODRA_LARGE_KERNEL_CORE_FUNCTIONS

}  // namespace nodra::core::simd
