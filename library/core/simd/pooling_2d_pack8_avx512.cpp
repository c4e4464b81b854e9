// Two-dimensional Pack8 block loops with one 16-float vector per block of sixteen
// output columns. Column borders turn the 32-bit validity entries into a lane mask
// for the loads (masked-off lanes are not read and take the kind's neutral value)
// and partial blocks are stored under a mask; squares accumulate with fused
// multiply-add. The stride-2 windows pick even and odd columns from the two
// vectors of a window row with two-source permutes.
// GCC's AVX-512 intrinsics fill the lanes they leave undefined from a
// self-initialised variable (_mm512_undefined_ps), which the uninitialised-use
// warnings report at every inlined use; those lanes are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "core/simd/pooling_2d_pack8_body.h"
#include "core/simd/pooling_pack8_ops_avx512.h"

namespace nodra::core::simd::pooling_2d_pack8_avx512 {

void runRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end) {
    pack8RunRange<Ops>(plan, begin, end);
}

}  // namespace nodra::core::simd::pooling_2d_pack8_avx512
