// The double-precision reference of the matrix-product tests (support/sgemm_check.h).
// Compiled optimised and uninstrumented in every build (tests/CMakeLists.txt).
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "support/sgemm_check.h"

namespace nodra::test {

void GemmOperands::computeReference() {
    ref_.assign(static_cast<size_t>(c_.M) * c_.ldc, 0.0);
    bound_.assign(ref_.size(), 0.0);
    for (int32_t i = 0; i < c_.M; ++i) {
        for (int32_t j = 0; j < c_.N; ++j) {
            double sum = 0.0;
            double mag = 0.0;
            for (int32_t k = 0; k < c_.K; ++k) {
                const double p = opA(i, k) * opB(k, j);
                sum += p;
                mag += std::fabs(p);
            }
            const size_t at = idx(i, j);
            double value = c_.alpha * sum;
            double bound = std::fabs(c_.alpha) * mag;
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
