// The transpose tensor operation: argument checks, the plain-copy cases, and
// permutations through the kernel.
#include "core/tensor_op/transpose.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/tensor_op/tensor_test_helpers.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {
namespace transpose_test {
namespace {

using namespace nodra::test;
using util::exceptions::NodraInternalLogicError;

// Compares transpose with naive, a direct index-by-index permutation, and checks that it stays
// inside its destination. Buffers start filled with the sentinel, so a skipped element or a write
// past the end becomes visible. The remaining tests cover shapes whose memory order does not
// change and arguments that must raise with the destination untouched.
constexpr float kSentinel = -777.0f;

std::vector<float> naive(const std::vector<float>& src, const Shape& in,
                         const std::vector<uint32_t>& order) {
    const Shape out = in.transpose(order);
    std::vector<float> dst(src.size());
    Shape::forEachIndex(out.dims(), [&](const std::vector<uint32_t>& index) {
        uint64_t offset = 0;
        // Axis k of the output is axis order[k] of the input. For a {5, 7} input and order {1, 0},
        // output index (2, 3) reads 2 * 1 + 3 * 7 = 23 and writes 2 * 5 + 3 = 13.
        for (size_t k = 0; k < order.size(); ++k) offset += index[k] * in.strides()[order[k]];
        dst[Shape::offsetOf(out.strides(), index)] = src[offset];
    });
    return dst;
}

TEST(TransposeOp, PermutesThroughTheKernel) {
    struct Case {
        std::vector<int32_t> dims;
        std::vector<uint32_t> order;
    };
    const std::vector<Case> cases = {
        {{1, 64, 28, 28}, {0, 2, 3, 1}},  // NCHW -> NHWC
        {{2, 3, 5, 7}, {3, 1, 0, 2}},
        {{5, 7}, {1, 0}},
        {{4, 1, 6}, {2, 1, 0}},
        {{3, 4}, {0, 1}},  // identity: one merged axis
    };
    for (uint32_t threads : {1u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        for (const auto& c : cases) {
            const Shape in(c.dims);
            // Distinct values, so an element taken from the wrong place cannot match by chance.
            const auto src = iotaFloats(in.elementCount());
            // One element more than the view covers; it has to keep the sentinel.
            std::vector<float> dst(src.size() + 1, kSentinel);
            Tensor out = viewOf(dst, in.transpose(c.order), instance);
            transpose(out, constViewOf(src, in, instance), c.order);
            auto expected = naive(src, in, c.order);
            expected.push_back(kSentinel);
            EXPECT_EQ(dst, expected) << in << " threads " << threads;
        }
    }
}

TEST(TransposeOp, OneElementOrOneAxisIsCopied) {
    auto instance = std::make_shared<NodraInstance>(1);
    const auto src = iotaFloats(5);
    std::vector<float> dst(5, kSentinel);
    // Moving an axis of size 1 leaves the memory order alone, so the result equals the source.
    Tensor out = viewOf(dst, dims({5, 1}), instance);
    transpose(out, constViewOf(src, dims({1, 5}), instance), {1, 0});
    EXPECT_EQ(dst, src);

    // The first call left dst equal to src; without this reset the next check would pass even if
    // nothing were written.
    dst.assign(5, kSentinel);
    Tensor vec = viewOf(dst, dims({5}), instance);
    transpose(vec, constViewOf(src, dims({5}), instance), {0});
    EXPECT_EQ(dst, src);

    const std::vector<float> one = {42.0f};
    // The second cell lies outside the view and catches a copy of more than one element.
    std::vector<float> single = {kSentinel, kSentinel};
    Tensor cell = viewOf(single, dims({1, 1, 1}), instance);
    transpose(cell, constViewOf(one, dims({1, 1, 1}), instance), {2, 0, 1});
    EXPECT_EQ(single, (std::vector<float>{42.0f, kSentinel}));
}

TEST(TransposeOp, BadArgumentsRaiseAndWriteNothing) {
    auto instance = std::make_shared<NodraInstance>(1);
    const auto src = iotaFloats(6);
    std::vector<float> dst(6, kSentinel);
    Tensor out = viewOf(dst, dims({3, 2}), instance);
    const ConstTensor in = constViewOf(src, dims({2, 3}), instance);
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] { transpose(out, in, {1, 0, 2}); },
        "The specified ordered dimension differs from that of Tensor.");
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] { transpose(out, in, {0}); },
        "The specified ordered dimension differs from that of Tensor.");
    // Both orders have the right length: {1, 1} names axis 1 twice, and in {0, 2} axis 2 does not
    // exist for rank 2.
    EXPECT_THROW(transpose(out, in, {1, 1}), NodraInternalLogicError);
    EXPECT_THROW(transpose(out, in, {0, 2}), NodraInternalLogicError);
    // Five elements cannot hold the six of the input. The view shares dst, so the final check
    // covers this call too.
    Tensor small = viewOf(dst, dims({5}), instance);
    EXPECT_THROW(transpose(small, in, {1, 0}), NodraInternalLogicError);
    std::vector<uint16_t> half(6, 0);
    Tensor halfOut(half.data(), dims({3, 2}), 10, instance);
    // Here the two tensors differ in type; in the next call they agree on a type that has no
    // kernel, which gives the other message.
    expectThrowWithMessage<NodraInternalLogicError>([&] { transpose(halfOut, in, {1, 0}); },
                                                    "Unsupported datatype");
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] { transpose(halfOut, ConstTensor(half.data(), dims({2, 3}), 10, instance), {1, 0}); },
        "Unsupported data type");
    // One check serves all the failing calls on dst above: none may write before its arguments are
    // accepted.
    EXPECT_EQ(dst, std::vector<float>(6, kSentinel));
}

}  // namespace
}  // namespace transpose_test
}  // namespace nodra::core::tensor_op
