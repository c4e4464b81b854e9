// The engine instance behind one network handle. Blobs, views, layers and graphs
// hold a weak reference to it. Minimal for now; the engine-instance work
// completes it (BLAS module, accelerator wrapper, memory planner).
#pragma once

#include <memory>

#include "util/thread_pool.h"

namespace nodra {

class NodraInstance {
public:
    // Creates the thread pool on the calling thread (which gets flush-to-zero and
    // denormals-are-zero) with the given thread count (0: hardware count).
    explicit NodraInstance(uint32_t threadNum = 1);
    virtual ~NodraInstance();

    virtual std::weak_ptr<Util::ThreadPool> getThreadPool() { return threadPool_; }

private:
    std::shared_ptr<Util::ThreadPool> threadPool_;
};

}  // namespace nodra
