// The binary element-wise kernels' items through the host launchers, float and
// __half: the twelve operations in the four access forms (with broadcasting over four
// axes) against a double reference, the form choice from the stride records, the
// special values both builds agree on, the folding of k inputs into the output, and
// Where's broadcast selection.
//
// The double reference rounded once to the element type is what IEEE sums,
// differences, products and quotients give (the double intermediate is exact or
// rounds innocuously), so those compare bit for bit with the host launchers. The
// half build's __hdiv on the device multiplies by an approximate reciprocal and may
// differ from its host stand-in (float division, narrowed) by 1 half ulp. Pow is
// within 2 ulp in float (the device's powf is within 4) and 1 ulp in half (one
// narrowing of the float powf).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/eltwise.h"
#endif

namespace cuda_eltwise_kernels_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using Extents = std::array<uint32_t, 4>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename E>
using Launcher = cudaError_t (*)(uint64_t, E*, const E*, const E*, const uint3*, const uint4*,
                                 const uint4*);

// One operation: its launchers and its value in double; Max and Min select.
struct Operation {
    const char* name;
    Launcher<float> floatLaunch;
    Launcher<__half> halfLaunch;
    std::function<double(double, double)> reference;
    double ulps;  // 0: bit for bit
};

const std::vector<Operation>& operations() {
    static const std::vector<Operation> all = {
        {"Sum", launchEltwiseSumForward, launchEltwiseSumForward,
         [](double u, double v) { return u + v; }, 0},
        {"Sub", launchEltwiseSubForward, launchEltwiseSubForward,
         [](double u, double v) { return u - v; }, 0},
        {"Prod", launchEltwiseProdForward, launchEltwiseProdForward,
         [](double u, double v) { return u * v; }, 0},
        {"Div", launchEltwiseDivForward, launchEltwiseDivForward,
         [](double u, double v) { return u / v; }, 0},
        {"Max", launchEltwiseMaxForward, launchEltwiseMaxForward,
         [](double u, double v) { return u > v ? u : v; }, 0},
        {"Min", launchEltwiseMinForward, launchEltwiseMinForward,
         [](double u, double v) { return u < v ? u : v; }, 0},
        {"Pow", launchEltwisePowForward, launchEltwisePowForward,
         [](double u, double v) { return std::pow(u, v); }, 2},
        {"Equal", launchEltwiseEqualForward, launchEltwiseEqualForward,
         [](double u, double v) { return u == v ? 1.0 : 0.0; }, 0},
        {"Greater", launchEltwiseGreaterForward, launchEltwiseGreaterForward,
         [](double u, double v) { return u > v ? 1.0 : 0.0; }, 0},
        {"GreaterOrEqual", launchEltwiseGreaterOrEqualForward, launchEltwiseGreaterOrEqualForward,
         [](double u, double v) { return u >= v ? 1.0 : 0.0; }, 0},
        {"Less", launchEltwiseLessForward, launchEltwiseLessForward,
         [](double u, double v) { return u < v ? 1.0 : 0.0; }, 0},
        {"LessOrEqual", launchEltwiseLessOrEqualForward, launchEltwiseLessOrEqualForward,
         [](double u, double v) { return u <= v ? 1.0 : 0.0; }, 0},
    };
    return all;
}

template <typename E>
Launcher<E> launcherOf(const Operation& op) {
    if constexpr (std::is_same_v<E, float>) {
        return op.floatLaunch;
    } else {
        return op.halfLaunch;
    }
}

uint32_t countOf(const Extents& e) { return e[0] * e[1] * e[2] * e[3]; }

// Element c of an operand of extents e broadcast to output coordinates c.
uint32_t denseOffset(const Extents& e, const Extents& c) {
    uint32_t offset = 0;
    for (int k = 3; k >= 0; --k) offset = offset * e[k] + (e[k] == 1 ? 0 : c[k]);
    return offset;
}

// Operands of multiples of 1/4 in [-4, 4] (ties and zeros occur; exact in half), a
// tenth of them random values of [-8, 8].
template <typename E>
std::vector<E> operand(uint32_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> quarters(-16, 16);
    std::uniform_real_distribution<double> wide(-8, 8);
    std::vector<E> values(count);
    for (uint32_t i = 0; i < count; ++i)
        values[i] = fromDouble<E>(i % 10 == 3 ? wide(random) : quarters(random) / 4.0);
    return values;
}

