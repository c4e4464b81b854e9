// Sparse initializers expanded into dense tensors: linear and per-axis indices,
// and indices that would write outside the tensor.
#include "core/tensor_op/sparse_to_dense.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/tensor_op/tensor_test_helpers.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {
namespace sparse_to_dense_test {
namespace {

using namespace nodra::test;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraLayerInitializeFailed;

// Runs sparseToDense on small literal inputs and compares the whole destination buffer. The
// fixture's run method builds a destination and the tensors over it and hands the buffer back;
// tests that need the buffer after an exception build it themselves, because a throw inside run
// loses it. Together the tests also pin what a failure leaves behind: a bad index raises after the
// destination was cleared, an unsupported datatype before it.
constexpr float kSentinel = -777.0f;
constexpr int32_t kUint32 = 12;

class SparseToDense : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so tests do not share an instance.
    std::shared_ptr<NodraInstance> instance = std::make_shared<NodraInstance>(1);

    // dst is prefilled with a sentinel; the operation clears it first.
    std::vector<float> run(const std::vector<float>& values, const std::vector<uint32_t>& indices,
                           const Shape& indexShape, const Shape& dstShape) {
        // An element that is neither cleared nor written keeps -777 and fails the comparison.
        std::vector<float> dst(dstShape.elementCount(), kSentinel);
        Tensor out = viewOf(dst, dstShape, instance);
        // The index tensor gets a bare pointer, so indexShape alone says how many indices there
        // are. It may cover less than the vector holds, as the shape tests need, but must not
        // cover more.
        sparseToDense(out,
                      constViewOf(values, dims({static_cast<int32_t>(values.size())}), instance),
                      ConstTensor(indices.data(), indexShape, kUint32, instance));
        return dst;
    }
};

TEST_F(SparseToDense, LinearIndices) {
    EXPECT_EQ(run({2, 1}, {3, 1}, dims({2}), dims({4})), (std::vector<float>{0, 1, 0, 2}));
    // A later value for the same position wins.
    EXPECT_EQ(run({2, 1, 5}, {3, 1, 3}, dims({3}), dims({2, 2})), (std::vector<float>{0, 1, 0, 5}));
}

TEST_F(SparseToDense, PerAxisIndices) {
    // Each row is one index: (0, 2) is position 0 * 3 + 2 = 2 and gets 2, (1, 0) is position 3 and
    // gets 1.
    EXPECT_EQ(run({2, 1}, {0, 2, 1, 0}, dims({2, 2}), dims({2, 3})),
              (std::vector<float>{0, 0, 2, 1, 0, 0}));
    EXPECT_EQ(run({7}, {1, 2, 3}, dims({1, 3}), dims({2, 3, 4})).at(1 * 12 + 2 * 4 + 3), 7.0f);
}

TEST_F(SparseToDense, NoValuesGivesZeros) {
    // With no index to process the clearing must still happen, otherwise the three sentinels would
    // remain.
    EXPECT_EQ(run({}, {}, dims({0}), dims({3})), std::vector<float>(3, 0.0f));
}

TEST_F(SparseToDense, IndicesOutsideTheTensorRaise) {
    const std::vector<float> values = {1, 2};
    // Position 4 is the first one past a 4-element tensor, so this pins the exact bound.
    const std::vector<uint32_t> atEnd = {1, 4};
    expectThrowWithMessage<NodraLayerInitializeFailed>(
        [&] { run(values, atEnd, dims({2}), dims({4})); }, "Indices out of range.");
    // (0, 3) in a [2, 3] tensor is outside axis 1, though 0 * 3 + 3 lies inside.
    const std::vector<uint32_t> pastAxis = {0, 0, 0, 3};
    expectThrowWithMessage<NodraLayerInitializeFailed>(
        [&] { run(values, pastAxis, dims({2, 2}), dims({2, 3})); }, "Indices out of range.");
    // Values already written stay; later ones are not written.
    std::vector<float> dst(4, kSentinel);
    // Called directly instead of through run, so that dst can be inspected after the throw.
    Tensor out = viewOf(dst, dims({4}), instance);
    const std::vector<float> three = {5, 6, 7};
    const std::vector<uint32_t> middleBad = {0, 9, 2};
    EXPECT_THROW(sparseToDense(out, constViewOf(three, dims({3}), instance),
                               ConstTensor(middleBad.data(), dims({3}), kUint32, instance)),
                 NodraLayerInitializeFailed);
    // 5 lands at position 0, index 9 raises, and 7 never reaches position 2. The zeros show that
    // clearing precedes the index check.
    EXPECT_EQ(dst, (std::vector<float>{5, 0, 0, 0}));
}

TEST_F(SparseToDense, IndexShapesThatDoNotFitRaise) {
    const std::vector<float> values = {1, 2};
    const std::vector<uint32_t> indices = {0, 1, 0, 1, 0, 0};
    // Width 3 on a rank-2 tensor; fewer rows than values; too few linear indices.
    EXPECT_THROW(run(values, indices, dims({2, 3}), dims({2, 3})), NodraLayerInitializeFailed);
    EXPECT_THROW(run(values, indices, dims({1, 2}), dims({2, 3})), NodraLayerInitializeFailed);
    EXPECT_THROW(run(values, indices, dims({1}), dims({2, 3})), NodraLayerInitializeFailed);
    // Three index axes, and still just one pair for two values.
    EXPECT_THROW(run(values, indices, dims({1, 1, 2}), dims({2, 3})), NodraLayerInitializeFailed);
}

TEST_F(SparseToDense, TypeErrors) {
    std::vector<float> dst(4, kSentinel);
    Tensor out = viewOf(dst, dims({4}), instance);
    const std::vector<float> values = {1};
    const std::vector<int64_t> wideIndices = {0};
    const std::vector<uint32_t> indices = {0};
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] {
            sparseToDense(out, constViewOf(values, dims({1}), instance),
                          ConstTensor(wideIndices.data(), dims({1}), 7, instance));
        },
        "Unsupported datatype");
    const std::vector<uint16_t> halfValues = {0x3C00};
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] {
            sparseToDense(out, ConstTensor(halfValues.data(), dims({1}), 10, instance),
                          ConstTensor(indices.data(), dims({1}), kUint32, instance));
        },
        "Unsupported datatype");
    std::vector<int32_t> intDst(4, 0);
    Tensor intOut(intDst.data(), dims({4}), 6, instance);
    const std::vector<int32_t> intValues = {3};
    // Source and destination types agree here, but the type itself has no implementation. That
    // message spells "data type" in two words, and the comparison is exact.
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] {
            sparseToDense(intOut, ConstTensor(intValues.data(), dims({1}), 6, instance),
                          ConstTensor(indices.data(), dims({1}), kUint32, instance));
        },
        "Unsupported data type");
    // The two calls on this buffer must fail before clearing it.
    EXPECT_EQ(dst, std::vector<float>(4, kSentinel));
}

TEST_F(SparseToDense, Float16Values) {
    std::vector<uint16_t> dst(3, 0xFFFF);
    const std::vector<uint16_t> values = {0x3C00};
    const std::vector<uint32_t> indices = {2};
    Tensor out(dst.data(), dims({3}), 10, instance);
    sparseToDense(out, ConstTensor(values.data(), dims({1}), 10, instance),
                  ConstTensor(indices.data(), dims({1}), kUint32, instance));
    // Elements are compared as raw 16-bit patterns, so the value must arrive bit for bit.
    EXPECT_EQ(dst, (std::vector<uint16_t>{0, 0, 0x3C00}));
}

}  // namespace
}  // namespace sparse_to_dense_test
}  // namespace nodra::core::tensor_op
