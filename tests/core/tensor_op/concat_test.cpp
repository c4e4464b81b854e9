// Concatenation: blocks of every input in list order, then zeros up to the end
// of each output block, on one thread and split over the pool.
#include "core/tensor_op/concat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor_op/tensor_test_helpers.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {
namespace concat_test {
namespace {

using namespace nodra::test;
using util::exceptions::NodraInternalLogicError;

// Differs from 0.0f, so a zero tail that was never written can be told from one that was.
constexpr float kSentinel = -777.0f;

// values holds the elements in row-major order, as many as the product of dims; reference()
// indexes it without a check.
struct Input {
    std::vector<int32_t> dims;
    std::vector<float> values;
};

// The values count up from start, so a misplaced element shows up as a wrong number. Starts far
// apart also tell which input it came from. A dimension of 0 gives an empty input.
Input makeInput(const std::vector<int32_t>& d, float start) {
    return {d, iotaFloats(Shape(d).elementCount(), start)};
}

// Index-by-index reference: output element (o, b) of block size B.
std::vector<float> reference(const std::vector<int32_t>& outDims, const std::vector<Input>& inputs,
                             int32_t axis) {
    // The shapes are split at the axis: outer blocks before it, block elements from it on. Output
    // {2, 6} on axis 1 has 2 blocks of 6; inputs {2, 3} and {2, 1} fill offsets 0 to 2 and 3 of
    // each block, leaving 4 and 5 at zero.
    const Shape out(outDims);
    const uint64_t outer = out.countTo(axis);
    const uint64_t block = out.countFrom(axis);
    // The zeros are the expected tail where the inputs do not fill a block, and the whole result
    // when the list is empty.
    std::vector<float> expected(out.elementCount(), 0.0f);
    for (uint64_t o = 0; o < outer; ++o) {
        // Restarts for each block, since each output block begins again with the first input.
        uint64_t at = 0;
        for (const Input& in : inputs) {
            const uint64_t b = Shape(in.dims).countFrom(axis);
            // Input and output step by their own block sizes. In the {2, 6} example, the second
            // input's element of block 1 goes from index 1 * 1 + 0 to 1 * 6 + 3 + 0 = 9.
            for (uint64_t j = 0; j < b; ++j) expected[o * block + at + j] = in.values[o * b + j];
            at += b;
        }
    }
    return expected;
}

// op(output, inputs) on views of the inputs' values; the output starts as sentinels.
template <typename Op>
std::vector<float> runOnViews(const std::shared_ptr<NodraInstance>& instance,
                              const std::vector<int32_t>& outDims, const std::vector<Input>& inputs,
                              Op&& op) {
    const Shape outShape(outDims);
    // The tensor built below is a view of this buffer, so what op writes is what gets returned,
    // and elements it skips stay sentinels.
    std::vector<float> out(outShape.elementCount(), kSentinel);
    std::vector<ConstTensor> views;
    views.reserve(inputs.size());
    for (const Input& in : inputs) {
        views.push_back(constViewOf(in.values, Shape(in.dims), instance));
    }
    // Addresses are taken only after views has its final size; growing the vector afterwards would
    // leave these pointers dangling. views must also outlive the call to op.
    std::vector<const ConstTensor*> pointers;
    for (const ConstTensor& v : views) pointers.push_back(&v);
    Tensor outTensor = viewOf(out, outShape, instance);
    op(outTensor, pointers);
    return out;
}

std::vector<float> runConcat(const std::shared_ptr<NodraInstance>& instance,
                             const std::vector<int32_t>& outDims, const std::vector<Input>& inputs,
                             int32_t axis) {
    return runOnViews(
        instance, outDims, inputs,
        [axis](Tensor& out, const std::vector<const ConstTensor*>& in) { concat(out, in, axis); });
}

struct ConcatCase {
    const char* name;
    std::vector<int32_t> outDims;
    std::vector<Input> inputs;
    // May be negative and then counts from the end: -2 with three dimensions is axis 1.
    int32_t axis;
};

// The parameter is the thread count of the instance. GoogleTest builds a new fixture object for
// each test and parameter, so tests do not share an instance, while the rows of one table do.
class ConcatThreads : public ::testing::TestWithParam<uint32_t> {
protected:
    std::shared_ptr<NodraInstance> instance = std::make_shared<NodraInstance>(GetParam());
};

TEST_P(ConcatThreads, Table) {
    // An input of size 0 adds nothing to the position, so the next input follows directly. An
    // empty list must still write the output, all zeros. The two split rows have 76,800 and 72,000
    // elements, both above the 65,536 needed for two tasks.
    const std::vector<ConcatCase> cases = {
        {"axis 0", {3, 3}, {makeInput({2, 3}, 1), makeInput({1, 3}, 100)}, 0},
        {"middle axis", {2, 4, 4}, {makeInput({2, 1, 4}, 1), makeInput({2, 3, 4}, 100)}, 1},
        {"negative axis", {2, 5}, {makeInput({2, 3}, 1), makeInput({2, 2}, 100)}, -1},
        {"negative middle axis",
         {2, 4, 3},
         {makeInput({2, 1, 3}, 1), makeInput({2, 3, 3}, 50)},
         -2},
        {"input of size 0",
         {2, 5, 4},
         {makeInput({2, 2, 4}, 1), makeInput({2, 0, 4}, 500), makeInput({2, 3, 4}, 100)},
         1},
        {"zero tail per block", {2, 6}, {makeInput({2, 3}, 1), makeInput({2, 1}, 100)}, 1},
        {"zero tail on axis 0", {3, 3}, {makeInput({1, 3}, 1)}, 0},
        {"empty list", {4, 5}, {}, 1},
        {"last axis of rank 1", {7}, {makeInput({2}, 1), makeInput({4}, 10)}, 0},
        // Large enough to split (two tasks of util::kMinTaskCopyElements): by outer
        // index, and as one block.
        {"outer form split",
         {128, 600},
         {makeInput({128, 250}, 1), makeInput({128, 350}, 1e5f)},
         1},
        {"single block split",
         {3, 24000},
         {makeInput({1, 24000}, 1), makeInput({2, 24000}, 1e5f)},
         0},
    };
    for (const auto& c : cases) {
        // Exact comparison is right here: elements are moved, never computed, so there is no
        // rounding to allow for.
        EXPECT_EQ(runConcat(instance, c.outDims, c.inputs, c.axis),
                  reference(c.outDims, c.inputs, c.axis))
            << c.name;
    }
}

// 65,535 elements (below two tasks of util::kMinTaskCopyElements) run inline,
// 65,536 are split; either way the same result.
TEST_P(ConcatThreads, AroundTheSplitThreshold) {
    // Axis 0 of a rank 1 output leaves nothing before the axis, so these totals form one single
    // block, which can only be divided inside itself.
    for (int32_t total : {65535, 65536}) {
        const std::vector<Input> single = {makeInput({5000}, 1), makeInput({total - 5000}, 1e5f)};
        EXPECT_EQ(runConcat(instance, {total}, single, 0), reference({total}, single, 0)) << total;
    }
    // Outer form: 3 x 21845 = 65535, 2 x 32768 = 65536.
    const std::vector<Input> three = {makeInput({3, 20000}, 1), makeInput({3, 1845}, 1e5f)};
    // 20,000 + 1,845 = 21,845 fills each row exactly, so no zero tail takes part.
    EXPECT_EQ(runConcat(instance, {3, 21845}, three, 1), reference({3, 21845}, three, 1));
    const std::vector<Input> two = {makeInput({2, 32000}, 1), makeInput({2, 768}, 1e5f)};
    EXPECT_EQ(runConcat(instance, {2, 32768}, two, 1), reference({2, 32768}, two, 1));
}

// Thread counts become the suffixes t1 to t4 in the test names, which must be unique within the
// suite.
INSTANTIATE_TEST_SUITE_P(Threads, ConcatThreads, ::testing::Values(1u, 2u, 3u, 4u),
                         [](const auto& info) { return "t" + std::to_string(info.param); });

// The 320,000 positions are worth a task per thread and more: with two
// threads they split at 160,000, inside the second input (48,000 .. 240,000);
// with three at 106,667 and 213,334; with four at 80,000, 160,000 and 240,000
// (the last exactly at the third input).
TEST(Concat, SingleBlockJobStartingInsideTheSecondInput) {
    const std::vector<Input> inputs = {makeInput({48000}, 1), makeInput({192000}, 1e5f),
                                       makeInput({80000}, 1e6f)};
    for (uint32_t threads : {2u, 3u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        // With two threads the second task starts at position 160,000, which is element 160,000 -
        // 48,000 = 112,000 of the second input and must read 212,000. Starting that input at its
        // beginning, or at the output position, gives other values.
        EXPECT_EQ(runConcat(instance, {320000}, inputs, 0), reference({320000}, inputs, 0))
            << threads << " threads";
    }
}

// The views get a null instance, so concat has no pool to ask for and still has to produce the
// full result.
TEST(Concat, WithoutOwnerRunsOnTheCallingThread) {
    const std::vector<Input> inputs = {makeInput({2, 9000}, 1), makeInput({2, 100}, 5)};
    EXPECT_EQ(runConcat(nullptr, {2, 9100}, inputs, 1), reference({2, 9100}, inputs, 1));
}

TEST(Concat, Float16MovesTwoByteElements) {
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<uint16_t> a = {1, 2, 3, 4}, b = {9, 8};
    // All bits set, so the expected zeros at indexes 3 and 7 must have been written. Each output
    // row has four elements but the inputs supply only three: 1, 2 and 9, then 3, 4 and 8.
    std::vector<uint16_t> out(8, 0xFFFF);
    // Type 10 is float16, held as raw 16-bit patterns. The small integers must arrive bit for bit,
    // with no conversion to float on the way.
    ConstTensor ta(a.data(), dims({2, 2}), 10, instance);
    ConstTensor tb(b.data(), dims({2, 1}), 10, instance);
    Tensor to(out.data(), dims({2, 4}), 10, instance);
    concat(to, {&ta, &tb}, 1);
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 2, 9, 0, 3, 4, 8, 0}));
}

