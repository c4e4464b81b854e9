// nodra:isa-test
// nodra:any-level EltwiseTensorOps.ScalarForms
// Element-wise tensor operations: broadcasting and strides against a reference,
// in place, the min/max rules of both paths, pow's squaring shortcut, the type
// and shape checks, the kernel cache and the split over the pool.
#include "core/tensor_op/eltwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/kernel_family.h"
#include "core/tensor_op/eltwise_simd_ops.h"
#include "support/split_probe.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace eltwise_test {

namespace top = nodra::core::tensor_op;
using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::util::exceptions::NodraInternalLogicError;
using nodra::util::exceptions::NodraUnsettledShape;

namespace {

// Reads the representation of a float through memcpy, which is well defined where a pointer cast
// would break the aliasing rules. Comparing bits tells +0 from -0 and lets a NaN match an
// identical NaN.
uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Float data laid out by a shape.
struct Data {
    Shape shape;
    std::vector<float> values;  // storage, in memory order

    // Hands out a pointer into values, so the Data object must outlive the view and values must
    // not be resized while the view is in use.
    nodra::core::ConstTensor view(const std::shared_ptr<NodraInstance>& owner, int32_t type = 1) const {
        return nodra::core::ConstTensor(values.data(), shape, type, owner);
    }
};

size_t storageSize(const Shape& s) {
    // An unsettled shape gets no storage, and its element count is not asked for.
    return s.isUnsettled() ? 0 : static_cast<size_t>(s.elementCount());
}

Data randomData(const Shape& shape, std::mt19937& rng, float lo = -4.0f, float hi = 4.0f) {
    // The generator is passed by reference and moves on with each call, so two operands drawn one
    // after the other get different values.
    std::uniform_real_distribution<float> dist(lo, hi);
    Data d{shape, std::vector<float>(storageSize(shape))};
    for (float& v : d.values) v = dist(rng);
    return d;
}

// Offset of the element of `in` that output index idx reads under right-aligned
// broadcasting.
uint64_t broadcastOffset(const Shape& out, const Shape& in, const std::vector<uint32_t>& idx) {
    uint64_t off = 0;
    const uint32_t outRank = out.rank(), inRank = in.rank();
    // k counts axes from the right, starting at 1. Take an input (5, 1, 7) and an output (2, 5, 3,
    // 7) at index (1, 4, 2, 6): k = 1 adds 6 * 1, k = 2 meets a size of 1 and adds nothing, k = 3
    // adds 4 * 7. The offset is 34, the last of the 35 input elements. The leading output axis has
    // no counterpart and is ignored, which repeats the input along it.
    for (uint32_t k = 1; k <= inRank && k <= outRank; ++k) {
        const uint32_t i = inRank - k;
        if (in.dims()[i] != 1) off += idx[outRank - k] * in.strides()[i];
    }
    return off;
}

using Op = std::function<float(float, float)>;

// out (laid out by outShape) = f(a, b) element by element.
std::vector<float> reference(const Shape& outShape, const Data& a, const Data& b, const Op& f) {
    std::vector<float> out(storageSize(outShape));
    Shape::forEachIndex(outShape.dims(), [&](const std::vector<uint32_t>& idx) {
        // The position is computed from the output strides, so the result is in memory order and
        // can be compared directly with the buffer that the operation filled.
        out[Shape::offsetOf(outShape.strides(), idx)] =
            f(a.values[broadcastOffset(outShape, a.shape, idx)],
              b.values[broadcastOffset(outShape, b.shape, idx)]);
    });
    return out;
}

using BinaryFn = void (*)(nodra::core::Tensor&, const nodra::core::ConstTensor&, const nodra::core::ConstTensor&);
// Pairs a public operation with the scalar formula that defines its expected result.
struct Operation {
    const char* name;
    BinaryFn fn;
    Op ref;
};

// The order must stay in step with kOpIndex below, because tests use one index for both arrays,
// and their loops run to a fixed 7. The min and max formulas return y on ties and NaN. The
// portable loops return the first operand there, so MinMaxNaNAndSignedZeroRules has its own table
// for those inputs.
const Operation kOperations[] = {
    {"add", &top::add, [](float x, float y) { return x + y; }},
    {"sub", &top::sub, [](float x, float y) { return x - y; }},
    {"mul", &top::mul, [](float x, float y) { return x * y; }},
    {"div", &top::div, [](float x, float y) { return x / y; }},
    {"min", &top::min, [](float x, float y) { return x < y ? x : y; }},
    {"max", &top::max, [](float x, float y) { return x > y ? x : y; }},
    {"pow", &top::pow, [](float x, float y) { return powf(x, y); }},
};

// The operation index of each entry of kOperations.
const int32_t kOpIndex[] = {top::eltwise::kOpAdd, top::eltwise::kOpSub, top::eltwise::kOpMul,
                            top::eltwise::kOpDiv, top::eltwise::kOpMin, top::eltwise::kOpMax,
                            top::eltwise::kOpPow};

// Compares bit patterns instead of values, so even a difference in the last place fails. A fatal
// failure leaves this helper, not the calling test.
void expectSameBits(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(bits(got[i]), bits(want[i]))
            << "element " << i << ": " << got[i] << " vs " << want[i];
    }
}

