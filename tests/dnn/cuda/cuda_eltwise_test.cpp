// The CUDA module's Eltwise group on the fake device: the layout majority rule, runs
// that fold k inputs with broadcasting on NCHW and NHWC inputs against a double
// reference, the update answers and the support query's refusals, and the Where
// handle, in both modules.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/ops/eltwise.h"
#endif

namespace cuda_eltwise_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using nodra::test::FakeCudaModule;
using Nchw = std::array<int32_t, 4>;

// Drives the module as a caller would: create memories, upload floats, create a handle, run it,
// download and compare with values computed on the host in double. Shapes are written here as n,
// c, h, w, and this helper reverses them into DimXYZW, whose x is the innermost extent, followed
// by the element count and the rank. The typed tests repeat each case for float and CudaHalf, each
// on a fake device of its own. Handles are tied to the particular memories they were created with,
// which the update calls check, and the tests destroy each handle they create.
template <typename T>
DnnMemoryRef memory(FakeCudaModule<T>& device, const Nchw& d) {
    return device.memory(DimXYZW{d[3], d[2], d[1], d[0], d[0] * d[1] * d[2] * d[3], 4});
}

// Elements are summed per layout and NHWC needs strictly more than NCHW. In the first case 1000 +
// 1000 = 2000 beats 1500, although the largest single input is NCHW; in the third, one input
// stands against one and the element counts 2 and 1 decide. A tie or an empty list gives NCHW.
TEST(CudaEltwise, LayoutOfTheMajorityOfInputElements) {
    const struct {
        std::vector<std::pair<uint32_t, uint64_t>> inputs;
        uint32_t layout;
    } cases[] = {
        {{{kLayoutNhwc, 1000}, {kLayoutNhwc, 1000}, {kLayoutNchw, 1500}}, kLayoutNhwc},
        {{{kLayoutNhwc, 1000}, {kLayoutNchw, 1000}}, kLayoutNchw},  // a tie
        {{{kLayoutNchw, 1}, {kLayoutNhwc, 2}}, kLayoutNhwc},
        {{{kLayoutNhwc, 5}, {kLayoutNchw, 6}}, kLayoutNchw},
        {{}, kLayoutNchw},
    };
    for (const auto& c : cases) EXPECT_EQ(majorityLayout(c.inputs), c.layout) << c.inputs.size();
}

template <typename T>
class CudaEltwiseTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaEltwiseTypes, ElementTypes);

// Values of multiples of 1/8 in [-4, 4].
std::vector<float> values(size_t count, uint32_t seed) {
    // Small multiples of 1/8 keep the arithmetic exact even in half, which has 11 significant
    // bits: a product is a multiple of 1/64 no larger than 16, so at most 1024 units, and a sum of
    // four inputs is at most 128 eighths.
    return nodra::test::cuda_kernel_cases::randomEighths(count, seed, 4);
}

// Reads an operand at output coordinates, with row-major n, c, h, w order and an axis of extent 1
// pinned to index 0. For d = {1, 3, 1, 1} and c = 2 the index is ((0 * 3 + 2) * 1 + 0) * 1 + 0 =
// 2, whatever n, h and w are.
double at(const std::vector<float>& v, const Nchw& d, int n, int c, int h, int w) {
    const auto pick = [](int32_t extent, int i) { return extent == 1 ? 0 : i; };
    return v[((pick(d[0], n) * d[1] + pick(d[1], c)) * d[2] + pick(d[2], h)) * d[3] +
             pick(d[3], w)];
}

