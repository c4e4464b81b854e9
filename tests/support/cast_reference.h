// The engine's CPU Cast of one value to an integer or bool target (the ONNX element
// type code), read back as the float the engine stores: the conversion every path
// of the Cast layer must give. `source` is the tensor's element type: a
// floating-point source takes the float conversion, an integer or bool source is
// read in its own type and wrapped in integer arithmetic, as the layer does.
#pragma once

#include <cstdint>

#include "core/simd/unary_ops.h"

namespace nodra::test {

template <typename Source>
float cpuCastFrom(int32_t target, float x) {
    using core::simd::unary::Cast;
    switch (target) {
        case 2:
            return Cast<Source, uint8_t>()(x);
        case 3:
            return Cast<Source, int8_t>()(x);
        case 4:
            return Cast<Source, uint16_t>()(x);
        case 5:
            return Cast<Source, int16_t>()(x);
        case 6:
            return Cast<Source, int32_t>()(x);
        case 7:
            return Cast<Source, int64_t>()(x);
        case 9:
            return Cast<Source, bool>()(x);
        case 12:
            return Cast<Source, uint32_t>()(x);
        default:
            return Cast<Source, uint64_t>()(x);
    }
}

inline float cpuCast(int32_t target, float x, int32_t source = 1) {
    switch (source) {
        case 2:
            return cpuCastFrom<uint8_t>(target, x);
        case 3:
            return cpuCastFrom<int8_t>(target, x);
        case 4:
            return cpuCastFrom<uint16_t>(target, x);
        case 5:
            return cpuCastFrom<int16_t>(target, x);
        case 6:
            return cpuCastFrom<int32_t>(target, x);
        case 7:
            return cpuCastFrom<int64_t>(target, x);
        case 9:
            return cpuCastFrom<bool>(target, x);
        case 12:
            return cpuCastFrom<uint32_t>(target, x);
        case 13:
            return cpuCastFrom<uint64_t>(target, x);
        default:
            return cpuCastFrom<float>(target, x);
    }
}

}  // namespace nodra::test
