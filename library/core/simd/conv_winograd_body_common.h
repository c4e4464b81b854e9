// What every form of the Winograd job body shares: the input and output
// transforms, the step plans and the stores of a step. Ops provides
//   kLanes                 tiles per step
//   products(P, U, V, n)   P[e x kLanes + l] += sum over c < n (ascending) of
//                          U[c x 16 + e] x V[(c x 16 + e) x kLanes + l] (V areas
//                          of a vStride of 16 x kLanes: cores without lane products
//                          and the depthwise form)
//   kLaneProducts          true (group 1 only, with job.laneWeights): the products
//                          run with output channels in lanes,
//     laneProducts(acc, w, v, n, vChannel, groups, groupStride, elementStride, first,
//                  steps, vStep, accStep, lastTiles, E, fetchV)  for each step k < steps, lane
//                          group g < groups, element e < E (16 or 36: the tile
//                          size's) and tile t (below lastTiles in the
//                          last step k = steps - 1; sums of the tiles past it, which no
//                          output reads, may be left at any value):
//                          acc[k x accStep + ((g x E + e) x kLanes + t) x G + l] +=
//                          sum over c < n (ascending) of w[g x groupStride + e x
//                          elementStride + c x G + l] x V[k x vStep + c x vChannel +
//                          e x kLanes + t], the sums starting from +0 instead of acc when
//                          first (one pass over the weights for all steps); fetchV: V
//                          comes from other cores' caches (the shared area) and is
//                          requested ahead of its reads
//     unpackProducts(prod, acc, count, E)  those sums of channels 0 .. count - 1 to
//                          the per-channel layout of products() (E elements a channel)
//   kVectorTransforms      true: the input and output transforms run on vectors of
//                          kLanes tiles (one tile per lane), with
//     Vec, load(p), store(p, v), add(a, b), sub(a, b), mul(a, b), set1(x)
//     deinterleaveVecs(lo, hi, even, odd)  the floats of lo, then hi, split into
//                                 the even and the odd positions
//     selectRange(a, b, from, to) b in the lanes from .. to - 1 (any integers:
//                                 those in 0 .. kLanes - 1 count), a elsewhere
//     interleave(a, b, p)         a0 b0 a1 b1 ... stored at p (2 x kLanes floats)
//     loadFirst(p, count)         the count floats at p (0 .. kLanes) in the first
//                                 lanes, zeros after them; nothing else read
//     storeFirst(p, v, count)     the first count lanes of v stored at p, nothing
//                                 else written
//                          false: both run value by value.
//   kWriteRequests         true with requestWrite(p): the line of p requested for
//                          the stores that take it next (with job.requestWrites,
//                          the vector output stores request their lines ahead)
// Both forms do the same additions in the same order, so a tile gives the same
// bits whichever form computes it. Tiles of 4x4 outputs (job.tile 4) run only on
// cores with lane products and vector transforms.
// Everything here has internal linkage and uses no library templates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_winograd_kernels.h"

