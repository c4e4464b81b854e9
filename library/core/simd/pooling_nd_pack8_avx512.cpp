// N-dimensional Pack8 group loops at the AVX512 level: one 16-float vector per group of sixteen
// columns, masked loads and stores at the row's borders, squares by fused multiply-add.
#include "core/simd/pooling_nd_pack8_body.h"
#include "core/simd/pooling_pack8_ops_avx512.h"

namespace nodra::core::simd::pooling_nd_pack8_avx512 {

void runSegment(const PoolNDPlan& plan, const PoolNDSegment& seg) {
    ndPack8Segment<pooling_2d_pack8_avx512::Ops>(plan, seg);
}

}  // namespace nodra::core::simd::pooling_nd_pack8_avx512
