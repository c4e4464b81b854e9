// Softmax kernels: softmax, or its logarithm, along one axis of a dense
// row-major float32 tensor. The tensor is viewed as [outer, extent, inner]: the
// element (o, a, i) lies at (o * extent + a) * inner + i, and every (o, i) is one
// independent softmax over a. The log form is (x - max) - log(sum of
// exp(x - max)): exact also for elements far below the maximum, where the
// normalised value itself underflows.
//
// Usage: isSupported, create (which configures), run, then drop the kernel.
#pragma once

#include <cstdint>
#include <memory>

#include "util/shape.h"
#include "core/simd/kernel_family.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core::tensor_op

namespace nodra::core::simd {

class Softmax {
public:
    Softmax() = default;
    Softmax(const Softmax&) = delete;
    Softmax& operator=(const Softmax&) = delete;

    // Stores the context and the layout of `shape` around `axis` (negative
    // counts from the end). An axis outside [-rank, rank) raises
    // NodraInternalLogicError "Axis is out of range."; the outer count, the
    // extent, the inner count and the number of lane groups must each stay
    // below 2^31 (NodraInternalLogicError otherwise). A failed call leaves the
    // kernel with nothing to compute.
    virtual void configure(KernelContext context, const Shape& shape, int32_t axis,
                           bool logForm) = 0;
    // Writes the softmax of src into dst; both float32 tensors of at least the
    // configured element count (NodraInternalLogicError otherwise). Every source
    // element is read before the destination element at its position is written,
    // so dst and src may be the same buffer. Runs on the thread pool of the
    // context's instance when it has one; one kernel may serve concurrent runs.
    virtual void run(core::Tensor& dst, const core::ConstTensor& src) = 0;
    virtual ~Softmax();
    virtual bool isAvailable() const = 0;

    // True exactly for element type 1 (float32).
    static bool isSupported(const KernelContext& context, int32_t datatype);
    // The best core for the processor, configured; empty for any type but 1.
    static std::shared_ptr<Softmax> create(KernelContext context, const Shape& shape,
                                           int32_t datatype, int32_t axis, bool logForm);
    // The best core for the processor, not configured; empty for any type but 1.
    static std::shared_ptr<Softmax> createBestCore(const KernelContext& context,
                                                   int32_t datatype);
    // The family's levels, best first: AVX2, SSE2, NOSIMD. Each factory builds its
    // level's core, not configured, for type 1 and nothing otherwise.
    using Factory = std::shared_ptr<Softmax> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
