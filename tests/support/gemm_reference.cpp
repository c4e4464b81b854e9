// The double-precision reference of the matrix-product tests (support/sgemm_check.h).
// Compiled optimised and uninstrumented in every build (tests/CMakeLists.txt).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/sgemm_check.h"

namespace nodra::test {

// Row by row of C, k by k along the row: each element's terms are added in the
// order k = 0, 1, ..., K - 1 as in a dot product per element, with B's row k (of
// op(B), held in double) read contiguously.
void GemmOperands::computeReference() {
    ref_.assign(static_cast<size_t>(c_.M) * c_.ldc, 0.0);
    bound_.assign(ref_.size(), 0.0);
    const size_t N = static_cast<size_t>(c_.N);
    std::vector<double> b(static_cast<size_t>(c_.K) * N);
    for (int32_t k = 0; k < c_.K; ++k) {
        for (int32_t j = 0; j < c_.N; ++j) b[static_cast<size_t>(k) * N + j] = opB(k, j);
    }
    std::vector<double> sum(N);
    std::vector<double> mag(N);
    for (int32_t i = 0; i < c_.M; ++i) {
        for (size_t j = 0; j < N; ++j) {
            sum[j] = 0.0;
            mag[j] = 0.0;
        }
        for (int32_t k = 0; k < c_.K; ++k) {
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
            double bound = std::fabs(c_.alpha) * mag[j];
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
