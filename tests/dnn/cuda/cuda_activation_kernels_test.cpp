// The activation kernels' items through the host launchers, float and __half,
// against a double reference of each formula on random data, the special values
// every build must agree on, the PRelu slope strides and broadcast, Clip's bounds
// and runs in place.
//
// Tolerances, in units in the last place of the element type at the larger of the
// result and the formula's cancelling term (scale): the float kernels that round
// once are within 0.5 ulp; those with expf, logf, erff or tanhf within 4 ulp (the
// device math library is within 2 ulp for each, glibc's host functions within 1,
// plus the float steps of the formula). The half kernels round each half step to
// nearest and narrow each float transcendental once: within 2 half ulp, 3 for the
// three-step GELU and HardSwish. The host stand-in of the device's __hdiv (float
// division, narrowed) may differ from the device's reciprocal form by 1 half ulp,
// which the half SigmoidMul and Softsign bounds include.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/activation.h"
#endif

namespace cuda_activation_kernels_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One activation: its launcher on n elements (coefficients bound) and its formula in
// double on the coefficients as the element type holds them.
template <typename E>
struct Activation {
    std::string name;
    std::function<cudaError_t(uint64_t, const E*, E*)> launch;
    std::function<double(double)> reference;
    std::function<double(double)> scale;  // the cancelling term's magnitude, 0 for none
    double floatUlps, halfUlps;
};

template <typename E>
std::vector<Activation<E>> activations() {
    const E celuAlpha = fromDouble<E>(1.25), leakyAlpha = fromDouble<E>(0.1);
    const E sigmoidAlpha = fromDouble<E>(0.2), sigmoidBeta = fromDouble<E>(0.5);
    const E seluNegative = fromDouble<E>(1.6732632f * 1.0507f),
            seluPositive = fromDouble<E>(1.0507);
    const E threshold = fromDouble<E>(0.75);
    const double a = toDouble(celuAlpha), leaky = toDouble(leakyAlpha);
    const double sa = toDouble(sigmoidAlpha), sb = toDouble(sigmoidBeta);
    const double neg = toDouble(seluNegative), pos = toDouble(seluPositive);
    const double t = toDouble(threshold);
    const double sixth = sizeof(E) == 4 ? double(0.16666667f) : 0.1666259765625;
    const auto none = [](double) { return 0.0; };
    const auto clamp01 = [](double v) { return std::fmin(1.0, std::fmax(0.0, v)); };
    return {
        {"Celu",
         [=](uint64_t n, const E* x, E* y) { return launchCeluForward(n, x, y, celuAlpha); },
         [=](double x) { return std::fmax(0.0, x) + std::fmin(0.0, a * std::expm1(x / a)); },
         [=](double) { return a; }, 4, 2},
        {"Erf", [](uint64_t n, const E* x, E* y) { return launchErfForward(n, x, y); },
         [](double x) { return std::erf(x); }, none, 4, 2},
        {"Gelu", [](uint64_t n, const E* x, E* y) { return launchGeluForward(n, x, y); },
         [](double x) { return x * (std::erf(x / std::sqrt(2.0)) + 1) * 0.5; },
         [](double x) { return std::fabs(x); }, 4, 3},
        {"HardSigmoid",
         [=](uint64_t n, const E* x, E* y) {
             return launchHardSigmoidForward(n, x, y, sigmoidAlpha, sigmoidBeta);
         },
         [=](double x) { return clamp01(sa * x + sb); },
         [=](double x) { return std::fabs(sa * x) + sb; }, 0.5, 2},
        {"HardSwish", [](uint64_t n, const E* x, E* y) { return launchHardSwishForward(n, x, y); },
         [=](double x) { return x * clamp01(sixth * x + 0.5); },
         [](double x) { return std::fabs(x); }, 1, 3},
        {"LeakyRelu",
         [=](uint64_t n, const E* x, E* y) {
             return launchLeakyReluForward(n, const_cast<E*>(x), leakyAlpha, y);
         },
         [=](double x) { return x < 0 ? x * leaky : x; }, none, 0.5, 0.5},
        {"Selu",
         [=](uint64_t n, const E* x, E* y) {
             return launchSeluForward(n, x, y, seluNegative, seluPositive);
         },
         [=](double x) { return x < 0 ? neg * std::expm1(x) : pos * x; },
         [=](double) { return neg; }, 4, 2},
        {"SigmoidMul",
         [](uint64_t n, const E* x, E* y) { return launchSigmoidMulForward(n, x, y); },
         [](double x) { return x / (1 + std::exp(-x)); }, none, 4, 2},
        {"Softplus", [](uint64_t n, const E* x, E* y) { return launchSoftplusForward(n, x, y); },
         [](double x) { return x < 20 ? std::log1p(std::exp(x)) : x; }, [](double) { return 1.0; },
         4, 2},
        {"SoftplusTanhMul",
         [](uint64_t n, const E* x, E* y) { return launchSoftplusTanhMulForward(n, x, y); },
         [](double x) { return x < 20 ? x * std::tanh(std::log1p(std::exp(x))) : x; },
         [](double x) { return std::fabs(x); }, 4, 2},
        {"Softsign", [](uint64_t n, const E* x, E* y) { return launchSoftsignForward(n, x, y); },
         [](double x) { return x / (std::fabs(x) + 1); }, none, 1.5, 2},
        {"ThresholdedRelu",
         [=](uint64_t n, const E* x, E* y) {
             return launchThresholdedReluForward(n, x, y, threshold);
         },
         [=](double x) { return x > t ? x : 0.0; }, none, 0, 0},
    };
}

