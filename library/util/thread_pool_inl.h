// The parallel loop template; included at the end of util/thread_pool.h.
#pragma once

#include <algorithm>
#include <cstdint>

#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::Util {

template <typename Body>
void parallelFor(ThreadPool& pool, int32_t begin, int32_t end, int32_t grain, const Body& body) {
    if (grain < 1) {
        throw Exceptions::NodraInvalidArgument(
            concatMessage("parallelFor grain must be at least 1, got ", grain, "."));
    }
    // 64-bit arithmetic: end - begin spans up to 2^32 - 1 and must not wrap.
    const int64_t first = begin;
    const int64_t last = end;
    const int64_t step = grain;
    const int64_t chunks = last > first ? (last - first - 1 + step) / step : 0;
    const int64_t threads = pool.getThreadNum();

    if (threads <= 1 || chunks == 1) {
        body(begin, end);
        return;
    }
    if (chunks <= 0) return;

    const int64_t span = step * ((chunks + threads - 1) / threads);
    const Body* shared = &body;
    ScopedTaskSet tasks(pool.createTaskSet(false));
    for (int64_t lo = first; lo < last; lo += span) {
        // Both bounds lie in [begin, end], so they fit in int32.
        const auto from = static_cast<int32_t>(lo);
        const auto to = static_cast<int32_t>(std::min(lo + span, last));
        tasks.add([shared, from, to] { (*shared)(from, to); });
    }
    tasks.wait();
}

}  // namespace nodra::Util
