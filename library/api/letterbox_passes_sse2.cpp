// SSE2 passes of the letterbox resampling (api/letterbox_passes.h): eight byte
// positions of a row per step in the area reduction's vertical pass, the four bytes
// of a pixel per step in its horizontal pass, sixteen columns per step in the
// bilinear row blend and the bytes-to-float mapping; the same arithmetic as the
// portable forms.
#include <emmintrin.h>

#include <cstring>

#include "api/letterbox_passes.h"

namespace nodra::image {

namespace {

// Lane-wise 32-bit product whose result fits in 32 bits (SSE2 has no mullo_epi32).
inline __m128i mul32(__m128i a, __m128i b) {
    // The multiply reads only lanes 0 and 2 and gives 64-bit products; shifting both operands down
    // four bytes brings lanes 1 and 3 into reach. The shuffles keep each product's low half and
    // the unpack restores lane order. Low halves are the same for signed and unsigned factors, so
    // a negative factor also works modulo 2^32.
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_si128(a, 4), _mm_srli_si128(b, 4));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// (n x (v >> 10) + ((n x (v & 1023)) >> 10) + round) >> shift, lane-wise.
inline __m128i scaleDown(__m128i v, __m128i n, __m128i round, int shift) {
    // n x v itself could overflow 32 bits, so v is split at bit 10; the two parts add up to
    // exactly (n x v) >> 10. One row of weight 1024 over byte 255 gives v = 261120 and n = 16384:
    // 16384 x 255 = 4177920, and (4177920 + 2048) >> 12 = 1020, four times the byte.
    const __m128i high = mul32(n, _mm_srli_epi32(v, 10));
    const __m128i low = _mm_srli_epi32(mul32(n, _mm_and_si128(v, _mm_set1_epi32(1023))), 10);
    return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(high, low), round), shift);
}

}  // namespace

void areaVerticalSse2(const WeightedRow* rows, uint32_t count, uint32_t length, uint32_t nv,
                      uint16_t* t) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i n = _mm_set1_epi32(static_cast<int>(nv));
    const __m128i round = _mm_set1_epi32(2048);
    uint32_t k = 0;
    for (; k + 8 <= length; k += 8) {
        __m128i lo = zero;
        __m128i hi = zero;
        for (uint32_t r = 0; r < count; ++r) {
            const __m128i bytes = _mm_unpacklo_epi8(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[r].row + k)), zero);
            const __m128i weight = _mm_set1_epi16(static_cast<short>(rows[r].weight));
            // A product reaches 255 x 1024 = 261120, too wide for 16 bits, so its low and high
            // halves are computed apart and interleaved into 32-bit lanes.
            const __m128i productLo = _mm_mullo_epi16(bytes, weight);
            const __m128i productHi = _mm_mulhi_epu16(bytes, weight);
            lo = _mm_add_epi32(lo, _mm_unpacklo_epi16(productLo, productHi));
            hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(productLo, productHi));
        }
        // Averages are at most 1020, so the signed saturation of the pack never alters one.
        const __m128i packed =
            _mm_packs_epi32(scaleDown(lo, n, round, 12), scaleDown(hi, n, round, 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + k), packed);
    }
    for (; k < length; ++k) {
        uint32_t acc = 0;
        for (uint32_t r = 0; r < count; ++r) acc += rows[r].weight * rows[r].row[k];
        t[k] = static_cast<uint16_t>((nv * (acc >> 10) + ((nv * (acc & 1023)) >> 10) + 2048) >> 12);
    }
}

