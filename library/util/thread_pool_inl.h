// The parallel loop template; included at the end of util/thread_pool.h.
#pragma once

#include <algorithm>
#include <cstdint>

#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::util {

namespace detail {

template <typename Index>
void checkGrain(Index grain) {
    if (grain < 1) {
        throw exceptions::NodraInvalidArgument(
            concatMessage("parallelFor grain must be at least 1, got ", grain, "."));
    }
}

// Chunks of a grain in [begin, end); 0 for an empty or reversed range.
inline int64_t chunkCount(int64_t begin, int64_t end, int64_t grain) {
    return end > begin ? (end - begin - 1 + grain) / grain : 0;
}

// The one-dimensional loop for 32- and 64-bit ranges, in unsigned 64-bit arithmetic:
// the span end - begin is below 2^64, and with two threads or more a task's span
// (ceil(chunks / threads) grains) is at most (span + 2 * grain) / 2, below 2^64 too.
// maxTasks (at least 1), when given, is the task count to aim for in place of the
// pool's thread count (it may exceed it); one thread still runs the loop inline.
template <typename Index, typename Body>
void parallelForRange(ThreadPool& pool, Index begin, Index end, Index grain, const Body& body,
                      uint64_t maxTasks = ~uint64_t{0}) {
    checkGrain(grain);
    if (begin >= end) {
        if (pool.getThreadNum() <= 1) body(begin, end);
        return;
    }
    const uint64_t span = static_cast<uint64_t>(end) - static_cast<uint64_t>(begin);
    const uint64_t step = static_cast<uint64_t>(grain);
    const uint64_t chunks = (span - 1) / step + 1;
    const uint64_t threads = pool.getThreadNum() <= 1   ? 1
                             : maxTasks == ~uint64_t{0} ? pool.getThreadNum()
                                                        : maxTasks;

    if (threads <= 1 || chunks == 1) {
        body(begin, end);
        return;
    }
    // ceil(chunks / threads) without forming chunks + threads - 1, which can wrap.
    const uint64_t perTask = chunks / threads + (chunks % threads != 0 ? 1 : 0);
    // perTask * step covers at most span + step - 1 < 2^64.
    const uint64_t taskSpan = perTask * step;
    const uint64_t taskCount = (span - 1) / taskSpan + 1;
    struct Loop {
        const Body* body;
        uint64_t begin, span, taskSpan;
        static void run(const void* self, uint32_t task) {
            const auto& loop = *static_cast<const Loop*>(self);
            const uint64_t offset = task * loop.taskSpan;
            const uint64_t length = std::min(loop.taskSpan, loop.span - offset);
            (*loop.body)(static_cast<Index>(loop.begin + offset),
                         static_cast<Index>(loop.begin + offset + length));
        }
    };
    const Loop loop{&body, static_cast<uint64_t>(begin), span, taskSpan};
    // taskCount <= threads <= 32 * kPiecesPerThread.
    if (pool.runIndexed(static_cast<uint32_t>(taskCount), &Loop::run, &loop)) return;
    const Body* shared = &body;
    ScopedTaskSet tasks(pool.createTaskSet(false));
    for (uint64_t offset = 0;; offset += taskSpan) {
        const uint64_t length = std::min(taskSpan, span - offset);
        // Both bounds lie in [begin, end], so they fit in Index.
        const auto from = static_cast<Index>(static_cast<uint64_t>(begin) + offset);
        const auto to = static_cast<Index>(static_cast<uint64_t>(begin) + offset + length);
        tasks.add([shared, from, to] { (*shared)(from, to); });
        if (length == span - offset) break;
    }
    tasks.wait();
}

// The two-dimensional loop behind parallelFor2D and parallelFor2DWork. Spans are
// computed in 64 bits, so Index may be int32_t or int64_t (an int64_t span must stay
// below 2^63, which tensor extents do). maxTasks (at least 1) stands in for the
// pool's thread count when it is smaller.
template <typename Index, typename Body>
void parallelFor2DRange(ThreadPool& pool, Index begin0, Index end0, Index grain0, Index begin1,
                        Index end1, Index grain1, const Body& body,
                        uint64_t maxTasks = ~uint64_t{0}) {
    checkGrain(grain0);
    checkGrain(grain1);
    const int64_t first0 = begin0, last0 = end0, first1 = begin1, last1 = end1;
    const auto chunks0 = static_cast<uint64_t>(chunkCount(first0, last0, grain0));
    const auto chunks1 = static_cast<uint64_t>(chunkCount(first1, last1, grain1));
    const uint64_t threads = std::min<uint64_t>(pool.getThreadNum(), maxTasks);

    if (threads <= 1 || (chunks0 == 1 && chunks1 == 1)) {
        body(begin0, end0, begin1, end1);
        return;
    }
    if (chunks0 == 0 || chunks1 == 0) return;

    int64_t step0 = 0;
    int64_t step1 = 0;
    if (chunks0 >= threads) {
        step0 =
            static_cast<int64_t>(grain0) * static_cast<int64_t>((chunks0 + threads - 1) / threads);
        step1 = last1 - first1;
    } else {
        // chunks0 < threads bounds the product below threads * chunks1.
        const uint64_t total = chunks0 * chunks1;
        const uint64_t per = total / threads + (total % threads != 0 ? 1 : 0);
        step1 = per < chunks1 ? static_cast<int64_t>(per) * grain1 : last1 - first1;
        step0 = static_cast<int64_t>((per + chunks1 - 1) / chunks1) * grain0;
    }
    // Tiles are numbered row by row: tile t is row t / tiles1, column t % tiles1.
    const auto tiles0 = static_cast<uint64_t>((last0 - first0 - 1) / step0 + 1);
    const auto tiles1 = static_cast<uint64_t>((last1 - first1 - 1) / step1 + 1);
    struct Loop {
        const Body* body;
        int64_t first0, last0, step0, first1, last1, step1;
        uint64_t tiles1;
        void tile(uint64_t t) const {
            const int64_t lo0 = first0 + static_cast<int64_t>(t / tiles1) * step0;
            const int64_t lo1 = first1 + static_cast<int64_t>(t % tiles1) * step1;
            (*body)(static_cast<Index>(lo0), static_cast<Index>(std::min(lo0 + step0, last0)),
                    static_cast<Index>(lo1), static_cast<Index>(std::min(lo1 + step1, last1)));
        }
        static void run(const void* self, uint32_t task) {
            static_cast<const Loop*>(self)->tile(task);
        }
    };
    const Loop loop{&body, first0, last0, step0, first1, last1, step1, tiles1};
    // Fewer than 2 * threads tiles: far below the fast path's limit.
    const uint64_t count = tiles0 * tiles1;
    if (pool.runIndexed(static_cast<uint32_t>(count), &Loop::run, &loop)) return;
    ScopedTaskSet tasks(pool.createTaskSet(false));
    for (uint64_t t = 0; t < count; ++t) {
        tasks.add([&loop, t] { loop.tile(t); });
    }
    tasks.wait();
}

}  // namespace detail

