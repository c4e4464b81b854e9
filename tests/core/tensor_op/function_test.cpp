// nodra:isa-test
// Unary function tensor operations: the cached kernel over whole tensors on one
// and several threads, in place, the checks, and the split over the pool.
#include "core/tensor_op/function.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "support/split_probe.h"
#include "util/exceptions.h"

namespace function_test {

namespace top = nodra::core::tensor_op;
namespace simd = nodra::core::simd;
using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::util::exceptions::NodraInternalLogicError;

namespace {

// Comparing representations is stricter than comparing floats: 0.0f == -0.0f holds although their
// bits differ, and a NaN never equals itself although its bits can match. The copy goes through
// memcpy because reading a float through a uint32_t pointer would break the aliasing rules.
uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

using UnaryFn = void (*)(nodra::core::Tensor&, const nodra::core::ConstTensor&);
// One row ties a public tensor function to its cache index and to the factory of its kernel. The
// three must name the same function, since tests compare the result of fn with that of create and
// look up by index what fn has cached.
struct Operation {
    const char* name;
    UnaryFn fn;
    int32_t index;
    std::shared_ptr<simd::Function> (*create)(nodra::core::KernelContext);
    float lo, hi;  // input range of the random data
};

// The ranges keep the inputs inside each function's domain and the results finite. The log row
// starts at 0.001 because the logarithm of 0 is minus infinity, while sqrt can start at 0 itself.
const Operation kOperations[] = {
    {"exp", &top::exp, top::function::kOpExp, &simd::FunctionExp::create, -20.0f, 20.0f},
    {"log", &top::log, top::function::kOpLog, &simd::FunctionLog::create, 0.001f, 100.0f},
    {"sqrt", &top::sqrt, top::function::kOpSqrt, &simd::FunctionSqrt::create, 0.0f, 100.0f},
    {"sin", &top::sin, top::function::kOpSin, &simd::FunctionSin::create, -10.0f, 10.0f},
    {"cos", &top::cos, top::function::kOpCos, &simd::FunctionCos::create, -10.0f, 10.0f},
};

// Values of the kernel over the whole array in one call: what every split of the
// range must reproduce.
std::vector<float> direct(const Operation& op, const std::vector<float>& x) {
    std::vector<float> y(x.size());
    // The kernel is made here from a default context and not taken from the cache, so the expected
    // values do not depend on the code path under test. An empty x gives a count of 0.
    op.create({})->apply(y.data(), x.data(), static_cast<int32_t>(x.size()));
    return y;
}

TEST(FunctionTensorOps, MatchTheKernelOnOneAndManyThreads) {
    // The fixed seed repeats the same data on every run. The generator is shared by all cases, so
    // adding a shape or an operation changes the inputs of the cases after it.
    std::mt19937 rng(23);
    // The sizes sit around the run length of 1,024: 32 x 32 is exactly one run, 1025 leaves a
    // second run of one element, and 3 x 7 x 333 = 6993 makes six full runs and a rest of 849. The
    // last shape has no elements.
    const Shape shapes[] = {Shape::makeScalar(), Shape(std::vector<int32_t>{1}),
                            Shape(32, 32),       Shape(std::vector<int32_t>{1025}),
                            Shape(3, 7, 333),    Shape(std::vector<int32_t>{0, 5})};
    for (uint32_t threads : {1u, 3u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        for (const Operation& op : kOperations) {
            for (const Shape& shape : shapes) {
                SCOPED_TRACE(testing::Message()
                             << op.name << " " << shape << " threads=" << threads);
                const auto n = static_cast<size_t>(shape.elementCount());
                std::uniform_real_distribution<float> dist(op.lo, op.hi);
                std::vector<float> x(n);
                for (float& v : x) v = dist(rng);
                const std::vector<float> want = direct(op, x);

                // Three extra elements act as a guard behind the tensor. With 1025 elements the
                // buffer holds 1028, and the last three must still be -1 afterwards. For the empty
                // shape the guard is all that gets checked.
                std::vector<float> out(n + 3, -1.0f);
                nodra::core::Tensor t(out.data(), shape, 1, instance);
                op.fn(t, nodra::core::ConstTensor(x.data(), shape, 1, instance));
                for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(out[i]), bits(want[i])) << i;
                for (size_t i = n; i < out.size(); ++i)
                    ASSERT_EQ(out[i], -1.0f) << "written past the end";

                // The input is copied first because this call overwrites it. With one tensor as
                // source and target, a result written before its own input was read would show up
                // as a difference from want.
                std::vector<float> same = x;
                nodra::core::Tensor self(same.data(), shape, 1, instance);
                op.fn(self, self);
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(bits(same[i]), bits(want[i])) << "in place " << i;
            }
        }
    }
}

TEST(FunctionTensorOps, SquareRootOfNegativeIsNaN) {
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<float> x = {-1.0f, 4.0f, -0.0f}, out(3);
    nodra::core::Tensor t(out.data(), Shape(std::vector<int32_t>{3}), 1, instance);
    top::sqrt(t, nodra::core::ConstTensor(x.data(), Shape(std::vector<int32_t>{3}), 1, instance));
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 2.0f);
    // IEEE 754 defines the square root of -0 as -0. A plain float comparison would accept +0 as
    // well, so the sign is checked through the bits.
    EXPECT_EQ(bits(out[2]), bits(-0.0f));
}

// Shapes need not agree, only the element counts (the elements are taken in
// memory order).
TEST(FunctionTensorOps, ReshapedOutputWithTheSameCount) {
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<float> x = {1.0f, 4.0f, 9.0f, 16.0f, 25.0f, 36.0f}, out(6);
    nodra::core::Tensor t(out.data(), Shape(3, 2), 1, instance);
    top::sqrt(t, nodra::core::ConstTensor(x.data(), Shape(2, 3), 1, instance));
    // The roots come out as 1 to 6 in sequence, so elements taken in any other order, such as by
    // column, would fail here.
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}));
}

