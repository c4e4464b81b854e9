// The operands, the double-precision reference and the check of the matrix-product
// tests (support/sgemm_check.h). Compiled optimised and uninstrumented in every
// build (tests/CMakeLists.txt).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "support/sgemm_check.h"

namespace nodra::test {

// The draws come in a fixed order (A, B, then C), so a seed gives the same operands each time and
// reordering the steps changes them. computeReference goes last because it reads the operands and
// cInit_.
GemmOperands::GemmOperands(const GemmCase& c, uint32_t seed) : c_(c) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // These are the stored extents, before op() is applied: with M = 2, K = 3 and transA set, A is
    // stored as 3 rows of 2.
    const int32_t rowsA = c.transA ? c.K : c.M;
    const int32_t colsA = c.transA ? c.M : c.K;
    const int32_t rowsB = c.transB ? c.N : c.K;
    const int32_t colsB = c.transB ? c.K : c.N;
    fill(a_, rowsA, colsA, c.lda, rng);
    fill(b_, rowsB, colsB, c.ldb, rng);

    // C: guard, M rows of ldc, guard. Elements of the product start random when
    // beta is not 0 (they are read), canaries otherwise; all else is canary.
    const size_t body = static_cast<size_t>(c.M) * static_cast<size_t>(c.ldc);
    cInit_.assign(2 * kGuard + body, bitsFloat(kCanary));
    for (int32_t i = 0; i < c.M; ++i) {
        for (int32_t j = 0; j < c.N; ++j) {
            float& e = cInit_[kGuard + static_cast<size_t>(i) * c.ldc + j];
            e = c.beta != 0.0f ? dist(rng) : bitsFloat(kCanary);
        }
    }
    // cInit_ stays as the untouched copy: check compares the words outside the product with it,
    // and the reference takes the old C values from it.
    cBuf_ = cInit_;
    computeReference();
}

void GemmOperands::fill(std::vector<float>& m, int32_t rows, int32_t cols, int32_t ld,
                        std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    size_t words = static_cast<size_t>(rows) * static_cast<size_t>(ld);
    // The last row needs cols words even where ld is smaller: one row of 5 with ld 4 takes 5
    // words, not 4.
    if (rows > 0) words = std::max(words, static_cast<size_t>(rows - 1) * ld + cols);
    // Words that the loop below does not fill stay NaN, so a kernel that lets row padding into its
    // arithmetic spoils the product. At least one word is allocated, so the vector is not empty
    // even for zero rows.
    m.assign(std::max<size_t>(1, words), std::nanf(""));
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t col = 0; col < cols; ++col) m[static_cast<size_t>(r) * ld + col] = dist(rng);
    }
}

::testing::AssertionResult GemmOperands::check() const {
    // The relative allowance grows with the number of terms: K = 4 gives 16 * FLT_EPSILON. It is
    // scaled per element by bound_, and the tiny constant added below keeps the tolerance above
    // zero when the bound is 0.
    const double tolScale = (2.0 * c_.K + 8.0) * FLT_EPSILON;
    for (int32_t i = 0; i < c_.M; ++i) {
        for (int32_t j = 0; j < c_.N; ++j) {
            const size_t at = idx(i, j);
            // idx counts from the start of the product, as ref_ and bound_ do; the C buffers have
            // a guard in front, hence the added kGuard.
            const double got = cBuf_[kGuard + at];
            const double want = ref_[at];
            const double tol = tolScale * bound_[at] + 1e-30;
            // Written as a negated <= so that a NaN result fails; a plain > would let it through.
            if (!(std::fabs(got - want) <= tol)) {
                return ::testing::AssertionFailure()
                       << c_.describe() << ": C[" << i << "][" << j << "] = " << got
                       << ", expected " << want << " (tolerance " << tol << ")";
            }
        }
    }
    for (size_t w = 0; w < cBuf_.size(); ++w) {
        if (isProductWord(w)) continue;
        // Compares bit patterns because a float comparison would find a NaN unequal to itself and
        // would miss a change from 0 to -0.
        if (floatBits(cBuf_[w]) != floatBits(cInit_[w])) {
            return ::testing::AssertionFailure()
                   << c_.describe() << ": word " << w << " of the C buffer outside the product"
                   << " was written";
        }
    }
    return ::testing::AssertionSuccess();
}

// Row by row of C, k by k along the row: each element's terms are added in the
// order k = 0, 1, ..., K - 1 as in a dot product per element, with the rows of
// op(B) (held in double) read contiguously, four at a time.
void GemmOperands::computeReference() {
    ref_.assign(static_cast<size_t>(c_.M) * c_.ldc, 0.0);
    bound_.assign(ref_.size(), 0.0);
    const size_t N = static_cast<size_t>(c_.N);
    // op(B) laid out as K rows of N without padding, so row k starts at k * N whether or not B is
    // transposed.
    std::vector<double> b(static_cast<size_t>(c_.K) * N);
    for (int32_t k = 0; k < c_.K; ++k) {
        for (int32_t j = 0; j < c_.N; ++j) b[static_cast<size_t>(k) * N + j] = opB(k, j);
    }
    std::vector<double> sum(N);
    std::vector<double> mag(N);
    for (int32_t i = 0; i < c_.M; ++i) {
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(mag.begin(), mag.end(), 0.0);
        // k lives outside the loop so that the tail continues where the groups of four stop: with
        // K = 10 the groups start at 0 and 4 and the tail takes 8 and 9. With K = 0 both are
        // skipped and the sums stay 0.
        int32_t k = 0;
        for (; k + 4 <= c_.K; k += 4) {
            const double a0 = opA(i, k);
            const double a1 = opA(i, k + 1);
            const double a2 = opA(i, k + 2);
            const double a3 = opA(i, k + 3);
            const double* b0 = b.data() + static_cast<size_t>(k) * N;
            const double* b1 = b0 + N;
            const double* b2 = b1 + N;
            const double* b3 = b2 + N;
            for (size_t j = 0; j < N; ++j) {
                const double p0 = a0 * b0[j];
                const double p1 = a1 * b1[j];
                const double p2 = a2 * b2[j];
                const double p3 = a3 * b3[j];
                // The parentheses keep the additions in the order of the one-by-one tail;
                // floating-point addition is not associative, so regrouping could change the
                // rounding.
                sum[j] = (((sum[j] + p0) + p1) + p2) + p3;
                mag[j] =
                    (((mag[j] + std::fabs(p0)) + std::fabs(p1)) + std::fabs(p2)) + std::fabs(p3);
            }
        }
        for (; k < c_.K; ++k) {
            const double a = opA(i, k);
            const double* bk = b.data() + static_cast<size_t>(k) * N;
            for (size_t j = 0; j < N; ++j) {
                const double p = a * bk[j];
                sum[j] += p;
                mag[j] += std::fabs(p);
            }
        }
        for (int32_t j = 0; j < c_.N; ++j) {
            const size_t at = idx(i, j);
            double value = c_.alpha * sum[j];
            // The bound sums magnitudes, so cancellation does not shrink the tolerance: terms 0.5
            // and -0.5 give a sum of 0 but a magnitude of 1.
            double bound = std::fabs(c_.alpha) * mag[j];
            // With beta 0 the old element is a canary, so it is left out instead of being
            // multiplied by 0, which would turn a NaN or an infinity into NaN.
            if (c_.beta != 0.0f) {
                const double old = cInit_[kGuard + at];
                value += c_.beta * old;
                bound += std::fabs(c_.beta * old);
            }
            ref_[at] = value;
            bound_[at] = bound;
        }
    }
}

}  // namespace nodra::test
