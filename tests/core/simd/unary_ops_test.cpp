// The element operations of the unary and cast layer: exact values, the special
// cases of each operation, and the integer conversions with their wrap, overflow
// and NaN values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/simd/unary_ops.h"

namespace unary_ops_test {
namespace {

namespace ops = nodra::core::simd::unary;

// The cast tables use this for a source value outside any integer range, besides its use as a
// result.
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copies the representation, so two floats compare equal here only when they have the same 32
// bits. 0.0f and -0.0f are equal under == but give 0x00000000 and 0x80000000 here, which is how
// the tables can demand a particular sign of zero.
uint32_t bitsOf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

// Integer operations use this row too: their input and result travel as floats. An expected value
// is therefore the float nearest to the integer result, so a uint32 result of 4294967295 is
// written as 4294967296.0f.
struct Case {
    std::string name;
    std::function<float(float)> op;
    float input;
    float expected;  // compared bit for bit (NaN: any NaN)
};

// Hides the operation's type behind one signature, so operations of different types can share a
// table. A new Op is built for each call, so Op must be default constructible and cannot carry
// state from one element to the next.
template <typename Op>
std::function<float(float)> fn() {
    return [](float x) { return Op()(x); };
}

// The mismatches are non-fatal, so one run reports each failing row of a table. Name and input
// identify the row, since several rows share a name.
void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const float got = c.op(c.input);
        // NaN has many bit patterns, so a bit comparison could reject a correct result; only being
        // NaN counts. This has to be decided before the exact comparison below.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << c.name << "(" << c.input << ") = " << got;
        } else {
            EXPECT_EQ(bitsOf(got), bitsOf(c.expected))
                << c.name << "(" << c.input << ") = " << got << ", expected " << c.expected;
        }
    }
}

// Round sends ties to the even neighbour: 2.5 gives 2 and 3.5 gives 4. It keeps the sign of a zero
// result, so -0.5 gives -0.0. The row 16777215 (2^24 - 1) catches rounding done by adding 0.5 and
// taking the floor: the sum is a tie in float and becomes 16777216.
TEST(UnaryOps, FloatingOperationsKeepTheirSpecialValues) {
    // Sign and Not differ from Round and Neg around zero and NaN: Sign turns both -0.0 and NaN
    // into +0.0, and Not treats NaN as a true value, giving 0. Sign has no tolerance, so 1e-30
    // still gives 1. For IsInf, 3.4e38 is large but still finite.
    expectCases({
        {"Round", fn<ops::Round>(), 2.5f, 2.0f},
        {"Round", fn<ops::Round>(), -2.5f, -2.0f},
        {"Round", fn<ops::Round>(), 3.5f, 4.0f},
        {"Round", fn<ops::Round>(), 0.5f, 0.0f},
        {"Round", fn<ops::Round>(), 1.5f, 2.0f},
        {"Round", fn<ops::Round>(), -0.5f, -0.0f},
        {"Round", fn<ops::Round>(), 2.6f, 3.0f},
        {"Round", fn<ops::Round>(), 16777215.0f, 16777215.0f},
        {"Round", fn<ops::Round>(), kInf, kInf},
        {"Round", fn<ops::Round>(), kNaN, kNaN},
        {"Floor", fn<ops::Floor>(), -1.5f, -2.0f},
        {"Ceil", fn<ops::Ceil>(), -1.5f, -1.0f},
        {"Reciprocal", fn<ops::Reciprocal>(), 4.0f, 0.25f},
        {"Reciprocal", fn<ops::Reciprocal>(), 0.0f, kInf},
        {"Reciprocal", fn<ops::Reciprocal>(), -0.0f, -kInf},
        {"Abs", fn<ops::Abs>(), -0.0f, 0.0f},
        {"Abs", fn<ops::Abs>(), -3.0f, 3.0f},
        {"Abs", fn<ops::Abs>(), -kInf, kInf},
        {"Abs", fn<ops::Abs>(), kNaN, kNaN},
        {"Neg", fn<ops::Neg>(), 0.0f, -0.0f},
        {"Neg", fn<ops::Neg>(), -2.0f, 2.0f},
        {"Sign", fn<ops::Sign>(), -0.0f, 0.0f},
        {"Sign", fn<ops::Sign>(), kNaN, 0.0f},
        {"Sign", fn<ops::Sign>(), -3.0f, -1.0f},
        {"Sign", fn<ops::Sign>(), 1e-30f, 1.0f},
        {"Not", fn<ops::Not>(), -0.0f, 1.0f},
        {"Not", fn<ops::Not>(), kNaN, 0.0f},
        {"Not", fn<ops::Not>(), 1.0f, 0.0f},
        {"IsInf", fn<ops::IsInf>(), -kInf, 1.0f},
        {"IsInf", fn<ops::IsInf>(), kInf, 1.0f},
        {"IsInf", fn<ops::IsInf>(), kNaN, 0.0f},
        {"IsInf", fn<ops::IsInf>(), 3.4e38f, 0.0f},
        {"IsNaN", fn<ops::IsNaN>(), kInf, 0.0f},
        {"IsNaN", fn<ops::IsNaN>(), kNaN, 1.0f},
        {"Acos", fn<ops::Acos>(), 2.0f, kNaN},
        {"Atanh", fn<ops::Atanh>(), 1.0f, kInf},
        {"Acosh", fn<ops::Acosh>(), 1.0f, 0.0f},
    });
}

