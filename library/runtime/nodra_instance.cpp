/*
 * Assembles the engine parts of one network handle and hands out its backends as weak references
 * taken from the installed wrappers. Without a wrapper the reference is empty, which callers see
 * as a failed lock. kernelContextOf turns an instance into the set of modules a computation runs
 * with.
 */
#include "runtime/nodra_instance.h"

#include "core/simd/simd_blas_module.h"

namespace nodra {

NodraInstance::NodraInstance(uint32_t threadNum)
    : threadPool_(std::make_shared<util::ThreadPool>(false)),
      memoryManager_(std::make_shared<util::memory_manager::DSAMemoryManager>()) {
    threadPool_->setThreadNum(threadNum);
    // Made last because it takes the pool, which has its thread count by then.
    simdBlasModule_ = std::make_shared<blas::SimdBlasModule>(threadPool_);
}

std::weak_ptr<blas::BlasModule> NodraInstance::getBlasModuleWrapper() {
    if (!blasModuleWrapper_) return {};
    return blasModuleWrapper_->getModule();
}

void NodraInstance::setBlasModuleWrapper(std::shared_ptr<BlasModuleWrapper> wrapper) {
    blasModuleWrapper_ = std::move(wrapper);
}

std::weak_ptr<dnn::DnnAcceleratorModule> NodraInstance::getAcceleratorWrapper() {
    if (!acceleratorWrapper_) return {};
    return acceleratorWrapper_->getModule();
}

void NodraInstance::setAcceleratorWrapper(std::shared_ptr<DnnAcceleratorWrapper> wrapper) {
    acceleratorWrapper_ = std::move(wrapper);
    useAccelerator_ = acceleratorWrapper_ ? 1 : 0;
}

bool NodraInstance::isAcceleratorFp16() {
    if (!usesAccelerator()) return false;
    // The strong reference keeps the module alive while its spec is read.
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getAcceleratorWrapper().lock();
    if (!module) return false;
    std::shared_ptr<dnn::_DnnAcceleratorSpec> spec = module->getDeviceSpec().lock();
    return spec && (spec->flags & dnn::kDnnSpecFlagFp16) != 0;
}

NodraInstance::~NodraInstance() = default;

core::KernelContext kernelContextOf(const std::weak_ptr<NodraInstance>& ref) {
    std::shared_ptr<NodraInstance> instance = ref.lock();
    if (!instance) return core::KernelContext();
    std::weak_ptr<blas::BlasModule> plugin;
    // With the switch off the reference stays empty even when a wrapper is installed.
    if (instance->usesBlasModule()) plugin = instance->getBlasModuleWrapper();
    return core::KernelContext(instance->getThreadPool(), instance->getSimdBlasModule(), plugin);
}

}  // namespace nodra
