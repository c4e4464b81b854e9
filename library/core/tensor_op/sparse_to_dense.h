// Expansion of a sparse initializer (values and their positions) into a dense
// tensor.
#pragma once

#include "core/base/tensor.h"

namespace nodra::core::tensor_op {

// Clears dst, then writes value i at the position indices name for it, in order
// (a later value for a position overwrites an earlier one). indices (type 12,
// uint32) are either one axis of n linear positions or two axes [n, rank of dst]
// holding one coordinate per axis of dst. values has dst's type (float32 or
// float16).
//
// Raises NodraInternalLogicError "Unsupported datatype" when indices are not
// uint32 or values' type differs from dst's, "Unsupported data type" when dst is
// neither float32 nor float16; NodraLayerInitializeFailed when the indices'
// shape does not fit the values or dst, and "Indices out of range." at the first
// position outside dst (or coordinate outside its axis): dst then holds the zeros
// and the values written before it.
void sparseToDense(Tensor& dst, const ConstTensor& values, const ConstTensor& indices);

}  // namespace nodra::core::tensor_op
