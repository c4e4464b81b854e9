/*
 * Pins the observable behaviour of Shape by comparing it with literal expected values: sizes,
 * strides, pitches, counts, printed text, and the type and text of the exceptions it throws.
 * Construction and axis queries run as parameterised suites in which one test body serves a whole
 * table, while many of the other tests loop over a local table. Failures mostly go through
 * thrownText, which turns an exception into a string that can be compared exactly. The printed
 * form shows sizes, strides and the unsettled mark but not pitches, so pitches are compared
 * separately. The unsettled state runs through all of this: such a shape has sizes and prints, but
 * refuses to be counted.
 */
#include "util/shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace shape_test {

using nodra::core::DimXYZW;
using nodra::core::Shape;
using namespace nodra::util::exceptions;

namespace {

using U32 = std::vector<uint32_t>;
using U64 = std::vector<uint64_t>;
using I32 = std::vector<int32_t>;
using I64 = std::vector<int64_t>;

// The largest size one axis can hold, and also what a signed -1 becomes when its low 32 bits are
// read as unsigned.
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Runs fn, which must throw E; returns its text.
template <typename E>
std::string thrownText(const std::function<void()>& fn) {
    // A type derived from E is accepted too, because the handler catches by reference. Something
    // not derived from std::exception leaves this function and is reported by the test framework
    // instead.
    try {
        fn();
    } catch (const E& e) {
        return e.text();
    } catch (const std::exception& e) {
        // ADD_FAILURE records the failure and carries on, so the caller receives an empty string
        // and its own comparison normally fails as well.
        ADD_FAILURE() << "unexpected exception type: " << e.what();
        return {};
    }
    // Reached only when fn returned normally, since both handlers return.
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// ---------------------------------------------------------------------------
// Construction

struct ConstructCase {
    const char* name;
    // A factory rather than a finished Shape, so the constructor runs inside the test body and an
    // exception is charged to its own case, not to the building of the table.
    std::function<Shape()> make;
    U32 dims;
    // Each stride is the product of the sizes after its axis, with 1 for the last: (2,3,4) gives
    // 3*4=12, then 4, then 1.
    U64 strides;
    // Equal to the strides except on axes of size 0 or 1, where the pitch is 0. For (2,1,3) the
    // strides are (3,3,1) and the pitches (3,0,1).
    U64 pitches;
    // True for a default shape and for an unsigned list holding a 0. A 0 in a signed list is a
    // real size and leaves the shape settled with no elements.
    bool unsettled;
    // Separates the two settled meanings of rank 0: a scalar counts one element, an empty shape
    // counts none, though their size lists are both empty.
    bool scalar;
    std::optional<uint64_t> count;  // nullopt: the shape is unsettled and refuses counting
    const char* text;
};

// The test framework finds this through argument-dependent lookup, so it must stay in the same
// namespace as ConstructCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ConstructCase& c, std::ostream* os) { *os << c.name; }

std::vector<ConstructCase> constructCases() {
    // The integer lists differ in range handling as well as in the meaning of 0: the int64 list
    // keeps the low 32 bits, so 0x100000005 becomes 5. In the five-argument form the last argument
    // is the rank. Shape(9,8,7,6,2) keeps the trailing (7,6), and rank 6 pads in front with zeros,
    // which gives a settled shape of count 0. At rank 0, four zeros give the empty shape and the
    // case with a 1 gives the scalar.
    return {
        {"Default", [] { return Shape(); }, {}, {}, {}, true, false, std::nullopt,
         "() (stride:())-UNSETTLED"},
        {"EmptyInt32ListIsScalar", [] { return Shape(I32{}); }, {}, {}, {}, false, true, 1,
         "(scalar)"},
        {"EmptyInt64ListIsScalar", [] { return Shape(I64{}); }, {}, {}, {}, false, true, 1,
         "(scalar)"},
        {"EmptyUint32ListIsScalar", [] { return Shape(U32{}); }, {}, {}, {}, false, true, 1,
         "(scalar)"},
        {"EmptyUint64ListIsScalar", [] { return Shape(U64{}); }, {}, {}, {}, false, true, 1,
         "(scalar)"},
        {"MakeScalar", [] { return Shape::makeScalar(); }, {}, {}, {}, false, true, 1, "(scalar)"},
        {"MakeEmpty", [] { return Shape::makeEmpty(); }, {}, {}, {}, false, false, 0,
         "() (stride:())"},
        {"Int32List", [] { return Shape(I32{2, 3, 4}); }, {2, 3, 4}, {12, 4, 1}, {12, 4, 1},
         false, false, 24, "(2,3,4) (stride:(12,4,1))"},
        {"PitchZeroOnUnitAxis", [] { return Shape(I32{2, 1, 3}); }, {2, 1, 3}, {3, 3, 1},
         {3, 0, 1}, false, false, 6, "(2,1,3) (stride:(3,3,1))"},
        {"Int32ZeroIsARealSize", [] { return Shape(I32{1, 0, 3}); }, {1, 0, 3}, {0, 3, 1},
         {0, 0, 1}, false, false, 0, "(1,0,3) (stride:(0,3,1))"},
        {"Int64ZeroIsARealSize", [] { return Shape(I64{1, 0, 3}); }, {1, 0, 3}, {0, 3, 1},
         {0, 0, 1}, false, false, 0, "(1,0,3) (stride:(0,3,1))"},
        {"Uint32ZeroIsUnsettled", [] { return Shape(U32{1, 0, 3}); }, {1, 0, 3}, {0, 3, 1},
         {0, 0, 1}, true, false, std::nullopt, "(1,0,3) (stride:(0,3,1))-UNSETTLED"},
        {"Uint64ZeroIsUnsettled", [] { return Shape(U64{1, 0, 3}); }, {1, 0, 3}, {0, 3, 1},
         {0, 0, 1}, true, false, std::nullopt, "(1,0,3) (stride:(0,3,1))-UNSETTLED"},
        {"Int32NegativeReadUnsigned", [] { return Shape(I32{-1}); }, {kMax32}, {1}, {1}, false,
         false, kMax32, "(4294967295) (stride:(1))"},
        {"Int64TruncatedToLow32Bits", [] { return Shape(I64{0x100000005LL, -1}); },
         {5, kMax32}, {kMax32, 1}, {kMax32, 1}, false, false, 5ull * kMax32,
         "(5,4294967295) (stride:(4294967295,1))"},
        {"Uint64LargestSize", [] { return Shape(U64{2, kMax32}); }, {2, kMax32}, {kMax32, 1},
         {kMax32, 1}, false, false, 2ull * kMax32, "(2,4294967295) (stride:(4294967295,1))"},
        {"X", [] { return Shape(7u); }, {7}, {1}, {1}, false, false, 7, "(7) (stride:(1))"},
        {"UnitX", [] { return Shape(1u); }, {1}, {1}, {0}, false, false, 1, "(1) (stride:(1))"},
        {"YX", [] { return Shape(2, 3); }, {2, 3}, {3, 1}, {3, 1}, false, false, 6,
         "(2,3) (stride:(3,1))"},
        {"ZYX", [] { return Shape(2, 3, 4); }, {2, 3, 4}, {12, 4, 1}, {12, 4, 1}, false, false,
         24, "(2,3,4) (stride:(12,4,1))"},
        {"WZYX", [] { return Shape(1, 2, 3, 4); }, {1, 2, 3, 4}, {24, 12, 4, 1}, {0, 12, 4, 1},
         false, false, 24, "(1,2,3,4) (stride:(24,12,4,1))"},
        {"WZYXZeroIsSettled", [] { return Shape(2, 0, 3, 4); }, {2, 0, 3, 4}, {0, 12, 4, 1},
         {0, 0, 4, 1}, false, false, 0, "(2,0,3,4) (stride:(0,12,4,1))"},
        {"WithRank1", [] { return Shape(9, 8, 7, 6, 1); }, {6}, {1}, {1}, false, false, 6,
         "(6) (stride:(1))"},
        {"WithRank2", [] { return Shape(9, 8, 7, 6, 2); }, {7, 6}, {6, 1}, {6, 1}, false, false,
         42, "(7,6) (stride:(6,1))"},
        {"WithRank3", [] { return Shape(9, 8, 7, 6, 3); }, {8, 7, 6}, {42, 6, 1}, {42, 6, 1},
         false, false, 336, "(8,7,6) (stride:(42,6,1))"},
        {"WithRank4", [] { return Shape(9, 8, 7, 6, 4); }, {9, 8, 7, 6}, {336, 42, 6, 1},
         {336, 42, 6, 1}, false, false, 3024, "(9,8,7,6) (stride:(336,42,6,1))"},
        {"WithRank6LeadingZeros", [] { return Shape(9, 8, 7, 6, 6); }, {0, 0, 9, 8, 7, 6},
         {0, 3024, 336, 42, 6, 1}, {0, 0, 336, 42, 6, 1}, false, false, 0,
         "(0,0,9,8,7,6) (stride:(0,3024,336,42,6,1))"},
        {"WithRank0AllZeroIsEmpty", [] { return Shape(0, 0, 0, 0, 0); }, {}, {}, {}, false,
         false, 0, "() (stride:())"},
        {"WithRank0NonZeroIsScalar", [] { return Shape(0, 0, 0, 1, 0); }, {}, {}, {}, false,
         true, 1, "(scalar)"},
        {"Rank3", [] { return Shape(Shape::Rank{3}); }, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}, false,
         false, 0, "(0,0,0) (stride:(0,0,1))"},
        {"Rank0", [] { return Shape(Shape::Rank{0}); }, {}, {}, {}, false, false, 0,
         "() (stride:())"},
    };
}

class ShapeConstruction : public ::testing::TestWithParam<ConstructCase> {};

TEST_P(ShapeConstruction, FieldsFlagsAndText) {
    const ConstructCase& c = GetParam();
    const Shape shape = c.make();
    EXPECT_EQ(shape.rank(), c.dims.size());
    EXPECT_EQ(shape.dims(), c.dims);
    EXPECT_EQ(shape.strides(), c.strides);
    EXPECT_EQ(shape.pitches(), c.pitches);
    EXPECT_EQ(shape.isUnsettled(), c.unsettled);
    EXPECT_EQ(shape.isScalar(), c.scalar);
    EXPECT_EQ(shape.toString(), c.text);
    // A missing count means both counting calls must throw. They are checked separately because
    // isEmpty has to refuse by itself rather than answer from the sizes.
    if (c.count) {
        EXPECT_EQ(shape.elementCount(), *c.count);
        EXPECT_EQ(shape.isEmpty(), *c.count == 0);
    } else {
        EXPECT_EQ(thrownText<NodraUnsettledShape>([&] { shape.elementCount(); }),
                  "NODRA UNSETTLED SHAPE");
        EXPECT_EQ(thrownText<NodraUnsettledShape>([&] { shape.isEmpty(); }),
                  "NODRA UNSETTLED SHAPE");
    }
    // The axis parameter is signed so that negative axes can wrap, hence the casts. At rank 0 the
    // loop does nothing.
    for (uint32_t i = 0; i < shape.rank(); ++i) {
        EXPECT_EQ(shape.dim(static_cast<int32_t>(i)), c.dims[i]);
        EXPECT_EQ(shape.stride(static_cast<int32_t>(i)), c.strides[i]);
        EXPECT_EQ(shape.pitch(static_cast<int32_t>(i)), c.pitches[i]);
    }
    // Copies keep every member, including the flags and the derived lists.
    const Shape copy = shape;
    EXPECT_EQ(copy, shape);
    EXPECT_EQ(copy.toString(), c.text);
    EXPECT_EQ(copy.pitches(), c.pitches);
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Table, ShapeConstruction, ::testing::ValuesIn(constructCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Shape, Uint64SizeAbove32BitsIsRefused) {
    // 0x100000000 is 2^32, one past the largest size. The unsigned 64-bit list refuses it, whereas
    // the signed one would cut it down to its low 32 bits.
    EXPECT_EQ(thrownText<NodraInternalLogicError>([] { Shape(U64{2, 0x100000000ull}); }),
              "shape has out of range");
}

TEST(Shape, StreamOutputMatchesToString) {
    std::ostringstream out;
    // Operator and static print write to the same stream, and the bar between them shows where one
    // text ends. An unsettled shape can be printed without throwing.
    out << Shape(2, 3) << '|';
    Shape::print(out, Shape());
    EXPECT_EQ(out.str(), "(2,3) (stride:(3,1))|() (stride:())-UNSETTLED");
}

// ---------------------------------------------------------------------------
// Axis queries on (2, 1, 3): strides (3, 3, 1), pitches (3, 0, 1)

enum class Query { Dim, Stride, Pitch, CountFrom, CountTo };

struct AxisCase {
    Query query;
    int32_t axis;
    std::optional<uint64_t> expected;  // nullopt: "Axis is out of range."
};

class ShapeAxis : public ::testing::TestWithParam<AxisCase> {};

// Widens each answer to 64 bits so one expected type serves all five queries, although sizes are
// 32-bit.
uint64_t runQuery(const Shape& s, Query q, int32_t axis) {
    switch (q) {
        case Query::Dim: return s.dim(axis);
        case Query::Stride: return s.stride(axis);
        case Query::Pitch: return s.pitch(axis);
        case Query::CountFrom: return s.countFrom(axis);
        case Query::CountTo: return s.countTo(axis);
    }
    // Every enumerator returns above. This covers the path the language still allows for an enum
    // value outside the list.
    return 0;
}

// A negative axis has the rank added once: at rank 3, -1 becomes 2 and -3 becomes 0, while -4
// becomes -1 and stays outside. What happens then depends on the query, as the table below spells
// out.
TEST_P(ShapeAxis, WrapsOnceAndChecksRange) {
    const AxisCase& c = GetParam();
    const Shape shape(I32{2, 1, 3});
    if (c.expected) {
        EXPECT_EQ(runQuery(shape, c.query, c.axis), *c.expected);
    } else {
        EXPECT_EQ(thrownText<NodraInternalLogicError>([&] { runQuery(shape, c.query, c.axis); }),
                  "Axis is out of range.");
    }
}

// The ends of the axis type are included because wrapping and range checks do arithmetic on the
// axis, and adding anything positive to the upper end would overflow int32_t.
constexpr int32_t kMinAxis = std::numeric_limits<int32_t>::min();
constexpr int32_t kMaxAxis = std::numeric_limits<int32_t>::max();

// Dim and Stride refuse an axis outside on either side. Pitch answers 0 below the first axis but
// refuses past the last. CountFrom multiplies the sizes from the axis on and answers 1 outside on
// either side. CountTo multiplies the sizes before the axis, so the rank itself is valid (axis 3
// gives 2*1*3=6), anything beyond it is refused, and below the first axis it gives 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ShapeAxis,
    ::testing::Values(
        AxisCase{Query::Dim, 0, 2}, AxisCase{Query::Dim, 2, 3}, AxisCase{Query::Dim, -1, 3},
        AxisCase{Query::Dim, -3, 2}, AxisCase{Query::Dim, 3, std::nullopt},
        AxisCase{Query::Dim, -4, std::nullopt}, AxisCase{Query::Dim, kMinAxis, std::nullopt},
        AxisCase{Query::Dim, kMaxAxis, std::nullopt},
        AxisCase{Query::Stride, 0, 3}, AxisCase{Query::Stride, -1, 1},
        AxisCase{Query::Stride, 3, std::nullopt}, AxisCase{Query::Stride, -4, std::nullopt},
        AxisCase{Query::Pitch, 1, 0}, AxisCase{Query::Pitch, -3, 3},
        AxisCase{Query::Pitch, -4, 0}, AxisCase{Query::Pitch, kMinAxis, 0},
        AxisCase{Query::Pitch, 3, std::nullopt}, AxisCase{Query::Pitch, kMaxAxis, std::nullopt},
        AxisCase{Query::CountFrom, 0, 6}, AxisCase{Query::CountFrom, 1, 3},
        AxisCase{Query::CountFrom, -1, 3}, AxisCase{Query::CountFrom, 3, 1},
        AxisCase{Query::CountFrom, -4, 1}, AxisCase{Query::CountFrom, kMaxAxis, 1},
        AxisCase{Query::CountTo, 0, 1}, AxisCase{Query::CountTo, 1, 2},
        AxisCase{Query::CountTo, 3, 6}, AxisCase{Query::CountTo, -1, 2},
        AxisCase{Query::CountTo, -3, 1}, AxisCase{Query::CountTo, kMinAxis, 1},
        AxisCase{Query::CountTo, 4, std::nullopt},
        AxisCase{Query::CountTo, kMaxAxis, std::nullopt}));

TEST(Shape, AxisQueriesOnRankZero) {
    const Shape scalar = Shape::makeScalar();
    EXPECT_THROW(scalar.dim(0), NodraInternalLogicError);
    EXPECT_THROW(scalar.dim(-1), NodraInternalLogicError);
    EXPECT_THROW(scalar.stride(0), NodraInternalLogicError);
    // With no axes, -1 stays negative after wrapping, so this is the lenient side of pitch, where
    // size and stride queries throw.
    EXPECT_EQ(scalar.pitch(-1), 0u);
    EXPECT_EQ(scalar.countFrom(0), 1u);
    // Axis 0 equals the rank here, so it is a valid end point with an empty product of 1. Axis 1
    // lies past it.
    EXPECT_EQ(scalar.countTo(0), 1u);
    EXPECT_THROW(scalar.countTo(1), NodraInternalLogicError);
}

TEST(Shape, SetDimRecomputesStridesAndKeepsFlags) {
    Shape shape(I32{2, 3, 4});
    // Axis -2 of three is axis 1. The new size 1 turns the strides into (1*4, 4, 1) and drops that
    // axis's pitch to 0, so both derived lists must be rebuilt.
    shape.setDim(-2, 1);
    EXPECT_EQ(shape.toString(), "(2,1,4) (stride:(4,4,1))");
    EXPECT_EQ(shape.pitches(), (U64{4, 0, 1}));
    EXPECT_FALSE(shape.isUnsettled());

    EXPECT_EQ(thrownText<NodraInternalLogicError>([&] { shape.setDim(3, 9); }),
              "Axis is out of range.");
    // The range check has to come before any write: a refused call leaves sizes and strides as
    // they were.
    EXPECT_EQ(shape.toString(), "(2,1,4) (stride:(4,4,1))");

    Shape unsettled(U32{0, 3});
    // The call is refused even though it would replace the only 0, so an unsettled shape cannot be
    // settled axis by axis. It has to be assigned anew.
    EXPECT_EQ(thrownText<NodraUnsettledShape>([&] { unsettled.setDim(0, 2); }),
              "NODRA UNSETTLED SHAPE");
    EXPECT_EQ(unsettled.toString(), "(0,3) (stride:(3,1))-UNSETTLED");
}

// isEmpty answers from a flag kept beside the sizes: every way of changing them
// (a size set to 0 and back, a copy, a clear and a new shape assigned over it) keeps
// it right.
TEST(Shape, EmptinessFollowsEveryChangeOfTheSizes) {
    // The steps act on one shared shape, each starting from what the last one left, so their order
    // matters. Setting axis 1 to 0 and then to 5, for example, goes from (2,0,4) to (2,5,4).
    struct Step {
        const char* what;
        std::function<void(Shape&)> change;
        bool empty;
    } steps[] = {
        {"settled sizes",
         [](Shape& s) {
             s = Shape(I32{2, 3, 4});
         },
         false},
        {"a size set to 0", [](Shape& s) { s.setDim(1, 0); }, true},
        {"the size set back", [](Shape& s) { s.setDim(1, 5); }, false},
        {"an empty shape assigned",
         [](Shape& s) {
             s = Shape(I64{4, 0});
         },
         true},
        {"a copy of a shape with elements", [](Shape& s) { s = Shape(Shape(U32{7})); }, false},
        {"cleared, then an empty shape",
         [](Shape& s) {
             s.clear();
             s = Shape(I32{0});
         },
         true},
        {"cleared, then the same rank with elements",
         [](Shape& s) {
             // The step before left rank 1 with size 0. A flag that survived the clear or the
             // assignment would make this shape of three elements look empty.
             s.clear();
             s = Shape(I32{3});
         },
         false},
        {"rank 0, empty", [](Shape& s) { s = Shape::makeEmpty(); }, true},
        {"rank 0, scalar", [](Shape& s) { s = Shape::makeScalar(); }, false},
    };
    // Starts unsettled, a state in which isEmpty throws, so the first step has to assign a settled
    // shape.
    Shape shape;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(shape);
        EXPECT_EQ(shape.isEmpty(), step.empty);
        // Checks the stored flag against the product of the sizes, computed independently of it.
        EXPECT_EQ(shape.isEmpty(), shape.elementCount() == 0);
        const Shape copy = shape;
        EXPECT_EQ(copy.isEmpty(), step.empty);
    }
    // Clearing returns the shape to unsettled, not to empty, so the question is refused rather
    // than answered with true.
    shape.clear();
    EXPECT_EQ(thrownText<NodraUnsettledShape>([&] { shape.isEmpty(); }), "NODRA UNSETTLED SHAPE");
}

