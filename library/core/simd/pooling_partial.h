// Masked load and partial store of the 128-bit pooling kernels. Neither touches
// memory outside the lanes it takes, so both are safe next to a buffer's end.
// Internal linkage: every translation unit, whatever its instruction-set flags,
// gets its own copy.
#pragma once

#include <emmintrin.h>

#include "core/simd/load_partial.h"

#include <cstdint>

namespace nodra::core::simd {
namespace {

// Lane j is src[j] where mask[j] is not 0, else fill; src[j] is read only for the
// lanes taken.
inline __m128 loadMaskedFloat4(const float* src, const uint8_t* mask, float fill) {
    return _mm_setr_ps(mask[0] != 0 ? src[0] : fill, mask[1] != 0 ? src[1] : fill,
                       mask[2] != 0 ? src[2] : fill, mask[3] != 0 ? src[3] : fill);
}

// Stores the first min(count, 8) lanes of the eight-lane value (low = lanes 0..3,
// high = lanes 4..7); nothing for count <= 0. No other memory is written.
inline void storePartialFloat8(float* dst, __m128 low, __m128 high, int32_t count) {
    if (count >= 8) {
        _mm_storeu_ps(dst, low);
        _mm_storeu_ps(dst + 4, high);
    } else if (count > 4) {
        _mm_storeu_ps(dst, low);
        storePartialFloat4(dst + 4, high, static_cast<int32_t>(count - 4));
    } else if (count == 4) {
        _mm_storeu_ps(dst, low);
    } else {
        storePartialFloat4(dst, low, static_cast<int32_t>(count));
    }
}

}  // namespace
}  // namespace nodra::core::simd
