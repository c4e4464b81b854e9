// ScatterElements and ScatterND with the reductions none, add and mul, checked
// against an element-by-element reference on one and several threads; index
// values outside their axis are refused before anything is written.
#include "core/tensor_op/scatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/tensor_op/tensor_test_helpers.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {
namespace scatter_test {
namespace {

using namespace nodra::test;
using util::exceptions::NodraInternalLogicError;

// Fills each output buffer before a call, so an element that was never copied from data differs
// from the expected result, and a refused call can be shown to have written nothing.
constexpr float kSentinel = -777.0f;

// Combines the old value `o` with the update `u`. Any mode other than none and add multiplies, so
// callers must pass one of the three valid modes.
float apply(int32_t mode, float o, float u) {
    if (mode == kScatterNone) return u;
    if (mode == kScatterAdd) return u + o;
    return u * o;
}

// Every indices element in row-major order; within a line positions ascend in
// that order, which is the order the operation promises.
std::vector<float> elementsReference(const std::vector<float>& data, const Shape& shape,
                                     const std::vector<float>& indices, const Shape& indexShape,
                                     const std::vector<float>& updates, int32_t mode,
                                     int32_t axis) {
    // Starts from a copy of data, so positions that no index names keep their original value.
    // Indices must be finite and within [-d, d) for axis length d, because nothing here checks
    // them.
    std::vector<float> out = data;
    const auto r = static_cast<int32_t>(shape.rank());
    // A negative axis counts from the end: -1 with rank 3 becomes 2.
    const auto a = static_cast<size_t>(axis < 0 ? axis + r : axis);
    const uint64_t count = indexShape.elementCount();
    for (uint64_t e = 0; e < count; ++e) {
        std::vector<uint32_t> index(r);
        uint64_t rest = e;
        // Peels the coordinates off `e` from the last axis to the first. For an index shape of
        // [2,3,2], e = 7 gives 1 with rest 3, then 0 with rest 1, then 1, so the position is
        // (1,0,1).
        for (int32_t k = r - 1; k >= 0; --k) {
            index[k] = static_cast<uint32_t>(rest % indexShape.dims()[k]);
            rest /= indexShape.dims()[k];
        }
        // The fraction is cut off before the sign is tested, so -0.5 becomes 0 and is not wrapped
        // to the end of the axis.
        auto v = static_cast<int64_t>(indices[e]);
        if (v < 0) v += shape.dims()[a];
        index[a] = static_cast<uint32_t>(v);
        // Uses the strides of data, not those of the indices, because the two shapes may differ on
        // any axis.
        float& o = out[Shape::offsetOf(shape.strides(), index)];
        // Reads the element as earlier updates left it, so duplicates accumulate under add and
        // mul, and the last one wins under none.
        o = apply(mode, o, updates[e]);
    }
    return out;
}

// Runs each test below once per thread count. The helpers return the output by value, so tests can
// compare whole vectors.
class ScatterThreads : public ::testing::TestWithParam<uint32_t> {
protected:
    // GoogleTest creates a new fixture object for each test, so each one gets its own instance.
    std::shared_ptr<NodraInstance> instance = std::make_shared<NodraInstance>(GetParam());

    // One shape describes both indices and updates, since each index element takes exactly one
    // update. data is passed as a separate const view, so these runs are out of place; the
    // in-place form has its own test.
    std::vector<float> runElements(const std::vector<float>& data, const Shape& shape,
                                   const std::vector<float>& indices, const Shape& indexShape,
                                   const std::vector<float>& updates, int32_t mode,
                                   int32_t axis) {
        std::vector<float> out(data.size(), kSentinel);
        Tensor t = viewOf(out, shape, instance);
        scatterElements(t, constViewOf(data, shape, instance),
                        constViewOf(indices, indexShape, instance),
                        constViewOf(updates, indexShape, instance), mode, axis);
        return out;
    }

