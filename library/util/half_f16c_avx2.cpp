// The F16C conversions, eight values per instruction; the last count mod 8 values
// go through an 8-value scratch buffer so that nothing past the arrays is touched.
#include <immintrin.h>

#include <cstring>

#include "util/half.h"

namespace nodra::util::f16c {

void convertFloatToHalf(uint16_t* dst, const float* src, size_t count) {
    size_t i = 0;
    for (; count - i >= 8; i += 8) {
        const __m256 v = _mm256_loadu_ps(src + i);
        // Round to nearest even by the immediate, whatever MXCSR says.
        const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
    }
    const size_t rest = count - i;
    if (rest == 0) return;
    float in[8] = {};
    uint16_t out[8];
    std::memcpy(in, src + i, rest * sizeof(float));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm256_cvtps_ph(_mm256_loadu_ps(in), _MM_FROUND_TO_NEAREST_INT));
    std::memcpy(dst + i, out, rest * sizeof(uint16_t));
}

void convertHalfToFloat(float* dst, const uint16_t* src, size_t count) {
    size_t i = 0;
    for (; count - i >= 8; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    const size_t rest = count - i;
    if (rest == 0) return;
    uint16_t in[8] = {};
    float out[8];
    std::memcpy(in, src + i, rest * sizeof(uint16_t));
    _mm256_storeu_ps(out, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))));
    std::memcpy(dst + i, out, rest * sizeof(float));
}

}  // namespace nodra::util::f16c
