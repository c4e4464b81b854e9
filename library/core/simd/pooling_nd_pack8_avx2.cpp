// N-dimensional Pack8 group loops at the AVX2 level: one 8-float vector per group, the 32-bit mask
// entries as load masks at the row's borders, squares by fused multiply-add.
#include "core/simd/pooling_nd_pack8_body.h"
#include "core/simd/pooling_pack8_ops_avx2.h"

namespace nodra::core::simd::pooling_nd_pack8_avx2 {

void runSegment(const PoolNDPlan& plan, const PoolNDSegment& seg) {
    ndPack8Segment<pooling_2d_pack8_avx2::Ops>(plan, seg);
}

}  // namespace nodra::core::simd::pooling_nd_pack8_avx2
