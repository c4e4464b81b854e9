// The chunked parallel loops of the tensor operations: util::parallelFor and
// util::parallelForWork on the thread pool of the output tensor's kernel context,
// and one run of a range per thread (parallelForElementsByThread).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/base/tensor.h"
#include "util/thread_pool.h"

namespace nodra::core {

// The pool is held for the loop. Without a pool (tensors of makeEmptyTensor, or an
// instance already gone) the range runs on the calling thread.
template <typename Body>
void parallelForOwner(const TensorOwner& owner, int32_t begin, int32_t end, int32_t grain,
                      const Body& body) {
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(owner);
    if (!pool) {
        if (begin < end) {
            body(begin, end);
        }
        return;
    }
    util::parallelFor(*pool, begin, end, grain, body);
}

// util::parallelForWork on the pool of the owner's kernel context: indexes of
// unitWork units each, tasks of at least minTaskWork units (at most perThread a
// thread), so a small range stays on the calling thread. Without a pool the range
// runs on the calling thread.
template <typename Body>
void parallelForOwnerWork(const TensorOwner& owner, int64_t begin, int64_t end, int64_t grain,
                          uint64_t unitWork, uint64_t minTaskWork, const Body& body,
                          int64_t perThread = util::kPiecesPerThread) {
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(owner);
    if (!pool) {
        if (begin < end) {
            body(begin, end);
        }
        return;
    }
    util::parallelForWork(*pool, begin, end, grain, unitWork, minTaskWork, body, perThread);
}

// The bounds of a loop by thread shares over a map that the layer before wrote by
// the same shares of its planes (the squeeze-excite scale and average, a global
// pooling): at least kByThreadShareElements a share, so that a share outweighs the
// loop's start, and at most kByThreadShareMostElements a thread, half a core's 1 MiB
// L2, while a share still stays in that thread's caches; larger maps keep the loops'
// grains by work. Case: efficientnet_b0's 32x112x112, 96x56x56 and 144x56x56 maps by
// share on 4 threads (bench/models; bench/notes/models.md).
constexpr uint64_t kByThreadShareElements = 8192;
constexpr uint64_t kByThreadShareMostElements = 131072;

// Calls body(first, last) on [0, n) cut into one run per thread, at least minPerTask
// elements each, with each thread first taking its own (the t-th run; see
// util::ThreadPool::runIndexed): for loops over a map that the layer before wrote by
// the same shares of its planes, which each thread then reads from its own caches.
// Fewer than two runs' worth, or a pool already looping, runs on the calling thread.
template <typename Body>
void parallelForElementsByThread(const TensorOwner& owner, uint64_t n, uint64_t minPerTask,
                                 const Body& body) {
    if (n == 0) return;
    const std::shared_ptr<util::ThreadPool> pool = lockThreadPool(owner);
    const uint64_t threads = pool ? static_cast<uint64_t>(pool->getThreadNum()) : 1;
    const uint64_t tasks = std::min(threads, n / std::max<uint64_t>(minPerTask, 1));
    if (tasks <= 1) {
        body(uint64_t{0}, n);
        return;
    }
    struct Loop {
        const Body* body;
        uint64_t n, tasks;
        static void run(const void* self, uint32_t task) {
            const auto& loop = *static_cast<const Loop*>(self);
            // Runs of n / tasks elements, the first n % tasks one longer.
            const uint64_t base = loop.n / loop.tasks, extra = loop.n % loop.tasks;
            const uint64_t first = task * base + std::min<uint64_t>(task, extra);
            (*loop.body)(first, first + base + (task < extra ? 1 : 0));
        }
    };
    const Loop loop{&body, n, tasks};
    if (!pool->runIndexed(static_cast<uint32_t>(tasks), &Loop::run, &loop, true)) {
        body(uint64_t{0}, n);
    }
}

// A loop whose output p reads plane p (`plane` elements) of a map that the layer before
// wrote by thread shares of its planes: a global pooling, a reduction over a map's last
// two axes. Within the by-thread bounds on several threads it calls body(first, last)
// over [0, planes) by thread shares (parallelForElementsByThread, at least
// kByThreadShareElements a share) and returns true; otherwise it calls nothing and
// returns false, and the caller keeps its own split.
template <typename Body>
bool parallelForPlanesByThread(const TensorOwner& owner, uint64_t planes, uint64_t plane,
                               const Body& body) {
    if (plane == 0 || planes == 0) return false;
    const std::shared_ptr<util::ThreadPool> pool = lockThreadPool(owner);
    const uint64_t threads = pool ? static_cast<uint64_t>(pool->getThreadNum()) : 1;
    if (threads <= 1 || planes > threads * (kByThreadShareMostElements / plane)) return false;
    parallelForElementsByThread(owner, planes, (kByThreadShareElements + plane - 1) / plane, body);
    return true;
}

}  // namespace nodra::core
