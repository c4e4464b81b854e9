// The element operations of the unary math, Cast, CastLike and BitwiseNot layer:
// stateless function objects from one float to one float, applied by the loops of
// tensor_op/unary_dispatch.h. Every tensor reaches them as float values, whatever
// its element type; integer results are stored back as the nearest float.
//
// Float-to-integer conversions never have undefined behaviour:
//   truncToInt32(x)  truncation toward zero; NaN and values outside [-2^31, 2^31)
//                    give -2^31;
//   truncToInt64(x)  the same in 64 bits (-2^63);
//   truncToUint64(x) below 2^63 (and NaN) truncToInt64 read as unsigned, so
//                    negative values wrap; [2^63, 2^64) exactly; 2^64 and above
//                    (and +infinity) give 2^63.
// A cast from a floating-point tensor to an integer type T stores convertTo<T>(x):
// the 8- and 16-bit types keep the low bits of truncToInt32, uint32 the low bits of
// truncToInt64, int32/int64/uint64 the conversions above, bool is x != 0 (NaN
// gives 1). An integer tensor is read in its own type the same way (exact for the
// integers a float holds) and every further step (Abs, Neg, BitwiseNot, a cast to
// another integer type) runs in integer arithmetic, wrapping like two's complement.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace nodra::core::simd::unary {

inline int32_t truncToInt32(float x) {
    // The comparisons are false for NaN.
    if (!(x >= -2147483648.0f && x < 2147483648.0f)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

inline int64_t truncToInt64(float x) {
    if (!(x >= -9223372036854775808.0f && x < 9223372036854775808.0f)) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(x);
}

inline uint64_t truncToUint64(float x) {
    constexpr float kTwo63 = 9223372036854775808.0f;
    constexpr float kTwo64 = 18446744073709551616.0f;
    if (x >= kTwo64) return uint64_t{1} << 63;
    if (x >= kTwo63) {
        // x - 2^63 is exact: both are multiples of x's unit in the last place.
        return (uint64_t{1} << 63) + static_cast<uint64_t>(truncToInt64(x - kTwo63));
    }
    return static_cast<uint64_t>(truncToInt64(x));
}

// The two's complement bit pattern of an integer, widened to 64 bits.
template <typename T>
uint64_t toBits(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    } else {
        return static_cast<uint64_t>(value);
    }
}

// The integer of type T whose bit pattern is the low bits of `bits` (bool: any
// non-zero value is true).
template <typename T>
T wrapTo(uint64_t bits) {
    if constexpr (std::is_same_v<T, bool>) {
        return bits != 0;
    } else if constexpr (std::is_unsigned_v<T>) {
        return static_cast<T>(bits);
    } else {
        using U = std::make_unsigned_t<T>;
        const U u = static_cast<U>(bits);
        if (u <= static_cast<U>(std::numeric_limits<T>::max())) return static_cast<T>(u);
        // Negative: -(~u) - 1, computed without overflow.
        const auto complement = static_cast<T>(static_cast<U>(~u));
        return static_cast<T>(-complement - 1);
    }
}

// A float as an integer of type T (see the file comment).
template <typename T>
T convertTo(float x) {
    if constexpr (std::is_same_v<T, bool>) {
        return x != 0.0f;  // true for NaN
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return truncToInt64(x);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return truncToUint64(x);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return wrapTo<uint32_t>(toBits(truncToInt64(x)));
    } else {
        static_assert(sizeof(T) <= 4, "8-, 16- and 32-bit types take the 32-bit truncation");
        return wrapTo<T>(toBits(truncToInt32(x)));
    }
}

// The nearest float (round to nearest, ties to even).
template <typename T>
float toFloat(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? 1.0f : 0.0f;
    } else {
        return static_cast<float>(value);
    }
}

inline uint32_t floatBits(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    return bits;
}

inline float bitsFloat(uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof(x));
    return x;
}

// ---- floating-point operations