// The output shape is spelled out because the operations take it from the output tensor and check
// the inputs against it.
struct BroadcastCase {
    const char* name;
    Shape out, a, b;
};

std::vector<BroadcastCase> broadcastCases() {
    // The scale cases pair planes with one factor per channel, so the factor changes after as many
    // elements as a plane has: 4 for 2x2, 9 for 3x3 and 49 for 7x7. These lengths make the factor
    // change at different places within a run of packed elements. The cases marked split exceed
    // 65,536 elements where the others mostly stay below: 300 * 257 is 77,100, while 2 * 5 * 3 * 7
    // is just 210 and covers the many-axis walk.
    return {
        {"[2,3] + [2,3]", Shape(2, 3), Shape(2, 3), Shape(2, 3)},
        {"[2,3] + [3]", Shape(2, 3), Shape(2, 3), Shape(std::vector<int32_t>{3})},
        {"[2,1] + [1,3]", Shape(2, 3), Shape(2, 1), Shape(1, 3)},
        {"[2,3] + [2,1]", Shape(2, 3), Shape(2, 3), Shape(2, 1)},
        {"[2,3] + scalar", Shape(2, 3), Shape(2, 3), Shape::makeScalar()},
        {"scalar + [2,3]", Shape(2, 3), Shape::makeScalar(), Shape(2, 3)},
        {"rank 0", Shape::makeScalar(), Shape::makeScalar(), Shape::makeScalar()},
        {"[1,C,H,W] + [C,1,1]", Shape(1, 5, 4, 3), Shape(1, 5, 4, 3), Shape(5, 1, 1)},
        {"[4,1,5] + [4,1,5]", Shape(4, 1, 5), Shape(4, 1, 5), Shape(4, 1, 5)},
        {"[3] + [1,1,3]", Shape(1, 1, 3), Shape(std::vector<int32_t>{3}), Shape(1, 1, 3)},
        {"[300,257] + [257] (split)", Shape(300, 257), Shape(300, 257),
         Shape(std::vector<int32_t>{257})},
        {"[70000] + [1] (split)", Shape(std::vector<int32_t>{70000}),
         Shape(std::vector<int32_t>{70000}), Shape(std::vector<int32_t>{1})},
        {"[2,1,3,1] + [5,1,7] (split)", Shape(2, 5, 3, 7), Shape(2, 1, 3, 1), Shape(5, 1, 7)},
        {"[1,120,28,28] + [1,120,1,1] (shares)", Shape(1, 120, 28, 28), Shape(1, 120, 28, 28),
         Shape(1, 120, 1, 1)},
        {"[2,1,1] + [2,67,131] (shares)", Shape(2, 67, 131), Shape(2, 1, 1), Shape(2, 67, 131)},
        {"[3,130,1,50] + [130,1,1] (shares)", Shape(3, 130, 1, 50), Shape(3, 130, 1, 50),
         Shape(130, 1, 1)},
        {"[1,6,2,2] + [1,6,1,1] (planes shorter than a block)", Shape(1, 6, 2, 2),
         Shape(1, 6, 2, 2), Shape(1, 6, 1, 1)},
        {"[1,11,3,3] + [1,11,1,1] (blocks across planes)", Shape(1, 11, 3, 3), Shape(1, 11, 3, 3),
         Shape(1, 11, 1, 1)},
        {"[2,3,1,1] + [2,3,4,5] (factor first)", Shape(2, 3, 4, 5), Shape(2, 3, 1, 1),
         Shape(2, 3, 4, 5)},
        {"[1,576,7,7] + [1,576,1,1] (shares end inside planes)", Shape(1, 576, 7, 7),
         Shape(1, 576, 7, 7), Shape(1, 576, 1, 1)},
        {"[2,5,3,3] + [5,1,1] (factor repeated over the first axis)", Shape(2, 5, 3, 3),
         Shape(2, 5, 3, 3), Shape(5, 1, 1)},
        {"[2,40,40,45] + [2,40,1,1] (past the shares)", Shape(2, 40, 40, 45), Shape(2, 40, 40, 45),
         Shape(2, 40, 1, 1)},
        {"empty", Shape(std::vector<int32_t>{0, 3}), Shape(std::vector<int32_t>{0, 3}),
         Shape(std::vector<int32_t>{3})},
    };
}

