// Two-dimensional Large element loops with one 8-float accumulator per window: each
// window row in blocks of eight and one masked load for a tail of 1 to 7 columns.
// Four-wide windows read one 4-float vector per row, masked on column borders with
// the 32-bit validity entries. Squares accumulate with fused multiply-add; the
// lanes are summed as upper half onto lower half, then (l0 + l1) + (l2 + l3), and
// maximized as max(max(l0, l2), max(l1, l3)), four windows at once where they can.
#include "core/simd/pooling_2d_large_body.h"
#include "core/simd/pooling_large_ops_avx2.h"

namespace nodra::core::simd::pooling_2d_large_avx2 {

void runRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end) {
    largeRunRange<Ops>(plan, begin, end);
}

}  // namespace nodra::core::simd::pooling_2d_large_avx2
