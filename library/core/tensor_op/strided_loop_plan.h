// The broadcast loop plan of the tensor operations: the axes of an output and of
// up to two inputs merged into a few groups, each with one count and one element
// stride per operand, so that a kernel visits the output in memory order while
// it finds the matching input elements under right-aligned broadcasting.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "util/shape.h"

namespace nodra::core::tensor_op {

// All six queues have the same length; index 0 is the outermost group. A stride
// is 0 where the operand's count for the group is 1.
struct StridedLoopPlan {
    std::deque<uint64_t> outCounts;
    std::deque<uint64_t> outStrides;
    std::deque<uint64_t> aCounts;
    std::deque<uint64_t> aStrides;
    std::deque<uint64_t> bCounts;
    std::deque<uint64_t> bStrides;

    size_t groups() const { return outCounts.size(); }
};

// An operand's sizes with the element strides its data is laid out by. A Shape
// gives dense row-major strides; a transposed layout carries its strides
// permuted with its sizes.
struct StridedLayout {
    std::vector<uint32_t> dims;
    std::vector<uint64_t> strides;
    // The stride of the axes the operand lacks when it has fewer than the output.
    uint64_t elementCount = 0;

    // The shape's sizes and strides; elementCount 0 for an unsettled shape.
    static StridedLayout of(const Shape& shape);
};

// An operand whose flag is false counts as size 1 with stride 0 on every axis.
// The shapes are not validated: `out` is expected to be the broadcast of the
// inputs. A rank-0 output gives an empty plan; an output without elements gives
// one group of count 0.
StridedLoopPlan buildStridedLoopPlan(bool useA, bool useB, const Shape& out, const Shape& a,
                                     const Shape& b);
StridedLoopPlan buildStridedLoopPlan(bool useA, bool useB, const StridedLayout& out,
                                     const StridedLayout& a, const StridedLayout& b);

// Number of output elements the plan covers (1 for the empty plan of a rank-0
// output).
uint64_t stridedPlanElementCount(const StridedLoopPlan& plan);

// Walks the output elements [start, end) in plan order (end is clamped to the
// plan's element count) and calls
//     row(pos, offA, offB, n, strideA, strideB)
// once per row segment: output elements pos .. pos+n-1 take A element
// offA + j * strideA and B element offB + j * strideB (element offsets). The outer
// index is decomposed once per row.
template <typename Row>
void walkStridedPlan(const StridedLoopPlan& plan, uint64_t start, uint64_t end, Row&& row) {
    end = std::min(end, stridedPlanElementCount(plan));
    if (start >= end) {
        return;
    }
    const size_t groups = plan.groups();
    if (groups == 0) {
        row(start, uint64_t{0}, uint64_t{0}, end - start, uint64_t{0}, uint64_t{0});
        return;
    }
    const size_t inner = groups - 1;
    const uint64_t c = plan.outCounts[inner];
    const uint64_t sa = plan.aStrides[inner];
    const uint64_t sb = plan.bStrides[inner];
    uint64_t rowIndex = start / c;
    uint64_t col = start % c;
    uint64_t remaining = end - start;
    uint64_t pos = start;
    for (;;) {
        uint64_t offA = col * sa;
        uint64_t offB = col * sb;
        uint64_t r = rowIndex;
        for (size_t k = inner; k-- > 0;) {
            const uint64_t count = plan.outCounts[k];
            const uint64_t d = r % count;
            r /= count;
            offA += d * plan.aStrides[k];
            offB += d * plan.bStrides[k];
        }
        const uint64_t n = std::min(c - col, remaining);
        row(pos, offA, offB, n, sa, sb);
        if (n == remaining) {
            return;
        }
        remaining -= n;
        pos += n;
        ++rowIndex;
        col = 0;
    }
}

}  // namespace nodra::core::tensor_op
