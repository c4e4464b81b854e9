#include "core/simd/pooling.h"

namespace nodra::core::simd {

Pooling::~Pooling() = default;

}  // namespace nodra::core::simd
