// The AVX2 depthwise core: eight-lane vectors with fused multiply-add; strided
// columns are gathered (conv_depthwise_ops_avx2.h).
#include "core/simd/conv_depthwise_ops_avx2.h"

namespace nodra::core::simd::depthwise_avx2 {

void runJob(const DepthwiseJob& job, int32_t begin, int32_t end, float* work) {
    depthwiseRunJob<DepthwiseOpsAvx2>(job, begin, end, work);
}

}  // namespace nodra::core::simd::depthwise_avx2
