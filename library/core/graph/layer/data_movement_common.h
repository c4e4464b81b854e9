// Helpers shared by the data-movement layers (Gather family, Slice, Split): index
// values read from float32 views, the accelerator axis bit, and the copy of whole
// element rows in the compute type.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "util/shape.h"

namespace nodra::core::data_movement {

// float -> int64 truncated toward zero, saturating at the int64 range; NaN gives 0.
inline int64_t saturatingInt64(float value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable in float; anything at or beyond it saturates.
    if (value >= 9223372036854775808.0f) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// float -> int32 truncated toward zero, saturating; NaN gives 0.
inline int32_t saturatingInt32(float value) {
    const int64_t v = saturatingInt64(value);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The axis as one bit of the accelerator's x, y, z, w layout: an axis counted from
// the end (-1 innermost) gives 1, 2, 4 or 8; any other value 0.
inline int32_t axisBit(int64_t axisFromEnd) {
    switch (axisFromEnd) {
        case -1: return 1;
        case -2: return 2;
        case -3: return 4;
        case -4: return 8;
        default: return 0;
    }
}

// An index v of an axis of extent d resolved to [0, d); -1 when v lies outside
// [-d, d - 1] (such indices are refused by the layers).
inline int64_t resolveIndex(int64_t v, int64_t d) {
    if (v < -d || v >= d) return -1;
    return v < 0 ? v + d : v;
}

// Data of rank 0 without the scalar flag.
inline bool isEmptyRankZero(const Shape& shape) { return shape.rank() == 0 && !shape.isScalar(); }

}  // namespace nodra::core::data_movement