// Inputs that would be read or written out of bounds, or of another type, are
// refused before anything is written.
TEST(Concat, BadInputsRaiseAndWriteNothing) {
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<float> a(6, 1.0f), b(8, 2.0f);
    std::vector<uint16_t> half(6, 0);
    struct BadCase {
        const char* name;
        Shape outShape;
        int32_t outType;
        // The tensors are stored by value and point into a, b and half, so those buffers have to
        // outlive the table.
        std::vector<ConstTensor> inputs;
        int32_t axis;
        const char* message;  // nullptr: any message
    };
    // Each row breaks one rule: 3 + 2 = 5 columns do not fit 4, 2 rows do not match 3, and for
    // rank 2 the axis must lie in -2 to 1. The last three rows have no inputs, so the output type
    // or the axis alone must cause the refusal.
    const std::vector<BadCase> cases = {
        {"blocks exceed the output", dims({2, 4}), 1,
         {ConstTensor(a.data(), dims({2, 3}), 1, instance),
          ConstTensor(b.data(), dims({2, 2}), 1, instance)},
         1, nullptr},
        {"single block overflow", dims({5}), 1,
         {ConstTensor(a.data(), dims({6}), 1, instance)}, 0, nullptr},
        {"count before the axis differs", dims({3, 4}), 1,
         {ConstTensor(b.data(), dims({2, 4}), 1, instance)}, 1, nullptr},
        {"rank differs", dims({2, 4}), 1, {ConstTensor(b.data(), dims({8}), 1, instance)}, 0,
         nullptr},
        {"input of another type", dims({2, 6}), 1,
         {ConstTensor(a.data(), dims({2, 3}), 1, instance),
          ConstTensor(half.data(), dims({2, 3}), 10, instance)},
         1, "Data type mismatch"},
        {"int8 output", dims({2, 3}), 3, {}, 1, "Unsupported data type"},
        {"axis beyond the rank", dims({2, 3}), 1, {}, 2, "Axis is out of range."},
        {"axis below minus the rank", dims({2, 3}), 1, {}, -3, "Axis is out of range."},
    };
    for (const auto& c : cases) {
        std::vector<float> out(c.outShape.elementCount(), kSentinel);
        Tensor to(out.data(), c.outShape, c.outType, instance);
        std::vector<const ConstTensor*> pointers;
        for (const ConstTensor& v : c.inputs) pointers.push_back(&v);
        // Written out instead of EXPECT_THROW because the message is compared too. An exception of
        // another type is not caught here and fails the test.
        try {
            concat(to, pointers, c.axis);
            // Non-fatal, so the check that the output is untouched still runs for this case.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const NodraInternalLogicError& e) {
            if (c.message != nullptr) {
                EXPECT_EQ(e.message(), c.message) << c.name;
            }
        }
        EXPECT_EQ(out, std::vector<float>(out.size(), kSentinel)) << c.name;
    }
}

