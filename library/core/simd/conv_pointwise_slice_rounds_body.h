// The pointwise form "channel-slice-rounds": the slices of the output-channel
// tiles as jobs of their own, a round of products into partial sums, then a round
// that adds them in order and stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/simd/conv_pointwise_channel_tiles_body.h"

namespace nodra::core::simd {
namespace {

// The partial sums of slice s of image n in octet block b (all output channels
// in blocks of octets, pixel j's at j x kPointwiseChannelLd).
inline float* pointwisePartials(const PointwiseJob& p, int32_t s, int64_t n, int32_t b) {
    const int32_t blocks = pointwiseOctetBlocks((p.cout + 7) / 8);
    return p.partials + ((static_cast<int64_t>(s) * p.batch + n) * blocks + b) *
                            pointwisePartialRows(p.pixels) * kPointwiseChannelLd;
}

// The first round of the slices as jobs of their own (job.partials): items
// [begin, end), item i slice i % slices of image i / slices, all its output
// channels and pixels, each chain into the partial sums. A thread's item reads
// one slice of the input channels: those it wrote where the layer before gave
// each thread a share of the channels. The partial sums are scratch that other
// layers' computes write as well: an item first sets its blocks' slack rows
// (kPointwiseChannelSlackRows) to zero, which the transposition into the output
// reads (not stores) where no tile writes them.
template <typename Ops>
inline void pointwiseSliceProducts(const PointwiseJob& p, int32_t begin, int32_t end, void* work) {
    float* packed = static_cast<float*>(work) + 64;
    const int32_t octets = (p.cout + 7) / 8;
    const int32_t blocks = pointwiseOctetBlocks(octets);
    alignas(64) float start[kPointwiseChannelGroup * kPointwiseChannelLd];
    alignas(64) float zeros[kPointwiseChannelLd] = {};
    const int64_t blockFloats = pointwisePartialRows(p.pixels) * kPointwiseChannelLd;
    const int64_t chunks = (p.pixels + kPointwiseChannelChunk - 1) / kPointwiseChannelChunk;
    for (int32_t item = begin; item < end; ++item) {
        const int32_t s = item % p.slices;
        const int64_t n = item / p.slices;
        const PointwiseSlice slice = pointwiseSlice(p, s);
        const int32_t blockK = pointwiseSliceBlockK(p, slice);
        const float* input = p.input + n * p.inBatch;
        for (int32_t b = 0; b < blocks; ++b) {
            std::memset(pointwisePartials(p, s, n, b) + p.pixels * kPointwiseChannelLd, 0,
                        sizeof(float) * kPointwiseChannelSlackRows * kPointwiseChannelLd);
        }
        for (int64_t ci = 0; ci < chunks; ++ci) {
            const int64_t x = ci * p.pixels / chunks;
            const int32_t len = static_cast<int32_t>((ci + 1) * p.pixels / chunks - x);
            for (int32_t g0 = 0; g0 < blocks; g0 += kPointwiseChannelGroup) {
                const int32_t group =
                    blocks - g0 < kPointwiseChannelGroup ? blocks - g0 : kPointwiseChannelGroup;
                if (s == 0) pointwiseChannelStarts(p, octets, g0, group, 0, p.cout, start);
                for (int32_t k0 = slice.begin; k0 < slice.end; k0 += blockK) {
                    const int32_t kc = slice.end - k0 < blockK ? slice.end - k0 : blockK;
                    const float* starts = k0 != slice.begin ? nullptr : s == 0 ? start : zeros;
                    pointwiseChannelBlock<Ops>(
                        p, octets, 0, g0, group, input, x, len, k0, kc, slice.end, starts,
                        s == 0 ? kPointwiseChannelLd : 0,
                        pointwisePartials(p, s, n, g0) + x * kPointwiseChannelLd, blockFloats,
                        nullptr, 0, packed);
                }
            }
        }
    }
}

// Adds to the kRows sums at dst the rows at dst + s x stride of slices s in
// [1, slices), slice after slice.
template <int32_t kRows>
inline void pointwiseAddSlices(float* dst, int64_t stride, int32_t slices) {
    float acc[kRows];
    for (int32_t i = 0; i < kRows; ++i) acc[i] = dst[i];
    for (int32_t s = 1; s < slices; ++s) {
        const float* src = dst + s * stride;
        for (int32_t i = 0; i < kRows; ++i) acc[i] += src[i];
    }
    for (int32_t i = 0; i < kRows; ++i) dst[i] = acc[i];
}

// The second round: items [begin, end), item i piece i % sumPieces of octet
// block i / sumPieces % blocks of image i / (sumPieces x blocks), pieces of
// whole groups of 8 pixels (the image's last piece excepted): its slices' partial
// sums added in order, then into the output.
template <typename Ops>
inline void pointwiseSliceSums(const PointwiseJob& p, int32_t begin, int32_t end, void* work) {
    float* tile = static_cast<float*>(work);
    const PointwiseFinish finish = pointwiseFinish(p);
    const int32_t octets = (p.cout + 7) / 8;
    const int32_t blocks = pointwiseOctetBlocks(octets);
    const int32_t pieces = p.sumPieces > 1 ? p.sumPieces : 1;
    const int64_t groups = (p.pixels + 7) / 8;
    for (int32_t item = begin; item < end; ++item) {
        const int32_t piece = item % pieces;
        const int32_t b = item / pieces % blocks;
        const int64_t n = item / pieces / blocks;
        const int64_t x0 = 8 * (piece * groups / pieces);
        const int64_t end8 = 8 * ((piece + 1) * groups / pieces);
        const int64_t x1 = end8 < p.pixels ? end8 : p.pixels;
        const int32_t rows = pointwiseOctetBlockRows(octets, b, p.cout);
        float* sums = pointwisePartials(p, 0, n, b);
        // Slice s's partial sums of the block: sums + s x stride.
        const int64_t stride = pointwisePartials(p, 1, n, b) - sums;
        // A pixel's row of sums gathers every slice in registers and is stored once
        // (the slices' rows read side by side, the sums not read and written again per
        // slice); the same order of additions as slice after slice.
        for (int64_t j = x0; j < x1; ++j) {
            float* dst = sums + j * kPointwiseChannelLd;
            if (rows == kPointwiseChannelLd) {
                pointwiseAddSlices<kPointwiseChannelLd>(dst, stride, p.slices);
            } else {
                for (int32_t s = 1; s < p.slices; ++s) {
                    const float* src = dst + s * stride;
                    for (int32_t i = 0; i < rows; ++i) dst[i] += src[i];
                }
            }
        }
        const int32_t c = 8 * pointwiseOctetBlockAt(octets, b).first;
        for (int64_t x = x0; x < x1; x += kPointwiseChannelChunk) {
            const int32_t len = static_cast<int32_t>(
                x1 - x < kPointwiseChannelChunk ? x1 - x : kPointwiseChannelChunk);
            pointwiseChannelFinish<Ops>(p, finish, sums + x * kPointwiseChannelLd, n, c, rows, x,
                                        len, tile);
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
