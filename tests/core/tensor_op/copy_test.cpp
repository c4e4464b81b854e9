// Copy with broadcasting, from strided views, fill and clear; inline below
// 65,536 elements and split above.
#include "core/tensor_op/copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor_op/tensor_test_helpers.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {
namespace copy_test {
namespace {

using namespace nodra::test;
using util::exceptions::NodraInternalLogicError;

// Destinations are prefilled with this value, so an element the call skips, or one it writes
// beyond its range, shows up in the comparison. None of the copied, filled or cleared values in
// these tests equals it.
constexpr float kSentinel = -777.0f;

// Reference broadcast copy, index by index.
std::vector<float> broadcastReference(const std::vector<float>& src, const Shape& srcShape,
                                      const Shape& dstShape) {
    std::vector<float> expected(dstShape.elementCount());
    // Axes are aligned at the right, so source axis i belongs to destination axis lead + i. The
    // subtraction is unsigned: a source of higher rank than the destination would wrap around, so
    // callers pass srcShape.rank() <= dstShape.rank().
    const size_t lead = dstShape.rank() - srcShape.rank();
    Shape::forEachIndex(dstShape.dims(), [&](const std::vector<uint32_t>& index) {
        uint64_t offset = 0;
        for (size_t i = 0; i < srcShape.rank(); ++i) {
            // An axis of size 1 is pinned to coordinate 0, which repeats its one element. For {3,
            // 1} into {3, 4}, the destination indices (2, 0) to (2, 3) thus read the same source
            // element, number 2.
            const uint32_t coordinate = srcShape.dims()[i] == 1 ? 0 : index[lead + i];
            offset += coordinate * srcShape.strides()[i];
        }
        expected[Shape::offsetOf(dstShape.strides(), index)] = src[offset];
    });
    return expected;
}

// The parameter is the thread count of the instance. The expected values do not depend on it, so a
// result that differs between the two runs points at the split walk.
class CopyThreads : public ::testing::TestWithParam<uint32_t> {
protected:
    std::shared_ptr<NodraInstance> instance = std::make_shared<NodraInstance>(GetParam());

