// The element loops of the comparison, logical, Mod, integer Div, BitShift and
// bitwise operations: element results by a table, and the flat, strided and split
// walks checked against a plain reference walk over the broadcast index.
#include "core/tensor_op/eltwise_broadcast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "util/shape.h"
#include "support/split_probe.h"

namespace eltwise_broadcast_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::core::tensor_op::buildStridedLoopPlan;
using nodra::core::tensor_op::eltwise_broadcast::applyElement;
using nodra::core::tensor_op::eltwise_broadcast::dispatch;
using nodra::core::tensor_op::eltwise_broadcast::flatKernel;
using nodra::core::tensor_op::eltwise_broadcast::hasKernel;
using nodra::core::tensor_op::eltwise_broadcast::Operation;
using nodra::core::tensor_op::eltwise_broadcast::shiftMaskFor;
using nodra::core::tensor_op::eltwise_broadcast::stridedKernel;

// Used both as an operand and as the mark in ElementCase::expected that asks for a NaN result.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Operands and results are floats whatever the datatype, so large integers are subject to float
// rounding. For instance -4294967296 | 1 is -4294967295, which as a float is -4294967296 again,
// and the expected literal rounds in the same way.
struct ElementCase {
    const char* what;
    Operation op;
    int32_t datatype;
    float a;
    float b;
    float expected;  // NaN: expect NaN
};