namespace nodra::core::simd {
namespace {

// V = B^T d B of the window at (iy0, ix0) of one input plane, written to lane l of
// the channel's 16 rows; values outside the plane count as 0 and are not read.
inline void winogradInputTile(const WinogradJob& p, const float* plane, int64_t iy0, int64_t ix0,
                              float* v, int32_t lanes, int32_t l) {
    float d[4][4];
    if (iy0 >= 0 && iy0 + 4 <= p.h && ix0 >= 0 && ix0 + 4 <= p.w) {
        const float* src = plane + iy0 * p.w + ix0;
        for (int32_t r = 0; r < 4; ++r) {
            for (int32_t c = 0; c < 4; ++c) d[r][c] = src[r * p.w + c];
        }
    } else {
        for (int32_t r = 0; r < 4; ++r) {
            const int64_t iy = iy0 + r;
            for (int32_t c = 0; c < 4; ++c) {
                const int64_t ix = ix0 + c;
                d[r][c] =
                    (iy >= 0 && iy < p.h && ix >= 0 && ix < p.w) ? plane[iy * p.w + ix] : 0.0f;
            }
        }
    }
    float t[4][4];
    for (int32_t c = 0; c < 4; ++c) {
        t[0][c] = d[0][c] - d[2][c];
        t[1][c] = d[1][c] + d[2][c];
        t[2][c] = d[2][c] - d[1][c];
        t[3][c] = d[3][c] - d[1][c];
    }
    for (int32_t r = 0; r < 4; ++r) {
        v[(r * 4 + 0) * lanes + l] = t[r][0] - t[r][2];
        v[(r * 4 + 1) * lanes + l] = t[r][1] + t[r][2];
        v[(r * 4 + 2) * lanes + l] = t[r][2] - t[r][1];
        v[(r * 4 + 3) * lanes + l] = t[r][3] - t[r][1];
    }
}

// The input plane channel k reads, and (stacked blocks, job.blockChannels) the
// rows dy and columns dx its windows move by.
inline int64_t winogradChannelPlane(const WinogradJob& p, int32_t k, int64_t& dy, int64_t& dx) {
    if (p.blockChannels <= 0) {
        dy = dx = 0;
        return k;
    }
    const int32_t block = k / p.blockChannels;
    dy = 3 * static_cast<int64_t>(block / p.blockCols) - p.blockPadTop;
    dx = 3 * static_cast<int64_t>(block % p.blockCols) - p.blockPadLeft;
    return k % p.blockChannels;
}

// The V area of `count` channels starting at `channel` for the step's tiles.
inline void winogradTransformInputs(const WinogradJob& p, int64_t n, int32_t channel, int32_t count,
                                    int64_t t0, float* v) {
    const int32_t lanes = p.lanes;
    for (int32_t c = 0; c < count; ++c) {
        int64_t dy = 0, dx = 0;
        const int64_t plane = winogradChannelPlane(p, channel + c, dy, dx);
        const float* src = p.input + n * p.inBatch + plane * p.inChannel;
        float* vc = v + static_cast<size_t>(c) * p.vStride;
        // Tile coordinates advance along the row (no division per tile).
        int64_t ty = t0 / p.tilesW;
        int64_t tx = t0 % p.tilesW;
        for (int32_t l = 0; l < lanes; ++l) {
            if (t0 + l >= p.tiles) {
                for (int32_t e = 0; e < 16; ++e) vc[e * lanes + l] = 0.0f;
                continue;
            }
            winogradInputTile(p, src, 2 * ty - p.padTop + dy, 2 * tx - p.padLeft + dx, vc, lanes,
                              l);
            if (++tx == p.tilesW) {
                tx = 0;
                ++ty;
            }
        }
    }
}

// Y = A^T P A of lane l.
inline void winogradOutputTile(const float* prod, int32_t lanes, int32_t l, float y[4]) {
    float q[16];
    for (int32_t e = 0; e < 16; ++e) q[e] = prod[e * lanes + l];
    float t0[4], t1[4];
    for (int32_t c = 0; c < 4; ++c) {
        t0[c] = q[c] + q[4 + c] + q[8 + c];
        t1[c] = q[4 + c] - q[8 + c] + q[12 + c];
    }
    y[0] = t0[0] + t0[1] + t0[2];
    y[1] = t0[1] - t0[2] + t0[3];
    y[2] = t1[0] + t1[1] + t1[2];
    y[3] = t1[1] - t1[2] + t1[3];
}

// The output tile side K of the vector forms: 2 for F(2x2, 3x3), 4 for
// F(4x4, 3x3). A tile reads an input window of K + 2 rows and columns and has
// (K + 2)^2 transformed elements; tile (ty, tx) covers outputs K ty .. K ty + K - 1.
template <int32_t K>
struct WinogradTile {
    static_assert(K == 2 || K == 4, "output tiles of 2x2 or 4x4");
    static constexpr int32_t kSide = K + 2;
    static constexpr int32_t kElements = kSide * kSide;
};

// Floats from one lane group's sums to the next in a lane accumulator area (every
// element of the core's lanes tiles for laneGroup channels).
template <typename Ops, int32_t K>
constexpr size_t winogradGroupAccFloats() {
    return static_cast<size_t>(WinogradTile<K>::kElements) * Ops::kLanes * Ops::kLaneGroup;
}

// Where the tiles of a step lie: runs of consecutive lanes in one tile row, each
// with the input position of its first window. A step crosses at most
// kLanes / tilesW + 2 tile rows; lanes past the last tile belong to no run.
struct WinogradStepRun {
    int32_t lane, count;
    int64_t iy0, ix0;
};

template <int32_t L>
struct WinogradStepPlan {
    WinogradStepRun runs[L];
    int32_t runCount;
    bool inside;  // one run of all L lanes whose windows lie wholly inside the input
    // Every run's rows inside the input can be read as KL + 2 floats from K x lane
    // floats before the run's first window column without leaving the plane.
    bool inPlane;
};

// Sets plan.inside and plan.inPlane from the runs.
template <int32_t L, int32_t K>
inline void winogradPlanBounds(const WinogradJob& p, WinogradStepPlan<L>& plan) {
    constexpr int32_t kSide = WinogradTile<K>::kSide;
    const WinogradStepRun& r = plan.runs[0];
    plan.inside = plan.runCount == 1 && r.count == L && r.iy0 >= 0 && r.iy0 + kSide <= p.h &&
                  r.ix0 >= 0 && r.ix0 + K * L + 2 <= p.w;
    plan.inPlane = true;
    for (int32_t k = 0; k < plan.runCount; ++k) {
        const WinogradStepRun& run = plan.runs[k];
        const int64_t first = run.iy0 < 0 ? 0 : run.iy0;
        const int64_t last = run.iy0 + kSide - 1 < p.h ? run.iy0 + kSide - 1 : p.h - 1;
        if (first > last) continue;
        const int64_t from = run.ix0 - K * run.lane;
        if (first * p.w + from < 0 || last * p.w + from + K * L + 2 > p.h * p.w) {
            plan.inPlane = false;
        }
    }
}

template <int32_t L, int32_t K = 2>
inline void winogradPlanStep(const WinogradJob& p, int64_t t0, int64_t ty, int64_t tx,
                             WinogradStepPlan<L>& plan) {
    plan.runCount = 0;
    for (int32_t l = 0; l < L && t0 + l < p.tiles;) {
        const int64_t left = p.tilesW - tx;
        const int32_t count = static_cast<int32_t>(left < L - l ? left : L - l);
        const int32_t n = t0 + l + count > p.tiles ? static_cast<int32_t>(p.tiles - t0 - l) : count;
        plan.runs[plan.runCount++] = {l, n, K * ty - p.padTop, K * tx - p.padLeft};
        l += n;
        tx += n;
        if (tx == p.tilesW) {
            tx = 0;
            ++ty;
        }
    }
    winogradPlanBounds<L, K>(p, plan);
}

// The step plan of a stacked block's channels (job.blockChannels): the runs of
// `plan` with their windows moved by dy rows and dx columns, and their bounds.
template <int32_t L, int32_t K = 2>
inline void winogradShiftPlan(const WinogradJob& p, const WinogradStepPlan<L>& plan, int64_t dy,
                              int64_t dx, WinogradStepPlan<L>& shifted) {
    shifted.runCount = plan.runCount;
    for (int32_t k = 0; k < plan.runCount; ++k) {
        shifted.runs[k] = plan.runs[k];
        shifted.runs[k].iy0 += dy;
        shifted.runs[k].ix0 += dx;
    }
    winogradPlanBounds<L, K>(p, shifted);
}

// The K window columns c = 0 .. K - 1 of every lane (lane l's at position K l + c
// of the KL floats in `in`, K vectors).
template <typename Ops, int32_t K>
inline void winogradSplitColumns(const typename Ops::Vec in[K], typename Ops::Vec out[K]) {
    if constexpr (K == 2) {
        Ops::deinterleaveVecs(in[0], in[1], out[0], out[1]);
    } else {
        typename Ops::Vec e01, o01, e23, o23;
        Ops::deinterleaveVecs(in[0], in[1], e01, o01);
        Ops::deinterleaveVecs(in[2], in[3], e23, o23);
        Ops::deinterleaveVecs(e01, e23, out[0], out[2]);
        Ops::deinterleaveVecs(o01, o23, out[1], out[3]);
    }
}

// Window row r's K + 2 columns of every lane: columns 0 .. K - 1 from the KL
// floats at near, K and K + 1 from those at far (two columns further on), read
// as K vectors each.
template <typename Ops, int32_t K>
inline void winogradRowColumns(const typename Ops::Vec nearv[K], const typename Ops::Vec farv[K],
                               typename Ops::Vec d[K + 2]) {
    typename Ops::Vec farCols[K];
    winogradSplitColumns<Ops, K>(nearv, d);
    winogradSplitColumns<Ops, K>(farv, farCols);
    d[K] = farCols[K - 2];
    d[K + 1] = farCols[K - 1];
}

// V = B^T d B on vectors of lanes, d[r][c] window row r, column c; v[(K + 2) r + c].
// F(4x4, 3x3): B^T = [4 0 -5 0 1 0; 0 -4 -4 1 1 0; 0 4 -4 -1 1 0; 0 -2 -1 2 1 0;
// 0 2 -1 -2 1 0; 0 4 0 -5 0 1].
template <typename Ops>
inline void winogradInputF4(const typename Ops::Vec x[6], typename Ops::Vec y[6]) {
    using Vec = typename Ops::Vec;
    const Vec two = Ops::set1(2.0f), four = Ops::set1(4.0f), five = Ops::set1(5.0f);
    const Vec a = Ops::sub(x[4], Ops::mul(four, x[2]));
    const Vec b = Ops::sub(x[3], Ops::mul(four, x[1]));
    const Vec c = Ops::sub(x[4], x[2]);
    const Vec e = Ops::mul(two, Ops::sub(x[3], x[1]));
    y[0] = Ops::add(Ops::sub(Ops::mul(four, x[0]), Ops::mul(five, x[2])), x[4]);
    y[1] = Ops::add(a, b);
    y[2] = Ops::sub(a, b);
    y[3] = Ops::add(c, e);
    y[4] = Ops::sub(c, e);
    y[5] = Ops::add(Ops::sub(Ops::mul(four, x[1]), Ops::mul(five, x[3])), x[5]);
}

template <typename Ops, int32_t K>
inline void winogradInputTransformVec(const typename Ops::Vec d[K + 2][K + 2],
                                      typename Ops::Vec v[(K + 2) * (K + 2)]) {
    using Vec = typename Ops::Vec;
    if constexpr (K == 2) {
        Vec t[4][4];
        for (int32_t col = 0; col < 4; ++col) {
            t[0][col] = Ops::sub(d[0][col], d[2][col]);
            t[1][col] = Ops::add(d[1][col], d[2][col]);
            t[2][col] = Ops::sub(d[2][col], d[1][col]);
            t[3][col] = Ops::sub(d[3][col], d[1][col]);
        }
        for (int32_t r = 0; r < 4; ++r) {
            v[r * 4 + 0] = Ops::sub(t[r][0], t[r][2]);
            v[r * 4 + 1] = Ops::add(t[r][1], t[r][2]);
            v[r * 4 + 2] = Ops::sub(t[r][2], t[r][1]);
            v[r * 4 + 3] = Ops::sub(t[r][3], t[r][1]);
        }
    } else {
        Vec t[6][6];
        for (int32_t col = 0; col < 6; ++col) {
            Vec x[6], y[6];
            for (int32_t r = 0; r < 6; ++r) x[r] = d[r][col];
            winogradInputF4<Ops>(x, y);
            for (int32_t r = 0; r < 6; ++r) t[r][col] = y[r];
        }
        for (int32_t r = 0; r < 6; ++r) winogradInputF4<Ops>(t[r], v + r * 6);
    }
}

// V = B^T d B of one channel plane for every lane of a step, on vectors: for window
// row r the columns 0 .. K - 1 of every lane's window are the floats at positions
// K l + c of the KL input values from the first window's column, columns K and
// K + 1 those from two columns further. A step inside the input reads them in
// place; a step whose runs' rows can be read as whole vectors inside the plane
// (inPlane) reads them so and keeps the values inside the input, zeros elsewhere;
// any other step first copies them, zeros outside the input, into local rows
// (near, far: (K + 2) x KL floats each). v[(K + 2) r + c] is element (r, c) of
// every lane's V. cleared: near and far hold zeros wherever the step's runs copy
// nothing (the caller cleared them for the step, whose runs copy to the same
// places in every plane).
template <typename Ops, int32_t K = 2>
inline void winogradInputVec(const WinogradJob& p, const float* plane,
                             const WinogradStepPlan<Ops::kLanes>& plan, float* near, float* far,
                             bool cleared, typename Ops::Vec v[(K + 2) * (K + 2)]) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t kSide = K + 2;
    constexpr int32_t kSpan = K * L;  // floats of one row's near (or far) vectors
    const float* rowNear[kSide];
    const float* rowFar[kSide];
    // Window rows of a step in one tile row: KL + 2 columns from the first
    // window's, zeros outside the input.
    alignas(64) static constexpr float kZeros[kSpan + 8] = {};
    alignas(64) float line[kSide][kSpan + 8];
    Vec d[kSide][kSide];
    bool loaded = false;  // d read directly (the in-plane form)
    if (plan.inside) {
        const float* src = plane + plan.runs[0].iy0 * p.w + plan.runs[0].ix0;
        for (int32_t r = 0; r < kSide; ++r) {
            rowNear[r] = src + r * p.w;
            rowFar[r] = rowNear[r] + 2;
        }
    } else if (plan.runCount == 1 && plan.runs[0].count == L) {
        // One run of all lanes: each row read in place when its columns lie
        // inside, copied with zeros around them otherwise, zeros outside the input.
        const WinogradStepRun& run = plan.runs[0];
        const int64_t span = kSpan + 2;
        const int64_t lo = run.ix0 < 0 ? -run.ix0 : 0;
        const int64_t hi = p.w - run.ix0 < span ? p.w - run.ix0 : span;
        for (int32_t r = 0; r < kSide; ++r) {
            const int64_t iy = run.iy0 + r;
            if (iy < 0 || iy >= p.h) {
                rowNear[r] = kZeros;
            } else if (lo == 0 && hi == span) {
                rowNear[r] = plane + iy * p.w + run.ix0;
            } else {
                const float* src = plane + iy * p.w;
                for (int64_t x = 0; x < span; ++x) {
                    line[r][x] = x >= lo && x < hi ? src[run.ix0 + x] : 0.0f;
                }
                rowNear[r] = line[r];
            }
            rowFar[r] = rowNear[r] + 2;
        }
    } else if (plan.inPlane) {
        // Each run's rows read as whole vectors placed so that its lanes line up,
        // its values inside the input selected, zeros elsewhere; row by row.
        for (int32_t r = 0; r < kSide; ++r) {
            Vec nearv[K], farv[K];
            for (int32_t i = 0; i < K; ++i) nearv[i] = farv[i] = Ops::set1(0.0f);
            for (int32_t k = 0; k < plan.runCount; ++k) {
                const WinogradStepRun& run = plan.runs[k];
                const int64_t iy = run.iy0 + r;
                if (iy < 0 || iy >= p.h) continue;
                const int32_t span = K * run.count;
                const int64_t right = p.w - run.ix0;  // columns from the run's first
                const int32_t nearLo = run.ix0 < 0 ? static_cast<int32_t>(-run.ix0) : 0;
                const int32_t nearHi = right < span ? static_cast<int32_t>(right) : span;
                const int32_t farLo = run.ix0 + 2 < 0 ? static_cast<int32_t>(-run.ix0 - 2) : 0;
                const int32_t farHi = right - 2 < span ? static_cast<int32_t>(right - 2) : span;
                const int32_t at = K * run.lane;
                const float* src = plane + iy * p.w + run.ix0 - at;
                for (int32_t i = 0; i < K; ++i) {
                    const int32_t base = at - i * L;
                    nearv[i] = Ops::selectRange(nearv[i], Ops::load(src + i * L), base + nearLo,
                                                base + nearHi);
                    farv[i] = Ops::selectRange(farv[i], Ops::load(src + 2 + i * L), base + farLo,
                                               base + farHi);
                }
            }
            winogradRowColumns<Ops, K>(nearv, farv, d[r]);
        }
        loaded = true;
    } else {
        if (!cleared) {
            for (int32_t i = 0; i < kSide * kSpan; ++i) near[i] = far[i] = 0.0f;
        }
        for (int32_t r = 0; r < kSide; ++r) {
            rowNear[r] = near + r * kSpan;
            rowFar[r] = far + r * kSpan;
        }
        for (int32_t k = 0; k < plan.runCount; ++k) {
            const WinogradStepRun& run = plan.runs[k];
            const int64_t span = K * static_cast<int64_t>(run.count);
            // Positions j of the run's K x count values whose column ix0 + j (near)
            // or ix0 + 2 + j (far) lies inside the row.
            const int64_t nearLo = run.ix0 < 0 ? -run.ix0 : 0;
            const int64_t nearHi = p.w - run.ix0 < span ? p.w - run.ix0 : span;
            const int64_t farLo = run.ix0 + 2 < 0 ? -(run.ix0 + 2) : 0;
            const int64_t farHi = p.w - run.ix0 - 2 < span ? p.w - run.ix0 - 2 : span;
            for (int32_t r = 0; r < kSide; ++r) {
                const int64_t iy = run.iy0 + r;
                if (iy < 0 || iy >= p.h) continue;
                const float* src = plane + iy * p.w + run.ix0;
                float* dn = near + r * kSpan + K * run.lane;
                float* df = far + r * kSpan + K * run.lane;
                for (int64_t j = nearLo; j < nearHi; ++j) dn[j] = src[j];
                for (int64_t j = farLo; j < farHi; ++j) df[j] = src[j + 2];
            }
        }
    }
    for (int32_t r = 0; r < kSide && !loaded; ++r) {
        Vec nearv[K], farv[K];
        for (int32_t i = 0; i < K; ++i) {
            nearv[i] = Ops::load(rowNear[r] + i * L);
            farv[i] = Ops::load(rowFar[r] + i * L);
        }
        winogradRowColumns<Ops, K>(nearv, farv, d[r]);
    }
    winogradInputTransformVec<Ops, K>(d, v);
}

// The V area of `count` channels from `channel` for a step, on vectors. pairStride
// above 0: V by pairs of elements instead (see WinogradJob::vPairStride), the pair
// of elements 2b and 2b + 1 of channel channel + c at b x pairStride + c x 2 x lanes
// floats from v.
template <typename Ops, int32_t K = 2>
inline void winogradTransformInputsVec(const WinogradJob& p, int64_t n, int32_t channel,
                                       int32_t count, const WinogradStepPlan<Ops::kLanes>& plan,
                                       float* v, size_t pairStride = 0) {
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t kRows = (K + 2) * K * L;
    constexpr int32_t kElements = WinogradTile<K>::kElements;
    alignas(64) float near[kRows];
    alignas(64) float far[kRows];
    typename Ops::Vec vt[kElements];
    // Cleared once for all channels (a step of several runs copies into near and
    // far, to the same places in every plane).
    for (int32_t i = 0; i < kRows; i += L) {
        Ops::store(near + i, Ops::set1(0.0f));
        Ops::store(far + i, Ops::set1(0.0f));
    }
    // Runs of channels read through one plan: all of them, or (stacked blocks) each
    // block's, through a plan of its own, near and far cleared again for it (its runs
    // copy to other places).
    WinogradStepPlan<L> shifted;
    for (int32_t c0 = 0; c0 < count;) {
        const WinogradStepPlan<L>* read = &plan;
        int64_t plane0 = channel + c0;  // the input plane of channel c0
        int32_t c1 = count;
        if (p.blockChannels > 0) {
            int64_t dy = 0, dx = 0;
            plane0 = winogradChannelPlane(p, channel + c0, dy, dx);
            const int64_t left = p.blockChannels - plane0;
            c1 = count - c0 < left ? count : c0 + static_cast<int32_t>(left);
            winogradShiftPlan<L, K>(p, plan, dy, dx, shifted);
            read = &shifted;
            if (c0 > 0) {
                for (int32_t i = 0; i < kRows; i += L) {
                    Ops::store(near + i, Ops::set1(0.0f));
                    Ops::store(far + i, Ops::set1(0.0f));
                }
            }
        }
        const float* first = p.input + n * p.inBatch + plane0 * p.inChannel;
        for (int32_t c = c0; c < c1; ++c) {
            const float* plane = first + static_cast<int64_t>(c - c0) * p.inChannel;
            winogradInputVec<Ops, K>(p, plane, *read, near, far, true, vt);
            if (pairStride == 0) {
                float* vc = v + static_cast<size_t>(c) * p.vStride;
                for (int32_t e = 0; e < kElements; ++e) Ops::store(vc + e * L, vt[e]);
            } else {
                float* vc = v + static_cast<size_t>(c) * 2 * L;
                for (int32_t e = 0; e < kElements; e += 2, vc += pairStride) {
                    Ops::store(vc, vt[e]);
                    Ops::store(vc + L, vt[e + 1]);
                }
            }
        }
        c0 = c1;
    }
}

// Y = A^T P A of every lane from the (K + 2)^2 product vectors: y[K r + c] output
// row r, column c of each tile. F(4x4, 3x3): A^T = [1 1 1 1 1 0; 0 1 -1 2 -2 0;
// 0 1 1 4 4 0; 0 1 -1 8 -8 1].
template <typename Ops>
inline void winogradOutputF4(const typename Ops::Vec m[6], typename Ops::Vec y[4]) {
    using Vec = typename Ops::Vec;
    const Vec s12 = Ops::add(m[1], m[2]), d12 = Ops::sub(m[1], m[2]);
    const Vec s34 = Ops::add(m[3], m[4]), d34 = Ops::sub(m[3], m[4]);
    y[0] = Ops::add(Ops::add(m[0], s12), s34);
    y[1] = Ops::add(d12, Ops::mul(Ops::set1(2.0f), d34));
    y[2] = Ops::add(s12, Ops::mul(Ops::set1(4.0f), s34));
    y[3] = Ops::add(Ops::add(d12, Ops::mul(Ops::set1(8.0f), d34)), m[5]);
}

template <typename Ops, int32_t K = 2>
inline void winogradOutputVec(const typename Ops::Vec q[(K + 2) * (K + 2)],
                              typename Ops::Vec y[K * K]) {
    using Vec = typename Ops::Vec;
    if constexpr (K == 2) {
        Vec t0[4], t1[4];
        for (int32_t c = 0; c < 4; ++c) {
            t0[c] = Ops::add(Ops::add(q[c], q[4 + c]), q[8 + c]);
            t1[c] = Ops::add(Ops::sub(q[4 + c], q[8 + c]), q[12 + c]);
        }
        y[0] = Ops::add(Ops::add(t0[0], t0[1]), t0[2]);
        y[1] = Ops::add(Ops::sub(t0[1], t0[2]), t0[3]);
        y[2] = Ops::add(Ops::add(t1[0], t1[1]), t1[2]);
        y[3] = Ops::add(Ops::sub(t1[1], t1[2]), t1[3]);
    } else {
        Vec t[4][6];
        for (int32_t c = 0; c < 6; ++c) {
            Vec m[6], r[4];
            for (int32_t i = 0; i < 6; ++i) m[i] = q[i * 6 + c];
            winogradOutputF4<Ops>(m, r);
            for (int32_t i = 0; i < 4; ++i) t[i][c] = r[i];
        }
        for (int32_t r = 0; r < 4; ++r) winogradOutputF4<Ops>(t[r], y + r * 4);
    }
}

// One output row of every lane's tile, y[c] its column c: KL floats at st, lane
// l's K values at K l.
template <typename Ops, int32_t K>
inline void winogradInterleaveRow(const typename Ops::Vec y[K], float* st) {
    constexpr int32_t L = Ops::kLanes;
    if constexpr (K == 2) {
        Ops::interleave(y[0], y[1], st);
    } else {
        alignas(64) float pairs[4 * L];
        Ops::interleave(y[0], y[2], pairs);
        Ops::interleave(y[1], y[3], pairs + 2 * L);
        Ops::interleave(Ops::load(pairs), Ops::load(pairs + 2 * L), st);
        Ops::interleave(Ops::load(pairs + L), Ops::load(pairs + 3 * L), st + 2 * L);
    }
}

// K output rows of KL values of channel oc into st (row stride KL): bias, then
// the addend, added in the order of the value-by-value stage.
template <typename Ops, int32_t K = 2>
inline void winogradStageRowsVec(const WinogradJob& p, int64_t n, int32_t oc,
                                 const typename Ops::Vec y[K * K], int64_t y0, int64_t x0,
                                 float* st) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const Vec b = Ops::set1(p.bias[oc]);
    for (int32_t r = 0; r < K; ++r) {
        Vec row[K];
        for (int32_t c = 0; c < K; ++c) row[c] = Ops::add(b, y[r * K + c]);
        winogradInterleaveRow<Ops, K>(row, st + r * K * L);
    }
    if (p.addend != nullptr) {
        const float* add = p.addend + n * p.addBatch + oc * p.addChannel + x0;
        for (int32_t r = 0; r < K; ++r) {
            const float* a = add + (y0 + r) * p.addRow;
            for (int32_t i = 0; i < K * L; i += L) {
                Ops::store(st + r * K * L + i,
                           Ops::add(Ops::load(st + r * K * L + i), Ops::load(a + i)));
            }
        }
    }
}

