// Shared pieces of the reduce kernel tests: the rows of the family's table (every
// core, and those the processor admits), a run
// over guarded buffers, and a double-precision reference of the ten operations.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/reduce.h"
#include "core/base/tensor.h"
#include "support/guarded_floats.h"
#include "util/datatype.h"

namespace nodra::test::reduce {

using core::simd::IsaLevel;
using core::KernelContext;
using core::simd::Reduce;
using core::simd::ReduceOperation;

struct Core {
    const char* name;
    IsaLevel level;
    core::simd::ReduceFactory create;
};

// Every row of the family's table, so that a new core is tested by adding its row.
inline const std::vector<Core>& allCores() {
    static const std::vector<Core> cores = [] {
        std::vector<Core> out;
        for (const auto& row : core::simd::reduceKernelTable()) {
            out.push_back({core::simd::isaLevelName(row.level), row.level, row.create});
        }
        return out;
    }();
    return cores;
}

inline std::vector<Core> admittedCores() {
    std::vector<Core> out;
    for (const Core& core : allCores()) {
        if (core::simd::isLevelAdmitted(core.level)) out.push_back(core);
    }
    return out;
}

struct Op {
    int32_t code;
    const char* name;
};

inline const std::vector<Op>& allOps() {
    static const std::vector<Op> ops = {
        {ReduceOperation::MIN, "MIN"},       {ReduceOperation::MAX, "MAX"},
        {ReduceOperation::MEAN, "MEAN"},     {ReduceOperation::PROD, "PROD"},
        {ReduceOperation::SUM, "SUM"},       {ReduceOperation::SUMSQ, "SUMSQ"},
        {ReduceOperation::L1, "L1"},         {ReduceOperation::L2, "L2"},
        {ReduceOperation::LOGSUM, "LOGSUM"}, {ReduceOperation::LOGSUMEXP, "LOGSUMEXP"},
    };
    return ops;
}

inline bool isReducedAxis(size_t rank, size_t axis, uint32_t mask) {
    return ((mask >> ((rank - 1 - axis) & 31u)) & 1u) != 0;
}

inline uint64_t keptCountOf(const std::vector<int32_t>& dims, uint32_t mask) {
    uint64_t k = 1;
    for (size_t a = 0; a < dims.size(); ++a) {
        if (!isReducedAxis(dims.size(), a, mask)) k *= static_cast<uint64_t>(dims[a]);
    }
    return k;
}

// The elements of every output, in row-major order of their reduced coordinates.
inline std::vector<std::vector<double>> groupElements(const std::vector<int32_t>& dims,
                                                      uint32_t mask,
                                                      const std::vector<float>& data) {
    const size_t rank = dims.size();
    std::vector<std::vector<double>> groups(keptCountOf(dims, mask));
    std::vector<uint32_t> index(rank, 0);
    for (size_t flat = 0; flat < data.size(); ++flat) {
        uint64_t c = 0;
        for (size_t a = 0; a < rank; ++a) {
            if (!isReducedAxis(rank, a, mask)) c = c * dims[a] + index[a];
        }
        groups[c].push_back(data[flat]);
        for (size_t a = rank; a-- > 0;) {
            if (++index[a] < static_cast<uint32_t>(dims[a])) break;
            index[a] = 0;
        }
    }
    return groups;
}

// The operations in double precision; NaN anywhere gives NaN for MIN, MAX and
// LOGSUMEXP (and through the arithmetic for the others); LOGSUMEXP is
// m + log(sum(exp(x - m))) with m the maximum.
inline double referenceOf(int32_t code, const std::vector<double>& xs) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    bool anyNaN = false;
    double lo = inf, hi = -inf, sum = 0, prod = 1, sumSq = 0, l1 = 0;
    for (double x : xs) {
        anyNaN = anyNaN || std::isnan(x);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        sum += x;
        prod *= x;
        sumSq += x * x;
        l1 += std::fabs(x);
    }
    switch (code) {
        case ReduceOperation::MIN: return anyNaN ? nan : lo;
        case ReduceOperation::MAX: return anyNaN ? nan : hi;
        case ReduceOperation::MEAN: return sum / static_cast<double>(xs.size());
        case ReduceOperation::PROD: return prod;
        case ReduceOperation::SUM: return sum;
        case ReduceOperation::SUMSQ: return sumSq;
        case ReduceOperation::L1: return l1;
        case ReduceOperation::L2: return std::sqrt(sumSq);
        case ReduceOperation::LOGSUM: return std::log(sum);
        case ReduceOperation::LOGSUMEXP: {
            if (anyNaN) return nan;
            if (std::isinf(hi)) return hi;  // also the empty reduction: -inf
            double s = 0;
            for (double x : xs) s += std::exp(x - hi);
            return hi + std::log(s);
        }
    }
    return nan;
}

inline std::vector<double> reference(int32_t code, const std::vector<int32_t>& dims,
                                     uint32_t mask, const std::vector<float>& data) {
    std::vector<double> out;
    for (const std::vector<double>& xs : groupElements(dims, mask, data)) {
        out.push_back(referenceOf(code, xs));
    }
    return out;
}

constexpr float kUntouched = -12345.0f;

// Runs a reducer of the core over input and output buffers that end right before
// a protected page; the output has exactly K floats, preset to kUntouched.
inline std::vector<float> runReduce(const Core& core, int32_t code, uint32_t mask,
                                    const std::vector<int32_t>& dims,
                                    const std::vector<float>& data,
                                    const std::shared_ptr<NodraInstance>& instance) {
    GuardedFloats in(data.size());
    if (!data.empty()) std::memcpy(in.data(), data.data(), data.size() * sizeof(float));
    const uint64_t k = keptCountOf(dims, mask);
    GuardedFloats out(k);
    for (uint64_t i = 0; i < k; ++i) out[i] = kUntouched;
    const core::ConstTensor input(in.data(), core::Shape(dims), util::kDatatypeFloat32,
                                  kernelContextOf(instance));
    const core::Shape outputShape(std::vector<int32_t>{static_cast<int32_t>(k)});
    core::Tensor output(out.data(), outputShape, util::kDatatypeFloat32, kernelContextOf(instance));
    std::shared_ptr<Reduce> reducer = core.create(kernelContextOf(instance), code, mask);
    reducer->run(output, input);
    return std::vector<float>(out.data(), out.data() + k);
}

inline uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline std::string dimsText(const std::vector<int32_t>& dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? "," : "") + std::to_string(dims[i]);
    return s + "]";
}

}  // namespace nodra::test::reduce
