// The narrow form: C of 1 to 3 columns with dense operands, row by row on the
// calling thread (Ops::narrowRow).
#pragma once

#include "core/simd/sgemm_body.h"

namespace nodra::blas {
namespace {

// N in 1..3 with dense operands: the rows [first, end) of C, Ops::narrowRow
// computing each.
template <typename Ops>
void sgemmNarrowNN(const SgemmArgs& s, int32_t first, int32_t end) {
    for (int32_t m = first; m < end; ++m) {
        Ops::narrowRow(s, s.A + sgemmOffset(m, s.K), s.C + sgemmOffset(m, s.ldc));
    }
}

}  // namespace
}  // namespace nodra::blas
