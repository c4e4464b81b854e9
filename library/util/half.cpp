#include "util/half.h"

#include <cstring>

#include "util/cpu_info.h"

namespace nodra::util {

namespace {

// Float to half, indexed by the float's sign and exponent (its top 9 bits). Bit
// 0x40 of a shift entry asks for rounding (0x1000 added to the 23-bit mantissa
// before the shift); the low 5 bits are the shift.
struct FloatToHalfTables {
    uint16_t base[512];
    uint8_t shift[512];
};

constexpr FloatToHalfTables buildFloatToHalfTables() {
    FloatToHalfTables t{};
    for (int i = 0; i < 512; ++i) {
        const uint16_t sign = i < 256 ? 0x0000 : 0x8000;
        const int e = i % 256;
        if (e <= 102) {  // below half's smallest subnormal: signed zero
            t.base[i] = sign;
            t.shift[i] = 24;
        } else if (e <= 112) {  // half subnormal, truncated
            t.base[i] = static_cast<uint16_t>(sign | (0x0400 >> (113 - e)));
            t.shift[i] = static_cast<uint8_t>(126 - e);
        } else if (e <= 142) {  // half normal, rounded
            t.base[i] = static_cast<uint16_t>(sign | ((e - 112) << 10));
            t.shift[i] = 13 | 0x40;
        } else if (e <= 254) {  // too large: signed infinity
            t.base[i] = sign | 0x7C00;
            t.shift[i] = 24;
        } else {  // infinity or NaN, keeping the top 10 mantissa bits
            t.base[i] = sign | 0x7C00;
            t.shift[i] = 13;
        }
    }
    return t;
}

// Half to float: bits = mantissa[offset[h >> 10] + (h & 0x3FF)] + exponent[h >> 10].
struct HalfToFloatTables {
    uint32_t mantissa[2048];
    uint32_t exponent[64];
    uint32_t offset[64];
};

constexpr HalfToFloatTables buildHalfToFloatTables() {
    HalfToFloatTables t{};
    t.mantissa[0] = 0;
    for (uint32_t i = 1; i < 1024; ++i) {  // subnormal halves, normalised
        uint32_t m = i << 13;
        uint32_t e = 0;
        while ((m & 0x00800000u) == 0) {
            e -= 0x00800000u;
            m <<= 1;
        }
        m &= ~0x00800000u;
        e += 0x38800000u;
        t.mantissa[i] = m | e;
    }
    for (uint32_t i = 1024; i < 2048; ++i) t.mantissa[i] = 0x38000000u + ((i - 1024) << 13);
    t.exponent[0] = 0;
    for (uint32_t i = 1; i < 31; ++i) t.exponent[i] = i << 23;
    t.exponent[31] = 0x47800000u;
    t.exponent[32] = 0x80000000u;
    for (uint32_t i = 33; i < 63; ++i) t.exponent[i] = 0x80000000u + ((i - 32) << 23);
    t.exponent[63] = 0xC7800000u;
    for (uint32_t i = 0; i < 64; ++i) t.offset[i] = (i == 0 || i == 32) ? 0 : 1024;
    return t;
}

// Built by the compiler: no initialisation order and nothing written at run time.
constexpr FloatToHalfTables kFloatToHalf = buildFloatToHalfTables();
constexpr HalfToFloatTables kHalfToFloat = buildHalfToFloatTables();

inline uint16_t floatBitsToHalf(uint32_t f) {
    const uint32_t i = f >> 23;
    const uint32_t sh = kFloatToHalf.shift[i];
    uint32_t h = kFloatToHalf.base[i] + (((f & 0x7FFFFFu) + (sh & 0x40u) * 64) >> (sh & 0x1Fu));
    // A NaN whose payload lies wholly below the half's 10 mantissa bits would come
    // out as infinity: set the quiet bit on every NaN (as the F16C instruction does).
    h |= static_cast<uint32_t>((f & 0x7FFFFFFFu) > 0x7F800000u) << 9;
    return static_cast<uint16_t>(h);
}

inline uint32_t halfToFloatBits(uint32_t h) {
    const uint32_t e = h >> 10;
    uint32_t f = kHalfToFloat.mantissa[kHalfToFloat.offset[e] + (h & 0x3FFu)] +
                 kHalfToFloat.exponent[e];
    // Signalling NaNs come out quiet, as with the F16C instruction, so both paths
    // give the same bits.
    f |= static_cast<uint32_t>((h & 0x7FFFu) > 0x7C00u) << 22;
    return f;
}

}  // namespace

void convertFloatToHalfByTable(uint16_t* dst, const float* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t f;
        std::memcpy(&f, &src[i], sizeof f);
        dst[i] = floatBitsToHalf(f);
    }
}

void convertHalfToFloatByTable(float* dst, const uint16_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t f = halfToFloatBits(src[i]);
        std::memcpy(&dst[i], &f, sizeof f);
    }
}

float halfToFloat(uint16_t h) {
    const uint32_t f = halfToFloatBits(h);
    float result;
    std::memcpy(&result, &f, sizeof f);
    return result;
}

void convertFloatToHalf(uint16_t* dst, const float* src, size_t count) {
    if (CPUInfo::getInstance().F16C) {
        f16c::convertFloatToHalf(dst, src, count);
    } else {
        convertFloatToHalfByTable(dst, src, count);
    }
}

void convertHalfToFloat(float* dst, const uint16_t* src, size_t count) {
    if (CPUInfo::getInstance().F16C) {
        f16c::convertHalfToFloat(dst, src, count);
    } else {
        convertHalfToFloatByTable(dst, src, count);
    }
}

}  // namespace nodra::util