TEST(EltwiseBroadcastElement, ReferenceTable) {
    // Some rows worked out: 200 << 1 is 400, and its low 8 bits are 144. For 0x8001 << 1 the
    // result is 0x10002, which leaves 2 in 16 bits. The remainder of -7 by 3 is -1, and moving it
    // to the divisor's sign gives -1 + 3 = 2. Dividing the smallest int64 by -1 has no
    // representable quotient and is undefined in plain C++, so the table pins the result to 0, as
    // it does for a zero divisor.
    const ElementCase cases[] = {
        // Comparisons: NaN is never ordered or equal; +0 equals -0.
        {"equal", Operation::Equal, 1, 2.0f, 2.0f, 1},
        {"equal +0 -0", Operation::Equal, 1, 0.0f, -0.0f, 1},
        {"equal NaN", Operation::Equal, 1, kNan, kNan, 0},
        {"less", Operation::Less, 1, 1.0f, 2.0f, 1},
        {"less NaN", Operation::Less, 1, kNan, 2.0f, 0},
        {"greater", Operation::Greater, 1, 3.0f, 2.0f, 1},
        {"greater NaN", Operation::Greater, 1, 3.0f, kNan, 0},
        {"greater_equal tie", Operation::GreaterOrEqual, 1, 2.0f, 2.0f, 1},
        {"greater_equal NaN", Operation::GreaterOrEqual, 1, kNan, 2.0f, 0},
        {"less_equal", Operation::LessOrEqual, 1, 3.0f, 2.0f, 0},
        {"less_equal NaN", Operation::LessOrEqual, 1, 2.0f, kNan, 0},
        // Logical: a value is true beyond the single-precision epsilon.
        {"and 1e-8 is false", Operation::And, 9, 1e-8f, 1.0f, 0},
        {"and -eps is false", Operation::And, 9, -1.1920929e-7f, 1.0f, 0},
        {"and 2e-7 is true", Operation::And, 9, 2e-7f, -1.0f, 1},
        {"or NaN 0", Operation::Or, 9, kNan, 0.0f, 0},
        {"or", Operation::Or, 9, 0.0f, 1.0f, 1},
        {"xor same", Operation::Xor, 9, 1.0f, 1.0f, 0},
        {"xor differ", Operation::Xor, 9, 0.0f, 1.0f, 1},
        // Integer Mod takes the sign of the divisor.
        {"mod 7 3", Operation::Mod, 6, 7, 3, 1},
        {"mod -7 3", Operation::Mod, 6, -7, 3, 2},
        {"mod 7 -3", Operation::Mod, 6, 7, -3, -2},
        {"mod -7 -3", Operation::Mod, 6, -7, -3, -1},
        {"mod 6 -3", Operation::Mod, 6, 6, -3, 0},
        {"mod -50000 60000", Operation::Mod, 6, -50000, 60000, 10000},
        {"mod by zero", Operation::Mod, 6, 5, 0, 0},
        {"mod INT_MIN by -1", Operation::Mod, 7, -9223372036854775808.0f, -1, 0},
        {"mod beyond int32", Operation::Mod, 7, 1099511627776.0f, 3, 1},  // 2^40 mod 3
        // Fmod takes the sign of the dividend.
        {"fmod 7.5 2", Operation::Fmod, 1, 7.5f, 2, 1.5f},
        {"fmod -7.5 2", Operation::Fmod, 1, -7.5f, 2, -1.5f},
        {"fmod 7.5 -2", Operation::Fmod, 1, 7.5f, -2, 1.5f},
        {"fmod by zero", Operation::Fmod, 1, 7.5f, 0, kNan},
        {"integer fmod -7 3", Operation::FmodInteger, 6, -7, 3, -1},
        {"integer fmod by zero", Operation::FmodInteger, 6, 7, 0, 0},
        // Integer Div truncates toward zero.
        {"div 7 2", Operation::IntegerDiv, 7, 7, 2, 3},
        {"div -7 2", Operation::IntegerDiv, 7, -7, 2, -3},
        {"div 7 -2", Operation::IntegerDiv, 7, 7, -2, -3},
        {"div by zero", Operation::IntegerDiv, 7, 7, 0, 0},
        {"div INT64_MIN by -1", Operation::IntegerDiv, 7, -9223372036854775808.0f, -1, 0},
        {"div NaN", Operation::IntegerDiv, 7, kNan, 2, 0},
        {"div inf saturates", Operation::IntegerDiv, 7, kInf, 9223372036854775807.0f, 1},
        // Shifts: the left shift keeps the type's bits; counts 64 and above, and negative
        // ones, give 0.
        {"left 200 1 uint8", Operation::BitShiftLeft, 2, 200, 1, 144},
        {"left 1 8 uint8", Operation::BitShiftLeft, 2, 1, 8, 0},
        {"left 1 64 uint8", Operation::BitShiftLeft, 2, 1, 64, 0},
        {"left 1 -1", Operation::BitShiftLeft, 13, 1, -1, 0},
        {"left int32 mask 0", Operation::BitShiftLeft, 6, 3, 1, 0},
        {"left uint16", Operation::BitShiftLeft, 4, 0x8001, 1, 2},
        {"left uint32", Operation::BitShiftLeft, 12, 3, 31, 2147483648.0f},
        {"left uint64", Operation::BitShiftLeft, 13, 1, 63, 9223372036854775808.0f},
        {"right 200 3", Operation::BitShiftRight, 2, 200, 3, 25},
        {"right 5 64", Operation::BitShiftRight, 2, 5, 64, 0},
        {"right 5 -2", Operation::BitShiftRight, 2, 5, -2, 0},
        {"right 2^63 keeps unsigned", Operation::BitShiftRight, 13, 9223372036854775808.0f, 62, 2},
        // Bitwise operations in the element type's bits.
        {"and int8 -1 15", Operation::BitwiseAnd, 3, -1, 15, 15},
        {"or int8 -128 1", Operation::BitwiseOr, 3, -128, 1, -127},
        {"xor uint8 255 15", Operation::BitwiseXor, 2, 255, 15, 240},
        {"int8 200 is -56", Operation::BitwiseOr, 3, 200, 0, -56},
        {"uint8 -1 is 255", Operation::BitwiseAnd, 2, -1, 255, 255},
        {"int16", Operation::BitwiseXor, 5, -1, 0x00FF, -256},
        {"uint16", Operation::BitwiseAnd, 4, 70000, 0xFFFF, 70000 - 65536},
        {"int32", Operation::BitwiseAnd, 6, -8, 12, 8},
        {"uint32 of -1", Operation::BitwiseAnd, 12, -1, -1, 4294967295.0f},
        {"int64", Operation::BitwiseOr, 7, -4294967296.0f, 1, -4294967295.0f},
        {"uint64 high bit", Operation::BitwiseAnd, 13, 9223372036854775808.0f, -1,
         9223372036854775808.0f},
        {"int32 NaN is 0", Operation::BitwiseOr, 6, kNan, 4, 4},
        {"int32 saturates", Operation::BitwiseAnd, 6, 1e20f, -1, 2147483647.0f},
    };
    for (const ElementCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The mask is looked up by datatype, so the shift rows also depend on shiftMaskFor(). For
        // a type whose mask is 0, such as 6, a left shift gives 0: the table expects 0 for 3 << 1.
        const float got = applyElement(c.op, c.datatype, c.a, c.b, shiftMaskFor(c.datatype));
        // A NaN is unequal to itself, so EXPECT_EQ could not confirm it and these rows need a test
        // of their own.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(EltwiseBroadcastElement, KernelsByType) {
    // The datatypes that have bitwise kernels. The list matters for the walk tests below as well:
    // they run the bitwise operations on types taken from it, since other types would leave the
    // result unwritten.
    const int32_t integers[] = {2, 3, 4, 5, 6, 7, 12, 13};
    for (Operation op : {Operation::BitwiseAnd, Operation::BitwiseOr, Operation::BitwiseXor}) {
        for (int32_t type : integers) EXPECT_TRUE(hasKernel(op, type)) << type;
        for (int32_t type : {0, 1, 9, 10, 11, 16}) EXPECT_FALSE(hasKernel(op, type)) << type;
    }
    EXPECT_TRUE(hasKernel(Operation::Equal, 1));
    EXPECT_TRUE(hasKernel(Operation::Mod, 7));
    EXPECT_EQ(shiftMaskFor(2), 0xFFu);
    EXPECT_EQ(shiftMaskFor(4), 0xFFFFu);
    EXPECT_EQ(shiftMaskFor(12), 0xFFFFFFFFu);
    EXPECT_EQ(shiftMaskFor(13), ~uint64_t{0});
    // Types 6 and 3 get an empty mask, which clears the bits of a left shift altogether, unlike
    // types 2, 4, 12 and 13 above.
    EXPECT_EQ(shiftMaskFor(6), 0u);
    EXPECT_EQ(shiftMaskFor(3), 0u);
}

// ---- walks

std::vector<float> randomValues(size_t n, uint32_t seed, bool small) {
    // A fixed seed repeats the same values within a build, so a failure can be reproduced. Callers
    // use different seeds for the two operands to keep them from being equal.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> ints(-9, 9);
    std::vector<float> values(n);
    // With small set, the values are whole numbers from -9 to 9; otherwise they are halves from
    // -4.5 to 4.5. Both ranges include zero and negative numbers, so zero divisors and negative
    // shift counts can turn up in the walks.
    for (float& v : values) v = small ? static_cast<float>(ints(rng)) : static_cast<float>(ints(rng)) * 0.5f;
    return values;
}

// The broadcast reference: for each result index, the operand elements at the
// right-aligned index with size-1 axes pinned to 0, each combined by applyElement.
std::vector<float> reference(Operation op, int32_t type, const Shape& out, const Shape& a,
                             const std::vector<float>& av, const Shape& b,
                             const std::vector<float>& bv) {
    // A rank-0 result counts as one element here, and the callers size their buffers by the same
    // rule.
    const uint64_t n = out.rank() == 0 ? 1 : out.elementCount();
    std::vector<float> result(n);
    auto offset = [&](const Shape& s, const std::vector<uint32_t>& index) {
        uint64_t off = 0;
        // Right alignment: axis k of the operand matches axis k + shift of the result. The
        // operand's rank must not exceed the result's, or the unsigned difference wraps.
        const size_t shift = out.rank() - s.rank();
        for (size_t k = 0; k < s.rank(); ++k) {
            const uint32_t i = s.dims()[k] == 1 ? 0 : index[k + shift];
            // Builds the dense row-major offset axis by axis from the dimensions, without using
            // the shape's strides. For an operand (3, 1) at result index (2, 3) it goes 0 * 3 + 2
            // = 2, then 2 * 1 + 0 = 2.
            off = off * s.dims()[k] + i;
        }
        return off;
    };
    std::vector<uint32_t> index(out.rank(), 0);
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t r = i;
        // Splits the flat position into an index, last axis first. With a result of (3, 4),
        // position 7 gives 7 % 4 = 3 and 7 / 4 = 1, hence index (1, 3). The test k-- > 0 lets an
        // unsigned k end at axis 0, and for rank 0 the body is skipped, which leaves both operand
        // offsets at 0.
        for (size_t k = out.rank(); k-- > 0;) {
            index[k] = static_cast<uint32_t>(r % out.dims()[k]);
            r /= out.dims()[k];
        }
        result[i] = applyElement(op, type, av[offset(a, index)], bv[offset(b, index)],
                                 shiftMaskFor(type));
    }
    return result;
}