// ADD_FAILURE records the failure without throwing, so the handler below does not see it. An
// exception of another type passes through this helper and fails the test in GoogleTest.
void expectLogicError(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const NodraInternalLogicError& e) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.status(), -128);
    }
}

TEST(FunctionTensorOps, ChecksComeBeforeAnyWrite) {
    auto instance = std::make_shared<NodraInstance>(1);
    // All cases share these buffers. The functions of 1 give about 2.72, 0, 1, 0.84 and 0.54, so
    // no written result could be mistaken for the 7 that the final loop expects.
    std::vector<float> x(8, 1.0f), out(8, 7.0f);
    struct Case {
        int32_t outType, inType;
        Shape outShape, inShape;
        const char* message;
    };
    // Each row gets past the checks that come before the one it names: equal types of 10 pass the
    // mismatch check and reach the support check, and the count rows use type 1 with 8 against 6
    // and 4 against 8 elements. The buffers hold floats whatever the type says, which works
    // because a rejected call touches no element.
    const Case cases[] = {
        {1, 10, Shape(2, 4), Shape(2, 4), "Data type mismatch"},
        {10, 1, Shape(2, 4), Shape(2, 4), "Data type mismatch"},
        {10, 10, Shape(2, 4), Shape(2, 4), "Unsupported data type"},
        {6, 6, Shape(2, 4), Shape(2, 4), "Unsupported data type"},
        {7, 7, Shape(2, 4), Shape(2, 4), "Unsupported data type"},
        {1, 1, Shape(2, 4), Shape(2, 3), "Element count mismatch"},
        {1, 1, Shape(std::vector<int32_t>{4}), Shape(2, 4), "Element count mismatch"},
    };
    for (const Case& c : cases) {
        for (const Operation& op : kOperations) {
            SCOPED_TRACE(testing::Message()
                         << op.name << " " << c.message << " " << c.outShape << " " << c.inShape);
            nodra::core::Tensor t(out.data(), c.outShape, c.outType, instance);
            expectLogicError(
                [&] { op.fn(t, nodra::core::ConstTensor(x.data(), c.inShape, c.inType, instance)); },
                c.message);
        }
    }
    for (float v : out) EXPECT_EQ(v, 7.0f);
}

TEST(FunctionTensorOps, IsSupportedForFloat32Only) {
    auto instance = std::make_shared<NodraInstance>(1);
    EXPECT_TRUE(top::function::isSupported(1, instance));
    EXPECT_TRUE(top::function::isSupported(1, {}));
    for (int32_t type : {0, 6, 7, 10, 11, 16})
        EXPECT_FALSE(top::function::isSupported(type, instance)) << type;
}

TEST(FunctionKernelCache, OneKernelPerFunctionAndEmptyEntriesForOtherTypes) {
    top::function::SimdOps& ops = top::function::SimdOps::getInstance();
    std::vector<float> x(4, 1.0f), out(4);
    const Shape s(std::vector<int32_t>{4});
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        // Holding the first kernel keeps its address in use, so a kernel created later could not
        // land on the same address and pass as equal.
        std::shared_ptr<simd::Function> first;
        for (int round = 0; round < 2; ++round) {
            // Each round has a new instance, so finding the same kernel again shows that it
            // outlives the instance that first used it.
            auto instance = std::make_shared<NodraInstance>(1);
            nodra::core::Tensor t(out.data(), s, 1, instance);
            op.fn(t, nodra::core::ConstTensor(x.data(), s, 1, instance));
            auto kernel = ops.findKernel(op.index, 1);
            ASSERT_NE(kernel, nullptr);
            if (round == 0) first = kernel;
            EXPECT_EQ(kernel, first);
        }
        auto instance = std::make_shared<NodraInstance>(1);
        nodra::core::Tensor t10(out.data(), s, 10, instance);
        const nodra::core::ConstTensor in10(x.data(), s, 10, instance);
        EXPECT_FALSE(ops.isSupported(op.index, t10, in10));
        // The support query above comes first: it settles the entry for type 10 even though there
        // is no kernel to store, and the run below must then throw instead of finding one.
        EXPECT_TRUE(ops.isSettled(op.index, 10));
        expectLogicError([&] { ops.run(op.index, t10, in10); }, "cannot initialize simd implenet");
    }
}

// Runs of 1,024 elements: one run stays on the calling thread, two are split.
TEST(FunctionTensorOps, SplitThresholdSeenThroughThePool) {
    auto instance = std::make_shared<NodraInstance>(2);
    // The instance hands out a weak reference. The locked pointer keeps the pool alive for the
    // probes, and the check after it stops the test before a null pool is dereferenced.
    auto pool = instance->getThreadPool().lock();
    ASSERT_NE(pool, nullptr);
    // Sized for the largest case; smaller ones use the front part.
    std::vector<float> x(2048, 2.0f), out(2048);
    for (const Operation& op : kOperations) {
        for (int32_t n : {1, 1024, 1025, 2048}) {
            SCOPED_TRACE(testing::Message() << op.name << " n=" << n);
            const Shape s(std::vector<int32_t>{n});
            nodra::core::Tensor t(out.data(), s, 1, instance);
            nodra::test::SplitProbe probe(*pool);
            // The expected value is false for 1 and 1024 and true for 1025 and 2048, so a
            // threshold off by one element in either direction fails.
            EXPECT_EQ(probe.splits([&] { op.fn(t, nodra::core::ConstTensor(x.data(), s, 1, instance)); }),
                      n > 1024);
        }
    }
}

}  // namespace
}  // namespace function_test
