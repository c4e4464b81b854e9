// The AVX-512 pointwise core: the products go to the AVX-512 sgemm's packed 12 x 32
// register tiles; the bias, addend and activation follow chunk by chunk. A last
// short panel of pixels stays on the sgemm (its masked edges), without dot
// products.
#include "core/simd/conv_pointwise_body.h"

namespace nodra::core::simd::pointwise_avx512 {
namespace {

struct Ops {
    static constexpr bool kOwnTiles = false;
    static constexpr bool kTailDots = false;
};

}  // namespace

void runJob(const PointwiseJob& job, int32_t begin, int32_t end, void* work) {
    pointwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::pointwise_avx512
