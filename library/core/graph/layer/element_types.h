// Element conversions for layers that compute in float32 on tensors of other
// element types. The blob views convert between float32 and float16 only; data held
// in the integer types, bool or float64 go through these loops. Float-to-integer
// conversion truncates toward zero and saturates, NaN becomes 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nodra::core {

class Blob;

// The blob views give a float32 tensor of a blob of this type (float32, float16).
bool isViewConvertible(int32_t datatype);
// toFloats and fromFloats handle the type: float32, float16, float64, the 8- to
// 64-bit integers and bool.
bool isFloatConvertible(int32_t datatype);
// The 8- to 64-bit signed and unsigned integer types (not bool).
bool isIntegerType(int32_t datatype);
// int32 or int64, the types of index, length and step operands.
bool isIndexType(int32_t datatype);

// Element `index` of data of that type as float32; NodraInvalidArgument for a type
// isFloatConvertible refuses.
float elementAsFloat(const void* data, int32_t datatype, size_t index);
void toFloats(const void* src, int32_t datatype, size_t count, float* dst);
void fromFloats(const float* src, size_t count, int32_t datatype, void* dst);

// The element type the blob's host data is held in: integer blobs fed through the
// interface hold float32 values, constants keep their stored type. Float32 when the
// data lives on the accelerator only (it comes back as float32).
int32_t heldDatatype(const Blob& blob);
// The blob's values as float32, whatever type the host data is held in.
std::vector<float> readAsFloats(Blob& blob);
// The first element as float32; NodraInvalidState for a blob without elements.
float readFirstAsFloat(Blob& blob);
// The blob's values as int64: a model constant stored as int64 is read exactly from
// its source, integer data held in its own type exactly (uint64 above the int64 range
// saturates), float data is truncated toward zero and saturates, NaN gives 0.
std::vector<int64_t> readAsInt64s(Blob& blob);

}  // namespace nodra::core