// Both paths: the operations (the kernel cache for add..max, the portable loops
// for pow) and the portable loops of every operation on their own.
TEST(EltwiseTensorOps, BroadcastMatchesTheReference) {
    // One generator feeds the nested loops, so the data of a case depends on the cases before it.
    // Adding or reordering cases changes the values of those that follow.
    std::mt19937 rng(17);
    for (uint32_t threads : {1u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        for (const BroadcastCase& c : broadcastCases()) {
            for (int32_t index = 0; index < 7; ++index) {
                const Operation& op = kOperations[index];
                for (bool portable : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << c.name << " " << op.name << " threads=" << threads
                                 << (portable ? " portable loops" : ""));
                    const bool isPow = std::string(op.name) == "pow";
                    // A negative base with a fractional exponent would give NaN, so pow draws its
                    // base from 0.1 upward. The other operations accept negative first operands.
                    const Data a = randomData(c.a, rng, isPow ? 0.1f : -4.0f, 4.0f);
                    // For the operations other than pow the second operand starts at 0.5, which
                    // keeps div away from zero. Pow's exponents run from -3 to 3 and so include
                    // negative ones.
                    const Data b = randomData(c.b, rng, isPow ? -3.0f : 0.5f, 3.0f);
                    std::vector<float> out(storageSize(c.out), -99.0f);
                    nodra::core::Tensor t(out.data(), c.out, 1, instance);
                    if (portable) {
                        // runFloat() takes an operation index and not a function, and goes to the
                        // portable loops directly, whatever kernel the public operation would use.
                        top::eltwise::runFloat(kOpIndex[index], t, a.view(instance),
                                               b.view(instance));
                    } else {
                        op.fn(t, a.view(instance), b.view(instance));
                    }
                    // The reference is computed from a and b after the call. That is possible here
                    // because the output has its own buffer; the in-place tests have to compute it
                    // beforehand.
                    expectSameBits(out, reference(c.out, a, b, op.ref));
                }
            }
        }
    }
}

TEST(EltwiseTensorOps, InPlaceBiasAdd) {
    std::mt19937 rng(5);
    auto instance = std::make_shared<NodraInstance>(4);
    // 7 * 13 = 91 elements stay on the calling thread, while 600 * 130 = 78,000 exceed a grain, so
    // writing over an input is tried with and without a split.
    for (const Shape& shape : {Shape(7, 13), Shape(600, 130)}) {
        for (const Operation& op : kOperations) {
            SCOPED_TRACE(testing::Message() << op.name << " " << shape);
            // Values from 0.5 to 2 suit the whole operation list: there is no zero divisor and no
            // negative base for pow.
            Data x = randomData(shape, rng, 0.5f, 2.0f);
            const Data bias =
                randomData(Shape(std::vector<uint32_t>{shape.dim(1)}), rng, 0.5f, 2.0f);
            // Must come before the call, which overwrites x.values.
            const std::vector<float> want = reference(shape, x, bias, op.ref);
            nodra::core::Tensor t(x.values.data(), shape, 1, instance);
            // The same tensor is output and first input. An element has to be read before it is
            // overwritten, and the bias must not be taken from memory already written.
            op.fn(t, t, bias.view(instance));
            expectSameBits(x.values, want);
        }
    }
}