TEST(UnaryOps, MathFunctionsMatchDoublePrecision) {
    struct Fn {
        std::string name;
        std::function<float(float)> op;
        // A plain function pointer is enough because the lambdas capture nothing. Their double
        // parameter selects the double overload of the std function, which makes the reference
        // more precise than the float under test.
        double (*reference)(double);
        float lo, hi;
    };
    // The ranges stay where the reference is finite: Tan stops short of pi/2 (about 1.5708), Atanh
    // short of its pole at 1, Reciprocal starts above 0 and Acosh at 1, the lowest argument it
    // accepts.
    const std::vector<Fn> fns = {
        {"Tan", fn<ops::Tan>(), [](double x) { return std::tan(x); }, -1.5f, 1.5f},
        {"Cosh", fn<ops::Cosh>(), [](double x) { return std::cosh(x); }, -10.0f, 10.0f},
        {"Sinh", fn<ops::Sinh>(), [](double x) { return std::sinh(x); }, -10.0f, 10.0f},
        {"Acos", fn<ops::Acos>(), [](double x) { return std::acos(x); }, -1.0f, 1.0f},
        {"Asin", fn<ops::Asin>(), [](double x) { return std::asin(x); }, -1.0f, 1.0f},
        {"Atan", fn<ops::Atan>(), [](double x) { return std::atan(x); }, -50.0f, 50.0f},
        {"Acosh", fn<ops::Acosh>(), [](double x) { return std::acosh(x); }, 1.0f, 100.0f},
        {"Asinh", fn<ops::Asinh>(), [](double x) { return std::asinh(x); }, -100.0f, 100.0f},
        {"Atanh", fn<ops::Atanh>(), [](double x) { return std::atanh(x); }, -0.99f, 0.99f},
        {"Floor", fn<ops::Floor>(), [](double x) { return std::floor(x); }, -100.0f, 100.0f},
        {"Ceil", fn<ops::Ceil>(), [](double x) { return std::ceil(x); }, -100.0f, 100.0f},
        {"Reciprocal", fn<ops::Reciprocal>(), [](double x) { return 1.0 / x; }, 0.01f, 100.0f},
    };
    for (const Fn& f : fns) {
        for (int i = 0; i <= 200; ++i) {
            // 201 evenly spaced points, both ends included. x is rounded to float once and then
            // handed to both sides, so the rounding of the sample point does not count as an error
            // of the operation.
            const float x = f.lo + (f.hi - f.lo) * static_cast<float>(i) / 200.0f;
            const double want = f.reference(x);
            const double got = f.op(x);
            // Absolute tolerance for results up to 1 in magnitude, relative above that. Cosh(10)
            // is about 11013, so it may be off by about 0.0044, while results near zero are still
            // held to 4e-7.
            EXPECT_NEAR(got, want, 4e-7 * std::max(1.0, std::fabs(want)))
                << f.name << "(" << x << ")";
        }
    }
}

