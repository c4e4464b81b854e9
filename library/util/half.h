// IEEE half precision (float16) <-> float32. The dispatching conversions take the
// F16C instructions when the processor record reports F16C, else the tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nodra::util {

// dst: count float16 bit patterns; src: count floats. F16C path: round to nearest
// even. Table path: half-normal results round to nearest with ties away from zero,
// half-subnormal results are truncated toward zero, float subnormals become zero.
// Either way a NaN stays a NaN with its quiet bit set and the top mantissa bits kept.
void convertFloatToHalf(uint16_t* dst, const float* src, size_t count);
// dst: count floats; src: count float16 bit patterns. Exact; a NaN keeps its payload
// (shifted left by 13) and comes out quiet, on both paths.
void convertHalfToFloat(float* dst, const uint16_t* src, size_t count);
// One float16 value to float, always by the tables.
float halfToFloat(uint16_t h);

// The table paths, whatever the processor reports.
void convertFloatToHalfByTable(uint16_t* dst, const float* src, size_t count);
void convertHalfToFloatByTable(float* dst, const uint16_t* src, size_t count);

// The F16C paths; call them only when CPUInfo reports F16C.
namespace f16c {
void convertFloatToHalf(uint16_t* dst, const float* src, size_t count);
void convertHalfToFloat(float* dst, const uint16_t* src, size_t count);
}  // namespace f16c

}  // namespace nodra::util
