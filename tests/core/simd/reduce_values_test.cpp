// Chosen values through every core the processor admits (this test runs once per
// instruction-set level): the worked plans of a [2,3,4] input, short rows whose
// empty lanes must hold the identity, infinities and NaN, sums whose logarithm
// is not finite, large LOGSUMEXP inputs, and reductions of no element. Each case
// runs in the contiguous layout ([n] reduced over its only axis) and in the
// strided one ([n, columns] reduced over axis 0, one output per column).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "reduce_test_support.h"

namespace nodra::test::reduce {
namespace reduce_values_test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

void expectSame(float got, float want, double tolerance) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else if (std::isinf(want) || tolerance == 0) {
        EXPECT_EQ(got, want);
    } else {
        EXPECT_NEAR(got, want, tolerance);
    }
}

TEST(ReduceValues, WorkedPlansOfTwoByThreeByFour) {
    auto instance = std::make_shared<NodraInstance>(2);
    std::vector<float> data(24);
    for (int i = 0; i < 24; ++i) data[i] = static_cast<float>(i);
    for (const Core& core : admittedCores()) {
        SCOPED_TRACE(core.name);
        // Mask 2: axis 1 reduced; output c = 4 * i0 + i2 sums elements
        // 12 * i0 + i2 + {0, 4, 8}; output 5 walks elements 13, 17, 21.
        const std::vector<float> middle =
            runReduce(core, ReduceOperation::SUM, 2, {2, 3, 4}, data, instance);
        ASSERT_EQ(middle.size(), 8u);
        for (int c = 0; c < 8; ++c) {
            const int base = 12 * (c / 4) + c % 4;
            EXPECT_EQ(middle[c], static_cast<float>(3 * base + 12)) << c;
        }
        EXPECT_EQ(middle[5], 13.0f + 17.0f + 21.0f);
        // Mask 1: axis 2 reduced; output c sums the four elements from 4c.
        const std::vector<float> last =
            runReduce(core, ReduceOperation::SUM, 1, {2, 3, 4}, data, instance);
        ASSERT_EQ(last.size(), 6u);
        for (int c = 0; c < 6; ++c) EXPECT_EQ(last[c], static_cast<float>(16 * c + 6)) << c;
        // Mask 5: axes 0 and 2; output c combines rows i0 = 0 and 1 of four elements.
        const std::vector<float> outer =
            runReduce(core, ReduceOperation::MAX, 5, {2, 3, 4}, data, instance);
        EXPECT_EQ(outer, (std::vector<float>{15, 19, 23}));
    }
}

struct ValueCase {
    const char* name;
    int32_t code;
    std::vector<float> elements;
    float want;
    double tolerance;  // 0: exact
};

// Runs one reduction of `elements` in both layouts: contiguous, and strided as
// column 1 of a [n, 3] input (so the group of three outputs is short).
void checkBothLayouts(const Core& core, const ValueCase& v,
                      const std::shared_ptr<NodraInstance>& instance) {
    SCOPED_TRACE(std::string(core.name) + " " + v.name);
    const int32_t n = static_cast<int32_t>(v.elements.size());
    const std::vector<float> contiguous = runReduce(core, v.code, 1, {n}, v.elements, instance);
    expectSame(contiguous[0], v.want, v.tolerance);
    std::vector<float> columns;
    for (float x : v.elements) columns.insert(columns.end(), {1.0f, x, 1.0f});
    const std::vector<float> strided = runReduce(core, v.code, 2, {n, 3}, columns, instance);
    expectSame(strided[1], v.want, v.tolerance);
}

