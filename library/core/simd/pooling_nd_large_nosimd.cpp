// N-dimensional Large element loops at the portable level: one running value per window, cells left
// to right, rows in window order; the column mask is not read.
#include "core/simd/pooling_large_ops_nosimd.h"
#include "core/simd/pooling_nd_large_body.h"

namespace nodra::core::simd::pooling_nd_large_nosimd {

void runSegment(const PoolNDPlan& plan, const PoolNDSegment& seg) {
    ndLargeSegment<pooling_2d_large_nosimd::Ops>(plan, seg);
}

}  // namespace nodra::core::simd::pooling_nd_large_nosimd