// Whether `got` is `want` rounded to E, or within `ulps` of it; NaN matches NaN.
template <typename E>
::testing::AssertionResult close(double got, double want, double ulps) {
    if (std::isnan(want) || std::isnan(got)) {
        if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "got " << got << " want " << want;
    }
    const double rounded = toDouble(fromDouble<E>(want));
    if (ulps == 0 ? (got == rounded && std::signbit(got) == std::signbit(rounded))
                  : (std::isinf(rounded) ? got == rounded
                                         : std::fabs(got - want) <= ulps * ulpAt<E>(want)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " want " << want;
}

const struct FormCase {
    const char* name;
    Extents a, b, output;
    EltwiseForm form;
} kForms[] = {
    {"equal shapes", {4, 3, 2, 1}, {4, 3, 2, 1}, {4, 3, 2, 1}, EltwiseForm::Elementwise},
    {"scalar first", {1, 1, 1, 1}, {5, 3, 2, 2}, {5, 3, 2, 2}, EltwiseForm::ScalarVector},
    {"scalar second", {5, 3, 2, 2}, {1, 1, 1, 1}, {5, 3, 2, 2}, EltwiseForm::VectorScalar},
    {"both scalars", {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, EltwiseForm::Elementwise},
    {"broadcast d1 against d0 d2",
     {4, 1, 2, 1},
     {1, 3, 1, 1},
     {4, 3, 2, 1},
     EltwiseForm::BroadCast},
    {"broadcast on every axis", {5, 1, 3, 1}, {1, 4, 1, 2}, {5, 4, 3, 2}, EltwiseForm::BroadCast},
    {"row against matrix", {7, 1, 1, 1}, {7, 6, 1, 1}, {7, 6, 1, 1}, EltwiseForm::BroadCast},
};

template <typename E>
void checkOperationsInEveryForm() {
    for (const FormCase& f : kForms) {
        const std::vector<E> a = operand<E>(countOf(f.a), 11), b = operand<E>(countOf(f.b), 12);
        const uint3 extents = {f.output[0], f.output[1], f.output[2]};
        const uint4 as = eltwiseStrides(f.a), bs = eltwiseStrides(f.b);
        ASSERT_EQ(eltwiseForm(as, bs), f.form) << f.name;
        for (const Operation& op : operations()) {
            SCOPED_TRACE(::testing::Message() << op.name << ", " << f.name);
            const uint32_t n = countOf(f.output);
            std::vector<E> output(n + 1, fromDouble<E>(7.0));
            ASSERT_EQ(launcherOf<E>(op)(n, output.data(), a.data(), b.data(), &extents, &as, &bs),
                      cudaSuccess);
            EXPECT_EQ(toDouble(output[n]), 7.0) << "written past n";
            uint32_t i = 0;
            for (uint32_t c3 = 0; c3 < f.output[3]; ++c3)
                for (uint32_t c2 = 0; c2 < f.output[2]; ++c2)
                    for (uint32_t c1 = 0; c1 < f.output[1]; ++c1)
                        for (uint32_t c0 = 0; c0 < f.output[0]; ++c0, ++i) {
                            const Extents c = {c0, c1, c2, c3};
                            const double u = toDouble(a[denseOffset(f.a, c)]);
                            const double v = toDouble(b[denseOffset(f.b, c)]);
                            ASSERT_TRUE(close<E>(toDouble(output[i]), op.reference(u, v), op.ulps))
                                << "at " << i << ": " << u << ", " << v;
                        }
        }
    }
}

TEST(CudaEltwiseKernels, TwelveOperationsInFourFormsMatchTheReference) {
    checkOperationsInEveryForm<float>();
    checkOperationsInEveryForm<__half>();
}

TEST(CudaEltwiseKernels, StrideRecordsAndFormChoice) {
    const uint4 s = eltwiseStrides({4, 1, 2, 1});
    EXPECT_EQ((std::array<uint32_t, 4>{s.x, s.y, s.z, s.w}), (std::array<uint32_t, 4>{1, 0, 4, 0}));
    const uint4 t = eltwiseStrides({1, 3, 1, 1});
    EXPECT_EQ((std::array<uint32_t, 4>{t.x, t.y, t.z, t.w}), (std::array<uint32_t, 4>{0, 1, 0, 0}));
    const uint4 full = eltwiseStrides({5, 4, 3, 2});
    EXPECT_EQ((std::array<uint32_t, 4>{full.x, full.y, full.z, full.w}),
              (std::array<uint32_t, 4>{1, 5, 20, 60}));
    const uint4 scalar = eltwiseStrides({1, 1, 1, 1});
    EXPECT_EQ(eltwiseForm(scalar, scalar), EltwiseForm::Elementwise);
    EXPECT_EQ(eltwiseForm(scalar, full), EltwiseForm::ScalarVector);
    EXPECT_EQ(eltwiseForm(full, scalar), EltwiseForm::VectorScalar);
    EXPECT_EQ(eltwiseForm(s, t), EltwiseForm::BroadCast);
}

// Special values, one element each, in both builds unless marked.
template <typename E>
void checkSpecials() {
    const struct {
        const char* op;
        double u, v, want;  // NaN: any NaN; a zero's sign is checked
        bool halfOnly;
    } cases[] = {
        {"Max", kNan, 1, 1},
        {"Max", 1, kNan, kNan},
        {"Min", kNan, 1, 1},
        {"Min", 1, kNan, kNan},
        {"Max", 0.0, -0.0, -0.0},
        {"Max", -0.0, 0.0, 0.0},
        {"Equal", kNan, kNan, 0},
        {"Equal", 0.0, -0.0, 1},
        {"Greater", 2, 1, 1},
        {"Less", kNan, 1, 0},
        {"GreaterOrEqual", 1, kNan, 0},
        {"Pow", kNan, 0, 1},
        {"Pow", 1, kNan, 1},
        {"Pow", -8, 1.0 / 3, kNan},
        {"Pow", -2, 3, -8},
        {"Pow", -0.0, -1, -kInf},
        {"Pow", 0, -2, kInf},
        {"Pow", 2, 16, kInf, true},
        {"Pow", 2, 15, 32768},
        {"Div", 1, 0, kInf},
        {"Div", -1, 0, -kInf},
        {"Div", 0, 0, kNan},
        {"Sum", 65504, 65504, kInf, true},
    };
    for (const auto& c : cases) {
        if (c.halfOnly && sizeof(E) == 4) continue;
        SCOPED_TRACE(::testing::Message() << c.op << "(" << c.u << ", " << c.v << ")");
        const Operation* op = nullptr;
        for (const Operation& o : operations())
            if (std::string(o.name) == c.op) op = &o;
        ASSERT_NE(op, nullptr);
        const E u = fromDouble<E>(c.u), v = fromDouble<E>(c.v);
        E output = fromDouble<E>(7.0);
        const uint3 extents = {1, 1, 1};
        const uint4 zero = {0, 0, 0, 0};
        ASSERT_EQ(launcherOf<E>(*op)(1, &output, &u, &v, &extents, &zero, &zero), cudaSuccess);
        EXPECT_TRUE(sameSpecial(toDouble(output), c.want));
    }
}

TEST(CudaEltwiseKernels, SpecialValuesInBothBuilds) {
    checkSpecials<float>();
    checkSpecials<__half>();
}

// k inputs folded into the output as the module does: input 0 with input 1, then the
// output (with its own stride record) with each later input; the reference rounds
// every step to the element type.
template <typename E>
void checkFolding() {
    const Extents output = {6, 4, 3, 2};
    const std::vector<Extents> shapes = {
        {6, 4, 3, 2}, {1, 4, 1, 2}, {6, 1, 1, 1}, {1, 1, 1, 1}, {6, 4, 3, 1}};
    const uint3 extents = {output[0], output[1], output[2]};
    const uint32_t n = countOf(output);
    for (const char* name : {"Sum", "Prod", "Max"}) {
        const Operation* op = nullptr;
        for (const Operation& o : operations())
            if (std::string(o.name) == name) op = &o;
        for (const size_t k : {size_t(2), size_t(3), size_t(5)}) {
            SCOPED_TRACE(::testing::Message() << name << " of " << k << " inputs");
            std::vector<std::vector<E>> inputs;
            // The first input of the output's own shape gives the output's extents.
            for (size_t j = 0; j < k; ++j)
                inputs.push_back(operand<E>(countOf(shapes[j]), uint32_t(20 + j)));
            std::vector<E> result(n);
            const uint4 own = eltwiseStrides(output);
            uint4 first = eltwiseStrides(shapes[0]);
            uint4 second = eltwiseStrides(shapes[1]);
            ASSERT_EQ(launcherOf<E>(*op)(n, result.data(), inputs[0].data(), inputs[1].data(),
                                         &extents, &first, &second),
                      cudaSuccess);
            for (size_t j = 2; j < k; ++j) {
                const uint4 next = eltwiseStrides(shapes[j]);
                ASSERT_EQ(launcherOf<E>(*op)(n, result.data(), result.data(), inputs[j].data(),
                                             &extents, &own, &next),
                          cudaSuccess);
            }
            uint32_t i = 0;
            for (uint32_t c3 = 0; c3 < output[3]; ++c3)
                for (uint32_t c2 = 0; c2 < output[2]; ++c2)
                    for (uint32_t c1 = 0; c1 < output[1]; ++c1)
                        for (uint32_t c0 = 0; c0 < output[0]; ++c0, ++i) {
                            const Extents c = {c0, c1, c2, c3};
                            double want = toDouble(inputs[0][denseOffset(shapes[0], c)]);
                            for (size_t j = 1; j < k; ++j)
                                want = toDouble(fromDouble<E>(op->reference(
                                    want, toDouble(inputs[j][denseOffset(shapes[j], c)]))));
                            ASSERT_TRUE(close<E>(toDouble(result[i]), want, 0)) << i;
                        }
        }
    }
}

TEST(CudaEltwiseKernels, FoldingInputsIntoTheOutput) {
    checkFolding<float>();
    checkFolding<__half>();
}
// Where: output (4, 3, 1, 1) of a condition along d0, X along d1 and a scalar Y;
// elements are copied bit for bit (NaN payloads, -0, subnormals).
template <typename E, typename Bits>
void checkWhere(const std::vector<Bits>& xBits, Bits yBits) {
    const double above = sizeof(E) == 4 ? double(std::nextafter(0.5f, 1.0f)) : 0.5 + 1.0 / 2048;
    const std::vector<E> condition = {fromDouble<E>(0.5), fromDouble<E>(above), fromDouble<E>(kNan),
                                      fromDouble<E>(-1.0)};
    const std::vector<E> condition2 = {fromDouble<E>(1.0), fromDouble<E>(0.0), fromDouble<E>(-0.0),
                                       fromDouble<E>(2.0)};
    const uint4 extents = {4, 3, 1, 1};
    const uint4 cs = eltwiseStrides({4, 1, 1, 1}), xs = eltwiseStrides({1, 3, 1, 1});
    const uint4 ys = eltwiseStrides({1, 1, 1, 1});
    for (const auto& c : {condition, condition2}) {
        std::vector<Bits> output(13, Bits(0x5a5a));
        ASSERT_EQ(launchWhereForward(12, reinterpret_cast<E*>(output.data()), c.data(),
                                     reinterpret_cast<const E*>(xBits.data()),
                                     reinterpret_cast<const E*>(&yBits), &extents, &cs, &xs, &ys),
                  cudaSuccess);
        for (uint32_t c1 = 0; c1 < 3; ++c1)
            for (uint32_t c0 = 0; c0 < 4; ++c0) {
                const bool chosen = toDouble(c[c0]) > 0.5;
                EXPECT_EQ(output[c1 * 4 + c0], chosen ? xBits[c1] : yBits) << c1 << " " << c0;
            }
        EXPECT_EQ(output[12], Bits(0x5a5a)) << "written past n";
    }
}

TEST(CudaEltwiseKernels, WhereSelectsWithBroadcastingBitForBit) {
    checkWhere<float, uint32_t>({0x7fc12345, 0x80000000, 0x00000001}, 0x3f800000);
    checkWhere<__half, uint16_t>({0x7e01, 0x8000, 0x0001}, 0x3c00);
}
#else
TEST(CudaEltwiseKernels, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_eltwise_kernels_test
