// The chunked parallel loop of the tensor operations: util::parallelFor on the
// thread pool of the output tensor's kernel context.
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

}  // namespace nodra::core