// ---------------------------------------------------------------------------
// Counts: exact, never wrapping

TEST(ShapeCount, ElementCountPast64BitsRaises) {
    // 2^64 exactly: one past the largest representable count.
    const Shape atLimit(I64{65536, 65536, 65536, 65536});
    // Each size is 2^16, so four of them make 2^64. Building the shape succeeds, since its largest
    // stride is only 2^48; the error is raised when the count is asked for.
    const std::string text = thrownText<NodraInvalidArgument>([&] { atLimit.elementCount(); });
    EXPECT_EQ(text,
              "shape element count exceeds 64 bits: (65536,65536,65536,65536) "
              "(stride:(281474976710656,4294967296,65536,1))");
    EXPECT_THROW(atLimit.countFrom(0), NodraInvalidArgument);
    EXPECT_THROW(atLimit.countTo(4), NodraInvalidArgument);
    // Leaving out one size at either end gives 2^48, which fits. Partial counts are judged on
    // their own product, not on that of the whole shape.
    EXPECT_EQ(atLimit.countFrom(1), 1ull << 48);
    EXPECT_EQ(atLimit.countTo(3), 1ull << 48);

    const Shape huge(U32{kMax32, kMax32, kMax32});
    EXPECT_THROW(huge.elementCount(), NodraInvalidArgument);
    // The square of 2^32-1 is 2^64-2^33+1, so any two sizes multiply within 64 bits and overflow
    // needs at least three.
    EXPECT_EQ(huge.countFrom(1), uint64_t{kMax32} * kMax32);
}

