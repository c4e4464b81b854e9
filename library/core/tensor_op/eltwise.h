// Two-operand arithmetic on tensors with right-aligned broadcasting, and the
// forms with one scalar operand. The output comes first; its shape must be the
// broadcast of the inputs' shapes (Shape::broadcast). The output may be the same
// tensor as an input of its own shape (add(out, out, bias)); no other overlap.
//
// Float32 only. add, sub, div, mul, min and max run the instruction-set kernels
// of the element-wise kernel cache when all three operands are laid out densely
// by their own shapes; otherwise, and for pow and the scalar forms, portable loops
// that honour any strides. Outputs of 65,536 elements or more are split over the
// thread pool of the output's engine instance.
//
// Errors (NodraInternalLogicError, raised before anything is written):
//   "Data type mismatch"     an input of another element type than the output
//   "Unsupported data type"  a float16 output (nothing computes float16 here)
//   "unsupported data type"  an output of any other type but float32
//   "Input shape does not broadcast to the output shape"
// An unsettled shape raises NodraUnsettledShape.
#pragma once

#include <cstdint>
#include <memory>

#include "core/base/tensor.h"

namespace nodra::core::tensor_op {

void add(Tensor& out, const ConstTensor& a, const ConstTensor& b);
void sub(Tensor& out, const ConstTensor& a, const ConstTensor& b);
void div(Tensor& out, const ConstTensor& a, const ConstTensor& b);
void mul(Tensor& out, const ConstTensor& a, const ConstTensor& b);
// Kernel path: the packed minimum/maximum rule (the second operand on NaN or a
// tie) or, without SIMD, the first operand. Portable path: b when a > b (min) or
// b > a (max), else a; so a NaN in a propagates and one in b does not.
void min(Tensor& out, const ConstTensor& a, const ConstTensor& b);
void max(Tensor& out, const ConstTensor& a, const ConstTensor& b);
// powf per element; an exponent of one element within 1e-6 of 2 is mul(out, a, a).
void pow(Tensor& out, const ConstTensor& a, const ConstTensor& b);

void addScalar(Tensor& out, const ConstTensor& a, float s);
void mulScalar(Tensor& out, const ConstTensor& a, float s);
// a / s, a true division.
void divScalar(Tensor& out, const ConstTensor& a, float s);
// s / b.
void scalarDiv(Tensor& out, float s, const ConstTensor& b);

namespace eltwise {
// Whether the operations compute in this element type for the instance: float32,
// or float16 where the processor has half-precision arithmetic (never on x86).
bool isSupported(int32_t datatype, const KernelContext& instance);
}  // namespace eltwise

}  // namespace nodra::core::tensor_op
