// The tile walk: the depthwise form of every kernel, stride, pad and dilation,
// and of every core. A plane is walked two output rows at a time in tiles of
// eight columns (wide, where the columns' receptive field lies inside the input
// row) or four (narrow, every input checked); the core's Ops gives the tiles:
//   wide(job, plane, row0, col0, taps, checkRows, tile16): output rows oy, oy + 1 by
//     8 columns; the columns are inside the input (the caller's test); with
//     checkRows an input row outside [0, Hin) contributes nothing, without it every
//     row read is inside.
//   narrow(job, plane, row0, col0, taps, tile8): 2 x 4 with rows and columns checked
//     (narrowInputs below gathers one tap's 8 inputs).
// plane is the (image, channel) plane's element (0, 0); no address outside the
// plane is formed. Taps are accumulated in order, kernel row then kernel column.
// Without a per-position activation a row pair's tiles are staged and bias,
// activation, addend and stores run once per chunk of columns.
#pragma once

#include <cstdint>

#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_depthwise_kernels.h"

namespace nodra::core::simd {
namespace {

// The 8 inputs of tap (ky, kx) for a narrow tile: lanes 0-3 output row oy, 4-7
// row oy + 1; positions outside the plane give 0.
inline void narrowInputs(const DepthwiseJob& j, const float* plane, int64_t row0, int64_t col0,
                         int32_t ky, int32_t kx, float* v) {
    const int64_t r0 = row0 + static_cast<int64_t>(ky) * j.dh;
    const int64_t c0 = col0 + static_cast<int64_t>(kx) * j.dw;
    for (int32_t t = 0; t < 2; ++t) {
        const int64_t r = r0 + t * static_cast<int64_t>(j.sh);
        const bool rowInside = r >= 0 && r < j.hin;
        const float* src = rowInside ? plane + r * j.inRow : nullptr;
        if (rowInside && c0 >= 0 && c0 + 3 * static_cast<int64_t>(j.sw) < j.win) {
            for (int32_t q = 0; q < 4; ++q) {
                v[t * 4 + q] = src[c0 + q * static_cast<int64_t>(j.sw)];
            }
            continue;
        }
        for (int32_t q = 0; q < 4; ++q) {
            const int64_t col = c0 + q * static_cast<int64_t>(j.sw);
            v[t * 4 + q] = (rowInside && col >= 0 && col < j.win) ? src[col] : 0.0f;
        }
    }
}

// Local rather than std::min: an instruction-set unit must not instantiate shared
// templates.
inline int32_t smallerOf(int64_t a, int32_t b) { return a < b ? static_cast<int32_t>(a) : b; }

// Output columns staged per row pair before the epilogue runs over them at once.
constexpr int32_t kDepthwiseChunk = 512;

template <typename Ops>
void depthwiseTileWalk(const DepthwiseJob& j, int32_t begin, int32_t end, float*) {
    const int64_t rowSpan = static_cast<int64_t>(j.kh) * j.dh;
    const int64_t colSpan = static_cast<int64_t>(j.kw) * j.dw;
    // Rows read by a wide tile beyond row0 (conservative): stride 1 needs
    // kh x dh + 1 rows, other strides kh x dh + sh.
    const int64_t rowNeed = rowSpan + (j.sh == 1 && j.sw == 1 ? 1 : j.sh);
    const int64_t wideCols = 7 * static_cast<int64_t>(j.sw) + colSpan;
    alignas(64) float tile[16];
    // Two staged output rows of up to kDepthwiseChunk columns (and a tile's
    // overhang): without a per-position activation the tiles of a row pair are
    // gathered here and bias, activation, addend and stores run once per chunk.
    alignas(64) float staged[2][kDepthwiseChunk + 8];
    for (int32_t p = begin; p < end; ++p) {
        const int64_t n = p / j.channels;
        const int64_t c = p % j.channels;
        const float* plane = j.input + n * j.inBatch + c * j.inChannel;
        float* outPlane = j.output + n * j.outBatch + c * j.outChannel;
        const float* taps = j.weights + c * j.slot;
        const float bias = j.bias != nullptr ? j.bias[c] : 0.0f;
        const float* addPlane =
            j.addend != nullptr ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
        for (int64_t oy = 0; oy < j.hout; oy += 2) {
            const int32_t rows = smallerOf(j.hout - oy, 2);
            const int64_t row0 = oy * j.sh - j.pt;
            const bool rowsInside = row0 >= 0 && row0 + rowNeed <= j.hin;
            int64_t chunk0 = 0;  // first column staged
            // Bias, activation, addend and stores of the staged columns [chunk0, ox).
            auto flush = [&](int64_t ox) {
                const int32_t width = static_cast<int32_t>(ox - chunk0);
                for (int32_t t = 0; t < rows; ++t) {
                    float* row = staged[t];
                    if (j.bias != nullptr) {
                        for (int32_t q = 0; q < width; ++q) row[q] += bias;
                    }
                    if (j.normal != nullptr) j.normal->apply(row, width);
                    if (addPlane != nullptr) {
                        const float* add = addPlane + (oy + t) * j.addRow + chunk0;
                        for (int32_t q = 0; q < width; ++q) row[q] += add[q];
                    }
                    float* dst = outPlane + (oy + t) * j.outRow + chunk0;
                    for (int32_t q = 0; q < width; ++q) dst[q] = row[q];
                }
                chunk0 = ox;
            };
            for (int64_t ox = 0; ox < j.wout;) {
                const int64_t col0 = ox * j.sw - j.pl;
                int32_t tw;
                if (col0 >= 0 && col0 + wideCols <= j.win) {
                    Ops::wide(j, plane, row0, col0, taps, !rowsInside, tile);
                    tw = 8;
                } else {
                    Ops::narrow(j, plane, row0, col0, taps, tile);
                    tw = 4;
                }
                const int32_t width = smallerOf(j.wout - ox, tw);
                if (j.positional == nullptr) {
                    const int64_t at = ox - chunk0;
                    for (int32_t q = 0; q < tw; ++q) {
                        staged[0][at + q] = tile[q];
                        staged[1][at + q] = tile[tw + q];
                    }
                    ox += tw;
                    if (ox >= j.wout) {
                        flush(j.wout);
                    } else if (ox - chunk0 + 8 > kDepthwiseChunk) {
                        flush(ox);
                    }
                    continue;
                }
                const int32_t count = 2 * tw;
                if (j.bias != nullptr) {
                    for (int32_t i = 0; i < count; ++i) tile[i] += bias;
                }
                if (tw == 8) {
                    j.positional->applyTile2x8(tile, 1, static_cast<int32_t>(n),
                                               static_cast<int32_t>(c), static_cast<int32_t>(oy),
                                               static_cast<int32_t>(ox));
                } else {
                    j.positional->applyTile2x4(tile, 1, static_cast<int32_t>(n),
                                               static_cast<int32_t>(c), static_cast<int32_t>(oy),
                                               static_cast<int32_t>(ox));
                }
                for (int32_t t = 0; t < rows; ++t) {
                    float* row = tile + t * tw;
                    if (addPlane != nullptr) {
                        const float* add = addPlane + (oy + t) * j.addRow + ox;
                        for (int32_t q = 0; q < width; ++q) row[q] += add[q];
                    }
                    float* dst = outPlane + (oy + t) * j.outRow + ox;
                    for (int32_t q = 0; q < width; ++q) dst[q] = row[q];
                }
                ox += tw;
            }
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
