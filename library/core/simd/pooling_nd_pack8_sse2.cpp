// N-dimensional Pack8 group loops at the SSE2 level: two 4-float vectors per group, border cells
// read one by one under the mask bytes, squares multiplied then added.
#include "core/simd/pooling_nd_pack8_body.h"
#include "core/simd/pooling_pack8_ops_sse2.h"

namespace nodra::core::simd::pooling_nd_pack8_sse2 {

void runSegment(const PoolNDPlan& plan, const PoolNDSegment& seg) {
    ndPack8Segment<pooling_2d_pack8_sse2::Ops>(plan, seg);
}

}  // namespace nodra::core::simd::pooling_nd_pack8_sse2
