#include "core/simd/activation_logarithmic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_test_support.h"

namespace nodra::test {
namespace activation_logarithmic_test {
namespace {

using namespace core::simd;

struct LogCase {
    const char* name;
    std::function<std::shared_ptr<Activation>()> create;
    Reference reference;
    Tolerance tolerance;
};

// The references follow each level's own definition (cut-offs, the float overflow
// of the SSE2 and NOSIMD Gelu product); the tolerances cover the error-function
// approximation. Softplus is held to 1e-6 relative at every level.
std::vector<LogCase> logCases() {
    const bool vec = vectorLevel();
    // Gelu has an AVX-512 row of its own; it ends with the AVX2 level's fused step.
    const IsaLevel geluLevel = firstAdmittedLevel(ActivationGelu::kernelTable());
    const bool avx2 = geluLevel == IsaLevel::AVX2 || geluLevel == IsaLevel::AVX512;
    return {
        {"Softplus", [] { return ActivationSoftplus::create({}, 1); },
         [](double x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); },
         Tolerance{0, 1e-6}},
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

// Softplus against double precision on a dense sweep: relative error at most 1e-6
// on [-87, 20] (where the result is normal) and on [20, FLT_MAX]. The maxima are
// printed per level for the record.
TEST(ActivationLogarithmic, SoftplusRelativeErrorOverTheWholeRange) {
    auto softplus = ActivationSoftplus::create({}, 1);
    ASSERT_TRUE(softplus);
    struct Range {
        double low, high;
        int steps;
        bool geometric;
    };
    for (const Range& r : {Range{-87.0, 20.0, 400000, false}, Range{20.0, 3.0e38, 20000, true}}) {
        std::vector<float> inputs;
        for (int i = 0; i <= r.steps; ++i) {
            const double t = static_cast<double>(i) / r.steps;
            inputs.push_back(static_cast<float>(
                r.geometric ? r.low * std::pow(r.high / r.low, t) : r.low + (r.high - r.low) * t));
        }
        const std::vector<float> out = applyTo(*softplus, inputs);
        double worst = 0;
        float worstAt = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const double x = inputs[i];
            const double want = x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
            const double error = std::fabs(static_cast<double>(out[i]) - want) / want;
            if (!(error <= worst)) {
                worst = error;
                worstAt = inputs[i];
            }
        }
        std::printf("Softplus [%s] on [%g, %g]: max relative error %.3g at %.9g\n",
                    levelName(activeLevel()), r.low, r.high, worst, worstAt);
        EXPECT_LE(worst, 1e-6) << "at " << worstAt;
    }
}

// Gelu against x Phi(x) in double precision on a dense sweep of [-12, 12]: absolute
// error at most 1.5e-6, through the error function's clamp (|x| = 4 sqrt 2 at the
// vector levels) and its tails, where a wrong coefficient or cut-off shows first;
// then the values past the clamp (NaN stays NaN, +inf and large x stay x, large
// negative x gives 0). Every row of the table that runs here: the selected level's
// in the native entries, the AVX-512 row in the emulated one (which the other cases,
// through create, do not reach). The maximum is printed per row for the record.
TEST(ActivationLogarithmic, GeluAbsoluteErrorOnADenseSweep) {
    const auto& table = ActivationGelu::kernelTable();
    constexpr int kSteps = 480000;
    std::vector<float> inputs;
    for (int i = 0; i <= kSteps; ++i) {
        inputs.push_back(static_cast<float>(-12.0 + 24.0 * static_cast<double>(i) / kSteps));
    }
    int rows = 0;
    for (const auto& row : table) {
        if (!rowRunsHere(table, row.level)) continue;
        ++rows;
        const auto gelu = row.create(1);
        ASSERT_TRUE(gelu);
        const std::vector<float> out = applyTo(*gelu, inputs);
        double worst = 0;
        float worstAt = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const double x = inputs[i];
            const double want = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
            const double error = std::fabs(static_cast<double>(out[i]) - want);
            if (!(error <= worst)) {
                worst = error;
                worstAt = inputs[i];
            }
        }
        std::printf("Gelu [%s] on [-12, 12]: max absolute error %.3g at %.9g\n",
                    levelName(row.level), worst, worstAt);
        EXPECT_LE(worst, 1.5e-6) << levelName(row.level) << " at " << worstAt;
        const float inf = std::numeric_limits<float>::infinity();
        EXPECT_TRUE(std::isnan(applyOne(*gelu, std::nanf(""))));
        EXPECT_EQ(applyOne(*gelu, inf), inf);
        EXPECT_EQ(applyOne(*gelu, 10.0f), 10.0f);
        EXPECT_EQ(applyOne(*gelu, -10.0f), 0.0f);
    }
    if (rows == 0) GTEST_SKIP() << "no row of the Gelu table runs here";
}

// The one-value Gelu that the product's epilogue uses where a vector step does not
// apply (geluRationalScalar: scalar tails, the SSE2 and reference sgemm families)
// gives the AVX2 and AVX-512 rows' bits: special values (NaN, infinities, signed
// zeros, subnormals, the largest floats, the clamp at 4 sqrt 2 and the values either
// side of it) and a sweep of [-12, 12], on every count from 1 to 40 so that each
// value meets the full vectors and every masked tail. NaN only as NaN.
TEST(ActivationLogarithmic, GeluScalarFormGivesTheVectorRowsBits) {
    const auto& table = ActivationGelu::kernelTable();
    const float clampX = 4.0f / 0.70710677f;
    std::vector<float> values = {kNaN,
                                 -kNaN,
                                 kInf,
                                 -kInf,
                                 0.0f,
                                 -0.0f,
                                 1e-40f,
                                 -1e-40f,
                                 FLT_MIN,
                                 -FLT_MIN,
                                 FLT_MAX,
                                 -FLT_MAX,
                                 clampX,
                                 -clampX,
                                 std::nextafter(clampX, 0.0f),
                                 std::nextafter(-clampX, 0.0f),
                                 std::nextafter(clampX, kInf),
                                 std::nextafter(-clampX, -kInf),
                                 -5.57f,
                                 1.0f,
                                 -1.0f};
    for (int i = 0; i <= 2400; ++i) values.push_back(static_cast<float>(-12.0 + 0.01 * i));
    int rows = 0;
    for (const auto& row : table) {
        if ((row.level != IsaLevel::AVX2 && row.level != IsaLevel::AVX512) ||
            !rowRunsHere(table, row.level)) {
            continue;
        }
        ++rows;
        const auto gelu = row.create(1);
        ASSERT_TRUE(gelu);
        for (int32_t count = 1; count <= 40; ++count) {
            for (size_t first = 0; first < values.size(); first += static_cast<size_t>(count)) {
                const size_t n = std::min(values.size() - first, static_cast<size_t>(count));
                std::vector<float> out(values.begin() + static_cast<std::ptrdiff_t>(first),
                                       values.begin() + static_cast<std::ptrdiff_t>(first + n));
                out = applyTo(*gelu, out);
                for (size_t i = 0; i < n; ++i) {
                    const float x = values[first + i];
                    const float want = geluRationalScalar(x);
                    if (std::isnan(want)) {
                        ASSERT_TRUE(std::isnan(out[i])) << levelName(row.level) << " input " << x;
                    } else {
                        ASSERT_EQ(floatToBits(out[i]), floatToBits(want))
                            << levelName(row.level) << " count " << count << " input " << x;
                    }
                }
            }
        }
    }
    if (rows == 0) GTEST_SKIP() << "no AVX2 or AVX-512 row of the Gelu table runs here";
}

TEST(ActivationLogarithmic, SpecialValuesPerLevel) {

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
    EXPECT_NEAR(applyOne(*softplus, 0.0f), 0.69314718, 1e-7);
    EXPECT_NEAR(applyOne(*softplus, 1.0f), 1.3132616, 2e-7);
    EXPECT_NEAR(applyOne(*softplus, 19.0f), 19.0, 2e-6);
    EXPECT_EQ(applyOne(*softplus, 25.0f), 25.0f);
    EXPECT_EQ(applyOne(*softplus, FLT_MAX), FLT_MAX);
    EXPECT_TRUE(std::isnan(applyOne(*softplus, kNaN)));
    EXPECT_EQ(applyOne(*softplus, kInf), kInf);
    // No floor for large negative inputs: e^x itself, down to the subnormal range.
    EXPECT_NEAR(applyOne(*softplus, -20.0f), 2.0611536e-9, 2e-15);
    EXPECT_NEAR(applyOne(*softplus, -80.0f), 1.8048514e-35, 2e-41);
    EXPECT_LE(applyOne(*softplus, -100.0f), FLT_MIN);
    EXPECT_EQ(applyOne(*softplus, -kInf), 0.0f);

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
}  // namespace activation_logarithmic_test
}  // namespace nodra::test