void areaHorizontalSse2(const uint16_t* t, const AreaSpan* columns, uint32_t width, uint32_t bpp,
                        uint32_t nh, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i n = _mm_set1_epi32(static_cast<int>(nh));
    const __m128i round = _mm_set1_epi32(32768);
    auto pixel = [&](uint32_t index) {
        // Loads four entries whatever bpp is; at 3, the fourth lane holds the next pixel's first
        // entry and is carried along unused.
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t + size_t{index} * bpp));
    };
    for (uint32_t j = 0; j < width; ++j) {
        const AreaSpan& span = columns[j];
        // With start 4, first 512, whole 2 and last 256, pixel 4 is partial, 5 and 6 are whole,
        // and 7 is the partial end. When first is 0, the whole pixels begin at start itself.
        const uint32_t wholeStart = span.start + (span.first != 0 ? 1 : 0);
        __m128i s = zero;
        for (uint32_t k = 0; k < span.whole; ++k) {
            s = _mm_add_epi32(s, _mm_unpacklo_epi16(pixel(wholeStart + k), zero));
        }
        // first x t(first pixel) + last x t(last pixel) by pairs of 16-bit products.
        const __m128i firstPixel = span.first != 0 ? pixel(span.start) : zero;
        // A zero weight skips the load, since that pixel may lie beyond the row.
        const __m128i lastPixel = span.last != 0 ? pixel(wholeStart + span.whole) : zero;
        const __m128i weights = _mm_set1_epi32(static_cast<int>(span.first | (span.last << 16)));
        const __m128i p = _mm_madd_epi16(_mm_unpacklo_epi16(firstPixel, lastPixel), weights);
        // Whole pixels are summed without their factor 1024, so the partial products drop ten bits
        // to match; those bits return through low, as in scaleDown.
        const __m128i sum = _mm_add_epi32(s, _mm_srli_epi32(p, 10));
        const __m128i high = mul32(n, sum);
        const __m128i low = _mm_srli_epi32(mul32(n, _mm_and_si128(p, _mm_set1_epi32(1023))), 10);
        // The shift of 16 removes 14 bits of scale and the factor four of t. Two whole pixels with
        // t 400 and 800 and nh 8192 give 9830400, which rounds to 150.
        const __m128i value = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(high, low), round), 16);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(value, zero), zero);
        const int four = _mm_cvtsi128_si32(bytes);
        // Four bytes are written per column, so columns must go left to right: with bpp 3, the
        // next one overwrites the surplus byte, and the last one spills past the row.
        std::memcpy(out + size_t{j} * bpp, &four, 4);
    }
}

void bilinearBlendSse2(const uint32_t* top, const uint32_t* bottom, uint32_t wy, uint32_t width,
                       uint8_t* out) {
    // bottom x 1024 + (top - bottom) x wy, exact modulo 2^32 as the portable form.
    const __m128i weight = _mm_set1_epi32(static_cast<int>(wy));
    const __m128i round = _mm_set1_epi32(524288);
    auto blend = [&](uint32_t j) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + j));
        // The difference may wrap below zero, but the full sum is at most 255 x 2^20, so it comes
        // out right. Top 261120, bottom 0 and wy 256 give 66846720, which rounds to 64.
        const __m128i sum =
            _mm_add_epi32(_mm_slli_epi32(b, 10), mul32(_mm_sub_epi32(t, b), weight));
        return _mm_srli_epi32(_mm_add_epi32(sum, round), 20);
    };
    uint32_t j = 0;
    for (; j + 16 <= width; j += 16) {
        const __m128i low = _mm_packs_epi32(blend(j), blend(j + 4));
        const __m128i high = _mm_packs_epi32(blend(j + 8), blend(j + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(low, high));
    }
    // Finishes the columns left over, or the entire row when width is below 16.
    bilinearBlendPortable(top + j, bottom + j, wy, width - j, out + j);
}

void bytesToFloatSse2(const uint8_t* bytes, uint32_t count, float scale, float offset, float* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 s = _mm_set1_ps(scale);
    const __m128 o = _mm_set1_ps(offset);
    auto store = [&](float* at, __m128i words) {
        // Product and sum are rounded separately; a fused multiply-add would round once and could
        // differ from the portable form.
        _mm_storeu_ps(at, _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(words), s), o));
    };
    uint32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j));
        const __m128i low = _mm_unpacklo_epi8(v, zero);
        const __m128i high = _mm_unpackhi_epi8(v, zero);
        store(out + j, _mm_unpacklo_epi16(low, zero));
        store(out + j + 4, _mm_unpackhi_epi16(low, zero));
        store(out + j + 8, _mm_unpacklo_epi16(high, zero));
        store(out + j + 12, _mm_unpackhi_epi16(high, zero));
    }
    bytesToFloatPortable(bytes + j, count - j, scale, offset, out + j);
}

}  // namespace nodra::image
