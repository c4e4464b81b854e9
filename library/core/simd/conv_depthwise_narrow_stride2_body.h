// The narrow row form at stride 2 of the depthwise convolution (DepthwiseRows::narrow).
#pragma once

#include "core/simd/conv_depthwise_shared.h"

namespace nodra::core::simd {
namespace {

// Narrow row form of a 3x3 kernel at strides 2 x 2, dilation 1, left pads of 0
// or 1 column (DepthwiseRows with narrow set at stride 2; cores that set
// kRows3x3 and kStride2InLane), without a per-position activation: on output
// rows of more than half a vector and at most one, a plane is walked from
// the top one output row at a time, one vector each, from the input rows in
// place, with the nine taps and the bias in registers for the whole plane
// and the masks made once per job. Cores that set kNarrow2Pairs take rows of
// half a vector two planes at a time (kPlanes = 2; a job's last plane may go
// alone): each load is a vector of one plane's row and is split together
// with the same load of the other plane's row, which leaves each plane's
// outputs in the lanes of its half of the core's lane order (evens and odds
// of the first plane's load then the second's); the taps and bias go in
// that order (pairTaps, evens of the two values), and restoring the order
// puts each plane's row in a half. An input row is two pairs of loads (at
// left pad 1 kernel column 0's pair and the pair that columns 1 and 2 share)
// split into its even and odd columns (evens, odds: the columns 2 x + kx - pl
// of the outputs x, in the core's lane order) and used at once by the one or
// two output rows whose windows hold it: the last input row of an output row
// starts the next one's sum, so every input row is loaded once. An output is
// two sums added at the end, its order restored once: kernel row 0 from the
// bias continued by row 1, and row 2 from zero (the last loaded row's chain
// stays three multiply-adds long). Rows outside the plane add
// nothing; the output rows whose input rows all lie inside skip the row
// checks. Loads that start left of the row have the lanes before it zeroed;
// where the last stored output's last tap lies past the row (kRight) every
// load has its lanes past the row zeroed; the other lanes outside the row
// feed only lanes that are not stored. Plain loads with those lanes cleared
// where every read of the plane lies inside the input tensor, masked loads
// otherwise (the tensor's first and last planes). Output rows as wide as
// their stride store whole vectors but for a plane's last row (the lanes past
// a row go to the next row's first columns, stored after them). Then the
// activation in registers where it has an inline form (then the addend too),
// else over the plane's output after it, then the addend.
// One output row per step, two sums per output, the row sums always inlined; two
// planes to a vector on rows of half a vector, one row split with the other's
// and the taps by pairTaps; the pairs of one image's channels whose reads lie
// inside the tensor in runs (depthwiseNarrow2Run: the pointers stepped, the
// tests made once), 4-row planes of 7 input rows with their rows unrolled
// (mobilenet_dw3x3s2_7x7x1024; the shapes tried: bench/notes/conv_depthwise.md).
//
// The register row form's operations serve, with evens, odds and restore;
// kNarrow2Pairs adds pairTaps(a, b, w) (w[k]: evens(set1(a[k]), set1(b[k]))
// for the nine taps of the slots a and b, which hold 12 floats each),
// pairValues(a, b) (evens(set1(*a), set1(*b))),
// loadHalves(lo, hi) (lanes [0, L / 2) from lo, the others from hi) and
// storeHalves(lo, hi, v).

// Kernel column kx's loads at left pad kLeftPad start at input column offset
// (depthwiseNarrow2Load); its taps are their odd floats or their even ones.
template <int32_t kLeftPad>
struct DepthwiseNarrow2Columns {
    static constexpr int32_t first(int32_t kx) { return kx - kLeftPad; }  // column of output 0
    static constexpr bool odd(int32_t kx) { return (first(kx) + 2) % 2 != 0; }
    static constexpr int32_t offset(int32_t kx) { return odd(kx) ? first(kx) - 1 : first(kx); }
};

// The column of load h (0 or 1) of kernel column kx's pair: kPlanes = 1 reads
// input columns [offset, offset + 2 L) of the row as two vectors, kPlanes = 2
// columns [offset, offset + L) of each plane's row.
template <typename Ops, int32_t kPlanes>
constexpr int32_t depthwiseNarrow2Load(int32_t h) {
    return kPlanes == 1 ? h * Ops::kLanes : 0;
}

// What the rows of one plane (kPlanes = 2: of two planes, one a half of every
// vector) share: kernel column kx's loads h = 0 and 1 have lanes[kx][h]
// inside the row.
template <typename Ops>
struct DepthwiseNarrow2Plane {
    typename Ops::Mask lanes[3][2];
    typename Ops::Vec w[9];
    typename Ops::Vec bias, lo, hi;
    const float* input[2];  // the planes'
    int64_t hin, inRow;
    // The rows of every plane: output row 0's first input row y0; the output
    // rows [a, b) of [0, hout) whose input rows all lie inside.
    int64_t y0, a, b, hout;
};

// The tap vectors x[kx] of input row iy (inside the plane).
template <typename Ops, int32_t kPlanes, int32_t kLeftPad, bool kRight, bool kMasked>
inline NODRA_DEPTHWISE_FORCE_INLINE void depthwiseNarrow2Taps(const DepthwiseNarrow2Plane<Ops>& p,
                                                              int64_t iy,
                                                              typename Ops::Vec (&x)[3]) {
    using Vec = typename Ops::Vec;
    using Columns = DepthwiseNarrow2Columns<kLeftPad>;
    // Load h's row: kPlanes = 2 the second plane's for h = 1.
    const float* rows[2] = {p.input[0] + iy * p.inRow, p.input[kPlanes - 1] + iy * p.inRow};
    // kPlanes = 2: both planes' loads of a kernel column have the same lanes inside,
    // and one mask serves both (with a mask per plane the taps leave the
    // registers: mobilenet_dw3x3s2_7x7x1024).
    auto lanes = [&](int32_t kx, int32_t h) -> const typename Ops::Mask& {
        return p.lanes[kx][kPlanes == 1 ? h : 0];
    };
    auto load = [&](int32_t at, int32_t kx, int32_t h) {
        const float* row = rows[kPlanes == 1 ? 0 : h];
        return kMasked ? Ops::loadMasked(row, at, lanes(kx, h)) : Ops::load(row + at);
    };
    Vec a = Ops::zero(), b = Ops::zero();
#pragma GCC unroll 3
    for (int32_t kx = 0; kx < 3; ++kx) {
        const int32_t offset = Columns::offset(kx);
        if (kx == 0 || offset != Columns::offset(kx - 1)) {
            a = load(offset + depthwiseNarrow2Load<Ops, kPlanes>(0), kx, 0);
            b = load(offset + depthwiseNarrow2Load<Ops, kPlanes>(1), kx, 1);
            if (!kMasked && (kRight || offset < 0)) a = Ops::keepLanes(a, lanes(kx, 0));
            if (!kMasked && (kRight || offset + depthwiseNarrow2Load<Ops, kPlanes>(1) < 0)) {
                b = Ops::keepLanes(b, lanes(kx, 1));
            }
        }
        x[kx] = Columns::odd(kx) ? Ops::odds(a, b) : Ops::evens(a, b);
    }
}

// acc plus kernel row ky's three taps of x.
template <typename Ops>
inline NODRA_DEPTHWISE_FORCE_INLINE typename Ops::Vec depthwiseNarrow2Row(
    const DepthwiseNarrow2Plane<Ops>& p, int32_t ky, const typename Ops::Vec (&x)[3],
    typename Ops::Vec acc) {
#pragma GCC unroll 3
    for (int32_t kx = 0; kx < 3; ++kx) acc = Ops::madd(x[kx], p.w[3 * ky + kx], acc);
    return acc;
}

// The sum of the output row whose input rows are y1 - 1 (its kernel row 0's
// taps plus the bias in `top`, which kernel row 1 continues), y1 and y1 + 1,
// in column order; `top` receives the next output row's from y1 + 1.
// kChecked: rows outside [0, hin) add nothing, else both lie inside.
template <typename Ops, int32_t kPlanes, int32_t kLeftPad, bool kRight, bool kMasked, bool kChecked>
inline NODRA_DEPTHWISE_FORCE_INLINE typename Ops::Vec depthwiseNarrow2Sum(
    const DepthwiseNarrow2Plane<Ops>& p, int64_t hin, int64_t y1, typename Ops::Vec& top) {
    using Vec = typename Ops::Vec;
    Vec x[3];
    Vec middle = top, bottom = Ops::zero(), next = p.bias;
    if (!kChecked || (y1 >= 0 && y1 < hin)) {
        depthwiseNarrow2Taps<Ops, kPlanes, kLeftPad, kRight, kMasked>(p, y1, x);
        middle = depthwiseNarrow2Row<Ops>(p, 1, x, middle);
    }
    if (!kChecked || (y1 + 1 >= 0 && y1 + 1 < hin)) {
        depthwiseNarrow2Taps<Ops, kPlanes, kLeftPad, kRight, kMasked>(p, y1 + 1, x);
        bottom = depthwiseNarrow2Row<Ops>(p, 2, x, bottom);
        next = depthwiseNarrow2Row<Ops>(p, 0, x, next);
    }
    const Vec sum = Ops::add(middle, bottom);
    top = next;
    // Two planes: the order restored puts the first plane's row in the lower
    // half, the second's in the upper.
    return Ops::restore(sum);
}

// Where a plane's output rows go: the rows before `tail` store whole vectors,
// the others `wout` floats; add null: no addend. kPlanes = 2: rows of half a
// vector, out[1] the second plane's (null: none, never where kBothPlanes), add[1]
// its addend.
struct DepthwiseNarrow2Out {
    float* out[2];
    const float* add[2];
    int64_t outRow, addRow, tail;
    int32_t wout;
};

template <typename Ops, DepthwiseInline kAct, int32_t kPlanes, bool kAdd, bool kBothPlanes>
inline NODRA_DEPTHWISE_FORCE_INLINE void depthwiseNarrow2Store(const DepthwiseNarrow2Plane<Ops>& p,
                                                               const DepthwiseNarrow2Out& o,
                                                               int64_t oy, typename Ops::Vec sum) {
    typename Ops::Vec value = depthwiseFinish<Ops, kAct>(sum, nullptr, p.lo, p.hi);
    const int64_t at = oy * o.outRow, from = oy * o.addRow;
    if constexpr (kPlanes == 2) {
        if (kBothPlanes || o.out[1] != nullptr) {
            if (kAdd) value = Ops::add(value, Ops::loadHalves(o.add[0] + from, o.add[1] + from));
            Ops::storeHalves(o.out[0] + at, o.out[1] + at, value);
        } else {
            if (kAdd) value = Ops::add(value, Ops::loadHalves(o.add[0] + from, o.add[0] + from));
            Ops::storeTail(o.out[0] + at, value, Ops::kLanes / 2);
        }
    } else if (oy < o.tail) {
        if (kAdd) value = Ops::add(value, Ops::load(o.add[0] + from));
        Ops::store(o.out[0] + at, value);
    } else {
        if (kAdd) value = Ops::add(value, Ops::loadTail(o.add[0] + from, o.wout));
        Ops::storeTail(o.out[0] + at, value, o.wout);
    }
}

// Every output row of a plane, from the top; the rows whose input rows all
// lie inside skip the row checks. kBothPlanes: kPlanes = 2 with both planes. H > 0: the
// plane's rows are known and unrolled, H output rows of 2 H - 1 input rows
// with a row of padding above (depthwiseNarrow2Rows).
template <typename Ops, DepthwiseInline kAct, int32_t kPlanes, int32_t kLeftPad, bool kRight,
          bool kMasked, bool kAdd, bool kBothPlanes = false, int32_t H = 0>
inline void depthwiseNarrow2Plane(const DepthwiseNarrow2Plane<Ops>& p,
                                  const DepthwiseNarrow2Out& o) {
    using Vec = typename Ops::Vec;
    const int64_t y0 = H > 0 ? -1 : p.y0, hin = H > 0 ? 2 * H - 1 : p.hin;
    Vec top = p.bias;
    if (y0 >= 0 && y0 < hin) {
        Vec x[3];
        depthwiseNarrow2Taps<Ops, kPlanes, kLeftPad, kRight, kMasked>(p, y0, x);
        top = depthwiseNarrow2Row<Ops>(p, 0, x, top);
    }
    // Output row oy reads input rows 2 oy + 1 + y0 and the next; those of
    // [a, b) lie inside.
    auto row = [&](int64_t oy, auto checked) NODRA_DEPTHWISE_FORCE_INLINE {
        const Vec sum =
            depthwiseNarrow2Sum<Ops, kPlanes, kLeftPad, kRight, kMasked, decltype(checked)::value>(
                p, hin, 2 * oy + 1 + y0, top);
        depthwiseNarrow2Store<Ops, kAct, kPlanes, kAdd, kBothPlanes>(p, o, oy, sum);
    };
    if constexpr (H > 0) {
#pragma GCC unroll 8
        for (int32_t oy = 0; oy < H - 1; ++oy) row(oy, std::false_type{});
        row(H - 1, std::true_type{});
    } else {
        int64_t oy = 0;
        for (; oy < p.a; ++oy) row(oy, std::true_type{});
        for (; oy < p.b; ++oy) row(oy, std::false_type{});
        for (; oy < p.hout; ++oy) row(oy, std::true_type{});
    }
}

// The rows of depthwiseNarrow2Plane's H: 4 output rows of 7 input rows, as
// the 4 x 4 outputs of MobileNet's last stride-2 layer (7x7x1024).
constexpr int32_t depthwiseNarrow2Rows = 4;

// kPlanes = 2 over `pairs` pairs of image n's channels from c (c, c + 1, ...) whose
// reads all lie inside the input tensor: the pointers stepped from pair to
// pair, the tests made once for the run. Copies of `plane` and `out`, which
// stay in registers (the pairs' taps went through the stack otherwise).
template <typename Ops, DepthwiseInline kAct, int32_t kLeftPad, bool kRight, bool kAdd, int32_t H>
void depthwiseNarrow2Run(const DepthwiseJob& j, const DepthwiseNarrow2Plane<Ops>& plane,
                         const DepthwiseNarrow2Out& out, int64_t n, int64_t c, int64_t pairs,
                         bool after) {
    DepthwiseNarrow2Plane<Ops> p = plane;
    DepthwiseNarrow2Out o = out;
    const DepthwisePlaneAt at = depthwisePlaneAt(j, n, c, kAdd);
    const float* input = at.input;
    float* output = at.output;
    const float* addend = at.addend;
    const float* taps = j.weights + c * j.slot;
    const float* bias = j.bias != nullptr ? j.bias + c : nullptr;
    for (int64_t k = 0; k < pairs; ++k, c += 2) {
        Ops::pairTaps(taps, taps + j.slot, p.w);
        p.bias = bias != nullptr ? Ops::pairValues(bias, bias + 1) : Ops::zero();
        p.input[0] = input;
        p.input[1] = input + j.inChannel;
        o.out[0] = output;
        o.out[1] = output + j.outChannel;
        if (kAdd) {
            o.add[0] = addend;
            o.add[1] = addend + j.addChannel;
        }
        depthwiseNarrow2Plane<Ops, kAct, 2, kLeftPad, kRight, false, kAdd, true, H>(p, o);
        if (after) {
            depthwisePlaneAfter<Ops>(j, n, c, o.out[0]);
            depthwisePlaneAfter<Ops>(j, n, c + 1, o.out[1]);
        }
        input += 2 * j.inChannel;
        output += 2 * j.outChannel;
        if (kAdd) addend += 2 * j.addChannel;
        taps += 2 * j.slot;
        if (bias != nullptr) bias += 2;
    }
}

template <typename Ops, DepthwiseInline kAct, int32_t kPlanes, int32_t kLeftPad, bool kRight>
void depthwiseNarrow2Planes(const DepthwiseJob& j, int32_t begin, int32_t end, float lowValue,
                            float highValue) {
    using Columns = DepthwiseNarrow2Columns<kLeftPad>;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t W = L / kPlanes;
    const bool after = kAct == DepthwiseInline::None && j.normal != nullptr;
    DepthwiseNarrow2Plane<Ops> p;
    for (int32_t kx = 0; kx < 3; ++kx) {
        for (int32_t h = 0; h < 2; ++h) {
            p.lanes[kx][h] = depthwiseInside<Ops>(
                j.win, Columns::offset(kx) + depthwiseNarrow2Load<Ops, kPlanes>(h));
        }
    }
    p.lo = Ops::set1(lowValue);
    p.hi = Ops::set1(highValue);
    p.hin = j.hin;
    p.inRow = j.inRow;
    // A plane's reads lie at offsets [lowest, reach) from it; the input
    // tensor's floats at [0, extent) from j.input.
    const int64_t lowest = Columns::offset(0);
    const int64_t reach = (j.hin - 1) * j.inRow + Columns::offset(2) + 2 * W;
    DepthwiseNarrow2Out o;
    o.wout = static_cast<int32_t>(j.wout);
    o.outRow = j.outRow;
    o.addRow = j.addRow;
    // Whole vectors up to the plane's last row where the rows are dense.
    const bool dense =
        j.outRow == j.wout && (j.addend == nullptr || j.addRow == j.wout) && L - o.wout <= o.wout;
    o.tail = o.wout == L ? j.hout : dense ? j.hout - 1 : 0;
    const int64_t extent = j.rows.extent;
    p.y0 = -j.pt;
    p.hout = j.hout;
    const int64_t last = p.hin - 3 - p.y0;  // 2 oy at most, for the rows inside
    p.a = p.y0 + 1 >= 0 ? 0 : -p.y0 / 2;
    p.a = p.a > p.hout ? p.hout : p.a;
    p.b = last >= 0 ? last / 2 + 1 : 0;
    p.b = p.b > p.hout ? p.hout : p.b < p.a ? p.a : p.b;
    // The rows of depthwiseNarrow2Plane's H > 0.
    const bool rows =
        j.hout == depthwiseNarrow2Rows && j.hin == 2 * depthwiseNarrow2Rows - 1 && j.pt == 1;
    // Each plane's taps and bias (kPlanes = 2: in the lanes of its row's columns,
    // the even floats of a vector of the first plane's then one of the
    // second's).
    auto value = [](float a, float b) {
        if constexpr (kPlanes == 1) {
            (void)b;
            return Ops::set1(a);
        } else {
            return Ops::evens(Ops::set1(a), Ops::set1(b));
        }
    };
    int64_t n = begin / j.channels, c = begin % j.channels;
    for (int32_t q = begin; q < end; ++q, ++c) {
        if (c == j.channels) {
            c = 0;
            ++n;
        }
        if constexpr (kPlanes == 2) {
            // The pairs of image n's channels from c up to the job's end
            // whose reads lie inside: all but the tensor's first and last
            // planes' (the input offsets of pair k, n inBatch + (c + 2 k)
            // inChannel, are linear in k: the pairs inside are those between
            // two inside).
            int64_t pairs = (j.channels - c) / 2;
            pairs = pairs < (end - q) / 2 ? pairs : (end - q) / 2;
            const int64_t start = n * j.inBatch + c * j.inChannel;
            auto pairInside = [&](int64_t k) {
                const int64_t at = start + 2 * k * j.inChannel, at1 = at + j.inChannel;
                return at + lowest >= 0 && at + reach <= extent && at1 + lowest >= 0 &&
                       at1 + reach <= extent;
            };
            if (pairs > 0 && pairInside(0)) {
                if (!pairInside(pairs - 1)) {
                    pairs = pairs > 2 && pairInside(pairs - 2) ? pairs - 1 : 1;
                }
                constexpr int32_t H = depthwiseNarrow2Rows;
                if (j.addend != nullptr && !after) {
                    depthwiseNarrow2Run<Ops, kAct, kLeftPad, kRight, true, 0>(j, p, o, n, c, pairs,
                                                                              after);
                } else if (rows) {
                    depthwiseNarrow2Run<Ops, kAct, kLeftPad, kRight, false, H>(j, p, o, n, c, pairs,
                                                                               after);
                } else {
                    depthwiseNarrow2Run<Ops, kAct, kLeftPad, kRight, false, 0>(j, p, o, n, c, pairs,
                                                                               after);
                }
                q += static_cast<int32_t>(2 * pairs - 1);
                c += 2 * pairs - 1;
                continue;
            }
        }
        // The second plane (kPlanes = 2): the next one of the job, if any.
        const bool two = kPlanes == 2 && q + 1 < end;
        const DepthwisePlane next = two ? depthwiseNextPlane(j, n, c) : DepthwisePlane{n, c};
        const int64_t n1 = next.n, c1 = next.c;
        const DepthwisePlaneAt at = depthwisePlaneAt(j, n, c, !after);
        const DepthwisePlaneAt at1 = depthwisePlaneAt(j, n1, c1, !after);
        const float* taps = j.weights + c * j.slot;
        const float* taps1 = j.weights + c1 * j.slot;
        if constexpr (kPlanes == 1) {
            for (int32_t k = 0; k < 9; ++k) p.w[k] = value(taps[k], taps1[k]);
        } else {
            Ops::pairTaps(taps, taps1, p.w);
        }
        p.bias = j.bias != nullptr ? value(j.bias[c], j.bias[c1]) : Ops::zero();
        p.input[0] = at.input;
        p.input[1] = at1.input;
        o.out[0] = at.output;
        o.out[1] = two ? at1.output : nullptr;
        o.add[0] = at.addend;
        o.add[1] = at1.addend;
        const bool masked = at.start + lowest < 0 || at.start + reach > extent ||
                            at1.start + lowest < 0 || at1.start + reach > extent;
        if (kPlanes == 1 && !masked) {
            if (o.add[0] != nullptr) {
                depthwiseNarrow2Plane<Ops, kAct, 1, kLeftPad, kRight, false, true>(p, o);
            } else {
                depthwiseNarrow2Plane<Ops, kAct, 1, kLeftPad, kRight, false, false>(p, o);
            }
        } else {
            // The tensor's first and last planes, and at kPlanes = 2 the pairs
            // outside the runs: masked loads (kRight then changes nothing), the
            // activation and the addend over the output after it, so that one
            // copy of the body per left pad serves them all.
            depthwiseNarrow2Plane<Ops, DepthwiseInline::None, kPlanes, kLeftPad, false, true,
                                  false>(p, o);
            if (!after && (kAct != DepthwiseInline::None || j.addend != nullptr)) {
                depthwisePlaneEpilogue<Ops, kAct>(j, n, c, at.output, p.lo, p.hi);
                if (two) depthwisePlaneEpilogue<Ops, kAct>(j, n1, c1, at1.output, p.lo, p.hi);
            }
        }
        if (after) depthwisePlaneAfter<Ops>(j, n, c, at.output);
        if (two) {
            if (after) depthwisePlaneAfter<Ops>(j, n1, c1, at1.output);
            ++q;
            n = n1;
            c = c1;
        }
    }
}

template <typename Ops, int32_t kPlanes>
void depthwiseNarrow2Pads(const DepthwiseJob& j, int32_t begin, int32_t end) {
    // The last stored output's last tap past the row.
    const bool right = 2 * (j.wout - 1) + 2 - j.pl >= j.win;
    depthwiseByInlineForm<false>(j, [&](auto act, float a, float b) {
        constexpr DepthwiseInline kAct = decltype(act)::value;
        if (j.pl == 0) {
            if (right) {
                depthwiseNarrow2Planes<Ops, kAct, kPlanes, 0, true>(j, begin, end, a, b);
            } else {
                depthwiseNarrow2Planes<Ops, kAct, kPlanes, 0, false>(j, begin, end, a, b);
            }
        } else if (right) {
            depthwiseNarrow2Planes<Ops, kAct, kPlanes, 1, true>(j, begin, end, a, b);
        } else {
            depthwiseNarrow2Planes<Ops, kAct, kPlanes, 1, false>(j, begin, end, a, b);
        }
    });
}

template <typename Ops>
void depthwiseNarrowStride2(const DepthwiseJob& j, int32_t begin, int32_t end, float*) {
    if constexpr (Ops::kNarrow2Pairs) {
        if (j.wout == Ops::kLanes / 2) return depthwiseNarrow2Pads<Ops, 2>(j, begin, end);
    }
    depthwiseNarrow2Pads<Ops, 1>(j, begin, end);
}

}  // namespace
}  // namespace nodra::core::simd
