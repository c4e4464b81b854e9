// A parallel loop over a 64-bit element range on the thread pool of a tensor's
// engine instance. Ranges up to 2^31 - 1 elements are one parallelForOwner call
// (same chunks, same inline cases); longer ranges are cut into consecutive blocks
// of whole grains, each one parallel loop, so no count ever wraps a 32-bit bound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/tensor_op/parallel_for.h"

namespace nodra::core::tensor_op {

// Calls job(first, last) with 64-bit bounds on disjoint sub-ranges covering
// [0, total). grain must be at least 1.
template <typename Job>
void parallelForRange(const TensorOwner& owner, uint64_t total, int32_t grain, const Job& job) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    const uint64_t g = grain > 0 ? static_cast<uint64_t>(grain) : 1;
    const uint64_t block = total <= kMax ? total : (kMax / g) * g;
    for (uint64_t base = 0; base < total; base += block) {
        const auto len = static_cast<int32_t>(std::min(block, total - base));
        parallelForOwner(owner, 0, len, grain, [&job, base](int32_t first, int32_t last) {
            job(base + static_cast<uint64_t>(first), base + static_cast<uint64_t>(last));
        });
    }
}

}  // namespace nodra::core::tensor_op
