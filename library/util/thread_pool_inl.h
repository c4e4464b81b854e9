// The parallel loop template; included at the end of util/thread_pool.h.
#pragma once

#include <algorithm>
#include <cstdint>

#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::Util {

namespace detail {

inline void checkGrain(int32_t grain) {
    if (grain < 1) {
        throw Exceptions::NodraInvalidArgument(
            concatMessage("parallelFor grain must be at least 1, got ", grain, "."));
    }
}

// Chunks of a grain in [begin, end); 0 for an empty or reversed range.
inline int64_t chunkCount(int64_t begin, int64_t end, int64_t grain) {
    return end > begin ? (end - begin - 1 + grain) / grain : 0;
}

}  // namespace detail

template <typename Body>
void parallelFor(ThreadPool& pool, int32_t begin, int32_t end, int32_t grain, const Body& body) {
    detail::checkGrain(grain);
    // 64-bit arithmetic: end - begin spans up to 2^32 - 1 and must not wrap.
    const int64_t first = begin;
    const int64_t last = end;
    const int64_t step = grain;
    const int64_t chunks = detail::chunkCount(first, last, step);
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

template <typename Body>
void parallelFor2D(ThreadPool& pool, int32_t begin0, int32_t end0, int32_t grain0,
                   int32_t begin1, int32_t end1, int32_t grain1, const Body& body) {
    detail::checkGrain(grain0);
    detail::checkGrain(grain1);
    const int64_t first0 = begin0, last0 = end0, first1 = begin1, last1 = end1;
    const int64_t chunks0 = detail::chunkCount(first0, last0, grain0);
    const int64_t chunks1 = detail::chunkCount(first1, last1, grain1);
    const int64_t total = chunks0 * chunks1;  // < 2^64: each factor < 2^32
    const int64_t threads = pool.getThreadNum();

    if (threads <= 1 || total == 1) {
        body(begin0, end0, begin1, end1);
        return;
    }
    if (total <= 0) return;

    int64_t step0 = 0;
    int64_t step1 = 0;
    if (chunks0 >= threads) {
        step0 = grain0 * ((chunks0 + threads - 1) / threads);
        step1 = last1 - first1;
    } else {
        const int64_t per = (total + threads - 1) / threads;
        step1 = per < chunks1 ? per * grain1 : last1 - first1;
        step0 = ((per + chunks1 - 1) / chunks1) * grain0;
    }
    const Body* shared = &body;
    ScopedTaskSet tasks(pool.createTaskSet(false));
    for (int64_t lo0 = first0; lo0 < last0; lo0 += step0) {
        const auto from0 = static_cast<int32_t>(lo0);
        const auto to0 = static_cast<int32_t>(std::min(lo0 + step0, last0));
        for (int64_t lo1 = first1; lo1 < last1; lo1 += step1) {
            const auto from1 = static_cast<int32_t>(lo1);
            const auto to1 = static_cast<int32_t>(std::min(lo1 + step1, last1));
            tasks.add([shared, from0, to0, from1, to1] { (*shared)(from0, to0, from1, to1); });
        }
    }
    tasks.wait();
}

}  // namespace nodra::Util
