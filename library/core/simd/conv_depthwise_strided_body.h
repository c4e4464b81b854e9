// The stride-2 row form of the depthwise convolution (DepthwiseStrided).
#pragma once

#include "core/simd/conv_depthwise_shared.h"

namespace nodra::core::simd {
namespace {

// Row form of a 3x3 kernel at strides 2 x 2, dilation 1 (DepthwiseStrided),
// without a per-position activation: the input rows are read in place and their
// even and odd columns split in registers, no scratch. A strip of V vectors of
// output columns is walked from the top output row to the bottom one, a row
// at a time: each input row is loaded once as the tap vectors of kernel
// columns 0, 1 and 2 (the even columns, the odd ones, the even ones from two
// columns on: two loads, a third for the one float past them); the last input
// row of an output row is the first of the next one, whose tap vectors are
// kept. Columns outside the input are lane-masked (the masks of a strip hold
// for all its rows), rows outside it are zero; rows whose input rows all lie
// inside skip the row checks. Each output is the sum of its three kernel rows'
// sums (the first from the bias, each its three taps in column order), then
// the activation in registers where it has an inline form (then the addend
// too), else over the plane's output after it, then the addend.
// Rows narrower than half a vector (DepthwiseStrided::packed) hold two planes
// per vector, lanes [0, L / 2) this plane's row and [L / 2, L) the next one's:
// the two loads of an input row are one from each plane (the same permutes
// split both), the taps and bias go per half.
//
// Cores that set kStride2InLane split the columns as the band form does
// instead: an input row's vector is four loads (columns [0, 2L) and [2, 2L + 2)
// of its window), its even and odd columns taken by in-lane shuffles (evens,
// odds) and the order of the sums restored once per output vector (restore);
// one plane to a vector (no packed rows or quads). Their stores of whole
// vectors are plain ones, those of the rows' last vectors in pieces (storeTail).
//
// Ops gives, beyond the flat form's operations, kStride2Rows (true) and
// kStride2InLane; with kStride2InLane false also storeMasked(p, v, mask) (the
// mask's lanes of v to p, nothing else written), stride2Columns(a, b, k) (lane
// t: float 2t + k of a then b, k = 0 or 1), stride2Shift(v, src, from, mask)
// (lanes 1 on of v, then src[from] where lane 0 of the mask is set, else 0),
// halves(a, b) (a in lanes [0, L / 2), b in the others) and upperHalf(v) (lanes
// [L / 2, L) of v in lanes [0, L / 2)).

// A strip's input columns: vector v's loads at from[v] + 0, L and 2 L of a row,
// with the lanes inside the row (packed: both loads at from[v], no third; the
// third only where the vector's last lane is stored). kStride2InLane: at
// from[v] + 0, L, 2 and L + 2.
template <typename Ops, int32_t V>
struct DepthwiseStrip {
    int64_t from[V];
    typename Ops::Mask masks[V][4];
    bool past[V];  // vector v's last lane is stored (it reads the float past the loads)
};

// The tap vectors x[kx] of vector v of input row `row` (null: outside the input,
// zero); kPacked: `pair` is the same row of the second plane. kStride2InLane:
// the loads read as kRead says (Inner: all inside the row; Cleared: whole
// vectors, the lanes outside the row zeroed; Masked: only the lanes inside);
// otherwise masked, but for Inner (the strided_two_sums form's planes whose
// reads lie inside the input tensor): whole loads, the float past them loaded
// alone. kLeft (with Inner): vector 0's first load is cleared, the others read
// as they are.
template <typename Ops, int32_t V, bool kPacked, DepthwiseRowRead kRead, bool kLeft = false>
inline void depthwiseStripTapsOf(const float* row, const float* pair,
                                 const DepthwiseStrip<Ops, V>& s, int32_t v,
                                 typename Ops::Vec (&x)[3]) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    if (row == nullptr) {
        x[0] = x[1] = x[2] = Ops::zero();
        return;
    }
    if constexpr (Ops::kStride2InLane) {
        static_assert(!kPacked, "one plane to a vector");
        auto get = [](const float* p, int64_t at, typename Ops::Mask m) {
            if constexpr (kRead == DepthwiseRowRead::Masked) return Ops::loadMasked(p, at, m);
            if constexpr (kRead == DepthwiseRowRead::Cleared) {
                return Ops::keepLanes(Ops::load(p + at), m);
            }
            if constexpr (kRead == DepthwiseRowRead::Inner) return Ops::load(p + at);
        };
        const int64_t at = s.from[v];
        const Vec a = kLeft && v == 0 ? Ops::keepLanes(Ops::load(row + at), s.masks[0][0])
                                      : get(row, at, s.masks[v][0]);
        const Vec b = get(row, at + L, s.masks[v][1]);
        const Vec c = get(row, at + 2, s.masks[v][2]);
        const Vec d = get(row, at + L + 2, s.masks[v][3]);
        x[0] = Ops::evens(a, b);
        x[1] = Ops::odds(a, b);
        x[2] = Ops::evens(c, d);
    } else if constexpr (kRead == DepthwiseRowRead::Inner) {
        static_assert(!kPacked, "one plane to a vector");
        const int64_t at = s.from[v];
        const Vec a = kLeft && v == 0 ? Ops::keepLanes(Ops::load(row + at), s.masks[0][0])
                                      : Ops::load(row + at);
        const Vec b = Ops::load(row + at + L);
        x[0] = Ops::stride2Columns(a, b, 0);
        x[1] = Ops::stride2Columns(a, b, 1);
        x[2] = Ops::stride2ShiftIn(x[0], row + at + 2 * L);
    } else {
        const Vec a = Ops::loadMasked(row, s.from[v], s.masks[v][0]);
        const Vec b = kPacked ? Ops::loadMasked(pair, s.from[v], s.masks[v][0])
                              : Ops::loadMasked(row, s.from[v] + L, s.masks[v][1]);
        x[0] = Ops::stride2Columns(a, b, 0);
        x[1] = Ops::stride2Columns(a, b, 1);
        // The float past the two loads feeds only the last lane: not loaded where
        // that lane is not stored (packed rows: the column past a half).
        x[2] = s.past[v] ? Ops::stride2Shift(x[0], row, s.from[v] + 2 * L, s.masks[v][2])
                         : Ops::stride2Shift(x[0]);
    }
}

// The tap vectors x[v][kx] of input row `row`, every vector of the strip.
template <typename Ops, int32_t V, bool kPacked, DepthwiseRowRead kRead>
inline void depthwiseStripTaps(const float* row, const float* pair, const DepthwiseStrip<Ops, V>& s,
                               typename Ops::Vec (&x)[V][3]) {
#pragma GCC unroll 4
    for (int32_t v = 0; v < V; ++v)
        depthwiseStripTapsOf<Ops, V, kPacked, kRead>(row, pair, s, v, x[v]);
}

// The first strip's look-ahead: on rows of 56 inputs and more the plane's rows
// come from memory by the time the strip reaches them; narrower planes fit the
// first-level cache, where it only adds work (mobilenetv2_dw3x3s2_112x112x96).
constexpr int64_t kDepthwiseStridedAhead = 20;
constexpr int64_t kDepthwiseStridedAheadCols = 48;

// Where a strip's rows go: the planes' outputs and addends (out[1] null: no
// second plane), their input planes, the taps and bias.
template <typename Ops>
struct DepthwiseStridedTarget {
    const float* plane;
    const float* pair;  // the second plane's input (packed), else plane
    float* out[2];
    const float* add[2];
    const typename Ops::Vec* w;
    const typename Ops::Vec* bias;
};

// What a strip's rows share: its columns, the stores' lanes, and the job's
// extents, outputs, addends, taps and bias as locals (the stores may alias
// anything: the compiler would reload them from the job after each one).
template <typename Ops, int32_t V>
struct DepthwiseStripRows {
    DepthwiseStrip<Ops, V> s;
    typename Ops::Mask stores[V];  // lanes of vector v inside the row
    int32_t lanes[V];              // their count (the first lanes[v])
    int64_t x0, inRow, outRow, addRow;
    const float* plane;
    const float* pair;
    float* out[2];
    const float* add[2];
    typename Ops::Vec w[9];
    typename Ops::Vec bias;
};

// Output row oy of a strip from its input rows y1 and y1 + 1 (`top` holds the
// tap vectors of its first input row and receives those of its last one).
// kChecked: rows outside [0, hin) are zero, else both lie inside. An output's
// three kernel rows are three independent sums (the first from the bias), added
// at the end: a row's chain of dependent operations is three multiply-adds
// instead of nine, so that successive rows overlap. kTwoSums: kernel row 2 goes
// on the first sum's chain (the register row form's two partial sums).
// kStride2InLane or kTwoSums: the two rows are loaded a vector at a time, next to
// their multiply-adds (with all the strip's taps loaded first the sixteen
// registers spilled, and a strip of kTwoSums holds up to four vectors).
template <typename Ops, DepthwiseInline kAct, int32_t V, bool kPacked, bool kChecked,
          DepthwiseRowRead kRead, bool kLeft, bool kTwoSums>
inline void depthwiseStridedRow(const DepthwiseStripRows<Ops, V>& r, int64_t oy, int64_t y1,
                                int64_t hin, typename Ops::Vec (&top)[V][3], typename Ops::Vec lo,
                                typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const int64_t y2 = y1 + 1;
    const bool in1 = !kChecked || (y1 >= 0 && y1 < hin);
    const bool in2 = !kChecked || (y2 >= 0 && y2 < hin);
    const float* row1 = in1 ? r.plane + y1 * r.inRow : nullptr;
    const float* pair1 = in1 ? r.pair + y1 * r.inRow : nullptr;
    const float* row2 = in2 ? r.plane + y2 * r.inRow : nullptr;
    const float* pair2 = in2 ? r.pair + y2 * r.inRow : nullptr;
    constexpr bool kInLane = Ops::kStride2InLane;
    constexpr bool kEach = kInLane || kTwoSums;  // a vector's rows loaded at a time
    Vec x1[kEach ? 1 : V][3], x2[kEach ? 1 : V][3];
    if constexpr (!kEach) {
        depthwiseStripTaps<Ops, V, kPacked, kRead>(row1, pair1, r.s, x1);
        depthwiseStripTaps<Ops, V, kPacked, kRead>(row2, pair2, r.s, x2);
    }
#pragma GCC unroll 4
    for (int32_t v = 0; v < V; ++v) {
        Vec sum[3] = {r.bias, Ops::zero(), Ops::zero()};
        if constexpr (kEach) {
            constexpr int32_t kLast = kTwoSums ? 0 : 2;  // the sum of kernel row 2
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) sum[0] = Ops::madd(top[v][kx], r.w[kx], sum[0]);
            depthwiseStripTapsOf<Ops, V, kPacked, kRead, kLeft>(row1, pair1, r.s, v, x1[0]);
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) sum[1] = Ops::madd(x1[0][kx], r.w[3 + kx], sum[1]);
            depthwiseStripTapsOf<Ops, V, kPacked, kRead, kLeft>(row2, pair2, r.s, v, x2[0]);
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) {
                sum[kLast] = Ops::madd(x2[0][kx], r.w[6 + kx], sum[kLast]);
            }
        } else {
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) {
                sum[0] = Ops::madd(top[v][kx], r.w[kx], sum[0]);
                sum[1] = Ops::madd(x1[v][kx], r.w[3 + kx], sum[1]);
                sum[2] = Ops::madd(x2[v][kx], r.w[6 + kx], sum[2]);
            }
        }
        Vec total =
            kTwoSums ? Ops::add(sum[0], sum[1]) : Ops::add(Ops::add(sum[0], sum[1]), sum[2]);
        if constexpr (Ops::kStride2InLane) total = Ops::restore(total);
        const Vec value = depthwiseFinish<Ops, kAct>(total, nullptr, lo, hi);
        const int64_t x = r.x0 + static_cast<int64_t>(v) * L;
        Vec parts[2] = {value, value};
        if constexpr (kPacked) parts[1] = Ops::upperHalf(value);
