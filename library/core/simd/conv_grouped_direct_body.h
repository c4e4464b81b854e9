// The grouped direct convolution's job body over a core's register tile. A unit is
// a band of output rows of one group: its input rows are copied zero-padded (and,
// for column stride s, split into s phases of every s-th column, so that each tap
// reads consecutive positions with plain loads), then its output rows are cut into
// vectors of Ops::kLanes positions, up to kGroupedDirectVectors to a tile, and each
// tile runs every block of the group's output channels while its input stays in
// L1 (row_tiles). With channel_lanes (a group of kLanes output channels) a tile
// holds the group's channels in the lanes of one accumulator a position, for up to
// two rows of up to kGroupedLaneTileWidth positions, and stores them transposed.
// The addend and the activation follow per channel on the band's rows.
// Ops provides kBlock (4 or 8 channels a tile), kLanes, the vector type Vec and
//   zero(), load(p), broadcast(p)   a vector of 0, of p[0 .. kLanes), of *p
//   fma(x, w, acc)                 acc + x w (fused where the level has it)
//   store(p, v, lanes)             the first lanes lanes of v to p (no others)
//   copyStride2(dst, src, n)       dst[h] = src[2 h] for h < n, reading no further
//   loadPhases(p, even, odd)       even = p[2 l], odd = p[2 l + 1], l < kLanes (reads
//                                  p[0 .. 2 kLanes))
//   Mask, laneMask(lo, hi)         the lanes l with lo <= l < hi
//   keep(v, m)                     v with the lanes outside m zeroed
//   kHardSwish, hardSwish(v)       whether the core applies HardSwish's inline form
//                                  (ActivationInlineForm) in its registers, and it.
//   storeInline(p, v, lanes)       store, inline (a constant lanes folds)
//   transpose(v[kLanes])           v[j] lane l <- v[l] lane j (channel-lane tiles)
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

// One padded row at column stride 1 or 2 in whole vectors: vector i of phase q
// holds the indexes h = i kLanes + l, read from input column sw h + q - pl, the
// lanes outside [phaseBegin[q], phaseEnd[q]) zeroed (masks[q][i], or a mask made
// here past kGroupedDirectMaskedVectors), except in the vectors [inside0, inside1),
// whose lanes all lie within every phase's bounds. The loads read the input from src - pl up
// to (not including) src + groupedDirectWholeRowEnd; the stores cover `vectors`
// vectors from each phase's start, the last reaching up to kLanes - 1 floats past it
// into the next phase or row, which is written after it. At stride 2 the two
// phases are the even and odd lanes of the same loads, vector after vector (a
// row read forward, as the prefetchers follow it); phase 1's first vector is
// stored again after phase 0's last, which reaches into it.
template <typename Ops>
void groupedDirectWholeRow(const GroupedDirectJob& p, const float* src, float* dst, int32_t vectors,
                           const typename Ops::Mask (&masks)[2][kGroupedDirectMaskedVectors],
                           int32_t inside0, int32_t inside1) {
    constexpr int32_t kLanes = Ops::kLanes;
    using Vec = typename Ops::Vec;
    const int32_t phases = p.sw;
    const auto keep = [&](Vec v, int32_t q, int32_t i, int32_t h) {
        return Ops::keep(v, i < kGroupedDirectMaskedVectors
                                ? masks[q][i]
                                : Ops::laneMask(p.phaseBegin[q] - h, p.phaseEnd[q] - h));
    };
    const float* s = src - p.pl;
    // The vectors in three runs, masked, whole and masked, so that no vector tests
    // where it lies.
    const int32_t first = inside0 < vectors ? inside0 : vectors;
    const int32_t last = inside1 > first ? inside1 : first;
    if (phases == 1) {
        const auto one = [&](int32_t i, bool masked) {
            const int32_t h = i * kLanes;
            const Vec x = Ops::load(s + h);
            Ops::store(dst + h, masked ? keep(x, 0, i, h) : x, kLanes);
        };
        int32_t i = 0;
        for (; i < first; ++i) one(i, true);
        for (; i < last; ++i) one(i, false);
        for (; i < vectors; ++i) one(i, true);
        return;
    }
    float* d1 = dst + p.phaseWidth;
    Vec firstOdd = Ops::zero();
    const auto two = [&](int32_t i, bool masked) {
        const int32_t h = i * kLanes;
        Vec even, odd;
        Ops::loadPhases(s + 2 * h, even, odd);
        if (masked) {
            even = keep(even, 0, i, h);
            odd = keep(odd, 1, i, h);
        }
        if (i == 0) firstOdd = odd;
        Ops::store(dst + h, even, kLanes);
        Ops::store(d1 + h, odd, kLanes);
    };
    int32_t i = 0;
    for (; i < first; ++i) two(i, true);
    for (; i < last; ++i) two(i, false);
    for (; i < vectors; ++i) two(i, true);
    if (vectors > 1) Ops::store(d1, firstOdd, kLanes);
}

