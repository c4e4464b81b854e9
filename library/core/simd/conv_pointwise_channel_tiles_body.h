// The pointwise forms on output-channel tiles ("channel-tiles", and
// "channel-slices" where the input channels go in slices): vectors of 8 output
// channels against broadcast input pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/conv_pointwise_body_common.h"

namespace nodra::core::simd {
namespace {

// The first octet and the octets of block b of `octets` octets cut into blocks of
// at most kPointwiseChannelOctets, near-equal (5: 3 + 2, 12: 4 + 4 + 4; see
// pointwiseOctetBlocks()).
struct PointwiseOctetBlock {
    int32_t first, count;
};

inline PointwiseOctetBlock pointwiseOctetBlockAt(int32_t octets, int32_t b) {
    const int32_t blocks = pointwiseOctetBlocks(octets);
    const int32_t base = octets / blocks;
    const int32_t extra = octets % blocks;
    return {b * base + (b < extra ? b : extra), base + (b < extra ? 1 : 0)};
}

// The units [begin, end) on output-channel tiles (job.channelWeights): C^T =
// input^T x W^T, each register tile holding the sums of up to four octets of
// output channels (vectors across channels) at a few consecutive pixels, which it
// broadcasts from the input rows in place. A layer with few output channels and
// many input channels (MobileNet-v2's projections) is then bound by the
// multiply-adds rather than by the sgemm's loads of packed input panels per row
// group. A run goes in rectangles of up to kPointwiseChannelChunk pixels and
// kPointwiseChannelGroup blocks of octets, and each rectangle in blocks of
// kPointwiseChannelBlockK input channels (kPointwiseChannelSliceBlockK within one
// of several slices: pointwiseSliceBlockK()), the outermost loop: a block's weights
// (4 KiB an octet) and its input rows at the tiles' pixels stay in L1 while the
// tiles walk all the rectangle's pixels, and every weight and input value comes
// into the core once per rectangle, the sums of the whole rectangle waiting in the
// work buffer between the blocks (conv_pointwise_bench 28x28 512->128; figures,
// and the walks dropped, in bench/notes/conv_pointwise.md). Ops provides
// kChannelTiles, request(p) (a cache line requested), requestWrite(p) (the same
// with the right to write) and
//   channelStripe(octets, w, wStride, in, pitch, K, len, start, from, sums, add,
//                 packed, next):
//     the sums of len (<= kPointwiseChannelChunk) pixels from `in` (input
//     channel k at in + k x pitch) over K input channels and the octets
//     [0, octets) of w (octet v at w + v x wStride), each starting at start[c]
//     or, with start null, going on from the sums in `from`; pixel j's into sums
//     + j x kPointwiseChannelLd (from likewise), added to what is there with
//     `add` (packed: 8 x K floats for a last partial tile); the tiles request
//     the lines of the weights `next` names (PointwiseNextWeights) on the way;
//   channelStore(sums, len, rows, out, outPitch, addend, addPitch, epilogue):
//     rows (<= kPointwiseChannelLd) channels of those sums transposed into the
//     output rows (channel c at out + c x outPitch), each element plus its addend
//     (when non-null) and through the epilogue's inline activation.
// The input channels go in job.slices slices (pointwiseSlice()): the bias
// starts each element's chain of multiply-adds over the first slice's input
// channels in order, zero starts the chain of each later slice, and the slices'
// sums are added in order. An element's sum is then the same wherever its
// rectangle or block starts, and the same where the slices' products run as
// jobs of their own (pointwiseSliceProducts(), pointwiseSliceSums()).
// Slice s of job.slices over the input channels: [begin, end).
struct PointwiseSlice {
    int32_t begin, end;
};

inline PointwiseSlice pointwiseSlice(const PointwiseJob& p, int32_t s) {
    const int32_t slices = p.slices > 1 ? p.slices : 1;
    const int32_t size = (p.cin + slices - 1) / slices;
    const int32_t begin = s * size < p.cin ? s * size : p.cin;
    return {begin, begin + size < p.cin ? begin + size : p.cin};
}

// The blocks of the products within one slice: near-equal, at most
// kPointwiseChannelBlockK input channels, or kPointwiseChannelSliceBlockK in one
// of several slices.
inline int32_t pointwiseSliceBlockK(const PointwiseJob& p, PointwiseSlice slice) {
    const int32_t count = slice.end - slice.begin;
    const int32_t most = p.slices > 1 ? kPointwiseChannelSliceBlockK : kPointwiseChannelBlockK;
    const int32_t blocks = (count + most - 1) / most;
    return blocks == 0 ? 1 : (count + blocks - 1) / blocks;
}

// The starts of the chains of `group` blocks of octets from octet block g0 of
// the run at output channel c0 with `rows` rows: each channel's bias (zero past
// the rows or without a bias).
inline void pointwiseChannelStarts(const PointwiseJob& p, int32_t octets, int32_t g0, int32_t group,
                                   int32_t c0, int32_t rows, float* start) {
    for (int32_t g = 0; g < group; ++g) {
        const PointwiseOctetBlock block = pointwiseOctetBlockAt(octets, g0 + g);
        const int32_t c = c0 + 8 * block.first;
        for (int32_t i = 0; i < 8 * block.count; ++i) {
            start[g * kPointwiseChannelLd + i] =
                p.bias != nullptr && c + i < c0 + rows ? p.bias[c + i] : 0.0f;
        }
    }
}

// The rows of octet block b of a run of `rows` rows.
inline int32_t pointwiseOctetBlockRows(int32_t octets, int32_t b, int32_t rows) {
    const PointwiseOctetBlock block = pointwiseOctetBlockAt(octets, b);
    return rows - 8 * block.first < 8 * block.count ? rows - 8 * block.first : 8 * block.count;
}

// Input channels [k0, k0 + kc) of image n's input for the pixels [x, x + len)
// and `group` blocks of octets from block g0 of a run from octet octet0: block
// g's chains start at starts + g x startStride (starts not null) or go on from
// own + g x ownStride, and end there, or with addTo not null added to addTo + g
// x addStride. Each block's tiles request the weights of the stripe after it
// (the next block of octets at k0; after the group's last block, the first one
// at k0 + kc, up to kEnd): in a model a stripe's weights come from L3, and its
// first tile would wait on them. Case: mobilenet_v3_large's 14x14 480->112 and
// 672->112 (nodra_run --profile).
template <typename Ops>
inline void pointwiseChannelBlock(const PointwiseJob& p, int32_t octets, int32_t octet0, int32_t g0,
                                  int32_t group, const float* input, int64_t x, int32_t len,
                                  int32_t k0, int32_t kc, int32_t kEnd, const float* starts,
                                  int64_t startStride, float* own, int64_t ownStride, float* addTo,
                                  int64_t addStride, float* packed) {
    const int64_t octetFloats = static_cast<int64_t>(p.cin) * 8;
    for (int32_t g = 0; g < group; ++g) {
        const PointwiseOctetBlock block = pointwiseOctetBlockAt(octets, g0 + g);
        PointwiseNextWeights next{};
        if (g + 1 < group) {
            const PointwiseOctetBlock after = pointwiseOctetBlockAt(octets, g0 + g + 1);
            next = {p.channelWeights + (octet0 + after.first) * octetFloats + 8 * k0, after.count,
                    kc};
        } else if (k0 + kc < kEnd) {
            const PointwiseOctetBlock first = pointwiseOctetBlockAt(octets, g0);
            next = {p.channelWeights + (octet0 + first.first) * octetFloats + 8 * (k0 + kc),
                    first.count, kEnd - (k0 + kc) < kc ? kEnd - (k0 + kc) : kc};
        }
        float* chains = own + g * ownStride;
        Ops::channelStripe(
            block.count, p.channelWeights + (octet0 + block.first) * octetFloats + 8 * k0,
            octetFloats, input + k0 * p.inChannel + x, p.inChannel, kc, len,
            starts != nullptr ? starts + g * startStride : nullptr, chains,
            addTo != nullptr ? addTo + g * addStride : chains, addTo != nullptr, packed, next);
    }
}

// The sums of rows channels at output channel c (octet block sums, pixel j's at
// j x kPointwiseChannelLd) of image n, pixels [x, x + len), into the output:
// plus the addend, through the activation.
template <typename Ops>
inline void pointwiseChannelFinish(const PointwiseJob& p, const PointwiseFinish& finish,
                                   const float* sums, int64_t n, int32_t c, int32_t rows, int64_t x,
                                   int32_t len, float* tile) {
    float* out = p.output + n * p.outBatch + c * p.outChannel + x;
    const float* addend =
        p.addend != nullptr ? p.addend + n * p.addBatch + c * p.addChannel + x : nullptr;
    Ops::channelStore(sums, len, rows, out, p.outChannel, addend, p.addChannel, finish.epilogue);
    pointwiseSgemmEpilogue(p, true, finish.activation, n, c, rows, x, len, tile);
}

template <typename Ops>
inline void pointwiseChannelJob(const PointwiseJob& p, int32_t begin, int32_t end, void* work) {
    float* tile = static_cast<float*>(work);
    float* sums = tile + 64;
    constexpr int64_t kBlockSums =
        static_cast<int64_t>(kPointwiseChannelChunk) * kPointwiseChannelLd;
    float* packed = sums + kPointwiseChannelGroup * kBlockSums;
    // The chains of the slices after the first, until they are added to the sums.
    float* sliceSums = packed + 8 * kPointwiseChannelMostBlockK;
    const PointwiseFinish finish = pointwiseFinish(p);
    const int32_t slices = p.slices > 1 ? p.slices : 1;
    alignas(64) float start[kPointwiseChannelGroup * kPointwiseChannelLd];
    alignas(64) float zeros[kPointwiseChannelLd] = {};
    int64_t u = begin;
    while (u < end) {
        const PointwiseRun run = pointwiseRunAt(p, u, end);
        const int64_t n = run.n;
        // Output-channel blocks start at whole octets (plan()).
        const int32_t octet0 = run.c0 / 8;
        const int32_t octets = (run.rows + 7) / 8;
        const int32_t blocks = pointwiseOctetBlocks(octets);
        const float* input = p.input + n * p.inBatch;
        // Near-equal rectangles of pixels.
        const int64_t runLen = run.xEnd - run.x0;
        const int64_t chunks = (runLen + kPointwiseChannelChunk - 1) / kPointwiseChannelChunk;
        for (int64_t ci = 0; ci < chunks; ++ci) {
            const int64_t x = run.x0 + ci * runLen / chunks;
            const int32_t len = static_cast<int32_t>(run.x0 + (ci + 1) * runLen / chunks - x);
            for (int32_t g0 = 0; g0 < blocks; g0 += kPointwiseChannelGroup) {
                const int32_t group =
                    blocks - g0 < kPointwiseChannelGroup ? blocks - g0 : kPointwiseChannelGroup;
                pointwiseChannelStarts(p, octets, g0, group, run.c0, run.rows, start);
                for (int32_t s = 0; s < slices; ++s) {
                    const PointwiseSlice slice = pointwiseSlice(p, s);
                    const int32_t blockK = pointwiseSliceBlockK(p, slice);
                    for (int32_t k0 = slice.begin; k0 < slice.end; k0 += blockK) {
                        const int32_t kc = slice.end - k0 < blockK ? slice.end - k0 : blockK;
                        const bool first = k0 == slice.begin;
                        const bool last = k0 + kc == slice.end;
                        if (k0 + kc == p.cin) {
                            // The lines the stores write (and the addend's they read), a row stride
                            // apart, which no hardware prefetcher predicts: requested before the
                            // last block's products, which take long enough to bring them in
                            // (figures in bench/notes/conv_pointwise.md).
                            const int32_t c = run.c0 + 8 * pointwiseOctetBlockAt(octets, g0).first;
                            const int32_t lastRow =
                                g0 + group == blocks
                                    ? run.c0 + run.rows
                                    : run.c0 + 8 * pointwiseOctetBlockAt(octets, g0 + group).first;
                            // A pool's jobs request the output's lines for write: other
                            // cores read them last (prefetch_write_avx2.h).
                            const auto requestOut = [&p](const float* q) {
                                if (p.requestWrites) {
                                    Ops::requestWrite(q);
                                } else {
                                    Ops::request(q);
                                }
                            };
                            for (int32_t i = c; i < lastRow; ++i) {
                                float* out = p.output + n * p.outBatch + i * p.outChannel + x;
                                for (int32_t j = 0; j < len; j += 16) requestOut(out + j);
                                requestOut(out + len - 1);
                                if (p.addend == nullptr) continue;
                                const float* a = p.addend + n * p.addBatch + i * p.addChannel + x;
                                for (int32_t j = 0; j < len; j += 16) Ops::request(a + j);
                                Ops::request(a + len - 1);
                            }
                        }
                        // The first slice chains in the sums from the bias; a later one
                        // in its own buffer from zero, its last block adding the chains
                        // to the sums.
                        const float* starts = !first ? nullptr : s == 0 ? start : zeros;
                        pointwiseChannelBlock<Ops>(
                            p, octets, octet0, g0, group, input, x, len, k0, kc, p.cin, starts,
                            s == 0 ? kPointwiseChannelLd : 0, s == 0 ? sums : sliceSums, kBlockSums,
                            s > 0 && last ? sums : nullptr, kBlockSums, packed);
                    }
                }
                for (int32_t g = 0; g < group; ++g) {
                    const int32_t c = run.c0 + 8 * pointwiseOctetBlockAt(octets, g0 + g).first;
                    pointwiseChannelFinish<Ops>(p, finish, sums + g * kBlockSums, n, c,
                                                pointwiseOctetBlockRows(octets, g0 + g, run.rows),
                                                x, len, tile);
                }
            }
        }
        u += run.units;
    }
}

}  // namespace
}  // namespace nodra::core::simd
