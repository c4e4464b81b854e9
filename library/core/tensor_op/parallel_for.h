// The chunked parallel loop of the tensor operations: Util::parallelFor on the
// thread pool of the engine instance that owns the output tensor.
#pragma once

#include <cstdint>
#include <memory>

#include "api/nodra_instance.h"
#include "core/tensor_op/tensor.h"
#include "util/thread_pool.h"

namespace nodra::core::tensor_op {

// The instance is held only while its pool is fetched; the pool is held for the
// loop. Without a live owner (tensors of makeEmptyTensor, or an instance already
// gone) the range runs on the calling thread.
template <typename Body>
void parallelForOwner(const TensorOwner& owner, int32_t begin, int32_t end, int32_t grain,
                      const Body& body) {
    std::shared_ptr<Util::ThreadPool> pool = lockThreadPool(owner);
    if (!pool) {
        if (begin < end) {
            body(begin, end);
        }
        return;
    }
    Util::parallelFor(*pool, begin, end, grain, body);
}

}  // namespace nodra::core::tensor_op
