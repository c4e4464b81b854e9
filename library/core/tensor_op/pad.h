// Pad and crop of whole float32 tensors: every axis of the input is widened at its
// begin and end by a positive pad or shortened by a negative one (a crop), and the
// new positions take a constant, the nearest kept element (edge) or the mirror image
// of the kept elements (reflect).
//
// The kernels check the geometry before touching memory: the ranks agree, every
// crop fits its axis, every output extent is the kept extent plus the positive pads,
// and edge and reflect have something to copy from (reflect needs two kept elements
// on a padded axis). A violation raises NodraInvalidLayer, so a kernel never reads or
// writes outside its tensors. Every output element is written exactly once; output
// rows are spread over the output tensor's thread pool in chunks of at least about
// 8192 elements, and the result does not depend on the number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/tensor.h"

namespace nodra::core::tensor_op {

// The fill of the new positions; the values are those of the Pad layer's mode.
enum class PadMode : int32_t { kConstant = 0, kReflect = 1, kEdge = 2 };

// The output extents of padding a tensor of these extents (one begin and one end pad
// per axis), or the reason the pads do not fit: "" when they do. The Pad layer asks it
// at shape time, the kernels before they run, so both refuse the same pads.
std::string padGeometryError(const std::vector<uint32_t>& dims, const std::vector<int32_t>& begins,
                             const std::vector<int32_t>& ends, PadMode mode,
                             std::vector<uint32_t>* outDims);

// The input index that output position i (>= 0) past the first element mirrors to on
// an axis of n >= 1 elements: a triangle wave of period 2(n - 1), so a pad longer
// than the axis bounces between its ends; 0 for n = 1.
int64_t reflectIndex(int64_t i, int64_t n);

// begins and ends hold one pad per axis of x (negative: a crop).
void padConstant(Tensor& y, const ConstTensor& x, const std::vector<int32_t>& begins,
                 const std::vector<int32_t>& ends, float value);
void padEdge(Tensor& y, const ConstTensor& x, const std::vector<int32_t>& begins,
             const std::vector<int32_t>& ends);
void padReflect(Tensor& y, const ConstTensor& x, const std::vector<int32_t>& begins,
                const std::vector<int32_t>& ends);

}  // namespace nodra::core::tensor_op