// The kernel path returns the second operand on NaN and ties with the packed
// SIMD instructions and the first operand without SIMD; the portable loops
// return a unless the comparison holds.
// The squeeze-excite scale written over its map, on one thread and by shares
// that end inside planes; 96 planes of 56x56 go by shares on four threads (at most
// 131072 elements a thread) and by grains on two.
TEST(EltwiseTensorOps, InPlacePlaneScale) {
    std::mt19937 rng(9);
    for (uint32_t threads : {1u, 2u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        // The maps hold 24, 99, 28,224 and 301,056 elements. The last one divided by four threads
        // is 75,264 a thread, within 131,072; by two threads it is 150,528, which is above it.
        // That is why the same shape takes different routes as the thread count changes.
        for (const Shape& shape :
             {Shape(1, 6, 2, 2), Shape(1, 11, 3, 3), Shape(1, 576, 7, 7), Shape(1, 96, 56, 56)}) {
            for (const Operation& op : kOperations) {
                SCOPED_TRACE(testing::Message()
                             << op.name << " " << shape << " threads=" << threads);
                Data x = randomData(shape, rng, 0.5f, 2.0f);
                // One factor per channel, broadcast over the height and width of its plane.
                const Data factor = randomData(Shape(1, shape.dim(1), 1, 1), rng, 0.5f, 2.0f);
                // Taken before the call, since the map is both input and output.
                const std::vector<float> want = reference(shape, x, factor, op.ref);
                nodra::core::Tensor t(x.values.data(), shape, 1, instance);
                op.fn(t, t, factor.view(instance));
                expectSameBits(x.values, want);
            }
        }
    }
}

TEST(EltwiseTensorOps, MinMaxNaNAndSignedZeroRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Decides which columns of the table apply to the kernel path. If neither level is admitted,
    // the kernels are expected to follow the portable columns.
    const bool packed = nodra::core::simd::isLevelAdmitted(nodra::core::simd::IsaLevel::AVX2) ||
                        nodra::core::simd::isLevelAdmitted(nodra::core::simd::IsaLevel::SSE2);
    struct Row {
        float a, b;
        float kernelMax, kernelMin;  // with packed min/max
        float floatMax, floatMin;    // portable loops (and the portable kernels)
    };
    // Take the row (NaN, 1): the packed rule returns the second operand, 1, for max and min alike,
    // while the portable rule keeps the first operand, NaN, because a comparison with NaN is
    // false. With the operands swapped, the packed result is NaN and the portable one is 1. The
    // last row is an ordinary pair on which both rules agree.
    const Row rows[] = {
        {nan, 1.0f, 1.0f, 1.0f, nan, nan},       {1.0f, nan, nan, nan, 1.0f, 1.0f},
        {0.0f, -0.0f, -0.0f, -0.0f, 0.0f, 0.0f}, {-0.0f, 0.0f, 0.0f, 0.0f, -0.0f, -0.0f},
        {1.0f, 2.0f, 2.0f, 1.0f, 2.0f, 1.0f},
    };
    auto instance = std::make_shared<NodraInstance>(1);
    struct Layout {
        const char* name;
        Shape out, a, b;
    };
    // Same shapes, a row broadcast, and a scalar b (the scalar-second kernel form).
    const Layout layouts[] = {
        {"[2,9]", Shape(2, 9), Shape(2, 9), Shape(2, 9)},
        {"[2,9] + [9]", Shape(2, 9), Shape(2, 9), Shape(std::vector<int32_t>{9})},
        {"[2,9] + [2,1]", Shape(2, 9), Shape(2, 9), Shape(2, 1)},
        {"[2,1] + [2,9]", Shape(2, 9), Shape(2, 1), Shape(2, 9)},
        {"[2,9] + scalar", Shape(2, 9), Shape(2, 9), Shape::makeScalar()},
    };
    for (const Row& row : rows) {
        for (bool isMax : {true, false}) {
            for (const Layout& l : layouts) {
                for (bool portable : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << (isMax ? "max(" : "min(") << row.a << ", " << row.b << ") "
                                 << l.name << (portable ? " portable" : " kernel"));
                    // The kernel columns are used just for the public operations, and just when
                    // packed instructions are admitted.
                    const float want = portable || !packed
                                           ? (isMax ? row.floatMax : row.floatMin)
                                           : (isMax ? row.kernelMax : row.kernelMin);
                    // Inputs are filled to 18 elements even when their layout reads fewer. Since
                    // an input holds one repeated value, the broadcast cannot change the expected
                    // result.
                    std::vector<float> a(18, row.a), b(18, row.b), out(18);
                    nodra::core::Tensor t(out.data(), l.out, 1, instance);
                    const nodra::core::ConstTensor ta(a.data(), l.a, 1, instance);
                    const nodra::core::ConstTensor tb(b.data(), l.b, 1, instance);
                    if (portable) {
                        top::eltwise::runFloat(isMax ? top::eltwise::kOpMax : top::eltwise::kOpMin,
                                               t, ta, tb);
                    } else {
                        (isMax ? top::max : top::min)(t, ta, tb);
                    }
                    // Compared as bits, because -0 equals +0 as a value and a NaN equals nothing.
                    for (float v : out) ASSERT_EQ(bits(v), bits(want));
                }
            }
        }
    }
}

