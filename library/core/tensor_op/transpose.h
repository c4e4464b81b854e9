// Permutes the axes of a float32 tensor through the CPU transpose kernel.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/tensor.h"

namespace nodra::core::tensor_op {

// Output axis k is source axis order[k]; dst holds the permuted tensor densely.
// A one-element or one-axis source is copied. Raises NodraInternalLogicError
// "The specified ordered dimension differs from that of Tensor." when order's
// length differs from src's rank, and also when order is not a permutation,
// dst's element count differs from src's, the types differ ("Unsupported
// datatype") or are not float32 ("Unsupported data type").
void transpose(Tensor& dst, const ConstTensor& src, const std::vector<uint32_t>& order);

}  // namespace nodra::core::tensor_op
