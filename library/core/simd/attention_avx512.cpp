// Attention row operations and tile products with AVX-512: sixteen lanes, the
// shared vector exponential, masked tails; the products in register tiles of six
// rows by four vectors (24 of the 32 registers hold sums).
#include "core/simd/attention_body.h"
#include "core/simd/float_ops_avx512.h"

namespace nodra::core::simd {
namespace {

struct AttentionOpsAvx512 : FloatOpsAvx512 {
    static constexpr int kTileVectors = 4;
};

}  // namespace
}  // namespace nodra::core::simd

namespace nodra::core::simd::attention_avx512 {

static_assert(FloatOpsAvx512::kLanes == kLanes, "lane count of the AVX-512 attention core");
NODRA_ATTENTION_CORE_DEFINITIONS(FloatOpsAvx512)
NODRA_ATTENTION_PRODUCT_DEFINITION(AttentionOpsAvx512)

}  // namespace nodra::core::simd::attention_avx512
