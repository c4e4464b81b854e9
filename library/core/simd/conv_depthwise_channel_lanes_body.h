// The channel form of the depthwise convolution (DepthwiseLanes).
#pragma once

#include <algorithm>

#include "core/simd/conv_depthwise_shared.h"

namespace nodra::core::simd {
namespace {

// Channel form of 3x3 and 5x5 kernels, dilation 1, strides 1 or 2 (DepthwiseLanes),
// without a per-position activation: kLanes consecutive planes at a time (any
// planes: each lane has its own input, output, taps, bias and addend), one plane
// per vector lane, so that narrow planes and stride 2 fill every lane. A band's
// input rows are transposed into the work block (`width` vectors per row, the
// padding as zeros), or, for 3x3 kernels where the plan gives width 0 (column
// stride 2 on rows of 9 outputs and more, 7 and more with 16 lanes), each output
// row is computed from its input rows directly (depthwiseLanesStride2Row). Each
// output is its K x K taps in the tile order (kernel row, then column) from zero,
// then bias, into the stage (rows of wout vectors); the activation runs over the
// stage, then the stage is transposed back with the addend added (dense output
// rows as one run per plane). The lanes of a partial group repeat its last plane
// and are not stored.
//
// Ops gives, beyond the band form's operations, kChannelLanes (true) and
// transpose(v) (v[0..kLanes) as the rows of a square block, in place) and
// transposeHalf(v) (the same for the first kLanes / 2 columns only: afterwards
// v[0..kLanes / 2) hold them; about half the shuffles).

// B consecutive outputs of one row of the channel form (B independent chains of
// K x K taps): `in` is the transposed input at the first output's first tap, `out`
// the stage at the first output. Each input vector is loaded once per kernel row
// and used by every output whose window holds it; the kernel row's K taps are
// loaded once per row into registers beside the B accumulators (at most 8 + 5 + 1
// of the 16 vector registers), so that each multiply-add reads no tap from memory:
// the taps loaded per output would otherwise outnumber the multiply-adds' share of
// the load ports (mobilenetv3_dw5x5s2_56x56x72 in conv_depthwise_bench).
template <typename Ops, int32_t K, int32_t SW, int32_t B>
inline void depthwiseLanesTile(const float* in, int64_t width, const float* w,
                               const typename Ops::Vec* bias, float* out) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t kInputs = SW * (B - 1) + K;
    Vec acc[B];
#pragma GCC unroll 8
    for (int32_t b = 0; b < B; ++b) acc[b] = Ops::zero();
#pragma GCC unroll 5
    for (int32_t ky = 0; ky < K; ++ky) {
        const float* row = in + ky * width * L;
        Vec tap[K];
#pragma GCC unroll 5
        for (int32_t kx = 0; kx < K; ++kx) tap[kx] = Ops::load(w + (K * ky + kx) * L);
#pragma GCC unroll 32
        for (int32_t i = 0; i < kInputs; ++i) {
            const Vec x = Ops::load(row + i * L);
#pragma GCC unroll 5
            for (int32_t kx = 0; kx < K; ++kx) {
                const int32_t b = (i - kx) / SW;
                if (i < kx || (i - kx) % SW != 0 || b >= B) continue;
                acc[b] = Ops::madd(x, tap[kx], acc[b]);
            }
        }
    }
#pragma GCC unroll 8
    for (int32_t b = 0; b < B; ++b) {
        Ops::store(out + b * L, bias != nullptr ? Ops::add(acc[b], *bias) : acc[b]);
    }
}

// A row's wout outputs: blocks of B, the last one moved back to overlap the one
// before where wout is not a whole number of blocks (those outputs are computed
// and stored again, with the same values). A function of its own: inlined into the
// band loop, the tiles' accumulators and taps would share the registers with the
// loop's plane pointers and spill to the stack (conv_depthwise_bench
// mobilenetv3_dw5x5s2_56x56x72 and the other 5x5 rows).
template <typename Ops, int32_t K, int32_t SW, int32_t B>
__attribute__((noinline)) void depthwiseLanesRow(const float* in, int64_t width, int64_t wout,
                                                 const float* w, const typename Ops::Vec* bias,
                                                 float* out) {
    constexpr int32_t L = Ops::kLanes;
    for (int64_t x = 0;; x += B) {
        if (x > wout - B) x = wout - B;
        depthwiseLanesTile<Ops, K, SW, B>(in + x * SW * L, width, w, bias, out + x * L);
        if (x + B >= wout) break;
    }
}

// The band's rows x wout outputs into the stage (rows of wout vectors), row by
// row in blocks of 8, 4 or 1 outputs; blocks of 7 where they tile the row and 8
// do not (rows of 7, 14 or 28: no outputs computed twice).
template <typename Ops, int32_t K, int32_t SW>
inline void depthwiseLanesOutputs(const float* block, int64_t width, int64_t sh, int64_t rows,
                                  int64_t wout, const float* w, const typename Ops::Vec* bias,
                                  float* stage) {
    constexpr int32_t L = Ops::kLanes;
    for (int64_t r = 0; r < rows; ++r) {
        const float* in = block + r * sh * width * L;
        float* out = stage + r * wout * L;
        if (wout % 8 != 0 && wout % 7 == 0) {
            depthwiseLanesRow<Ops, K, SW, 7>(in, width, wout, w, bias, out);
        } else if (wout >= 8) {
            depthwiseLanesRow<Ops, K, SW, 8>(in, width, wout, w, bias, out);
        } else if (wout >= 4) {
            depthwiseLanesRow<Ops, K, SW, 4>(in, width, wout, w, bias, out);
        } else {
            depthwiseLanesRow<Ops, K, SW, 1>(in, width, wout, w, bias, out);
        }
    }
}

// One transposed piece: rows v[q] = plane q's floats [x, x + L) of input row iy
// (`mask` given: only the lanes it has, the others zero). kHalf: only the first
// L / 2 columns are transposed (into v[0..L / 2)).
template <typename Ops, bool kMasked, bool kHalf = false>
inline void depthwiseLanesGather(const float* const* planes, int64_t offset,
                                 typename Ops::Mask mask, typename Ops::Vec* v) {
    constexpr int32_t L = Ops::kLanes;
#pragma GCC unroll 16
    for (int32_t q = 0; q < L; ++q) {
        if constexpr (kMasked) {
            v[q] = Ops::loadMasked(planes[q], offset, mask);
        } else {
            v[q] = Ops::load(planes[q] + offset);
        }
    }
    if constexpr (kHalf) {
        Ops::transposeHalf(v);
    } else {
        Ops::transpose(v);
    }
}

// Stage vectors [0, total) back to positions [at, at + total) of the planes
// out[q] (q < count), each plus add[q]'s float there where add[q] is set: whole
// transposes, the last one overlapping the one before (the same values stored
// again); a run shorter than a vector in pieces. The stage is readable L vectors
// past total.
template <typename Ops>
inline void depthwiseLanesStore(const float* stage, int64_t total, int64_t at, float* const* out,
                                const float* const* add, int32_t count) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    for (int64_t f = 0;; f += L) {
        if (total >= L && f > total - L) f = total - L;
        const int32_t n = total - f < L ? static_cast<int32_t>(total - f) : L;
        Vec v[L];
#pragma GCC unroll 16
        for (int32_t k = 0; k < L; ++k) v[k] = Ops::load(stage + (f + k) * L);
        Ops::transpose(v);
#pragma GCC unroll 16
        for (int32_t q = 0; q < L; ++q) {
            if (q >= count) break;
            // The output lines a few pieces ahead, for writing: each store would
            // otherwise wait for its line (the output is rarely in cache).
            __builtin_prefetch(out[q] + at + f + 4 * L, 1, 3);
            Vec value = v[q];
            float* dst = out[q] + at + f;
            if (n == L) {
                if (add[q] != nullptr) value = Ops::add(value, Ops::load(add[q] + at + f));
                Ops::store(dst, value);
            } else {
                if (add[q] != nullptr) value = Ops::add(value, Ops::loadTail(add[q] + at + f, n));
                Ops::storeTail(dst, value, n);
            }
        }
        if (f + L >= total) break;
    }
}

