// Layer normalization kernels. A row is all elements from a given axis to the last
// dimension (N of them); rows are consecutive in dense float32 tensors. Per row,
// one pass gathers the sum and the square sum of d = x - x[0] (the row's first
// element; 0 when that is not finite), then with m = sum / N
//   mean = x[0] + m,  inv = 1 / sqrt(max(squares / N - m^2, 0) + epsilon),
//   y = (x - mean) * scale * inv  (+ bias when one is attached),
// and the per-row mean and inv are handed out when arrays for them are attached.
// The variance is clamped at 0, so a near-constant row never gives NaN.
//
// Usage: isSupported, create (which configures), setScale, optionally setBias,
// attachMean and attachInvStdDev, then run (repeatable). The attached tensors'
// data must stay alive until run returns. One object is used by one thread at a
// time; run computes on the calling thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core::tensor_op

namespace nodra::core::simd {

class Layernorm {
public:
    Layernorm() = default;
    Layernorm(const Layernorm&) = delete;
    Layernorm& operator=(const Layernorm&) = delete;

    // Stores the instance, the axis (negative counts from the end) and epsilon,
    // and detaches scale, bias, mean and inverse-std-dev arrays.
    virtual void configure(KernelContext context, int32_t axis, float epsilon) = 0;
    virtual ~Layernorm();
    // Normalizes every row of the input into the output. Raises
    // NodraInternalLogicError, before anything is written, when no scale is
    // attached, the axis lies outside [-R, R-1] ("Axis is out of range."), a
    // tensor is not float32, the output holds another element count, the scale or
    // bias holds fewer than N values, an attached mean or inverse-std-dev array
    // holds fewer values than there are rows, or N or the row count exceeds
    // 2^32-1. An empty input (a zero dimension) writes nothing.
    virtual void run(core::Tensor& output, const core::ConstTensor& input) = 0;
    // Stores the data of N scale (bias) values; type and size are checked by run.
    virtual void setScale(const core::ConstTensor& scale) = 0;
    virtual void setBias(const core::ConstTensor& bias) = 0;
    // Stores the array that receives one mean (inverse standard deviation) per row.
    // A type other than float32 raises std::runtime_error "Mean must be FLOAT type"
    // ("InvStdDev must be FLOAT type") and keeps the previous array.
    virtual void attachMean(const core::Tensor& mean) = 0;
    virtual void attachInvStdDev(const core::Tensor& invStdDev) = 0;
    virtual bool isAvailable() const = 0;
    // The core's name, e.g. "LayernormAVX2FloatCore".
    virtual const char* getCoreName() const = 0;

    // True exactly for element type 1 (float32), on every processor.
    static bool isSupported(const KernelContext& context, int32_t datatype);
    // The best core (createBestCore), configured; empty for any type but 1.
    static std::shared_ptr<Layernorm> create(KernelContext context, int32_t datatype, int32_t axis,
                                             float epsilon);
    // The best core the processor admits (AVX-512, AVX2, SSE2, then the portable
    // core), not configured; empty for any type but 1.
    static std::shared_ptr<Layernorm> createBestCore(const KernelContext& context,
                                                     int32_t datatype);
    // The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory
    // builds its level's core, not configured, for type 1 and nothing otherwise.
    using Factory = std::shared_ptr<Layernorm> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
