// Inputs and references shared by the kernel tests of the host launchers
// (cuda_kernels_test.cpp) and of the device (cuda_device_kernels_test.cpp).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace nodra::test::cuda_kernel_cases {

template <typename To, typename From>
inline To bits(From value) {
    static_assert(sizeof(To) == sizeof(From));
    To out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// Float patterns a copy must keep: NaNs with payloads (quiet and signalling),
// signed zeros, denormals, infinities, ordinary values.
inline const uint32_t kFloatPatterns[] = {
    0x7fc00000, 0x7fa00001, 0xffc12345, 0x7f800001, 0xff800fff, 0x80000000, 0x00000000,
    0x00000001, 0x807fffff, 0x00400000, 0x7f800000, 0xff800000, 0x3f800000, 0xc2f6e979};
inline const uint16_t kHalfPatterns[] = {0x7e00, 0x7e01, 0x7c01, 0xfd55, 0x8000, 0x0000,
                                         0x0001, 0x83ff, 0x7c00, 0xfc00, 0x3c00, 0x7bff};

// The value of a binary16 pattern, computed in double.
inline double halfValue(uint16_t h) {
    const int sign = h >> 15, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
    const double magnitude = exponent == 0    ? std::ldexp(mantissa, -24)
                             : exponent == 31 ? (mantissa == 0 ? INFINITY : NAN)
                                              : std::ldexp(1024 + mantissa, exponent - 25);
    return sign ? -magnitude : magnitude;
}

}  // namespace nodra::test::cuda_kernel_cases
