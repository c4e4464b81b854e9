// Concatenation along one axis, and the element-type query of the layers that
// call tensor operations.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/tensor.h"

namespace nodra::core::tensor_op {

// Joins the inputs along `axis` (negative counts from the end) into out: each
// block of out (the elements from the axis on, for one index of the axes before
// it) receives the matching block of every input in list order and then zeros
// up to its end. Inputs of no element contribute nothing; an empty list fills out
// with zeros. Element types: float32 and float16, the same for every tensor.
//
// Raises NodraInternalLogicError "Unsupported data type" for another type of
// out, "Data type mismatch" for an input of another type, "Axis is out of
// range." for an axis outside out's rank, and a shape error when an input's
// count before the axis differs from out's or the inputs' blocks together do not
// fit out's block; nothing is written then.
void concat(Tensor& out, const std::vector<const ConstTensor*>& inputs, int32_t axis);

// Concat along axis 1 followed by a channel shuffle in one pass: with C the sum of
// the inputs' extents along axis 1 and G = groups, output index i * G + g of that
// axis receives index g * (C / G) + i of the concatenated inputs, that is the
// result of concatenating, viewing axis 1 as [G, C / G], swapping those two axes
// and merging them again (ShuffleNet's channel shuffle; a single input is a plain
// shuffle). Every axis other than 1 must match out's. Whole runs of the axes after
// axis 1 are copied, spread over the pool for large tensors. Element types as
// concat.
//
// Raises NodraInternalLogicError "Unsupported data type", "Data type mismatch", or
// a shape error (rank below 2, groups below 1 or not dividing C, an input whose
// other axes differ from out's, extents along axis 1 that do not add up to out's);
// nothing is written then.
void concatShuffled(Tensor& out, const std::vector<const ConstTensor*>& inputs, uint32_t groups);

// Whether the tensor operations compute in `datatype`: float32 always, float16
// only on a processor with float16 arithmetic (never on x86-64), nothing else.
bool isSupportedDatatype(int32_t datatype, KernelContext owner);

}  // namespace nodra::core::tensor_op
