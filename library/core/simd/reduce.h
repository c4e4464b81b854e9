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
#include "core/simd/reduce_kernels.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core

namespace nodra::core::simd {

class Reduce {
public:
    // The operation codes (ReduceOperation::MIN ... LOGSUMEXP) are those of the
    // reduce layer; true for 0 to 7, 10 and 11.
    static bool isValidOperation(int32_t code);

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
    // The instruction-set level of the reducer's core.
    virtual IsaLevel getIsaLevel() const = 0;

    // The reducer of the first row of reduceKernelTable() the processor admits:
    // AVX2 (with FMA), SSE2, then the portable one. Never empty for a code
    // isValidOperation accepts; any other code throws NodraInternalLogicError
    // "Unexpected operation.".
    static std::shared_ptr<Reduce> create(KernelContext context, int32_t code, uint32_t mask);
};

// A row's factory: the level's reducer for the code; throws for a code
// isValidOperation refuses. Only run a vector level's reducer when the processor
// admits the level (isLevelAdmitted).
using ReduceFactory = std::shared_ptr<Reduce> (*)(KernelContext context, int32_t code,
                                                  uint32_t mask);
const KernelTable<ReduceFactory>& reduceKernelTable();

}  // namespace nodra::core::simd
