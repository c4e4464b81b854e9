// Element type tests shared by the data-movement tensor operations.
#pragma once

#include <cstdint>

namespace nodra::core::tensor_op {

// Bytes per element of the types these operations compute in: 4 for float32
// (1), 2 for float16 (10). Any other type raises NodraInternalLogicError
// "Unsupported data type".
uint32_t computeElementSize(int32_t datatype);

// Raises NodraInternalLogicError "Unsupported datatype" when the types differ.
void requireSameDatatype(int32_t a, int32_t b);

}  // namespace nodra::core::tensor_op
