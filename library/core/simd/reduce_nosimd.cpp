// Portable kernels of the reduce family: one single-precision accumulator per
// output, elements combined strictly in order (rows ascending, then along the last
// reduced axis), the C library's expf, logf and sqrtf for the final steps. The two
// layouts differ only in the distance between neighbouring elements of a row.
//
// MIN and MAX start from +-infinity and remember NaN elements apart, so a NaN
// anywhere makes the result NaN. LOGSUMEXP takes the maximum m first and sums
// exp(x - m), so large elements stay finite; the result is m + log(sum).
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/simd/reduce_kernels.h"

namespace nodra::core::simd::ReduceCore::ReduceCoreNOSIMD {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct SumAcc {
    float acc = 0.0f;
    void add(float x) { acc = acc + x; }
    float result(const ReducePlan&) const { return acc; }
};

struct MeanAcc : SumAcc {
    float result(const ReducePlan& plan) const {
        return acc / static_cast<float>(plan.reducedCount);
    }
};

struct ProdAcc {
    float acc = 1.0f;
    void add(float x) { acc = acc * x; }
    float result(const ReducePlan&) const { return acc; }
};

struct SumSqAcc : SumAcc {
    void add(float x) {
        const float square = x * x;
        acc = acc + square;
    }
};

struct L1Acc : SumAcc {
    void add(float x) { acc = acc + (x < 0.0f ? -x : x); }
};

struct L2Acc : SumSqAcc {
    float result(const ReducePlan&) const { return std::sqrt(acc); }
};

struct LogSumAcc : SumAcc {
    float result(const ReducePlan&) const { return std::log(acc); }
};

struct MaxAcc {
    float acc = -kInfinity;
    bool nan = false;
    void add(float x) {
        acc = x > acc ? x : acc;
        nan |= std::isnan(x);
    }
    float result(const ReducePlan&) const { return nan ? kNaN : acc; }
};

struct MinAcc {
    float acc = kInfinity;
    bool nan = false;
    void add(float x) {
        acc = x < acc ? x : acc;
        nan |= std::isnan(x);
    }
    float result(const ReducePlan&) const { return nan ? kNaN : acc; }
};

struct SumExpAcc {
    float m;
    float acc = 0.0f;
    explicit SumExpAcc(float maximum) : m(maximum) {}
    void add(float x) { acc = acc + std::exp(x - m); }
};

// Applies every element of output c to acc, in order; step is 1 in the contiguous
// layout and the stride of the last reduced axis in the strided one.
template <typename Acc>
void addElements(const ReducePlan& plan, const float* base, uint32_t step, Acc& acc) {
    for (uint32_t j = 0; j < plan.rows; ++j) {
        const float* p = base + rowOffset(plan, j);
        for (uint32_t k = 0; k < plan.extent; ++k, p += step) acc.add(*p);
    }
}

template <typename Acc>
void kernel(const ReducePlan& plan, int32_t begin, int32_t end, uint32_t step) {
    for (int32_t c = begin; c < end; ++c) {
        Acc acc;
        addElements(plan, plan.input + keptOffset(plan, static_cast<uint32_t>(c)), step, acc);
        plan.output[c] = acc.result(plan);
    }
}

void logSumExpKernel(const ReducePlan& plan, int32_t begin, int32_t end, uint32_t step) {
    for (int32_t c = begin; c < end; ++c) {
        const float* base = plan.input + keptOffset(plan, static_cast<uint32_t>(c));
        MaxAcc maximum;
        addElements(plan, base, step, maximum);
        // NaN stays NaN, all -inf gives -inf (the log of an empty sum), +inf +inf.
        if (maximum.nan || std::isinf(maximum.acc)) {
            plan.output[c] = maximum.result(plan);
            continue;
        }
        SumExpAcc sum(maximum.acc);
        addElements(plan, base, step, sum);
        plan.output[c] = maximum.acc + std::log(sum.acc);
    }
}

}  // namespace

#define NODRA_REDUCE_NOSIMD_TAG(Tag, Acc)                                                 \
    void Tag::reduceContiguous(const ReducePlan& plan, int32_t begin, int32_t end) {     \
        kernel<Acc>(plan, begin, end, 1);                                                 \
    }                                                                                     \
    void Tag::reduceStrided(const ReducePlan& plan, int32_t begin, int32_t end) {        \
        kernel<Acc>(plan, begin, end, plan.step);                                         \
    }

NODRA_REDUCE_NOSIMD_TAG(MIN, MinAcc)
NODRA_REDUCE_NOSIMD_TAG(MAX, MaxAcc)
NODRA_REDUCE_NOSIMD_TAG(MEAN, MeanAcc)
NODRA_REDUCE_NOSIMD_TAG(PROD, ProdAcc)
NODRA_REDUCE_NOSIMD_TAG(SUM, SumAcc)
NODRA_REDUCE_NOSIMD_TAG(SUMSQ, SumSqAcc)
NODRA_REDUCE_NOSIMD_TAG(L1, L1Acc)
NODRA_REDUCE_NOSIMD_TAG(L2, L2Acc)
NODRA_REDUCE_NOSIMD_TAG(LOGSUM, LogSumAcc)

#undef NODRA_REDUCE_NOSIMD_TAG

void LOGSUMEXP::reduceContiguous(const ReducePlan& plan, int32_t begin, int32_t end) {
    logSumExpKernel(plan, begin, end, 1);
}

void LOGSUMEXP::reduceStrided(const ReducePlan& plan, int32_t begin, int32_t end) {
    logSumExpKernel(plan, begin, end, plan.step);
}

}  // namespace nodra::core::simd::ReduceCore::ReduceCoreNOSIMD