// In a pool's rounds (p.requestWrites) the scattered vector stores request the
// output rows of the channel kWinogradStoreAhead ahead for write, since other cores
// read those lines last (prefetch_write_avx2.h); the whole-row stores make none, as
// there the requests cost more than they save. Case: nodra_run --profile of
// ResNet-50's 3x3 layers on 8 threads.
constexpr int32_t kWinogradStoreAhead = 2;

template <typename Ops>
inline void winogradRequestOutputRows(const WinogradJob& p, const float* out, int32_t rows,
                                      int64_t cols) {
    if constexpr (Ops::kWriteRequests) {
        for (int32_t r = 0; r < rows; ++r) {
            const float* row = out + r * p.outW;
            for (int64_t j = 0; j < cols; j += 16) Ops::requestWrite(row + j);
            Ops::requestWrite(row + cols - 1);
        }
    }
}

// The staged rows of `count` channels from oc0 stored at output (y0, x0).
template <typename Ops, int32_t K = 2>
inline void winogradStoreRowsVec(const WinogradJob& p, int64_t n, int32_t oc0, int32_t count,
                                 int64_t y0, int64_t x0, const float* stage) {
    constexpr int32_t L = Ops::kLanes;
    for (int32_t o = 0; o < count; ++o) {
        float* out = p.output + n * p.outBatch + static_cast<int64_t>(oc0 + o) * p.outChannel +
                     y0 * p.outW + x0;
        const float* st = stage + static_cast<size_t>(o) * K * K * L;
        for (int32_t r = 0; r < K; ++r) {
            for (int32_t i = 0; i < K * L; i += L) {
                Ops::store(out + r * p.outW + i, Ops::load(st + r * K * L + i));
            }
        }
    }
}