#pragma GCC unroll 2
        for (int32_t q = 0; q < (kPacked ? 2 : 1); ++q) {
            if (q > 0 && r.out[q] == nullptr) continue;
            Vec part = parts[q];
            constexpr bool kWhole = Ops::kStride2InLane || kTwoSums;  // stores by lane counts
            if (r.add[q] != nullptr) {
                const float* from = r.add[q] + oy * r.addRow + x;
                if constexpr (kWhole) {
                    part = Ops::add(
                        part, r.lanes[v] == L ? Ops::load(from) : Ops::loadTail(from, r.lanes[v]));
                } else {
                    part = Ops::add(part, Ops::loadMasked(from, 0, r.stores[v]));
                }
            }
            if constexpr (kWhole) {
                if (r.lanes[v] == L) {
                    Ops::store(r.out[q] + oy * r.outRow + x, part);
                } else {
                    Ops::storeTail(r.out[q] + oy * r.outRow + x, part, r.lanes[v]);
                }
            } else {
                Ops::storeMasked(r.out[q] + oy * r.outRow + x, part, r.stores[v]);
            }
        }
#pragma GCC unroll 3
        for (int32_t kx = 0; kx < 3; ++kx) top[v][kx] = x2[kEach ? 0 : v][kx];
    }
}