// One output row of the channel form at column stride 2, straight from its three
// input rows without the work block (whose stores, four input vectors per output
// vector, held that form back): each piece of L input columns (L = kLanes) of a
// row is transposed in registers and used at once by the L / 2 outputs whose
// windows hold it. Piece k holds input columns [k L + 1 - pl, (k + 1) L + 1 - pl);
// outputs k L / 2 to (k + 1) L / 2 - 1 need it and the column before it, the
// previous piece's last one (`carry`, one per kernel row). Pieces that reach past
// the input are lane-masked (those columns are padding, zero), except past the
// right edge where no stored output reads the padding there and the read stays
// inside the plane (offsets below `extent`): masked loads cost about two plain
// ones, and the columns past the edge only feed outputs that are not stored; a
// kernel row whose
// input row lies outside (rowAt[ky] < 0; else the row's offset in every plane)
// is skipped. Each output is its 9 taps in the tile order (kernel row, then
// column) from zero, then bias, as in the block form. `out` receives the row's
// outputs rounded up to whole pieces (the stage's spare vectors or the next row's
// first ones, which are computed later). At row stride 2 an output row's last
// input row is the next one's first: `below` (if set) receives its transposed
// pieces (a carry vector, then L vectors per piece), and `above` (if set) holds
// those of this row's first input row, which is then not read again.
template <typename Ops>
inline void depthwiseLanesStride2Row(const float* const* planes, const int64_t* rowAt, int64_t win,
                                     int64_t extent, int64_t pl, int64_t wout, const float* w,
                                     const typename Ops::Vec* bias, const float* above,
                                     float* below, float* out) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t B = L / 2;
    const typename Ops::Mask none = Ops::rangeMask(0, 0);
    Vec carry[3];
    for (int32_t ky = 0; ky < 3; ++ky) {
        carry[ky] = Ops::zero();
        if (ky == 0 && above != nullptr) {
            carry[0] = Ops::load(above);
            continue;
        }
        // Input column -pl, the first output's first tap: inside only without left
        // padding. It is the last column of the piece before piece 0.
        if (rowAt[ky] >= 0 && pl <= 0 && -pl < win) {
            Vec v[L];
            const int64_t from = -pl - (L - 1);
            depthwiseLanesGather<Ops, true>(planes, rowAt[ky] + from,
                                            depthwiseInside<Ops>(win, from), v);
            carry[ky] = v[L - 1];
        }
    }
    if (below != nullptr) Ops::store(below, carry[2]);
    // The last stored output's last tap lies inside the input.
    const bool tailFree = 2 * (wout - 1) - pl + 2 < win;
    for (int64_t x = 0; x < wout; x += B) {
        const int64_t from = 2 * x + 1 - pl;
        const bool inside = from >= 0 && from + L <= win;
        const bool pastRight = !inside && from >= 0 && tailFree;
        const typename Ops::Mask mask = inside ? none : depthwiseInside<Ops>(win, from);
        // This piece's place in the rows kept: after the carry, L vectors a piece.
        const int64_t at = (1 + 2 * x) * L;
        Vec acc[B];
#pragma GCC unroll 8
        for (int32_t b = 0; b < B; ++b) acc[b] = Ops::zero();
#pragma GCC unroll 3
        for (int32_t ky = 0; ky < 3; ++ky) {
            if (rowAt[ky] < 0) continue;
            Vec v[L];
            if (ky == 0 && above != nullptr) {
#pragma GCC unroll 16
                for (int32_t k = 0; k < L; ++k) v[k] = Ops::load(above + at + k * L);
            } else if (inside || (pastRight && rowAt[ky] + from + L <= extent)) {
                depthwiseLanesGather<Ops, false>(planes, rowAt[ky] + from, mask, v);
            } else {
                depthwiseLanesGather<Ops, true>(planes, rowAt[ky] + from, mask, v);
            }
            if (ky == 2 && below != nullptr) {
#pragma GCC unroll 16
                for (int32_t k = 0; k < L; ++k) Ops::store(below + at + k * L, v[k]);
            }
            const float* t = w + 3 * ky * L;
#pragma GCC unroll 8
            for (int32_t b = 0; b < B; ++b) {
                acc[b] = Ops::madd(b == 0 ? carry[ky] : v[2 * b - 1], Ops::load(t), acc[b]);
                acc[b] = Ops::madd(v[2 * b], Ops::load(t + L), acc[b]);
                acc[b] = Ops::madd(v[2 * b + 1], Ops::load(t + 2 * L), acc[b]);
            }
            carry[ky] = v[L - 1];
        }
#pragma GCC unroll 8
        for (int32_t b = 0; b < B; ++b) {
            Ops::store(out + (x + b) * L, bias != nullptr ? Ops::add(acc[b], *bias) : acc[b]);
        }
    }
}

