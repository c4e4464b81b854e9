// The element loops of the N-dimensional Large kernel over a level's Ops (the
// operations of the two-dimensional Large loops, pooling_2d_large_body.h): every
// output element of a segment combines the segment's kernel rows, each clipped to
// the input along the innermost axis. Windows four columns wide read one 4-float
// vector per row (Ops::kFourWide), under the column mask at the row's borders;
// others read full vectors from the first cell inside the input and one partial
// vector for the rest, so no cell outside the input is read and none twice.
// Internal linkage: each translation unit, whatever its instruction-set flags, gets
// its own copy.
#pragma once

#include <cstdint>

#include "core/simd/pooling_2d_large_body.h"
#include "core/simd/pooling_common.h"
#include "core/simd/pooling_nd_kernels.h"

namespace nodra::core::simd {
namespace {

template <typename Ops, typename Kind>
void ndLargeSegmentOfKind(const PoolNDPlan& p, const PoolNDSegment& s) {
    using V = typename Ops::V;
    const float* in = p.input;
    const int64_t k = p.kernelW;
    for (int64_t x = s.x0; x < s.x1; ++x) {
        const int64_t colStart = x * p.strideW - p.padLeft;
        const float factor = s.divisors != nullptr ? s.divisors[x] : 0.0f;
        if constexpr (Ops::kFourWide) {
            if (k == 4) {
                using V4 = typename Ops::V4;
                V4 acc = Ops::set1x4(Kind::kNeutral);
                if (colStart < 0 || colStart + 4 > p.inputWidth) {
                    const auto* mask =
                        static_cast<const typename Ops::ValidEntry*>(p.columnMask) + x * p.strideW;
                    for (int64_t r = 0; r < s.rowCount; ++r) {
                        acc = Kind::acc(acc, Ops::loadValid4(poolingAt(in, s.rows[r] + colStart),
                                                             mask, Kind::kNeutral));
                    }
                } else {
                    for (int64_t r = 0; r < s.rowCount; ++r) {
                        acc = Kind::acc(acc, Ops::loadu4(in + s.rows[r] + colStart));
                    }
                }
                s.out[x] = Kind::finish(Kind::reduce(acc), factor);
                continue;
            }
        }
        const int64_t first = colStart < 0 ? -colStart : 0;
        const int64_t last = p.inputWidth - colStart < k ? p.inputWidth - colStart : k;
        V acc = Ops::set1(Kind::kNeutral);
        if (last > first) {
            const int64_t n = last - first;
            const int64_t full = n & ~int64_t(Ops::kWidth - 1);
            const auto tail = static_cast<int32_t>(n - full);
            const auto tailLanes = Ops::tailLanes(tail);
            for (int64_t r = 0; r < s.rowCount; ++r) {
                const float* row = in + s.rows[r] + colStart + first;
                for (int64_t c = 0; c < full; c += Ops::kWidth) {
                    acc = Kind::acc(acc, Ops::loadu(row + c));
                }
                if constexpr (Ops::kWidth > 1) {
                    if (tail != 0) {
                        acc = Kind::acc(acc, Ops::loadTail(row + full, tailLanes, Kind::kNeutral));
                    }
                }
            }
        }
        s.out[x] = Kind::finish(Kind::reduce(acc), factor);
    }
}

// The segment's elements of the plan's kind; an unknown kind computes nothing.
template <typename Ops>
void ndLargeSegment(const PoolNDPlan& p, const PoolNDSegment& s) {
    switch (p.kind) {
        case 0:
            ndLargeSegmentOfKind<Ops, LargeMax<Ops>>(p, s);
            break;
        case 1:
            ndLargeSegmentOfKind<Ops, LargeAverage<Ops>>(p, s);
            break;
        case 2:
            ndLargeSegmentOfKind<Ops, LargeAbsSum<Ops>>(p, s);
            break;
        case 3:
            ndLargeSegmentOfKind<Ops, LargeRootSumSquares<Ops>>(p, s);
            break;
        default:
            break;
    }
}

}  // namespace
}  // namespace nodra::core::simd