template <typename Body>
void parallelFor(ThreadPool& pool, int32_t begin, int32_t end, int32_t grain, const Body& body) {
    detail::parallelForRange<int32_t>(pool, begin, end, grain, body);
}

template <typename Body>
void parallelFor(ThreadPool& pool, int64_t begin, int64_t end, int64_t grain, const Body& body) {
    detail::parallelForRange<int64_t>(pool, begin, end, grain, body);
}

template <typename Body>
void parallelForWork(ThreadPool& pool, int64_t begin, int64_t end, int64_t grain, uint64_t unitWork,
                     uint64_t minTaskWork, const Body& body, int64_t perThread) {
    const uint64_t span =
        end > begin ? static_cast<uint64_t>(end) - static_cast<uint64_t>(begin) : 0;
    const uint64_t unit = std::max<uint64_t>(unitWork, 1);
    // Saturated: a product beyond 2^64 is simply large work.
    const uint64_t work = span > ~uint64_t{0} / unit ? ~uint64_t{0} : span * unit;
    const auto pieces = static_cast<uint64_t>(
        jobsForWork(static_cast<int64_t>(pool.getThreadNum()), work, minTaskWork, perThread));
    if (pieces <= 1 && span != 0) {
        detail::checkGrain(grain);
        body(begin, end);
        return;
    }
    detail::parallelForRange<int64_t>(pool, begin, end, grain, body, pieces);
}

template <typename Body>
void parallelFor2D(ThreadPool& pool, int32_t begin0, int32_t end0, int32_t grain0,
                   int32_t begin1, int32_t end1, int32_t grain1, const Body& body) {
    detail::parallelFor2DRange<int32_t>(pool, begin0, end0, grain0, begin1, end1, grain1, body);
}

template <typename Body>
void parallelFor2DWork(ThreadPool& pool, int64_t begin0, int64_t end0, int64_t grain0,
                       int64_t begin1, int64_t end1, int64_t grain1, uint64_t cellWork,
                       uint64_t minTaskWork, const Body& body) {
    detail::checkGrain(grain0);
    detail::checkGrain(grain1);
    const uint64_t span0 =
        end0 > begin0 ? static_cast<uint64_t>(end0) - static_cast<uint64_t>(begin0) : 0;
    const uint64_t span1 =
        end1 > begin1 ? static_cast<uint64_t>(end1) - static_cast<uint64_t>(begin1) : 0;
    if (span0 == 0 || span1 == 0) return;
    // Saturated: a product beyond 2^64 is simply large work.
    const uint64_t unit = std::max<uint64_t>(cellWork, 1);
    const uint64_t cells = span0 > ~uint64_t{0} / span1 ? ~uint64_t{0} : span0 * span1;
    const uint64_t work = cells > ~uint64_t{0} / unit ? ~uint64_t{0} : cells * unit;
    const auto tasks = static_cast<uint64_t>(
        tasksForWork(static_cast<int64_t>(pool.getThreadNum()), work, minTaskWork));
    if (tasks <= 1) {
        body(begin0, end0, begin1, end1);
        return;
    }
    detail::parallelFor2DRange<int64_t>(pool, begin0, end0, grain0, begin1, end1, grain1, body,
                                        tasks);
}

}  // namespace nodra::util
