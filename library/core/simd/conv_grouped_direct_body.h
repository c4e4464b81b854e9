// The grouped direct convolution's job body over a core's register tile. A unit is
// a band of output rows of one group: its input rows are copied zero-padded (and,
// for column stride s, split into s phases of every s-th column, so that each tap
// reads consecutive positions with plain loads), then its output rows are cut into
// vectors of Ops::kLanes positions, up to kGroupedDirectVectors to a tile, and each
// tile runs every block of the group's output channels while its input stays in
// L1. The addend and the activation follow per channel on the band's rows.
// Ops provides kBlock, kLanes, tile(const GroupedDirectTile&) and
// copyStride2(dst, src, n): dst[h] = src[2 h] for h < n, reading no further.
// Everything here has internal linkage and uses no library templates.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/simd/activation.h"
#include "core/simd/conv_grouped_direct_kernels.h"

namespace nodra::core::simd {
namespace {

// dst[h] = src[2 h] for h < n (the cores without a vector copy of their own).
inline void groupedDirectCopyStride2(float* dst, const float* src, int32_t n) {
    for (int32_t h = 0; h < n; ++h) dst[h] = src[2 * static_cast<int64_t>(h)];
}

// The band's input rows iy0 .. iy0 + bandInRows - 1 of the group's planes `in` into
// buf (layout in GroupedDirectJob), zeros outside the input, then the slack.
template <typename Ops>
void groupedDirectFill(const GroupedDirectJob& p, const float* in, int64_t iy0, float* buf) {
    const int64_t pitch = static_cast<int64_t>(p.sw) * p.phaseWidth;
    for (int32_t c = 0; c < p.cg; ++c) {
        const float* plane = in + static_cast<int64_t>(c) * p.inChannel;
        float* dst = buf + static_cast<int64_t>(c) * p.channelFloats;
        for (int32_t r = 0; r < p.bandInRows; ++r, dst += pitch) {
            const int64_t iy = iy0 + r;
            if (iy < 0 || iy >= p.hin) {
                std::memset(dst, 0, static_cast<size_t>(pitch) * sizeof(float));
                continue;
            }
            const float* src = plane + iy * p.win;
            if (p.sw == 1) {
                // Padded column pc reads input column pc - pl.
                const int64_t begin = p.pl < p.phaseWidth ? p.pl : p.phaseWidth;
                int64_t end = p.pl + p.win;
                end = end > p.phaseWidth ? p.phaseWidth : end;
                std::memset(dst, 0, static_cast<size_t>(begin) * sizeof(float));
                if (end > begin) {
                    std::memcpy(dst + begin, src, static_cast<size_t>(end - begin) * sizeof(float));
                }
                const int64_t rest = end > begin ? end : begin;
                std::memset(dst + rest, 0,
                            static_cast<size_t>(p.phaseWidth - rest) * sizeof(float));
                continue;
            }
            for (int32_t q = 0; q < p.sw; ++q) {
                float* d = dst + static_cast<int64_t>(q) * p.phaseWidth;
                const int32_t hBegin = p.phaseBegin[q], hEnd = p.phaseEnd[q];
                for (int32_t h = 0; h < hBegin; ++h) d[h] = 0.0f;
                const float* s = src + static_cast<int64_t>(hBegin) * p.sw + q - p.pl;
                if (p.sw == 2) {
                    Ops::copyStride2(d + hBegin, s, hEnd - hBegin);
                } else {
                    for (int32_t h = hBegin; h < hEnd; ++h, s += p.sw) d[h] = *s;
                }
                for (int32_t h = hEnd; h < p.phaseWidth; ++h) d[h] = 0.0f;
            }
        }
    }
    std::memset(buf + static_cast<int64_t>(p.cg) * p.channelFloats, 0,
                kGroupedDirectSlack * sizeof(float));
}

// Runs a gathered tile of `vectors` vectors over every channel block of group g;
// out[v] addresses the group's first output channel.
template <typename Ops>
void groupedDirectTiles(const GroupedDirectJob& p, GroupedDirectTile& t, float* const* out,
                        int32_t g) {
    for (int32_t b = 0; b < p.blocks; ++b) {
        const int64_t first = static_cast<int64_t>(b) * Ops::kBlock;
        for (int32_t v = 0; v < t.vectors; ++v) t.out[v] = out[v] + first * p.outChannel;
        const int64_t rem = p.mg - first;
        t.channels = static_cast<int32_t>(rem < Ops::kBlock ? rem : Ops::kBlock);
        const int64_t record = static_cast<int64_t>(g) * p.blocks + b;
        t.weights = p.weights + record * p.cg * (p.kh * p.kw) * Ops::kBlock;
        t.bias = p.bias != nullptr ? p.bias + record * Ops::kBlock : nullptr;
        Ops::tile(t);
    }
}

template <typename Ops>
void groupedDirectRunJob(const GroupedDirectJob& p, int32_t begin, int32_t end, void* work) {
    float* buf = static_cast<float*>(work);
    const int64_t pitch = static_cast<int64_t>(p.sw) * p.phaseWidth;
    GroupedDirectTile t{};
    t.cg = p.cg;
    t.taps = p.kh * p.kw;
    t.offsets = p.offsets;
    t.inChannel = p.channelFloats;
    t.outChannel = p.outChannel;
    float* out[kGroupedDirectVectors] = {};
    for (int32_t u = begin; u < end; ++u) {
        const int32_t band = u % p.bands;
        const int32_t g = (u / p.bands) % p.groups;
        const int64_t n = u / p.bands / p.groups;
        const int64_t oy0 = static_cast<int64_t>(band) * p.bandRows;
        const int64_t oy1 = oy0 + p.bandRows < p.hout ? oy0 + p.bandRows : p.hout;
        groupedDirectFill<Ops>(
            p, p.input + n * p.inBatch + static_cast<int64_t>(g) * p.cg * p.inChannel,
            oy0 * p.sh - p.pt, buf);
        float* outGroup = p.output + n * p.outBatch + static_cast<int64_t>(g) * p.mg * p.outChannel;
        int32_t v = 0;
        for (int64_t oy = oy0; oy < oy1; ++oy) {
            for (int64_t x0 = 0; x0 < p.wout; x0 += Ops::kLanes) {
                t.in[v] = buf + (oy - oy0) * p.sh * pitch + x0;
                out[v] = outGroup + oy * p.wout + x0;
                t.lanes[v] =
                    static_cast<int32_t>(p.wout - x0 < Ops::kLanes ? p.wout - x0 : Ops::kLanes);
                if (++v == kGroupedDirectVectors) {
                    t.vectors = v;
                    groupedDirectTiles<Ops>(p, t, out, g);
                    v = 0;
                }
            }
        }
        if (v > 0) {
            t.vectors = v;
            groupedDirectTiles<Ops>(p, t, out, g);
        }
        if (p.addend == nullptr && p.normal == nullptr) continue;
        const int32_t count = static_cast<int32_t>((oy1 - oy0) * p.wout);
        for (int32_t j = 0; j < p.mg; ++j) {
            float* rows = outGroup + j * p.outChannel + oy0 * p.wout;
            if (p.addend != nullptr) {
                const int64_t channel = static_cast<int64_t>(g) * p.mg + j;
                for (int64_t oy = oy0; oy < oy1; ++oy) {
                    const float* a =
                        p.addend + n * p.addBatch + channel * p.addChannel + oy * p.addRow;
                    float* o = rows + (oy - oy0) * p.wout;
                    for (int64_t x = 0; x < p.wout; ++x) o[x] += a[x];
                }
            }
            if (p.normal != nullptr) p.normal->apply(rows, count);
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
