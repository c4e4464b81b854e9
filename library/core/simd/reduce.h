// Reduce kernel family: reduces a float32 tensor over a set of axes with one of ten
// operations (min, max, mean, product, sum, sum of squares, L1, L2, log of the
// sum, log of the sum of exponentials).
//
// The axes come as a mask: axis a of an input of rank n is reduced when bit
// ((n - 1 - a) mod 32) is set, so bit 0 stands for the last axis. The output is
// written as K consecutive floats at the output tensor's data, K being the product
// of the kept (not reduced) dims, row-major over the kept axes, whatever shape the
// output tensor carries.
//
// A reducer is created with its operation and mask fixed and may run any number
// of times, each run planning afresh from the input shape and splitting the
// outputs over the thread pool of the engine instance it was created with. One
// reducer serves one run at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core::tensor_op

namespace nodra::core::simd::ReduceCore {

// The reduce layer's mode numbering; 8 and 9 (arg min and arg max) are not
// computed by this family.
enum Operation : int32_t {
    MIN = 0,
    MAX = 1,
    MEAN = 2,
    PROD = 3,
    SUM = 4,
    SUMSQ = 5,
    L1 = 6,
    L2 = 7,
    ARGMIN = 8,
    ARGMAX = 9,
    LOGSUM = 10,
    LOGSUMEXP = 11,
};

// True for 0 to 7, 10 and 11.
bool isValidOperation(int32_t code);

class Reduce {
public:
    Reduce() = default;
    Reduce(const Reduce&) = delete;
    Reduce& operator=(const Reduce&) = delete;
    virtual ~Reduce();

    // Reduces the whole input into the first K floats of the output. Both tensors
    // hold float32; the input is dense; the output has room for K floats and does
    // not overlap the input (NodraInternalLogicError otherwise, and for a mask that
    // selects no axis of the input; a rank-0 input gives "Axis is out of range.").
    // A reduced axis of size 0 gives every output the reduction of nothing: +inf
    // for MIN, -inf for MAX, LOGSUM and LOGSUMEXP, NaN for MEAN, 1 for PROD, 0
    // otherwise.
    virtual void run(core::Tensor& output, const core::ConstTensor& input) = 0;

    // The best core the processor admits: AVX2 (with FMA), SSE2, then the portable
    // one. Never empty for a code isValidOperation accepts; any other code throws
    // NodraInternalLogicError "Unexpected operation.".
    static std::shared_ptr<Reduce> create(KernelContext context, int32_t code, uint32_t mask);
};

// The core creators, each the level's reducer for the code. Only call a vector
// core's creator when the processor admits its level (isLevelAdmitted).
namespace ReduceCoreAVX2 {
std::shared_ptr<Reduce> create(KernelContext context, int32_t code, uint32_t mask);
}
namespace ReduceCoreSSE2 {
std::shared_ptr<Reduce> create(KernelContext context, int32_t code, uint32_t mask);
}
namespace ReduceCoreNOSIMD {
std::shared_ptr<Reduce> create(KernelContext context, int32_t code, uint32_t mask);
}

}  // namespace nodra::core::simd::ReduceCore