struct Round {
    // Halves go to the even neighbour; NaN and infinities pass unchanged.
    float operator()(float x) const { return std::nearbyint(x); }
};
struct Floor {
    float operator()(float x) const { return std::floor(x); }
};
// A cast to bfloat16: the nearest bfloat16 value (ties to even), kept as a float
// whose low 16 bits are zero. Values past the largest bfloat16 round to infinity;
// NaN stays NaN (quiet, sign and top payload bits kept).
struct RoundToBfloat16 {
    float operator()(float x) const {
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        if ((bits & 0x7FFFFFFFu) > 0x7F800000u) {
            bits = (bits | 0x00400000u) & 0xFFFF0000u;
        } else {
            bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
        }
        float rounded;
        std::memcpy(&rounded, &bits, sizeof rounded);
        return rounded;
    }
};
struct Ceil {
    float operator()(float x) const { return std::ceil(x); }
};
struct Reciprocal {
    float operator()(float x) const { return 1.0f / x; }
};
struct Abs {
    float operator()(float x) const { return bitsFloat(floatBits(x) & 0x7fffffffu); }
};
struct Neg {
    float operator()(float x) const { return bitsFloat(floatBits(x) ^ 0x80000000u); }
};
struct Sign {
    float operator()(float x) const {
        if (x < 0.0f) return -1.0f;
        if (x > 0.0f) return 1.0f;
        return 0.0f;  // both zeros and NaN
    }
};
struct Tan {
    float operator()(float x) const { return std::tan(x); }
};
struct Cosh {
    float operator()(float x) const { return std::cosh(x); }
};
struct Sinh {
    float operator()(float x) const { return std::sinh(x); }
};
struct Acos {
    float operator()(float x) const { return std::acos(x); }
};
struct Asin {
    float operator()(float x) const { return std::asin(x); }
};
struct Atan {
    float operator()(float x) const { return std::atan(x); }
};
struct Acosh {
    float operator()(float x) const { return std::acosh(x); }
};
struct Asinh {
    float operator()(float x) const { return std::asinh(x); }
};
struct Atanh {
    float operator()(float x) const { return std::atanh(x); }
};
struct Not {
    float operator()(float x) const { return x == 0.0f ? 1.0f : 0.0f; }
};
struct Log {
    float operator()(float x) const { return std::log(x); }
};
struct IsInf {
    float operator()(float x) const { return std::isinf(x) ? 1.0f : 0.0f; }
};
// IsInf for one sign only.
struct IsPositiveInf {
    float operator()(float x) const {
        return x == std::numeric_limits<float>::infinity() ? 1.0f : 0.0f;
    }
};
struct IsNegativeInf {
    float operator()(float x) const {
        return x == -std::numeric_limits<float>::infinity() ? 1.0f : 0.0f;
    }
};
struct Zero {
    float operator()(float) const { return 0.0f; }
};
struct IsNaN {
    float operator()(float x) const { return x != x ? 1.0f : 0.0f; }
};

// ---- integer operations (T: the tensor's integer type)

template <typename T>
struct IntegerAbs {
    float operator()(float x) const {
        const T v = convertTo<T>(x);
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) return toFloat(wrapTo<T>(uint64_t{0} - toBits(v)));
        }
        return toFloat(v);
    }
};

template <typename T>
struct IntegerNeg {
    float operator()(float x) const {
        return toFloat(wrapTo<T>(uint64_t{0} - toBits(convertTo<T>(x))));
    }
};

template <typename T>
struct BitwiseNot {
    float operator()(float x) const { return toFloat(wrapTo<T>(~toBits(convertTo<T>(x)))); }
};

// Cast from a tensor of type Source to the integer or bool type Target. Source
// float stands for every floating-point type.
template <typename Source, typename Target>
struct Cast {
    float operator()(float x) const {
        if constexpr (std::is_same_v<Source, float>) {
            return toFloat(convertTo<Target>(x));
        } else {
            return toFloat(wrapTo<Target>(toBits(convertTo<Source>(x))));
        }
    }
};

}  // namespace nodra::core::simd::unary
