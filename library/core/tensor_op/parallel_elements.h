// Element ranges of any 64-bit length on the output tensor's thread pool: the
// range is cut into whole grains and the grains are spread with parallelForOwner,
// so the split is the one parallelFor makes over [0, n) with that grain, also
// when n does not fit its 32-bit bounds (the grain then grows until it does).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/base/parallel_for.h"

namespace nodra::core::tensor_op {

// Calls body(first, last) (uint64_t bounds) on disjoint ranges covering [0, n).
// grain >= 1.
template <typename Body>
void parallelForElements(const TensorOwner& owner, uint64_t n, uint64_t grain,
                         const Body& body) {
    if (n == 0) return;
    constexpr auto kMaxUnits = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    grain = std::max(grain, (n + kMaxUnits - 1) / kMaxUnits);
    const uint64_t units = (n + grain - 1) / grain;
    parallelForOwner(owner, 0, static_cast<int32_t>(units), 1,
                     [&body, grain, n](int32_t first, int32_t last) {
                         const uint64_t from = static_cast<uint64_t>(first) * grain;
                         const uint64_t to = std::min(static_cast<uint64_t>(last) * grain, n);
                         if (from < to) body(from, to);
                     });
}

}  // namespace nodra::core::tensor_op