// The output stage of a step whose L tiles lie in one tile row wholly inside the
// output, with no per-position activation: per channel K output rows of KL
// values staged, the plain activation applied to the block, stored whole.
template <typename Ops, int32_t K = 2>
inline void winogradStoreRowVec(const WinogradJob& p, int64_t n, int32_t oc0, int32_t ocCount,
                                const float* prod, int64_t y0, int64_t x0, float* stage) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t kElements = WinogradTile<K>::kElements;
    for (int32_t o = 0; o < ocCount; ++o) {
        const float* q = prod + static_cast<size_t>(o) * kElements * L;
        Vec qv[kElements], y[K * K];
        for (int32_t e = 0; e < kElements; ++e) qv[e] = Ops::load(q + e * L);
        winogradOutputVec<Ops, K>(qv, y);
        winogradStageRowsVec<Ops, K>(p, n, oc0 + o, y, y0, x0,
                                     stage + static_cast<size_t>(o) * K * K * L);
    }
    if (p.normal != nullptr) p.normal->apply(stage, ocCount * K * K * L);
    winogradStoreRowsVec<Ops, K>(p, n, oc0, ocCount, y0, x0, stage);
}

// The output stage of any other step without a per-position activation: Y of
// every lane staged per channel as K output rows of KL values (the layout of
// winogradStageRowsVec: lane l's KxK block at columns K l .. K l + K - 1), bias
// then addend added, the plain activation applied to the whole stage, and each
// run's values inside the output stored as pieces of its K output rows.
// winogradStageScatterVec stages one channel.
template <typename Ops, int32_t K = 2>
inline void winogradStageScatterVec(const WinogradJob& p, int64_t n, int32_t oc,
                                    const typename Ops::Vec y[K * K],
                                    const WinogradStepPlan<Ops::kLanes>& plan, float* st) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const Vec b = Ops::set1(p.bias[oc]);
    for (int32_t r = 0; r < K; ++r) {
        Vec row[K];
        for (int32_t c = 0; c < K; ++c) row[c] = Ops::add(b, y[r * K + c]);
        winogradInterleaveRow<Ops, K>(row, st + r * K * L);
    }
    if (p.addend == nullptr) return;
    const float* add = p.addend + n * p.addBatch + oc * p.addChannel;
    for (int32_t k = 0; k < plan.runCount; ++k) {
        const WinogradStepRun& run = plan.runs[k];
        const int64_t oy = run.iy0 + p.padTop;
        const int64_t ox = run.ix0 + p.padLeft;
        const int64_t cols = p.outW - ox < K * run.count ? p.outW - ox : K * run.count;
        for (int32_t r = 0; r < K && oy + r < p.outH; ++r) {
            const float* a = add + (oy + r) * p.addRow + ox;
            float* row = st + r * K * L + K * run.lane;
            for (int64_t j = 0; j < cols; j += L) {
                const int32_t count = static_cast<int32_t>(cols - j < L ? cols - j : L);
                Ops::storeFirst(
                    row + j, Ops::add(Ops::loadFirst(row + j, count), Ops::loadFirst(a + j, count)),
                    count);
            }
        }
    }
}

