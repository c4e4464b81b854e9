// N-dimensional Pack8 group loops at the portable level: eight scalar lanes, each combining its own
// window in window order.
#include "core/simd/pooling_nd_pack8_body.h"
#include "core/simd/pooling_pack8_ops_nosimd.h"

namespace nodra::core::simd::pooling_nd_pack8_nosimd {

void runSegment(const PoolNDPlan& plan, const PoolNDSegment& seg) {
    ndPack8Segment<pooling_2d_pack8_nosimd::Ops>(plan, seg);
}

}  // namespace nodra::core::simd::pooling_nd_pack8_nosimd
