// Two-dimensional Large element loops with one 4-float accumulator per window: each
// window row in blocks of four and a tail of 1 to 3 columns whose other lanes hold
// the kind's neutral value. Four-wide windows read one vector per row and, on
// column borders, take only the lanes whose validity byte is 1. Squares are
// multiplied, then added (no fused multiply-add); the lanes are summed as
// (l0 + l2) + (l1 + l3).
#include "core/simd/pooling_2d_large_body.h"
#include "core/simd/pooling_large_ops_sse2.h"

namespace nodra::core::simd::pooling_2d_large_sse2 {

void runRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end) {
    largeRunRange<Ops>(plan, begin, end);
}

}  // namespace nodra::core::simd::pooling_2d_large_sse2
