// The chunked parallel loops of the tensor operations: util::parallelFor and
// util::parallelForWork on the thread pool of the output tensor's kernel context.
#pragma once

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
// unitWork units each, tasks of at least minTaskWork units, so a small range stays
// on the calling thread. Without a pool the range runs on the calling thread.
template <typename Body>
void parallelForOwnerWork(const TensorOwner& owner, int64_t begin, int64_t end, int64_t grain,
                          uint64_t unitWork, uint64_t minTaskWork, const Body& body) {
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(owner);
    if (!pool) {
        if (begin < end) {
            body(begin, end);
        }
        return;
    }
    util::parallelForWork(*pool, begin, end, grain, unitWork, minTaskWork, body);
}

}  // namespace nodra::core
