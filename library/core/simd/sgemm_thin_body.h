// The thin form: few rows of C (M < 4 or K < 8) against a plain B, each row on
// the row form's loop over the columns [first, end).
#pragma once

#include "core/simd/sgemm_row_body.h"

namespace nodra::blas {
namespace {

// Few rows, B plain: every row of C over the columns [first, end).
template <typename Ops>
void sgemmThinNN(const SgemmArgs& s, int32_t first, int32_t end) {
    for (int32_t m = 0; m < s.M; ++m) {
        sgemmRowTimesB<Ops>(s, s.A + sgemmOffset(m, s.lda), s.C + sgemmOffset(m, s.ldc), first,
                            end);
    }
}

}  // namespace
}  // namespace nodra::blas
