// Element conversions for layers that compute in float32 on tensors of other
// element types. The blob views convert between float32 and float16 only; the
// integer types, bool and float64 go through these loops. Float-to-integer
// conversion truncates toward zero and saturates, NaN becomes 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nodra::core {

// The blob views give a float32 tensor of a blob of this type (float32, float16).
bool isViewConvertible(int32_t datatype);
// toFloats and fromFloats handle the type: float32, float16, float64, the 8- to
// 64-bit integers and bool.
bool isFloatConvertible(int32_t datatype);

// Element `index` of data of that type as float32; NodraInvalidArgument for a type
// isFloatConvertible refuses.
float elementAsFloat(const void* data, int32_t datatype, size_t index);
void toFloats(const void* src, int32_t datatype, size_t count, float* dst);
void fromFloats(const float* src, size_t count, int32_t datatype, void* dst);

}  // namespace nodra::core