// Concatenation along axis 1, then channel i * G + g of the result taken from
// concatenated channel g * (C / G) + i.
std::vector<float> shuffledReference(const std::vector<int32_t>& outDims,
                                     const std::vector<Input>& inputs, uint32_t groups) {
    // Works in two steps, joining first and reordering second. With 6 channels and 2 groups, the
    // output channels take joined channels 0, 3, 1, 4, 2, 5.
    const std::vector<float> joined = reference(outDims, inputs, 1);
    const Shape out(outDims);
    const uint64_t channels = out.dim(1);
    // Elements per channel. A rank 2 shape has no dimensions from 2 on, so the count has to be 1,
    // the empty product, for the rank 2 row to work.
    const uint64_t inner = out.countFrom(2);
    // Needs a nonzero group count that divides the channels. A remainder would leave the last
    // output channels at 0 in the expected values.
    const uint64_t perGroup = channels / groups;
    std::vector<float> expected(joined.size());
    for (uint64_t n = 0; n < out.dim(0); ++n) {
        for (uint64_t i = 0; i < perGroup; ++i) {
            for (uint64_t g = 0; g < groups; ++g) {
                for (uint64_t k = 0; k < inner; ++k) {
                    // Both sides address the same image n and inner element k; only the channel
                    // differs. i is the place within a group and g the group, and they swap roles
                    // as fast and slow index between output and source.
                    expected[(n * channels + i * groups + g) * inner + k] =
                        joined[(n * channels + g * perGroup + i) * inner + k];
                }
            }
        }
    }
    return expected;
}