TEST(EltwiseTensorOps, PowSquaresThroughMultiplication) {
    std::mt19937 rng(9);
    auto instance = std::make_shared<NodraInstance>(2);
    // Bases well above 1 make a tiny change of the exponent visible in the result, which the check
    // on near2 below relies on.
    const Data a = randomData(Shape(40, 50), rng, 1.5f, 30.0f);
    std::vector<float> squared(a.values.size());
    {
        nodra::core::Tensor t(squared.data(), a.shape, 1, instance);
        // Multiplying a by itself supplies the expected output of the shortcut, so the comparison
        // asks for the very same bits as mul.
        top::mul(t, a.view(instance), a.view(instance));
    }
    // Fills an exponent of the given shape with e. Shapes {1}, scalar and (1, 1) hold a single
    // element and differ in rank, which lets the checks show that the element count matters and
    // not the rank.
    auto powWith = [&](const Shape& expShape, float e) {
        const Data exponent{expShape, std::vector<float>(storageSize(expShape), e)};
        std::vector<float> out(a.values.size());
        nodra::core::Tensor t(out.data(), a.shape, 1, instance);
        top::pow(t, a.view(instance), exponent.view(instance));
        return out;
    };
    // The other route: powf on each element, without the shortcut.
    auto viaPowf = [&](float e) {
        std::vector<float> out(a.values.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = powf(a.values[i], e);
        return out;
    };
    const float near2 = 2.0000005f;      // within 1e-6 of 2
    // Without this precondition the checks below would prove nothing: if powf at near2 gave the
    // same values as squaring, either route would pass.
    ASSERT_NE(viaPowf(near2), squared);  // the two routes are told apart by value
    expectSameBits(powWith(Shape(std::vector<int32_t>{1}), 2.0f), squared);
    expectSameBits(powWith(Shape::makeScalar(), near2), squared);
    expectSameBits(powWith(Shape(1, 1), near2), squared);
    expectSameBits(powWith(Shape(std::vector<int32_t>{1}), 2.01f), viaPowf(2.01f));
    // 1.999998 is about 2e-6 below 2, just outside the tolerance of 1e-6, so powf has to be used.
    expectSameBits(powWith(Shape(std::vector<int32_t>{1}), 1.999998f), viaPowf(1.999998f));
    // An exponent of two elements never takes the shortcut.
    std::vector<float> out(a.values.size());
    // Forty exponents, one per row, all equal to near2. The value alone would qualify for the
    // shortcut, so the powf result shows that the element count is checked too.
    const Data exps{Shape(40, 1), std::vector<float>(40, near2)};
    nodra::core::Tensor t(out.data(), a.shape, 1, instance);
    top::pow(t, a.view(instance), exps.view(instance));
    expectSameBits(out, viaPowf(near2));
}

TEST(EltwiseTensorOps, ScalarForms) {
    std::mt19937 rng(2);
    const float inf = std::numeric_limits<float>::infinity();
    auto instance = std::make_shared<NodraInstance>(4);
    // Six elements, a rank-0 tensor, and 90,000 elements, which is more than one grain.
    for (const Shape& shape : {Shape(2, 3), Shape::makeScalar(), Shape(300, 300)}) {
        SCOPED_TRACE(testing::Message() << shape);
        Data a = randomData(shape, rng, 0.5f, 4.0f);
        const float s = 1.75f;
        // Wraps each scalar form behind one signature, since scalarDiv takes the scalar before the
        // tensor and divides it by the element, unlike divScalar.
        struct Form {
            const char* name;
            std::function<void(nodra::core::Tensor&, const nodra::core::ConstTensor&)> run;
            Op ref;
        };
        const Form forms[] = {
            {"addScalar",
             [&](nodra::core::Tensor& o, const nodra::core::ConstTensor& x) { top::addScalar(o, x, s); },
             [s](float x, float) { return x + s; }},
            {"mulScalar",
             [&](nodra::core::Tensor& o, const nodra::core::ConstTensor& x) { top::mulScalar(o, x, s); },
             [s](float x, float) { return x * s; }},
            {"divScalar",
             [&](nodra::core::Tensor& o, const nodra::core::ConstTensor& x) { top::divScalar(o, x, s); },
             [s](float x, float) { return x / s; }},
            {"scalarDiv",
             [&](nodra::core::Tensor& o, const nodra::core::ConstTensor& x) { top::scalarDiv(o, s, x); },
             [s](float x, float) { return s / x; }},
        };
        for (const Form& f : forms) {
            SCOPED_TRACE(f.name);
            // The reference helper expects two operands. This scalar resolves to offset 0 at each
            // index, so it needs one element to read, and the formulas ignore its value.
            const Data unused{Shape::makeScalar(), {0.0f}};
            std::vector<float> out(a.values.size());
            nodra::core::Tensor t(out.data(), shape, 1, instance);
            f.run(t, a.view(instance));
            expectSameBits(out, reference(shape, a, unused, f.ref));
            // In place.
            Data copy = a;
            // The copy is overwritten in this step, which leaves a intact for the next form. Its
            // result is compared with out, already matched against the reference.
            nodra::core::Tensor self(copy.values.data(), shape, 1, instance);
            f.run(self, self);
            expectSameBits(copy.values, out);
        }
    }
    // Division by zero follows IEEE.
    std::vector<float> x = {1.0f, -1.0f, 0.0f}, out(3);
    nodra::core::Tensor t(out.data(), Shape(std::vector<int32_t>{3}), 1, instance);
    top::divScalar(t, nodra::core::ConstTensor(x.data(), Shape(std::vector<int32_t>{3}), 1, instance),
                   0.0f);
    EXPECT_EQ(out[0], inf);
    EXPECT_EQ(out[1], -inf);
    EXPECT_TRUE(std::isnan(out[2]));
    top::divScalar(t, nodra::core::ConstTensor(x.data(), Shape(std::vector<int32_t>{3}), 1, instance),
                   -0.0f);
    EXPECT_EQ(out[0], -inf);
    EXPECT_EQ(out[1], inf);
}

// Requires the complete message and the status, not a fragment. An exception of another type is
// not caught here and fails the test through the framework.
void expectLogicError(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const NodraInternalLogicError& e) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.status(), -128);
    }
}