TEST(ReduceValues, ShortRowsAndSpecialValues) {
    auto instance = std::make_shared<NodraInstance>(1);
    const float ln2 = std::log(2.0f);
    const std::vector<ValueCase> cases = {
        // Rows of 1 to 3, 5 to 7 and 9 elements: empty lanes hold the identity.
        {"sum of five ones", ReduceOperation::SUM, {1, 1, 1, 1, 1}, 5, 0},
        {"prod of 2 3 4", ReduceOperation::PROD, {2, 3, 4}, 24, 0},
        {"prod of seven", ReduceOperation::PROD, {2, 3, 4, 0.5f, 2, 1, 0.25f}, 6, 0},
        {"max of negatives", ReduceOperation::MAX, {-5, -6, -7}, -5, 0},
        {"max of nine negatives",
         ReduceOperation::MAX,
         {-9, -8, -7, -6, -5, -6, -7, -8, -9},
         -5,
         0},
        {"min of positives", ReduceOperation::MIN, {5, 6, 7}, 5, 0},
        {"min of six", ReduceOperation::MIN, {5, 6, 7, 8, 9, 10}, 5, 0},
        {"mean of 1 2 4", ReduceOperation::MEAN, {1, 2, 4}, 7.0f / 3.0f, 3e-7},
        {"l1", ReduceOperation::L1, {-3, 4}, 7, 0},
        {"l1 of -0", ReduceOperation::L1, {-0.0f}, 0, 0},
        {"l2", ReduceOperation::L2, {3, 4}, 5, 0},
        {"l2 of zeros", ReduceOperation::L2, {0, 0, 0}, 0, 0},
        {"sumsq", ReduceOperation::SUMSQ, {3, 4}, 25, 0},
        {"logsumexp of five zeros",
         ReduceOperation::LOGSUMEXP,
         {0, 0, 0, 0, 0},
         std::log(5.0f),
         2e-5},
        {"logsumexp of one zero", ReduceOperation::LOGSUMEXP, {0}, 0, 2e-5},
        // Infinities and NaN.
        {"max of -inf", ReduceOperation::MAX, {-kInf, -kInf}, -kInf, 0},
        {"min of +inf", ReduceOperation::MIN, {kInf, kInf}, kInf, 0},
        {"max with NaN first", ReduceOperation::MAX, {kNaN, 1, 2}, kNaN, 0},
        {"max with NaN inside", ReduceOperation::MAX, {1, kNaN, 2}, kNaN, 0},
        {"min with NaN last", ReduceOperation::MIN, {2, 1, kNaN}, kNaN, 0},
        {"min with NaN in a long row",
         ReduceOperation::MIN,
         {2, 1, 3, 4, 5, 6, 7, 8, 9, kNaN, 1, 1},
         kNaN,
         0},
        {"sum with +inf", ReduceOperation::SUM, {1, kInf, 2}, kInf, 0},
        {"sum of +inf and -inf", ReduceOperation::SUM, {kInf, -kInf}, kNaN, 0},
        {"prod overflows", ReduceOperation::PROD, {1e30f, 1e30f}, kInf, 0},
        // Logarithms of sums that are not positive finite numbers.
        {"logsum of zero", ReduceOperation::LOGSUM, {0}, -kInf, 0},
        {"logsum of a negative sum", ReduceOperation::LOGSUM, {1, -2}, kNaN, 0},
        {"logsum of NaN", ReduceOperation::LOGSUM, {kNaN}, kNaN, 0},
        {"logsum of an infinite sum", ReduceOperation::LOGSUM, {3e38f, 3e38f}, kInf, 0},
        {"logsum of 2", ReduceOperation::LOGSUM, {2}, ln2, 2e-5},
        // The maximum is taken out first, so large elements stay finite.
        {"logsumexp of 100 100", ReduceOperation::LOGSUMEXP, {100, 100}, 100 + ln2, 2e-5},
        {"logsumexp of 1000", ReduceOperation::LOGSUMEXP, {1000}, 1000, 1e-4},
        {"logsumexp of 1000 -1000", ReduceOperation::LOGSUMEXP, {1000, -1000}, 1000, 1e-4},
        {"logsumexp of -1000 -1000", ReduceOperation::LOGSUMEXP, {-1000, -1000}, -1000 + ln2, 1e-4},
        {"logsumexp of 88 89 90",
         ReduceOperation::LOGSUMEXP,
         {88, 89, 90},
         static_cast<float>(90 + std::log(1 + std::exp(-1.0) + std::exp(-2.0))),
         3e-5},
        {"logsumexp with +inf", ReduceOperation::LOGSUMEXP, {1, kInf}, kInf, 0},
        {"logsumexp of -inf", ReduceOperation::LOGSUMEXP, {-kInf, -kInf}, -kInf, 0},
        {"logsumexp with -inf", ReduceOperation::LOGSUMEXP, {-kInf, 0}, 0, 2e-5},
        {"logsumexp with NaN", ReduceOperation::LOGSUMEXP, {1, kNaN, kInf}, kNaN, 0},
    };
    for (const Core& core : admittedCores()) {
        for (const ValueCase& v : cases) checkBothLayouts(core, v, instance);
    }
}

// A reduced axis of size 0: every output is the reduction of nothing.
TEST(ReduceValues, EmptyReductionGivesTheIdentityThroughTheFinalStep) {
    auto instance = std::make_shared<NodraInstance>(1);
    const struct {
        int32_t code;
        float want;
    } cases[] = {{ReduceOperation::MIN, kInf},     {ReduceOperation::MAX, -kInf},
                 {ReduceOperation::MEAN, kNaN},    {ReduceOperation::PROD, 1},
                 {ReduceOperation::SUM, 0},        {ReduceOperation::SUMSQ, 0},
                 {ReduceOperation::L1, 0},         {ReduceOperation::L2, 0},
                 {ReduceOperation::LOGSUM, -kInf}, {ReduceOperation::LOGSUMEXP, -kInf}};
    for (const Core& core : admittedCores()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(core.name) + " code " + std::to_string(c.code));
            const std::vector<float> got = runReduce(core, c.code, 0b010, {3, 0, 2}, {}, instance);
            ASSERT_EQ(got.size(), 6u);
            for (float g : got) expectSame(g, c.want, 0);
        }
    }
}

}  // namespace
}  // namespace reduce_values_test
}  // namespace nodra::test::reduce
