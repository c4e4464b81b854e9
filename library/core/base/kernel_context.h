// What a kernel or a tensor operation may use of the engine instance that runs it:
// the thread pool, the built-in BLAS module and, when the instance sends products to
// the BLAS plug-in, the plug-in's module. Kernels never see the instance itself.
//
// Every reference is weak and locked only for the moment it is used: a context whose
// instance is gone (or a default context) runs on the calling thread and has no BLAS
// module.
#pragma once

#include <memory>

#include "util/thread_pool.h"

namespace nodra::blas {
class BlasModule;
class SimdBlasModule;
}  // namespace nodra::blas

namespace nodra::core {

class KernelContext {
public:
    KernelContext() = default;
    KernelContext(std::weak_ptr<util::ThreadPool> pool,
                  std::weak_ptr<blas::SimdBlasModule> builtinBlas,
                  std::weak_ptr<blas::BlasModule> pluginBlas)
        : pool_(std::move(pool)),
          builtinBlas_(std::move(builtinBlas)),
          pluginBlas_(std::move(pluginBlas)) {}

    void reset() { *this = KernelContext(); }

    std::shared_ptr<util::ThreadPool> threadPool() const { return pool_.lock(); }
    std::shared_ptr<blas::SimdBlasModule> builtinBlas() const { return builtinBlas_.lock(); }
    // Empty unless the instance sends products to the BLAS plug-in.
    std::shared_ptr<blas::BlasModule> pluginBlas() const { return pluginBlas_.lock(); }

private:
    std::weak_ptr<util::ThreadPool> pool_;
    std::weak_ptr<blas::SimdBlasModule> builtinBlas_;
    std::weak_ptr<blas::BlasModule> pluginBlas_;
};

// The pool for the length of one computation; empty when the instance (or its pool)
// is gone, in which case callers run on the calling thread.
inline std::shared_ptr<util::ThreadPool> lockThreadPool(const KernelContext& context) {
    return context.threadPool();
}

}  // namespace nodra::core