// Holds the operand shapes alone; the tests derive the result shape with Shape::broadcast().
struct WalkCase {
    const char* what;
    Shape a;
    Shape b;
};

// The operations crossed with several datatypes in FlatAndStridedMatchReference. An operation
// missing from this list is not covered by that test.
const Operation kAllOps[] = {
    Operation::Equal,      Operation::Less,          Operation::Greater,
    Operation::GreaterOrEqual, Operation::LessOrEqual, Operation::And,
    Operation::Or,         Operation::Xor,           Operation::Mod,
    Operation::Fmod,       Operation::FmodInteger,   Operation::IntegerDiv,
    Operation::BitShiftLeft, Operation::BitShiftRight, Operation::BitwiseAnd,
    Operation::BitwiseOr,  Operation::BitwiseXor,
};

// The fatal assertions return from this helper and not from the test that calls it, so the
// remaining cases still run after a mismatch.
void expectSame(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Two NaNs at the same position count as equal. If just one side is NaN, the assertion
        // below sees unequal values and fails.
        if (std::isnan(want[i]) && std::isnan(got[i])) continue;
        ASSERT_EQ(got[i], want[i]) << "at " << i;
    }
}

TEST(EltwiseBroadcastWalk, FlatAndStridedMatchReference) {
    const WalkCase cases[] = {
        {"scalars", Shape::makeScalar(), Shape::makeScalar()},
        {"same shape, flat", Shape(4, 5), Shape(4, 5)},
        {"vector against matrix", Shape(4, 5), Shape(5)},
        {"scalar second", Shape(4, 5), Shape::makeScalar()},
        {"scalar first", Shape::makeScalar(), Shape(3, 2)},
        {"column against row", Shape(3, 1), Shape(1, 4)},
        {"row against column", Shape(1, 3), Shape(3, 1)},
        {"middle axis", Shape(2, 1, 5), Shape(2, 3, 5)},
        {"rank 5", Shape(std::vector<uint32_t>{2, 1, 3, 1, 4}), Shape(std::vector<uint32_t>{1, 2, 1, 5, 1})},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Shape out = Shape::broadcast(c.a, c.b);
        const uint64_t n = out.rank() == 0 ? 1 : out.elementCount();
        const auto av = randomValues(c.a.rank() == 0 ? 1 : c.a.elementCount(), 1, true);
        auto bv = randomValues(c.b.rank() == 0 ? 1 : c.b.elementCount(), 2, true);
        for (Operation op : kAllOps) {
            // Integer types for which the bitwise operations have kernels too, so the whole
            // operation list can run without a special case. Type 1 would leave the bitwise
            // results unwritten.
            for (int32_t type : {2, 3, 6, 7}) {
                SCOPED_TRACE(static_cast<int>(op));
                SCOPED_TRACE(type);
                const auto want = reference(op, type, out, c.a, av, c.b, bv);
                // An element that the walk leaves out keeps -99 and is reported as a mismatch.
                std::vector<float> got(n, -99.0f);
                // No instance is passed. Splitting is allowed by the flag, but the largest result
                // here, the rank 5 case, has 2 * 2 * 3 * 5 * 4 = 240 elements and stays far below
                // the threshold.
                dispatch(op, type, got.data(), av.data(), bv.data(), out, c.a, c.b, true, {});
                expectSame(got, want);
            }
        }
    }
}

