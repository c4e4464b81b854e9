// The large-kernel job body over a core's group sums: for each unit the patch of
// its tile (copied once for the consecutive units of one tile), the sums of its
// channel groups with their bias, then addend, activation and the store. Ops
// provides
//   kGroup      output channels per pass over the patch
//   sums(dst, rowStride, channelStride, bias, patch, w, job)
//               the kGroup channels' 4 x 8 sums from the group's packed weights w,
//               each summed over ci, kx, ky in increasing order, plus bias[l] for
//               channel l when bias is not null, clamped to [job.lo, job.hi] when
//               job.clamp, written as row r of channel l at
//               dst + l x channelStride + r x rowStride
// A whole tile of whole groups with nothing fused but the bias and a clamp is
// written by the core straight into the output; the rest goes through the tile
// blocks of the work buffer (rows of 8, blocks of 32) and largeKernelFinishTile.
// Everything here has internal linkage and uses no library templates (each
// instruction-set unit compiles its own copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_large_kernel_kernels.h"

namespace nodra::core::simd {
namespace {

// The patch of the tile at output (y0, x0) of batch item n: kh + 3 rows of kw + 7
// values per input channel, zeros outside the image (the rest of a row's width is
// never read).
inline void largeKernelCopyPatch(const LargeKernelJob& p, float* patch, int64_t n, int64_t y0,
                                 int64_t x0) {
    const int32_t rows = p.kh + 3;
    const int64_t cols = p.kw + 7;
    const int64_t ix0 = x0 - p.padLeft;
    const int64_t lo = ix0 < 0 ? (-ix0 < cols ? -ix0 : cols) : 0;
    int64_t hi = p.inW - ix0 < cols ? p.inW - ix0 : cols;
    if (hi < lo) hi = lo;
    for (int32_t ci = 0; ci < p.cin; ++ci) {
        const float* src = p.input + n * p.inBatch + ci * p.inChannel;
        float* dst = patch + static_cast<size_t>(ci) * p.channelFloats;
        for (int32_t r = 0; r < rows; ++r, dst += p.rowWidth) {
            const int64_t iy = y0 - p.padTop + r;
            if (iy < 0 || iy >= p.inH) {
                for (int64_t c = 0; c < cols; ++c) dst[c] = 0.0f;
                continue;
            }
            // A row is kw + 7 values, too short for a call to pay: copies of 8 values
            // (inlined as one vector each), the last one overlapping the one before.
            const float* in = src + iy * p.inRow + ix0;
            for (int64_t c = 0; c < lo; ++c) dst[c] = 0.0f;
            if (hi - lo >= 8) {
                int64_t c = lo;
                for (; c + 8 < hi; c += 8) std::memcpy(dst + c, in + c, 32);
                std::memcpy(dst + hi - 8, in + hi - 8, 32);
            } else {
                for (int64_t c = lo; c < hi; ++c) dst[c] = in[c];
            }
            for (int64_t c = hi; c < cols; ++c) dst[c] = 0.0f;
        }
    }
}

// Addend and activation on `count` channel blocks (bias included) from channel
// c0 of the tile at (y0, x0) of item n, then the store of the tile's rows and
// columns that lie inside the output.
inline void largeKernelFinishTile(const LargeKernelJob& p, float* tiles, int32_t count, int64_t n,
                                  int32_t c0, int64_t y0, int64_t x0) {
    const int64_t rows = p.outH - y0 < 4 ? p.outH - y0 : 4;
    const int64_t cols = p.outW - x0 < 8 ? p.outW - x0 : 8;
    if (p.addend != nullptr) {
        for (int32_t k = 0; k < count; ++k) {
            const float* a = p.addend + n * p.addBatch + (c0 + k) * p.addChannel + x0;
            float* t = tiles + static_cast<size_t>(k) * 32;
            for (int64_t r = 0; r < rows; ++r) {
                const float* ar = a + (y0 + r) * p.addRow;
                for (int64_t c = 0; c < cols; ++c) t[r * 8 + c] += ar[c];
            }
        }
    }
    if (p.positional != nullptr) {
        p.positional->applyTile4x8(tiles, count, static_cast<int32_t>(n), c0,
                                   static_cast<int32_t>(y0), static_cast<int32_t>(x0));
    } else if (p.normal != nullptr) {
        p.normal->apply(tiles, count * 32);
    }
    for (int32_t k = 0; k < count; ++k) {
        float* out = p.output + n * p.outBatch + (c0 + k) * p.outChannel + y0 * p.outRow + x0;
        const float* t = tiles + static_cast<size_t>(k) * 32;
        // Whole rows of 8 as copies of a constant size (inlined), the last tile of a
        // row column by column.
        if (cols == 8) {
            for (int64_t r = 0; r < rows; ++r) std::memcpy(out + r * p.outRow, t + r * 8, 32);
        } else {
            for (int64_t r = 0; r < rows; ++r) {
                for (int64_t c = 0; c < cols; ++c) out[r * p.outRow + c] = t[r * 8 + c];
            }
        }
    }
}

template <typename Ops>
void largeKernelRunJob(const LargeKernelJob& p, int32_t begin, int32_t end, void* work) {
    constexpr int32_t G = Ops::kGroup;
    float* patch = static_cast<float*>(work);
    float* tiles = patch + p.patchFloats;
    const int64_t tilesPerImage = p.tileRows * p.tilesW;
    const size_t groupWeights = static_cast<size_t>(p.cin) * p.kw * p.kh * G;
    const bool direct = p.addend == nullptr && p.positional == nullptr && p.normal == nullptr;
    int64_t copied = -1;
    for (int64_t u = begin; u < end; ++u) {
        const int64_t t = u / p.blocks;
        const int32_t b = static_cast<int32_t>(u % p.blocks);
        const int64_t n = t / tilesPerImage;
        const int64_t y0 = t % tilesPerImage / p.tilesW * 4;
        const int64_t x0 = t % p.tilesW * 8;
        if (t != copied) {
            largeKernelCopyPatch(p, patch, n, y0, x0);
            copied = t;
        }
        const int32_t g0 = b * p.blockGroups;
        const int32_t g1 = p.groups - g0 < p.blockGroups ? p.groups : g0 + p.blockGroups;
        // Groups from gt on go through the tile blocks: all of them when something
        // besides the bias is fused or the tile is partial, else the last group when
        // it holds channels past Cout.
        int32_t gt = g0;
        if (direct && y0 + 4 <= p.outH && x0 + 8 <= p.outW) {
            gt = p.cout / G < g1 ? p.cout / G : g1;
            if (gt < g0) gt = g0;
        }
        float* out = p.output + n * p.outBatch + y0 * p.outRow + x0;
        for (int32_t g = g0; g < g1; ++g) {
            const float* w = p.weights + static_cast<size_t>(g) * groupWeights;
            const float* bias = p.bias != nullptr ? p.bias + static_cast<size_t>(g) * G : nullptr;
            if (g < gt) {
                Ops::sums(out + static_cast<int64_t>(g) * G * p.outChannel, p.outRow, p.outChannel,
                          bias, patch, w, p);
            } else {
                Ops::sums(tiles + static_cast<size_t>(g - gt) * G * 32, 8, 32, bias, patch, w, p);
            }
        }
        if (gt < g1) {
            const int32_t c0 = gt * G;
            const int32_t c1 = g1 * G < p.cout ? g1 * G : p.cout;
            largeKernelFinishTile(p, tiles, c1 - c0, n, c0, y0, x0);
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