// The end of what groupedDirectWholeRow reads, from the row's first input column.
inline int64_t groupedDirectWholeRowEnd(const GroupedDirectJob& p, int32_t vectors, int32_t lanes) {
    return static_cast<int64_t>(p.sw) * vectors * lanes + (p.sw - 1) - p.pl;
}

// The band's input rows iy0 .. iy0 + bandInRows - 1 of the group's planes `in` into
// buf (layout in GroupedDirectJob), zeros outside the input, then the slack. At
// column strides 1 and 2 a row whose whole vectors stay within the input's memory
// (p.inputFloats from p.input: all but the rows at its two ends) goes in whole vectors,
// the values read past its ends zeroed; the others are copied value by value.
template <typename Ops>
void groupedDirectFill(const GroupedDirectJob& p, const float* in, int64_t iy0, float* buf) {
    const int64_t pitch = static_cast<int64_t>(p.sw) * p.phaseWidth;
    const int32_t vectors = (p.phaseWidth + Ops::kLanes - 1) / Ops::kLanes;
    const bool wholeRows = p.sw <= 2;
    const int64_t readEnd = groupedDirectWholeRowEnd(p, vectors, Ops::kLanes);
    // The whole rows' masks of their first vectors, made once for all the rows.
    typename Ops::Mask masks[2][kGroupedDirectMaskedVectors] = {};
    // The vectors inside every phase's bounds take no mask; the rows' loop reads
    // them from here, as the vector stores may alias anything and the job's fields
    // would be read again after each of them.
    int32_t lo = 0, hi = vectors * Ops::kLanes;
    for (int32_t q = 0; wholeRows && q < p.sw; ++q) {
        for (int32_t i = 0; i < kGroupedDirectMaskedVectors && i < vectors; ++i) {
            masks[q][i] =
                Ops::laneMask(p.phaseBegin[q] - i * Ops::kLanes, p.phaseEnd[q] - i * Ops::kLanes);
        }
        lo = p.phaseBegin[q] > lo ? p.phaseBegin[q] : lo;
        hi = p.phaseEnd[q] < hi ? p.phaseEnd[q] : hi;
    }
    const int32_t inside0 = (lo + Ops::kLanes - 1) / Ops::kLanes;
    const int32_t inside1 = hi / Ops::kLanes > inside0 ? hi / Ops::kLanes : inside0;
    // Rows of one or two vectors a phase (the 7x7 and 14x14 outputs at AVX2) take
    // their masks from registers, with no test per vector: the general row's
    // bookkeeping costs as much as such a row's loads and stores. At stride 2 they
    // store as groupedDirectWholeRow does, phase 1's first vector again last.
    const bool shortRows = wholeRows && vectors <= 2;
    const typename Ops::Mask even0 = masks[0][0], even1 = masks[0][1];
    const typename Ops::Mask odd0 = masks[1][0], odd1 = masks[1][1];
    // The band's rows above and below the input, the same in every channel: each
    // channel's run of them zeroed in whole vectors, the last reaching up to kLanes
    // - 1 floats into the row or channel after it (or the slack), written later.
    const int64_t bandInRows = p.bandInRows;
    const int64_t top = iy0 >= 0 ? 0 : (-iy0 < bandInRows ? -iy0 : bandInRows);
    const int64_t below = p.hin - iy0;
    const int64_t bottom = below < top ? top : (below < bandInRows ? below : bandInRows);
    const auto zeros = [](float* d, int64_t n) {
        for (int64_t f = 0; f < n; f += Ops::kLanes) Ops::store(d + f, Ops::zero(), Ops::kLanes);
    };
    for (int32_t c = 0; c < p.cg; ++c) {
        const float* plane = in + static_cast<int64_t>(c) * p.inChannel;
        float* dst = buf + static_cast<int64_t>(c) * p.channelFloats;
        zeros(dst, top * pitch);
        dst += top * pitch;
        for (int64_t r = top; r < bottom; ++r, dst += pitch) {
            const int64_t iy = iy0 + r;
            const float* src = plane + iy * p.win;
            const int64_t at = src - p.input;
            if (wholeRows && at >= p.pl && at + readEnd <= p.inputFloats) {
                if (shortRows) {
                    constexpr int32_t kLanes = Ops::kLanes;
                    const float* s = src - p.pl;
                    if (p.sw == 1) {
                        Ops::store(dst, Ops::keep(Ops::load(s), even0), kLanes);
                        if (vectors == 2) {
                            Ops::store(dst + kLanes, Ops::keep(Ops::load(s + kLanes), even1),
                                       kLanes);
                        }
                        continue;
                    }
                    float* d1 = dst + p.phaseWidth;
                    typename Ops::Vec e, o;
                    Ops::loadPhases(s, e, o);
                    const typename Ops::Vec firstOdd = Ops::keep(o, odd0);
                    Ops::store(dst, Ops::keep(e, even0), kLanes);
                    Ops::store(d1, firstOdd, kLanes);
                    if (vectors == 2) {
                        Ops::loadPhases(s + 2 * kLanes, e, o);
                        Ops::store(dst + kLanes, Ops::keep(e, even1), kLanes);
                        Ops::store(d1 + kLanes, Ops::keep(o, odd1), kLanes);
                        Ops::store(d1, firstOdd, kLanes);
                    }
                    continue;
                }
                groupedDirectWholeRow<Ops>(p, src, dst, vectors, masks, inside0, inside1);
                continue;
            }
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
        zeros(dst, (bandInRows - bottom) * pitch);
    }
    std::memset(buf + static_cast<int64_t>(p.cg) * p.channelFloats, 0,
                kGroupedDirectSlack * sizeof(float));
}

// Vector v's first lanes[v] lanes of the tile's channels (rows[j] for channel j),
// with kHardSwish HardSwish's inline form applied to them first (the bits of its
// pass over the stored rows). Whole vectors take a loop of their own, so that a row
// tail's longer store does not weigh on the loop of whole ones (conv_bench
// mobilenetv3_stem_3x3s2_224x224x3). Always inlined, so that the tile's sums go
// from their registers to the output: called, they pass through the stack.
template <typename Ops, bool kHardSwish>
inline __attribute__((always_inline)) void groupedDirectStore(const GroupedDirectTile& t, int32_t v,
                                                              const typename Ops::Vec (&rows)[8]) {
    const auto value = [&](int32_t j) {
        if constexpr (kHardSwish) {
            return Ops::hardSwish(rows[j]);
        } else {
            return rows[j];
        }
    };
    if (t.lanes[v] == Ops::kLanes) {
        for (int32_t j = 0; j < t.channels; ++j) {
            Ops::store(t.out[v] + j * t.outChannel, value(j), Ops::kLanes);
        }
        return;
    }
    for (int32_t j = 0; j < t.channels; ++j) {
        Ops::store(t.out[v] + j * t.outChannel, value(j), t.lanes[v]);
    }
}

// A tile of V vectors (1 to kGroupedDirectVectors) over Ops' vector primitives:
// the accumulators are named, not an array, so that they stay in registers.
// Channels past Ops::kBlock (4 or 8) fall away at compile time.
template <typename Ops, int V, bool kHardSwish>
void groupedDirectTileOf(const GroupedDirectTile& t) {
    using Vec = typename Ops::Vec;
    constexpr int32_t kBlock = Ops::kBlock;
    static_assert(kBlock == 4 || kBlock == 8, "tiles of 4 or 8 channels");
    const Vec zero = Ops::zero();
    const Vec b0 = t.bias != nullptr ? Ops::broadcast(t.bias + 0) : zero;
    const Vec b1 = t.bias != nullptr ? Ops::broadcast(t.bias + 1) : zero;
    const Vec b2 = t.bias != nullptr ? Ops::broadcast(t.bias + 2) : zero;
    const Vec b3 = t.bias != nullptr ? Ops::broadcast(t.bias + 3) : zero;
    const Vec b4 = kBlock > 4 && t.bias != nullptr ? Ops::broadcast(t.bias + 4) : zero;
    const Vec b5 = kBlock > 4 && t.bias != nullptr ? Ops::broadcast(t.bias + 5) : zero;
    const Vec b6 = kBlock > 4 && t.bias != nullptr ? Ops::broadcast(t.bias + 6) : zero;
    const Vec b7 = kBlock > 4 && t.bias != nullptr ? Ops::broadcast(t.bias + 7) : zero;
    Vec a00 = b0, a01 = b0, a02 = b0;
    Vec a10 = b1, a11 = b1, a12 = b1;
    Vec a20 = b2, a21 = b2, a22 = b2;
    Vec a30 = b3, a31 = b3, a32 = b3;
    Vec a40 = b4, a41 = b4, a42 = b4;
    Vec a50 = b5, a51 = b5, a52 = b5;
    Vec a60 = b6, a61 = b6, a62 = b6;
    Vec a70 = b7, a71 = b7, a72 = b7;
    const float* w = t.weights;
    for (int32_t c = 0; c < t.cg; ++c) {
        const float* in0 = t.in[0] + c * t.inChannel;
        const float* in1 = V > 1 ? t.in[1] + c * t.inChannel : in0;
        const float* in2 = V > 2 ? t.in[2] + c * t.inChannel : in0;
        for (int32_t i = 0; i < t.taps; ++i, w += kBlock) {
            const int32_t off = t.offsets[i];
            const Vec x0 = Ops::load(in0 + off);
            const Vec x1 = V > 1 ? Ops::load(in1 + off) : x0;
            const Vec x2 = V > 2 ? Ops::load(in2 + off) : x0;
            Vec wj;
            wj = Ops::broadcast(w + 0);
            a00 = Ops::fma(x0, wj, a00);
            if (V > 1) a01 = Ops::fma(x1, wj, a01);
            if (V > 2) a02 = Ops::fma(x2, wj, a02);
            wj = Ops::broadcast(w + 1);
            a10 = Ops::fma(x0, wj, a10);
            if (V > 1) a11 = Ops::fma(x1, wj, a11);
            if (V > 2) a12 = Ops::fma(x2, wj, a12);
            wj = Ops::broadcast(w + 2);
            a20 = Ops::fma(x0, wj, a20);
            if (V > 1) a21 = Ops::fma(x1, wj, a21);
            if (V > 2) a22 = Ops::fma(x2, wj, a22);
            wj = Ops::broadcast(w + 3);
            a30 = Ops::fma(x0, wj, a30);
            if (V > 1) a31 = Ops::fma(x1, wj, a31);
            if (V > 2) a32 = Ops::fma(x2, wj, a32);
            if (kBlock > 4) {
                wj = Ops::broadcast(w + 4);
                a40 = Ops::fma(x0, wj, a40);
                if (V > 1) a41 = Ops::fma(x1, wj, a41);
                if (V > 2) a42 = Ops::fma(x2, wj, a42);
                wj = Ops::broadcast(w + 5);
                a50 = Ops::fma(x0, wj, a50);
                if (V > 1) a51 = Ops::fma(x1, wj, a51);
                if (V > 2) a52 = Ops::fma(x2, wj, a52);
                wj = Ops::broadcast(w + 6);
                a60 = Ops::fma(x0, wj, a60);
                if (V > 1) a61 = Ops::fma(x1, wj, a61);
                if (V > 2) a62 = Ops::fma(x2, wj, a62);
                wj = Ops::broadcast(w + 7);
                a70 = Ops::fma(x0, wj, a70);
                if (V > 1) a71 = Ops::fma(x1, wj, a71);
                if (V > 2) a72 = Ops::fma(x2, wj, a72);
            }
        }
    }
    groupedDirectStore<Ops, kHardSwish>(t, 0, {a00, a10, a20, a30, a40, a50, a60, a70});
    if (V > 1) groupedDirectStore<Ops, kHardSwish>(t, 1, {a01, a11, a21, a31, a41, a51, a61, a71});
    if (V > 2) groupedDirectStore<Ops, kHardSwish>(t, 2, {a02, a12, a22, a32, a42, a52, a62, a72});
}

// The channel_lanes form's store of n (at most kLanes) consecutive output positions:
// their accumulators (the channels in the lanes) transposed, so that vector j holds
// channel j's n positions, each stored at out + j x outChannel, with kHardSwish
// HardSwish's inline form applied first. Always inlined, so that n is a constant of
// the tile and the sums go from their registers to the output.
template <typename Ops, bool kHardSwish>
inline __attribute__((always_inline)) void groupedDirectLaneStore(const typename Ops::Vec* acc,
                                                                  int32_t n, float* out,
                                                                  int64_t outChannel) {
    const int32_t lanes = n;
    using Vec = typename Ops::Vec;
    Vec v[Ops::kLanes];
#pragma GCC unroll 16
    for (int32_t i = 0; i < Ops::kLanes; ++i) v[i] = i < n ? acc[i] : Ops::zero();
    Ops::transpose(v);
#pragma GCC unroll 16
    for (int32_t j = 0; j < Ops::kLanes; ++j) {
        if constexpr (kHardSwish) {
            Ops::storeInline(out + j * outChannel, Ops::hardSwish(v[j]), lanes);
        } else {
            Ops::storeInline(out + j * outChannel, v[j], lanes);
        }
    }
}

// A channel-lane tile of R rows by W positions (GroupedDirectLaneTile): one
// accumulator a position, every tap one vector of the group's weights times a
// broadcast input value. The sums run in the row tiles' order (the bias, then input
// channel outer, tap inner), so that both forms give the same bits.
// Out of line: its product loop's place within a cache line then depends on its own
// code alone, not on the job's (the instruction-set units start every function on a
// 64-byte line; conv_bench regnet_g8_3x3s1_14x14x208/grouped:channel_lanes).
template <typename Ops, int R, int W, bool kHardSwish>
[[gnu::noinline]] void groupedDirectLaneTileOf(const GroupedDirectLaneTile& t) {
    using Vec = typename Ops::Vec;
    constexpr int32_t kLanes = Ops::kLanes;
    constexpr int32_t P = R * W;
    const Vec b = t.bias != nullptr ? Ops::load(t.bias) : Ops::zero();
    Vec acc[P];
#pragma GCC unroll 16
    for (int32_t i = 0; i < P; ++i) acc[i] = b;
    // One loop over the cg x taps products (channelOffsets: input channel outer, tap
    // inner), each position a constant displacement from its row's input (the rows'
    // own pointers, so that no position needs an address computation of its own).
    const float* w = t.weights;
    const float* in0 = t.in[0];
    const float* in1 = t.in[R > 1 ? 1 : 0];
    const int32_t products = t.cg * t.taps;
    for (int32_t i = 0; i < products; ++i, w += kLanes) {
        const int32_t off = t.channelOffsets[i];
        const Vec wv = Ops::load(w);
#pragma GCC unroll 16
        for (int32_t x = 0; x < W; ++x) {
            acc[x] = Ops::fma(Ops::broadcast(in0 + off + x), wv, acc[x]);
        }
        if constexpr (R > 1) {
#pragma GCC unroll 16
            for (int32_t x = 0; x < W; ++x) {
                acc[W + x] = Ops::fma(Ops::broadcast(in1 + off + x), wv, acc[W + x]);
            }
        }
    }
    if (R > 1 && t.flat) {
#pragma GCC unroll 16
        for (int32_t k = 0; k < P; k += kLanes) {
            groupedDirectLaneStore<Ops, kHardSwish>(acc + k, P - k < kLanes ? P - k : kLanes,
                                                    t.out + k, t.outChannel);
        }
        return;
    }
#pragma GCC unroll 16
    for (int32_t r = 0; r < R; ++r) {
#pragma GCC unroll 16
        for (int32_t k = 0; k < W; k += kLanes) {
            groupedDirectLaneStore<Ops, kHardSwish>(acc + r * W + k,
                                                    W - k < kLanes ? W - k : kLanes,
                                                    t.out + r * t.outRow + k, t.outChannel);
        }
    }
}

// The tile's width picks its instance of R rows.
template <typename Ops, int R, bool kHardSwish>
void groupedDirectLaneTileRows(const GroupedDirectLaneTile& t) {
    static_assert(kGroupedLaneTileWidth == 7, "an instance for every width");
    switch (t.width) {
        case 7:
            groupedDirectLaneTileOf<Ops, R, 7, kHardSwish>(t);
            return;
        case 6:
            groupedDirectLaneTileOf<Ops, R, 6, kHardSwish>(t);
            return;
        case 5:
            groupedDirectLaneTileOf<Ops, R, 5, kHardSwish>(t);
            return;
        case 4:
            groupedDirectLaneTileOf<Ops, R, 4, kHardSwish>(t);
            return;
        case 3:
            groupedDirectLaneTileOf<Ops, R, 3, kHardSwish>(t);
            return;
        case 2:
            groupedDirectLaneTileOf<Ops, R, 2, kHardSwish>(t);
            return;
        default:
            groupedDirectLaneTileOf<Ops, R, 1, kHardSwish>(t);
            return;
    }
}

// The channel_lanes form over a band's output rows [oy0, oy1) of group g (its
// padded input in buf): every row cut into the fewest segments of at most
// kGroupedLaneTileWidth positions (of equal widths within one), each pair of rows'
// segment one tile.
template <typename Ops, bool kHardSwish>
void groupedDirectLaneTiles(const GroupedDirectJob& p, const float* buf, float* outGroup,
                            int64_t oy0, int64_t oy1, int32_t g) {
    static_assert(kGroupedLaneTileRows == 2, "an instance for every row count");
    const int64_t pitch = static_cast<int64_t>(p.sw) * p.phaseWidth;
    const int32_t taps = p.kh * p.kw;
    GroupedDirectLaneTile t{};
    t.outRow = p.wout;
    t.cg = p.cg;
    t.taps = taps;
    t.channelOffsets = p.laneOffsets;
    t.outChannel = p.outChannel;
    t.weights = p.laneWeights + static_cast<int64_t>(g) * p.cg * taps * Ops::kLanes;
    t.bias = p.bias != nullptr ? p.bias + static_cast<int64_t>(g) * p.blocks * p.block : nullptr;
    const int64_t segments = (p.wout + kGroupedLaneTileWidth - 1) / kGroupedLaneTileWidth;
    for (int64_t oy = oy0; oy < oy1; oy += kGroupedLaneTileRows) {
        t.rows =
            static_cast<int32_t>(oy1 - oy < kGroupedLaneTileRows ? oy1 - oy : kGroupedLaneTileRows);
        for (int64_t s = 0; s < segments; ++s) {
            const int64_t x0 = s * p.wout / segments, x1 = (s + 1) * p.wout / segments;
            t.in[0] = buf + (oy - oy0) * p.sh * pitch + x0;
            t.in[1] = t.in[0] + p.sh * pitch;
            t.out = outGroup + oy * p.wout + x0;
            t.width = static_cast<int32_t>(x1 - x0);
            t.flat = x1 - x0 == p.wout;
            if (t.rows == 2) {
                groupedDirectLaneTileRows<Ops, 2, kHardSwish>(t);
            } else {
                groupedDirectLaneTileRows<Ops, 1, kHardSwish>(t);
            }
        }
    }
}

// The tile's vector count picks its instance.
template <typename Ops, bool kHardSwish>
void groupedDirectTile(const GroupedDirectTile& t) {
    if (t.vectors == 3) {
        groupedDirectTileOf<Ops, 3, kHardSwish>(t);
    } else if (t.vectors == 2) {
        groupedDirectTileOf<Ops, 2, kHardSwish>(t);
    } else {
        groupedDirectTileOf<Ops, 1, kHardSwish>(t);
    }
}

// Runs a gathered tile of `vectors` vectors over every channel block of group g;
// out[v] addresses the group's first output channel.
template <typename Ops, bool kHardSwish>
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
        groupedDirectTile<Ops, kHardSwish>(t);
    }
}