// Types of 8 and 16 bits truncate toward zero and then wrap: 300.7 becomes 300 and 300 - 256 = 44
// as uint8, and -129 + 256 = 127 as int8. uint32 wraps as well: 5e9 - 4294967296 = 705032704.
TEST(UnaryOps, FloatToIntegerConversionsFollowTheWrapTable) {
    // int32 and int64 do not wrap: NaN and values out of range give the type's minimum, so 3e9
    // becomes -2147483648. For uint64 those inputs give 2^63, yet -1 wraps to 2^64 - 1. bool tests
    // for nonzero without truncating first, so 0.25 and NaN give 1.
    expectCases({
        {"uint8", fn<ops::Cast<float, uint8_t>>(), 300.7f, 44.0f},
        {"uint8", fn<ops::Cast<float, uint8_t>>(), -1.5f, 255.0f},
        {"uint8", fn<ops::Cast<float, uint8_t>>(), kNaN, 0.0f},
        {"uint8", fn<ops::Cast<float, uint8_t>>(), 255.9f, 255.0f},
        {"int8", fn<ops::Cast<float, int8_t>>(), 200.0f, -56.0f},
        {"int8", fn<ops::Cast<float, int8_t>>(), -128.0f, -128.0f},
        {"int8", fn<ops::Cast<float, int8_t>>(), -129.0f, 127.0f},
        {"int16", fn<ops::Cast<float, int16_t>>(), 40000.0f, -25536.0f},
        {"uint16", fn<ops::Cast<float, uint16_t>>(), -1.0f, 65535.0f},
        {"int32", fn<ops::Cast<float, int32_t>>(), kNaN, -2147483648.0f},
        {"int32", fn<ops::Cast<float, int32_t>>(), 3e9f, -2147483648.0f},
        {"int32", fn<ops::Cast<float, int32_t>>(), -2.9f, -2.0f},
        {"int32", fn<ops::Cast<float, int32_t>>(), -kInf, -2147483648.0f},
        {"int32", fn<ops::Cast<float, int32_t>>(), 2147483520.0f, 2147483520.0f},
        {"uint32", fn<ops::Cast<float, uint32_t>>(), 5e9f, 705032704.0f},
        {"uint32", fn<ops::Cast<float, uint32_t>>(), -1.0f, 4294967296.0f},
        {"uint32", fn<ops::Cast<float, uint32_t>>(), kNaN, 0.0f},
        {"int64", fn<ops::Cast<float, int64_t>>(), kNaN, -9223372036854775808.0f},
        {"int64", fn<ops::Cast<float, int64_t>>(), 1e19f, -9223372036854775808.0f},
        {"int64", fn<ops::Cast<float, int64_t>>(), -1e18f, -1e18f},
        {"uint64", fn<ops::Cast<float, uint64_t>>(), -1.0f, 18446744073709551616.0f},
        {"uint64", fn<ops::Cast<float, uint64_t>>(), kNaN, 9223372036854775808.0f},
        {"uint64", fn<ops::Cast<float, uint64_t>>(), 2e19f, 9223372036854775808.0f},
        {"uint64", fn<ops::Cast<float, uint64_t>>(), kInf, 9223372036854775808.0f},
        {"uint64", fn<ops::Cast<float, uint64_t>>(), 1.5e19f, 1.5e19f},
        {"bool", fn<ops::Cast<float, bool>>(), kNaN, 1.0f},
        {"bool", fn<ops::Cast<float, bool>>(), -0.0f, 0.0f},
        {"bool", fn<ops::Cast<float, bool>>(), 0.25f, 1.0f},
    });
}

// The source type decides the rule. 3e9 cast from float to int32 gives the minimum, but as a
// uint32 source it wraps to 3e9 - 4294967296 = -1294967296. Signed sources are sign-extended, so
// int16 -1 becomes 2^64 - 1 as uint64. Abs and Neg of a signed minimum return it unchanged,
// because its positive counterpart does not fit.
TEST(UnaryOps, IntegerSourcesConvertInIntegerArithmetic) {
    expectCases({
        // 5e9 is an int64 value: it wraps to int32 instead of overflowing.
        {"int64->int32", fn<ops::Cast<int64_t, int32_t>>(), 5e9f, 705032704.0f},
        {"int64->int32", fn<ops::Cast<int64_t, int32_t>>(), 4294967296.0f, 0.0f},
        {"uint32->int32", fn<ops::Cast<uint32_t, int32_t>>(), 3e9f, -1294967296.0f},
        {"int32->uint8", fn<ops::Cast<int32_t, uint8_t>>(), 300.0f, 44.0f},
        {"int8->uint8", fn<ops::Cast<int8_t, uint8_t>>(), -1.0f, 255.0f},
        {"int16->uint64", fn<ops::Cast<int16_t, uint64_t>>(), -1.0f, 18446744073709551616.0f},
        {"uint8->int8", fn<ops::Cast<uint8_t, int8_t>>(), 200.0f, -56.0f},
        {"bool->int32", fn<ops::Cast<bool, int32_t>>(), 1.0f, 1.0f},
        {"int64->bool", fn<ops::Cast<int64_t, bool>>(), 0.0f, 0.0f},
        {"int64->bool", fn<ops::Cast<int64_t, bool>>(), -7.0f, 1.0f},
        // int32 values above 2^24 that a float holds stay exact.
        {"int32 abs", fn<ops::IntegerAbs<int32_t>>(), -1073741824.0f, 1073741824.0f},
        {"int32 abs", fn<ops::IntegerAbs<int32_t>>(), -2147483648.0f, -2147483648.0f},
        {"int8 abs", fn<ops::IntegerAbs<int8_t>>(), -128.0f, -128.0f},
        {"uint8 abs", fn<ops::IntegerAbs<uint8_t>>(), 200.0f, 200.0f},
        {"int64 neg", fn<ops::IntegerNeg<int64_t>>(), 1099511627776.0f, -1099511627776.0f},
        {"int32 neg", fn<ops::IntegerNeg<int32_t>>(), 0.0f, 0.0f},  // no negative zero
        {"int32 neg", fn<ops::IntegerNeg<int32_t>>(), -2147483648.0f, -2147483648.0f},
        {"int16 neg", fn<ops::IntegerNeg<int16_t>>(), 7.0f, -7.0f},
    });
}