// A range that starts and ends inside rows writes exactly its elements, equal to
// those of one walk over the whole range.
TEST(EltwiseBroadcastWalk, RangesStartMidRow) {
    const Shape a(3, 1, 7);
    const Shape b(1, 4, 7);
    const Shape out = Shape::broadcast(a, b);
    // Halves instead of whole numbers, so that Fmod has fractional remainders to get right.
    const auto av = randomValues(a.elementCount(), 3, false);
    const auto bv = randomValues(b.elementCount(), 4, false);
    // One plan describes the whole (3, 4, 7) result of 84 elements and is reused for each range
    // below; the range is given to the kernel call, not to the plan.
    const auto plan = buildStridedLoopPlan(true, true, out, a, b);
    const uint64_t n = out.elementCount();
    std::vector<float> whole(n);
    stridedKernel(Operation::Fmod, 1, whole.data(), av.data(), bv.data(), plan, 0, n, 0);
    // Ties the full walk to the reference first, because the partial walks are then compared with
    // it.
    expectSame(whole, reference(Operation::Fmod, 1, out, a, av, b, bv));

    // With rows of 7, position 0 starts the first row, 3 lies inside it, 7 starts the second row,
    // and 30 = 4 * 7 + 2 lies inside the fifth.
    for (uint64_t begin : {uint64_t{0}, uint64_t{3}, uint64_t{7}, uint64_t{30}}) {
        // In turn an empty range, a single element, 11 elements, which must cross a row boundary
        // of 7, and the rest of the result.
        for (uint64_t end : {begin, begin + 1, begin + 11, n}) {
            if (end > n) continue;
            std::vector<float> part(n, -99.0f);
            stridedKernel(Operation::Fmod, 1, part.data(), av.data(), bv.data(), plan, begin, end,
                          0);
            for (uint64_t i = 0; i < n; ++i) {
                if (i >= begin && i < end) {
                    // A zero divisor makes the element NaN, which EXPECT_EQ cannot compare; those
                    // positions were matched for the full walk by expectSame() above.
                    if (!std::isnan(whole[i])) {
                        EXPECT_EQ(part[i], whole[i]) << i;
                    }
                } else {
                    EXPECT_EQ(part[i], -99.0f) << i;
                }
            }
            std::vector<float> flat(n, -99.0f);
            // Both operands are the same array, and no value is less than itself, NaN included.
            // The kernel must therefore write 0 inside the range, and -99 remains outside it.
            flatKernel(Operation::Less, 1, flat.data(), whole.data(), whole.data(), begin, end,
                       0);
            for (uint64_t i = 0; i < n; ++i) {
                EXPECT_EQ(flat[i], i >= begin && i < end ? 0.0f : -99.0f) << i;
            }
        }
    }
}