TEST(EltwiseTensorOps, TypeAndShapeChecksComeBeforeAnyWrite) {
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<float> a(6, 1.0f), b(6, 2.0f);
    // The value 7 marks the output as untouched and is checked once, after the type and shape
    // cases have run.
    std::vector<float> out(6, 7.0f);
    const Shape s(2, 3);
    // Builds three tensors over the float buffers with the datatypes the case asks for. The label
    // need not match the storage, because the checks are expected to reject the call before any
    // element is read.
    auto tensors = [&](int32_t outType, int32_t aType, int32_t bType) {
        return std::make_tuple(nodra::core::Tensor(out.data(), s, outType, instance),
                               nodra::core::ConstTensor(a.data(), s, aType, instance),
                               nodra::core::ConstTensor(b.data(), s, bType, instance));
    };
    struct Case {
        int32_t outType, aType, bType;
        const char* message;
    };
    // A mismatch is reported ahead of an unsupported type: 1/10/10 has two agreeing inputs but a
    // different output. The messages for 6 and 7 differ from the one for 10 in their first letter,
    // and the comparison is case-sensitive, so the two texts must not be merged.
    const Case cases[] = {
        {1, 1, 7, "Data type mismatch"},    {1, 7, 7, "Data type mismatch"},
        {1, 10, 10, "Data type mismatch"},  {6, 6, 6, "unsupported data type"},
        {7, 7, 7, "unsupported data type"}, {10, 10, 10, "Unsupported data type"},
    };
    for (const Case& c : cases) {
        for (const Operation& op : kOperations) {
            SCOPED_TRACE(testing::Message()
                         << op.name << " types " << c.outType << "/" << c.aType << "/" << c.bType);
            auto [t, ta, tb] = tensors(c.outType, c.aType, c.bType);
            expectLogicError([&] { op.fn(t, ta, tb); }, c.message);
        }
        // The scalar forms check their one input the same way.
        SCOPED_TRACE(testing::Message() << "scalar forms, types " << c.outType << "/" << c.bType);
        auto [t, ta, tb] = tensors(c.outType, c.aType, c.bType);
        // The scalar forms get tb, not ta, because in the row 1/1/7 it is the second input whose
        // type differs; with ta that row would raise nothing.
        expectLogicError([&] { top::addScalar(t, tb, 1.0f); }, c.message);
        expectLogicError([&] { top::mulScalar(t, tb, 1.0f); }, c.message);
        expectLogicError([&] { top::divScalar(t, tb, 1.0f); }, c.message);
        expectLogicError([&] { top::scalarDiv(t, 1.0f, tb); }, c.message);
    }
    // Shapes that do not repeat into the output.
    const std::string shapeMessage = "Input shape does not broadcast to the output shape";
    // Large enough for the biggest input below, (2, 2, 3) with 12 elements.
    std::vector<float> big(24, 1.0f);
    struct ShapeCase {
        Shape out, a, b;
    };
    // In order: a length of 2 against 3, a first axis of 3 against 2, an extra leading axis, an
    // input of higher rank than the output, and two elements for a scalar output. The output is
    // not enlarged to fit its inputs, although {3} and (2, 3) do broadcast with each other.
    const ShapeCase shapeCases[] = {
        {Shape(2, 3), Shape(2, 3), Shape(std::vector<int32_t>{2})},
        {Shape(2, 3), Shape(3, 3), Shape(2, 3)},
        {Shape(2, 3), Shape(2, 2, 3), Shape(2, 3)},
        {Shape(std::vector<int32_t>{3}), Shape(2, 3), Shape(std::vector<int32_t>{3})},
        {Shape::makeScalar(), Shape(std::vector<int32_t>{2}), Shape::makeScalar()},
    };
    for (const ShapeCase& c : shapeCases) {
        SCOPED_TRACE(testing::Message() << c.out << " from " << c.a << " and " << c.b);
        nodra::core::Tensor t(out.data(), c.out, 1, instance);
        const nodra::core::ConstTensor ta(big.data(), c.a, 1, instance), tb(big.data(), c.b, 1, instance);
        for (const Operation& op : kOperations)
            expectLogicError([&] { op.fn(t, ta, tb); }, shapeMessage);
        // Picks the input whose shape does not fit the output. In the first case a equals the
        // output shape, so b is the one to pass; in the others it is a.
        expectLogicError([&] { top::addScalar(t, c.a == c.out ? tb : ta, 1.0f); }, shapeMessage);
    }
    for (float v : out) EXPECT_EQ(v, 7.0f);

    // Unsettled shapes.
    nodra::core::Tensor unsettled(out.data(), Shape(std::vector<uint32_t>{0, 3}), 1, instance);
    // An unsettled output raises its own exception type instead of the logic error used for shapes
    // that do not match.
    EXPECT_THROW(top::add(unsettled, nodra::core::ConstTensor(a.data(), s, 1, instance),
                          nodra::core::ConstTensor(b.data(), s, 1, instance)),
                 NodraUnsettledShape);
}