TEST(ShapeCount, LargestCountsAreExact) {
    // 2^48 * 65535 is 2^64 - 2^48, which is the largest 64-bit value less 2^48-1.
    EXPECT_EQ(Shape(I64{65536, 65536, 65536, 65535}).elementCount(), kMax64 - 0xFFFFFFFFFFFFull);
    // Three factors of 65537 come to a little over 2^48 and fit, though all four would pass 2^64.
    EXPECT_EQ(Shape(I64{65537, 65537, 65537, 65537}).countFrom(1), 65537ull * 65537 * 65537);
}

TEST(ShapeCount, ZeroSizeWinsOverOverflow) {
    // The true product is 0, so no overflow is reported whatever the order of sizes.
    const Shape zeroLast(I64{kMax32, kMax32, kMax32, 0});
    // The first three sizes alone already exceed 64 bits, so an overflow test made while
    // multiplying from the front would raise before meeting the 0.
    EXPECT_EQ(zeroLast.elementCount(), 0u);
    EXPECT_TRUE(zeroLast.isEmpty());
    EXPECT_EQ(zeroLast.countTo(4), 0u);
    EXPECT_EQ(Shape(I64{0, kMax32, kMax32, kMax32}).elementCount(), 0u);
}

TEST(ShapeCount, ByteCountIsChecked) {
    EXPECT_EQ(Shape(2, 3).byteCount(4), 24u);
    EXPECT_EQ(Shape::makeScalar().byteCount(8), 8u);
    EXPECT_EQ(Shape::makeEmpty().byteCount(8), 0u);
    const Shape big(kMax32, kMax32);
    // The element count itself fits in 64 bits, so size 1 succeeds and only the multiplication by
    // 2 overflows. That is why the message speaks of bytes rather than elements.
    EXPECT_EQ(big.byteCount(1), uint64_t{kMax32} * kMax32);
    EXPECT_EQ(thrownText<NodraInvalidArgument>([&] { big.byteCount(2); }),
              "shape byte count exceeds 64 bits: (4294967295,4294967295) "
              "(stride:(4294967295,1)) x 2 bytes");
    // Being unsettled is reported as such, with the same exception type as the element count.
    EXPECT_THROW(Shape().byteCount(4), NodraUnsettledShape);
}

