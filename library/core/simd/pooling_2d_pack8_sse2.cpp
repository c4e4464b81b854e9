// Two-dimensional Pack8 block loops with two 4-float vectors per block (lanes 0..3
// and 4..7). On column borders each lane's element is read only when its validity
// byte is 1 and takes the kind's neutral value otherwise; partial blocks are stored
// lane by lane. Squares are multiplied, then added (no fused multiply-add).
#include "core/simd/pooling_2d_pack8_body.h"
#include "core/simd/pooling_pack8_ops_sse2.h"

namespace nodra::core::simd::pooling_2d_pack8_sse2 {

void runRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end) {
    pack8RunRange<Ops>(plan, begin, end);
}

}  // namespace nodra::core::simd::pooling_2d_pack8_sse2
