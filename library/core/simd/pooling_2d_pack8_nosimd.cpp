// Two-dimensional Pack8 block loops in portable code: eight scalar lanes, each
// combining its own window row by row, left to right, whatever the window case.
#include "core/simd/pooling_2d_pack8_body.h"
#include "core/simd/pooling_pack8_ops_nosimd.h"

namespace nodra::core::simd::pooling_2d_pack8_nosimd {

void runRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end) {
    pack8RunRange<Ops>(plan, begin, end);
}

}  // namespace nodra::core::simd::pooling_2d_pack8_nosimd