// kHardSwish: the tiles apply the job's HardSwish as they store (p.hardSwish, no
// addend), and no pass follows them.
template <typename Ops, bool kHardSwish>
void groupedDirectRunJobWith(const GroupedDirectJob& p, int32_t begin, int32_t end, void* work) {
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
        if (p.laneTiles) {
            groupedDirectLaneTiles<Ops, kHardSwish>(p, buf, outGroup, oy0, oy1, g);
        } else {
            // The band's vectors go in tiles of kGroupedDirectVectors; where one would be
            // left over, the last four go as two tiles of two: a tile of one vector has
            // too few sums to cover the multiply-adds' latency (conv_bench's regnet_g8
            // rows on 7x7, 14x14 and 28x28 outputs).
            const int64_t bandVectors = (oy1 - oy0) * ((p.wout + Ops::kLanes - 1) / Ops::kLanes);
            const int64_t pairsAfter = bandVectors % kGroupedDirectVectors == 1 && bandVectors >= 4
                                           ? bandVectors - 4
                                           : bandVectors;
            int64_t placed = 0;
            int32_t v = 0;
            for (int64_t oy = oy0; oy < oy1; ++oy) {
                for (int64_t x0 = 0; x0 < p.wout; x0 += Ops::kLanes) {
                    t.in[v] = buf + (oy - oy0) * p.sh * pitch + x0;
                    out[v] = outGroup + oy * p.wout + x0;
                    t.lanes[v] =
                        static_cast<int32_t>(p.wout - x0 < Ops::kLanes ? p.wout - x0 : Ops::kLanes);
                    ++v;
                    ++placed;
                    if (v == kGroupedDirectVectors || (placed > pairsAfter && v == 2)) {
                        t.vectors = v;
                        groupedDirectTiles<Ops, kHardSwish>(p, t, out, g);
                        v = 0;
                    }
                }
            }
            if (v > 0) {
                t.vectors = v;
                groupedDirectTiles<Ops, kHardSwish>(p, t, out, g);
            }
        }
        if (p.addend == nullptr && (p.normal == nullptr || kHardSwish)) continue;
        const int32_t count = static_cast<int32_t>((oy1 - oy0) * p.wout);
        // A band of whole planes without an addend: the group's channels follow each
        // other, and the activation goes over them in one pass instead of one a
        // channel (the 7x7 and 14x14 maps' short planes).
        const int64_t groupFloats = static_cast<int64_t>(p.mg) * count;
        if (p.addend == nullptr && oy1 - oy0 == p.hout && p.outChannel == count &&
            groupFloats <= INT32_MAX) {
            p.normal->apply(outGroup, static_cast<int32_t>(groupFloats));
            continue;
        }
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

// HardSwish goes into the tiles' stores where the core has its inline form and
// nothing is added before it: its pass over each band's rows after the tiles reads
// and writes the output once more (conv_bench
// mobilenetv3_stem_3x3s2_224x224x3/best-hardswish).
template <typename Ops>
void groupedDirectRunJob(const GroupedDirectJob& p, int32_t begin, int32_t end, void* work) {
    if constexpr (Ops::kHardSwish) {
        if (p.hardSwish && p.addend == nullptr) {
            groupedDirectRunJobWith<Ops, true>(p, begin, end, work);
            return;
        }
    }
    groupedDirectRunJobWith<Ops, false>(p, begin, end, work);
}

}  // namespace
}  // namespace nodra::core::simd
