// The pad kernels called directly: the small cases written out by hand, the same
// bits on one and several threads over outputs split into many tasks, the plain copy
// of all-zero pads, and the refusal of an output that is not the padded input (the
// input sits right before a protected page, so any read past it faults).
#include "core/tensor_op/pad.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/tensor_op/tensor_test_helpers.h"
#include "support/guarded_floats.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {
namespace pad_test {
namespace {

using namespace nodra::test;
using util::exceptions::NodraInvalidLayer;

using Pads = std::vector<int32_t>;

// Builds a new instance with `threads` threads for each call, so runs share no pool. `value`
// reaches the constant kernel alone; the edge and reflect kernels take no fill. An exception from
// the kernel passes straight through to the caller, which the refusal tests rely on.
std::vector<float> run(PadMode mode, const std::vector<float>& input, const Shape& inShape,
                       const Shape& outShape, const Pads& begins, const Pads& ends, float value,
                       uint32_t threads) {
    auto instance = std::make_shared<NodraInstance>(threads);
    // The input ends right before a protected page.
    GuardedFloats guarded(input.size());
    std::copy(input.begin(), input.end(), guarded.data());
    // The kernels accept the type code 1 used here; the last test passes 6 and is refused as not
    // FLOAT.
    ConstTensor x(guarded.data(), inShape, 1, instance);
    // An element the kernel leaves unwritten keeps -777, which lets the callers detect gaps in the
    // output.
    std::vector<float> output(outShape.elementCount(), -777.0f);
    Tensor y = viewOf(output, outShape, instance);
    switch (mode) {
        case PadMode::kEdge:
            padEdge(y, x, begins, ends);
            break;
        case PadMode::kReflect:
            padReflect(y, x, begins, ends);
            break;
        default:
            padConstant(y, x, begins, ends, value);
            break;
    }
    return output;
}

// Inputs count up from 1. Reflection does not repeat the border element: [1,2,3] with pads 2,2
// gives 3,2 in front and 2,1 behind. A negative pad crops: in the last case a begin of -1 on axis
// 1 drops the first column and leaves 2,4,6, then the rows grow to 2,2,2,4,6,6.
TEST(PadKernels, HandWrittenCases) {
    struct Case {
        const char* name;
        PadMode mode;
        std::vector<int32_t> in, out;
        Pads begins, ends;
        std::vector<float> expected;
    } cases[] = {
        {"constant [3] 2,1 value 9", PadMode::kConstant, {3}, {6}, {2}, {1}, {9, 9, 1, 2, 3, 9}},
        {"constant [3] crop 1,1", PadMode::kConstant, {3}, {1}, {-1}, {-1}, {2}},
        {"constant [2,3] axis 1 0,1",
         PadMode::kConstant,
         {2, 3},
         {2, 4},
         {0, 0},
         {0, 1},
         {1, 2, 3, 9, 4, 5, 6, 9}},
        {"edge [1,3] 2,1", PadMode::kEdge, {1, 3}, {1, 6}, {0, 2}, {0, 1}, {1, 1, 1, 2, 3, 3}},
        {"reflect [3] 2,2", PadMode::kReflect, {3}, {7}, {2}, {2}, {3, 2, 1, 2, 3, 2, 1}},
        {"reflect rows 1,1",
         PadMode::kReflect,
         {3, 2},
         {5, 2},
         {1, 0},
         {1, 0},
         {3, 4, 1, 2, 3, 4, 5, 6, 3, 4}},
        {"edge rows 2,1 with a crop",
         PadMode::kEdge,
         {3, 2},
         {6, 1},
         {2, -1},
         {1, 0},
         {2, 2, 2, 4, 6, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shape in = dims(c.in);
        // Three threads on outputs of at most ten elements check that a range too small to share
        // out still comes out right.
        for (uint32_t threads : {1u, 3u}) {
            EXPECT_EQ(run(c.mode, iotaFloats(in.elementCount()), in, dims(c.out), c.begins, c.ends,
                          9.0f, threads),
                      c.expected);
        }
    }
}

// [4,2,3] padded by 1 everywhere: border = value, interior = input, for any threads.
// The larger shapes are split into many tasks of about 8192 elements.
TEST(PadKernels, SameBitsOnOneAndSeveralThreads) {
    // The third case pads an axis of length 3 by 4 in front and 5 behind, so in reflect mode the
    // pads are longer than the axis itself. It also crops and pads the same axis, as the fourth
    // case does.
    struct Case {
        std::vector<int32_t> in;
        Pads begins, ends;
    } cases[] = {
        {{4, 2, 3}, {1, 1, 1}, {1, 1, 1}},
        {{2, 16, 60, 70}, {0, 0, 3, 1}, {0, 0, 1, 3}},
        {{3, 50, 90}, {4, -2, 0}, {5, 3, 0}},
        {{200, 400}, {7, 9}, {-3, 11}},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const Case& c : cases) {
        const Shape in = dims(c.in);
        std::vector<int32_t> outDims = c.in;
        // A crop enters the sum as a negative number: [200,400] with begins 7,9 and ends -3,11
        // becomes [204,420].
        for (size_t i = 0; i < outDims.size(); ++i) outDims[i] += c.begins[i] + c.ends[i];
        std::vector<float> input(in.elementCount());
        for (float& v : input) v = uniform(rng);
        for (PadMode mode : {PadMode::kConstant, PadMode::kEdge, PadMode::kReflect}) {
            SCOPED_TRACE(static_cast<int>(mode));
            // The one-thread output serves as the reference, so this test pins agreement between
            // thread counts; the correct values are pinned by the hand-written cases.
            const std::vector<float> one =
                run(mode, input, in, dims(outDims), c.begins, c.ends, 0.5f, 1);
            EXPECT_EQ(run(mode, input, in, dims(outDims), c.begins, c.ends, 0.5f, 4), one);
            // Inputs lie in [-1, 1) and the fill is 0.5, so -777 cannot be a genuine result.
            // ASSERT stops at the first gap instead of reporting thousands.
            for (float v : one) ASSERT_NE(v, -777.0f);  // every element written
        }
    }
}

TEST(PadKernels, ZeroPadsCopyTheInput) {
    const Shape shape = dims({3, 70, 50});
    const std::vector<float> input = iotaFloats(shape.elementCount());
    for (PadMode mode : {PadMode::kConstant, PadMode::kEdge, PadMode::kReflect}) {
        // The fill 1.0 must have no effect in constant mode, since zero pads leave no border to
        // fill.
        EXPECT_EQ(run(mode, input, shape, shape, {0, 0, 0}, {0, 0, 0}, 1.0f, 4), input);
    }
}

TEST(PadKernels, RefuseAnOutputThatIsNotThePaddedInput) {
    const Shape in = dims({2, 3});
    const std::vector<float> input = iotaFloats(6);
    expectThrowWithMessage<NodraInvalidLayer>(
        [&] {
            // The pads turn [2,3] into [2,4], so the requested [3,3] is wrong on both axes.
            run(PadMode::kConstant, input, in, dims({3, 3}), {0, 1}, {0, 0}, 0, 1);
        },
        "PadLayer: output shape [3,3] does not match the padded input [2,3].");
    // A begin of -4 on an axis of 3 would leave a length of -1, so the crop is refused.
    EXPECT_THROW(run(PadMode::kConstant, input, in, dims({2, 1}), {0, -4}, {0, 0}, 0, 1),
                 NodraInvalidLayer);
    // An axis of length 1 has no neighbour to mirror, so reflect refuses a pad there even though
    // the output shape adds up.
    EXPECT_THROW(run(PadMode::kReflect, input, dims({2, 1}), dims({2, 2}), {0, 1}, {0, 0}, 0, 1),
                 NodraInvalidLayer);
    // run() builds float tensors, so the type check needs its own views. Shapes match and pads are
    // zero, which leaves the data type as the one reason to refuse.
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<int32_t> ints(6);
    std::vector<float> out(6);
    ConstTensor x(ints.data(), in, 6, instance);
    Tensor y = viewOf(out, in, instance);
    expectThrowWithMessage<NodraInvalidLayer>(
        [&] {
            padEdge(y, x, {0, 0}, {0, 0});
        },
        "PadLayer: only support FLOAT data type.");
}

}  // namespace
}  // namespace pad_test
}  // namespace nodra::core::tensor_op
