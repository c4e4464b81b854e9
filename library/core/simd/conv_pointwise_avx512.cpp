// The AVX-512 pointwise core: the products go to the AVX-512 sgemm's packed 12 x 32
// register tiles (narrower ones for an image's last pixels and output channels);
// the bias, addend and activation follow chunk by chunk.
// GCC's AVX-512 intrinsics fill the lanes they leave undefined from a
// self-initialised variable, which the uninitialised-use warnings report at every
// inlined use; those lanes are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "core/simd/conv_pointwise_body.h"

namespace nodra::core::simd::pointwise_avx512 {
namespace {

struct Ops {
    static constexpr bool kOwnTiles = false;
    static constexpr bool kTailDots = false;
    static constexpr bool kChannelTiles = false;
};

}  // namespace

void runJob(const PointwiseJob& job, int32_t begin, int32_t end, void* work) {
    pointwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::pointwise_avx512
