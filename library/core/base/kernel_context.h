// What a kernel or a tensor operation may use of the engine instance that runs it:
// the thread pool, the built-in BLAS module and, when the instance sends products to
// the BLAS plug-in, the plug-in's module. Kernels never see the instance itself.
//
// Every reference is weak and locked only for the moment it is used: a context whose
// instance is gone (or a default context) runs on the calling thread and has no BLAS
// module.
#pragma once

#include <memory>
#include <utility>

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

    // Any engine object with a kernelContextOf overload found by argument-dependent
    // lookup (the runtime declares one for references to its instance) converts
    // implicitly, so callers holding the instance pass it where a context is asked.
    template <typename Source,
              typename = decltype(kernelContextOf(std::declval<const Source&>()))>
    KernelContext(const Source& source) : KernelContext(kernelContextOf(source)) {}

    void reset() { *this = KernelContext(); }

    // True once the pool it refers to is gone (always for a default context).
    bool expired() const { return pool_.expired(); }
    // Both contexts refer to the same pool and BLAS modules.
    bool sameAs(const KernelContext& other) const {
        return sameTarget(pool_, other.pool_) && sameTarget(builtinBlas_, other.builtinBlas_) &&
               sameTarget(pluginBlas_, other.pluginBlas_);
    }

    std::shared_ptr<util::ThreadPool> threadPool() const { return pool_.lock(); }
    std::shared_ptr<blas::SimdBlasModule> builtinBlas() const { return builtinBlas_.lock(); }
    // Empty unless the instance sends products to the BLAS plug-in.
    std::shared_ptr<blas::BlasModule> pluginBlas() const { return pluginBlas_.lock(); }

private:
    template <typename T>
    static bool sameTarget(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    }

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