// The activation over the staged channels, then their values inside the output,
// a vector at a time (masked at the end of each run's rows: a step of 16 lanes on
// 4x4 tiles crosses tile rows on every ResNet map, 56x56 to 14x14, and stored
// these float by float, 5-6% of 56x56x64's time).
template <typename Ops, int32_t K = 2>
inline void winogradScatterStagedVec(const WinogradJob& p, int64_t n, int32_t oc0, int32_t ocCount,
                                     const WinogradStepPlan<Ops::kLanes>& plan, float* stage) {
    constexpr int32_t L = Ops::kLanes;
    if (p.normal != nullptr) p.normal->apply(stage, ocCount * K * K * L);
    for (int32_t o = 0; o < ocCount; ++o) {
        float* out = p.output + n * p.outBatch + static_cast<int64_t>(oc0 + o) * p.outChannel;
        const float* st = stage + static_cast<size_t>(o) * K * K * L;
        for (int32_t k = 0; k < plan.runCount; ++k) {
            const WinogradStepRun& run = plan.runs[k];
            const int64_t oy = run.iy0 + p.padTop;
            const int64_t ox = run.ix0 + p.padLeft;
            const int64_t cols = p.outW - ox < K * run.count ? p.outW - ox : K * run.count;
            if constexpr (Ops::kWriteRequests) {
                if (p.requestWrites && o + kWinogradStoreAhead < ocCount) {
                    const int32_t rows = static_cast<int32_t>(p.outH - oy < K ? p.outH - oy : K);
                    winogradRequestOutputRows<Ops>(
                        p, out + kWinogradStoreAhead * p.outChannel + oy * p.outW + ox, rows, cols);
                }
            }
            for (int32_t r = 0; r < K && oy + r < p.outH; ++r) {
                float* row = out + (oy + r) * p.outW + ox;
                const float* src = st + r * K * L + K * run.lane;
                for (int64_t j = 0; j < cols; j += L) {
                    const int32_t count = static_cast<int32_t>(cols - j < L ? cols - j : L);
                    if (count == L) {
                        Ops::store(row + j, Ops::load(src + j));
                    } else {
                        Ops::storeFirst(row + j, Ops::loadFirst(src + j, count), count);
                    }
                }
            }
        }
    }
}