TEST(EltwiseTensorOps, IsSupportedAnswersForFloat32Only) {
    auto instance = std::make_shared<NodraInstance>(1);
    // Type 1 is the float type; the codes below, including the negative one, must be answered with
    // false and not with an exception.
    EXPECT_TRUE(top::eltwise::isSupported(1, instance));
    for (int32_t type : {0, 6, 7, 10, 11, 16, -1})
        EXPECT_FALSE(top::eltwise::isSupported(type, instance)) << type;
}

TEST(EltwiseKernelCache, OneKernelPerOperationSharedByInstances) {
    // The cache is a single shared object, so earlier tests in the same process may already have
    // filled it. The checks below hold whether or not the entry existed before.
    top::eltwise::SimdOps& ops = top::eltwise::SimdOps::getInstance();
    std::vector<float> a(6, 1.0f), b(6, 2.0f), out(6);
    const Shape s(2, 3);
    // Holding the first kernel keeps it alive between rounds. A new kernel therefore cannot reuse
    // its address, and equal pointers really mean the same object.
    std::shared_ptr<nodra::core::simd::Eltwise> first;
    for (int round = 0; round < 2; ++round) {
        // The instance ends with its round, so the second lookup shows that the kernel does not
        // depend on the instance that first asked for it.
        auto instance = std::make_shared<NodraInstance>(1);
        nodra::core::Tensor t(out.data(), s, 1, instance);
        top::add(t, nodra::core::ConstTensor(a.data(), s, 1, instance),
                 nodra::core::ConstTensor(b.data(), s, 1, instance));
        auto kernel = ops.findKernel(top::eltwise::kOpAdd, 1);
        ASSERT_NE(kernel, nullptr);
        if (round == 0) first = kernel;
        EXPECT_EQ(kernel, first);
    }
    // Pairs without a kernel are settled with an empty entry.
    auto instance = std::make_shared<NodraInstance>(1);
    nodra::core::Tensor t(out.data(), s, 1, instance);
    const nodra::core::ConstTensor ta(a.data(), s, 1, instance), tb(b.data(), s, 1, instance);
    // Asking about a pair that has no kernel is enough to settle it. The entry then records that
    // the search was done, and findKernel() still returns null, as checked for type 6 below.
    EXPECT_FALSE(ops.isSupported(top::eltwise::kOpPow, t, ta, tb));
    EXPECT_TRUE(ops.isSettled(top::eltwise::kOpPow, 1));
    nodra::core::Tensor t6(out.data(), s, 6, instance);
    EXPECT_FALSE(ops.isSupported(top::eltwise::kOpAdd, t6, ta, tb));
    EXPECT_TRUE(ops.isSettled(top::eltwise::kOpAdd, 6));
    EXPECT_EQ(ops.findKernel(top::eltwise::kOpAdd, 6), nullptr);
    // Calling run() without a kernel raises instead of falling back to the portable loops, so the
    // caller must choose the path beforehand. The text is compared character by character.
    expectLogicError([&] { ops.run(top::eltwise::kOpPow, t, ta, tb); },
                     "cannot initialize simd implenet");
}

