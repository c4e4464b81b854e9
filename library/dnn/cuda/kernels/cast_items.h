// The items of the cast family, shared by the device kernels (cast.cu) and the host
// launchers (host/cast.cpp): an element converted to an integer, boolean or floating
// target type and back to the element type (the module stores every tensor in its
// element type).
//
// Truncation toward zero saturates at the target range and gives 0 for NaN, as the
// device's round-toward-zero conversions do. Float build: the 8- and 16-bit targets
// truncate to 32 bits and keep the low bits (they wrap); the wider ones saturate.
// Half build: the 16- and 32-bit targets truncate directly (16 bits saturate), the
// others go through the float conversion; every result is narrowed to nearest even.
// bool is 0 for a zero of either sign and 1 otherwise (NaN included). float is a
// copy in both builds; float16 rounds to nearest even half precision in the float
// build (beyond 65504 to infinity) and is a copy in the half build.
#pragma once

#include <cstdint>

#include "dnn/cuda/kernels/activation_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// x truncated toward zero into [low, high] (as a double: every bound is exact or
// rounds outward), NaN to 0.
template <typename I>
NODRA_HD inline I saturatingTruncate(float x, double low, double high) {
    if (!(x == x)) return I(0);
    if (double(x) <= low) return I(low);
    if (double(x) >= high) return I(high);
    return I(x);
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
    constexpr double i32Low = -2147483648.0, i32High = 2147483647.0, u32High = 4294967295.0;
    if constexpr (Target == kCastFloat) {
        return x;
    } else if constexpr (Target == kCastFloat16) {
        return widen(narrow(x));
    } else if constexpr (Target == kCastInt8) {
        return float(int8_t(uint8_t(saturatingTruncate<int32_t>(x, i32Low, i32High))));
    } else if constexpr (Target == kCastUint8) {
        return float(uint8_t(saturatingTruncate<uint32_t>(x, 0.0, u32High)));
    } else if constexpr (Target == kCastInt16) {
        return float(int16_t(uint16_t(saturatingTruncate<int32_t>(x, i32Low, i32High))));
    } else if constexpr (Target == kCastUint16) {
        return float(uint16_t(saturatingTruncate<uint32_t>(x, 0.0, u32High)));
    } else if constexpr (Target == kCastInt32) {
        return float(saturatingTruncate<int32_t>(x, i32Low, i32High));
    } else if constexpr (Target == kCastUint32) {
        return float(saturatingTruncate<uint32_t>(x, 0.0, u32High));
    } else if constexpr (Target == kCastInt64) {
        // 2^63 - 1 rounds to 2^63 as a double: the bound test is x >= 2^63.
        if (double(x) >= 9223372036854775808.0) return 9223372036854775808.0f;
        return float(saturatingTruncate<int64_t>(x, -9223372036854775808.0, 9223372036854775807.0));
    } else if constexpr (Target == kCastUint64) {
        if (double(x) >= 18446744073709551616.0) return 18446744073709551616.0f;
        return float(saturatingTruncate<uint64_t>(x, 0.0, 18446744073709551615.0));
    } else {
        return fabsf(x) == 0.0f ? 0.0f : 1.0f;
    }
}

template <int32_t Target>
NODRA_HD inline __half castValue(__half x) {
    if constexpr (Target == kCastInt16) {
        return narrow(float(saturatingTruncate<int16_t>(widen(x), -32768.0, 32767.0)));
    } else if constexpr (Target == kCastUint16) {
        return narrow(float(saturatingTruncate<uint16_t>(widen(x), 0.0, 65535.0)));
    } else if constexpr (Target == kCastBool) {
        return __heq(__habs(x), halfZero()) ? halfZero() : halfOne();
    } else {
        return narrow(castValue<Target>(widen(x)));
    }
}

}  // namespace nodra::dnn::cuda::kernels
