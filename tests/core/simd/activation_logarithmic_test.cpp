#include "core/simd/activation_logarithmic.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "core/simd/activation_test_support.h"

namespace nodra::test {
namespace {

using namespace core::simd;

struct LogCase {
    const char* name;
    std::function<std::shared_ptr<Activation>()> create;
    Reference reference;
    Tolerance tolerance;
};

// The references follow each level's own definition (cut-offs, the clamped
// exponential of the vector levels, the float overflow of the SSE2 and NOSIMD Gelu
// product); the tolerances cover the vector logarithm's floor of about 1.1e-6 and
// the error-function approximation.
std::vector<LogCase> logCases() {
    const bool vec = vectorLevel();
    const bool avx2 = activeLevel() == Level::AVX2;
    return {
        {"Softplus", [] { return ActivationSoftplus::create({}, 1); },
         [vec](double x) {
             if (vec) return x < 20 ? std::log1p(clampedExp(x)) : x;
             return x >= 80 ? x : std::log1p(std::exp(x));
         },
         vec ? Tolerance{2.5e-6, 5e-6} : Tolerance{1e-7, 3e-7}},
        {"Mish", [] { return ActivationMish::create({}, 1); },
         [](double x) {
             if (!(x < 20)) return x;
             return x <= -20 ? 0.0 : x * std::tanh(std::log1p(std::exp(x)));
         },
         vec ? Tolerance{2e-6, 5e-6, 2.5e-6} : Tolerance{1e-7, 1e-6, 1e-7}},
        {"Erf", [] { return ActivationErf::create({}, 1); },
         [](double x) { return std::erf(x); },
         vec ? Tolerance{3e-6, 0} : Tolerance{1e-7, 1e-6}},
        {"Gelu", [] { return ActivationGelu::create({}, 1); },
         [avx2](double x) {
             const double e = std::erf(x * static_cast<double>(0.70710677f));
             if (avx2) return 0.5 * x * e + 0.5 * x;
             double p = (e + 1.0) * x;
             if (std::isinf(static_cast<float>(p))) p = static_cast<float>(p);
             return p * 0.5;
         },
         vec ? Tolerance{2e-6, 5e-6, 2e-6} : Tolerance{1e-7, 1e-6}},
    };
}

TEST(ActivationLogarithmic, MatchesReferenceOnRandomData) {
    for (const LogCase& c : logCases()) {
        for (float range : {3.0f, 30.0f}) {
            checkKernelAgainstReference(asNormal(c.create()), c.reference, c.tolerance, range,
                                        c.name);
        }
    }
}

TEST(ActivationLogarithmic, SpecialValuesPerLevel) {
    const bool vec = vectorLevel();

    auto erf = ActivationErf::create({}, 1);
    ASSERT_TRUE(erf);
    EXPECT_EQ(floatToBits(applyOne(*erf, 0.0f)), floatToBits(0.0f));
    EXPECT_EQ(floatToBits(applyOne(*erf, -0.0f)), floatToBits(-0.0f));
    EXPECT_NEAR(applyOne(*erf, 1.0f), 0.8427008, 1e-6);
    EXPECT_NEAR(applyOne(*erf, 3.0f), 0.999978, 2e-6);
    EXPECT_EQ(applyOne(*erf, kInf), 1.0f);
    EXPECT_EQ(applyOne(*erf, -kInf), -1.0f);
    EXPECT_TRUE(std::isnan(applyOne(*erf, kNaN)));
    EXPECT_NEAR(applyOne(*erf, 1e-8f), 0.0, 1e-7);

    auto gelu = ActivationGelu::create({}, 1);
    EXPECT_EQ(applyOne(*gelu, 0.0f), 0.0f);
    EXPECT_NEAR(applyOne(*gelu, 1.0f), 0.841345, 2e-6);
    EXPECT_NEAR(applyOne(*gelu, -1.0f), -0.158655, 2e-6);
    EXPECT_EQ(applyOne(*gelu, 10.0f), 10.0f);
    EXPECT_EQ(applyOne(*gelu, kInf), kInf);
    EXPECT_TRUE(std::isnan(applyOne(*gelu, -kInf)));
    EXPECT_TRUE(std::isnan(applyOne(*gelu, kNaN)));
    EXPECT_NEAR(applyOne(*gelu, -5.0f), -1.5e-6, 1e-6);
    EXPECT_EQ(applyOne(*gelu, -10.0f), 0.0f);

    auto softplus = ActivationSoftplus::create({}, 1);
    EXPECT_NEAR(applyOne(*softplus, 0.0f), 0.693148, 2e-6);
    EXPECT_NEAR(applyOne(*softplus, 1.0f), 1.313261, 3e-6);
    EXPECT_NEAR(applyOne(*softplus, 19.0f), 19.0, 1e-5);
    EXPECT_EQ(applyOne(*softplus, 25.0f), 25.0f);
    EXPECT_TRUE(std::isnan(applyOne(*softplus, kNaN)));
    EXPECT_EQ(applyOne(*softplus, kInf), kInf);
    if (vec) {
        // The floor of the vector logarithm.
        EXPECT_NEAR(applyOne(*softplus, -100.0f), 1.1e-6, 0.1e-6);
        EXPECT_NEAR(applyOne(*softplus, -kInf), 1.1e-6, 0.1e-6);
    } else {
        EXPECT_NEAR(applyOne(*softplus, -100.0f), 0.0, 1e-30);
    }

    auto mish = ActivationMish::create({}, 1);
    EXPECT_EQ(applyOne(*mish, 0.0f), 0.0f);
    EXPECT_NEAR(applyOne(*mish, 1.0f), 0.865098, 3e-6);
    EXPECT_NEAR(applyOne(*mish, -1.0f), -0.303401, 3e-6);
    EXPECT_EQ(applyOne(*mish, 25.0f), 25.0f);
    EXPECT_TRUE(std::isnan(applyOne(*mish, kNaN)));
    // Every level: 0 from -20 down, and x * e^x (not a logarithm's floor) above it.
    EXPECT_EQ(applyOne(*mish, -100.0f), 0.0f);
    EXPECT_EQ(applyOne(*mish, -20.0f), 0.0f);
    EXPECT_EQ(applyOne(*mish, -kInf), 0.0f);
    EXPECT_NEAR(applyOne(*mish, -15.0f), -15.0 * std::exp(-15.0), 1e-9);
}

}  // namespace
}  // namespace nodra::test
