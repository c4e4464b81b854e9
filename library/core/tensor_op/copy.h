// Copy with broadcasting, fill and clear of whole tensors. The destination is
// written as a dense block; work above 65535 elements is split over the thread
// pool of the destination's instance in chunks of 65536 elements.
//
// Element types: float32 (1) and float16 (10), moved as 4- or 2-byte words.
#pragma once

#include <memory>

#include "core/tensor_op/strided_loop_plan.h"
#include "core/base/tensor.h"

namespace nodra::core::tensor_op {

// Copies src into dst, repeating src along the axes where it has size 1 or that
// it lacks (right-aligned broadcasting). A source that does not broadcast to dst
// but holds as many elements is copied in row-major order (a reshape). Raises
// NodraInternalLogicError "Unsupported datatype" when the types differ,
// "Unsupported data type" for a type other than 1 or 10, and a shape error when
// src neither broadcasts to dst nor matches its element count.
void copy(Tensor& dst, const ConstTensor& src);

// The same, reading src's storage through an explicit layout (sizes and element
// strides, e.g. a transposed or sliced view) that must broadcast to dst and stay
// inside the elements of src's shape.
void copy(Tensor& dst, const ConstTensor& src, const StridedLayout& srcLayout);

// A new work tensor of src's shape, type and owner holding a copy of src. Raises
// NodraMemoryInsufficient "Failed to allocate memory for copy tensor" when no
// tensor can be made, and the errors of copy.
std::unique_ptr<Tensor> copyTensor(const ConstTensor& src);

// Sets every element to value (rounded to float16 for type 10). Raises
// "Unsupported data type" for a type other than 1 or 10.
void fill(Tensor& dst, float value);

// Sets every element to zero. Raises "Unsupported data type" for a type other
// than 1 or 10.
void zero(Tensor& dst);

}  // namespace nodra::core::tensor_op
