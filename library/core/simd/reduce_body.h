// The reduce kernels over a core's vector operations. Ops provides
//   Vec, Mask, kLanes          a vector of kLanes floats and a lane mask
//   Tail, tail(n)              the n lowest lanes (n <= kLanes)
//   zero(), set1(x), load(p), store(p, v)
//   loadTail(p, t, fill)       the lanes of t from p (nothing else read), fill elsewhere
//   storeTail(p, t, v)         the lanes of t to p, nothing else written
//   tailLanes(t)               all ones in the lanes of t, zeros elsewhere
//   add(acc, x), mul(acc, x), min(acc, x), max(acc, x), addSquare(acc, x), abs(x)
//   isNaN(x), isInfinite(x), isNormalFinite(x) (positive and normal), orMask,
//   andMask(v, m), select(m, ifSet, ifClear), anyLane(m), laneBits(m)
//   sqrt(v), exp(v), log(v)    the core's lane-wise forms (log for sums of at least 1)
//   sumLanes, productLanes, maxLanes, minLanes, sqrtScalar   the core's fixed orders
//   meanOf(sum, count)         the lane-wise mean of the strided layout
//   ExpScope                   held while the exponential runs
// Contiguous layout: one output at a time, kLanes interleaved partial results
// across each row (lane i takes the row's elements i, i + kLanes, ...), the last
// elements of a row as one tail block whose empty lanes hold the identity; the
// lanes are combined at the end in the core's fixed order. Strided layout: up to
// kLanes neighbouring outputs at a time, one per lane, each combining its
// elements in order; short groups read and write only their own lanes.
//
// MIN and MAX start from +-infinity and remember NaN elements apart, so a NaN
// anywhere makes the result NaN. LOGSUMEXP takes the maximum m first and sums
// exp(x - m), so large elements stay finite; the result is m + log(sum).
//
// Everything here has internal linkage and uses no library templates.
#pragma once

#include <math.h>

#include <cstdint>

#include "core/simd/reduce_kernels.h"

