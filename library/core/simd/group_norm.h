// Group normalization kernels. The input is a dense float32 tensor [batch, C,
// spatial...]; its C channels form `groups` equal groups of consecutive channels,
// and every (sample, group) pair, a group instance of L = (C / groups) * spatial
// consecutive elements, is normalized on its own:
//   y = x * F + shift,  F = scale * inv,  shift = bias - mean * F,
//   inv = 1 / sqrt(max(variance, 0) + epsilon),
// with mean and variance gathered in one pass (variance = mean of squares - mean^2,
// clamped at 0 so that a near-constant instance never gives NaN). Scale and bias
// hold one value per group, or one per channel when the kernel is per channel.
//
// The statistics are computed in float32, or in float64 for stash type 11; the
// data is always float32. One object runs on one thread at a time; each run
// spreads whole group instances over the thread pool of the instance it was
// created with (the calling thread alone when the pool is gone).
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core::tensor_op

namespace nodra::core::simd {

class GroupNorm {
public:
    GroupNorm() = default;
    GroupNorm(const GroupNorm&) = delete;
    GroupNorm& operator=(const GroupNorm&) = delete;
    virtual ~GroupNorm();

    // Normalizes the whole input into the output. All four tensors are float32;
    // the input has rank 2 or more (dim 0 batch, dim 1 C, the rest spatial) and
    // the output as many elements; scale and bias hold at least C values (per
    // channel) or `groups` values. Raises NodraInternalLogicError, before anything
    // is written, for a rank below 2 ("Axis is out of range."), C not divisible
    // by the group count, a type other than float32, an output of another size,
    // a scale or bias too short, or more than 2^31-1 group instances. Empty
    // tensors (a zero dimension) leave the output untouched.
    virtual void run(core::Tensor& output, const core::ConstTensor& input,
                     const core::ConstTensor& scale, const core::ConstTensor& bias) = 0;

    // The core's name, e.g. "GroupNormAVX2_I64F_E32F" or "GroupNormNOSIMD<double>".
    virtual const char* getCoreName() const = 0;

    // The best core for the processor (AVX2, SSE2, then the portable core; there is
    // no AVX-512 core), with statistics in float64 when stashType is 11 and in
    // float32 otherwise. groups below 1 raise NodraInternalLogicError. Never empty.
    static std::shared_ptr<GroupNorm> create(KernelContext context, float epsilon, int32_t groups,
                                             int32_t stashType, bool perChannel);
    // The core of one level of the table when the processor admits that level;
    // empty for a level without a row or one not admitted. Checks as create.
    static std::shared_ptr<GroupNorm> createForLevel(IsaLevel level, KernelContext context,
                                                     float epsilon, int32_t groups,
                                                     int32_t stashType, bool perChannel);

    // The family's levels, best first: AVX2, SSE2, NOSIMD. Each factory builds its
    // level's core (whether the processor admits the level or not) with the
    // arguments and checks of create.
    using Factory = std::shared_ptr<GroupNorm> (*)(KernelContext context, float epsilon,
                                                   int32_t groups, int32_t stashType,
                                                   bool perChannel);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