TEST(ShapeCount, StridesSaturateInsteadOfWrapping) {
    const Shape shape(U32{2, kMax32, kMax32, kMax32});
    // The exact stride would be (2^32-1)^3. Construction does not throw for it but stores the
    // largest 64-bit value, so a stride with that value means "does not fit" and is no usable
    // step.
    EXPECT_EQ(shape.stride(0), kMax64);
    EXPECT_EQ(shape.pitch(0), kMax64);
    EXPECT_EQ(shape.stride(1), uint64_t{kMax32} * kMax32);
}

// ---------------------------------------------------------------------------
// Equality, transpose, rank extension

TEST(Shape, Equality) {
    // Equality covers the sizes and the unsettled flag, plus the scalar flag at rank 0. How a
    // shape was built does not matter: a uint32 and a uint64 list with the same zero compare
    // equal.
    struct Case {
        const char* name;
        Shape a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"SameSizesDifferentConstructors", Shape(2, 3), Shape(I32{2, 3}), true},
        {"DifferentSizes", Shape(2, 3), Shape(3, 2), false},
        {"DifferentRank", Shape(1, 3), Shape(3u), false},
        {"UnsettledFlagDiffers", Shape(U32{1, 0}), Shape(I32{1, 0}), false},
        {"BothUnsettled", Shape(U32{1, 0}), Shape(U64{1, 0}), true},
        {"ScalarVsEmpty", Shape::makeScalar(), Shape::makeEmpty(), false},
        {"ScalarVsScalar", Shape::makeScalar(), Shape(I32{}), true},
        {"DefaultVsDefault", Shape(), Shape(), true},
        {"DefaultVsEmpty", Shape(), Shape::makeEmpty(), false},
        // The scalar flag only counts at rank 0.
        {"ScalarFlagIgnoredAboveRank0", Shape(0, 0, 0, 5, 1), Shape(5u), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        // Checked separately so that the two operators cannot drift apart.
        EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
    }
}

