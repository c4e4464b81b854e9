// Attention row operations with SSE2: four lanes, the shared vector exponential
// under round-to-nearest, partial tails that touch only the valid columns, the
// output update as a multiplication and then an addition.
#include "core/simd/attention_body.h"
#include "core/simd/float_ops_sse2.h"

namespace nodra::core::simd::attention_sse2 {

static_assert(FloatOpsSse2::kLanes == kLanes, "lane count of the SSE2 attention core");
NODRA_ATTENTION_CORE_DEFINITIONS(FloatOpsSse2)

}  // namespace nodra::core::simd::attention_sse2
