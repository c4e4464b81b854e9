// N-dimensional Large element loops at the AVX2 level: one 8-float accumulator per window (a
// 4-float vector per row for windows four wide), partial rows under a lane mask, squares by fused
// multiply-add.
#include "core/simd/pooling_large_ops_avx2.h"
#include "core/simd/pooling_nd_large_body.h"

namespace nodra::core::simd::pooling_nd_large_avx2 {

void runSegment(const PoolNDPlan& plan, const PoolNDSegment& seg) {
    ndLargeSegment<pooling_2d_large_avx2::Ops>(plan, seg);
}

}  // namespace nodra::core::simd::pooling_nd_large_avx2