// The unary math functions (output first in their launchers). Float: sqrt, abs,
// negation and the reciprocal round once; expf, logf, sinf and cosf are within 2 ulp
// on the device and 1 in glibc. Half: one narrowing of the float result, or an exact
// negation.
template <typename E>
std::vector<Activation<E>> unaryMath() {
    const auto none = [](double) { return 0.0; };
    const auto unary = [](cudaError_t (*launch)(uint64_t, E*, E*)) {
        return [launch](uint64_t n, const E* x, E* y) { return launch(n, y, const_cast<E*>(x)); };
    };
    return {
        {"Abs", unary(launchEltwiseAbsForward), [](double x) { return std::fabs(x); }, none, 0, 0},
        {"Neg", unary(launchEltwiseNegForward), [](double x) { return -x; }, none, 0, 0},
        {"Reciprocal", unary(launchEltwiseReciprocalForward), [](double x) { return 1 / x; }, none,
         0.5, 1},
        {"Sqrt", unary(launchEltwiseSqrtForward), [](double x) { return std::sqrt(x); }, none, 0.5,
         0.5},
        {"Exp", unary(launchEltwiseExpForward), [](double x) { return std::exp(x); }, none, 3, 1},
        {"Log", unary(launchEltwiseLogForward), [](double x) { return std::log(x); }, none, 3, 1},
        {"Sin", unary(launchEltwiseSinForward), [](double x) { return std::sin(x); }, none, 3, 1},
        {"Cos", unary(launchEltwiseCosForward), [](double x) { return std::cos(x); }, none, 3, 1},
    };
}

template <typename E>
void checkAgainstReference(const std::vector<Activation<E>>& table, double limit) {
    const std::vector<E> input = randomElements<E>(4099, limit, 131);
    for (const Activation<E>& activation : table) {
        SCOPED_TRACE(activation.name);
        std::vector<E> output(input.size() + 1, fromDouble<E>(7.0));
        ASSERT_EQ(activation.launch(input.size(), input.data(), output.data()), cudaSuccess);
        const double ulps = sizeof(E) == 4 ? activation.floatUlps : activation.halfUlps;
        double worst = 0;
        for (size_t i = 0; i < input.size(); ++i) {
            const double x = toDouble(input[i]), want = activation.reference(x);
            if (std::isnan(want)) {
                ASSERT_TRUE(std::isnan(toDouble(output[i]))) << "x " << x;
                continue;
            }
            const double unit =
                ulpAt<E>(std::fmax(std::fabs(want), std::fabs(activation.scale(x))));
            const double error = std::fabs(toDouble(output[i]) - want) / unit;
            ASSERT_LE(error, ulps)
                << "x " << x << " want " << want << " got " << toDouble(output[i]);
            worst = std::fmax(worst, error);
        }
        EXPECT_EQ(toDouble(output[input.size()]), 7.0) << "written past n";
        // In place: the same elements as a separate output.
        std::vector<E> inPlace(input);
        ASSERT_EQ(activation.launch(inPlace.size(), inPlace.data(), inPlace.data()), cudaSuccess);
        for (size_t i = 0; i < input.size(); ++i)
            ASSERT_EQ(std::memcmp(&inPlace[i], &output[i], sizeof(E)), 0)
                << "in place, x " << toDouble(input[i]);
        ::testing::Test::RecordProperty(
            activation.name + (sizeof(E) == 4 ? "_float" : "_half") + "_worst_ulps",
            std::to_string(worst));
    }
}

TEST(CudaActivationKernels, FloatWithinStatedUlpsOfDoubleReference) {
    checkAgainstReference<float>(activations<float>(), 12.0);
}

TEST(CudaActivationKernels, UnaryMathWithinStatedUlpsOfDoubleReference) {
    checkAgainstReference<float>(unaryMath<float>(), 12.0);
    checkAgainstReference<__half>(unaryMath<__half>(), 10.0);
}

