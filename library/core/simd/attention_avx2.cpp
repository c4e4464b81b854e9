// Attention row operations with AVX2 and FMA: eight lanes, the shared vector
// exponential, masked tails, the output update as one fused multiply-add.
#include "core/simd/attention_body.h"
#include "core/simd/float_ops_avx2.h"

namespace nodra::core::simd::attention_avx2 {

static_assert(FloatOpsAvx2::kLanes == kLanes, "lane count of the AVX2 attention core");
NODRA_ATTENTION_CORE_DEFINITIONS(FloatOpsAvx2)

}  // namespace nodra::core::simd::attention_avx2