std::vector<float> runShuffled(const std::shared_ptr<NodraInstance>& instance,
                               const std::vector<int32_t>& outDims,
                               const std::vector<Input>& inputs, uint32_t groups) {
    return runOnViews(instance, outDims, inputs,
                      [groups](Tensor& out, const std::vector<const ConstTensor*>& in) {
                          concatShuffled(out, in, groups);
                      });
}

// Same setup under another name, so this suite can have its own test called Table and its own
// instantiation.
class ConcatShuffledThreads : public ConcatThreads {};

TEST_P(ConcatShuffledThreads, Table) {
    struct Case {
        const char* name;
        std::vector<int32_t> outDims;
        std::vector<Input> inputs;
        uint32_t groups;
    };
    // In the 3-group row the groups start at channels 0, 3 and 6 but the inputs at 0, 1 and 5, so
    // a group draws from two inputs. As many groups as channels leaves one channel per group, and
    // the order unchanged. In the batch row an image has 26,640 of the 79,920 elements, so the
    // halfway point 39,960 lies inside the second image.
    const std::vector<Case> cases = {
        {"one input", {1, 8, 3, 3}, {makeInput({1, 8, 3, 3}, 1)}, 2},
        {"two halves, batch 2",
         {2, 6, 2, 5},
         {makeInput({2, 3, 2, 5}, 1), makeInput({2, 3, 2, 5}, 1000)},
         2},
        // Groups that do not line up with the inputs: 9 channels of 1, 4 and 4.
        {"unequal inputs, 3 groups",
         {2, 9, 4},
         {makeInput({2, 1, 4}, 1), makeInput({2, 4, 4}, 100), makeInput({2, 4, 4}, 1000)},
         3},
        {"as many groups as channels", {1, 6, 2}, {makeInput({1, 6, 2}, 1)}, 6},
        {"rank 2", {3, 6}, {makeInput({3, 2}, 1), makeInput({3, 4}, 50)}, 2},
        {"an input without channels",
         {1, 4, 3},
         {makeInput({1, 2, 3}, 1), makeInput({1, 0, 3}, 77), makeInput({1, 2, 3}, 9)},
         2},
        // Large enough to split (two tasks of util::kMinTaskCopyElements): a ShuffleNet
        // stage, and a batch whose task ends fall inside images.
        {"stage split",
         {1, 116, 28, 28},
         {makeInput({1, 58, 28, 28}, 1), makeInput({1, 58, 28, 28}, 1e5f)},
         2},
        {"batch split",
         {3, 24, 30, 37},
         {makeInput({3, 8, 30, 37}, 1), makeInput({3, 16, 30, 37}, 1e5f)},
         4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runShuffled(instance, c.outDims, c.inputs, c.groups),
                  shuffledReference(c.outDims, c.inputs, c.groups))
            << c.name;
    }
}

