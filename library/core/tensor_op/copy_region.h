// Copies of a box of elements between tensors of any element type with a size,
// moved byte-wise. Concatenation, splitting, tiling and the detection layers use
// them.
#pragma once

#include <cstdint>
#include <vector>

#include "util/shape.h"
#include "core/base/tensor.h"

namespace nodra::core::tensor_op {

// Copies the box whose extents are region's dimensions from src, starting at
// srcOffsets, into dst, starting at dstOffsets (one offset per axis). dst, src
// and region have one rank. Elements have dst's element size; src's type must
// have the same size. Whole innermost rows move as block copies, split over the
// pool of dst's instance in chunks of about 16384 elements. src and dst may be
// the same tensor when the boxes do not overlap. A region without elements
// copies nothing. Raises NodraInternalLogicError when the ranks or offset counts
// differ, the element sizes differ or are 0, or the box does not lie inside
// either tensor; nothing is written then.
void copyRegion(Tensor& dst, const ConstTensor& src, const Shape& region,
                const std::vector<int32_t>& dstOffsets, const std::vector<int32_t>& srcOffsets);

// copyRegion with the offset of one axis of each tensor given and the others 0.
void copyRegionAlongAxis(Tensor& dst, const ConstTensor& src, const Shape& region,
                         int32_t dstAxis, int32_t dstOffset, int32_t srcAxis, int32_t srcOffset);

// rank(t) zeros with entry `axis` (negative counts from the end) set to offset.
// Raises NodraInternalLogicError "Axis is out of range." for an axis outside t.
std::vector<int32_t> axisOffsets(const ConstTensor& t, int32_t axis, int32_t offset);

}  // namespace nodra::core::tensor_op
