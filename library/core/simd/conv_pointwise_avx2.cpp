// The AVX2 pointwise core: the products go to the AVX2 sgemm's packed 6 x 16
// register tiles; the bias, addend and activation follow chunk by chunk.
#include "core/simd/conv_pointwise_body.h"

namespace nodra::core::simd::pointwise_avx2 {
namespace {

struct Ops {
    static constexpr bool kOwnTiles = false;
};

}  // namespace

void runJob(const PointwiseJob& job, int32_t begin, int32_t end, void* work) {
    pointwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::pointwise_avx2
