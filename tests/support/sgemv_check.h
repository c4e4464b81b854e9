// A check of BlasModule::sgemv against a double-precision reference: plain and
// transposed A with a padded row stride, vector strides of 1, 2 and 3 and
// negative ones (which walk the vector backwards, as in BLAS), beta 0 (y not
// read) and beta != 0; y words outside the vector must stay untouched.
#pragma once

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/simd/blas_module.h"

namespace nodra::test {

// Each case draws fresh operands, runs the module once, then recomputes every y element in double
// precision and compares.
inline void checkSgemv(blas::BlasModule& module) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // With lda 11 and N 9, each row ends in two random words outside the matrix, so a kernel
    // stepping by N would mix them into its sums.
    const int32_t M = 13, N = 9, lda = 11;
    struct Case {
        bool trans;
        int32_t incx;
        int32_t incy;
        float alpha;
        float beta;
    };
    const Case cases[] = {{false, 1, 1, 1.0f, 0.0f},  {true, 1, 1, 0.5f, 0.0f},
                          {false, 2, 3, -1.0f, 0.5f}, {true, -2, 1, 2.0f, 1.0f},
                          {false, 1, -1, 1.0f, 0.0f}, {true, 3, -2, 1.0f, -1.0f}};
    for (const Case& c : cases) {
        std::vector<float> A(static_cast<size_t>(M) * lda);
        for (float& v : A) v = dist(rng);
        const int32_t lenX = c.trans ? M : N;
        const int32_t lenY = c.trans ? N : M;
        const int32_t ax = std::abs(c.incx), ay = std::abs(c.incy);
        std::vector<float> x(static_cast<size_t>(lenX) * ax);
        for (float& v : x) v = dist(rng);
        // NaN fills the gaps, the four extra words at the end and, when beta is 0, the vector
        // itself, so a kernel that reads y then spoils its result.
        std::vector<float> y(static_cast<size_t>(lenY) * ay + 4, std::nanf(""));
        if (c.beta != 0.0f) {
            // A negative stride visits these same positions in reverse, so the sign of incy
            // doesn't matter here.
            for (int32_t t = 0; t < lenY; ++t) y[static_cast<size_t>(t) * ay] = dist(rng);
        }
        // sgemv overwrites y in place, while the beta term of the reference needs the old values.
        const std::vector<float> y0 = y;
        module.sgemv(c.trans, M, N, c.alpha, A.data(), lda, x.data(), c.incx, c.beta, y.data(),
                     c.incy);
        auto xAt = [&](int32_t t) {
            // With a negative stride, element 0 lies at the far end: for incx -2 and lenX 13 it is
            // x[24], and element 12 is x[0].
            return x[static_cast<size_t>(c.incx > 0 ? t : lenX - 1 - t) * ax];
        };
        auto yIndex = [&](int32_t t) {
            return static_cast<size_t>(c.incy > 0 ? t : lenY - 1 - t) * ay;
        };
        std::vector<bool> written(y.size(), false);
        for (int32_t t = 0; t < lenY; ++t) {
            double sum = 0.0, mag = 0.0;
            for (int32_t u = 0; u < lenX; ++u) {
                const double a = c.trans ? A[static_cast<size_t>(u) * lda + t]
                                         : A[static_cast<size_t>(t) * lda + u];
                sum += a * xAt(u);
                mag += std::fabs(a * xAt(u));
            }
            const size_t at = yIndex(t);
            written[at] = true;
            double want = c.alpha * sum;
            double bound = std::fabs(c.alpha) * mag;
            if (c.beta != 0.0f) {
                want += c.beta * static_cast<double>(y0[at]);
                bound += std::fabs(c.beta * static_cast<double>(y0[at]));
            }
            // The tolerance scales with the summed magnitudes, not the result, so cancelling terms
            // don't make it too tight. For lenX 9 it is 26 epsilons of that sum; 1e-30 keeps it
            // above zero when the sum is zero.
            EXPECT_NEAR(y[at], want, (2.0 * lenX + 8) * FLT_EPSILON * bound + 1e-30)
                << "trans " << c.trans << " incx " << c.incx << " incy " << c.incy << " t " << t;
        }
        for (size_t w = 0; w < y.size(); ++w) {
            if (!written[w]) {
                EXPECT_TRUE(std::isnan(y[w])) << "y word " << w << " written";
            }
        }
    }
}

}  // namespace nodra::test