template <typename Ops, int32_t K = 2>
inline void winogradStoreScatterVec(const WinogradJob& p, int64_t n, int32_t oc0, int32_t ocCount,
                                    const float* prod, const WinogradStepPlan<Ops::kLanes>& plan,
                                    float* stage) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t kElements = WinogradTile<K>::kElements;
    for (int32_t o = 0; o < ocCount; ++o) {
        const float* q = prod + static_cast<size_t>(o) * kElements * L;
        Vec qv[kElements], y[K * K];
        for (int32_t e = 0; e < kElements; ++e) qv[e] = Ops::load(q + e * L);
        winogradOutputVec<Ops, K>(qv, y);
        winogradStageScatterVec<Ops, K>(p, n, oc0 + o, y, plan,
                                        stage + static_cast<size_t>(o) * K * K * L);
    }
    winogradScatterStagedVec<Ops, K>(p, n, oc0, ocCount, plan, stage);
}

// A depthwise step without a per-position activation, kept in registers from the
// input to the stage: V, the products with the channel's U (u: its 16 values
// broadcast; a product from zero is the plain product) and Y, stored as whole
// output rows (wholeRows: the step's tiles fill two output rows) or tile by tile.
template <typename Ops>
inline void winogradDepthwiseRowVec(const WinogradJob& p, int64_t n, int32_t c,
                                    const WinogradStepPlan<Ops::kLanes>& plan,
                                    const typename Ops::Vec u[16], bool wholeRows, int64_t y0,
                                    int64_t x0, float* near, float* far, float* stage) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const float* plane = p.input + n * p.inBatch + static_cast<int64_t>(c) * p.inChannel;
    Vec v[16], y[4];
    winogradInputVec<Ops>(p, plane, plan, near, far, false, v);
    for (int32_t e = 0; e < 16; ++e) v[e] = Ops::mul(u[e], v[e]);
    winogradOutputVec<Ops>(v, y);
    if (wholeRows) {
        winogradStageRowsVec<Ops>(p, n, c, y, y0, x0, stage);
        if (p.normal != nullptr) p.normal->apply(stage, 4 * L);
        winogradStoreRowsVec<Ops>(p, n, c, 1, y0, x0, stage);
    } else {
        winogradStageScatterVec<Ops>(p, n, c, y, plan, stage);
        winogradScatterStagedVec<Ops>(p, n, c, 1, plan, stage);
    }
}

