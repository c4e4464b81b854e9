// Tail load and store of the 128-bit kernels. loadPartialFloat4 puts the first n
// floats of src in the low lanes and `fill` in the others, reading exactly
// min(max(n, 0), 4) floats; storePartialFloat4 writes exactly min(max(n, 0), 4)
// lanes. Neither touches memory past the end of an array whose length is not a
// multiple of 4.
// Internal linkage: every translation unit, whatever its instruction-set flags,
// gets its own copy.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace nodra::core::simd {
namespace {

inline __m128 loadPartialFloat4(const float* src, int32_t n, float fill) {
    const __m128 fills = _mm_set1_ps(fill);
    switch (n) {
        case 1:
            return _mm_move_ss(fills, _mm_load_ss(src));
        case 2:
            return _mm_loadl_pi(fills, reinterpret_cast<const __m64*>(src));
        case 3: {
            const __m128 low = _mm_loadl_pi(fills, reinterpret_cast<const __m64*>(src));
            const __m128 third = _mm_move_ss(fills, _mm_load_ss(src + 2));
            // (src0, src1) from low, (src2, fill) from third.
            return _mm_shuffle_ps(low, third, _MM_SHUFFLE(1, 0, 1, 0));
        }
        default:
            return n <= 0 ? fills : _mm_loadu_ps(src);
    }
}

inline void storePartialFloat4(float* dst, __m128 v, int32_t n) {
    switch (n) {
        case 1:
            _mm_store_ss(dst, v);
            break;
        case 2:
            _mm_storel_pi(reinterpret_cast<__m64*>(dst), v);
            break;
        case 3:
            _mm_storel_pi(reinterpret_cast<__m64*>(dst), v);
            _mm_store_ss(dst + 2, _mm_movehl_ps(v, v));
            break;
        default:
            if (n > 0) _mm_storeu_ps(dst, v);
            break;
    }
}

}  // namespace
}  // namespace nodra::core::simd
