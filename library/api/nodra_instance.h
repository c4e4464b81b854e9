// The engine instance behind one network handle. Blobs, views, layers and graphs
// hold a weak reference to it. Minimal for now; the engine-instance work
// completes it (BLAS module, accelerator wrapper, memory planner).
#pragma once

#include <memory>

#include "util/thread_pool.h"

namespace nodra {

namespace blas {
class SimdBlasModule;
}

class NodraInstance {
public:
    // Creates the thread pool on the calling thread (which gets flush-to-zero and
    // denormals-are-zero) with the given thread count (0: hardware count).
    explicit NodraInstance(uint32_t threadNum = 1);
    virtual ~NodraInstance();

    virtual std::weak_ptr<Util::ThreadPool> getThreadPool() { return threadPool_; }
    // The built-in BLAS module, made on this instance's pool; never empty.
    std::shared_ptr<blas::SimdBlasModule> getSimdBlasModule() const { return simdBlasModule_; }

private:
    std::shared_ptr<Util::ThreadPool> threadPool_;
    std::shared_ptr<blas::SimdBlasModule> simdBlasModule_;
};

// The pool of the referenced instance for the length of one computation. The
// instance is held only while the pool is fetched; empty when the instance (or
// its pool) is gone, in which case callers run on the calling thread.
inline std::shared_ptr<Util::ThreadPool> lockThreadPool(const std::weak_ptr<NodraInstance>& ref) {
    std::shared_ptr<NodraInstance> instance = ref.lock();
    return instance ? instance->getThreadPool().lock() : nullptr;
}

}  // namespace nodra