// The output stage of one step of one output-channel block from its products
// (prod: ocCount x (K + 2)^2 x lanes floats): Y, bias, addend, activation, stored.
// 4x4 tiles never carry a per-position activation (the plan keeps those on 2x2).
template <typename Ops, int32_t K = 2>
inline void winogradStoreStep(const WinogradJob& p, int64_t n, int32_t oc0, int32_t ocCount,
                              const float* prod, int64_t t0, int64_t stepY, int64_t stepX,
                              const WinogradStepPlan<Ops::kLanes>& plan, float* stage) {
    const int32_t lanes = p.lanes;
    (void)plan;
    int64_t ty = stepY;
    int64_t tx = stepX;
    if constexpr (Ops::kVectorTransforms) {
        if (plan.runCount == 1 && plan.runs[0].count == Ops::kLanes && p.positional == nullptr &&
            K * ty + K <= p.outH && K * (tx + Ops::kLanes) <= p.outW) {
            winogradStoreRowVec<Ops, K>(p, n, oc0, ocCount, prod, K * ty, K * tx, stage);
            return;
        }
        if (K != 2 || p.positional == nullptr) {
            winogradStoreScatterVec<Ops, K>(p, n, oc0, ocCount, prod, plan, stage);
            return;
        }
    }
    // Output stage, one pair of tiles (A, B) at a time in the staging layout of
    // two rows of four floats: A's two columns, then B's.
    for (int32_t l = 0; l < lanes && t0 + l < p.tiles; l += 2) {
        const int64_t tB = t0 + l + 1;
        const int64_t yA = 2 * ty, xA = 2 * tx;
        if (++tx == p.tilesW) {
            tx = 0;
            ++ty;
        }
        const int64_t yB = 2 * ty, xB = 2 * tx;
        if (++tx == p.tilesW) {
            tx = 0;
            ++ty;
        }
        for (int32_t o = 0; o < ocCount; ++o) {
            const int32_t oc = oc0 + o;
            float ya[4], yb[4];
            winogradOutputTile(prod + static_cast<size_t>(o) * 16 * lanes, lanes, l, ya);
            winogradOutputTile(prod + static_cast<size_t>(o) * 16 * lanes, lanes, l + 1, yb);
            float* st = stage + static_cast<size_t>(o) * 8;
            const float b = p.bias[oc];
            st[0] = b + ya[0];
            st[1] = b + ya[1];
            st[4] = b + ya[2];
            st[5] = b + ya[3];
            st[2] = b + yb[0];
            st[3] = b + yb[1];
            st[6] = b + yb[2];
            st[7] = b + yb[3];
            if (p.addend != nullptr) {
                const float* add = p.addend + n * p.addBatch + oc * p.addChannel;
                for (int32_t r = 0; r < 2; ++r) {
                    for (int32_t c = 0; c < 2; ++c) {
                        if (yA + r < p.outH && xA + c < p.outW) {
                            st[r * 4 + c] += add[(yA + r) * p.addRow + xA + c];
                        }
                        if (tB < p.tiles && yB + r < p.outH && xB + c < p.outW) {
                            st[r * 4 + 2 + c] += add[(yB + r) * p.addRow + xB + c];
                        }
                    }
                }
            }
        }
        if (p.positional != nullptr) {
            p.positional->applyTwoTiles2x2(stage, ocCount, static_cast<int32_t>(n), oc0,
                                           static_cast<int32_t>(yA), static_cast<int32_t>(xA),
                                           static_cast<int32_t>(yB), static_cast<int32_t>(xB));
        } else if (p.normal != nullptr) {
            p.normal->apply(stage, ocCount * 8);
        }
        for (int32_t o = 0; o < ocCount; ++o) {
            float* out = p.output + n * p.outBatch + static_cast<int64_t>(oc0 + o) * p.outChannel;
            const float* st = stage + static_cast<size_t>(o) * 8;
            for (int32_t r = 0; r < 2; ++r) {
                for (int32_t c = 0; c < 2; ++c) {
                    if (yA + r < p.outH && xA + c < p.outW) {
                        out[(yA + r) * p.outW + xA + c] = st[r * 4 + c];
                    }
                    if (tB < p.tiles && yB + r < p.outH && xB + c < p.outW) {
                        out[(yB + r) * p.outW + xB + c] = st[r * 4 + 2 + c];
                    }
                }
            }
        }
    }
}

// Products channel by channel (no lane products) of output channels [oc0, oc0 +
// ocCount) over every input channel, from zero: vOf(ic0, icCount) gives the V area
// of input channels [ic0, ic0 + icCount).
template <typename Ops, typename VOf>
inline void winogradChannelProducts(const WinogradJob& p, int32_t oc0, int32_t ocCount, float* prod,
                                    VOf&& vOf) {
    const size_t laneCount = static_cast<size_t>(p.lanes);
    for (size_t i = 0; i < static_cast<size_t>(ocCount) * 16 * laneCount; ++i) prod[i] = 0.0f;
    for (int32_t ic0 = 0; ic0 < p.cg; ic0 += p.icBlock) {
        const int32_t icCount = p.cg - ic0 < p.icBlock ? p.cg - ic0 : p.icBlock;
        const float* vb = vOf(ic0, icCount);
        for (int32_t o = 0; o < ocCount; ++o) {
            Ops::products(prod + static_cast<size_t>(o) * 16 * laneCount,
                          p.weights + (static_cast<size_t>(oc0 + o) * p.cg + ic0) * 16, vb,
                          icCount);
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