    // Updates need their own shape here: the index dimensions without the last one, followed by
    // the data dimensions that a tuple leaves open. With data [4,5], indices [2,1] go with updates
    // [2,5], and indices [3,2] with updates [3].
    std::vector<float> runND(const std::vector<float>& data, const Shape& shape,
                             const std::vector<float>& indices, const Shape& indexShape,
                             const std::vector<float>& updates, const Shape& updateShape,
                             int32_t mode) {
        std::vector<float> out(data.size(), kSentinel);
        Tensor t = viewOf(out, shape, instance);
        scatterND(t, constViewOf(data, shape, instance), constViewOf(indices, indexShape, instance),
                  constViewOf(updates, updateShape, instance), mode);
        return out;
    }
};

// data [2,3,2], axis 1, indices and updates [2,3,2], add: every update lands once.
TEST_P(ScatterThreads, ElementsAddEveryUpdateOnce) {
    const Shape shape = dims({2, 3, 2});
    const auto data = iotaFloats(12, 0.0f);
    // Within each line along axis 1 the indices are a permutation of 0, 1, 2, so all twelve
    // positions are hit once. The second update, 101 at (0,0,1) with index 2, lands at (0,2,1),
    // offset 5, and gives 106.
    const std::vector<float> indices = {0, 2, 1, 1, 2, 0, 2, 2, 0, 1, 1, 0};
    const auto updates = iotaFloats(12, 100.0f);
    EXPECT_EQ(runElements(data, shape, indices, shape, updates, kScatterAdd, 1),
              elementsReference(data, shape, indices, shape, updates, kScatterAdd, 1));
}

TEST_P(ScatterThreads, ElementsRandomShapesAxesAndModes) {
    // The seed depends on the thread count, so the two instantiations see different data. Each is
    // checked against the reference, not against the other.
    std::mt19937 rng(GetParam() * 7 + 1);
    for (int trial = 0; trial < 60; ++trial) {
        // Rank cycles with period 4 and mode with period 3, so the 60 trials cover all twelve
        // pairs five times each.
        const size_t rank = 1 + trial % 4;
        std::vector<int32_t> dataDims(rank), indexDims(rank);
        for (size_t k = 0; k < rank; ++k) {
            dataDims[k] = 1 + static_cast<int32_t>(rng() % 6);
            // Off the scatter axis an index position is also a data position, so its length must
            // not exceed that of data.
            indexDims[k] = 1 + static_cast<int32_t>(rng() % dataDims[k]);
        }
        const auto a = static_cast<size_t>(rng() % rank);
        // Every other trial names the axis from the end.
        const int32_t axis = static_cast<int32_t>(a) - (trial % 2 ? 0 : static_cast<int32_t>(rank));
        indexDims[a] = 1 + static_cast<int32_t>(rng() % 7);  // may exceed data: duplicates
        const Shape shape(dataDims), indexShape(indexDims);
        std::vector<float> data(shape.elementCount()), updates(indexShape.elementCount()),
            indices(indexShape.elementCount());
        // Small whole numbers keep sums and products exact in float. With at most seven duplicates
        // the largest product is 4 to the 8th, 65536, so exact comparison holds whatever the order
        // of the factors.
        for (auto& x : data) x = static_cast<float>(rng() % 9) - 4.0f;
        for (auto& x : updates) x = static_cast<float>(rng() % 9) - 4.0f;
        const auto d = static_cast<int32_t>(dataDims[a]);
        // Draws from the full valid range [-d, d): for d = 3 that is -3 to 2.
        for (auto& x : indices) x = static_cast<float>(static_cast<int32_t>(rng() % (2 * d)) - d);
        // The remainder is used directly as the mode, which requires the three constants to be the
        // values 0, 1 and 2.
        const int32_t mode = trial % 3;
        ASSERT_EQ(runElements(data, shape, indices, indexShape, updates, mode, axis),
                  elementsReference(data, shape, indices, indexShape, updates, mode, axis))
            << shape << " indices " << indexShape << " axis " << axis << " mode " << mode;
    }
}

TEST_P(ScatterThreads, ElementsNegativeIndexAndLastDuplicate) {
    const std::vector<float> data = {0, 0, 0, 0};
    // -1 along an axis of 4 writes position 3.
    EXPECT_EQ(runElements(data, dims({4}), {-1}, dims({1}), {5}, kScatterNone, 0),
              (std::vector<float>{0, 0, 0, 5}));
    // Positions 0 and 2 of one line both name element 1: the later one stays.
    EXPECT_EQ(runElements(data, dims({4}), {1, 3, 1}, dims({3}), {7, 8, 9}, kScatterNone, 0),
              (std::vector<float>{0, 9, 0, 8}));
    // add accumulates the duplicates, mul multiplies them.
    EXPECT_EQ(runElements(data, dims({4}), {1, 3, 1}, dims({3}), {7, 8, 9}, kScatterAdd, 0),
              (std::vector<float>{0, 16, 0, 8}));
    // Starts from ones because zeros would hide a product. Index -3 on an axis of 4 is position 1,
    // the same as the second index, so that element becomes 1 * 3 * 5 = 15.
    const std::vector<float> ones = {1, 1, 1, 1};
    EXPECT_EQ(runElements(ones, dims({4}), {-3, 1}, dims({2}), {3, 5}, kScatterMul, 0),
              (std::vector<float>{1, 15, 1, 1}));
    // A NaN index counts as 0; a fraction is truncated toward zero.
    EXPECT_EQ(runElements(data, dims({4}), {std::nanf(""), 2.9f, -0.5f}, dims({3}), {1, 2, 3},
                          kScatterAdd, 0),
              (std::vector<float>{4, 0, 2, 0}));
}

TEST_P(ScatterThreads, NDSlicesAndDuplicates) {
    const Shape shape = dims({4, 5});
    const auto data = iotaFloats(20, 0.0f);
    // k = 1: each tuple names a row of 5.
    {
        // Index -4 wraps to row 0. The tuples consume updates in order, so row 2 gets 100 to 104
        // and row 0 gets 105 to 109.
        const auto out = runND(data, shape, {2, -4}, dims({2, 1}), iotaFloats(10, 100.0f),
                               dims({2, 5}), kScatterNone);
        std::vector<float> expected = data;
        for (int j = 0; j < 5; ++j) {
            expected[2 * 5 + j] = 100.0f + j;
            expected[0 * 5 + j] = 105.0f + j;
        }
        EXPECT_EQ(out, expected);
    }
    // k = rank: one element per tuple; a repeated tuple adds both updates.
    {
        // The tuples are (1,2), (3,-1) and (1,2). With 5 elements per row they address offsets 7,
        // 19 and 7 again.
        const auto out = runND(data, shape, {1, 2, 3, -1, 1, 2}, dims({3, 2}), {10, 20, 30},
                               dims({3}), kScatterAdd);
        std::vector<float> expected = data;
        expected[7] += 10 + 30;
        expected[19] += 20;
        EXPECT_EQ(out, expected);
    }
    {
        // Both tuples name row 1, so each of its elements is multiplied twice. Its first element
        // becomes 5 * 2 * 7 = 70.
        const auto out = runND(data, shape, {1, 1}, dims({2, 1}), iotaFloats(10, 2.0f),
                               dims({2, 5}), kScatterMul);
        std::vector<float> expected = data;
        for (int j = 0; j < 5; ++j) expected[5 + j] *= (2.0f + j) * (7.0f + j);
        EXPECT_EQ(out, expected);
    }
    // none with a repeated tuple: the later tuple's slice remains.
    {
        // The first and third tuples both name row 3, so the updates 100 to 104 are overwritten by
        // 110 to 114. A parallel split must keep that order for repeated tuples.
        const auto out = runND(data, shape, {3, 0, 3}, dims({3, 1}), iotaFloats(15, 100.0f),
                               dims({3, 5}), kScatterNone);
        std::vector<float> expected = data;
        for (int j = 0; j < 5; ++j) {
            expected[15 + j] = 110.0f + j;
            expected[j] = 105.0f + j;
        }
        EXPECT_EQ(out, expected);
    }
}

// Many distinct tuples: split over the pool, the same as one by one.
TEST_P(ScatterThreads, NDManyTuples) {
    const Shape shape = dims({64, 8, 3});
    const auto data = iotaFloats(shape.elementCount(), 0.0f);
    std::vector<float> indices;
    for (int t = 0; t < 64; ++t) {
        // 37 and 64 share no factor, so the first coordinate takes each value from 0 to 63 once.
        // No two tuples meet, and the result does not depend on the order in which tasks run.
        indices.push_back(static_cast<float>((t * 37) % 64));
        // Gives the second coordinate in its negative form, -8 to -1, which stands for t % 8 on an
        // axis of 8.
        indices.push_back(static_cast<float>(t % 8) - 8.0f);
    }
    const auto updates = iotaFloats(64 * 3, 1000.0f);
    for (int32_t mode : {kScatterNone, kScatterAdd, kScatterMul}) {
        std::vector<float> expected = data;
        for (int t = 0; t < 64; ++t) {
            // The strides of [64,8,3] are 24 and 3. Tuple t = 1 is (37, -7), that is (37, 1), at
            // offset 37 * 24 + 3 = 891.
            const uint64_t base = ((t * 37) % 64) * 24 + (t % 8) * 3;
            for (int j = 0; j < 3; ++j) {
                expected[base + j] = apply(mode, expected[base + j], updates[t * 3 + j]);
            }
        }
        EXPECT_EQ(runND(data, shape, indices, dims({64, 2}), updates, dims({64, 3}), mode),
                  expected)
            << "mode " << mode;
    }
}

// Test names must be unique and hold no special characters, so the suffixes are t1 and t4.
INSTANTIATE_TEST_SUITE_P(Threads, ScatterThreads, ::testing::Values(1u, 4u),
                         [](const auto& info) { return "t" + std::to_string(info.param); });

TEST(Scatter, InPlaceWhenOutIsData) {
    auto instance = std::make_shared<NodraInstance>(2);
    std::vector<float> data = {1, 2, 3, 4};
    Tensor t = viewOf(data, dims({4}), instance);
    const std::vector<float> indices = {0, 3};
    const std::vector<float> updates = {10, 20};
    // The same tensor is output and data, so updates must combine with the values already there.
    scatterElements(t, t, constViewOf(indices, dims({2}), instance),
                    constViewOf(updates, dims({2}), instance), kScatterAdd, 0);
    EXPECT_EQ(data, (std::vector<float>{11, 2, 3, 24}));
    // Continues from the result of the first call: 11 * 10 = 110 and 24 * 20 = 480.
    scatterND(t, t, constViewOf(indices, dims({2, 1}), instance),
              constViewOf(updates, dims({2}), instance), kScatterMul);
    EXPECT_EQ(data, (std::vector<float>{110, 2, 3, 480}));
}

TEST(Scatter, EmptyIndicesOrUpdatesOnlyCopy) {
    auto instance = std::make_shared<NodraInstance>(1);
    const auto data = iotaFloats(6);
    const std::vector<float> none;
    const std::vector<float> some = {0, 1};
    std::vector<float> out(6, kSentinel);
    Tensor t = viewOf(out, dims({2, 3}), instance);
    // An index shape of [2,0] holds no elements, yet data must still be copied in full.
    scatterElements(t, constViewOf(data, dims({2, 3}), instance),
                    constViewOf(none, dims({2, 0}), instance),
                    constViewOf(none, dims({2, 0}), instance), kScatterNone, 1);
    EXPECT_EQ(out, data);
    // Restores the sentinel; otherwise the copy left by the first call would satisfy the second
    // check.
    out.assign(6, kSentinel);
    // Two row tuples would normally take updates of [2,3]. Updates of shape [0] are accepted all
    // the same, and the call then just copies.
    scatterND(t, constViewOf(data, dims({2, 3}), instance),
              constViewOf(some, dims({2, 1}), instance), constViewOf(none, dims({0}), instance),
              kScatterAdd);
    EXPECT_EQ(out, data);
}

// Every refused call leaves out as it was: nothing is copied or scattered.
TEST(Scatter, RefusedCallsWriteNothing) {
    auto instance = std::make_shared<NodraInstance>(4);
    const auto data = iotaFloats(20);
    // All refused calls share this buffer, so the single comparison at the end covers every one of
    // them.
    std::vector<float> out(20, kSentinel);
    Tensor t = viewOf(out, dims({4, 5}), instance);
    const ConstTensor d = constViewOf(data, dims({4, 5}), instance);
    // Updates get the shape of the indices, so a refusal comes from the indices, mode or axis
    // under test and not from mismatched updates.
    auto elements = [&](const std::vector<float>& idx, const Shape& idxShape, int32_t mode,
                        int32_t axis) {
        const std::vector<float> upd(idx.size(), 1.0f);
        scatterElements(t, d, constViewOf(idx, idxShape, instance),
                        constViewOf(upd, idxShape, instance), mode, axis);
    };
    // The update shape is a separate argument so that cases can pass one that does not fit the
    // tuples.
    auto nd = [&](const std::vector<float>& idx, const Shape& idxShape, const Shape& updShape,
                  int32_t mode) {
        const std::vector<float> upd(updShape.elementCount(), 1.0f);
        scatterND(t, d, constViewOf(idx, idxShape, instance), constViewOf(upd, updShape, instance),
                  mode);
    };

    expectThrowWithMessage<NodraInternalLogicError>(
        [&] { elements({0}, dims({1, 1}), 3, 0); }, "Unsupported scatter reduction mode");
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] { nd({0}, dims({1, 1}), dims({1, 5}), -1); }, "Unsupported scatter reduction mode");
    // Output and data both carry type 7, so they agree with each other and the type itself is
    // refused. `d` as indices also holds values beyond the axis, so the expected message requires
    // the type to be checked before the index values.
    std::vector<int64_t> wide(20, 0);
    Tensor wideOut(wide.data(), dims({4, 5}), 7, instance);
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] {
            scatterElements(wideOut, ConstTensor(wide.data(), dims({4, 5}), 7, instance), d, d,
                            kScatterNone, 0);
        },
        "Unsupported data type");

    // Index values outside [-d, d) anywhere in the tensor, for every mode.
    const float big = 1e10f;
    for (int32_t mode : {kScatterNone, kScatterAdd, kScatterMul}) {
        // 4 is the first value past an axis of length 4. It follows two valid indices, so a kernel
        // that checked while scattering would already have written when it reached it.
        EXPECT_THROW(elements({0, 1, 4, 2}, dims({4, 1}), mode, 0), NodraInternalLogicError);
        EXPECT_THROW(elements({0, -5}, dims({2, 1}), mode, 0), NodraInternalLogicError);
        // Axis -1 is the one of length 5, so 5 is the first invalid value there.
        EXPECT_THROW(elements({0, 5}, dims({1, 2}), mode, -1), NodraInternalLogicError);
        // 1e10 does not fit in 32 bits, so the range check must not depend on a narrowing
        // conversion done first.
        EXPECT_THROW(elements({big}, dims({1, 1}), mode, 1), NodraInternalLogicError);
        EXPECT_THROW(elements({-big}, dims({1, 1}), mode, 1), NodraInternalLogicError);
        // The first tuple (0,1) is valid, and the second fails in its last coordinate alone, 5 on
        // an axis of 5. Each coordinate has to be checked against its own axis.
        EXPECT_THROW(nd({0, 1, 2, 5}, dims({2, 2}), dims({2}), mode), NodraInternalLogicError);
        EXPECT_THROW(nd({-5}, dims({1, 1}), dims({1, 5}), mode), NodraInternalLogicError);
        EXPECT_THROW(nd({big}, dims({1, 1}), dims({1, 5}), mode), NodraInternalLogicError);
    }
    // Shapes that would read or write outside a tensor.
    EXPECT_THROW(elements({0, 0, 0, 0, 0, 0}, dims({1, 6}), kScatterNone, 0),
                 NodraInternalLogicError);                                   // wider than out
    EXPECT_THROW(elements({0, 0}, dims({2}), kScatterNone, 0), NodraInternalLogicError);  // rank
    EXPECT_THROW(elements({0}, dims({1, 1}), kScatterNone, 2), NodraInternalLogicError);  // axis
    // Tuples of three coordinates cannot address data of rank 2.
    EXPECT_THROW(nd({0, 0, 0}, dims({1, 3}), dims({1}), kScatterNone), NodraInternalLogicError);
    // A single coordinate names a row of 5, so a slice of 4 does not fit.
    EXPECT_THROW(nd({0}, dims({1, 1}), dims({1, 4}), kScatterNone), NodraInternalLogicError);
    // Two update rows for one tuple are refused, not cut short.
    EXPECT_THROW(nd({0}, dims({1, 1}), dims({2, 5}), kScatterNone), NodraInternalLogicError);
    {
        // [5,4] and [4,5] both hold 20 elements, so the shapes must be compared and not just the
        // element counts.
        const std::vector<float> idx = {0}, upd(5, 1.0f);
        EXPECT_THROW(scatterND(t, constViewOf(data, dims({5, 4}), instance),
                               constViewOf(idx, dims({1, 1}), instance),
                               constViewOf(upd, dims({1, 5}), instance), kScatterNone),
                     NodraInternalLogicError);  // data and out differ
    }
    EXPECT_EQ(out, std::vector<float>(20, kSentinel));
}

}  // namespace
}  // namespace scatter_test
}  // namespace nodra::core::tensor_op
