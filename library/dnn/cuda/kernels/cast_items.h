// The items of the cast family, shared by the device kernels (cast.cu) and the host
// launchers (host/cast.cpp): an element converted to an integer, boolean or floating
// target type and back to the element type (the module stores every tensor in its
// element type).
//
// The conversion is the engine's CPU cast of a floating-point tensor
// (core/simd/unary_ops.h convertTo), restated here for device code: truncation
// toward zero; the 8-, 16- and 32-bit targets keep the low bits of the 32-bit
// truncation (NaN and values outside [-2^31, 2^31) truncate to -2^31), uint32 the low
// 32 bits of the 64-bit truncation, int64 the 64-bit truncation (outside
// [-2^63, 2^63): -2^63), uint64 the 64-bit truncation read as unsigned below 2^63,
// exact in [2^63, 2^64) and 2^63 from 2^64 on; bool is 0 for a zero of either sign
// and 1 otherwise (NaN included). Results are rounded to the nearest float; the half
// build converts the widened element and narrows the result to nearest even. float
// is a copy in both builds; float16 rounds to nearest even half precision in the
// float build (beyond 65504 to infinity) and is a copy in the half build.
#pragma once

#include <cstdint>

#include "dnn/cuda/kernels/activation_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// x truncated toward zero to 32 bits; NaN and values outside [-2^31, 2^31) give
// -2^31 (the comparisons are false for NaN).
NODRA_HD inline int32_t castTruncate32(float x) {
    if (!(x >= -2147483648.0f && x < 2147483648.0f)) return -2147483647 - 1;
    return int32_t(x);
}

// The same in 64 bits (-2^63).
NODRA_HD inline int64_t castTruncate64(float x) {
    if (!(x >= -9223372036854775808.0f && x < 9223372036854775808.0f)) {
        return -9223372036854775807LL - 1;
    }
    return int64_t(x);
}

// The unsigned 64-bit truncation: below 2^63 (and NaN) castTruncate64 read as
// unsigned, [2^63, 2^64) exactly, 2^64 and above 2^63.
NODRA_HD inline uint64_t castTruncateUnsigned64(float x) {
    constexpr float kTwo63 = 9223372036854775808.0f;
    if (x >= 18446744073709551616.0f) return uint64_t{1} << 63;
    // x - 2^63 is exact: both are multiples of x's unit in the last place.
    if (x >= kTwo63) return (uint64_t{1} << 63) + uint64_t(castTruncate64(x - kTwo63));
    return uint64_t(castTruncate64(x));
}

// The low `Bits` bits (below 64) of v as a signed or unsigned value, rounded to float
// once.
template <int Bits, bool Signed>
NODRA_HD inline float castLowBits(uint64_t v) {
    const uint64_t low = v & ((uint64_t{1} << Bits) - 1);
    if (Signed && low >= (uint64_t{1} << (Bits - 1))) {
        return float(int64_t(low) - int64_t(uint64_t{1} << Bits));
    }
    return float(low);
}

// The eleven targets, by their element-type codes (ONNX numbering).
enum CastTarget : int32_t {
    kCastFloat = 1,
    kCastUint8 = 2,
    kCastInt8 = 3,
    kCastUint16 = 4,
    kCastInt16 = 5,
    kCastInt32 = 6,
    kCastInt64 = 7,
    kCastBool = 9,
    kCastFloat16 = 10,
    kCastUint32 = 12,
    kCastUint64 = 13,
};

inline bool isCastTarget(int32_t code) {
    return (code >= kCastFloat && code <= kCastInt64) || code == kCastBool ||
           code == kCastFloat16 || code == kCastUint32 || code == kCastUint64;
}

template <int32_t Target>
NODRA_HD inline float castValue(float x) {
    if constexpr (Target == kCastFloat) {
        return x;
    } else if constexpr (Target == kCastFloat16) {
        return widen(narrow(x));
    } else if constexpr (Target == kCastBool) {
        return x == 0.0f ? 0.0f : 1.0f;
    } else if constexpr (Target == kCastInt64) {
        return float(castTruncate64(x));
    } else if constexpr (Target == kCastUint64) {
        return float(castTruncateUnsigned64(x));
    } else if constexpr (Target == kCastUint32) {
        return castLowBits<32, false>(uint64_t(castTruncate64(x)));
    } else {
        const auto bits = uint64_t(int64_t(castTruncate32(x)));
        if constexpr (Target == kCastUint8) return castLowBits<8, false>(bits);
        if constexpr (Target == kCastInt8) return castLowBits<8, true>(bits);
        if constexpr (Target == kCastUint16) return castLowBits<16, false>(bits);
        if constexpr (Target == kCastInt16) return castLowBits<16, true>(bits);
        return castLowBits<32, true>(bits);
    }
}

template <int32_t Target>
NODRA_HD inline __half castValue(__half x) {
    return narrow(castValue<Target>(widen(x)));
}

}  // namespace nodra::dnn::cuda::kernels
