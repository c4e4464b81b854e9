// Element loops of the element-wise operations that are not plain arithmetic:
// comparisons, logical operations, Mod (integer and floating), integer Div,
// BitShift and the bitwise operations of the eight integer types.
//
// Every operand and the result are arrays of float32 whatever the tensors' element
// type: integer and boolean tensors hold their values as floats. An integer
// operation converts each operand to its integer type (saturating, NaN to 0),
// computes there and writes the integer result back as the nearest float.
// Comparisons and logical operations write 1.0 or 0.0.
//
// A loop walks either flat (result and operands laid out alike) or strided (a
// StridedLoopPlan: the operands are repeated along the axes they are broadcast
// on); results above 65,535 elements are split over the output owner's thread
// pool in grains of 65,536 elements.
#pragma once

#include <cstdint>

#include "util/shape.h"
#include "core/tensor_op/strided_loop_plan.h"
#include "core/base/tensor.h"

namespace nodra::core::tensor_op::eltwise_broadcast {

enum class Operation : int32_t {
    Equal,
    Less,
    Greater,
    GreaterOrEqual,
    LessOrEqual,
    And,
    Or,
    Xor,
    // Integer remainder; the result takes the sign of the divisor.
    Mod,
    // fmodf: the result takes the sign of the dividend; NaN for a zero divisor.
    Fmod,
    // fmodf on integer values: 0 for a zero divisor.
    FmodInteger,
    // Integer quotient truncated toward zero.
    IntegerDiv,
    BitShiftLeft,
    BitShiftRight,
    BitwiseAnd,
    BitwiseOr,
    BitwiseXor,
};

// Elements above this count are split over the thread pool.
constexpr uint64_t kSplitThreshold = 65535;
constexpr uint64_t kSplitGrain = 65536;

// The element result for values a and b. `datatype` (an ONNX element type code)
// selects the integer type of the bitwise operations and is otherwise ignored;
// `shiftMask` is ANDed with the result of BitShiftLeft.
//
// Integer rules: Mod and IntegerDiv compute in int64; a zero divisor gives 0 and
// so does INT64_MIN / -1. Shifts compute in uint64; a count that is negative or
// 64 and above gives 0.
float applyElement(Operation op, int32_t datatype, float a, float b, uint64_t shiftMask);

// Whether the operation computes for that element type: the bitwise operations
// only for the eight integer types (2-7, 12, 13); every other operation for any.
bool hasKernel(Operation op, int32_t datatype);

// The mask BitShiftLeft applies for element type `datatype`: the low 8, 16, 32 or
// 64 bits for uint8, uint16, uint32, uint64; 0 for every other type.
uint64_t shiftMaskFor(int32_t datatype);

// result[i] = op(first[i], second[i]) for i in [begin, end).
void flatKernel(Operation op, int32_t datatype, float* result, const float* first,
                const float* second, uint64_t begin, uint64_t end, uint64_t shiftMask);

// result[i] = op(first[p1(i)], second[p2(i)]) for result indexes [begin, end) in the
// plan's order; a range may begin and end in the middle of a row.
void stridedKernel(Operation op, int32_t datatype, float* result, const float* first,
                   const float* second, const StridedLoopPlan& plan, uint64_t begin,
                   uint64_t end, uint64_t shiftMask);

// The whole result: one element inline for a rank-0 result, the flat loop when the
// three shapes have the same pitches, the strided loop otherwise; split over the
// pool of `owner` when `parallel` is set and the result has more than 65,535
// elements. The shapes must be settled and `resultShape` the broadcast of the
// operand shapes. Nothing is written (and nothing raised) when the operation has
// no kernel for `datatype`; callers refuse such types beforehand.
void dispatch(Operation op, int32_t datatype, float* result, const float* first,
              const float* second, const Shape& resultShape, const Shape& firstShape,
              const Shape& secondShape, bool parallel, const TensorOwner& owner);

}  // namespace nodra::core::tensor_op::eltwise_broadcast