// Output columns [x0, x0 + V L) of every row of a plane (one row per vector;
// kPacked: of two planes, V = 1), one output row at a time from the top: its
// first input row's tap vectors are the last row's of the output row before,
// the other two rows are loaded. The rows whose input rows all lie inside skip
// the row checks (blocks of several output rows sharing their input rows cost
// more scalar work per row: mobilenetv2_dw3x3s2_56x56x144).
template <typename Ops, DepthwiseInline kAct, int32_t V, bool kPacked, DepthwiseRowRead kRead,
          bool kLeft = false, bool kTwoSums = false>
inline void depthwiseStridedStrip(const DepthwiseJob& j, const DepthwiseStridedTarget<Ops>& t,
                                  int64_t x0, typename Ops::Vec lo, typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    DepthwiseStripRows<Ops, V> r;
    for (int32_t v = 0; v < V; ++v) {
        const int64_t x = x0 + static_cast<int64_t>(v) * L;
        r.s.from[v] = 2 * x - j.pl;
        constexpr bool kInLane = Ops::kStride2InLane;
        const int64_t offsets[4] = {0, L, kInLane ? 2 : 2 * L, L + 2};
        for (int32_t k = 0; k < 4; ++k) {
            r.s.masks[v][k] = depthwiseInside<Ops>(j.win, r.s.from[v] + offsets[k]);
        }
        if (kPacked && !kInLane) r.s.masks[v][2] = Ops::rangeMask(0, 0);
        r.lanes[v] = j.wout - x < L ? static_cast<int32_t>(j.wout - x) : L;
        r.stores[v] = Ops::rangeMask(0, r.lanes[v]);
        r.s.past[v] = !kPacked && x + L <= j.wout;
    }
    r.x0 = x0;
    r.inRow = j.inRow;
    r.outRow = j.outRow;
    r.addRow = j.addRow;
    r.plane = t.plane;
    r.pair = t.pair;
    for (int32_t q = 0; q < 2; ++q) {
        r.out[q] = t.out[q];
        r.add[q] = t.add[q];
    }
    for (int32_t k = 0; k < 9; ++k) r.w[k] = t.w[k];
    r.bias = t.bias != nullptr ? *t.bias : Ops::zero();
    const int64_t hin = j.hin, hout = j.hout;
    const int64_t y0 = -static_cast<int64_t>(j.pt);  // output row 0's first input row
    Vec top[V][3];
    const bool topInside = y0 >= 0 && y0 < hin;
    const float* topRow = topInside ? t.plane + y0 * j.inRow : nullptr;
    const float* topPair = topInside ? t.pair + y0 * j.inRow : nullptr;
    for (int32_t v = 0; v < V; ++v) {
        depthwiseStripTapsOf<Ops, V, kPacked, kRead, kLeft>(topRow, topPair, r.s, v, top[v]);
    }
    // Output rows [a, b) read input rows 2 oy + 1 + y0 and the next inside.
    const int64_t a = y0 + 1 >= 0 ? 0 : -y0 / 2;
    const int64_t last = hin - 3 - y0;  // 2 oy at most, for the rows inside
    int64_t b = last >= 0 ? last / 2 + 1 : 0;
    b = b > hout ? hout : b < a ? a : b;
    // The first strip reads each input row first: on rows of at least
    // kDepthwiseStridedAheadCols floats, its lines kDepthwiseStridedAhead rows
    // on, for reading.
    const bool ahead = x0 == 0 && j.win >= kDepthwiseStridedAheadCols;
    const int64_t win = j.win;
    auto prefetch = [&](int64_t y1) {
        for (int64_t y = y1; y <= y1 + 1; ++y) {
            if (y < 0 || y + kDepthwiseStridedAhead >= hin) continue;
            const float* next = t.plane + (y + kDepthwiseStridedAhead) * r.inRow;
            for (int64_t c = 0; c < win; c += 16) __builtin_prefetch(next + c, 0, 3);
        }
    };
    int64_t oy = 0;
    for (; oy < a && oy < hout; ++oy) {
        if (ahead) prefetch(2 * oy + 1 + y0);
        depthwiseStridedRow<Ops, kAct, V, kPacked, true, kRead, kLeft, kTwoSums>(
            r, oy, 2 * oy + 1 + y0, hin, top, lo, hi);
    }
    for (; oy < b; ++oy) {
        if (ahead) prefetch(2 * oy + 1 + y0);
        depthwiseStridedRow<Ops, kAct, V, kPacked, false, kRead, kLeft, kTwoSums>(
            r, oy, 2 * oy + 1 + y0, hin, top, lo, hi);
    }
    for (; oy < hout; ++oy) {
        depthwiseStridedRow<Ops, kAct, V, kPacked, true, kRead, kLeft, kTwoSums>(
            r, oy, 2 * oy + 1 + y0, hin, top, lo, hi);
    }
}