TYPED_TEST(CudaEltwiseTypes, FoldsInputsWithBroadcastingInEitherLayout) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const Nchw out = {2, 3, 4, 5};
    // A case with k inputs takes the first k shapes. The first has the output's full shape; the
    // others broadcast along one axis or on all of them.
    const std::vector<Nchw> shapes = {{2, 3, 4, 5}, {1, 3, 1, 1}, {1, 1, 1, 5}, {1, 1, 1, 1}};
    const struct {
        int32_t operation;
        size_t inputs;
        double (*f)(double, double);
    } cases[] = {
        {kDnnEltwiseSum, 3, [](double u, double v) { return u + v; }},
        {kDnnEltwiseSum, 4, [](double u, double v) { return u + v; }},
        {kDnnEltwiseSub, 2, [](double u, double v) { return u - v; }},
        {kDnnEltwiseProd, 2, [](double u, double v) { return u * v; }},
        {kDnnEltwiseMax, 3, [](double u, double v) { return u > v ? u : v; }},
        {kDnnEltwiseGreater, 2, [](double u, double v) { return u > v ? 1.0 : 0.0; }},
    };
    for (const auto& c : cases) {
        for (const bool nhwc : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "op " << c.operation << " of " << c.inputs
                                              << (nhwc ? " NHWC" : " NCHW"));
            std::vector<DnnMemoryRef> inputs;
            std::vector<std::vector<float>> data;
            for (size_t j = 0; j < c.inputs; ++j) {
                const Nchw& d = shapes[j];
                data.push_back(values(size_t(d[0] * d[1] * d[2] * d[3]), uint32_t(j + 1)));
                inputs.push_back(memory(device, d));
                // The host data is in n, c, h, w order, so it is uploaded before any change of
                // layout; the conversion below then acts on stored data.
                module.uploadMemory(inputs[j], data[j].data(), data[j].size());
            }
            // The full-size input stored NHWC makes the majority NHWC.
            if (nhwc) module.lockMemory(inputs[0])->convertLayout();
            const DnnMemoryRef output = memory(device, out);
            std::vector<DnnShapeDescriptor> descriptors;
            for (size_t j = 0; j < c.inputs; ++j)
                descriptors.push_back({0, module.getMemoryShape(inputs[j])});
            const DnnShapeDescriptor outShape{0, module.getMemoryShape(output)};
            EXPECT_TRUE(module.isEltwiseSupported(&outShape, uint32_t(c.inputs), descriptors.data(),
                                                  c.operation));
            const DnnHandleRef handle =
                module.createEltwiseHandle(output, uint32_t(c.inputs), inputs.data(), c.operation);
            // An update with the very memories the handle was created with answers true, meaning
            // the handle can still be run as it is.
            EXPECT_TRUE(
                module.updateEltwiseHandle(handle, output, uint32_t(c.inputs), inputs.data()));
            module.beginCompute();
            module.runEltwise(handle);
            // The output takes the layout of the majority: the first input has 120 elements, while
            // the other three together have 3 + 5 + 1 = 9.
            EXPECT_EQ(module.lockMemory(output)->layout(), nhwc ? kLayoutNhwc : kLayoutNchw);
            std::vector<float> got(120);
            // The download is in n, c, h, w order even when the output is stored NHWC, so the
            // running index i below fits both layouts.
            module.downloadMemory(got.data(), output, got.size());
            size_t i = 0;
            for (int n = 0; n < out[0]; ++n)
                for (int ch = 0; ch < out[1]; ++ch)
                    for (int h = 0; h < out[2]; ++h)
                        for (int w = 0; w < out[3]; ++w, ++i) {
                            double want = at(data[0], shapes[0], n, ch, h, w);
                            // Folds from the left, starting with input 0: four inputs give ((a +
                            // b) + c) + d. The order matters for Sub and Greater.
                            for (size_t j = 1; j < c.inputs; ++j)
                                want = c.f(want, at(data[j], shapes[j], n, ch, h, w));
                            // Exact equality holds for both element types because of the eighths
                            // the inputs are made of; other input values could need a tolerance.
                            ASSERT_EQ(got[i], want) << i;
                        }
            module.destroyHandle(handle);
        }
    }
    // Each pass destroyed its handle, so a count above zero would mean that one was left behind.
    EXPECT_EQ(module.handleCount(), 0u);
}

