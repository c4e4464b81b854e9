// Two-dimensional Pack8 block loops with one 8-float vector per block. Column
// borders use the 32-bit validity entries as load masks (masked-off lanes take the
// kind's neutral value); squares accumulate with fused multiply-add. The stride-2
// windows separate even and odd columns by shuffles across the two halves.
#include "core/simd/pooling_2d_pack8_body.h"
#include "core/simd/pooling_pack8_ops_avx2.h"

namespace nodra::core::simd::pooling_2d_pack8_avx2 {

void runRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end) {
    pack8RunRange<Ops>(plan, begin, end);
}

}  // namespace nodra::core::simd::pooling_2d_pack8_avx2