// Rows of at most L / 4 columns (DepthwiseStrided::quads), four planes to a
// vector: lanes [4q, 4q + 4) of a vector (L = 16) hold plane q's row. An input
// row's floats [-pl, -pl + L / 2) of planes 0 and 1 are one vector, those of
// planes 2 and 3 another (two masked loads and a blend each), split by the
// permutes of the other strips: the even columns feed kernel column 0, the odd
// ones column 1, the even ones shifted by a lane within each quarter column 2
// (the float past a quarter's last lane is padding or feeds no stored output,
// as planned). Rows outside the input are zero; each output row is the sum of
// its three kernel rows' sums as in depthwiseStridedRow, stored a quarter at a
// time (a masked store each). A job's last group may hold fewer than four
// planes: the lanes of the missing ones repeat its last plane and are not
// stored. The planes' places are counted on, not divided out
// (mobilenet_dw3x3s2_7x7x1024).
//
// Ops gives, beyond the row form's operations, halvesMasked(a, b, from, lo, hi)
// (lanes [0, L / 2): a[from + t] where lo has lane t; the others b[from + t -
// L / 2] where hi has it; zero elsewhere), quarterShift(v) (lane 4q + t: lane 4q
// + t + 1 of v for t < 3, zero for t = 3), quarterBlocks(p, at) (lanes [4q, 4q +
// 4): p[q][at, at + 4)), quarterSpread<k>(v) (lanes [4q, 4q + 4): lane 4q + k of
// v) and quarters(a, b, c, d) (a quarter each).

// What the quad rows share: the four planes' inputs, outputs and addends (add
// null: none), the lanes of a half inside the row (lower, and upper for the
// second half), the stores' lanes per quarter, the first loaded column (from),
// the row strides, taps and bias.
template <typename Ops>
struct DepthwiseQuadRows {
    const float* in[4];
    float* out[4];
    const float* add[4];
    typename Ops::Mask lower, upper, stores[4];
    int64_t from, inRow, outRow, addRow;
    typename Ops::Vec w[9];
    typename Ops::Vec bias;
};

// The tap vectors of input row y of the four planes (kChecked: zero where the
// row lies outside [0, hin)).
template <typename Ops, bool kChecked>
inline void depthwiseQuadTaps(const DepthwiseQuadRows<Ops>& r, int64_t y, int64_t hin,
                              typename Ops::Vec (&x)[3]) {
    using Vec = typename Ops::Vec;
    if (kChecked && (y < 0 || y >= hin)) {
        x[0] = x[1] = x[2] = Ops::zero();
        return;
    }
    const int64_t at = y * r.inRow + r.from;
    const Vec a = Ops::halvesMasked(r.in[0] + at, r.in[1] + at, 0, r.lower, r.upper);
    const Vec b = Ops::halvesMasked(r.in[2] + at, r.in[3] + at, 0, r.lower, r.upper);
    x[0] = Ops::stride2Columns(a, b, 0);
    x[1] = Ops::stride2Columns(a, b, 1);
    x[2] = Ops::quarterShift(x[0]);
}

// Output row oy of the quads from input rows y1 and y1 + 1 (`top` holds the tap
// vectors of its first input row and receives those of its last one); the first
// `count` quarters stored (kAdd: each plus its addend).
template <typename Ops, DepthwiseInline kAct, bool kChecked, bool kAdd>
inline void depthwiseQuadRow(const DepthwiseQuadRows<Ops>& r, int64_t oy, int64_t y1, int64_t hin,
                             int32_t count, typename Ops::Vec (&top)[3], typename Ops::Vec lo,
                             typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t Q = Ops::kLanes / 4;
    Vec x1[3], x2[3];
    depthwiseQuadTaps<Ops, kChecked>(r, y1, hin, x1);
    depthwiseQuadTaps<Ops, kChecked>(r, y1 + 1, hin, x2);
    Vec sum[3] = {r.bias, Ops::zero(), Ops::zero()};
#pragma GCC unroll 3
    for (int32_t kx = 0; kx < 3; ++kx) {
        sum[0] = Ops::madd(top[kx], r.w[kx], sum[0]);
        sum[1] = Ops::madd(x1[kx], r.w[3 + kx], sum[1]);
        sum[2] = Ops::madd(x2[kx], r.w[6 + kx], sum[2]);
    }
    const Vec value =
        depthwiseFinish<Ops, kAct>(Ops::add(Ops::add(sum[0], sum[1]), sum[2]), nullptr, lo, hi);
#pragma GCC unroll 4
    for (int32_t q = 0; q < 4; ++q) {
        if (q >= count) break;
        Vec part = value;
        if constexpr (kAdd) {
            part = Ops::add(part, Ops::loadMasked(r.add[q], oy * r.addRow - q * Q, r.stores[q]));
        }
        Ops::storeMasked(r.out[q] + (oy * r.outRow - q * Q), part, r.stores[q]);
    }
#pragma GCC unroll 3
    for (int32_t kx = 0; kx < 3; ++kx) top[kx] = x2[kx];
}

