// The engine instance behind one network handle: the thread pool, the built-in
// BLAS module, the host-memory planner and the backend the network was created on
// (the BLAS plug-in's module or an accelerator module, each in its wrapper). Blobs,
// views, layers and graphs hold a weak reference to it; an expired reference counts
// as an instance without data, accelerator or memory planner.
#pragma once

#include <cstdint>
#include <memory>

#include "core/base/kernel_context.h"
#include "runtime/blas_module_wrapper.h"
#include "runtime/dnn_accelerator_wrapper.h"
#include "util/dsa_memory_manager.h"
#include "util/thread_pool.h"

namespace nodra {

namespace blas {
class SimdBlasModule;
}

class NodraInstance {
public:
    // Creates the thread pool on the calling thread (which gets flush-to-zero and
    // denormals-are-zero) with the given thread count (0: hardware count; above 32
    // raises NodraInvalidArgument "Unexpected thread num.").
    explicit NodraInstance(uint32_t threadNum = 1);
    virtual ~NodraInstance();

    virtual std::weak_ptr<util::ThreadPool> getThreadPool() { return threadPool_; }
    // The BLAS plug-in's module held by the wrapper; empty without a wrapper.
    virtual std::weak_ptr<blas::BlasModule> getBlasModuleWrapper();
    // The built-in BLAS module, made on this instance's pool; never empty.
    virtual std::shared_ptr<blas::SimdBlasModule> getSimdBlasModule() const {
        return simdBlasModule_;
    }

    // Installs (or, with null, removes) the BLAS plug-in's module wrapper.
    void setBlasModuleWrapper(std::shared_ptr<BlasModuleWrapper> wrapper);
    void setUseBlasModule(bool use) { useBlasModule_ = use; }
    // Products go to the plug-in's module: the switch is on and a wrapper is there.
    bool usesBlasModule() const { return useBlasModule_ && blasModuleWrapper_ != nullptr; }

    // The host-memory planner of the conversion buffers; never null, valid as long
    // as the instance lives.
    util::memory_manager::DSAMemoryManager* getMemoryManager() { return memoryManager_.get(); }

    // The accelerator module of the wrapper; empty without a wrapper.
    virtual std::weak_ptr<dnn::DnnAcceleratorModule> getAcceleratorWrapper();
    // Installs (or, with null, removes) the accelerator wrapper; the use-accelerator
    // switch follows. Removing it releases the module (unless someone else holds it).
    void setAcceleratorWrapper(std::shared_ptr<DnnAcceleratorWrapper> wrapper);
    // The switch is on and a wrapper is installed.
    bool usesAccelerator() const { return useAccelerator_ != 0 && acceleratorWrapper_; }
    // Former name of usesAccelerator.
    bool useAccelerator() const { return usesAccelerator(); }
    // The accelerator is in use and stores float16 (flag bit 2 of its device record).
    bool isAcceleratorFp16();
    // The provider id the accelerator plug-in reported when the environments were
    // listed (2 CUDA, 6 Vulkan); 0 for the CPU and BLAS environments.
    int32_t acceleratorProviderId() const { return acceleratorProviderId_; }
    void setAcceleratorProviderId(int32_t id) { acceleratorProviderId_ = id; }

    // Set by the host: new input data goes to the accelerator at once.
    uint8_t getDnnPreloadFlag() const { return dnnPreloadFlag_; }
    void setDnnPreloadFlag(uint8_t flag) { dnnPreloadFlag_ = flag; }

    // Asked after an accelerator error in a layer; false lets the layer fall back to
    // the CPU instead of raising.
    virtual bool isDnnErrorFatal() { return false; }
    virtual bool isDnnUnsupportedFatal() { return false; }

private:
    std::shared_ptr<util::ThreadPool> threadPool_;
    std::shared_ptr<blas::SimdBlasModule> simdBlasModule_;
    std::shared_ptr<BlasModuleWrapper> blasModuleWrapper_;
    bool useBlasModule_ = false;
    std::shared_ptr<util::memory_manager::DSAMemoryManager> memoryManager_;
    uint8_t useAccelerator_ = 0;
    uint8_t dnnPreloadFlag_ = 0;
    int32_t acceleratorProviderId_ = 0;
    std::shared_ptr<DnnAcceleratorWrapper> acceleratorWrapper_;
};

// The narrow context kernels and tensor operations run with: the instance's thread
// pool, its built-in BLAS module and, when the instance uses it, the BLAS plug-in's
// module. A gone instance gives the empty context (calling thread, no module).
core::KernelContext kernelContextOf(const std::weak_ptr<NodraInstance>& ref);

// The pool of the referenced instance for the length of one computation. The
// instance is held only while the pool is fetched; empty when the instance (or
// its pool) is gone, in which case callers run on the calling thread.
inline std::shared_ptr<util::ThreadPool> lockThreadPool(const std::weak_ptr<NodraInstance>& ref) {
    std::shared_ptr<NodraInstance> instance = ref.lock();
    return instance ? instance->getThreadPool().lock() : nullptr;
}

}  // namespace nodra
