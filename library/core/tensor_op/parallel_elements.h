// Element ranges of any 64-bit length on the output tensor's thread pool: the
// range is cut into whole grains and the grains are spread with parallelForOwner,
// so the split is the one parallelFor makes over [0, n) with that grain, also
// when n does not fit its 32-bit bounds (the grain then grows until it does).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/base/parallel_for.h"
#include "util/thread_pool.h"

namespace nodra::core::tensor_op {

// Calls body(first, last) (uint64_t bounds) on disjoint ranges covering [0, n).
// grain >= 1. With unitWork != 0 each unit stands for that many elements read and
// written, and the range is split only into tasks of at least minTaskWork elements
// each (kMinTaskElements, or kMinTaskCopyElements for plain copies of runs): a loop
// below two such tasks runs on the calling thread without waking the pool.
// unitWork 0 leaves the split to the grain alone.
template <typename Body>
void parallelForElements(const TensorOwner& owner, uint64_t n, uint64_t grain, const Body& body,
                         uint64_t unitWork = 0, uint64_t minTaskWork = util::kMinTaskElements) {
    if (n == 0) return;
    constexpr auto kMaxUnits = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    grain = std::max(grain, (n + kMaxUnits - 1) / kMaxUnits);
    if (unitWork != 0) {
        const std::shared_ptr<util::ThreadPool> pool = lockThreadPool(owner);
        const int64_t threads = pool ? static_cast<int64_t>(pool->getThreadNum()) : 1;
        const uint64_t work = n > ~uint64_t{0} / unitWork ? ~uint64_t{0} : n * unitWork;
        const auto tasks = static_cast<uint64_t>(util::tasksForWork(threads, work, minTaskWork));
        if (tasks <= 1) {
            body(uint64_t{0}, n);
            return;
        }
        // At most `tasks` grains, so at most that many tasks.
        grain = std::max(grain, (n + tasks - 1) / tasks);
    }
    const uint64_t units = (n + grain - 1) / grain;
    parallelForOwner(owner, 0, static_cast<int32_t>(units), 1,
                     [&body, grain, n](int32_t first, int32_t last) {
                         const uint64_t from = static_cast<uint64_t>(first) * grain;
                         const uint64_t to = std::min(static_cast<uint64_t>(last) * grain, n);
                         if (from < to) body(from, to);
                     });
}

// parallelForElementsByThread (core/base/parallel_for.h) under this namespace too.
using core::parallelForElementsByThread;

}  // namespace nodra::core::tensor_op
