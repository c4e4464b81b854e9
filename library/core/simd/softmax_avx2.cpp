// Softmax with AVX2 and FMA: eight lanes, the shared vector exponential and
// logarithm, masked loads and stores for short rows and lane groups (masked-off
// lanes touch no memory).
#include "core/simd/float_ops_avx2.h"
#include "core/simd/softmax_body.h"

namespace nodra::core::simd::softmax_avx2 {

static_assert(FloatOpsAvx2::kLanes == kLanes, "lane count of the AVX2 softmax core");
NODRA_SOFTMAX_CORE_DEFINITIONS(FloatOpsAvx2)

}  // namespace nodra::core::simd::softmax_avx2
