// The flat form of the depthwise convolution (DepthwiseFlat).
#pragma once

#include "core/simd/conv_depthwise_shared.h"

namespace nodra::core::simd {
namespace {

// Flat form of a 3x3 kernel at stride 1, dilation 1, on output rows as wide as
// the input rows (DepthwiseFlat), without a per-position activation: the plane's
// output is one run of hout x W floats, vector k the outputs at flat positions
// [k L, k L + L). Output position o reads input position o + (ky - pt) W + kx -
// pl for tap (ky, kx), so each tap of a vector is one load at a fixed offset,
// the lanes whose column falls outside the row or whose position falls outside
// the plane masked to zero (the job's masks; in the interior vectors only the
// column masks), or, where the whole vector lies in readable memory (pairs of
// planes inside their image), left out of the tap's multiply-add. V vectors
// are computed at once (V chains keep both multiply-add units busy). Each
// output is its 9 taps in the tile order (kernel row, then column) from zero,
// then bias, then the activation in registers where it has an inline form
// (else over each chunk of the output while it is in the first-level cache),
// then the addend row by row.
//
// Ops gives, beyond the band form's operations, kFlat3x3 (true), kFlatHardSwish
// (whether HardSwish runs in the registers, hardSwish(v) then), bitsMask(bits)
// (lane t where bit t is set), maddMasked(src, from, w, acc, mask) (acc plus
// the vector at src + from times w in the mask's lanes, acc in the others; the
// whole vector readable), clamp(v, lo, hi) and leakyRelu(v, slope) (the inline
// forms' bits).

// Vectors of one plane between the output's activation passes (without an inline
// form): a chunk stays in the first-level cache until the activation has run.
constexpr int64_t kDepthwiseFlatChunk = 128;

// V output vectors from k of a plane (`outputs` floats at out): rows[ky] is the
// input at vector k's first tap of kernel row ky. kEdge: every tap's own mask;
// otherwise the column masks (the middle kernel row's) serve every row.
template <typename Ops, DepthwiseInline kAct, bool kEdge, int32_t V>
inline void depthwiseFlatBlock(const float* const* rows, float* out, int64_t k, int64_t outputs,
                               const uint16_t* masks, const typename Ops::Vec* w,
                               const typename Ops::Vec* bias, typename Ops::Vec lo,
                               typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    Vec acc[V];
#pragma GCC unroll 8
    for (int32_t v = 0; v < V; ++v) acc[v] = Ops::zero();
#pragma GCC unroll 3
    for (int32_t ky = 0; ky < 3; ++ky) {
#pragma GCC unroll 3
        for (int32_t kx = 0; kx < 3; ++kx) {
#pragma GCC unroll 8
            for (int32_t v = 0; v < V; ++v) {
                const uint16_t bits = masks[9 * (k + v) + (kEdge ? 3 * ky + kx : 3 + kx)];
                const Vec x = Ops::loadMasked(rows[ky], v * L + kx, Ops::bitsMask(bits));
                acc[v] = Ops::madd(x, w[3 * ky + kx], acc[v]);
            }
        }
    }
#pragma GCC unroll 8
    for (int32_t v = 0; v < V; ++v) {
        const Vec value = depthwiseFinish<Ops, kAct>(acc[v], bias, lo, hi);
        const int64_t at = (k + v) * L;
        if (at + L <= outputs) {
            Ops::store(out + at, value);
        } else {
            Ops::storeTail(out + at, value, static_cast<int32_t>(outputs - at));
        }
    }
}

// Output vectors [k0, k1) of a plane (`outputs` floats at out): blocks of
// kFlatBlock, the rest in blocks of 4, 2 and 1.
template <typename Ops, DepthwiseInline kAct, bool kEdge>
inline void depthwiseFlatRun(const float* in, float* out, int64_t k0, int64_t k1, int64_t outputs,
                             const int64_t* offset, const uint16_t* masks,
                             const typename Ops::Vec* w, const typename Ops::Vec* bias,
                             typename Ops::Vec lo, typename Ops::Vec hi) {
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t B = Ops::kFlatBlock;
    if (k0 >= k1) return;
    const float* rows[3];
    for (int32_t ky = 0; ky < 3; ++ky) rows[ky] = in + (k0 * L + offset[3 * ky]);
    auto advance = [&rows](int64_t vectors) {
        for (int32_t ky = 0; ky < 3; ++ky) rows[ky] += vectors * L;
    };
    int64_t k = k0;
    for (; k + B <= k1; k += B, advance(B)) {
        depthwiseFlatBlock<Ops, kAct, kEdge, B>(rows, out, k, outputs, masks, w, bias, lo, hi);
    }
    if constexpr (B > 4) {
        if (k + 4 <= k1) {
            depthwiseFlatBlock<Ops, kAct, kEdge, 4>(rows, out, k, outputs, masks, w, bias, lo, hi);
            k += 4;
            advance(4);
        }
    }
    if (k + 2 <= k1) {
        depthwiseFlatBlock<Ops, kAct, kEdge, 2>(rows, out, k, outputs, masks, w, bias, lo, hi);
        k += 2;
        advance(2);
    }
    if (k < k1) {
        depthwiseFlatBlock<Ops, kAct, kEdge, 1>(rows, out, k, outputs, masks, w, bias, lo, hi);
    }
}

// Planes of up to kDepthwiseFlatPairVectors vectors are computed two at a time,
// every vector with its own masks (they hold in the interior too): twice the
// independent chains per block, each mask loaded once for both planes and the
// per-plane setup spread. With an activation without an inline form (run over the
// two outputs after them) only planes of up to kDepthwiseFlatPairChunkVectors, whose
// outputs stay in the first-level cache; larger ones one at a time in chunks.
// Pairs whose reads all lie inside their image (all but the first and last pair of
// an image) take each tap as one multiply-add reading memory with the mask on its
// lanes (mobilenetv2_dw3x3s1_*; bench/notes/conv_depthwise.md).
constexpr int64_t kDepthwiseFlatPairVectors = 1024;
constexpr int64_t kDepthwiseFlatPairChunkVectors = 256;

// A run [begin, end) of a plane's vectors whose lanes read inside the plane at
// the kernel rows ky whose bit is set in `kernelRows` (at the others every tap's
// mask is empty in every vector of the run).
struct DepthwiseFlatRun {
    int64_t begin, end;
    uint32_t kernelRows;
};

// Each kernel row reads inside the plane on one range of vectors, so the three
// ranges cut the vectors into at most 7 runs (more would join the last).
constexpr int32_t kDepthwiseFlatMostRuns = 7;

// The `vectors` vectors of a plane (masks as DepthwiseFlat's) in runs by the
// kernel rows they read inside the plane: on planes of a few rows a third of the
// taps or more read only pad rows (a vector all on the first output row none
// inside the first kernel row, all on the last none inside the last). A run of
// fewer than `block` vectors joins the next one (the last joins the one before),
// which keeps the blocks of longer runs whole. Returns the count of runs.
inline int32_t depthwiseFlatRuns(const uint16_t* masks, int64_t vectors, int64_t block,
                                 DepthwiseFlatRun* runs) {
    int32_t count = 0;
    for (int64_t k = 0; k < vectors; ++k) {
        uint32_t kernelRows = 0;
        for (int32_t ky = 0; ky < 3; ++ky) {
            const uint16_t* m = masks + 9 * k + 3 * ky;
            if ((m[0] | m[1] | m[2]) != 0) kernelRows |= 1u << ky;
        }
        if (count > 0 &&
            (runs[count - 1].kernelRows == kernelRows || count == kDepthwiseFlatMostRuns)) {
            runs[count - 1].end = k + 1;
            runs[count - 1].kernelRows |= kernelRows;
        } else {
            runs[count++] = DepthwiseFlatRun{k, k + 1, kernelRows};
        }
    }
    int32_t joined = 0;
    for (int32_t i = 0; i < count; ++i) {
        DepthwiseFlatRun r = runs[i];
        if (joined > 0 && runs[joined - 1].end - runs[joined - 1].begin < block) {
            // The run before is short: it joins this one.
            r.begin = runs[joined - 1].begin;
            r.kernelRows |= runs[joined - 1].kernelRows;
            --joined;
        }
        runs[joined++] = r;
    }
    if (joined > 1 && runs[joined - 1].end - runs[joined - 1].begin < block) {
        runs[joined - 2].end = runs[joined - 1].end;
        runs[joined - 2].kernelRows |= runs[joined - 1].kernelRows;
        --joined;
    }
    return joined;
}

// V output vectors from k of the kPlanes planes out[q] (`outputs` floats each), as
// depthwiseFlatBlock with every tap's own mask: rows[3 q + ky] is plane q's
// input at vector k's first tap of kernel row ky, w[9 q + t] and bias[q] (bias
// null: none) its taps and bias. kInside: every vector of the block lies in
// readable memory at every tap (the masks then select the lanes of each
// multiply-add instead of the lanes loaded). The kernel rows whose bit is clear
// in kernelRows read no lane inside the plane and are left out: a masked
// multiply-add leaves every lane as it was, and a masked load's zeros times a
// tap add a zero, which leaves a sum from +0 as it was (but a -0 from an
// underflow).
template <typename Ops, DepthwiseInline kAct, int32_t V, int32_t kPlanes, bool kInside>
inline void depthwiseFlatGroupBlock(const float* const* rows, float* const* out, int64_t k,
                                    int64_t outputs, const uint16_t* masks, uint32_t kernelRows,
                                    const typename Ops::Vec* w, const typename Ops::Vec* bias,
                                    typename Ops::Vec lo, typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    Vec acc[kPlanes][V];
#pragma GCC unroll 4
    for (int32_t q = 0; q < kPlanes; ++q) {
#pragma GCC unroll 8
        for (int32_t v = 0; v < V; ++v) acc[q][v] = Ops::zero();
    }
#pragma GCC unroll 3
    for (int32_t ky = 0; ky < 3; ++ky) {
        if ((kernelRows >> ky & 1u) == 0) continue;
#pragma GCC unroll 3
        for (int32_t kx = 0; kx < 3; ++kx) {
#pragma GCC unroll 8
            for (int32_t v = 0; v < V; ++v) {
                const typename Ops::Mask mask = Ops::bitsMask(masks[9 * (k + v) + 3 * ky + kx]);
#pragma GCC unroll 4
                for (int32_t q = 0; q < kPlanes; ++q) {
                    if constexpr (kInside) {
                        acc[q][v] = Ops::maddMasked(rows[3 * q + ky], v * L + kx,
                                                    w[9 * q + 3 * ky + kx], acc[q][v], mask);
                    } else {
                        const Vec x = Ops::loadMasked(rows[3 * q + ky], v * L + kx, mask);
                        acc[q][v] = Ops::madd(x, w[9 * q + 3 * ky + kx], acc[q][v]);
                    }
                }
            }
        }
    }
#pragma GCC unroll 4
    for (int32_t q = 0; q < kPlanes; ++q) {
#pragma GCC unroll 8
        for (int32_t v = 0; v < V; ++v) {
            const Vec value =
                depthwiseFinish<Ops, kAct>(acc[q][v], bias != nullptr ? bias + q : nullptr, lo, hi);
            const int64_t at = (k + v) * L;
            if (at + L <= outputs) {
                Ops::store(out[q] + at, value);
            } else {
                Ops::storeTail(out[q] + at, value, static_cast<int32_t>(outputs - at));
            }
        }
    }
}

// All output vectors of the kPlanes planes in[q] -> out[q], run by run (runs[0,
// runCount), depthwiseFlatRuns): blocks of kFlatBlock / kPlanes vectors, the rest
// one at a time.
template <typename Ops, DepthwiseInline kAct, int32_t kPlanes, bool kInside>
inline void depthwiseFlatGroupRun(const float* const* in, float* const* out,
                                  const DepthwiseFlatRun* runs, int32_t runCount, int64_t outputs,
                                  const int64_t* offset, const uint16_t* masks,
                                  const typename Ops::Vec* w, const typename Ops::Vec* bias,
                                  typename Ops::Vec lo, typename Ops::Vec hi) {
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t B = Ops::kFlatBlock / kPlanes;
    const float* rows[3 * kPlanes];
    for (int32_t q = 0; q < kPlanes; ++q) {
        for (int32_t ky = 0; ky < 3; ++ky) rows[3 * q + ky] = in[q] + offset[3 * ky];
    }
    auto advance = [&rows](int64_t count) {
        for (int32_t i = 0; i < 3 * kPlanes; ++i) rows[i] += count * L;
    };
    for (int32_t r = 0; r < runCount; ++r) {
        const int64_t end = runs[r].end;
        const uint32_t kernelRows = runs[r].kernelRows;
        int64_t k = runs[r].begin;
        for (; k + B <= end; k += B, advance(B)) {
            depthwiseFlatGroupBlock<Ops, kAct, B, kPlanes, kInside>(rows, out, k, outputs, masks,
                                                                    kernelRows, w, bias, lo, hi);
        }
        for (; k < end; ++k, advance(1)) {
            depthwiseFlatGroupBlock<Ops, kAct, 1, kPlanes, kInside>(rows, out, k, outputs, masks,
                                                                    kernelRows, w, bias, lo, hi);
        }
    }
}

template <typename Ops, DepthwiseInline kAct>
void depthwiseFlatPlanes(const DepthwiseJob& j, int32_t begin, int32_t end, float lowValue,
                         float highValue) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const int64_t W = j.wout;
    const int64_t outputs = j.hout * W;
    const int64_t vectors = j.flat.vectors;
    const int64_t first = j.flat.first, last = j.flat.last;
    const uint16_t* masks = j.flat.masks;
    // Each tap's input offset from the output position.
    int64_t offset[9];
    for (int32_t t = 0; t < 9; ++t) offset[t] = (t / 3 - j.pt) * W + t % 3 - j.pl;
    const Vec lo = Ops::set1(lowValue), hi = Ops::set1(highValue);
    // A plane's vectors read offsets [lowest, highest) from it; an image's planes
    // lie in the floats [0, imageExtent) from its start.
    const int64_t lowest = offset[0], highest = (vectors - 1) * L + offset[8] + L;
    const int64_t imageExtent = (j.channels - 1) * j.inChannel + j.hin * j.win;
    auto readsInside = [&](int64_t channel) {
        return channel * j.inChannel + lowest >= 0 &&
               channel * j.inChannel + highest <= imageExtent;
    };
    const bool chunked = kAct == DepthwiseInline::None && j.normal != nullptr;
    const int64_t step = chunked ? kDepthwiseFlatChunk : vectors;
    const bool pairs =
        vectors <= (chunked ? kDepthwiseFlatPairChunkVectors : kDepthwiseFlatPairVectors);
    DepthwiseFlatRun runs[kDepthwiseFlatMostRuns];
    const int32_t runCount =
        pairs ? depthwiseFlatRuns(masks, vectors, Ops::kFlatBlock / 2, runs) : 0;
    int64_t n = begin / j.channels, c = begin % j.channels;
    for (int32_t p = begin; p < end; ++p, ++c) {
        if (c == j.channels) {
            c = 0;
            ++n;
        }
        if (pairs && p + 1 < end) {
            // This plane and the next.
            const DepthwisePlane next = depthwiseNextPlane(j, n, c);
            const int64_t n1 = next.n, c1 = next.c;
            const float* in[2] = {j.input + n * j.inBatch + c * j.inChannel,
                                  j.input + n1 * j.inBatch + c1 * j.inChannel};
            float* out[2] = {j.output + n * j.outBatch + c * j.outChannel,
                             j.output + n1 * j.outBatch + c1 * j.outChannel};
            Vec w[18], biasValue[2];
            for (int32_t k = 0; k < 9; ++k) {
                w[k] = Ops::set1(j.weights[c * j.slot + k]);
                w[9 + k] = Ops::set1(j.weights[c1 * j.slot + k]);
            }
            biasValue[0] = Ops::set1(j.bias != nullptr ? j.bias[c] : 0.0f);
            biasValue[1] = Ops::set1(j.bias != nullptr ? j.bias[c1] : 0.0f);
            // Both planes' reads inside their images: whole-vector reads.
            const bool inside = readsInside(c) && readsInside(c1);
            if (inside) {
                depthwiseFlatGroupRun<Ops, kAct, 2, true>(
                    in, out, runs, runCount, outputs, offset, masks, w,
                    j.bias != nullptr ? biasValue : nullptr, lo, hi);
            } else {
                depthwiseFlatGroupRun<Ops, kAct, 2, false>(
                    in, out, runs, runCount, outputs, offset, masks, w,
                    j.bias != nullptr ? biasValue : nullptr, lo, hi);
            }
            for (int32_t q = 0; q < 2; ++q) {
                if (chunked) j.normal->apply(out[q], static_cast<int32_t>(outputs));
                if (j.addend != nullptr) {
                    depthwisePlaneEpilogue<Ops>(j, q == 0 ? n : n1, q == 0 ? c : c1, out[q]);
                }
            }
            ++p;
            n = n1;
            c = c1;
            continue;
        }
        const float* in = j.input + n * j.inBatch + c * j.inChannel;
        float* out = j.output + n * j.outBatch + c * j.outChannel;
        const float* taps = j.weights + c * j.slot;
        Vec w[9];
        for (int32_t k = 0; k < 9; ++k) w[k] = Ops::set1(taps[k]);
        const Vec biasValue = Ops::set1(j.bias != nullptr ? j.bias[c] : 0.0f);
        const Vec* bias = j.bias != nullptr ? &biasValue : nullptr;
        for (int64_t k0 = 0; k0 < vectors; k0 += step) {
            const int64_t k1 = vectors - k0 < step ? vectors : k0 + step;
            // [k0, k1) = edge [k0, a), interior [a, b), edge [b, k1).
            const int64_t a = first < k0 ? k0 : first > k1 ? k1 : first;
            const int64_t b = last < a ? a : last > k1 ? k1 : last;
            depthwiseFlatRun<Ops, kAct, true>(in, out, k0, a, outputs, offset, masks, w, bias, lo,
                                              hi);
            depthwiseFlatRun<Ops, kAct, false>(in, out, a, b, outputs, offset, masks, w, bias, lo,
                                               hi);
            depthwiseFlatRun<Ops, kAct, true>(in, out, b, k1, outputs, offset, masks, w, bias, lo,
                                              hi);
            if (chunked) {
                const int64_t stop = k1 * L < outputs ? k1 * L : outputs;
                j.normal->apply(out + k0 * L, static_cast<int32_t>(stop - k0 * L));
            }
        }
        if (j.addend != nullptr) depthwisePlaneEpilogue<Ops>(j, n, c, out);
    }
}

template <typename Ops>
void depthwiseFlat(const DepthwiseJob& j, int32_t begin, int32_t end, float*) {
    depthwiseByInlineForm<Ops::kFlatHardSwish>(j, [&](auto act, float a, float b) {
        depthwiseFlatPlanes<Ops, decltype(act)::value>(j, begin, end, a, b);
    });
}

}  // namespace
}  // namespace nodra::core::simd