// The values given to ConcatThreads do not carry over to a derived fixture; without this the
// shuffled tests would not run.
INSTANTIATE_TEST_SUITE_P(Threads, ConcatShuffledThreads, ::testing::Values(1u, 2u, 3u, 4u),
                         [](const auto& info) { return "t" + std::to_string(info.param); });

// Shapes that would read or write out of bounds, a group count that does not divide
// the channels, or another type are refused before anything is written.
TEST(ConcatShuffled, BadInputsRaiseAndWriteNothing) {
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<float> a(24, 1.0f), b(24, 2.0f);
    std::vector<uint16_t> half(24, 0);
    struct BadCase {
        const char* name;
        Shape outShape;
        std::vector<ConstTensor> inputs;
        uint32_t groups;
    };
    // Stricter than concat: 6 channels for an output of 8 are refused here, where concat fills the
    // rest with zeros. Zero groups must be caught before the count is used as a divisor. The {1,
    // 4, 3, 1} input has the same 12 elements as the output, so its rank alone must refuse it.
    const std::vector<BadCase> cases = {
        {"groups do not divide the channels",
         dims({1, 6, 2}),
         {ConstTensor(a.data(), dims({1, 6, 2}), 1, instance)},
         4},
        {"no groups", dims({1, 6, 2}), {ConstTensor(a.data(), dims({1, 6, 2}), 1, instance)}, 0},
        {"channels exceed the output",
         dims({1, 4, 2}),
         {ConstTensor(a.data(), dims({1, 3, 2}), 1, instance),
          ConstTensor(b.data(), dims({1, 3, 2}), 1, instance)},
         2},
        {"channels short of the output",
         dims({1, 8, 2}),
         {ConstTensor(a.data(), dims({1, 6, 2}), 1, instance)},
         2},
        {"another inner extent",
         dims({1, 4, 3}),
         {ConstTensor(a.data(), dims({1, 2, 3}), 1, instance),
          ConstTensor(b.data(), dims({1, 2, 4}), 1, instance)},
         2},
        {"another batch",
         dims({1, 4, 3}),
         {ConstTensor(a.data(), dims({2, 4, 3}), 1, instance)},
         2},
        {"another rank",
         dims({1, 4, 3}),
         {ConstTensor(a.data(), dims({1, 4, 3, 1}), 1, instance)},
         2},
        {"rank 1", dims({4}), {ConstTensor(a.data(), dims({4}), 1, instance)}, 2},
        {"input of another type",
         dims({1, 4, 3}),
         {ConstTensor(half.data(), dims({1, 4, 3}), 10, instance)},
         2},
    };
    for (const auto& c : cases) {
        // A fresh buffer for each case, so a stray write is blamed on the case that made it.
        std::vector<float> out(c.outShape.elementCount(), kSentinel);
        Tensor to(out.data(), c.outShape, 1, instance);
        std::vector<const ConstTensor*> pointers;
        for (const ConstTensor& v : c.inputs) pointers.push_back(&v);
        EXPECT_THROW(concatShuffled(to, pointers, c.groups), NodraInternalLogicError) << c.name;
        EXPECT_EQ(out, std::vector<float>(out.size(), kSentinel)) << c.name;
    }
}

// The answer for type 10 does not limit concat itself, which still moves float16 elements in the
// test above.
TEST(Concat, IsSupportedDatatype) {
    auto instance = std::make_shared<NodraInstance>(1);
    EXPECT_TRUE(isSupportedDatatype(1, instance));
    // float16 arithmetic is never reported on x86-64.
    EXPECT_FALSE(isSupportedDatatype(10, instance));
    EXPECT_FALSE(isSupportedDatatype(6, instance));
    EXPECT_FALSE(isSupportedDatatype(7, instance));
    // An expired or empty owner is accepted: the answer for type 1 does not depend on a live
    // instance.
    EXPECT_TRUE(isSupportedDatatype(1, std::weak_ptr<NodraInstance>()));
}

}  // namespace
}  // namespace concat_test
}  // namespace nodra::core::tensor_op
