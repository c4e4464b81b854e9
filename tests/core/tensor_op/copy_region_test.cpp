// Region copies: a box moved between tensors of any element size, rows as block
// copies, the multi-index carried across chunk boundaries.
#include "core/tensor_op/copy_region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/tensor_op/tensor_test_helpers.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {
namespace copy_region_test {
namespace {

using namespace nodra::test;
using util::exceptions::NodraInternalLogicError;

// Marks destination elements outside the box; the sources count up from zero or above, so no
// copied element equals it.
constexpr float kSentinel = -777.0f;

TEST(CopyRegion, BoxBetweenMatricesLeavesTheRestAlone) {
    auto instance = std::make_shared<NodraInstance>(1);
    const auto src = iotaFloats(20, 0.0f);  // [4, 5]: element (i, j) = 5i + j
    std::vector<float> dst(12, kSentinel);   // [2, 6]
    Tensor out = viewOf(dst, dims({2, 6}), instance);
    // The destination offsets come before the source offsets. Source row 1 from column 1 holds 6,
    // 7, 8 and lands in destination row 0 from column 2; source row 2 gives 11, 12, 13 for row 1.
    copyRegion(out, constViewOf(src, dims({4, 5}), instance), dims({2, 3}), {0, 2}, {1, 1});
    const float s = kSentinel;
    EXPECT_EQ(dst, (std::vector<float>{s, s, 6, 7, 8, s, s, s, 11, 12, 13, s}));
}

TEST(CopyRegion, Int64MovesEightBytesPerElement) {
    auto instance = std::make_shared<NodraInstance>(1);
    // The upper and lower halves of each value differ, so a copy that moved only four bytes per
    // element, or stepped by four, would show.
    const std::vector<int64_t> src = {0x1111111122222222, 0x3333333344444444, 0x5555555566666666,
                                      0x7777777788888888};
    std::vector<int64_t> dst(6, -1);
    Tensor out(dst.data(), dims({3, 2}), 7, instance);
    // The destination offset {1, 0} skips the first row, whose two elements must stay -1.
    copyRegion(out, ConstTensor(src.data(), dims({2, 2}), 7, instance), dims({2, 2}), {1, 0},
               {0, 0});
    EXPECT_EQ(dst, (std::vector<int64_t>{-1, -1, src[0], src[1], src[2], src[3]}));
}

TEST(CopyRegion, RegionWithoutElementsIsANoOp) {
    auto instance = std::make_shared<NodraInstance>(1);
    const auto src = iotaFloats(12);
    std::vector<float> dst(12, kSentinel);
    Tensor out = viewOf(dst, dims({3, 4}), instance);
    // An empty region is accepted before its bounds matter: {0, 3} at destination offset {1, 4}
    // would end at column 7 of 4, and must neither raise nor write.
    for (const auto& region : std::vector<std::vector<int32_t>>{{2, 0}, {0, 3}, {0, 0}}) {
        copyRegion(out, constViewOf(src, dims({3, 4}), instance), dims(region), {1, 4}, {0, 0});
    }
    EXPECT_EQ(dst, std::vector<float>(12, kSentinel));
}

TEST(CopyRegion, AlongAxisWithNegativeAxis) {
    auto instance = std::make_shared<NodraInstance>(1);
    // Two [2, 2, 3] inputs one after the other along axis 1 of a [2, 4, 3] output.
    const auto first = iotaFloats(12, 0.0f);
    const auto second = iotaFloats(12, 100.0f);
    std::vector<float> dst(24, kSentinel);
    Tensor out = viewOf(dst, dims({2, 4, 3}), instance);
    // Axis -2 of three dimensions is axis 1. The two calls differ in the input and in the position
    // on that axis, 0 here and 2 below, so the second input follows the first.
    copyRegionAlongAxis(out, constViewOf(first, dims({2, 2, 3}), instance), dims({2, 2, 3}), -2,
                        0, 0, 0);
    copyRegionAlongAxis(out, constViewOf(second, dims({2, 2, 3}), instance), dims({2, 2, 3}), -2,
                        2, 0, 0);
    std::vector<float> expected;
    // Each of the two outer blocks holds two rows of 3 from the first input, then two from the
    // second, hence runs of 6.
    for (int b = 0; b < 2; ++b) {
        for (int i = 0; i < 6; ++i) expected.push_back(first[b * 6 + i]);
        for (int i = 0; i < 6; ++i) expected.push_back(second[b * 6 + i]);
    }
    EXPECT_EQ(dst, expected);
    // The result has one entry per dimension of the tensor, zero except on the chosen axis.
    EXPECT_EQ(axisOffsets(out, -2, 7), (std::vector<int32_t>{0, 7, 0}));
    EXPECT_EQ(axisOffsets(out, 0, 3), (std::vector<int32_t>{3, 0, 0}));
}

TEST(CopyRegion, SameTensorWithSeparateBoxes) {
    auto instance = std::make_shared<NodraInstance>(1);
    // A tiling step: the first half of each row is copied to the second half.
    std::vector<float> data = {1, 2, 0, 0, 3, 4, 0, 0};
    Tensor t = viewOf(data, dims({2, 4}), instance);
    // Source and destination are the same memory. The boxes cover columns 0 to 1 and 2 to 3 and
    // share no element, so the order in which rows are copied cannot change the result.
    copyRegion(t, t, dims({2, 2}), {0, 2}, {0, 0});
    EXPECT_EQ(data, (std::vector<float>{1, 2, 1, 2, 3, 4, 3, 4}));
}

// Random boxes in tensors of rank 1 to 4, large enough for several chunks, on
// one and four threads.
TEST(CopyRegion, RandomBoxesMatchIndexByIndexReference) {
    // The fixed seed, with plain remainders instead of a library distribution, gives the same
    // boxes on each run. The generator is not reset between thread counts, so four threads see
    // other boxes than one.
    std::mt19937 rng(11);
    for (uint32_t threads : {1u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        for (int trial = 0; trial < 40; ++trial) {
            const size_t rank = 1 + trial % 4;
            std::vector<int32_t> srcDims(rank), dstDims(rank), region(rank), srcOff(rank),
                dstOff(rank);
            for (size_t i = 0; i < rank; ++i) {
                // Long last dimensions make the rows long block copies, and short outer ones keep
                // the total bounded: at most 9 * 9 * 9 * 700 = 510,300 elements at rank 4.
                const int32_t limit = rank == 1 ? 40000 : (i + 1 == rank ? 700 : 9);
                region[i] = 1 + static_cast<int32_t>(rng() % limit);
                srcOff[i] = static_cast<int32_t>(rng() % 3);
                dstOff[i] = static_cast<int32_t>(rng() % 3);
                // Up to two spare elements before and after the box on each dimension. With none
                // at all the box fills the whole dimension, so both the tight and the loose fit
                // occur.
                srcDims[i] = region[i] + srcOff[i] + static_cast<int32_t>(rng() % 3);
                dstDims[i] = region[i] + dstOff[i] + static_cast<int32_t>(rng() % 3);
            }
            const Shape srcShape(srcDims), dstShape(dstDims), regionShape(region);
            const auto src = iotaFloats(srcShape.elementCount());
            std::vector<float> dst(dstShape.elementCount(), kSentinel);
            // Starts as a copy of the untouched destination, so elements around the box are
            // compared as well.
            std::vector<float> expected = dst;
            Shape::forEachIndex(regionShape.dims(), [&](const std::vector<uint32_t>& index) {
                std::vector<uint32_t> s(rank), d(rank);
                for (size_t i = 0; i < rank; ++i) {
                    s[i] = index[i] + srcOff[i];
                    d[i] = index[i] + dstOff[i];
                }
                // Each element is placed through the strides of its own tensor, independent of
                // rows and chunks, which makes this a check on the block copies.
                expected[Shape::offsetOf(dstShape.strides(), d)] =
                    src[Shape::offsetOf(srcShape.strides(), s)];
            });
            Tensor out = viewOf(dst, dstShape, instance);
            copyRegion(out, constViewOf(src, srcShape, instance), regionShape, dstOff, srcOff);
            // Fatal on purpose of size: the first mismatch ends the test instead of printing large
            // vectors for each later trial.
            ASSERT_EQ(dst, expected) << "region " << regionShape << " threads " << threads;
        }
    }
}

TEST(CopyRegion, BoxesOutsideATensorRaiseAndWriteNothing) {
    auto instance = std::make_shared<NodraInstance>(1);
    const auto src = iotaFloats(20);
    std::vector<float> dst(12, kSentinel);
    Tensor out = viewOf(dst, dims({2, 6}), instance);
    const ConstTensor in = constViewOf(src, dims({4, 5}), instance);
    struct Case {
        const char* name;
        std::vector<int32_t> region, dstOff, srcOff;
    };
    // The destination is {2, 6} and the source {4, 5}. Columns 4 + 3 = 7 pass the 6 of the
    // destination, and rows 3 + 2 = 5 pass the 4 of the source.
    const std::vector<Case> cases = {
        {"past the destination", {2, 3}, {0, 4}, {0, 0}},
        {"past the source", {2, 3}, {0, 0}, {3, 0}},
        {"negative offset", {2, 3}, {0, -1}, {0, 0}},
        {"offset list too short", {2, 3}, {0}, {0, 0}},
        {"region of another rank", {2, 3, 1}, {0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(copyRegion(out, in, dims(c.region), c.dstOff, c.srcOff),
                     NodraInternalLogicError)
            << c.name;
    }
    // Element sizes that differ, or a type without a size.
    std::vector<uint16_t> half(20, 0);
    // A 1 x 1 box at the origin fits both tensors, so the refusal can only come from 2-byte
    // against 4-byte elements.
    EXPECT_THROW(copyRegion(out, ConstTensor(half.data(), dims({4, 5}), 10, instance),
                            dims({1, 1}), {0, 0}, {0, 0}),
                 NodraInternalLogicError);
    // Both sides have type 8, so the types agree and the missing element size has to be the
    // reason.
    Tensor stringOut(dst.data(), dims({2, 6}), 8, instance);
    EXPECT_THROW(copyRegion(stringOut, ConstTensor(src.data(), dims({4, 5}), 8, instance),
                            dims({1, 1}), {0, 0}, {0, 0}),
                 NodraInternalLogicError);
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] { copyRegionAlongAxis(out, in, dims({1, 1}), 2, 0, 0, 0); }, "Axis is out of range.");
    expectThrowWithMessage<NodraInternalLogicError>([&] { axisOffsets(out, -3, 1); },
                                                    "Axis is out of range.");
    // The refused copies share this one buffer, so a single check at the end covers them together.
    EXPECT_EQ(dst, std::vector<float>(12, kSentinel));
}

}  // namespace
}  // namespace copy_region_test
}  // namespace nodra::core::tensor_op