// The float goes through the integer type before the complement: 256.9 as uint8 is 256, wraps to 0
// and complements to 255; 200 as int8 is -56 and gives 55. NaN as int32 is the minimum, whose
// complement 2147483647 reads back as the float 2147483648.
TEST(UnaryOps, BitwiseNotComplementsInTheInputType) {
    expectCases({
        {"int32", fn<ops::BitwiseNot<int32_t>>(), 5.0f, -6.0f},
        {"uint8", fn<ops::BitwiseNot<uint8_t>>(), 5.0f, 250.0f},
        {"uint8", fn<ops::BitwiseNot<uint8_t>>(), 256.9f, 255.0f},
        {"int8", fn<ops::BitwiseNot<int8_t>>(), 200.0f, 55.0f},
        {"uint16", fn<ops::BitwiseNot<uint16_t>>(), 0.0f, 65535.0f},
        {"int16", fn<ops::BitwiseNot<int16_t>>(), -1.0f, 0.0f},
        {"int64", fn<ops::BitwiseNot<int64_t>>(), 0.0f, -1.0f},
        {"uint32", fn<ops::BitwiseNot<uint32_t>>(), 0.0f, 4294967296.0f},
        {"uint64", fn<ops::BitwiseNot<uint64_t>>(), 0.0f, 18446744073709551616.0f},
        {"int32", fn<ops::BitwiseNot<int32_t>>(), kNaN, 2147483648.0f},
    });
}

TEST(UnaryOps, WrapAndConversionHelpersAreExactAtTheLimits) {
    // Only the low bits of the target width count, read as two's complement: 0x80 is -128, and
    // 0x17f keeps 0x7f, which is 127.
    EXPECT_EQ(ops::wrapTo<int8_t>(0x80), -128);
    EXPECT_EQ(ops::wrapTo<int8_t>(0x17f), 127);
    EXPECT_EQ(ops::wrapTo<int64_t>(uint64_t{1} << 63), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ops::wrapTo<int64_t>(~uint64_t{0}), -1);
    // A signed value is sign-extended to 64 bits, so wrapTo can later cut it to any width and
    // still get the right value.
    EXPECT_EQ(ops::toBits<int8_t>(-1), ~uint64_t{0});
    // 2^63 is the first value that no longer fits int64, so a conversion through the signed type
    // alone would fail here.
    EXPECT_EQ(ops::truncToUint64(9223372036854775808.0f), uint64_t{1} << 63);
    // Floats between 2^63 and 2^64 are 2^40 apart; this integer is the exact value of the float
    // nearest to 1.5e19.
    EXPECT_EQ(ops::truncToUint64(1.5e19f), uint64_t{15000000520515485696u});
    EXPECT_EQ(ops::truncToInt64(-9223372036854775808.0f), std::numeric_limits<int64_t>::min());
    // Values above 2^63 round to the nearest float with the sticky bit kept.
    EXPECT_EQ(ops::toFloat(~uint64_t{0}), 18446744073709551616.0f);
    // 2^63 + 2^39 lies exactly between two floats and would go to the even one, 2^63. The extra 1
    // puts it above the middle, so the result must be 2^63 + 2^40. Dropping that lowest bit on the
    // way would round down instead.
    EXPECT_EQ(ops::toFloat((uint64_t{1} << 63) + (uint64_t{1} << 39) + 1),
              9223373136366403584.0f);
}

}  // namespace
}  // namespace unary_ops_test