// 65,535 elements run inline, 65,536 and more are split over the pool; every path
// writes the same values on one and on several threads.
TEST(EltwiseBroadcastWalk, SplitAgreesWithInline) {
    // 255 * 257 is 65,535 and 256 * 256 is 65,536. The last case broadcasts to (3, 2, 70001),
    // 420,006 elements, where pieces of 65,536 do not line up with rows of 70,001, so a piece has
    // to begin in the middle of a row.
    const WalkCase cases[] = {
        {"flat 65535", Shape(255, 257), Shape(255, 257)},
        {"flat 65536", Shape(256, 256), Shape(256, 256)},
        {"strided 65535", Shape(255, 257), Shape(257)},
        {"strided 65536", Shape(256, 256), Shape(256, 1)},
        {"strided odd rows", Shape(3, 1, 70001), Shape(2, 1)},
    };
    for (uint32_t threads : {1u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        for (const WalkCase& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(threads);
            const Shape out = Shape::broadcast(c.a, c.b);
            const auto av = randomValues(c.a.elementCount(), 5, true);
            const auto bv = randomValues(c.b.elementCount(), 6, true);
            // One comparison, one arithmetic and one bitwise operation stand for the rest;
            // FlatAndStridedMatchReference runs the complete list on small shapes.
            for (Operation op : {Operation::GreaterOrEqual, Operation::Mod, Operation::BitwiseXor}) {
                std::vector<float> split(out.elementCount(), -99.0f);
                // The two buffers start from different values, so an element that both calls leave
                // unwritten would still differ between them.
                std::vector<float> inline_(out.elementCount(), -98.0f);
                dispatch(op, 3, split.data(), av.data(), bv.data(), out, c.a, c.b, true, instance);
                dispatch(op, 3, inline_.data(), av.data(), bv.data(), out, c.a, c.b, false,
                         instance);
                expectSame(split, inline_);
                // Comparing with the reference as well catches an error that the split and the
                // inline walk have in common.
                expectSame(split, reference(op, 3, out, c.a, av, c.b, bv));
            }
        }
    }
}

// Only walks of more than 65,535 elements go to the pool, in grains of 65,536: one
// grain still runs on the caller, two grains are spread.
TEST(EltwiseBroadcastWalk, SplitThreshold) {
    auto instance = std::make_shared<NodraInstance>(2);
    // The instance gives out its pool as a weak pointer. The locked pointer is kept for the whole
    // test because the probes below refer to the pool.
    auto pool = instance->getThreadPool().lock();
    ASSERT_TRUE(pool);
    struct Case {
        uint32_t rows;
        uint32_t columns;
        bool parallel;
        bool splits;
    };
    // 257 * 256 = 65,792 is one grain plus 256 elements, enough for a second grain. The last row
    // has 131,072 elements, two full grains, so there the flag alone keeps the work on the caller.
    const Case cases[] = {
        {255, 257, true, false},   // 65,535
        {256, 256, true, false},   // 65,536: one grain
        {257, 256, true, true},    // 65,792: two grains
        {512, 256, false, false},  // not allowed to split
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns);
        for (bool broadcast : {false, true}) {
            const Shape out(c.rows, c.columns);
            // Dropping the row axis from the second operand selects a broadcast over the same
            // number of result elements, so the threshold is checked for equal shapes and for
            // broadcasting ones.
            const Shape b = broadcast ? Shape(c.columns) : out;
            std::vector<float> first(out.elementCount(), 1.0f);
            std::vector<float> second(b.elementCount(), 2.0f);
            std::vector<float> result(out.elementCount(), -1.0f);
            nodra::test::SplitProbe probe(*pool);
            EXPECT_EQ(probe.splits([&] {
                dispatch(Operation::Less, 1, result.data(), first.data(), second.data(), out, out,
                         b, c.parallel, instance);
            }),
                      c.splits);
            // 1 < 2 holds everywhere, so the result must be all ones; the -1 it started from would
            // reveal an element that the split missed.
            EXPECT_EQ(result, std::vector<float>(out.elementCount(), 1.0f));
        }
    }
}

// A type without a kernel leaves the result untouched.
TEST(EltwiseBroadcastWalk, BitwiseOnFloatWritesNothing) {
    std::vector<float> out(4, 7.0f);
    const std::vector<float> a(4, 1.0f);
    // Type 1 has no bitwise kernel, as KernelsByType checks. The call returns without raising, so
    // a caller has to ask hasKernel() if it needs to know.
    dispatch(Operation::BitwiseAnd, 1, out.data(), a.data(), a.data(), Shape(4), Shape(4),
             Shape(4), true, {});
    EXPECT_EQ(out, std::vector<float>(4, 7.0f));
}

}  // namespace
}  // namespace eltwise_broadcast_test
