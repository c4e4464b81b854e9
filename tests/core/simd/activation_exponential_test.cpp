/*
 * Tests the Celu, Elu, Selu, Sigmoid, Swish and Tanh kernels at whichever instruction-set level is
 * active. One table pairs each kernel's factory with a double-precision reference and a tolerance;
 * one test walks it with random data, another uses it for the AVX-512 rows. The other tests pin
 * Selu's stored parameters, rejected type arguments, and results at chosen points such as zero,
 * NaN and the infinities. Expectations branch on the level wherever the levels legitimately
 * differ.
 */
#include "core/simd/activation_exponential.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/simd/activation_test_support.h"

namespace nodra::test {
namespace activation_exponential_test {
namespace {

using namespace core::simd;

// Far below zero Selu levels off at -alpha * gamma, about -1.7581, the value expected at -100.
constexpr float kSeluAlpha = 1.6732632f;
constexpr float kSeluGamma = 1.0507f;

struct ExpCase {
    // Also a selector: the AVX-512 test matches this text to pick the class, so a renamed entry
    // would drop out of that test silently.
    const char* name;
    std::function<std::shared_ptr<Activation>()> create;
    Reference reference;
    Tolerance tolerance;
};

// The references follow each level's own definition: the vector levels use the
// clamped exponential and their stated treatment of NaN, NOSIMD the C library.
std::vector<ExpCase> expCases() {
    const bool vec = vectorLevel();
    const bool sse2 = activeLevel() == Level::SSE2;
    // The vector exponential is good to about 6e-6 relative at the ends of its range
    // (series truncation plus the rounding of x * log2(e)).
    const Tolerance vecTol{5e-6, 8e-6};
    // The absolute part comes first, then the relative one.
    const Tolerance libTol{2e-7, 1e-6};
    const Tolerance tol = vec ? vecTol : libTol;
    std::vector<ExpCase> cases;
    for (float alpha : {1.0f, 0.5f, 2.0f}) {
        const double a = alpha;
        cases.push_back({"Celu", [alpha] { return ActivationCelu::create({}, 1, alpha); },
                         [vec, a](double x) {
                             if (vec) {
                                 // std::max(0.0, x) returns 0.0 for a NaN x, so without this
                                 // return the NaN would vanish from the reference.
                                 if (std::isnan(x)) return x;
                                 const double v = (clampedExp(x / a) - 1.0) * a;
                                 return std::min(0.0, v) + std::max(0.0, x);
                             }
                             const double v = std::expm1(x / a) * a;
                             // NaN fails both comparisons and gives 0. For alpha 2 and x = -2 the
                             // first term is (e^-1 - 1) * 2, about -1.2642, and the second is 0.
                             return (v < 0 ? v : 0.0) + (x > 0 ? x : 0.0);
                         },
                         tol});
        cases.push_back({"Elu", [alpha] { return ActivationElu::create({}, 1, alpha); },
                         [vec, a](double x) {
                             // Negated so that NaN also leaves here unchanged.
                             if (!(x <= 0)) return x;
                             return vec ? (clampedExp(x) - 1.0) * a : std::expm1(x) * a;
                         },
                         tol});
    }
    // Multiplied in float before widening, to match the float product the kernel stores as
    // alphaGamma.
    const double ag = static_cast<double>(kSeluAlpha * kSeluGamma);
    const double g = kSeluGamma;
    cases.push_back({"Selu", [] { return ActivationSelu::create({}, 1, kSeluAlpha, kSeluGamma); },
                     [vec, sse2, ag, g](double x) {
                         // At SSE2 a NaN takes the exponential branch, where the clamp turns it
                         // into a large finite number.
                         if (sse2 && std::isnan(x)) return ag * clampedExp(x) - ag;
                         if (!(x < 0)) return x * g;
                         return (vec ? clampedExp(x) : std::exp(x)) * ag - ag;
                     },
                     tol});
    // The vector tolerance is purely relative because results get tiny: at x = -30 sigmoid is
    // about 9.4e-14, which an absolute allowance of 5e-6 would swamp.
    cases.push_back({"Sigmoid", [] { return ActivationSigmoid::create({}, 1); },
                     [vec](double x) {
                         return 1.0 / ((vec ? clampedExp(-x) : std::exp(-x)) + 1.0);
                     },
                     vec ? Tolerance{0, 8e-6} : libTol});
    cases.push_back({"Swish", [] { return ActivationSwish::create({}, 1); },
                     [vec](double x) {
                         return (1.0 / ((vec ? clampedExp(-x) : std::exp(-x)) + 1.0)) * x;
                     },
                     vec ? Tolerance{0, 8e-6} : libTol});
    cases.push_back({"Tanh", [] { return ActivationTanh::create({}, 1); },
                     [vec](double x) {
                         if (!vec) return std::tanh(x);
                         // Near zero, w is close to 1 and w - 1 cancels leading digits, so Tanh
                         // needs an absolute tolerance as well.
                         const double w = clampedExp(2.0 * x);
                         return (w - 1.0) / (1.0 + w);
                     },
                     vec ? Tolerance{3e-6, 8e-6} : libTol});
    return cases;
}

TEST(ActivationExponential, MatchesReferenceOnRandomData) {
    for (const ExpCase& c : expCases()) {
        for (float range : {3.0f, 30.0f}) {
            checkKernelAgainstReference(asNormal(c.create()), c.reference, c.tolerance, range,
                                        c.name);
        }
    }
}

// Sigmoid's, Swish's and Tanh's AVX-512 rows (create's choice on a processor with
// AVX-512, reached only through the table in the emulated build).
TEST(ActivationExponential, Avx512RowsMatchTheAvx2Bits) {
    for (const ExpCase& c : expCases()) {
        // A std::string makes the comparisons below go by content, not by pointer.
        const std::string name = c.name;
        if (name == "Sigmoid") {
            checkAvx512Row<ActivationSigmoid>(c.name, c.reference, c.tolerance, 30.0f);
        }
        if (name == "Swish")
            checkAvx512Row<ActivationSwish>(c.name, c.reference, c.tolerance, 30.0f);
        if (name == "Tanh") checkAvx512Row<ActivationTanh>(c.name, c.reference, c.tolerance, 30.0f);
    }
}

TEST(ActivationExponential, SeluStoresGammaAndProduct) {
    // The cast gives null both when creation fails and when the class is wrong, so the assertion
    // covers both.
    auto selu = std::dynamic_pointer_cast<ActivationSelu>(
        ActivationSelu::create({}, 1, kSeluAlpha, kSeluGamma));
    ASSERT_TRUE(selu);
    EXPECT_EQ(selu->gamma, kSeluGamma);
    EXPECT_EQ(selu->alphaGamma, kSeluAlpha * kSeluGamma);
    // Type arguments 10 and 7 yield a null pointer instead of a kernel.
    EXPECT_FALSE(ActivationSelu::create({}, 10, kSeluAlpha, kSeluGamma));
    EXPECT_FALSE(ActivationTanh::create({}, 7));
}

TEST(ActivationExponential, SpecialValuesPerLevel) {
    const bool vec = vectorLevel();
    const Level level = activeLevel();

    auto celu1 = ActivationCelu::create({}, 1, 1.0f);
    EXPECT_EQ(applyOne(*celu1, 0.0f), 0.0f);
    EXPECT_EQ(applyOne(*celu1, 1.0f), 1.0f);
    EXPECT_NEAR(applyOne(*celu1, -1.0f), -0.6321206, 1e-5);
    EXPECT_NEAR(applyOne(*ActivationCelu::create({}, 1, 2.0f), -2.0f), -1.2642411, 1e-5);
    if (vec) {
        EXPECT_TRUE(std::isnan(applyOne(*celu1, kNaN)));
    } else {
        EXPECT_EQ(applyOne(*celu1, kNaN), 0.0f);
    }
    EXPECT_NEAR(applyOne(*celu1, -kInf), -1.0, 1e-6);
    EXPECT_EQ(applyOne(*celu1, kInf), kInf);

    auto elu = ActivationElu::create({}, 1, 1.0f);
    EXPECT_NEAR(applyOne(*elu, -1.0f), -0.6321206, 1e-5);
    EXPECT_EQ(applyOne(*elu, 0.0f), 0.0f);
    EXPECT_EQ(applyOne(*elu, 5.0f), 5.0f);
    EXPECT_TRUE(std::isnan(applyOne(*elu, kNaN)));

    auto selu = ActivationSelu::create({}, 1, kSeluAlpha, kSeluGamma);
    const float ag = kSeluAlpha * kSeluGamma;
    EXPECT_EQ(applyOne(*selu, 1.0f), kSeluGamma);
    EXPECT_NEAR(applyOne(*selu, -1.0f), -1.1113307, 1e-5);
    EXPECT_NEAR(applyOne(*selu, -100.0f), -ag, 1e-5);
    const float seluNaN = applyOne(*selu, kNaN);
    if (level == Level::SSE2) {
        // The clamped exponential is about 8.2e36 here; times 1.758 that is about 1.4e37, above
        // the bound of 1e36.
        EXPECT_TRUE(std::isfinite(seluNaN));
        EXPECT_GT(seluNaN, 1e36f);
    } else {
        EXPECT_TRUE(std::isnan(seluNaN));
    }

    auto sigmoid = ActivationSigmoid::create({}, 1);
    if (vec) {
        EXPECT_EQ(applyOne(*sigmoid, 0.0f), 0.5f);
        // Unclamped, e^100 would overflow a float. The reciprocal of 1.216e-37 is about 8.2e36, or
        // e^85, so -100, NaN and -inf all end at the same small nonzero value.
        EXPECT_NEAR(applyOne(*sigmoid, -100.0f), 1.216e-37, 0.01e-37);
        EXPECT_NEAR(applyOne(*sigmoid, kNaN), 1.216e-37, 0.01e-37);
        EXPECT_NEAR(applyOne(*sigmoid, -kInf), 1.216e-37, 0.01e-37);
    } else {
        EXPECT_NEAR(applyOne(*sigmoid, 0.0f), 0.5f, 1e-7);
        EXPECT_TRUE(std::isnan(applyOne(*sigmoid, kNaN)));
        EXPECT_EQ(applyOne(*sigmoid, -kInf), 0.0f);
    }
    EXPECT_EQ(applyOne(*sigmoid, kInf), 1.0f);

    auto swish = ActivationSwish::create({}, 1);
    EXPECT_EQ(applyOne(*swish, 0.0f), 0.0f);
    EXPECT_TRUE(std::isnan(applyOne(*swish, kNaN)));
    if (vec) {
        // The clamp keeps the sigmoid factor slightly positive, and that times -inf is -inf. With
        // the C library the factor is exactly 0, and 0 * -inf is NaN.
        EXPECT_EQ(applyOne(*swish, -kInf), -kInf);
    } else {
        EXPECT_TRUE(std::isnan(applyOne(*swish, -kInf)));
    }
    EXPECT_EQ(applyOne(*swish, kInf), kInf);

    auto tanh = ActivationTanh::create({}, 1);
    EXPECT_EQ(applyOne(*tanh, 0.0f), 0.0f);
    EXPECT_EQ(applyOne(*tanh, 50.0f), 1.0f);
    EXPECT_EQ(applyOne(*tanh, -50.0f), -1.0f);
    if (vec) {
        // 2 * 42.5 = 85, about where the exponent clamp lies. There w is so large that w - 1 and 1
        // + w round to the same float.
        EXPECT_EQ(applyOne(*tanh, 42.5f), 1.0f);
        EXPECT_EQ(applyOne(*tanh, -42.5f), -1.0f);
        // NaN is clamped to the upper end of the exponent, as in Sigmoid, and so acts like a large
        // positive input.
        EXPECT_EQ(applyOne(*tanh, kNaN), 1.0f);
    } else {
        EXPECT_TRUE(std::isnan(applyOne(*tanh, kNaN)));
    }
}

}  // namespace
}  // namespace activation_exponential_test
}  // namespace nodra::test
