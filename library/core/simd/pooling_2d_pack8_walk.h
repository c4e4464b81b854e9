// The walk over a range of Pack8 blocks, shared by the block loops of every level.
// Internal linkage: each translation unit, whatever its instruction-set flags, gets
// its own copy, and nothing here instantiates library templates.
#pragma once

#include <cstdint>

#include "core/simd/pooling_2d_pack8_kernels.h"

namespace nodra::core::simd {
namespace {

// One block: up to eight output columns x0 .. x0 + validLanes - 1 of output row y.
struct Pack8Block {
    const float* plane = nullptr;     // input plane of the block's (n, c)
    float* out = nullptr;             // output element (y, x0)
    const float* factors = nullptr;   // average factor of (y, x0); kind 1 only
    int64_t rowStart = 0;             // first input row of the windows
    int64_t colStart = 0;             // first input column of lane 0's window
    int64_t validIndex = 0;           // validity entry of input column colStart
    int32_t validLanes = 8;
    bool rowsPartial = false;         // some window row lies outside the input
    bool colsPartial = false;         // the block's column span leaves the input
};

// Calls block(const Pack8Block&) for blocks begin .. end - 1 in order.
template <typename BlockFn>
inline void walkPack8Blocks(const Pool2DPack8Plan& p, int32_t begin, int32_t end,
                            BlockFn&& block) {
    if (begin >= end || p.blocksPerRow <= 0 || p.blocksPerPlane <= 0) {
        return;
    }
    const int64_t span = 7 * p.strideW + p.kernelW;
    int64_t b = begin;
    int64_t plane = b / p.blocksPerPlane;
    const int64_t rest = b % p.blocksPerPlane;
    int64_t y = rest / p.blocksPerRow;
    int64_t xb = rest % p.blocksPerRow;
    while (b < end) {
        Pack8Block blk;
        blk.plane = p.input + plane * p.inputPlaneSize;
        float* outRow = p.output + plane * p.outputPlaneSize + y * p.outputWidth;
        blk.rowStart = y * p.strideH - p.padTop;
        blk.rowsPartial = blk.rowStart < 0 || blk.rowStart + p.kernelH > p.inputHeight;
        const float* factorRow =
            p.averageFactors != nullptr ? p.averageFactors + y * p.factorRowLength : nullptr;
        for (; xb < p.blocksPerRow && b < end; ++xb, ++b) {
            const int64_t x0 = 8 * xb;
            blk.out = outRow + x0;
            blk.factors = factorRow != nullptr ? factorRow + x0 : nullptr;
            blk.colStart = x0 * p.strideW - p.padLeft;
            blk.validIndex = x0 * p.strideW;
            blk.validLanes = x0 < p.fullBlockEnd ? 8
                                                 : static_cast<int32_t>(p.outputWidth - x0);
            blk.colsPartial = blk.colStart < 0 || blk.colStart + span > p.inputWidth;
            block(static_cast<const Pack8Block&>(blk));
        }
        xb = 0;
        if (++y == p.outputHeight) {
            y = 0;
            ++plane;
        }
    }
}

// Input rows of a unit-stride window that lie inside the input: [first, last).
inline void clipWindowRows(const Pool2DPack8Plan& p, int64_t rowStart, int64_t& first,
                           int64_t& last) {
    first = rowStart < 0 ? 0 : rowStart;
    last = rowStart + p.kernelH;
    if (last > p.inputHeight) last = p.inputHeight;
}

}  // namespace
}  // namespace nodra::core::simd