// K: the kernel's rows and columns, 3 or 5 (the 5x5 form, DepthwiseForm::
// kChannelLanes5x5, always transposes its input rows: width > 0).
template <typename Ops, int32_t K = 3>
void depthwiseChannelLanes(const DepthwiseJob& j, int32_t begin, int32_t end, float* work) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const int64_t width = j.lanes.width, cols = j.lanes.cols;
    const int64_t bandRows = j.lanes.rows;
    float* stage = work;  // bandRows x wout vectors, then cols - wout spare ones
    float* block = work + bandRows * cols * L;  // width > 0 only
    // Strides 2 x 2: the last input row of an output row is the first of the
    // next; its transposed pieces are kept for it (two such rows in turn, each a
    // carry vector and then L vectors per piece of L / 2 outputs).
    const int64_t keptFloats = (1 + (j.wout + L / 2 - 1) / (L / 2) * L) * L;
    const bool keeps = width == 0 && j.sh == 2;
    float* const kept[2] = {block, keeps ? block + keptFloats : block};
    // The spare vectors are transposed back but never stored: zero once.
    for (int64_t x = bandRows * j.wout; x < bandRows * cols; ++x) {
        Ops::store(stage + x * L, Ops::zero());
    }
    const bool flatOut = j.outRow == j.wout && (j.addend == nullptr || j.addRow == j.wout);
    float* rowOut[L];
    const float* rowAdd[L];
    // Rows narrower than a vector go by lane masks, wider ones by whole vectors,
    // the last one overlapping the one before.
    const typename Ops::Mask inMask =
        Ops::rangeMask(0, j.win < L ? static_cast<int32_t>(j.win) : L);
    // The floats of a plane's input rows lie at offsets below extent.
    const int64_t extent = (j.hin - 1) * j.inRow + j.win;
    const float* planes[L];
    float* outPlanes[L];
    const float* addPlanes[L];
    alignas(64) float lane[L];
    for (int32_t p0 = begin; p0 < end; p0 += L) {
        const int32_t count = end - p0 < L ? end - p0 : L;
        // The next group's taps, requested while this group runs: the weights
        // come from memory in a model's run, and each group's first loads would
        // wait for them.
        if (p0 + L < end) {
            const int64_t next = (p0 + L) % j.channels;
            const int64_t planes =
                std::min<int64_t>(std::min<int64_t>(end - p0 - L, L), j.channels - next);
            const float* from = j.weights + next * j.slot;
            const float* last = from + planes * j.slot - 1;
            for (const float* at = from; at < last; at += 16) __builtin_prefetch(at, 0, 3);
            __builtin_prefetch(last, 0, 3);
        }
        // Lanes past the group's planes repeat its last plane; they are not stored.
        int64_t channel[L];
        int64_t n = p0 / j.channels, c = p0 % j.channels;
        for (int32_t q = 0; q < L; ++q) {
            channel[q] = c;
            planes[q] = j.input + n * j.inBatch + c * j.inChannel;
            outPlanes[q] = j.output + n * j.outBatch + c * j.outChannel;
            addPlanes[q] =
                j.addend != nullptr ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
            if (q + 1 < count && ++c == j.channels) {
                c = 0;
                ++n;
            }
        }
        // Taps in lane order: whole vectors of a slot transposed, the rest one by one.
        constexpr int32_t kTaps = K * K;
        alignas(64) float taps[kTaps * L];
        Vec w[kTaps];
        int32_t k0 = 0;
        for (; k0 + L <= kTaps; k0 += L) {
            Vec v[L];
            for (int32_t q = 0; q < L; ++q) v[q] = Ops::load(j.weights + channel[q] * j.slot + k0);
            Ops::transpose(v);
            for (int32_t k = 0; k < L; ++k) w[k0 + k] = v[k];
        }
        for (int32_t k = k0; k < kTaps; ++k) {
            for (int32_t q = 0; q < L; ++q) lane[q] = j.weights[channel[q] * j.slot + k];
            w[k] = Ops::load(lane);
        }
        for (int32_t k = 0; k < kTaps; ++k) Ops::store(taps + k * L, w[k]);
        for (int32_t q = 0; q < L; ++q) lane[q] = j.bias != nullptr ? j.bias[channel[q]] : 0.0f;
        const Vec biasValue = Ops::load(lane);
        const Vec* bias = j.bias != nullptr ? &biasValue : nullptr;
        // kept[keptAt] holds the last input row of the output row before; -1: none.
        int32_t keptAt = -1;
        for (int64_t oy0 = 0; oy0 < j.hout; oy0 += bandRows) {
            const int64_t rows = j.hout - oy0 < bandRows ? j.hout - oy0 : bandRows;
            const int64_t iy0 = oy0 * j.sh - j.pt;
            if (K == 3 && width == 0) {
                for (int64_t r = 0; r < rows; ++r) {
                    int64_t rowAt[3];
                    for (int32_t ky = 0; ky < 3; ++ky) {
                        const int64_t iy = iy0 + r * j.sh + ky;
                        rowAt[ky] = iy < 0 || iy >= j.hin ? -1 : iy * j.inRow;
                    }
                    const int32_t next = keptAt == 0 ? 1 : 0;
                    float* const below = keeps ? kept[next] : nullptr;
                    depthwiseLanesStride2Row<Ops>(planes, rowAt, j.win, extent, j.pl, j.wout, taps,
                                                  bias, keptAt >= 0 ? kept[keptAt] : nullptr, below,
                                                  stage + r * j.wout * L);
                    keptAt = below != nullptr ? next : -1;
                }
            } else {
                // The band's input rows, transposed: column pl + x holds input column x.
                const int64_t inputs = (rows - 1) * j.sh + K;
                for (int64_t i = 0; i < inputs; ++i) {
                    float* dst = block + i * width * L;
                    const int64_t iy = iy0 + i;
                    if (iy < 0 || iy >= j.hin) {
                        for (int64_t x = 0; x < width; ++x) Ops::store(dst + x * L, Ops::zero());
                        continue;
                    }
                    for (int64_t x = 0; x < j.pl; ++x) Ops::store(dst + x * L, Ops::zero());
                    for (int64_t x = j.pl + j.win; x < width; ++x) {
                        Ops::store(dst + x * L, Ops::zero());
                    }
                    Vec v[L];
                    const int64_t rowAt = iy * j.inRow;
                    if (j.win < L) {
                        // Whole vectors where they stay inside the plane: the
                        // floats past the row are transposed into columns that
                        // are not stored. Rows of up to L / 2 floats: half the
                        // columns transposed.
                        const bool whole = rowAt + L <= extent;
                        if (j.win <= L / 2) {
                            if (whole) {
                                depthwiseLanesGather<Ops, false, true>(planes, rowAt, inMask, v);
                            } else {
                                depthwiseLanesGather<Ops, true, true>(planes, rowAt, inMask, v);
                            }
                        } else if (whole) {
                            depthwiseLanesGather<Ops, false>(planes, rowAt, inMask, v);
                        } else {
                            depthwiseLanesGather<Ops, true>(planes, rowAt, inMask, v);
                        }
                        for (int64_t k = 0; k < j.win; ++k) Ops::store(dst + (j.pl + k) * L, v[k]);
                        continue;
                    }
                    for (int64_t x = 0;; x += L) {
                        if (x > j.win - L) x = j.win - L;
                        depthwiseLanesGather<Ops, false>(planes, rowAt + x, inMask, v);
                        float* at = dst + (j.pl + x) * L;
#pragma GCC unroll 16
                        for (int32_t k = 0; k < L; ++k) Ops::store(at + k * L, v[k]);
                        if (x + L >= j.win) break;
                    }
                }
                if (j.sw == 1) {
                    depthwiseLanesOutputs<Ops, K, 1>(block, width, j.sh, rows, j.wout, taps, bias,
                                                     stage);
                } else {
                    depthwiseLanesOutputs<Ops, K, 2>(block, width, j.sh, rows, j.wout, taps, bias,
                                                     stage);
                }
            }
            if (j.normal != nullptr) {
                j.normal->apply(stage, static_cast<int32_t>(rows * j.wout * L));
            }
            // Back to the planes with the addend: dense rows as one run of
            // rows x wout floats per plane, otherwise row by row.
            if (flatOut) {
                depthwiseLanesStore<Ops>(stage, rows * j.wout, oy0 * j.wout, outPlanes, addPlanes,
                                         count);
            } else {
                for (int64_t r = 0; r < rows; ++r) {
                    const int64_t oy = oy0 + r;
                    for (int32_t q = 0; q < L; ++q) {
                        rowOut[q] = outPlanes[q] + oy * j.outRow;
                        rowAdd[q] =
                            addPlanes[q] != nullptr ? addPlanes[q] + oy * j.addRow : nullptr;
                    }
                    depthwiseLanesStore<Ops>(stage + r * j.wout * L, j.wout, 0, rowOut, rowAdd,
                                             count);
                }
            }
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