TEST(CudaActivationKernels, HalfWithinStatedUlpsOfDoubleReference) {
    checkAgainstReference<__half>(activations<__half>(), 10.0);
}

// The results both builds give at special values.
template <typename E>
void checkSpecials() {
    const struct {
        const char* name;
        double x;
        double want;  // NaN: any NaN; a zero's sign is checked
    } cases[] = {
        {"Celu", kNan, 0},
        {"Celu", -kInf, -1.25},
        {"HardSigmoid", kNan, 0},
        {"HardSigmoid", -2.5, 0},
        {"HardSigmoid", 2.5, 1},
        {"ThresholdedRelu", kNan, 0},
        {"ThresholdedRelu", 0.75, 0},
        {"HardSwish", kNan, kNan},
        {"LeakyRelu", kNan, kNan},
        {"Selu", kNan, kNan},
        {"Erf", kNan, kNan},
        {"Gelu", kNan, kNan},
        {"SigmoidMul", kNan, kNan},
        {"Softplus", kNan, kNan},
        {"SoftplusTanhMul", kNan, kNan},
        {"Softsign", kNan, kNan},
        {"Selu", -kInf, -toDouble(fromDouble<E>(1.6732632f * 1.0507f))},
        {"Softplus", -kInf, 0},
        {"HardSwish", -kInf, kNan},
        {"Gelu", -kInf, kNan},
        {"SigmoidMul", -kInf, kNan},
        {"SoftplusTanhMul", -kInf, kNan},
        {"Softsign", -kInf, kNan},
        {"Softsign", kInf, kNan},
        {"LeakyRelu", -0.0, -0.0},
        {"Selu", -0.0, -0.0},
        {"Softplus", 20, 20},
        {"SoftplusTanhMul", 20, 20},
        {"Softplus", -100, 0},
        {"SigmoidMul", -100, -0.0},
        {"HardSwish", 3, 3},
        {"HardSwish", -3, -0.0},
        {"Gelu", 0, 0},
        {"Erf", 0, 0},
        {"Erf", 10, 1},
        {"Erf", -10, -1},
        {"Abs", -0.0, 0.0},
        {"Abs", -kInf, kInf},
        {"Neg", 0.0, -0.0},
        {"Neg", -0.0, 0.0},
        {"Log", 0.0, -kInf},
        {"Log", -1, kNan},
        {"Sqrt", -1, kNan},
        {"Reciprocal", 0.0, kInf},
        {"Reciprocal", -0.0, -kInf},
        {"Reciprocal", -kInf, -0.0},
        {"Reciprocal", 4, 0.25},
        {"Exp", -kInf, 0},
        {"Sin", kInf, kNan},
    };
    auto all = activations<E>();
    for (const Activation<E>& unary : unaryMath<E>()) all.push_back(unary);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << "(" << c.x << ")");
        const auto activation = std::find_if(
            all.begin(), all.end(), [&](const Activation<E>& a) { return a.name == c.name; });
        ASSERT_NE(activation, all.end());
        const E input = fromDouble<E>(c.x);
        E output = fromDouble<E>(7.0);
        ASSERT_EQ(activation->launch(1, &input, &output), cudaSuccess);
        EXPECT_TRUE(sameSpecial(toDouble(output), c.want));
    }
}

TEST(CudaActivationKernels, SpecialValuesAgreeInBothBuilds) {
    checkSpecials<float>();
    checkSpecials<__half>();
}

TEST(CudaActivationKernels, HalfCoefficientsAreTheNarrowedValues) {
    // LeakyRelu 0.1 multiplies by 0.0999755859375; the SELU factors 1.6732632 * 1.0507
    // (formed in float) and 1.0507 narrow to 0x3F08 and 0x3C34.
    EXPECT_EQ(toDouble(fromDouble<__half>(0.1f)), 0.0999755859375);
    EXPECT_EQ(__half_raw(__float2half(1.6732632f * 1.0507f)).x, 0x3F08);
    EXPECT_EQ(__half_raw(__float2half(1.0507f)).x, 0x3C34);
    const __half x = fromDouble<__half>(-3.0), alpha = __float2half(0.1f);
    __half y;
    ASSERT_EQ(launchLeakyReluForward(1, const_cast<__half*>(&x), alpha, &y), cudaSuccess);
    EXPECT_EQ(toDouble(y), toDouble(fromDouble<__half>(-3.0 * 0.0999755859375)));
}