// Every output row of the quads, from the top; the rows whose input rows lie
// inside skip the row checks.
template <typename Ops, DepthwiseInline kAct, bool kAdd>
inline void depthwiseStridedQuad(const DepthwiseJob& j, const DepthwiseQuadRows<Ops>& r,
                                 int32_t count, typename Ops::Vec lo, typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    const int64_t hin = j.hin, hout = j.hout;
    const int64_t y0 = -static_cast<int64_t>(j.pt);
    Vec top[3];
    depthwiseQuadTaps<Ops, true>(r, y0, hin, top);
    // Output rows [a, b) read input rows 2 oy + 1 + y0 and the next inside.
    const int64_t a = y0 + 1 >= 0 ? 0 : -y0 / 2;
    const int64_t last = hin - 3 - y0;
    int64_t b = last >= 0 ? last / 2 + 1 : 0;
    b = b > hout ? hout : b < a ? a : b;
    int64_t oy = 0;
    for (; oy < a && oy < hout; ++oy) {
        depthwiseQuadRow<Ops, kAct, true, kAdd>(r, oy, 2 * oy + 1 + y0, hin, count, top, lo, hi);
    }
    for (; oy < b; ++oy) {
        depthwiseQuadRow<Ops, kAct, false, kAdd>(r, oy, 2 * oy + 1 + y0, hin, count, top, lo, hi);
    }
    for (; oy < hout; ++oy) {
        depthwiseQuadRow<Ops, kAct, true, kAdd>(r, oy, 2 * oy + 1 + y0, hin, count, top, lo, hi);
    }
}

// The strips of a plane on cores that set kStride2InLane. A strip whose reads
// all lie inside the input rows reads them as they are; so does one whose
// plane's reads lie inside the input tensor (`readable`) where the columns it
// reads outside the row are past its end and feed no stored output (the last
// one's last tap inside the row), or are before its start and only in its
// first load (cleared); the others read as kEdge says.
template <typename Ops, DepthwiseInline kAct, DepthwiseRowRead kEdge>
inline void depthwiseInLaneStrips(const DepthwiseJob& j, const DepthwiseStridedTarget<Ops>& t,
                                  bool readable, typename Ops::Vec lo, typename Ops::Vec hi) {
    constexpr int32_t L = Ops::kLanes;
    constexpr DepthwiseRowRead kInner = DepthwiseRowRead::Inner;
    const bool tailFree = 2 * (j.wout - 1) - j.pl + 2 < j.win;
    // The loads of V vectors from output column x read input columns [2 x - pl,
    // 2 x - pl + 2 V L + 2). 0: as they are, 1: the first load cleared, 2: kEdge.
    auto mode = [&](int64_t x, int64_t v) {
        const int64_t from = 2 * x - j.pl, to = from + 2 * v * L + 2;
        if (from >= 0 && to <= j.win) return 0;
        if (readable && (to <= j.win || tailFree) && from + 2 >= 0) return from < 0 ? 1 : 0;
        return 2;
    };
    auto strip = [&](auto v, int64_t x) {
        constexpr int32_t V = decltype(v)::value;
        const int m = mode(x, V);
        if (m == 0) {
            depthwiseStridedStrip<Ops, kAct, V, false, kInner>(j, t, x, lo, hi);
        } else if (m == 1) {
            depthwiseStridedStrip<Ops, kAct, V, false, kInner, true>(j, t, x, lo, hi);
        } else {
            depthwiseStridedStrip<Ops, kAct, V, false, kEdge>(j, t, x, lo, hi);
        }
    };
    int64_t x = 0;
    for (; x + L < j.wout; x += 2 * L) strip(std::integral_constant<int32_t, 2>{}, x);
    if (x < j.wout) strip(std::integral_constant<int32_t, 1>{}, x);
}

// The row form on cores that set kStride2InLane, for planes whose reads all
// lie inside the input tensor (DepthwiseStrided::zeroRows: left pads of at
// most 2, the last output's last tap inside the row): input rows outside the
// plane read a row of zeros instead of being checked, every load is a whole
// vector (the lanes of the first vector's first load that lie in the left pad
// cleared; reads past a row's end feed only outputs not stored), stores whole
// vectors but for a row's last, and the strip's taps, bias and kept rows stay
// in registers; whether the strip is the row's first (its first load cleared)
// and whether there is an addend are known when it is compiled
// (mobilenetv2_dw3x3s2_28x28x192; the variants tried: bench/notes/conv_depthwise.md).

// The reads of a plane's row past its column -pl: up to 2 L V + 2 floats at
// V vectors a row (V <= 4, kMaxInLaneCols outputs).
template <typename Ops>
constexpr int64_t kDepthwiseZeroRowFloats = 8 * Ops::kLanes + 2 + Ops::kLanes;

// The tap vectors x[kx] of the vector of outputs whose first window starts at
// column `from` of input row `row` (kClearLeft: the plane's first at a left
// pad, its lanes outside the pad's columns kept by `left`).
template <typename Ops, bool kClearLeft>
inline NODRA_DEPTHWISE_FORCE_INLINE void depthwiseZeroRowTaps(const float* row, int64_t from,
                                                              typename Ops::Mask left,
                                                              typename Ops::Vec (&x)[3]) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    Vec a = Ops::load(row + from);
    if constexpr (kClearLeft) a = Ops::keepLanes(a, left);
    const Vec b = Ops::load(row + from + L);
    const Vec c = Ops::load(row + from + 2);
    const Vec d = Ops::load(row + from + L + 2);
    x[0] = Ops::evens(a, b);
    x[1] = Ops::odds(a, b);
    x[2] = Ops::evens(c, d);
}