TEST(Shape, Transpose) {
    const Shape shape(2, 3, 4);
    // Entry i of the order names the source axis that becomes axis i, so {2,0,1} on (2,3,4) picks
    // 4, 2, 3. Strides are recomputed for the new order, not permuted: 2*3=6, 3, 1.
    EXPECT_EQ(shape.transpose({2, 0, 1}).toString(), "(4,2,3) (stride:(6,3,1))");
    EXPECT_EQ(shape.transpose({0, 1, 2}), shape);
    // The result is settled whatever the source was.
    EXPECT_EQ(Shape(U32{0, 5}).transpose({1, 0}).toString(), "(5,0) (stride:(0,1))");
    // An empty order yields a scalar even from an empty shape, so the element count goes from 0 to
    // 1 here.
    EXPECT_TRUE(Shape::makeEmpty().transpose({}).isScalar());

    EXPECT_EQ(thrownText<NodraInternalLogicError>([&] { shape.transpose({1, 0}); }),
              "Transpose requires same shape/order rank.");
    EXPECT_EQ(thrownText<NodraInternalLogicError>([&] { shape.transpose({0, 1, 3}); }),
              "Axis is out of range.");
    // Right length and every axis in range, so only a check for repeated axes can catch this one.
    EXPECT_EQ(thrownText<NodraInternalLogicError>([&] { shape.transpose({0, 1, 1}); }),
              "Transpose order is not a permutation.");
}