TYPED_TEST(CudaEltwiseTypes, UnaryFunctionsOfOneInput) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    // All values are positive, which keeps Log, Sqrt and Reciprocal finite.
    const std::vector<float> x = {0.25f, 1, 2, 4};
    const struct {
        int32_t operation;
        double (*f)(double);
    } cases[] = {{kDnnEltwiseExp, [](double v) { return std::exp(v); }},
                 {kDnnEltwiseLog, [](double v) { return std::log(v); }},
                 {kDnnEltwiseSqrt, [](double v) { return std::sqrt(v); }},
                 {kDnnEltwiseCos, [](double v) { return std::cos(v); }},
                 {kDnnEltwiseSin, [](double v) { return std::sin(v); }},
                 {kDnnEltwiseAbs, [](double v) { return std::fabs(v); }},
                 {kDnnEltwiseNeg, [](double v) { return -v; }},
                 {kDnnEltwiseReciprocal, [](double v) { return 1 / v; }}};
    for (const auto& c : cases) {
        const DnnMemoryRef in = memory(device, {1, 1, 1, 4}), out = memory(device, {1, 1, 1, 4});
        module.uploadMemory(in, x.data(), 4);
        const DnnHandleRef handle = module.createEltwiseHandle(out, 1, &in, c.operation);
        module.runEltwise(handle);
        std::vector<float> got(4);
        module.downloadMemory(got.data(), out, 4);
        // The tolerance is relative for results above 1 in magnitude and absolute below, so that
        // results at or near zero, such as log(1), don't demand an impossible match. For exp(4),
        // about 54.6, half is allowed about 0.11.
        for (size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(
                got[i], c.f(x[i]),
                (sizeof(TypeParam) == 4 ? 1e-6 : 2e-3) * std::fmax(1.0, std::fabs(c.f(x[i]))))
                << c.operation;
        module.destroyHandle(handle);
    }
}

TYPED_TEST(CudaEltwiseTypes, UpdateAnswers) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DnnMemoryRef a = memory(device, {1, 2, 3, 4}), b = memory(device, {1, 2, 3, 4});
    const DnnMemoryRef c = memory(device, {1, 2, 3, 4}), out = memory(device, {1, 2, 3, 4});
    // All four memories have the same shape, so the refusals for ac, abc and the other output come
    // from which memories are passed and how many, not from their extents.
    const DnnMemoryRef ab[] = {a, b}, ac[] = {a, c}, abc[] = {a, b, c};
    const DnnHandleRef handle = module.createEltwiseHandle(out, 2, ab, kDnnEltwiseSum);
    EXPECT_TRUE(module.updateEltwiseHandle(handle, out, 2, ab));
    EXPECT_FALSE(module.updateEltwiseHandle(handle, out, 2, ac));
    EXPECT_FALSE(module.updateEltwiseHandle(handle, out, 3, abc));
    EXPECT_FALSE(module.updateEltwiseHandle(handle, c, 2, ab));
    // The reshaped b keeps its 24 elements but changes its extents, and that alone makes the
    // handle out of date, although the memory references are the same as at creation.
    module.reshapeMemory(b, DimXYZW{3, 4, 2, 1, 24, 4}, false);
    EXPECT_FALSE(module.updateEltwiseHandle(handle, out, 2, ab));
    module.destroyHandle(handle);
    // A destroyed handle is answered with false, not with an error.
    EXPECT_FALSE(module.updateEltwiseHandle(handle, out, 2, ab));
}