// Output columns [x0, x0 + kVectors L) of every row of a plane (the columns past
// wout not stored), a row at a time from the top; `zeros` a row of zeros at its
// column 0 (readable from column -2 on). kFirstPad >= 0: x0 = 0 at that left
// pad, where the loads start at known offsets (the first strip); -1: a later
// strip, whose start is a run-time offset anyway, one body for every pad.
// kAdd: the target's addend is set.
template <typename Ops, DepthwiseInline kAct, int32_t kVectors, int32_t kFirstPad, bool kAdd>
inline void depthwiseZeroRowStrip(const DepthwiseJob& j, const DepthwiseStridedTarget<Ops>& t,
                                  int64_t x0, const float* zeros, typename Ops::Mask left,
                                  typename Ops::Vec lo, typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    // Unrolled: a loop of copies would be a call of memcpy into the stack.
    Vec w[9];
#pragma GCC unroll 9
    for (int32_t k = 0; k < 9; ++k) w[k] = t.w[k];
    const Vec bias = t.bias != nullptr ? *t.bias : Ops::zero();
    const int64_t hin = j.hin, inRow = j.inRow, outRow = j.outRow, addRow = j.addRow;
    const int64_t hout = j.hout, y0 = -static_cast<int64_t>(j.pt);
    const float* plane = t.plane;
    float* out = t.out[0] + x0;
    const float* add = kAdd ? t.add[0] + x0 : nullptr;
    constexpr bool kClearLeft = kFirstPad > 0;
    const int64_t from = kFirstPad >= 0 ? -kFirstPad : 2 * x0 - j.pl;
    const int64_t rest = j.wout - x0 - (kVectors - 1) * L;  // the last vector's outputs
    const int32_t tail = rest < L ? static_cast<int32_t>(rest) : L;
    auto rowAt = [&](int64_t y) { return y >= 0 && y < hin ? plane + y * inRow : zeros; };
    // The tap vectors of vector s of input row `row`.
    auto taps = [&](const float* row, auto s, Vec(&x)[3]) {
        constexpr int32_t kS = decltype(s)::value;
        depthwiseZeroRowTaps<Ops, kClearLeft && kS == 0>(row, from + 2 * kS * L, left, x);
    };
    using First = std::integral_constant<int32_t, 0>;
    using Second = std::integral_constant<int32_t, kVectors - 1>;
    Vec top[kVectors][3];
    taps(rowAt(y0), First{}, top[0]);
    if constexpr (kVectors == 2) taps(rowAt(y0), Second{}, top[kVectors - 1]);
    for (int64_t oy = 0; oy < hout; ++oy) {
        const float* row1 = rowAt(y0 + 2 * oy + 1);
        const float* row2 = rowAt(y0 + 2 * oy + 2);
        Vec value[kVectors];
        auto vector = [&](auto s) {
            constexpr int32_t kS = decltype(s)::value;
            Vec sum[3] = {bias, Ops::zero(), Ops::zero()};
            Vec x[3];
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) sum[0] = Ops::madd(top[kS][kx], w[kx], sum[0]);
            taps(row1, s, x);
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) sum[1] = Ops::madd(x[kx], w[3 + kx], sum[1]);
            taps(row2, s, top[kS]);
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) sum[2] = Ops::madd(top[kS][kx], w[6 + kx], sum[2]);
            value[kS] = Ops::restore(Ops::add(Ops::add(sum[0], sum[1]), sum[2]));
            value[kS] = depthwiseFinish<Ops, kAct>(value[kS], nullptr, lo, hi);
        };
        vector(First{});
        if constexpr (kVectors == 2) vector(Second{});
        float* to = out + oy * outRow;
        if constexpr (kVectors == 2) {
            if constexpr (kAdd) value[0] = Ops::add(value[0], Ops::load(add + oy * addRow));
            Ops::store(to, value[0]);
        }
        Vec& last = value[kVectors - 1];
        if constexpr (kAdd)
            last = Ops::add(last, Ops::loadTail(add + oy * addRow + (kVectors - 1) * L, tail));
        if (tail == L) {
            Ops::store(to + (kVectors - 1) * L, last);
        } else {
            Ops::storeTail(to + (kVectors - 1) * L, last, tail);
        }
    }
}

// A plane of the zero-row form: strips of two vectors, then one.
template <typename Ops, DepthwiseInline kAct>
inline void depthwiseZeroRows(const DepthwiseJob& j, const DepthwiseStridedTarget<Ops>& t,
                              const float* zeros, typename Ops::Mask left, typename Ops::Vec lo,
                              typename Ops::Vec hi) {
    constexpr int32_t L = Ops::kLanes;
    auto run = [&](auto pl, auto add) {
        constexpr int32_t kLeftPad = decltype(pl)::value;
        constexpr bool kAdd = decltype(add)::value;
        // The first strip holds more than one vector (wout > L, as planned).
        depthwiseZeroRowStrip<Ops, kAct, 2, kLeftPad, kAdd>(j, t, 0, zeros, left, lo, hi);
        int64_t x = 2 * L;
        for (; x + L < j.wout; x += 2 * L) {
            depthwiseZeroRowStrip<Ops, kAct, 2, -1, kAdd>(j, t, x, zeros, left, lo, hi);
        }
        if (x < j.wout) depthwiseZeroRowStrip<Ops, kAct, 1, -1, kAdd>(j, t, x, zeros, left, lo, hi);
    };
    auto byAdd = [&](auto pl) {
        if (t.add[0] != nullptr) return run(pl, std::true_type{});
        run(pl, std::false_type{});
    };
    if (j.pl == 0) return byAdd(std::integral_constant<int32_t, 0>{});
    if (j.pl == 1) return byAdd(std::integral_constant<int32_t, 1>{});
    byAdd(std::integral_constant<int32_t, 2>{});
}