TEST(CudaActivationKernels, PreluSlopeStrides) {
    const struct {
        std::array<uint32_t, 4> output, slope;
        uint32_t x, y, z, w;
    } cases[] = {
        {{8, 4, 3, 1}, {1, 1, 3, 1}, 0, 0, 1, 3}, {{8, 4, 3, 1}, {8, 4, 3, 1}, 1, 8, 32, 96},
        {{4, 3, 2, 1}, {1, 1, 2, 1}, 0, 0, 1, 2}, {{4, 3, 2, 5}, {1, 1, 2, 1}, 0, 0, 1, 0},
        {{4, 3, 2, 5}, {1, 1, 1, 1}, 0, 0, 0, 0}, {{1, 1, 1, 1}, {1, 1, 1, 1}, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        const uint4 s = preluSlopeStrides(c.output, c.slope);
        EXPECT_EQ((std::array<uint32_t, 4>{s.x, s.y, s.z, s.w}),
                  (std::array<uint32_t, 4>{c.x, c.y, c.z, c.w}))
            << c.output[0] << "x" << c.output[1] << "x" << c.output[2] << "x" << c.output[3];
    }
}

// PRelu against the slope element broadcast by coordinates; -0 passes unchanged.
template <typename E>
void checkPrelu() {
    const struct {
        std::array<uint32_t, 4> output, slope;
    } cases[] = {{{4, 3, 2, 1}, {1, 1, 2, 1}},
                 {{4, 3, 2, 5}, {1, 1, 2, 1}},
                 {{8, 4, 3, 1}, {8, 4, 3, 1}},
                 {{5, 3, 2, 2}, {1, 1, 1, 1}},
                 {{5, 3, 2, 2}, {5, 1, 1, 2}}};
    for (const auto& c : cases) {
        const auto& o = c.output;
        const auto& s = c.slope;
        const uint32_t n = o[0] * o[1] * o[2] * o[3];
        std::vector<E> input = randomElements<E>(n, 4.0, n);
        input[0] = fromDouble<E>(-0.0);
        std::vector<E> slope = randomElements<E>(s[0] * s[1] * s[2] * s[3], 2.0, n + 1);
        std::vector<E> output(n);
        const uint3 extents = {o[0], o[1], o[2]};
        const uint4 strides = preluSlopeStrides(o, s);
        ASSERT_EQ(launchParameterizedReluForward(n, input.data(), slope.data(), &extents, &strides,
                                                 output.data()),
                  cudaSuccess);
        uint32_t i = 0;
        for (uint32_t c3 = 0; c3 < o[3]; ++c3)
            for (uint32_t c2 = 0; c2 < o[2]; ++c2)
                for (uint32_t c1 = 0; c1 < o[1]; ++c1)
                    for (uint32_t c0 = 0; c0 < o[0]; ++c0, ++i) {
                        const uint32_t k =
                            (s[0] == 1 ? 0 : c0) +
                            s[0] * ((s[1] == 1 ? 0 : c1) +
                                    s[1] * ((s[2] == 1 ? 0 : c2) + s[2] * (s[3] == 1 ? 0 : c3)));
                        const double x = toDouble(input[i]);
                        const double want =
                            x < 0 ? toDouble(fromDouble<E>(x * toDouble(slope[k]))) : x;
                        ASSERT_EQ(toDouble(output[i]), want) << i;
                        ASSERT_EQ(std::signbit(toDouble(output[i])), std::signbit(want)) << i;
                    }
    }
}

TEST(CudaActivationKernels, PreluBroadcastsTheSlope) {
    checkPrelu<float>();
    checkPrelu<__half>();
}

// Clip with one-element bounds, in order and crossed (lower above upper gives upper).
template <typename E>
void checkClip() {
    const struct {
        double lower, upper;
    } bounds[] = {{-1.5, 2.25}, {0, 0}, {3, 2}, {-kInf, 1}, {-1, kInf}};
    std::vector<E> input = randomElements<E>(1031, 5.0, 7);
    input[1] = fromDouble<E>(kNan);
    const uint4 extents = {1031, 1, 1, 1};
    for (const auto& b : bounds) {
        SCOPED_TRACE(::testing::Message() << "[" << b.lower << ", " << b.upper << "]");
        const E lower = fromDouble<E>(b.lower), upper = fromDouble<E>(b.upper);
        std::vector<E> output(input.size());
        ASSERT_EQ(launchClipForward(input.size(), input.data(), output.data(), &extents, &extents,
                                    &lower, &upper),
                  cudaSuccess);
        for (size_t i = 0; i < input.size(); ++i) {
            const double x = toDouble(input[i]);
            // NaN gives the lower bound when lower <= upper.
            const double want = std::isnan(x) ? std::fmin(b.lower, b.upper)
                                              : std::fmin(b.upper, std::fmax(b.lower, x));
            ASSERT_EQ(toDouble(output[i]), want) << "x " << x;
        }
    }
}

TEST(CudaActivationKernels, ClipBetweenOneElementBounds) {
    checkClip<float>();
    checkClip<__half>();
}
#else
TEST(CudaActivationKernels, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_activation_kernels_test
