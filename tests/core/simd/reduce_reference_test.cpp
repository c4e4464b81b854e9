// The ten reduce operations on every core the processor admits (this test runs
// once per instruction-set level) against a double-precision reference, over
// shapes and masks that take both layouts, short rows and groups, non-adjacent
// axes, axes of size 1, empty outputs and chunk boundaries inside a run of
// neighbouring outputs; on one thread and on four, which must agree bit for bit.
//
// Integer-valued data keeps every sum, square sum and product exact in single
// precision, so those operations must match the reference exactly and a missing
// or doubled element always shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "reduce_test_support.h"

namespace nodra::test::reduce {
namespace reduce_reference_test {
namespace {

struct Case {
    std::vector<int32_t> dims;
    uint32_t mask;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (uint32_t mask = 1; mask < 8; ++mask) out.push_back({{2, 3, 4}, mask});
    const std::vector<Case> more = {
        {{9}, 1},                      // rank 1, everything
        {{5, 37}, 1},                  // last axis only: rows of 37 (full blocks and a tail)
        {{5, 37}, 2},                  // first axis only: strided, s = 37
        {{5, 37}, 3},                  // all axes
        {{37, 5}, 2},                  // first axis, s = 5: every group short
        {{64, 3}, 2},                  // s = 3
        {{11, 8}, 2},                  // s = 8: whole groups only
        {{6, 1}, 2},                   // first axis of [n, 1]: contiguous after all
        {{4, 1, 5}, 2},                // only an axis of size 1 reduced: one element each
        {{3, 1, 7, 9}, 0b0101},        // axes 1 and 3 (1 of size 1)
        {{3, 1, 7, 9}, 0b1010},        // axes 0 and 2, a kept axis after the last
        {{3, 1, 7, 9}, 0b0110},
        {{3, 1, 7, 9}, 0b1111},
        {{2, 19, 3, 11}, 0b1010},      // non-adjacent, strided
        {{2, 19, 3, 11}, 0b0101},      // non-adjacent, contiguous rows of 11
        {{2, 19, 3, 11}, 0b1001},      // first and last
        {{7, 13, 5}, 0b010},
        {{7, 13, 5}, 0b100},
        {{7, 13, 5}, 0b110},
        {{2, 3, 2, 3, 2}, 0b10101},    // rank 5, alternating
        {{2, 3, 2, 3, 2}, 0b01010},
        {{1, 16, 20, 20}, 0b0100},     // channels of an image: s = 400
        {{1, 16, 20, 20}, 0b0011},     // spatial
        {{1, 16, 20, 20}, 0b1011},
        {{3, 0, 4}, 0b001},            // K = 0: nothing written
        {{0, 5}, 0b01},                // K = 0
        {{3, 0, 4}, 0b010},            // R = 0: the empty reduction
        {{0}, 1},                      // R = 0, one output
        {{5, 3000}, 1},                // long rows, split into single outputs
        {{1500, 21}, 2},               // chunks start inside the run of 21 outputs
        {{4, 2048, 3}, 0b010},         // s = 3 with chunks of 4 outputs
        {{300, 33}, 2},                // LOGSUMEXP chunks of 4 outputs
    };
    out.insert(out.end(), more.begin(), more.end());
    // Rank 33: the mask bit of an axis is taken modulo 32, so bit 0 reduces both
    // the last and the first axis.
    std::vector<int32_t> rank33(33, 1);
    rank33[0] = 2;
    rank33[16] = 5;
    rank33[32] = 3;
    out.push_back({rank33, 1});
    return out;
}

size_t countOf(const std::vector<int32_t>& dims) {
    size_t n = 1;
    for (int32_t d : dims) n *= static_cast<size_t>(d);
    return n;
}

// Integer-valued data, or values whose products are powers of two.
std::vector<float> integerData(int32_t code, size_t n, std::mt19937& rng) {
    std::vector<float> data(n);
    std::uniform_int_distribution<int> small(-8, 8);
    std::uniform_int_distribution<int> positive(1, 8);
    std::uniform_int_distribution<int> pick(0, 15);
    for (float& x : data) {
        if (code == ReduceOperation::PROD) {
            const int p = pick(rng);
            x = p == 0 ? 2.0f : p == 1 ? 0.5f : 1.0f;
            if (pick(rng) < 8) x = -x;
        } else if (code == ReduceOperation::LOGSUM) {
            x = static_cast<float>(positive(rng));
        } else {
            x = static_cast<float>(small(rng));
        }
    }
    return data;
}

// Within the tolerance of the operation for integer-valued data: exact where the
// float computation is exact, else the approximations' bounds.
bool matches(int32_t code, float got, double ref) {
    if (std::isnan(ref)) return std::isnan(got);
    if (std::isinf(ref)) return static_cast<double>(got) == ref;
    const double err = std::fabs(static_cast<double>(got) - ref);
    const double ulp = std::ldexp(std::fabs(ref), -23);
    switch (code) {
        case ReduceOperation::MEAN: return err <= 2 * ulp;  // division or multiplication by 1/R
        case ReduceOperation::LOGSUM: return err <= 2e-5 + 2 * ulp;
        case ReduceOperation::LOGSUMEXP: return err <= 3e-5 + 2 * ulp;
        default: return got == static_cast<float>(ref);
    }
}

TEST(ReduceReference, AllOperationsOnEveryCoreMatchDoublePrecision) {
    auto serial = std::make_shared<NodraInstance>(1);
    auto parallel = std::make_shared<NodraInstance>(4);
    std::mt19937 rng(20240611);
    for (const Case& c : cases()) {
        for (const Op& op : allOps()) {
            const std::vector<float> data = integerData(op.code, countOf(c.dims), rng);
            const std::vector<double> ref = reference(op.code, c.dims, c.mask, data);
            for (const Core& core : admittedCores()) {
                SCOPED_TRACE(std::string(core.name) + " " + op.name + " " + dimsText(c.dims) +
                             " mask " + std::to_string(c.mask));
                const std::vector<float> one =
                    runReduce(core, op.code, c.mask, c.dims, data, serial);
                const std::vector<float> four =
                    runReduce(core, op.code, c.mask, c.dims, data, parallel);
                ASSERT_EQ(one.size(), ref.size());
                for (size_t i = 0; i < ref.size(); ++i) {
                    ASSERT_TRUE(matches(op.code, one[i], ref[i]))
                        << "output " << i << ": " << one[i] << " against " << ref[i];
                    ASSERT_EQ(bitsOf(one[i]), bitsOf(four[i]))
                        << "output " << i << ": 1 thread " << one[i] << ", 4 threads " << four[i];
                }
            }
        }
    }
}

// Real-valued data: the float results stay within the rounding bounds of a float
// accumulation of R terms.
TEST(ReduceReference, RealDataWithinRoundingBounds) {
    auto instance = std::make_shared<NodraInstance>(4);
    const std::vector<Case> shapes = {
        {{5, 37}, 1}, {{5, 37}, 2}, {{2, 19, 3, 11}, 0b1010}, {{2, 19, 3, 11}, 0b0101},
        {{1, 16, 20, 20}, 0b0100}, {{1, 16, 20, 20}, 0b1111}, {{64, 3}, 2}};
    std::mt19937 rng(7);
    for (const Case& c : shapes) {
        for (const Op& op : allOps()) {
            std::uniform_real_distribution<float> dist(
                op.code == ReduceOperation::LOGSUM ? 0.01f : -3.0f, 3.0f);
            std::uniform_real_distribution<float> nearOne(0.9f, 1.1f);
            std::vector<float> data(countOf(c.dims));
            for (float& x : data) x = op.code == ReduceOperation::PROD ? nearOne(rng) : dist(rng);
            std::vector<float> magnitudes(data.size());
            for (size_t i = 0; i < data.size(); ++i) magnitudes[i] = std::fabs(data[i]);
            const std::vector<double> ref = reference(op.code, c.dims, c.mask, data);
            const std::vector<double> scale = reference(op.code, c.dims, c.mask, magnitudes);
            const double r = static_cast<double>(countOf(c.dims)) / static_cast<double>(ref.size());
            const double bound = (r + 2) * std::ldexp(1.0, -23);
            for (const Core& core : admittedCores()) {
                SCOPED_TRACE(std::string(core.name) + " " + op.name + " " + dimsText(c.dims) +
                             " mask " + std::to_string(c.mask));
                const std::vector<float> got =
                    runReduce(core, op.code, c.mask, c.dims, data, instance);
                for (size_t i = 0; i < ref.size(); ++i) {
                    double tolerance = bound * std::fabs(scale[i]);
                    // The sums are positive: log of a sum with relative error e is off by e.
                    if (op.code == ReduceOperation::LOGSUM) tolerance = 2e-5 + bound;
                    if (op.code == ReduceOperation::LOGSUMEXP)
                        tolerance = 3e-5 + bound * std::fabs(ref[i]);
                    ASSERT_NEAR(got[i], ref[i], tolerance) << "output " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace reduce_reference_test
}  // namespace nodra::test::reduce