TYPED_TEST(CudaEltwiseTypes, SupportRefusals) {
    FakeCudaModule<TypeParam> device;
    const DnnShapeDescriptor full{0, {5, 4, 3, 2, 120, 4}};
    const DnnShapeDescriptor row{0, {5, 1, 1, 1, 5, 1}};
    // Extent 4 against 5 on x: an axis broadcasts only when its extent is 1, so this shape can't
    // be combined with the full one.
    const DnnShapeDescriptor wrong{0, {4, 4, 3, 2, 96, 4}};
    // 65536 * 32768 = 2^31, one more than a signed 32-bit integer can hold. The count field is
    // given as 0, not as that product.
    const DnnShapeDescriptor large{0, {65536, 32768, 1, 1, 0, 2}};
    const DnnShapeDescriptor two[] = {full, row}, mismatched[] = {full, wrong};
    const DnnShapeDescriptor largeTwo[] = {large, large};
    CudaModule<TypeParam>& m = *device.module;
    EXPECT_TRUE(m.isEltwiseSupported(&full, 2, two, kDnnEltwiseSum));
    EXPECT_TRUE(m.isEltwiseSupported(&full, 2, two, kDnnEltwiseLessEqual));
    EXPECT_FALSE(m.isEltwiseSupported(&full, 2, mismatched, kDnnEltwiseSum));  // no broadcast
    EXPECT_FALSE(m.isEltwiseSupported(&full, 2, two, kDnnEltwiseExp));         // a unary code
    EXPECT_TRUE(m.isEltwiseSupported(&full, 1, &full, kDnnEltwiseReciprocal));
    EXPECT_FALSE(m.isEltwiseSupported(&full, 2, two, kDnnEltwiseReciprocal));        // a unary code
    // Relies on Reciprocal being the highest operation code; a code added after it would call for
    // another value here.
    EXPECT_FALSE(m.isEltwiseSupported(&full, 1, &full, kDnnEltwiseReciprocal + 1));  // no such code
    EXPECT_FALSE(m.isEltwiseSupported(&full, 1, two, kDnnEltwiseSum));               // one input
    EXPECT_FALSE(m.isEltwiseSupported(&large, 2, largeTwo, kDnnEltwiseSum));  // 2^31 elements
}
// The condition runs along w and is repeated over the three rows, X has the full shape and Y is a
// single value.
TYPED_TEST(CudaEltwiseTypes, WhereOnNchwAndNhwcInputs) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const Nchw out = {1, 1, 3, 4}, condShape = {1, 1, 1, 4}, full = {1, 1, 3, 4};
    // Selection is strictly above 0.5, so the columns take X, Y, X, Y; the last value sits exactly
    // on the threshold and picks Y.
    const std::vector<float> condition = {1, 0, 0.75f, 0.5f};
    // Y lies outside the [-4, 4] range of X, so an element taken from the wrong side can't match
    // by chance.
    const std::vector<float> x = values(12, 3), y = {-9};
    for (const bool nhwc : {false, true}) {
        SCOPED_TRACE(nhwc);
        const DnnMemoryRef c = memory(device, condShape), a = memory(device, full);
        const DnnMemoryRef b = memory(device, {1, 1, 1, 1}), o = memory(device, out);
        module.uploadMemory(c, condition.data(), 4);
        module.uploadMemory(a, x.data(), 12);
        module.uploadMemory(b, y.data(), 1);
        // X holds 12 of the 17 input elements, so this makes NHWC the majority. Unlike Eltwise,
        // Where still leaves its output in NCHW, as checked after the run.
        if (nhwc) module.lockMemory(a)->convertLayout();
        const DnnShapeDescriptor shapes[] = {{0, module.getMemoryShape(o)},
                                             {0, module.getMemoryShape(c)},
                                             {0, module.getMemoryShape(a)},
                                             {0, module.getMemoryShape(b)}};
        EXPECT_TRUE(module.isWhereSupported(&shapes[0], &shapes[1], &shapes[2], &shapes[3]));
        // With output and condition swapped, a 3 by 4 operand would have to fit an output of one
        // row, which broadcasting doesn't allow.
        EXPECT_FALSE(module.isWhereSupported(&shapes[1], &shapes[0], &shapes[2], &shapes[3]));
        const DnnHandleRef handle = module.createWhereHandle(o, c, a, b);
        EXPECT_TRUE(module.updateWhereHandle(handle, o, c, a, b));
        // The same memories in another order are refused: X and Y are told apart by position.
        EXPECT_FALSE(module.updateWhereHandle(handle, o, c, b, a));
        module.runWhere(handle);
        EXPECT_EQ(module.lockMemory(o)->layout(), kLayoutNchw);
        std::vector<float> got(12);
        module.downloadMemory(got.data(), o, 12);
        // Rows are four wide, so i % 4 is the column that indexes the condition: i = 6 is column
        // 2, where 0.75 picks x[6].
        for (size_t i = 0; i < 12; ++i)
            EXPECT_EQ(got[i], condition[i % 4] > 0.5f ? x[i] : y[0]) << i;
        module.destroyHandle(handle);
    }
}
#else
// Keeps the suite visible as skipped in a build without CUDA, where nothing above is compiled.
TEST(CudaEltwise, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_eltwise_test
