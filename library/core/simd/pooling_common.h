// Rules every pooling kernel family shares: the average divisor of one pooled axis,
// the average factor, and the column validity table over a padded axis.
#pragma once

#include <cstdint>

namespace nodra::core {
class ConstTensor;
class Shape;
}  // namespace nodra::core

namespace nodra::core::simd {

// The value a window without any input position yields for the maximum: the lowest
// finite float (bits 0xFF7FFFFF).
constexpr float kPoolingMaxNeutral = -3.40282347e38f;

// A window extent or stride held as int32 by the layer, read as the unsigned 32-bit
// value it stands for and widened to int64.
inline int64_t asUnsigned(int32_t v) { return static_cast<int64_t>(static_cast<uint32_t>(v)); }

// Positions of one pooled axis that the average of a window starting at `start`
// (input coordinates, may be negative) divides by. With countIncludePad: the part
// of the window inside the padded extent [-padBefore, inputLength + padAfter),
// taken as max(0, min(inputLength + padAfter - start, kernel)) since a window
// never starts before -padBefore. Without: the positions inside [0, inputLength).
// kernel is the unsigned window length.
int64_t poolingAxisCount(int64_t start, int64_t kernel, int64_t inputLength, int64_t padAfter,
                         bool countIncludePad);

// 1 / count in single precision, 0 for a count of 0.
float poolingAverageFactor(uint64_t count);

// The average factors of a two-dimensional pooling g (a plan of the Large or the
// Pack8 kernels) into g.outputHeight rows of rowLength floats: row y, column x the
// factor of the window at output (y, x), columns past the output included.
template <typename Plan>
void fillAverageFactorRows(float* table, int64_t rowLength, const Plan& g, int64_t padBottom,
                           int64_t padRight, bool countIncludePad) {
    for (int64_t y = 0; y < g.outputHeight; ++y, table += rowLength) {
        const int64_t rows = poolingAxisCount(y * g.strideH - g.padTop, g.kernelH, g.inputHeight,
                                              padBottom, countIncludePad);
        for (int64_t x = 0; x < rowLength; ++x) {
            const int64_t cols = poolingAxisCount(x * g.strideW - g.padLeft, g.kernelW,
                                                  g.inputWidth, padRight, countIncludePad);
            table[x] =
                poolingAverageFactor(static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols));
        }
    }
}

// Entry i of the table stands for input position i - padBefore and is valid when
// that position lies in [0, inputLength). Valid entries get `valid`, others 0.
void fillColumnValidity(int32_t* table, int64_t entries, int64_t padBefore,
                        int64_t inputLength, int32_t valid);
void fillColumnValidity(uint8_t* table, int64_t entries, int64_t padBefore,
                        int64_t inputLength, uint8_t valid);

// Output rows between the one being computed and the one whose input rows are
// requested in the Pack8 walks (two- and N-dimensional): at least kPack8RowsAhead,
// and enough that the requests run kPack8AheadBytes of input ahead of the reads
// (more lines in flight from memory against lines requested before they can be
// kept). Cases: pooling_2d_pack8_bench BM_MaxPool2x2Stride2WideFromMemory and
// large_kernel_block's pools; pooling_bench BM_MaxPool3D_64x16x56x56_K2S2FromMemory,
// BM_MaxPool3D_64x8x28x28_K2S2FromMemory and video_conv3d's 2 x 2 x 2 pools.
constexpr int64_t kPack8RowsAhead = 2;
constexpr int64_t kPack8AheadBytes = 2048;

// Checks of the kernels before a run. checkPoolingTensor: the tensor exists, is
// float32, has a settled shape (NodraUnsettledShape otherwise) and at least
// minRank axes (NodraInternalLogicError "Axis is out of range.").
// checkPoolingPlanes: input and output have the same rank and agree on every axis
// before the last two, so that both are walked as the same (n, c) planes.
// checkPoolingWindowFits: the window is no larger than the padded input along
// either axis (the layer's size formulas would have wrapped around for it).
// Each raises NodraInvalidArgument otherwise.
void checkPoolingTensor(const core::ConstTensor* tensor, const char* role,
                        uint32_t minRank);
void checkPoolingPlanes(const Shape& outputShape, const Shape& inputShape);
// checkPooling1DShapes: the same rank, the same N and C, and every axis after
// the pooled axis 2 of extent 1 in both.
void checkPooling1DShapes(const Shape& outputShape, const Shape& inputShape);
void checkPoolingWindowFits(int64_t kernelH, int64_t kernelW, int64_t inputHeight,
                            int64_t inputWidth, int64_t padTop, int64_t padBottom,
                            int64_t padLeft, int64_t padRight);

// Internal linkage, as the loops that use these.
namespace {
// The output rows ahead (see kPack8RowsAhead) for an output row that moves the
// windows rowElements input elements on.
inline int64_t pack8RowsAhead(int64_t rowElements) {
    const int64_t rowBytes = rowElements * int64_t{sizeof(float)};
    const int64_t rows = rowBytes > 0 ? (kPack8AheadBytes + rowBytes - 1) / rowBytes : 0;
    return rows > kPack8RowsAhead ? rows : kPack8RowsAhead;
}

// Address arithmetic for positions that may lie before a row (column borders) in
// the block and element loops: done on integers, the result is only dereferenced
// for the lanes a load takes.
inline const float* poolingAt(const float* base, int64_t offset) {
    return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(base) +
                                          static_cast<uintptr_t>(offset) * sizeof(float));
}
}  // namespace

}  // namespace nodra::core::simd