TEST(Shape, ExtendRank) {
    const Shape shape(5, 6);
    // New axes of size 1 go in front. Their strides repeat the full product 30, while their
    // pitches are 0, so stepping along them stays on the same element.
    EXPECT_EQ(shape.extendRank(4).toString(), "(1,1,5,6) (stride:(30,30,6,1))");
    EXPECT_EQ(shape.extendRank(4).pitches(), (U64{0, 0, 6, 1}));
    EXPECT_EQ(shape.extendRank(2), shape);
    EXPECT_EQ(thrownText<NodraInternalLogicError>([&] { shape.extendRank(1); }),
              "shape shrinking is not supported.");
    // The source is unsettled but the result is not: its 0 now counts as a real size.
    EXPECT_EQ(Shape(U32{0, 2}).extendRank(3).toString(), "(1,0,2) (stride:(0,2,1))");
    EXPECT_TRUE(Shape::makeScalar().extendRank(0).isScalar());
    EXPECT_EQ(Shape::makeScalar().extendRank(2).toString(), "(1,1) (stride:(1,1))");
}

// ---------------------------------------------------------------------------
// Broadcasting

enum class Outcome { Ok, InvalidLayer, Broken };

struct BroadcastCase {
    const char* name;
    std::vector<Shape> inputs;
    Outcome outcome;
    std::string expected;  // result text, or the error text
};

void checkOutcome(const BroadcastCase& c, const std::function<Shape()>& run) {
    SCOPED_TRACE(c.name);
    switch (c.outcome) {
        case Outcome::Ok: {
            // An exception in a case meant to succeed is not caught here. It ends the whole test,
            // and the trace set above tells which case it was.
            const Shape result = run();
            EXPECT_EQ(result.toString(), c.expected);
            // Holds for unsettled inputs too: a broadcast result is settled.
            EXPECT_FALSE(result.isUnsettled());
            break;
        }
        case Outcome::InvalidLayer: {
            std::string text = thrownText<NodraInvalidLayer>([&] { run(); });
            EXPECT_EQ(text, c.expected);
            break;
        }
        case Outcome::Broken: {
            std::string text = thrownText<NodraBroken>([&] { run(); });
            EXPECT_EQ(text, c.expected);
            break;
        }
    }
}

// Sizes are matched from the last axis: (3,1,5) with (4,1) pairs 5 with 1, 1 with 4, and 3 with
// nothing, giving (3,4,5). A 0 pairs with 0 or 1 and yields 0. The exception type depends on the
// clash: two different sizes above 1 give NodraBroken, a 0 against a size above 1 gives
// NodraInvalidLayer. In the zero message the second input's size is printed first.
TEST(ShapeBroadcast, TwoWay) {
    const std::vector<BroadcastCase> cases = {
        {"AlignsAtLastAxis", {Shape(3, 1, 5), Shape(4, 1)}, Outcome::Ok,
         "(3,4,5) (stride:(20,5,1))"},
        {"Symmetric", {Shape(4, 1), Shape(3, 1, 5)}, Outcome::Ok, "(3,4,5) (stride:(20,5,1))"},
        {"Mismatch", {Shape(2, 3), Shape(3, 3)}, Outcome::Broken,
         "Unacceptable broadcast size pair: [(2,3) (stride:(3,1)) vs (3,3) (stride:(3,1))"},
        {"ZeroWithOne", {Shape(I32{0}), Shape(1u)}, Outcome::Ok, "(0) (stride:(1))"},
        {"OneWithZero", {Shape(1u), Shape(I32{0})}, Outcome::Ok, "(0) (stride:(1))"},
        {"ZeroWithZero", {Shape(I32{2, 0}), Shape(I32{0})}, Outcome::Ok,
         "(2,0) (stride:(0,1))"},
        {"ZeroWithTwo", {Shape(I32{0}), Shape(2u)}, Outcome::InvalidLayer,
         "Unacceptable broadcast size pair: [2, 0] ((0) (stride:(1)) vs (2) (stride:(1)))"},
        {"ThreeWithZero", {Shape(3u), Shape(I32{0})}, Outcome::InvalidLayer,
         "Unacceptable broadcast size pair: [0, 3] ((3) (stride:(1)) vs (0) (stride:(1)))"},
        {"UnsettledInputShowsInText", {Shape(U32{0}), Shape(2u)}, Outcome::InvalidLayer,
         "Unacceptable broadcast size pair: [2, 0] ((0) (stride:(1))-UNSETTLED vs (2) "
         "(stride:(1)))"},
        {"UnsettledInputGivesSettledResult", {Shape(U32{0, 3}), Shape(1, 3)}, Outcome::Ok,
         "(0,3) (stride:(3,1))"},
        {"BothScalar", {Shape::makeScalar(), Shape::makeScalar()}, Outcome::Ok, "(scalar)"},
        {"BothRank0Empty", {Shape::makeEmpty(), Shape::makeEmpty()}, Outcome::Ok, "(scalar)"},
        {"ScalarWithMatrix", {Shape::makeScalar(), Shape(2, 3)}, Outcome::Ok,
         "(2,3) (stride:(3,1))"},
        {"LargeSizesUnsigned", {Shape(I32{-1}), Shape(1u)}, Outcome::Ok,
         "(4294967295) (stride:(1))"},
        {"LargeSizeMismatch", {Shape(I32{-1}), Shape(2u)}, Outcome::Broken,
         "Unacceptable broadcast size pair: [(4294967295) (stride:(1)) vs (2) (stride:(1))"},
    };
    for (const BroadcastCase& c : cases) {
        // Stops the test before the indexing below if a row does not hold exactly two shapes.
        ASSERT_EQ(c.inputs.size(), 2u) << c.name;
        checkOutcome(c, [&] { return Shape::broadcast(c.inputs[0], c.inputs[1]); });
    }
}

