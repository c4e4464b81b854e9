// General Einstein summation over float32 tensors by direct nested loops: every
// output element is the sum, over all values of the letters absent from the output,
// of the product of one element of each input. No transposition, no matrix
// product, no intermediate tensor: the loop plan holds, per input, one element
// stride per letter (a letter repeated in one input, a diagonal, gets the sum of its
// strides; a broadcast axis contributes 0), and the extents of the output and the
// summation letters.
//
// The work is split over output elements; each output element is summed by one
// thread in ascending summation order. The vector cores evaluate 4 (SSE2) or 8
// (AVX2) neighbouring outputs at once, each lane keeping the sequential order of the
// portable core, and multiply and add separately: all levels give the same bits.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/simd/kernel_family.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core

namespace nodra::core::simd {

// One axis of an input: the letter (an index into the letter extents) and whether
// the axis is read under broadcasting (the input's extent there is 1 while the
// letter's is not).
struct EinsumAxis {
    int32_t letter = 0;
    bool broadcast = false;
};

struct EinsumOperand {
    const float* data = nullptr;
    std::vector<int64_t> strides;  // one element stride per letter
};

struct EinsumLoop {
    uint64_t extent = 0;
    int32_t letter = 0;
};

struct EinsumPlan {
    std::vector<EinsumOperand> operands;  // input order
    std::vector<EinsumLoop> outputLoops;  // output axis order
    std::vector<EinsumLoop> sumLoops;     // letters absent from the output, letter order
    uint64_t outputCount = 1;             // product of the output extents
    uint64_t sumCount = 1;                // product of the summation extents (1: none)
};

class Einsum {
public:
    Einsum() = default;
    Einsum(const Einsum&) = delete;
    Einsum& operator=(const Einsum&) = delete;
    virtual ~Einsum();

    // The loop plan of inputs whose axes carry the letters of inputAxes (one list
    // per input, one entry per axis), with the letters' unified extents and the
    // output's letters in output axis order. Raises NodraInternalLogicError for
    // anything that would read outside an input: a type other than float32, an
    // axis list that does not match the input's rank, a letter index out of range,
    // an axis whose extent is neither the letter's nor 1 under a broadcast flag,
    // an output letter given twice, or a summation count past 2^64-1.
    static EinsumPlan buildPlan(const std::vector<const ConstTensor*>& inputs,
                                const std::vector<uint32_t>& letterExtents,
                                const std::vector<std::vector<EinsumAxis>>& inputAxes,
                                const std::vector<int32_t>& outputLetters);

    // Writes every output element of the plan into `output` (plan.outputCount
    // floats), spread over the context's thread pool.
    virtual void compute(const EinsumPlan& plan, float* output) = 0;

    // buildPlan, then compute into the float32 output tensor, which must hold
    // exactly the plan's output count (NodraInternalLogicError otherwise).
    void run(Tensor& output, const std::vector<const ConstTensor*>& inputs,
             const std::vector<uint32_t>& letterExtents,
             const std::vector<std::vector<EinsumAxis>>& inputAxes,
             const std::vector<int32_t>& outputLetters);

    // "EinsumAVX2", "EinsumSSE2" or "EinsumNOSIMD".
    virtual const char* getCoreName() const = 0;

    // The best core for the processor: AVX2, SSE2, then the portable core (no
    // AVX-512 core). Never empty.
    static std::shared_ptr<Einsum> create(KernelContext context);

    using Factory = std::shared_ptr<Einsum> (*)(KernelContext context);
    // The family's levels, best first: AVX2, SSE2, NOSIMD.
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
