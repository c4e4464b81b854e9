// Typed tensors: views keep their data, type and owner; work tensors own fresh
// aligned storage sized by the shape and the element type.
#include "core/base/tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/nodra_instance.h"
#include "util/exceptions.h"

namespace tensor_test {

using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::util::exceptions::NodraUnsettledShape;

namespace {

// The signed element type matters: a 0 in these dimensions is a settled size of zero, while
// UnsettledShapeRaises builds a shape from unsigned values with a 0 and expects it to be refused.
Shape dimsOf(const std::vector<int32_t>& dims) { return Shape(dims); }

// Taking TensorOwner on both sides lets the tests pass a shared instance directly, as it converts
// to an owner.
bool sameOwner(const nodra::core::TensorOwner& x, const nodra::core::TensorOwner& y) {
    return x.sameAs(y);
}

TEST(WorkTensor, StorageFollowsShapeAndType) {
    auto instance = std::make_shared<NodraInstance>(1);
    struct Case {
        const char* name;
        Shape shape;
        int32_t datatype;
        uint64_t bytes;
    };
    // The byte counts are elements times element size: 3 * 5 * 8 = 120 for int64 and 7 * 2 = 14
    // for float16. A scalar has rank 0 but one element, hence 4 bytes, whereas the empty rank 0
    // shape has none. A type without a size gives 0 bytes whatever the shape.
    const Case cases[] = {
        {"scalar float", Shape::makeScalar(), 1, 4},
        {"int64 matrix", dimsOf({3, 5}), 7, 120},
        {"float16 vector", dimsOf({7}), 10, 14},
        {"zero dimension", dimsOf({4, 0, 2}), 1, 0},
        {"empty rank 0", Shape::makeEmpty(), 1, 0},
        {"type without size", dimsOf({6}), 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<nodra::core::Tensor> t = nodra::core::makeWorkTensor(c.shape, c.datatype, instance);
        ASSERT_NE(t, nullptr);
        // Holds for the cases of 0 bytes too: a work tensor has a non-null, aligned address even
        // when there is nothing to store, so the memset below gets a valid pointer.
        EXPECT_NE(t->getData(), nullptr);
        EXPECT_EQ(t->getData(), t->getMutableData());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t->getData()) % 64, 0u);
        EXPECT_EQ(t->getShape(), c.shape);
        EXPECT_EQ(t->getDatatype(), c.datatype);
        EXPECT_TRUE(sameOwner(t->getOwner(), instance));
        std::memset(t->getMutableData(), 0x5A, c.bytes);  // the sanitizer checks the size
    }
}

// A default-made Shape() is unsettled, unlike Shape::makeEmpty(), which is accepted above with 0
// bytes. No storage can be sized from an unsettled shape, so the call throws instead of returning
// a tensor.
TEST(WorkTensor, UnsettledShapeRaises) {
    EXPECT_THROW(nodra::core::makeWorkTensor(Shape(), 1, {}), NodraUnsettledShape);
    EXPECT_THROW(nodra::core::makeWorkTensor(Shape(std::vector<uint32_t>{2, 0}), 1, {}),
                 NodraUnsettledShape);
}

TEST(WorkTensor, LikeHasItsOwnStorage) {
    auto instance = std::make_shared<NodraInstance>(1);
    auto first = nodra::core::makeWorkTensor(dimsOf({2, 3}), 1, instance);
    auto copy = nodra::core::makeTensorLike(*first);
    EXPECT_NE(copy->getData(), first->getData());
    EXPECT_EQ(copy->getShape(), first->getShape());
    EXPECT_EQ(copy->getDatatype(), 1);
    EXPECT_TRUE(sameOwner(copy->getOwner(), instance));
    first->getMutableDataAs<float>()[0] = 1.0f;
    copy->getMutableDataAs<float>()[0] = 2.0f;
    // The copy was written last, so storage shared by the two would show 2 here.
    EXPECT_EQ(first->getDataAs<float>()[0], 1.0f);
}

TEST(Tensor, ReshapedKeepsDataTypeAndOwner) {
    auto instance = std::make_shared<NodraInstance>(1);
    float storage[12] = {};
    nodra::core::Tensor t(storage, dimsOf({3, 4}), 1, instance);
    // The last shape has 20 elements over a storage of 12. Reshaping does not compare the counts,
    // so the caller must make sure that the shape fits before touching elements; this test
    // compares addresses only.
    for (const Shape& shape : {dimsOf({12}), dimsOf({2, 2, 3}), dimsOf({20})}) {
        const nodra::core::ConstTensor view = t.reshaped(shape);
        EXPECT_EQ(view.getData(), storage);
        EXPECT_EQ(view.getDatatype(), 1);
        EXPECT_TRUE(sameOwner(view.getOwner(), instance));
        EXPECT_EQ(view.getShape(), shape);
        const nodra::core::Tensor mutableView = t.reshapedMutable(shape);
        EXPECT_EQ(mutableView.getMutableData(), storage);
        EXPECT_EQ(mutableView.getData(), storage);
        EXPECT_TRUE(sameOwner(mutableView.getOwner(), instance));
    }
    // Both reshaping calls return new views and leave the shape of t alone.
    EXPECT_EQ(t.getShape(), dimsOf({3, 4}));
}

// A kept view re-pointed at other data: a shape of another rank (its strides with
// it), of the same rank, then the first again; the type and owner given each time,
// and on a Tensor the writable address moves with the readable one.
TEST(Tensor, RebindTakesTheNewDataShapeTypeAndOwner) {
    auto instance = std::make_shared<NodraInstance>(1);
    float first[24] = {};
    float second[24] = {};
    // Both tensors start without an owner, so the first case also shows an owner being added.
    nodra::core::Tensor t(first, dimsOf({2, 3, 4}), 1, {});
    nodra::core::ConstTensor c(first, dimsOf({2, 3, 4}), 1, {});
    struct Case {
        float* data;
        Shape shape;
        int32_t datatype;
        bool owned;
    };
    // Every shape has 24 elements, the length of both arrays. The types vary without regard to the
    // float storage, which is fine as no element is read. The second case has no owner, so an
    // owner kept from the case before it would be noticed.
    const Case cases[] = {
        {second, dimsOf({6, 4}), 7, true},
        {first, dimsOf({4, 6}), 1, false},
        {second, dimsOf({1, 2, 3, 4}), 10, true},
        {first, dimsOf({24}), 1, true},
    };
    for (const Case& k : cases) {
        const nodra::core::TensorOwner owner =
            k.owned ? nodra::core::TensorOwner(instance) : nodra::core::TensorOwner();
        t.rebind(k.data, k.shape, k.datatype, owner);
        c.rebind(k.data, k.shape, k.datatype, owner);
        // The cast gives both list entries one pointer type, so the same checks run on the
        // writable and the read-only tensor.
        for (const nodra::core::ConstTensor* view :
             {static_cast<nodra::core::ConstTensor*>(&t), &c}) {
            EXPECT_EQ(view->getData(), k.data) << k.shape;
            EXPECT_EQ(view->getShape(), k.shape);
            // Strides are compared on their own, so that ones left over from the previous shape
            // are noticed whatever the shape comparison covers.
            EXPECT_EQ(view->getShape().strides(), k.shape.strides()) << k.shape;
            EXPECT_EQ(view->getDatatype(), k.datatype);
            EXPECT_TRUE(sameOwner(view->getOwner(), owner)) << k.shape;
        }
        EXPECT_EQ(t.getMutableData(), k.data) << k.shape;
    }
}

// A tensor refers to its instance without sharing ownership. It may outlive the instance, and code
// that needs the instance has to expect an expired owner.
TEST(Tensor, OwnerDoesNotKeepTheInstanceAlive) {
    auto instance = std::make_shared<NodraInstance>(1);
    float value = 0;
    nodra::core::ConstTensor t(&value, Shape::makeScalar(), 1, instance);
    instance.reset();
    EXPECT_TRUE(t.getOwner().expired());
}

TEST(Tensor, EmptyAndNullTensors) {
    // An empty tensor keeps the shape and type it was given but has a null address, whereas
    // makeWorkTensor returns a non-null one for a shape with a zero dimension.
    auto empty = nodra::core::makeEmptyTensor(dimsOf({0, 3}), 7);
    EXPECT_EQ(empty->getData(), nullptr);
    EXPECT_EQ(empty->getDatatype(), 7);
    EXPECT_EQ(empty->getShape(), dimsOf({0, 3}));
    EXPECT_TRUE(sameOwner(empty->getOwner(), nodra::core::TensorOwner()));

    auto null = nodra::core::makeNullTensor();
    EXPECT_EQ(null->getData(), nullptr);
    EXPECT_EQ(null->getMutableData(), nullptr);
    EXPECT_EQ(null->getDatatype(), 0);
    // Rank 0 alone does not tell a null tensor from a scalar; the element count does, 0 here
    // against 1. The shape is settled all the same, so asking for its count is valid.
    EXPECT_EQ(null->getShape().rank(), 0u);
    EXPECT_FALSE(null->getShape().isUnsettled());
    EXPECT_EQ(null->getShape().elementCount(), 0u);
    EXPECT_TRUE(sameOwner(null->getOwner(), nodra::core::TensorOwner()));
}

}  // namespace
}  // namespace tensor_test
