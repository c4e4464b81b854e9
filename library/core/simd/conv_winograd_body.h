// The Winograd job body over a core's product routine. Ops provides
//   kLanes                 tiles per step
//   products(P, U, V, n)   P[e x kLanes + l] += sum over c < n (ascending) of
//                          U[c x 16 + e] x V[(c x 16 + e) x kLanes + l] (V areas
//                          of a vStride of 16 x kLanes: cores without lane products
//                          and the depthwise form)
//   kLaneProducts          true (group 1 only, with job.laneWeights): the products
//                          run with output channels in lanes,
//     laneProducts(acc, w, v, n, vChannel, groups, groupStride, elementStride, first,
//                  steps, vStep, accStep, lastTiles)  for each step k < steps, lane group
//                          g < groups, element e and tile t (below lastTiles in the
//                          last step k = steps - 1; sums of the tiles past it, which no
//                          output reads, may be left at any value):
//                          acc[k x accStep + ((g x 16 + e) x kLanes + t) x G + l] +=
//                          sum over c < n (ascending) of w[g x groupStride + e x
//                          elementStride + c x G + l] x V[k x vStep + c x vChannel +
//                          e x kLanes + t], the sums starting from +0 instead of acc when
//                          first (one pass over the weights for all steps)
//     unpackProducts(prod, acc, count)    those sums of channels 0 .. count - 1 to
//                          the per-channel layout of products()
//   kVectorTransforms      true: the input and output transforms run on vectors of
//                          kLanes tiles (one tile per lane), with
//     Vec, load(p), store(p, v), add(a, b), sub(a, b), mul(a, b), set1(x)
//     deinterleaveVecs(lo, hi, even, odd)  the floats of lo, then hi, split into
//                                 the even and the odd positions
//     selectRange(a, b, from, to) b in the lanes from .. to - 1 (any integers:
//                                 those in 0 .. kLanes - 1 count), a elsewhere
//     interleave(a, b, p)         a0 b0 a1 b1 ... stored at p (2 x kLanes floats)
//                          false: both run value by value.
// Both forms do the same additions in the same order, so a tile gives the same
// bits whichever form computes it.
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
inline void winogradInputTile(const WinogradJob& p, const float* plane, int64_t iy0,
                              int64_t ix0, float* v, int32_t lanes, int32_t l) {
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
                d[r][c] = (iy >= 0 && iy < p.h && ix >= 0 && ix < p.w) ? plane[iy * p.w + ix]
                                                                       : 0.0f;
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

// The V area of `count` channels starting at `channel` for the step's tiles.
inline void winogradTransformInputs(const WinogradJob& p, int64_t n, int32_t channel,
                                    int32_t count, int64_t t0, float* v) {
    const int32_t lanes = p.lanes;
    for (int32_t c = 0; c < count; ++c) {
        const float* plane = p.input + n * p.inBatch + static_cast<int64_t>(channel + c) * p.inChannel;
        float* vc = v + static_cast<size_t>(c) * p.vStride;
        // Tile coordinates advance along the row (no division per tile).
        int64_t ty = t0 / p.tilesW;
        int64_t tx = t0 % p.tilesW;
        for (int32_t l = 0; l < lanes; ++l) {
            if (t0 + l >= p.tiles) {
                for (int32_t e = 0; e < 16; ++e) vc[e * lanes + l] = 0.0f;
                continue;
            }
            winogradInputTile(p, plane, 2 * ty - p.padTop, 2 * tx - p.padLeft, vc, lanes, l);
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
    // Every run's rows inside the input can be read as 2L + 2 floats from 2 x lane
    // floats before the run's first window column without leaving the plane.
    bool inPlane;
};

template <int32_t L>
inline void winogradPlanStep(const WinogradJob& p, int64_t t0, int64_t ty, int64_t tx,
                             WinogradStepPlan<L>& plan) {
    plan.runCount = 0;
    for (int32_t l = 0; l < L && t0 + l < p.tiles;) {
        const int64_t left = p.tilesW - tx;
        const int32_t count = static_cast<int32_t>(left < L - l ? left : L - l);
        const int32_t n = t0 + l + count > p.tiles ? static_cast<int32_t>(p.tiles - t0 - l) : count;
        plan.runs[plan.runCount++] = {l, n, 2 * ty - p.padTop, 2 * tx - p.padLeft};
        l += n;
        tx += n;
        if (tx == p.tilesW) {
            tx = 0;
            ++ty;
        }
    }
    const WinogradStepRun& r = plan.runs[0];
    plan.inside = plan.runCount == 1 && r.count == L && r.iy0 >= 0 && r.iy0 + 4 <= p.h &&
                  r.ix0 >= 0 && r.ix0 + 2 * L + 2 <= p.w;
    plan.inPlane = true;
    for (int32_t k = 0; k < plan.runCount; ++k) {
        const WinogradStepRun& run = plan.runs[k];
        const int64_t first = run.iy0 < 0 ? 0 : run.iy0;
        const int64_t last = run.iy0 + 3 < p.h ? run.iy0 + 3 : p.h - 1;
        if (first > last) continue;
        const int64_t from = run.ix0 - 2 * run.lane;
        if (first * p.w + from < 0 || last * p.w + from + 2 * L + 2 > p.h * p.w) {
            plan.inPlane = false;
        }
    }
}

// V = B^T d B of one channel plane for every lane of a step, on vectors: for window
// row r the columns 0 and 1 of every lane's window are the even and odd floats of
// the 2L input values from the first window's column, columns 2 and 3 those from
// two columns further. A step inside the input reads them in place; a step whose
// runs' rows can be read as whole vectors inside the plane (inPlane) reads them
// so and keeps the values inside the input, zeros elsewhere; any other step
// first copies them, zeros outside the input, into local rows (near, far:
// 4 x 2L floats each). v[4r + c] is element (r, c) of every lane's V. cleared:
// near and far hold zeros wherever the step's runs copy nothing (the caller
// cleared them for the step, whose runs copy to the same places in every plane).
template <typename Ops>
inline void winogradInputVec(const WinogradJob& p, const float* plane,
                             const WinogradStepPlan<Ops::kLanes>& plan, float* near, float* far,
                             bool cleared, typename Ops::Vec v[16]) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const float* rowNear[4];
    const float* rowFar[4];
    // Window rows of a step in one tile row: 2L + 2 columns from the first
    // window's, zeros outside the input.
    alignas(64) static constexpr float kZeros[2 * L + 8] = {};
    alignas(64) float line[4][2 * L + 8];
    Vec d[4][4];
    bool loaded = false;  // d read directly (the in-plane form)
    if (plan.inside) {
        const float* src = plane + plan.runs[0].iy0 * p.w + plan.runs[0].ix0;
        for (int32_t r = 0; r < 4; ++r) {
            rowNear[r] = src + r * p.w;
            rowFar[r] = rowNear[r] + 2;
        }
    } else if (plan.runCount == 1 && plan.runs[0].count == L) {
        // One run of all lanes: each row read in place when its columns lie
        // inside, copied with zeros around them otherwise, zeros outside the input.
        const WinogradStepRun& run = plan.runs[0];
        const int64_t span = 2 * L + 2;
        const int64_t lo = run.ix0 < 0 ? -run.ix0 : 0;
        const int64_t hi = p.w - run.ix0 < span ? p.w - run.ix0 : span;
        for (int32_t r = 0; r < 4; ++r) {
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
        for (int32_t r = 0; r < 4; ++r) {
            Vec near0 = Ops::set1(0.0f), near1 = near0, far0 = near0, far1 = near0;
            for (int32_t k = 0; k < plan.runCount; ++k) {
                const WinogradStepRun& run = plan.runs[k];
                const int64_t iy = run.iy0 + r;
                if (iy < 0 || iy >= p.h) continue;
                const int32_t span = 2 * run.count;
                const int64_t right = p.w - run.ix0;  // columns from the run's first
                const int32_t nearLo = run.ix0 < 0 ? static_cast<int32_t>(-run.ix0) : 0;
                const int32_t nearHi = right < span ? static_cast<int32_t>(right) : span;
                const int32_t farLo = run.ix0 + 2 < 0 ? static_cast<int32_t>(-run.ix0 - 2) : 0;
                const int32_t farHi = right - 2 < span ? static_cast<int32_t>(right - 2) : span;
                const int32_t at = 2 * run.lane;
                const float* src = plane + iy * p.w + run.ix0 - at;
                near0 = Ops::selectRange(near0, Ops::load(src), at + nearLo, at + nearHi);
                near1 =
                    Ops::selectRange(near1, Ops::load(src + L), at - L + nearLo, at - L + nearHi);
                far0 = Ops::selectRange(far0, Ops::load(src + 2), at + farLo, at + farHi);
                far1 =
                    Ops::selectRange(far1, Ops::load(src + 2 + L), at - L + farLo, at - L + farHi);
            }
            Ops::deinterleaveVecs(near0, near1, d[r][0], d[r][1]);
            Ops::deinterleaveVecs(far0, far1, d[r][2], d[r][3]);
        }
        loaded = true;
    } else {
        if (!cleared) {
            for (int32_t i = 0; i < 4 * 2 * L; ++i) near[i] = far[i] = 0.0f;
        }
        for (int32_t r = 0; r < 4; ++r) {
            rowNear[r] = near + r * 2 * L;
            rowFar[r] = far + r * 2 * L;
        }
        for (int32_t k = 0; k < plan.runCount; ++k) {
            const WinogradStepRun& run = plan.runs[k];
            const int64_t span = 2 * static_cast<int64_t>(run.count);
            // Positions j of the run's 2 x count values whose column ix0 + j (near)
            // or ix0 + 2 + j (far) lies inside the row.
            const int64_t nearLo = run.ix0 < 0 ? -run.ix0 : 0;
            const int64_t nearHi = p.w - run.ix0 < span ? p.w - run.ix0 : span;
            const int64_t farLo = run.ix0 + 2 < 0 ? -(run.ix0 + 2) : 0;
            const int64_t farHi = p.w - run.ix0 - 2 < span ? p.w - run.ix0 - 2 : span;
            for (int32_t r = 0; r < 4; ++r) {
                const int64_t iy = run.iy0 + r;
                if (iy < 0 || iy >= p.h) continue;
                const float* src = plane + iy * p.w + run.ix0;
                float* dn = near + r * 2 * L + 2 * run.lane;
                float* df = far + r * 2 * L + 2 * run.lane;
                for (int64_t j = nearLo; j < nearHi; ++j) dn[j] = src[j];
                for (int64_t j = farLo; j < farHi; ++j) df[j] = src[j + 2];
            }
        }
    }
    for (int32_t r = 0; r < 4 && !loaded; ++r) {
        Ops::deinterleaveVecs(Ops::load(rowNear[r]), Ops::load(rowNear[r] + L), d[r][0], d[r][1]);
        Ops::deinterleaveVecs(Ops::load(rowFar[r]), Ops::load(rowFar[r] + L), d[r][2], d[r][3]);
    }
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
}

// The V area of `count` channels from `channel` for a step, on vectors.
template <typename Ops>
inline void winogradTransformInputsVec(const WinogradJob& p, int64_t n, int32_t channel,
                                       int32_t count, const WinogradStepPlan<Ops::kLanes>& plan,
                                       float* v) {
    constexpr int32_t L = Ops::kLanes;
    alignas(64) float near[4 * 2 * L];
    alignas(64) float far[4 * 2 * L];
    typename Ops::Vec vt[16];
    // Cleared once for all channels (a step of several runs copies into near and
    // far, to the same places in every plane).
    for (int32_t i = 0; i < 4 * 2 * L; i += L) {
        Ops::store(near + i, Ops::set1(0.0f));
        Ops::store(far + i, Ops::set1(0.0f));
    }
    for (int32_t c = 0; c < count; ++c) {
        const float* plane =
            p.input + n * p.inBatch + static_cast<int64_t>(channel + c) * p.inChannel;
        winogradInputVec<Ops>(p, plane, plan, near, far, true, vt);
        float* vc = v + static_cast<size_t>(c) * p.vStride;
        for (int32_t e = 0; e < 16; ++e) Ops::store(vc + e * L, vt[e]);
    }
}

// Y = A^T P A of every lane from the 16 product vectors: y[0], y[1] the first
// output row of each tile, y[2], y[3] the second.
template <typename Ops>
inline void winogradOutputVec(const typename Ops::Vec q[16], typename Ops::Vec y[4]) {
    using Vec = typename Ops::Vec;
    Vec t0[4], t1[4];
    for (int32_t c = 0; c < 4; ++c) {
        t0[c] = Ops::add(Ops::add(q[c], q[4 + c]), q[8 + c]);
        t1[c] = Ops::add(Ops::sub(q[4 + c], q[8 + c]), q[12 + c]);
    }
    y[0] = Ops::add(Ops::add(t0[0], t0[1]), t0[2]);
    y[1] = Ops::add(Ops::sub(t0[1], t0[2]), t0[3]);
    y[2] = Ops::add(Ops::add(t1[0], t1[1]), t1[2]);
    y[3] = Ops::add(Ops::sub(t1[1], t1[2]), t1[3]);
}

// Two output rows of 2L values of channel oc into st (row stride 2L): bias, then
// the addend, added in the order of the value-by-value stage.
template <typename Ops>
inline void winogradStageRowsVec(const WinogradJob& p, int64_t n, int32_t oc,
                                 const typename Ops::Vec y[4], int64_t y0, int64_t x0, float* st) {
    constexpr int32_t L = Ops::kLanes;
    const typename Ops::Vec b = Ops::set1(p.bias[oc]);
    Ops::interleave(Ops::add(b, y[0]), Ops::add(b, y[1]), st);
    Ops::interleave(Ops::add(b, y[2]), Ops::add(b, y[3]), st + 2 * L);
    if (p.addend != nullptr) {
        const float* add = p.addend + n * p.addBatch + oc * p.addChannel + x0;
        for (int32_t r = 0; r < 2; ++r) {
            const float* a = add + (y0 + r) * p.addRow;
            for (int32_t i = 0; i < 2 * L; i += L) {
                Ops::store(st + r * 2 * L + i,
                           Ops::add(Ops::load(st + r * 2 * L + i), Ops::load(a + i)));
            }
        }
    }
}

// The staged rows of `count` channels from oc0 stored at output (y0, x0).
template <typename Ops>
inline void winogradStoreRowsVec(const WinogradJob& p, int64_t n, int32_t oc0, int32_t count,
                                 int64_t y0, int64_t x0, const float* stage) {
    constexpr int32_t L = Ops::kLanes;
    for (int32_t o = 0; o < count; ++o) {
        float* out = p.output + n * p.outBatch + static_cast<int64_t>(oc0 + o) * p.outChannel +
                     y0 * p.outW + x0;
        const float* st = stage + static_cast<size_t>(o) * 4 * L;
        for (int32_t r = 0; r < 2; ++r) {
            for (int32_t i = 0; i < 2 * L; i += L) {
                Ops::store(out + r * p.outW + i, Ops::load(st + r * 2 * L + i));
            }
        }
    }
}

// The output stage of a step whose L tiles lie in one tile row wholly inside the
// output, with no per-position activation: per channel two output rows of 2L
// values staged, the plain activation applied to the block, stored whole.
template <typename Ops>
inline void winogradStoreRowVec(const WinogradJob& p, int64_t n, int32_t oc0, int32_t ocCount,
                                const float* prod, int64_t y0, int64_t x0, float* stage) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    for (int32_t o = 0; o < ocCount; ++o) {
        const float* q = prod + static_cast<size_t>(o) * 16 * L;
        Vec qv[16], y[4];
        for (int32_t e = 0; e < 16; ++e) qv[e] = Ops::load(q + e * L);
        winogradOutputVec<Ops>(qv, y);
        winogradStageRowsVec<Ops>(p, n, oc0 + o, y, y0, x0, stage + static_cast<size_t>(o) * 4 * L);
    }
    if (p.normal != nullptr) p.normal->apply(stage, ocCount * 4 * L);
    winogradStoreRowsVec<Ops>(p, n, oc0, ocCount, y0, x0, stage);
}

// The output stage of any other step without a per-position activation: Y of
// every lane staged per channel as two output rows of 2L values (the layout of
// winogradStageRowsVec: lane l's 2x2 block at columns 2l, 2l + 1), bias then
// addend added, the plain activation applied to the whole stage, and each run's
// values inside the output stored as pieces of its two output rows.
// winogradStageScatterVec stages one channel.
template <typename Ops>
inline void winogradStageScatterVec(const WinogradJob& p, int64_t n, int32_t oc,
                                    const typename Ops::Vec y[4],
                                    const WinogradStepPlan<Ops::kLanes>& plan, float* st) {
    constexpr int32_t L = Ops::kLanes;
    const typename Ops::Vec b = Ops::set1(p.bias[oc]);
    Ops::interleave(Ops::add(b, y[0]), Ops::add(b, y[1]), st);
    Ops::interleave(Ops::add(b, y[2]), Ops::add(b, y[3]), st + 2 * L);
    if (p.addend == nullptr) return;
    const float* add = p.addend + n * p.addBatch + oc * p.addChannel;
    for (int32_t k = 0; k < plan.runCount; ++k) {
        const WinogradStepRun& run = plan.runs[k];
        const int64_t oy = run.iy0 + p.padTop;
        const int64_t ox = run.ix0 + p.padLeft;
        const int64_t cols = p.outW - ox < 2 * run.count ? p.outW - ox : 2 * run.count;
        for (int32_t r = 0; r < 2 && oy + r < p.outH; ++r) {
            const float* a = add + (oy + r) * p.addRow + ox;
            float* row = st + r * 2 * L + 2 * run.lane;
            for (int64_t j = 0; j < cols; ++j) row[j] += a[j];
        }
    }
}

// The activation over the staged channels, then their values inside the output.
template <typename Ops>
inline void winogradScatterStagedVec(const WinogradJob& p, int64_t n, int32_t oc0, int32_t ocCount,
                                     const WinogradStepPlan<Ops::kLanes>& plan, float* stage) {
    constexpr int32_t L = Ops::kLanes;
    if (p.normal != nullptr) p.normal->apply(stage, ocCount * 4 * L);
    for (int32_t o = 0; o < ocCount; ++o) {
        float* out = p.output + n * p.outBatch + static_cast<int64_t>(oc0 + o) * p.outChannel;
        const float* st = stage + static_cast<size_t>(o) * 4 * L;
        for (int32_t k = 0; k < plan.runCount; ++k) {
            const WinogradStepRun& run = plan.runs[k];
            const int64_t oy = run.iy0 + p.padTop;
            const int64_t ox = run.ix0 + p.padLeft;
            const int64_t cols = p.outW - ox < 2 * run.count ? p.outW - ox : 2 * run.count;
            for (int32_t r = 0; r < 2 && oy + r < p.outH; ++r) {
                float* row = out + (oy + r) * p.outW + ox;
                const float* src = st + r * 2 * L + 2 * run.lane;
                for (int64_t j = 0; j < cols; ++j) row[j] = src[j];
            }
        }
    }
}

template <typename Ops>
inline void winogradStoreScatterVec(const WinogradJob& p, int64_t n, int32_t oc0, int32_t ocCount,
                                    const float* prod, const WinogradStepPlan<Ops::kLanes>& plan,
                                    float* stage) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    for (int32_t o = 0; o < ocCount; ++o) {
        const float* q = prod + static_cast<size_t>(o) * 16 * L;
        Vec qv[16], y[4];
        for (int32_t e = 0; e < 16; ++e) qv[e] = Ops::load(q + e * L);
        winogradOutputVec<Ops>(qv, y);
        winogradStageScatterVec<Ops>(p, n, oc0 + o, y, plan,
                                     stage + static_cast<size_t>(o) * 4 * L);
    }
    winogradScatterStagedVec<Ops>(p, n, oc0, ocCount, plan, stage);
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
// (prod: ocCount x 16 x lanes floats): Y, bias, addend, activation, stored.
template <typename Ops>
inline void winogradStoreStep(const WinogradJob& p, int64_t n, int32_t oc0, int32_t ocCount,
                              const float* prod, int64_t t0, int64_t stepY, int64_t stepX,
                              const WinogradStepPlan<Ops::kLanes>& plan, float* stage) {
    const int32_t lanes = p.lanes;
    (void)plan;
    int64_t ty = stepY;
    int64_t tx = stepX;
    if constexpr (Ops::kVectorTransforms) {
        if (plan.runCount == 1 && plan.runs[0].count == Ops::kLanes && p.positional == nullptr &&
            2 * ty + 2 <= p.outH && 2 * (tx + Ops::kLanes) <= p.outW) {
            winogradStoreRowVec<Ops>(p, n, oc0, ocCount, prod, 2 * ty, 2 * tx, stage);
            return;
        }
        if (p.positional == nullptr) {
            winogradStoreScatterVec<Ops>(p, n, oc0, ocCount, prod, plan, stage);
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

// Fill units of the shared V area (see WinogradJob): one step's V of one chunk of
// input channels of batch item sharedItem each, the same transforms a job of
// its own would run.
template <typename Ops>
void winogradFillShared(const WinogradJob& p, int32_t begin, int32_t end) {
    const int64_t chunks = (p.cg + p.icBlock - 1) / p.icBlock;
    WinogradStepPlan<Ops::kLanes> plan;
    (void)plan;
    for (int64_t u = begin; u < end; ++u) {
        const int32_t c0 = static_cast<int32_t>(u % chunks) * p.icBlock;
        const int32_t count = p.cg - c0 < p.icBlock ? p.cg - c0 : p.icBlock;
        const int64_t s = u / chunks;
        const int64_t t0 = s * p.lanes;
        float* dst = p.sharedV + (s * p.cg + c0) * p.vStride;
        const int64_t n = p.sharedItem;
        if constexpr (Ops::kVectorTransforms) {
            winogradPlanStep<Ops::kLanes>(p, t0, t0 / p.tilesW, t0 % p.tilesW, plan);
            winogradTransformInputsVec<Ops>(p, n, c0, count, plan, dst);
        } else {
            winogradTransformInputs(p, n, c0, count, t0, dst);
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

// Product units of the shared schedule (see WinogradJob): u = (n x ocBlocks + j) x
// stepRuns + r, the steps r x stepGroup onwards (up to stepGroup of them) of
// output-channel block j of batch item n (the shared area's sharedItem), V read
// from the shared area. With lane
// products one pass over the block's weights serves all steps of the unit; each
// step then has its own output stage.
template <typename Ops>
void winogradRunSharedProducts(const WinogradJob& p, int32_t begin, int32_t end, void* work) {
    const int32_t lanes = p.lanes;
    const size_t laneCount = static_cast<size_t>(lanes);
    float* prod = static_cast<float*>(work);
    float* stage = prod + static_cast<size_t>(p.ocBlock) * 16 * laneCount;
    const int64_t stepRuns = (p.steps + p.stepGroup - 1) / p.stepGroup;
    const size_t vChannel = static_cast<size_t>(p.vStride);
    const size_t vStep = static_cast<size_t>(p.cg) * vChannel;
    WinogradStepPlan<Ops::kLanes> plan;
    (void)plan;
    for (int64_t u = begin; u < end; ++u) {
        const int64_t s0 = u % stepRuns * p.stepGroup;
        const int32_t j = static_cast<int32_t>(u / stepRuns % p.ocBlocks);
        const int64_t n = u / stepRuns / p.ocBlocks;
        const int32_t oc0 = j * p.ocBlock;
        const int32_t ocCount = p.m - oc0 < p.ocBlock ? p.m - oc0 : p.ocBlock;
        const int32_t count =
            static_cast<int32_t>(p.steps - s0 < p.stepGroup ? p.steps - s0 : p.stepGroup);
        const float* v = p.sharedV + static_cast<size_t>(s0) * vStep;
        bool byLanes = false;
        size_t accStep = 0;
        float* acc = stage + static_cast<size_t>(p.ocBlock) * 4 * laneCount;
        (void)acc;
        if constexpr (Ops::kLaneProducts) {
            byLanes = p.laneWeights != nullptr;
            if (byLanes) {
                constexpr int32_t G = Ops::kLaneGroup;
                const int32_t groups = (ocCount + G - 1) / G;
                const size_t groupStride = static_cast<size_t>(p.cg) * 16 * G;
                accStep = static_cast<size_t>(groups) * 16 * laneCount * G;
                const int64_t lastLeft = p.tiles - (s0 + count - 1) * lanes;
                const int32_t lastTiles = static_cast<int32_t>(lastLeft < lanes ? lastLeft : lanes);
                for (int32_t ic0 = 0; ic0 < p.cg; ic0 += p.icBlock) {
                    const int32_t icCount = p.cg - ic0 < p.icBlock ? p.cg - ic0 : p.icBlock;
                    Ops::laneProducts(acc,
                                      p.laneWeights + static_cast<size_t>(oc0 / G) * groupStride +
                                          static_cast<size_t>(ic0) * G,
                                      v + static_cast<size_t>(ic0) * vChannel, icCount, vChannel,
                                      groups, groupStride, static_cast<size_t>(p.cg) * G, ic0 == 0,
                                      count, vStep, accStep, lastTiles);
                }
            }
        }
        for (int32_t k = 0; k < count; ++k) {
            const float* vk = v + static_cast<size_t>(k) * vStep;
            if constexpr (Ops::kLaneProducts) {
                if (byLanes)
                    Ops::unpackProducts(prod, acc + static_cast<size_t>(k) * accStep, ocCount);
            }
            if (!byLanes) {
                winogradChannelProducts<Ops>(p, oc0, ocCount, prod,
                                             [vk, vChannel](int32_t ic0, int32_t) {
                                                 return vk + static_cast<size_t>(ic0) * vChannel;
                                             });
            }
            const int64_t t0 = (s0 + k) * lanes;
            const int64_t ty = t0 / p.tilesW;
            const int64_t tx = t0 % p.tilesW;
            if constexpr (Ops::kVectorTransforms)
                winogradPlanStep<Ops::kLanes>(p, t0, ty, tx, plan);
            winogradStoreStep<Ops>(p, n, oc0, ocCount, prod, t0, ty, tx, plan, stage);
        }
    }
}

template <typename Ops>
void winogradRunJob(const WinogradJob& p, int32_t begin, int32_t end, void* work) {
    if (p.sharedV != nullptr) {
        if (p.fillShared) {
            winogradFillShared<Ops>(p, begin, end);
        } else {
            winogradRunSharedProducts<Ops>(p, begin, end, work);
        }
        return;
    }
    const int32_t lanes = p.lanes;
    const size_t laneCount = static_cast<size_t>(lanes);
    float* v = static_cast<float*>(work);
    float* prod = v + static_cast<size_t>(p.vChannels) * p.vStride;
    float* stage = prod + static_cast<size_t>(p.ocBlock) * 16 * lanes;
    WinogradStepPlan<Ops::kLanes> plan;
    (void)plan;
    // Group 1 with room for V of every input channel: consecutive units of one
    // step (its output-channel blocks) transform the input once.
    const bool keepV = !p.depthwise && p.vChannels >= p.cg;
    int64_t heldN = -1, heldS = -1;
    // The next unit's batch item, channel block and step, and the step's first
    // tile, advanced from unit to unit without divisions.
    const int64_t units0 = static_cast<int64_t>(begin);
    int32_t nextJ =
        static_cast<int32_t>(p.depthwise ? (units0 / p.steps) % p.ocBlocks : units0 % p.ocBlocks);
    int64_t nextS = p.depthwise ? units0 % p.steps : (units0 / p.ocBlocks) % p.steps;
    int64_t nextN = units0 / (static_cast<int64_t>(p.ocBlocks) * p.steps);
    int64_t nextY = nextS * lanes / p.tilesW;
    int64_t nextX = nextS * lanes % p.tilesW;
    // Moves to the next step; true when it wrapped to step 0.
    auto advanceStep = [&]() {
        if (++nextS == p.steps) {
            nextS = 0;
            nextY = 0;
            nextX = 0;
            return true;
        }
        nextX += lanes;
        while (nextX >= p.tilesW) {
            nextX -= p.tilesW;
            ++nextY;
        }
        return false;
    };
    for (int64_t u = begin; u < end; ++u) {
        // Depthwise units walk one channel plane after the other, the others one
        // step of tiles after the other (every output-channel block of a step in
        // turn, sharing the input windows in cache).
        const int32_t j = nextJ;
        const int64_t s = nextS;
        const int64_t n = nextN;
        const int64_t stepY = nextY, stepX = nextX;
        if (p.depthwise) {
            if (advanceStep() && ++nextJ == p.ocBlocks) {
                nextJ = 0;
                ++nextN;
            }
        } else if (++nextJ == p.ocBlocks) {
            nextJ = 0;
            if (advanceStep()) ++nextN;
        }
        const int32_t oc0 = j * p.ocBlock;
        const int32_t ocCount = p.m - oc0 < p.ocBlock ? p.m - oc0 : p.ocBlock;
        const int64_t t0 = s * lanes;
        if constexpr (Ops::kVectorTransforms) {
            winogradPlanStep<Ops::kLanes>(p, t0, stepY, stepX, plan);
            const int64_t ty = stepY;
            const int64_t tx = stepX;
            if (p.depthwise && p.positional == nullptr) {
                const bool wholeRows = plan.runCount == 1 && plan.runs[0].count == Ops::kLanes &&
                                       2 * ty + 2 <= p.outH && 2 * (tx + Ops::kLanes) <= p.outW;
                typename Ops::Vec u[16];
                const float* uc = p.weights + static_cast<size_t>(oc0) * 16;
                for (int32_t e = 0; e < 16; ++e) u[e] = Ops::set1(uc[e]);
                winogradDepthwiseRowVec<Ops>(p, n, oc0, plan, u, wholeRows, 2 * ty, 2 * tx, v,
                                             v + 8 * lanes, stage);
                continue;
            }
        }
        // Products by lanes overwrite the channels' products whole; the others add to them.
        bool byLanes = false;
        if constexpr (Ops::kLaneProducts) byLanes = !p.depthwise && p.laneWeights != nullptr;
        // The V area of `count` input channels from `channel`: transformed into
        // the block area, or (V of every input channel kept) found in place when
        // this step's V is already held.
        auto transform = [&](int32_t channel, int32_t count) -> const float* {
            float* dst = keepV ? v + static_cast<size_t>(channel) * p.vStride : v;
            if (keepV && heldN == n && heldS == s) return dst;
            if constexpr (Ops::kVectorTransforms) {
                winogradTransformInputsVec<Ops>(p, n, channel, count, plan, dst);
            } else {
                winogradTransformInputs(p, n, channel, count, t0, dst);
            }
            return dst;
        };
        if (p.depthwise) {
            for (size_t i = 0; i < static_cast<size_t>(ocCount) * 16 * lanes; ++i) prod[i] = 0.0f;
            transform(oc0, 1);
            Ops::products(prod, p.weights + static_cast<size_t>(oc0) * 16, v, 1);
        } else {
            if (byLanes) {
                // Output channels in lanes: the sums gathered per lane group, then
                // put back per channel.
                if constexpr (Ops::kLaneProducts) {
                    constexpr int32_t G = Ops::kLaneGroup;
                    const int32_t groups = (ocCount + G - 1) / G;
                    float* acc = stage + static_cast<size_t>(p.ocBlock) * 4 * laneCount;
                    const size_t groupStride = static_cast<size_t>(p.cg) * 16 * G;
                    const int32_t stepTiles =
                        static_cast<int32_t>(p.tiles - t0 < lanes ? p.tiles - t0 : lanes);
                    for (int32_t ic0 = 0; ic0 < p.cg; ic0 += p.icBlock) {
                        const int32_t icCount = p.cg - ic0 < p.icBlock ? p.cg - ic0 : p.icBlock;
                        const float* vb = transform(ic0, icCount);
                        Ops::laneProducts(
                            acc,
                            p.laneWeights + static_cast<size_t>(oc0 / G) * groupStride +
                                static_cast<size_t>(ic0) * G,
                            vb, icCount, static_cast<size_t>(p.vStride), groups, groupStride,
                            static_cast<size_t>(p.cg) * G, ic0 == 0, 1, 0, 0, stepTiles);
                    }
                    Ops::unpackProducts(prod, acc, ocCount);
                }
            }
            if (!byLanes) winogradChannelProducts<Ops>(p, oc0, ocCount, prod, transform);
        }
        if (keepV) {
            heldN = n;
            heldS = s;
        }
        winogradStoreStep<Ops>(p, n, oc0, ocCount, prod, t0, stepY, stepX, plan, stage);
    }
}

}  // namespace
}  // namespace nodra::core::simd