// Below one grain (65,536 elements) the work stays on the calling thread; above
// it the operations split over the pool, on every path.
TEST(EltwiseTensorOps, SplitThresholdSeenThroughThePool) {
    auto instance = std::make_shared<NodraInstance>(2);
    // The locked pointer is held through the whole test because the probes refer to the pool.
    auto pool = instance->getThreadPool().lock();
    ASSERT_NE(pool, nullptr);
    struct Case {
        const char* name;
        uint32_t rows, cols;  // out [rows, cols]
        bool broadcast;       // b is [cols] instead of [rows, cols]
        bool splits;
    };
    // The limit is exclusive: 65,536 elements still count as one grain, and one more element
    // starts a second. As 65,537 is prime, the last broadcast case can reach it exactly just with
    // a column count of 1.
    const Case cases[] = {
        {"dense 65535", 1, 65535, false, false},    {"dense 65536", 1, 65536, false, false},
        {"dense 65537", 1, 65537, false, true},     {"broadcast 65535", 255, 257, true, false},
        {"broadcast 65536", 256, 256, true, false}, {"broadcast 65537", 65537, 1, true, true},
    };
    // The buffers are shared by the cases, and 70,000 elements cover the largest, 65,537. A
    // smaller case uses the front part.
    std::vector<float> a(70000, 1.0f), b(70000, 2.0f), out(70000);
    for (const Case& c : cases) {
        const Shape so(c.rows, c.cols);
        const Shape& sa = so;
        // In the last case this is a single element with the value 2, so pow takes its squaring
        // shortcut there and has to split in the same way.
        const Shape sb = c.broadcast ? Shape(std::vector<uint32_t>{c.cols}) : so;
        nodra::core::Tensor t(out.data(), so, 1, instance);
        const nodra::core::ConstTensor ta(a.data(), sa, 1, instance), tb(b.data(), sb, 1, instance);
        for (int32_t index = 0; index < 7; ++index) {
            const Operation& op = kOperations[index];
            SCOPED_TRACE(testing::Message() << c.name << " " << op.name);
            {
                // The inner scope ends this probe before another is placed on the same pool for
                // the portable loops.
                nodra::test::SplitProbe probe(*pool);
                EXPECT_EQ(probe.splits([&] { op.fn(t, ta, tb); }), c.splits);
            }
            nodra::test::SplitProbe probe(*pool);
            EXPECT_EQ(probe.splits([&] { top::eltwise::runFloat(kOpIndex[index], t, ta, tb); }),
                      c.splits)
                << "portable loops";
        }
        SCOPED_TRACE(testing::Message() << c.name << " addScalar");
        nodra::test::SplitProbe probe(*pool);
        // The scalar form has no second tensor, so it must reach the same decision from the output
        // size alone; the broadcast flag makes no difference here.
        EXPECT_EQ(probe.splits([&] { top::addScalar(t, ta, 1.0f); }), c.splits);
    }
}

}  // namespace
}  // namespace eltwise_test
