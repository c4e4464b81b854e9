// Two-dimensional Large element loops at AVX-512: the AVX2 level's loops on
// eight-float vectors (the same operations for every output), with windows four
// wide at stride 4 also sixteen at a time, four sixteen-float vectors of a row
// reduced in registers (pooling_large_ops_avx512.h).
// GCC's AVX-512 intrinsics fill the lanes they leave undefined from a
// self-initialised variable (_mm512_undefined_ps), which the uninitialised-use
// warnings report at every inlined use; those lanes are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "core/simd/pooling_2d_large_body.h"
#include "core/simd/pooling_large_ops_avx512.h"

namespace nodra::core::simd::pooling_2d_large_avx512 {

void runRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end) {
    largeRunRange<Ops>(plan, begin, end);
}

}  // namespace nodra::core::simd::pooling_2d_large_avx512
