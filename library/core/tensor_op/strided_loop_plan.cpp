#include "core/tensor_op/strided_loop_plan.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace nodra::core::tensor_op {

namespace {

constexpr uint32_t kPatternBOne = 1;
constexpr uint32_t kPatternAOne = 2;
constexpr uint32_t kPatternOutOne = 4;
constexpr uint32_t kPatternAllOne = 7;

struct AxisRecord {
    uint32_t pattern = 0;
    uint64_t outDim = 0;
    uint64_t outStride = 0;
    uint64_t aDim = 0;
    uint64_t aStride = 0;
    uint64_t bDim = 0;
    uint64_t bStride = 0;
};

// How an input meets the output axes: axes before `offset` are missing in the
// input (size 1, stride `fill`); an unused input has an offset beyond every axis.
struct InputView {
    const StridedLayout* layout;
    int64_t offset;
    uint64_t fill;
};

InputView viewInput(bool used, size_t outRank, const StridedLayout& x) {
    const int64_t n = static_cast<int64_t>(outRank);
    if (!used) {
        return {&x, n + 1, 0};
    }
    return {&x, n - static_cast<int64_t>(x.dims.size()), x.elementCount};
}

void inputAxis(const InputView& v, int64_t h, uint64_t& dim, uint64_t& stride) {
    if (h < v.offset) {
        dim = 1;
        stride = v.fill;
        return;
    }
    const auto axis = static_cast<size_t>(h - v.offset);
    dim = v.layout->dims[axis];
    stride = v.layout->strides[axis];
}

// The ratio test of one operand: axis i continues the group when its stride
// divided by the group's base stride equals the output's ratio. A zero base
// stride ends the group instead of dividing.
bool sameRatio(uint64_t dim, uint64_t stride, uint64_t base, uint64_t q) {
    if (dim <= 1) {
        return true;
    }
    return base != 0 && stride / base == q;
}

}  // namespace

StridedLayout StridedLayout::of(const Shape& shape) {
    return {shape.dims(), shape.strides(), shape.isUnsettled() ? 0 : shape.elementCount()};
}

StridedLoopPlan buildStridedLoopPlan(bool useA, bool useB, const Shape& out, const Shape& a,
                                     const Shape& b) {
    return buildStridedLoopPlan(useA, useB, StridedLayout::of(out), StridedLayout::of(a),
                                StridedLayout::of(b));
}

StridedLoopPlan buildStridedLoopPlan(bool useA, bool useB, const StridedLayout& out,
                                     const StridedLayout& a, const StridedLayout& b) {
    StridedLoopPlan plan;
    const size_t n = out.dims.size();
    if (n == 0) {
        return plan;
    }
    if (std::find(out.dims.begin(), out.dims.end(), 0u) != out.dims.end()) {
        // Nothing to compute: one group of count 0, so a walk writes nothing.
        for (auto* q : {&plan.outCounts, &plan.outStrides, &plan.aCounts, &plan.aStrides,
                        &plan.bCounts, &plan.bStrides}) {
            q->push_back(0);
        }
        return plan;
    }

    const InputView va = viewInput(useA, n, a);
    const InputView vb = viewInput(useB, n, b);

    // Output axes in memory order: largest stride first.
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&out](size_t x, size_t y) { return out.strides[x] > out.strides[y]; });

    std::vector<AxisRecord> records(n);
    for (size_t k = 0; k < n; ++k) {
        const size_t h = order[k];
        AxisRecord& rec = records[k];
        rec.outDim = out.dims[h];
        rec.outStride = out.strides[h];
        inputAxis(va, static_cast<int64_t>(h), rec.aDim, rec.aStride);
        inputAxis(vb, static_cast<int64_t>(h), rec.bDim, rec.bStride);
        rec.pattern = (rec.bDim == 1 ? kPatternBOne : 0) | (rec.aDim == 1 ? kPatternAOne : 0) |
                      (rec.outDim == 1 ? kPatternOutOne : 0);
    }

    // Merge neighbouring axes, innermost first, into groups with one broadcast
    // pattern and proportional strides.
    auto e = static_cast<int64_t>(n) - 1;
    while (e >= 0) {
        const AxisRecord& first = records[static_cast<size_t>(e)];
        const uint64_t m = first.outStride;
        const uint64_t o = first.aStride;
        const uint64_t t = first.bStride;
        uint32_t u = first.pattern;
        int64_t i = e - 1;
        for (; i >= 0; --i) {
            const AxisRecord& rec = records[static_cast<size_t>(i)];
            if (rec.pattern == kPatternAllOne) {
                continue;  // a size-1 axis everywhere changes no offset
            }
            if (u == kPatternAllOne) {
                u = rec.pattern;
            } else if (rec.pattern != u) {
                break;
            }
            if (m == 0) {
                break;
            }
            const uint64_t q = rec.outStride / m;
            if (!sameRatio(rec.aDim, rec.aStride, o, q) ||
                !sameRatio(rec.bDim, rec.bStride, t, q)) {
                break;
            }
        }
        // Counts in 64 bits: a group of large axes must not wrap.
        uint64_t outCount = 1;
        uint64_t aCount = 1;
        uint64_t bCount = 1;
        for (int64_t k = i + 1; k <= e; ++k) {
            const AxisRecord& rec = records[static_cast<size_t>(k)];
            outCount *= rec.outDim;
            aCount *= rec.aDim;
            bCount *= rec.bDim;
        }
        plan.outCounts.push_front(outCount);
        plan.outStrides.push_front(outCount == 1 ? 0 : m);
        plan.aCounts.push_front(aCount);
        plan.aStrides.push_front(aCount == 1 ? 0 : o);
        plan.bCounts.push_front(bCount);
        plan.bStrides.push_front(bCount == 1 ? 0 : t);
        e = i;
    }
    return plan;
}

uint64_t stridedPlanElementCount(const StridedLoopPlan& plan) {
    uint64_t total = 1;
    for (uint64_t count : plan.outCounts) {
        if (count != 0 && total > std::numeric_limits<uint64_t>::max() / count) {
            return std::numeric_limits<uint64_t>::max();
        }
        total *= count;
    }
    return total;
}

}  // namespace nodra::core::tensor_op
