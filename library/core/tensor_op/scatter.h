// The scatter operations of the ONNX operator set on float32 tensors, with the
// reductions none (0), add (1) and mul (2). Both start from a copy of data in out
// (none when out is data's storage) and combine each update u with the output
// element o as o = u, o = u + o or o = u * o.
//
// Index values are float32, truncated toward zero (saturating, NaN as 0); a
// negative value v stands for v + d. Every index is checked against [-d, d) and
// every shape against the others before anything is written.
#pragma once

#include <cstdint>

#include "core/base/tensor.h"

namespace nodra::core::tensor_op {

enum ScatterReduction : int32_t {
    kScatterNone = 0,
    kScatterAdd = 1,
    kScatterMul = 2,
};

// Writes update element e at the position of indices element e with its
// coordinate along `axis` replaced by the index value. indices and updates have
// one shape, of data's rank and no larger than data along any other axis.
// Positions of one line along the axis are applied in ascending order, so with
// mode none the last update naming an element remains.
//
// Raises NodraInternalLogicError "Unsupported data type" (out not float32),
// "Unsupported scatter reduction mode", "Scatter index out of range." and shape
// errors.
void scatterElements(Tensor& out, const ConstTensor& data, const ConstTensor& indices,
                     const ConstTensor& updates, int32_t mode, int32_t axis);

// indices: rank q >= 1 with last dimension k <= rank of out, read as T tuples of
// k coordinates; tuple t names the slice of out at those leading coordinates
// (S elements, the product of out's dimensions from k on), which takes updates
// elements t*S .. t*S+S-1. Tuples are applied in ascending order; with mode none
// a repeated tuple leaves the last tuple's slice.
//
// Raises as scatterElements.
void scatterND(Tensor& out, const ConstTensor& data, const ConstTensor& indices,
               const ConstTensor& updates, int32_t mode);

}  // namespace nodra::core::tensor_op
