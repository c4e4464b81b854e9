// Two-dimensional Large element loops in portable code: every window is clipped to
// the input and combined row by row, left to right, into one running value. The
// validity table is not used.
#include "core/simd/pooling_2d_large_body.h"
#include "core/simd/pooling_large_ops_nosimd.h"

namespace nodra::core::simd::pooling_2d_large_nosimd {

void runRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end) {
    largeRunRange<Ops>(plan, begin, end);
}

}  // namespace nodra::core::simd::pooling_2d_large_nosimd