namespace nodra::core::simd {
namespace {

inline uint64_t reduceWalkOffset(const ReduceAxisWalk* axes, uint32_t count, uint32_t index) {
    uint64_t offset = 0;
    for (uint32_t a = 0; a < count; ++a) {
        offset += static_cast<uint64_t>(index / axes[a].groupStride) * axes[a].stride;
        index %= axes[a].groupStride;
    }
    return offset;
}

// Element offset of the first element of output c.
inline uint64_t reduceKeptOffset(const ReducePlan& plan, uint32_t c) {
    return reduceWalkOffset(plan.keptAxes, plan.keptAxisCount, c);
}

// Element offset of row j relative to its output's first element.
inline uint64_t reduceRowOffset(const ReducePlan& plan, uint32_t j) {
    return reduceWalkOffset(plan.rowAxes, plan.rowAxisCount, j);
}

// Accumulators. kFill is the identity that fills the empty lanes of a tail block;
// contiguousResult() combines the lanes and applies the final step,
// stridedResult() applies the final step lane by lane.

template <typename Ops>
struct ReduceSumAcc {
    using Vec = typename Ops::Vec;
    static constexpr float kFill = 0.0f;
    Vec acc = Ops::zero();
    void add(Vec x) { acc = Ops::add(acc, x); }
    float contiguousResult(const ReducePlan&) const { return Ops::sumLanes(acc); }
    Vec stridedResult(const ReducePlan&) const { return acc; }
};

template <typename Ops>
struct ReduceMeanAcc : ReduceSumAcc<Ops> {
    using Vec = typename Ops::Vec;
    float contiguousResult(const ReducePlan& plan) const {
        return Ops::sumLanes(this->acc) / static_cast<float>(plan.reducedCount);
    }
    Vec stridedResult(const ReducePlan& plan) const {
        return Ops::meanOf(this->acc, plan.reducedCount);
    }
};

template <typename Ops>
struct ReduceL1Acc : ReduceSumAcc<Ops> {
    void add(typename Ops::Vec x) { this->acc = Ops::add(this->acc, Ops::abs(x)); }
};

template <typename Ops>
struct ReduceSumSqAcc : ReduceSumAcc<Ops> {
    void add(typename Ops::Vec x) { this->acc = Ops::addSquare(this->acc, x); }
};

template <typename Ops>
struct ReduceL2Acc : ReduceSumSqAcc<Ops> {
    using Vec = typename Ops::Vec;
    float contiguousResult(const ReducePlan&) const {
        return Ops::sqrtScalar(Ops::sumLanes(this->acc));
    }
    Vec stridedResult(const ReducePlan&) const { return Ops::sqrt(this->acc); }
};

// The natural logarithm of each lane's sum: the core's vector form where the sum
// is a normal finite number, the C library's logf for zero, negative, subnormal,
// infinite and NaN sums (so they give -inf, NaN, the true value, +inf and NaN).
template <typename Ops>
inline typename Ops::Vec reduceLogOfSums(typename Ops::Vec v) {
    typename Ops::Vec result = Ops::log(v);
    const uint32_t all = (1u << Ops::kLanes) - 1u;
    const uint32_t special = ~Ops::laneBits(Ops::isNormalFinite(v)) & all;
    if (special != 0) {
        float sums[Ops::kLanes];
        float logs[Ops::kLanes];
        Ops::store(sums, v);
        Ops::store(logs, result);
        for (uint32_t i = 0; i < Ops::kLanes; ++i) {
            if ((special >> i) & 1u) logs[i] = logf(sums[i]);
        }
        result = Ops::load(logs);
    }
    return result;
}

template <typename Ops>
struct ReduceLogSumAcc : ReduceSumAcc<Ops> {
    using Vec = typename Ops::Vec;
    float contiguousResult(const ReducePlan&) const { return logf(Ops::sumLanes(this->acc)); }
    Vec stridedResult(const ReducePlan&) const { return reduceLogOfSums<Ops>(this->acc); }
};

template <typename Ops>
struct ReduceProdAcc {
    using Vec = typename Ops::Vec;
    static constexpr float kFill = 1.0f;
    Vec acc = Ops::set1(1.0f);
    void add(Vec x) { acc = Ops::mul(acc, x); }
    float contiguousResult(const ReducePlan&) const { return Ops::productLanes(acc); }
    Vec stridedResult(const ReducePlan&) const { return acc; }
};

template <typename Ops>
struct ReduceMaxAcc {
    using Vec = typename Ops::Vec;
    static constexpr float kFill = -__builtin_inff();
    Vec acc = Ops::set1(-__builtin_inff());
    typename Ops::Mask nan = Ops::noLanes();
    void add(Vec x) {
        acc = Ops::max(acc, x);
        nan = Ops::orMask(nan, Ops::isNaN(x));
    }
    bool anyNaN() const { return Ops::anyLane(nan); }
    float contiguousResult(const ReducePlan&) const {
        return anyNaN() ? __builtin_nanf("") : Ops::maxLanes(acc);
    }
    Vec stridedResult(const ReducePlan&) const {
        return Ops::select(nan, Ops::set1(__builtin_nanf("")), acc);
    }
};

template <typename Ops>
struct ReduceMinAcc {
    using Vec = typename Ops::Vec;
    static constexpr float kFill = __builtin_inff();
    Vec acc = Ops::set1(__builtin_inff());
    typename Ops::Mask nan = Ops::noLanes();
    void add(Vec x) {
        acc = Ops::min(acc, x);
        nan = Ops::orMask(nan, Ops::isNaN(x));
    }
    float contiguousResult(const ReducePlan&) const {
        return Ops::anyLane(nan) ? __builtin_nanf("") : Ops::minLanes(acc);
    }
    Vec stridedResult(const ReducePlan&) const {
        return Ops::select(nan, Ops::set1(__builtin_nanf("")), acc);
    }
};

// Sum of exp(x - m) for a maximum m (one per lane). A tail block adds nothing in
// its empty lanes: `on` marks the lanes that hold elements.
template <typename Ops>
struct ReduceSumExpAcc {
    using Vec = typename Ops::Vec;
    static constexpr float kFill = 0.0f;
    Vec m;
    typename Ops::Mask on;
    Vec acc = Ops::zero();
    ReduceSumExpAcc(Vec maximum, typename Ops::Mask tailOn) : m(maximum), on(tailOn) {}
    void add(Vec x) { acc = Ops::add(acc, Ops::exp(Ops::sub(x, m))); }
    void addTail(Vec x) { acc = Ops::add(acc, Ops::andMask(Ops::exp(Ops::sub(x, m)), on)); }
};

template <typename Acc, typename = void>
struct ReduceHasAddTail {
    static constexpr bool value = false;
};
template <typename Acc>
struct ReduceHasAddTail<Acc, decltype(&Acc::addTail, void())> {
    static constexpr bool value = true;
};

// Walks the rows of output c in the contiguous layout: full blocks, then the tail
// block of `tail` (its count in the lanes: full + count = extent).
template <typename Ops, typename Acc>
inline void reduceContiguousRows(const ReducePlan& plan, const float* base, uint32_t full,
                                 uint32_t count, const typename Ops::Tail& tail, Acc& acc) {
    for (uint32_t j = 0; j < plan.rows; ++j) {
        const float* row = base + reduceRowOffset(plan, j);
        for (uint32_t k = 0; k < full; k += Ops::kLanes) acc.add(Ops::load(row + k));
        if (count != 0) {
            const typename Ops::Vec x = Ops::loadTail(row + full, tail, Acc::kFill);
            if constexpr (ReduceHasAddTail<Acc>::value) {
                acc.addTail(x);
            } else {
                acc.add(x);
            }
        }
    }
}

// Walks the rows of a group of outputs in the strided layout; lane i follows
// output c + i. A whole group fills every lane, a short one the lanes of `lanes`
// (the others hold zeros, are computed and dropped).
template <typename Ops, typename Acc>
inline void reduceStridedRows(const ReducePlan& plan, const float* base, bool whole,
                              const typename Ops::Tail& lanes, Acc& acc) {
    for (uint32_t j = 0; j < plan.rows; ++j) {
        const float* p = base + reduceRowOffset(plan, j);
        if (whole) {
            for (uint32_t k = 0; k < plan.extent; ++k, p += plan.step) acc.add(Ops::load(p));
        } else {
            for (uint32_t k = 0; k < plan.extent; ++k, p += plan.step) {
                acc.add(Ops::loadTail(p, lanes, 0.0f));
            }
        }
    }
}

template <typename Ops, typename Acc>
void reduceContiguousKernel(const ReducePlan& plan, int32_t begin, int32_t end) {
    const uint32_t full = plan.extent & ~(Ops::kLanes - 1u);
    const uint32_t count = plan.extent - full;
    const typename Ops::Tail tail = Ops::tail(count);
    for (int32_t c = begin; c < end; ++c) {
        Acc acc;
        reduceContiguousRows<Ops>(plan,
                                  plan.input + reduceKeptOffset(plan, static_cast<uint32_t>(c)),
                                  full, count, tail, acc);
        plan.output[c] = acc.contiguousResult(plan);
    }
}

// The outputs c .. c + L - 1 of a group share everything but the kept axes after
// the last reduced one, whose s outputs are neighbours in memory; a group never
// crosses a run of s outputs.
template <typename Ops>
inline uint32_t reduceGroupLength(const ReducePlan& plan, int32_t c, int32_t end) {
    uint32_t length = plan.step - static_cast<uint32_t>(c) % plan.step;
    if (length > Ops::kLanes) length = Ops::kLanes;
    const uint32_t left = static_cast<uint32_t>(end - c);
    return length < left ? length : left;
}

template <typename Ops>
inline void reduceStoreGroup(float* out, uint32_t length, const typename Ops::Tail& lanes,
                             typename Ops::Vec values) {
    if (length == Ops::kLanes) {
        Ops::store(out, values);
    } else {
        Ops::storeTail(out, lanes, values);
    }
}

template <typename Ops, typename Acc>
void reduceStridedKernel(const ReducePlan& plan, int32_t begin, int32_t end) {
    for (int32_t c = begin; c < end;) {
        const uint32_t length = reduceGroupLength<Ops>(plan, c, end);
        const typename Ops::Tail lanes = Ops::tail(length);
        Acc acc;
        reduceStridedRows<Ops>(plan, plan.input + reduceKeptOffset(plan, static_cast<uint32_t>(c)),
                               length == Ops::kLanes, lanes, acc);
        reduceStoreGroup<Ops>(plan.output + c, length, lanes, acc.stridedResult(plan));
        c += static_cast<int32_t>(length);
    }
}

template <typename Ops>
void reduceLogSumExpContiguous(const ReducePlan& plan, int32_t begin, int32_t end) {
    [[maybe_unused]] const typename Ops::ExpScope scope;
    const uint32_t full = plan.extent & ~(Ops::kLanes - 1u);
    const uint32_t count = plan.extent - full;
    const typename Ops::Tail tail = Ops::tail(count);
    const typename Ops::Mask tailOn = Ops::tailLanes(tail);
    for (int32_t c = begin; c < end; ++c) {
        const float* base = plan.input + reduceKeptOffset(plan, static_cast<uint32_t>(c));
        ReduceMaxAcc<Ops> maximum;
        reduceContiguousRows<Ops>(plan, base, full, count, tail, maximum);
        if (maximum.anyNaN()) {
            plan.output[c] = __builtin_nanf("");
            continue;
        }
        const float m = Ops::maxLanes(maximum.acc);
        // All -inf gives -inf (the log of an empty sum), a +inf element +inf.
        if (m == __builtin_inff() || m == -__builtin_inff()) {
            plan.output[c] = m;
            continue;
        }
        ReduceSumExpAcc<Ops> sum(Ops::set1(m), tailOn);
        reduceContiguousRows<Ops>(plan, base, full, count, tail, sum);
        plan.output[c] = m + logf(Ops::sumLanes(sum.acc));
    }
}

template <typename Ops>
void reduceLogSumExpStrided(const ReducePlan& plan, int32_t begin, int32_t end) {
    [[maybe_unused]] const typename Ops::ExpScope scope;
    for (int32_t c = begin; c < end;) {
        const uint32_t length = reduceGroupLength<Ops>(plan, c, end);
        const typename Ops::Tail lanes = Ops::tail(length);
        const float* base = plan.input + reduceKeptOffset(plan, static_cast<uint32_t>(c));
        ReduceMaxAcc<Ops> maximum;
        reduceStridedRows<Ops>(plan, base, length == Ops::kLanes, lanes, maximum);
        ReduceSumExpAcc<Ops> sum(maximum.acc, Ops::noLanes());
        reduceStridedRows<Ops>(plan, base, length == Ops::kLanes, lanes, sum);
        // Every lane with a finite maximum has a sum of at least 1 (its maximum
        // contributes exp(0)); lanes with an infinite maximum give that maximum.
        typename Ops::Vec result = Ops::add(maximum.acc, Ops::log(sum.acc));
        result = Ops::select(Ops::isInfinite(maximum.acc), maximum.acc, result);
        result = Ops::select(maximum.nan, Ops::set1(__builtin_nanf("")), result);
        reduceStoreGroup<Ops>(plan.output + c, length, lanes, result);
        c += static_cast<int32_t>(length);
    }
}

template <typename Ops, typename Acc>
constexpr ReduceKernels reduceKernelsOf() {
    return {&reduceContiguousKernel<Ops, Acc>, &reduceStridedKernel<Ops, Acc>};
}

// The kernels of an operation code on the core of Ops; null for the others.
template <typename Ops>
ReduceKernels reduceKernelsFor(int32_t code) {
    switch (code) {
        case ReduceOperation::MIN: return reduceKernelsOf<Ops, ReduceMinAcc<Ops>>();
        case ReduceOperation::MAX: return reduceKernelsOf<Ops, ReduceMaxAcc<Ops>>();
        case ReduceOperation::MEAN: return reduceKernelsOf<Ops, ReduceMeanAcc<Ops>>();
        case ReduceOperation::PROD: return reduceKernelsOf<Ops, ReduceProdAcc<Ops>>();
        case ReduceOperation::SUM: return reduceKernelsOf<Ops, ReduceSumAcc<Ops>>();
        case ReduceOperation::SUMSQ: return reduceKernelsOf<Ops, ReduceSumSqAcc<Ops>>();
        case ReduceOperation::L1: return reduceKernelsOf<Ops, ReduceL1Acc<Ops>>();
        case ReduceOperation::L2: return reduceKernelsOf<Ops, ReduceL2Acc<Ops>>();
        case ReduceOperation::LOGSUM: return reduceKernelsOf<Ops, ReduceLogSumAcc<Ops>>();
        case ReduceOperation::LOGSUMEXP:
            return {&reduceLogSumExpContiguous<Ops>, &reduceLogSumExpStrided<Ops>};
        default: return {nullptr, nullptr};
    }
}

}  // namespace
}  // namespace nodra::core::simd