// Unlike the two-way form, both kinds of clash raise NodraInvalidLayer, and the zero message
// prints the accumulated size before the input's. An input is merged from its leading axis on:
// (1,2) with (3,5) has already become (3,2) when 2 meets 5, and the message shows that. An empty
// list gives a scalar, the neutral start of the accumulation.
TEST(ShapeBroadcast, NWay) {
    const std::vector<BroadcastCase> cases = {
        {"EmptyList", {}, Outcome::Ok, "(scalar)"},
        {"OnlyScalars", {Shape::makeScalar(), Shape::makeScalar()}, Outcome::Ok, "(scalar)"},
        {"OnlyRank0", {Shape::makeEmpty(), Shape::makeScalar()}, Outcome::Ok, "(scalar)"},
        {"Three", {Shape(2, 1), Shape(3u), Shape(1, 3)}, Outcome::Ok, "(2,3) (stride:(3,1))"},
        {"ScalarAmongTensors", {Shape::makeScalar(), Shape(4, 1), Shape(5u)}, Outcome::Ok,
         "(4,5) (stride:(5,1))"},
        {"ZeroMeetsOne", {Shape(1u), Shape(I32{0}), Shape(1u)}, Outcome::Ok, "(0) (stride:(1))"},
        {"ZeroAxisKept", {Shape(I32{0, 1}), Shape(1, 7)}, Outcome::Ok, "(0,7) (stride:(7,1))"},
        {"Mismatch", {Shape(2, 3), Shape(3, 3)}, Outcome::InvalidLayer,
         "Unacceptable broadcast size pair [output:(2,3) (stride:(3,1)) vs input:(3,3) "
         "(stride:(3,1))]."},
        // The accumulated sizes are shown as they stand, halfway through an input.
        {"MismatchMidInput", {Shape(1, 2), Shape(3, 5)}, Outcome::InvalidLayer,
         "Unacceptable broadcast size pair [output:(3,2) (stride:(2,1)) vs input:(3,5) "
         "(stride:(5,1))]."},
        {"MismatchShowsUnsettledInput", {Shape(4u), Shape(U32{0, 3})}, Outcome::InvalidLayer,
         "Unacceptable broadcast size pair [output:(0,4) (stride:(4,1)) vs input:(0,3) "
         "(stride:(3,1))-UNSETTLED]."},
        {"ZeroInputAgainstFour", {Shape(3, 4), Shape(I32{0})}, Outcome::InvalidLayer,
         "Unacceptable broadcast size pair: [4, 0] (output:(3,4) (stride:(4,1)) vs input:(0) "
         "(stride:(1)))"},
        {"ZeroOutputAgainstFive", {Shape(I32{2, 0}), Shape(2, 5)}, Outcome::InvalidLayer,
         "Unacceptable broadcast size pair: [0, 5] (output:(2,0) (stride:(0,1)) vs input:(2,5) "
         "(stride:(5,1)))"},
        // Both sides of a zero-size error are shown as plain (settled) size lists.
        {"ZeroSizeErrorFromUnsettledInput", {Shape(2, 2), Shape(U32{0, 2})}, Outcome::InvalidLayer,
         "Unacceptable broadcast size pair: [2, 0] (output:(2,2) (stride:(2,1)) vs input:(0,2) "
         "(stride:(2,1)))"},
    };
    for (const BroadcastCase& c : cases) {
        checkOutcome(c, [&] { return Shape::broadcastAll(c.inputs); });
    }
}

TEST(ShapeBroadcast, ErrorStatusCodes) {
    try {
        Shape::broadcast(Shape(I32{0}), Shape(2u));
        FAIL() << "nothing thrown";
    } catch (const NodraException& e) {
        // The 0 against 2 clash carries a different status from the plain 2 against 3 clash below,
        // so callers that look only at the status can still tell them apart. Both are read through
        // the common base type.
        EXPECT_EQ(e.status(), -10);
    }
    try {
        Shape::broadcast(Shape(2u), Shape(3u));
        FAIL() << "nothing thrown";
    } catch (const NodraException& e) {
        EXPECT_EQ(e.status(), -4);
    }
}

// ---------------------------------------------------------------------------
// Accelerator record

