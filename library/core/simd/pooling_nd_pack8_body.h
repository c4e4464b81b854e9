// The group loops of the N-dimensional Pack8 kernel over a level's Ops (the
// operations of the two-dimensional Pack8 loops, pooling_2d_pack8_body.h). A group
// is Ops::kWidth neighbouring output columns of one segment. Unit strides: one
// vector per kernel row and innermost tap. Strides 2: each kernel row's 2W (and,
// for windows of 3, 2W + 1) columns are combined column by column over the rows,
// then folded into the lanes by even/odd shuffles. A group whose columns leave the
// input row reads under the column mask; the kernel rows outside the input along
// the leading axes are not in the segment's list at all. The portable level
// (Ops::kLanewise) combines each lane's window in window order.
// Internal linkage: each translation unit, whatever its instruction-set flags, gets
// its own copy.
#pragma once

#include <cstdint>

#include "core/simd/pooling_2d_pack8_body.h"
#include "core/simd/pooling_common.h"
#include "core/simd/pooling_nd_kernels.h"

namespace nodra::core::simd {
namespace {

// Input columns a group's windows span from the first lane's window start.
inline int64_t ndPack8Span(const PoolNDPlan& p, int64_t width) {
    return p.strideCase == 1 ? width - 1 + p.kernelW : 2 * width + (p.strideCase == 3 ? 1 : 0);
}

template <typename Ops, typename Kind>
void ndPack8Lanewise(const PoolNDPlan& p, const PoolNDSegment& s) {
    constexpr int64_t W = Ops::kWidth;
    const auto* mask = static_cast<const typename Ops::ValidEntry*>(p.columnMask);
    const int64_t span = ndPack8Span(p, W);
    for (int64_t x = s.x0; x < s.x1; x += W) {
        const int64_t lanes = p.outputWidth - x < W ? p.outputWidth - x : W;
        const int64_t start = x * p.strideW - p.padLeft;
        const bool edge = start < 0 || start + span > p.inputWidth;
        for (int64_t l = 0; l < lanes; ++l) {
            const int64_t laneStart = start + l * p.strideW;
            const auto* laneMask = mask + (x + l) * p.strideW;
            float acc = Kind::kNeutral;
            for (int64_t r = 0; r < s.rowCount; ++r) {
                const int64_t row = s.rows[r] + laneStart;
                for (int64_t t = 0; t < p.kernelW; ++t) {
                    if (edge && laneMask[t] == 0) continue;
                    acc = Kind::acc(acc, p.input[row + t]);
                }
            }
            if constexpr (Kind::kAverage) acc = Ops::mul(acc, s.divisors[x + l]);
            if constexpr (Kind::kRoot) acc = Ops::sqrt(acc);
            s.out[x + l] = acc;
        }
    }
}

template <typename Ops, typename Kind, int32_t kCase>
void ndPack8Groups(const PoolNDPlan& p, const PoolNDSegment& s) {
    using V = typename Ops::V;
    constexpr int64_t W = Ops::kWidth;
    const auto* mask = static_cast<const typename Ops::ValidEntry*>(p.columnMask);
    const float* in = p.input;
    const int64_t span = ndPack8Span(p, W);
    for (int64_t x = s.x0; x < s.x1; x += W) {
        const auto lanes = static_cast<int32_t>(p.outputWidth - x < W ? p.outputWidth - x : W);
        const int64_t start = x * p.strideW - p.padLeft;
        const auto* m = mask + x * p.strideW;
        const bool edge = start < 0 || start + span > p.inputWidth;
        V r;
        if constexpr (kCase == 1) {
            V acc = Ops::set1(Kind::kNeutral);
            if (edge) {
                for (int64_t i = 0; i < s.rowCount; ++i) {
                    for (int64_t t = 0; t < p.kernelW; ++t) {
                        acc = Kind::acc(acc, Ops::loadValid(poolingAt(in, s.rows[i] + start + t),
                                                            m + t, Kind::kNeutral));
                    }
                }
            } else {
                for (int64_t i = 0; i < s.rowCount; ++i) {
                    const float* row = in + s.rows[i] + start;
                    for (int64_t t = 0; t < p.kernelW; ++t)
                        acc = Kind::acc(acc, Ops::loadu(row + t));
                }
            }
            r = acc;
        } else {
            V lo = Ops::set1(Kind::kNeutral);
            V hi = lo;
            float last = Kind::kNeutral;
            if (edge) {
                for (int64_t i = 0; i < s.rowCount; ++i) {
                    const int64_t row = s.rows[i] + start;
                    lo = Kind::acc(lo, Ops::loadValid(poolingAt(in, row), m, Kind::kNeutral));
                    hi = Kind::acc(hi,
                                   Ops::loadValid(poolingAt(in, row + W), m + W, Kind::kNeutral));
                    if constexpr (kCase == 3) {
                        if (m[2 * W] != 0) last = Kind::nextRowS(last, in[row + 2 * W]);
                    }
                }
            } else {
                for (int64_t i = 0; i < s.rowCount; ++i) {
                    const float* row = in + s.rows[i] + start;
                    lo = Kind::acc(lo, Ops::loadu(row));
                    hi = Kind::acc(hi, Ops::loadu(row + W));
                    if constexpr (kCase == 3) last = Kind::nextRowS(last, row[2 * W]);
                }
            }
            const V even = Ops::evenColumns(lo, hi);
            r = Kind::cols(even, Ops::oddColumns(lo, hi));
            if constexpr (kCase == 3) r = Kind::cols(r, Ops::shiftedEvenColumns(even, last));
        }
        if constexpr (Kind::kAverage) r = Ops::mul(r, Ops::loadu(s.divisors + x));
        if constexpr (Kind::kRoot) r = Ops::sqrt(r);
        Ops::store(s.out + x, r, lanes);
    }
}

template <typename Ops, typename Kind>
void ndPack8SegmentOfKind(const PoolNDPlan& p, const PoolNDSegment& s) {
    if constexpr (Ops::kLanewise) {
        if (p.strideCase >= 1 && p.strideCase <= 3) ndPack8Lanewise<Ops, Kind>(p, s);
    } else {
        switch (p.strideCase) {
            case 1:
                ndPack8Groups<Ops, Kind, 1>(p, s);
                break;
            case 2:
                ndPack8Groups<Ops, Kind, 2>(p, s);
                break;
            case 3:
                ndPack8Groups<Ops, Kind, 3>(p, s);
                break;
            default:
                break;
        }
    }
}

// The segment's groups of the plan's kind; an unknown kind computes nothing.
template <typename Ops>
void ndPack8Segment(const PoolNDPlan& p, const PoolNDSegment& s) {
    switch (p.kind) {
        case 0:
            ndPack8SegmentOfKind<Ops, Pack8Max<Ops>>(p, s);
            break;
        case 1:
            ndPack8SegmentOfKind<Ops, Pack8Average<Ops>>(p, s);
            break;
        case 2:
            ndPack8SegmentOfKind<Ops, Pack8AbsSum<Ops>>(p, s);
            break;
        case 3:
            ndPack8SegmentOfKind<Ops, Pack8RootSumSquares<Ops>>(p, s);
            break;
        default:
            break;
    }
}

}  // namespace
}  // namespace nodra::core::simd