template <typename Ops, DepthwiseInline kAct, bool kTwoSums>
void depthwiseStridedPlanes(const DepthwiseJob& j, int32_t begin, int32_t end, float lowValue,
                            float highValue) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr DepthwiseRowRead kMasked = DepthwiseRowRead::Masked;
    const Vec lo = Ops::set1(lowValue), hi = Ops::set1(highValue);
    // Without an inline form the activation runs over the plane's output after
    // it, the addend after that.
    const bool after = kAct == DepthwiseInline::None && j.normal != nullptr;
    auto afterPass = [&j](int64_t n, int64_t c, float* out) {
        depthwisePlaneAfter<Ops>(j, n, c, out);
    };
    if constexpr (L == 16) {
        if (j.strided.quads) {
            const bool addInline = j.addend != nullptr && !after;
            DepthwiseQuadRows<Ops> r;
            const int64_t from = -static_cast<int64_t>(j.pl);
            // The loaded lanes of a half that lie inside the row.
            const int64_t first = from < 0 ? -from : 0;
            const int64_t past = j.win - from < L / 2 ? j.win - from : L / 2;
            const int32_t a0 = first < past ? static_cast<int32_t>(first) : 0;
            const int32_t a1 = first < past ? static_cast<int32_t>(past) : 0;
            r.lower = Ops::rangeMask(a0, a1);
            r.upper = Ops::rangeMask(a0 + L / 2, a1 + L / 2);
            for (int32_t q = 0; q < 4; ++q) {
                r.stores[q] = Ops::rangeMask(q * L / 4, q * L / 4 + static_cast<int32_t>(j.wout));
            }
            r.from = from;
            r.inRow = j.inRow;
            r.outRow = j.outRow;
            r.addRow = j.addRow;
            int64_t n = begin / j.channels, c = begin % j.channels;  // plane p0's
            for (int32_t p0 = begin; p0 < end; p0 += 4) {
                const int32_t count = end - p0 < 4 ? end - p0 : 4;
                const float* slots[4];
                float biasOf[4];
                int64_t ns[4], cs[4];
                for (int32_t q = 0; q < 4; ++q) {
                    // Planes past count repeat the last one.
                    if (q > 0 && q < count && ++c == j.channels) {
                        c = 0;
                        ++n;
                    }
                    ns[q] = n;
                    cs[q] = c;
                    r.in[q] = j.input + n * j.inBatch + c * j.inChannel;
                    r.out[q] = j.output + n * j.outBatch + c * j.outChannel;
                    r.add[q] = addInline ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
                    slots[q] = j.weights + c * j.slot;
                    biasOf[q] = j.bias != nullptr ? j.bias[c] : 0.0f;
                }
                // Each plane's taps broadcast over its quarter: blocks of four
                // taps (the slots hold a multiple of four floats), spread by lane.
                const Vec block0 = Ops::quarterBlocks(slots, 0);
                const Vec block1 = Ops::quarterBlocks(slots, 4);
                const Vec block2 = Ops::quarterBlocks(slots, 8);
                r.w[0] = Ops::template quarterSpread<0>(block0);
                r.w[1] = Ops::template quarterSpread<1>(block0);
                r.w[2] = Ops::template quarterSpread<2>(block0);
                r.w[3] = Ops::template quarterSpread<3>(block0);
                r.w[4] = Ops::template quarterSpread<0>(block1);
                r.w[5] = Ops::template quarterSpread<1>(block1);
                r.w[6] = Ops::template quarterSpread<2>(block1);
                r.w[7] = Ops::template quarterSpread<3>(block1);
                r.w[8] = Ops::template quarterSpread<0>(block2);
                r.bias = Ops::quarters(biasOf[0], biasOf[1], biasOf[2], biasOf[3]);
                if (addInline) {
                    depthwiseStridedQuad<Ops, kAct, true>(j, r, count, lo, hi);
                } else {
                    depthwiseStridedQuad<Ops, kAct, false>(j, r, count, lo, hi);
                }
                if (after) {
                    for (int32_t q = 0; q < count; ++q) afterPass(ns[q], cs[q], r.out[q]);
                }
                if (++c == j.channels) {
                    c = 0;
                    ++n;
                }
            }
            return;
        }
    }
    const bool packed = j.strided.packed;
    // The zero-row strips' row of zeros (column 0 at zeroRow + 2) and the lanes
    // of their first load inside the row.
    alignas(32) float zeroRow[Ops::kStride2InLane ? kDepthwiseZeroRowFloats<Ops> : 1];
    const bool zeroRows = Ops::kStride2InLane && j.strided.zeroRows;
    const typename Ops::Mask left = Ops::rangeMask(j.pl < L ? j.pl : 0, L);
    if (zeroRows) {
        for (float& z : zeroRow) z = 0.0f;
    }
    int64_t n = begin / j.channels, c = begin % j.channels;
    for (int32_t p = begin; p < end; ++p, ++c) {
        if (c == j.channels) {
            c = 0;
            ++n;
        }
        // The second plane of a packed pair: the next one of the job, if any.
        const bool two = packed && p + 1 < end;
        const DepthwisePlane next = two ? depthwiseNextPlane(j, n, c) : DepthwisePlane{n, c};
        const int64_t n1 = next.n, c1 = next.c;
        const DepthwisePlaneAt at = depthwisePlaneAt(j, n, c, !after);
        const DepthwisePlaneAt at1 = depthwisePlaneAt(j, n1, c1, !after);
        DepthwiseStridedTarget<Ops> t;
        t.plane = at.input;
        t.pair = at1.input;
        t.out[0] = at.output;
        t.out[1] = two ? at1.output : nullptr;
        t.add[0] = at.addend;
        t.add[1] = two ? at1.addend : nullptr;
        const float* taps = j.weights + c * j.slot;
        const float* taps1 = j.weights + c1 * j.slot;
        // Both planes' values in their halves where packed (cores that split the
        // columns in-lane have no packed rows).
        const auto value = [&](float a, float b) {
            if constexpr (Ops::kStride2InLane) {
                return Ops::set1(a);
            } else {
                return packed ? Ops::halves(a, b) : Ops::set1(a);
            }
        };
        Vec w[9];
        for (int32_t k = 0; k < 9; ++k) w[k] = value(taps[k], taps1[k]);
        const float b0 = j.bias != nullptr ? j.bias[c] : 0.0f;
        const float b1 = j.bias != nullptr ? j.bias[c1] : 0.0f;
        const Vec biasValue = value(b0, b1);
        t.w = w;
        t.bias = j.bias != nullptr ? &biasValue : nullptr;
        if constexpr (Ops::kStride2InLane) {
            // Whole-vector reads where every read of the plane lies inside the
            // input tensor: all planes but, at most, its first and last.
            const int64_t last = (j.wout - 1) / L * L;
            const int64_t reach = (j.hin - 1) * j.inRow + 2 * last - j.pl + 2 * L + 2;
            const bool inside = at.start - j.pl >= 0 && at.start + reach <= j.strided.extent;
            if (inside && zeroRows) {
                depthwiseZeroRows<Ops, kAct>(j, t, zeroRow + 2, left, lo, hi);
            } else if (inside) {
                depthwiseInLaneStrips<Ops, kAct, DepthwiseRowRead::Cleared>(j, t, true, lo, hi);
            } else {
                // The tensor's first and last planes: the activation and the
                // addend over the output after it (the same operations in the
                // same order), one copy of the masked strips for every activation.
                DepthwiseStridedTarget<Ops> bare = t;
                bare.add[0] = bare.add[1] = nullptr;
                depthwiseInLaneStrips<Ops, DepthwiseInline::None, kMasked>(j, bare, false, lo, hi);
                if (!after && (kAct != DepthwiseInline::None || t.add[0] != nullptr)) {
                    depthwisePlaneEpilogue<Ops, kAct>(j, n, c, t.out[0], lo, hi);
                }
            }
        } else if (packed) {
            depthwiseStridedStrip<Ops, kAct, 1, true, kMasked>(j, t, 0, lo, hi);
        } else {
            int64_t x = 0;
            if constexpr (kTwoSums) {
                // Strips of up to four vectors: a row of 64 outputs walks the
                // plane once (mobilenetv2_dw3x3s2_112x112x96 in the model).
                // Planes whose reads lie inside the input tensor, at left pads
                // of at most 2 and with the last output's last tap inside the
                // row, read whole vectors (vector 0's first load cleared; the
                // floats past the row feed only outputs not stored).
                const int64_t last = (j.wout - 1) / L * L;
                const int64_t reach = (j.hin - 1) * j.inRow + 2 * last - j.pl + 2 * L + 1;
                const bool whole = j.pl <= 2 && 2 * (j.wout - 1) - j.pl + 2 < j.win &&
                                   at.start - j.pl >= 0 && at.start + reach <= j.strided.extent;
                auto strip = [&](auto v) {
                    constexpr int32_t kV = decltype(v)::value;
                    constexpr DepthwiseRowRead kInner = DepthwiseRowRead::Inner;
                    if (!whole) {
                        depthwiseStridedStrip<Ops, kAct, kV, false, kMasked, false, true>(j, t, x,
                                                                                          lo, hi);
                    } else if (x == 0 && j.pl > 0) {
                        depthwiseStridedStrip<Ops, kAct, kV, false, kInner, true, true>(j, t, x, lo,
                                                                                        hi);
                    } else {
                        depthwiseStridedStrip<Ops, kAct, kV, false, kInner, false, true>(j, t, x,
                                                                                         lo, hi);
                    }
                };
                for (; x + 3 * L < j.wout; x += 4 * L) strip(std::integral_constant<int32_t, 4>{});
                const int64_t rest = (j.wout - x + L - 1) / L;
                if (rest == 3) strip(std::integral_constant<int32_t, 3>{});
                if (rest == 2) strip(std::integral_constant<int32_t, 2>{});
                if (rest == 1) strip(std::integral_constant<int32_t, 1>{});
            } else {
                for (; x + L < j.wout; x += 2 * L) {
                    depthwiseStridedStrip<Ops, kAct, 2, false, kMasked>(j, t, x, lo, hi);
                }
                if (x < j.wout) {
                    depthwiseStridedStrip<Ops, kAct, 1, false, kMasked>(j, t, x, lo, hi);
                }
            }
        }
        if (after) {
            afterPass(n, c, t.out[0]);
            if (two) afterPass(n1, c1, t.out[1]);
        }
        if (two) {
            ++p;
            n = n1;
            c = c1;
        }
    }
}

// kTwoSums (the strided_two_sums form; cores that split the columns by
// permutes, rows of one plane): each output is the register row form's two
// partial sums, kernel rows 0 and 2 in one chain from the bias and kernel row 1
// from zero, added at the end, so that the planes that form would take come out
// in its bits.
template <typename Ops, bool kTwoSums = false>
void depthwiseStrided(const DepthwiseJob& j, int32_t begin, int32_t end, float*) {
    static_assert(!kTwoSums || !Ops::kStride2InLane);
    depthwiseByInlineForm<false>(j, [&](auto act, float a, float b) {
        depthwiseStridedPlanes<Ops, decltype(act)::value, kTwoSums>(j, begin, end, a, b);
    });
}

}  // namespace
}  // namespace nodra::core::simd
