// N-dimensional Large element loops at the SSE2 level: one 4-float accumulator per window, partial
// rows loaded cell by cell into the low lanes, squares multiplied then added.
#include "core/simd/pooling_large_ops_sse2.h"
#include "core/simd/pooling_nd_large_body.h"

namespace nodra::core::simd::pooling_nd_large_sse2 {

void runSegment(const PoolNDPlan& plan, const PoolNDSegment& seg) {
    ndLargeSegment<pooling_2d_large_sse2::Ops>(plan, seg);
}

}  // namespace nodra::core::simd::pooling_nd_large_sse2
