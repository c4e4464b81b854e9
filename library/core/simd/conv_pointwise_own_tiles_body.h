// The pointwise form "own-tiles" (cores without the sgemm): input channels in
// blocks of at most 256, the partial sums of a block kept in the output and
// reloaded by the next; pixels in steps of 64, 16, 8 and 4, output channels in
// groups of 4. Ops provides kOwnTiles and
//   acc16(tile, in, w, count)  tile rows i (4 rows of 16) += w[4k + i] x in row k
//                              (rows of 16), k ascending; acc8 and acc4 likewise for
//                              rows of 8 and 4.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/conv_pointwise_body_common.h"

namespace nodra::core::simd {
namespace {

// Copies `m` pixels of `count` channels from `src` (channel pitch) into rows of
// `w` floats; lanes m..w-1 are zeroed.
inline void pointwisePack(float* tile, const float* src, int64_t pitch, int32_t count, int32_t w,
                          int32_t m) {
    for (int32_t k = 0; k < count; ++k) {
        const float* s = src + k * pitch;
        float* d = tile + static_cast<size_t>(k) * w;
        for (int32_t j = 0; j < m; ++j) d[j] = s[j];
        for (int32_t j = m; j < w; ++j) d[j] = 0.0f;
    }
}

template <typename Ops>
void pointwiseStep(const PointwiseJob& p, int32_t b, int64_t n, int32_t c0, int32_t rows, int64_t x,
                   int32_t w, int32_t m, float* inTile, float* outTile) {
    const int32_t s = p.blockSize;
    const int32_t k0 = b * s;
    const int32_t count = (p.cin - k0) < s ? p.cin - k0 : s;
    const float* src = p.input + n * p.inBatch + static_cast<int64_t>(k0) * p.inChannel + x;
    if (w == 64) {
        for (int32_t sub = 0; sub < 4; ++sub) {
            pointwisePack(inTile + static_cast<size_t>(sub) * count * 16, src + sub * 16,
                          p.inChannel, count, 16, 16);
        }
    } else {
        pointwisePack(inTile, src, p.inChannel, count, w, m);
    }
    const float* blockWeights = p.weights + static_cast<size_t>(b) * s * p.groups * 4;
    const bool last = b + 1 == p.blocks;
    for (int32_t off = 0; off < rows; off += 4) {
        const int32_t r = rows - off < 4 ? rows - off : 4;
        const int32_t c = c0 + off;
        // Initial tile: bias (and the addend) at block 0, the partial sums later.
        // The tile is walked in segments of seg pixels: row i of segment q is at
        // tile + q x 4 x seg + i x seg (the 64-pixel tile is four 4 x 16 sub-tiles).
        const int32_t seg = w == 64 ? 16 : w;
        const int32_t segs = w == 64 ? 4 : 1;
        for (int32_t i = 0; i < 4; ++i) {
            const float start = (b == 0 && p.bias != nullptr) ? p.bias[c + i] : 0.0f;
            for (int32_t q = 0; q < segs; ++q) {
                float* t = outTile + (q * 4 + i) * seg;
                for (int32_t j = 0; j < seg; ++j) t[j] = start;
            }
        }
        if (b == 0 && p.addend != nullptr) {
            for (int32_t i = 0; i < r; ++i) {
                const float* a = p.addend + n * p.addBatch + (c + i) * p.addChannel + x;
                for (int32_t q = 0; q < segs; ++q) {
                    float* t = outTile + (q * 4 + i) * seg;
                    const int32_t len = m - q * seg < seg ? m - q * seg : seg;
                    for (int32_t j = 0; j < len; ++j) t[j] += a[q * seg + j];
                }
            }
        } else if (b > 0) {
            for (int32_t i = 0; i < r; ++i) {
                const float* o = p.output + n * p.outBatch + (c + i) * p.outChannel + x;
                for (int32_t q = 0; q < segs; ++q) {
                    float* t = outTile + (q * 4 + i) * seg;
                    const int32_t len = m - q * seg < seg ? m - q * seg : seg;
                    for (int32_t j = 0; j < len; ++j) t[j] = o[q * seg + j];
                }
            }
        }
        const float* gw = blockWeights + static_cast<size_t>(c / 4) * count * 4;
        if (w == 64) {
            for (int32_t sub = 0; sub < 4; ++sub) {
                Ops::acc16(outTile + sub * 64, inTile + static_cast<size_t>(sub) * count * 16, gw,
                           count);
            }
        } else if (w == 16) {
            Ops::acc16(outTile, inTile, gw, count);
        } else if (w == 8) {
            Ops::acc8(outTile, inTile, gw, count);
        } else {
            Ops::acc4(outTile, inTile, gw, count);
        }
        if (last && p.positional != nullptr) {
            if (w == 64) {
                for (int32_t sub = 0; sub < 4; ++sub) {
                    pointwisePositional(p, outTile + sub * 64, r, 16, n, c, x + sub * 16);
                }
            } else {
                pointwisePositional(p, outTile, r, w, n, c, x);
            }
        } else if (last && p.normal != nullptr) {
            p.normal->apply(outTile, w == 64 ? 256 : r * w);
        }
        for (int32_t i = 0; i < r; ++i) {
            float* o = p.output + n * p.outBatch + (c + i) * p.outChannel + x;
            for (int32_t q = 0; q < segs; ++q) {
                const float* t = outTile + (q * 4 + i) * seg;
                const int32_t len = m - q * seg < seg ? m - q * seg : seg;
                for (int32_t j = 0; j < len; ++j) o[q * seg + j] = t[j];
            }
        }
    }
}

template <typename Ops>
void pointwiseBlock(const PointwiseJob& p, int32_t b, int32_t begin, int32_t end, void* work) {
    float* inTile = static_cast<float*>(work);
    float* outTile = inTile + p.inputTileFloats;
    int64_t u = begin;
    while (u < end) {
        const PointwiseRun run = pointwiseRunAt(p, u, end);
        const int64_t n = run.n;
        const int32_t c0 = run.c0;
        const int32_t rows = run.rows;
        int64_t x = run.x0;
        const int64_t xEnd = run.xEnd;
        while (x < xEnd) {
            const int64_t left = xEnd - x;
            int32_t w = 4;
            if (p.tile64 && left >= 64) {
                w = 64;
            } else if (left >= 16) {
                w = 16;
            } else if (left >= 8) {
                w = 8;
            }
            const int32_t m = left < w ? static_cast<int32_t>(left) : w;
            pointwiseStep<Ops>(p, b, n, c0, rows, x, w, m, inTile, outTile);
            x += m;
        }
        u += run.units;
    }
}

}  // namespace
}  // namespace nodra::core::simd