    std::vector<float> runCopy(const std::vector<float>& src, const Shape& srcShape,
                               const Shape& dstShape) {
        // The tensor writes straight into this vector, which is why dst can be returned as the
        // result once copy() is back.
        std::vector<float> dst(dstShape.elementCount(), kSentinel);
        Tensor out = viewOf(dst, dstShape, instance);
        copy(out, constViewOf(src, srcShape, instance));
        return dst;
    }
};

TEST_P(CopyThreads, BroadcastAndDenseTable) {
    struct Case {
        std::vector<int32_t> src;
        std::vector<int32_t> dst;
    };
    // The larger pairs sit on both sides of 65,536 elements. The products are chosen for that: 3 *
    // 21845 and 257 * 255 both give 65,535, while 257 * 256 gives 65,792.
    const std::vector<Case> cases = {
        {{1, 4}, {3, 4}},             // the row repeated
        {{4}, {3, 4}},                // missing leading axis
        {{3, 1}, {3, 4}},             // the column repeated
        {{3, 4}, {3, 4}},             // dense
        {{2, 1, 5}, {2, 7, 5}},
        {{1}, {2, 3}},
        {{1, 1, 1}, {1, 1, 1}},
        {{5, 1, 3}, {4, 5, 6, 3}},
        // Around the split threshold, dense and broadcast.
        {{65535}, {65535}},
        {{65536}, {65536}},
        {{131072}, {131072}},
        {{1, 21845}, {3, 21845}},      // 65,535 elements
        {{1, 32768}, {2, 32768}},      // 65,536
        {{1, 65537}, {2, 65537}},      // 131,074
        {{257, 1}, {257, 255}},        // 65,535, inner axis broadcast
        {{257, 1}, {257, 256}},
    };
    for (const auto& c : cases) {
        const Shape srcShape(c.src), dstShape(c.dst);
        const auto src = iotaFloats(srcShape.elementCount());
        EXPECT_EQ(runCopy(src, srcShape, dstShape), broadcastReference(src, srcShape, dstShape))
            << srcShape << " -> " << dstShape;
    }
}

TEST_P(CopyThreads, SameElementCountWithoutBroadcastIsAReshape) {
    // A length of 6 does not broadcast to a last axis of 3, but both shapes hold 6 elements, so
    // the values go over in memory order. The same holds for {3, 2} into {2, 3}: the result is the
    // source sequence, not a transpose.
    const auto src = iotaFloats(6);
    EXPECT_EQ(runCopy(src, dims({6}), dims({2, 3})), src);
    EXPECT_EQ(runCopy(src, dims({3, 2}), dims({2, 3})), src);
    // 70,000 elements take the reshape past the split threshold as well.
    const auto big = iotaFloats(70000);
    EXPECT_EQ(runCopy(big, dims({70000}), dims({7, 10000})), big);
}

// A view read through explicit strides: a transposed matrix, a column slice.
TEST_P(CopyThreads, StridedSources) {
    for (int32_t rows : {3, 255, 256, 300}) {
        // Gives 3 x 4, 255 x 257, 256 x 256 and 300 x 257, that is 12, 65,535, 65,536 and 77,100
        // elements, so the strided walk is checked below, at and above the threshold.
        const int32_t cols = rows == 3 ? 4 : 257 - (rows == 256 ? 1 : 0);
        // storage is rows x cols row-major; the view is its transpose, cols x rows.
        const auto storage = iotaFloats(static_cast<size_t>(rows) * cols);
        StridedLayout transposed;
        transposed.dims = {static_cast<uint32_t>(cols), static_cast<uint32_t>(rows)};
        // View index (i, j) reads storage element i + j * cols: one step along the first view axis
        // moves by one column, one step along the second by a whole row. The expected values below
        // use the same formula.
        transposed.strides = {1, static_cast<uint64_t>(cols)};
        std::vector<float> dst(storage.size(), kSentinel);
        Tensor out = viewOf(dst, dims({cols, rows}), instance);
        copy(out, constViewOf(storage, dims({rows, cols}), instance), transposed);
        std::vector<float> expected(storage.size());
        for (int32_t i = 0; i < cols; ++i) {
            for (int32_t j = 0; j < rows; ++j) expected[i * rows + j] = storage[j * cols + i];
        }
        EXPECT_EQ(dst, expected) << rows << "x" << cols;
    }

    // Columns 1..2 of a 3 x 4 matrix, each repeated into a 2 x 3 x 2 output.
    const auto storage = iotaFloats(12);
    // The view starts one element into the storage, so view index (r, c) reads storage[1 + 4r +
    // c]. With the values 1 to 12, row 0 gives 2 and 3, row 1 gives 6 and 7, row 2 gives 10 and
    // 11, and the leading output axis of 2 repeats these six.
    StridedLayout slice;
    slice.dims = {3, 2};
    slice.strides = {4, 1};
    std::vector<float> dst(12, kSentinel);
    Tensor out = viewOf(dst, dims({2, 3, 2}), instance);
    // Of the 12 elements, 11 remain after the offset of one. The layout reaches element 2 * 4 + 1
    // = 9 at most, so it stays inside the stated length.
    copy(out, ConstTensor(storage.data() + 1, dims({11}), 1, instance), slice);
    EXPECT_EQ(dst, (std::vector<float>{2, 3, 6, 7, 10, 11, 2, 3, 6, 7, 10, 11}));
}

TEST_P(CopyThreads, StridedLayoutBeyondItsStorageRaises) {
    const auto storage = iotaFloats(12);
    StridedLayout layout;
    layout.dims = {4, 3};
    layout.strides = {1, 4};  // reaches element 3 + 8 = 11 of a 3 x 4 storage: fine
    std::vector<float> dst(12, kSentinel);
    Tensor out = viewOf(dst, dims({4, 3}), instance);
    EXPECT_NO_THROW(copy(out, constViewOf(storage, dims({3, 4}), instance), layout));
    // Restores the sentinel after the copy that succeeded, so that the final comparison proves
    // that neither of the two rejected calls below wrote anything.
    dst.assign(12, kSentinel);
    // The same layout over a storage of 11 elements.
    EXPECT_THROW(copy(out, constViewOf(storage, dims({11}), instance), layout),
                 NodraInternalLogicError);
    // One stride for two dimensions: a layout whose lists differ in length is rejected too, even
    // over the full storage.
    layout.strides = {1};
    EXPECT_THROW(copy(out, constViewOf(storage, dims({3, 4}), instance), layout),
                 NodraInternalLogicError);
    EXPECT_EQ(dst, std::vector<float>(12, kSentinel));
}

TEST_P(CopyThreads, FillAndZeroAroundTheThreshold) {
    for (int32_t n : {1, 65535, 65536, 131073}) {
        // One element more than the tensor covers. It must keep the sentinel, which catches a fill
        // or clear that runs past n.
        std::vector<float> dst(static_cast<size_t>(n) + 1, kSentinel);
        Tensor out = viewOf(dst, dims({n}), instance);
        fill(out, 2.5f);
        std::vector<float> expected(dst.size(), 2.5f);
        expected.back() = kSentinel;
        EXPECT_EQ(dst, expected) << n;
        zero(out);
        // Stops before the last element, because the guard keeps its sentinel through zero() as
        // well.
        std::fill(expected.begin(), expected.end() - 1, 0.0f);
        EXPECT_EQ(dst, expected) << n;
    }
}

// The suffix function names the two runs t1 and t4 after their thread counts.
INSTANTIATE_TEST_SUITE_P(Threads, CopyThreads, ::testing::Values(1u, 4u),
                         [](const auto& info) { return "t" + std::to_string(info.param); });

TEST(Copy, RankZeroWritesExactlyOneElement) {
    auto instance = std::make_shared<NodraInstance>(1);
    // The second element lies outside the scalar and must survive each call below.
    std::vector<float> dst = {kSentinel, kSentinel};
    Tensor scalar = viewOf(dst, Shape::makeScalar(), instance);
    fill(scalar, 3.0f);
    EXPECT_EQ(dst, (std::vector<float>{3.0f, kSentinel}));
    zero(scalar);
    EXPECT_EQ(dst, (std::vector<float>{0.0f, kSentinel}));
    const std::vector<float> src = {9.0f};
    copy(scalar, constViewOf(src, Shape::makeScalar(), instance));
    EXPECT_EQ(dst, (std::vector<float>{9.0f, kSentinel}));
    // The empty rank-0 shape holds no element: nothing is written.
    Tensor empty = viewOf(dst, Shape::makeEmpty(), instance);
    fill(empty, 1.0f);
    zero(empty);
    EXPECT_EQ(dst, (std::vector<float>{9.0f, kSentinel}));
}

TEST(Copy, Float16) {
    auto instance = std::make_shared<NodraInstance>(1);
    // These are the half-precision bit patterns of 1, 2 and 3. The test compares raw 16-bit words,
    // so a copy that went through another format would have to restore the same bits.
    const std::vector<uint16_t> src = {0x3C00, 0x4000, 0x4200};
    std::vector<uint16_t> dst(6, 0xFFFF);
    Tensor out(dst.data(), dims({2, 3}), 10, instance);
    copy(out, ConstTensor(src.data(), dims({3}), 10, instance));
    EXPECT_EQ(dst, (std::vector<uint16_t>{0x3C00, 0x4000, 0x4200, 0x3C00, 0x4000, 0x4200}));
    fill(out, 1.5f);
    // fill() takes a float and has to convert it to the element type: 1.5 is 0x3E00 in half
    // precision.
    EXPECT_EQ(dst, std::vector<uint16_t>(6, 0x3E00));
    zero(out);
    EXPECT_EQ(dst, std::vector<uint16_t>(6, 0));
}

TEST(Copy, TypeAndShapeErrorsWriteNothing) {
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<float> src(12, 1.0f);
    std::vector<int64_t> wide(12, 5);
    std::vector<float> dst(12, kSentinel);
    Tensor floatOut = viewOf(dst, dims({3, 4}), instance);
    // Datatype 7 is paired with 64-bit integer storage here. The tensor serves as the destination
    // of each rejected call on types below, and its fives must remain.
    Tensor int64Out(wide.data(), dims({3, 4}), 7, instance);

    // Differing types are "Unsupported datatype"; an unsupported type itself is
    // "Unsupported data type".
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] { copy(int64Out, constViewOf(src, dims({3, 4}), instance)); }, "Unsupported datatype");
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] { copy(int64Out, ConstTensor(wide.data(), dims({3, 4}), 7, instance)); },
        "Unsupported data type");
    expectThrowWithMessage<NodraInternalLogicError>([&] { fill(int64Out, 1.0f); },
                                                    "Unsupported data type");
    expectThrowWithMessage<NodraInternalLogicError>([&] { zero(int64Out); },
                                                    "Unsupported data type");
    EXPECT_EQ(wide, std::vector<int64_t>(12, 5));

    // Neither a broadcast nor a reshape.
    for (const auto& srcDims : std::vector<std::vector<int32_t>>{{2}, {3, 3}, {2, 4}, {6}}) {
        EXPECT_THROW(copy(floatOut, constViewOf(src, dims(srcDims), instance)),
                     NodraInternalLogicError)
            << ::testing::PrintToString(srcDims);
    }
    EXPECT_EQ(dst, std::vector<float>(12, kSentinel));
}

TEST(Copy, CopyTensorMakesAnIndependentCopy) {
    auto instance = std::make_shared<NodraInstance>(2);
    std::vector<float> src = iotaFloats(10);
    auto copied = copyTensor(constViewOf(src, dims({2, 5}), instance));
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->getShape(), dims({2, 5}));
    EXPECT_EQ(copied->getDatatype(), 1);
    // The owner is held weakly, so this shows that the new tensor refers to an instance that is
    // still alive.
    EXPECT_FALSE(copied->getOwner().expired());
    EXPECT_NE(copied->getData(), src.data());
    const auto* data = copied->getDataAs<float>();
    EXPECT_EQ(std::vector<float>(data, data + 10), src);
    // Changing the source afterwards tells a real copy from a second view: a view would now show
    // 100 at element 0.
    src[0] = 100.0f;
    EXPECT_EQ(data[0], 1.0f);
}

}  // namespace
}  // namespace copy_test
}  // namespace nodra::core::tensor_op