TEST(Shape, ToDimXYZW) {
    struct Case {
        const char* name;
        Shape shape;
        DimXYZW expected;
    };
    // Axes are listed in reverse, last axis as x, and absent ones are 1. Past rank 4 the leading
    // axes are multiplied into w and the rank stays 4: (2,3,4,5,6) gives w=2*3=6. Unsettled shapes
    // are converted without throwing, and an empty shape gets count 1, told apart from a
    // one-element shape only by rank 0. In the wrapping case 65536*65537 is 2^32+65536, which
    // leaves 65536.
    const std::vector<Case> cases = {
        {"Rank5FoldsLeadingAxes", Shape(I32{2, 3, 4, 5, 6}), {6, 5, 4, 6, 720, 4}},
        {"Rank4", Shape(2, 3, 4, 5), {5, 4, 3, 2, 120, 4}},
        {"Rank3", Shape(2, 3, 4), {4, 3, 2, 1, 24, 3}},
        {"Rank2", Shape(2, 3), {3, 2, 1, 1, 6, 2}},
        {"Rank1", Shape(7u), {7, 1, 1, 1, 7, 1}},
        {"Scalar", Shape::makeScalar(), {1, 1, 1, 1, 1, 0}},
        {"Empty", Shape::makeEmpty(), {1, 1, 1, 1, 1, 0}},
        {"Unsettled", Shape(U32{0, 5}), {5, 0, 1, 1, 0, 2}},
        {"DefaultUnsettled", Shape(), {1, 1, 1, 1, 1, 0}},
        // The record is 32-bit by contract: w keeps the low 32 bits of its product and
        // count wraps in 32-bit arithmetic.
        {"WTruncated", Shape(I64{65536, 65536, 3, 1, 1}), {1, 1, 3, 0, 0, 4}},
        {"CountWraps", Shape(65536, 65537), {65537, 65536, 1, 1, 65536, 2}},
        {"LargeSizeReadsNegative", Shape(I32{-1}), {-1, 1, 1, 1, -1, 1}},
    };
    for (const Case& c : cases) {
        const DimXYZW r = c.shape.toDimXYZW();
        const DimXYZW& e = c.expected;
        // Comparing all fields as one vector prints the whole record on a mismatch and needs no
        // equality operator on the record type.
        EXPECT_EQ((std::vector<int32_t>{r.x, r.y, r.z, r.w, r.count, r.rank}),
                  (std::vector<int32_t>{e.x, e.y, e.z, e.w, e.count, e.rank}))
            << c.name;
    }
}

// ---------------------------------------------------------------------------
// Index iteration

TEST(Shape, ForEachIndexFirstAxisFastest) {
    std::vector<U32> seen;
    Shape::forEachIndex({2, 3}, [&](const U32& index) { seen.push_back(index); });
    // This is not storage order, where the last axis has stride 1. For (2,3) with strides (3,1)
    // the visited offsets run 0, 3, 1, 4, 2, 5.
    EXPECT_EQ(seen, (std::vector<U32>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}));
}

TEST(Shape, ForEachIndexEdgeSizes) {
    struct Case {
        const char* name;
        U32 sizes;
        size_t calls;
    };
    // The number of calls is the product of the sizes: no axes give the empty product 1, so the
    // callback runs once with an empty index, and a 0 anywhere gives no call at all.
    const std::vector<Case> cases = {
        {"Rank0OneCall", {}, 1}, {"AllOnes", {1, 1, 1}, 1}, {"ZeroSizeNoCall", {3, 0, 2}, 0},
        {"LeadingZero", {0}, 0}, {"Mixed", {2, 1, 4}, 8},
    };
    for (const Case& c : cases) {
        size_t calls = 0;
        Shape::forEachIndex(c.sizes, [&](const U32& index) {
            ++calls;
            EXPECT_EQ(index.size(), c.sizes.size()) << c.name;
        });
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

TEST(Shape, OffsetsOfAllIndicesCoverTheTensorOnce) {
    const Shape shape(2, 3, 4);
    std::vector<int> hits(shape.elementCount(), 0);
    Shape::forEachIndex(shape.dims(), [&](const U32& index) {
        const uint64_t offset = Shape::offsetOf(shape.strides(), index);
        // Inside a lambda this assertion leaves only the current callback. It skips the increment
        // below, which would write out of bounds, and the iteration goes on with the next index.
        ASSERT_LT(offset, hits.size());
        ++hits[offset];
    });
    // 24 indices, each within range, must hit 24 slots exactly once, so no two indices share an
    // offset and none is left out.
    EXPECT_EQ(hits, std::vector<int>(hits.size(), 1));
}

TEST(Shape, OffsetOf) {
    // 1*12 + 2*4 + 3*1 = 23, the last element of a (2,3,4) tensor.
    EXPECT_EQ(Shape::offsetOf({12, 4, 1}, {1, 2, 3}), 23u);
    // A shorter index counts as 0 on the missing trailing axes, so it gives the start of a
    // sub-block: 12 + 8 = 20. A longer one than the strides is refused.
    EXPECT_EQ(Shape::offsetOf({12, 4, 1}, {1, 2}), 20u);
    EXPECT_EQ(Shape::offsetOf({12, 4, 1}, {}), 0u);
    // The size must be widened before multiplying, or 32-bit arithmetic would lose everything.
    // Both sides are taken modulo 2^64, since the full product is 2^72-2^40; unlike the counts,
    // the offset raises nothing here.
    EXPECT_EQ(Shape::offsetOf({1ull << 40}, {kMax32}), uint64_t{kMax32} << 40);
    EXPECT_THROW(Shape::offsetOf({4, 1}, {0, 0, 0}), NodraInternalLogicError);
}

}  // namespace
}  // namespace shape_test
