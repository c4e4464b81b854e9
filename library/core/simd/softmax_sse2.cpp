// Softmax with SSE2: four lanes, the shared vector exponential and logarithm
// (under round-to-nearest for the calling thread, restored afterwards), short
// rows and lane groups through partial loads that read only the valid floats.
#include "core/simd/float_ops_sse2.h"
#include "core/simd/softmax_body.h"

namespace nodra::core::simd::softmax_sse2 {

static_assert(FloatOpsSse2::kLanes == kLanes, "lane count of the SSE2 softmax core");
NODRA_SOFTMAX_CORE_DEFINITIONS(FloatOpsSse2)

}  // namespace nodra::core::simd::softmax_sse2
