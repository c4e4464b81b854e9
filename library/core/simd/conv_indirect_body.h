// The indirect N-D convolution's job body over a core's tile-row kernels. Ops
// provides, with acc the 64-float accumulator tile (point-major, p x 16 + lane),
// w one block's packed weights and pts the 4 point offsets of a tile row:
//   row16/row8/row4(acc, patch, w, taps, cg, tapOffsets, pts)
//     acc[p][l] = sum over taps t ascending, channels c ascending within a tap, of
//     patch[tapOffsets[t] + pts[p] + c] x w[(t x cg + c) x 16 + l], for the 4
//     points and lanes l below 16, 8 or 4 (the lanes above are left as they were);
//   transposeBlock(dst, src, dstStep, srcRowStride, rows, columns)
//     for each of `columns` contiguous source columns, writes its values from
//     min(rows, 4) source rows, in row order, to dst + column x dstStep; reads
//     nothing outside the block and writes nothing else.
// Everything here has internal linkage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/simd/activation.h"
#include "core/simd/conv_indirect_kernels.h"

namespace nodra::core::simd {
namespace {

// The input region of one item, channels last, into the patch: for every position
// of the leading axes, the rows of 4 channels along the innermost axis transposed.
template <typename Ops>
void indirectGather(const IndirectJob& p, float* patch, const float* source, const int64_t* skip,
                    const int64_t* count, int64_t* index) {
    const int32_t r = p.r;
    const int64_t columns = count[r - 1];
    for (int32_t d = 0; d < r; ++d) {
        if (count[d] == 0) return;
        index[d] = 0;
    }
    float* dst0 = patch;
    const float* src0 = source;
    for (int32_t d = 0; d < r; ++d) {
        dst0 += skip[d] * p.patchStrides[d + 1];
        src0 += skip[d] * p.inStrides[d + 2];
    }
    const int64_t channelStride = p.inStrides[1];
    for (;;) {
        float* dst = dst0;
        const float* src = src0;
        for (int32_t d = 0; d + 1 < r; ++d) {
            dst += index[d] * p.patchStrides[d + 1];
            src += index[d] * p.inStrides[d + 2];
        }
        for (int32_t c = 0; c < p.cg; c += 4) {
            Ops::transposeBlock(dst + c, src + c * channelStride, p.cg, channelStride, p.cg - c,
                                static_cast<int32_t>(columns));
        }
        int32_t d = r - 2;
        for (; d >= 0; --d) {
            if (++index[d] < count[d]) break;
            index[d] = 0;
        }
        if (d < 0) return;
    }
}

template <typename Ops>
void indirectRunJob(const IndirectJob& p, int32_t begin, int32_t end, void* work) {
    const int32_t r = p.r;
    const int32_t n = r + 2;
    float* acc = static_cast<float*>(work);
    float* addTile = acc + 64;
    float* patch = acc + 128;
    const int64_t patchRoom = (static_cast<int64_t>(p.patchFloats) + 15) / 16 * 16;
    int64_t* outPos = reinterpret_cast<int64_t*>(patch + patchRoom);
    int64_t* inPos = outPos + r;
    int64_t* skip = inPos + r;
    int64_t* count = skip + r;
    int64_t* index = count + r;
    // Lanes a narrow kernel leaves are never stored; defined values keep the
    // activation's pass over the whole tile clean.
    std::memset(acc, 0, 128 * sizeof(float));
    const size_t blockFloats = static_cast<size_t>(16) * p.taps * p.cg;

    for (int64_t u = begin; u < end; ++u) {
        const int64_t image = u / p.itemsPerImage;
        int64_t rest = u % p.itemsPerImage;
        for (int32_t d = r - 1; d >= 0; --d) {
            const int64_t tiles = (p.outDims[d + 2] + p.tiles[d] - 1) / p.tiles[d];
            outPos[d] = rest % tiles * p.tiles[d];
            rest /= tiles;
        }
        const int32_t g = static_cast<int32_t>(rest);

        // Clip the patch to the input: skip leading padding, count the positions read.
        bool whole = true;
        for (int32_t d = 0; d < r; ++d) {
            const int64_t v = outPos[d] * p.strides[d] - p.pads[d];
            inPos[d] = v;
            skip[d] = v < 0 ? -v : 0;
            const int64_t room = p.inDims[d + 2] - (v > 0 ? v : 0);
            const int64_t want = p.extents[d] - skip[d];
            const int64_t c = room < want ? room : want;
            count[d] = c > 0 ? c : 0;
            whole = whole && skip[d] == 0 && count[d] == p.extents[d];
        }
        if (!whole) std::memset(patch, 0, static_cast<size_t>(p.patchFloats) * sizeof(float));
        const float* source =
            p.input + image * p.inStrides[0] + static_cast<int64_t>(g) * p.cg * p.inStrides[1];
        for (int32_t d = 0; d < r; ++d) source += inPos[d] * p.inStrides[d + 2];
        indirectGather<Ops>(p, patch, source, skip, count, index);

        float* outBase = p.output + image * p.outStrides[0];
        for (int32_t d = 0; d < r; ++d) outBase += outPos[d] * p.outStrides[d + 2];
        const float* addBase = nullptr;
        if (p.addStrides != nullptr) {
            addBase = p.addend + image * p.addStrides[0];
            for (int32_t d = 0; d < r; ++d) addBase += outPos[d] * p.addStrides[d + 2];
        }
        const int64_t depthLeft = p.outDims[n - 3] - outPos[r - 3];
        const int64_t heightLeft = p.outDims[n - 2] - outPos[r - 2];
        const int64_t widthLeft = p.outDims[n - 1] - outPos[r - 1];
        const int32_t depthRows = depthLeft < 4 ? static_cast<int32_t>(depthLeft) : 4;
        const int32_t heightRows = heightLeft < 4 ? static_cast<int32_t>(heightLeft) : 4;
        const int32_t points = widthLeft < 4 ? static_cast<int32_t>(widthLeft) : 4;

        for (int32_t b = 0; b < p.blocks; ++b) {
            const int32_t first = b * 16;
            const int32_t lanes = p.mg - first < 16 ? p.mg - first : 16;
            const int64_t oc = static_cast<int64_t>(g) * p.mg + first;
            const size_t block = static_cast<size_t>(g) * p.blocks + b;
            const float* w = p.weights + block * blockFloats;
            const float* bias = p.bias != nullptr ? p.bias + block * 16 : nullptr;
            for (int32_t i = 0; i < depthRows; ++i) {
                for (int32_t j = 0; j < heightRows; ++j) {
                    const int32_t* pts = p.pointOffsets + (i * 4 + j) * 4;
                    float* out = outBase + oc * p.outStrides[1] + i * p.outStrides[n - 3] +
                                 j * p.outStrides[n - 2];
                    // Each channel's 4 points fill a quarter of a line, and the line
                    // after them is the one the tile 4 items on starts: fetched for
                    // writing now, it is in the cache when that tile stores (a tenth
                    // of conv_bench video_3x3x3_16x112x112x3_to_64, whose output the
                    // stores otherwise waited for).
                    for (int32_t l = 0; l < lanes; ++l) {
                        __builtin_prefetch(out + l * p.outStrides[1] + 16, 1, 3);
                    }
                    if (lanes > 8) {
                        Ops::row16(acc, patch, w, p.taps, p.cg, p.tapOffsets, pts);
                    } else if (lanes > 4) {
                        Ops::row8(acc, patch, w, p.taps, p.cg, p.tapOffsets, pts);
                    } else {
                        Ops::row4(acc, patch, w, p.taps, p.cg, p.tapOffsets, pts);
                    }
                    if (bias != nullptr) {
                        for (int32_t q = 0; q < points; ++q) {
                            for (int32_t l = 0; l < 16; ++l) acc[q * 16 + l] += bias[l];
                        }
                    }
                    if (addBase != nullptr) {
                        const int64_t channel = p.addStrides[1];
                        const float* a = addBase + oc * channel + i * p.addStrides[n - 3] +
                                         j * p.addStrides[n - 2];
                        for (int32_t c = 0; c < lanes; c += 4) {
                            Ops::transposeBlock(addTile + c, a + c * channel, 16, channel,
                                                lanes - c, points);
                        }
                        for (int32_t q = 0; q < points; ++q) {
                            for (int32_t l = 0; l < lanes; ++l)
                                acc[q * 16 + l] += addTile[q * 16 + l];
                        }
                    }
                    if (p.normal != nullptr) p.normal->apply(acc, points * 16);
                    Ops::transposeBlock(out, acc, p.outStrides[1], 16, points, lanes);
                }
            }
        }
    }
}

// The portable block transposer, through a staging block of 4 x 4 floats.
inline void indirectTransposePlain(float* dst, const float* src, int64_t dstStep,
                                   int64_t srcRowStride, int32_t rows, int32_t columns) {
    const int32_t used = rows < 4 ? rows : 4;
    float stage[4][4];
    for (int32_t c0 = 0; c0 < columns; c0 += 4) {
        const int32_t width = columns - c0 < 4 ? columns - c0 : 4;
        for (int32_t q = 0; q < used; ++q) {
            for (int32_t c = 0; c < width; ++c) stage[q][c] = src[q * srcRowStride + c0 + c];
        }
        for (int32_t c = 0; c < width; ++c) {
            float* d = dst + (c0 + c) * dstStep;
            for (int32_t q = 0; q < used; ++q) d[q] = stage[q][c];
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
