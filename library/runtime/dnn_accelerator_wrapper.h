// The instance's hold on an accelerator module. The module is created by a plug-in
// export and owned here (its shared pointer's deleter hands it back to the plug-in's
// destroyDnnAcceleratorInstance); blobs, views and layers reach it only through a
// weak reference (NodraInstance::getAcceleratorWrapper), locked afresh for every use.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "dnn/dnn_accelerator_module.h"

namespace nodra {

class DnnAcceleratorWrapper {
public:
    // Memory-mode bit passed to the module's setMemoryMode.
    static constexpr uint32_t kModuleMemoryModeBit = 8;

    // Takes the module over and passes it the network's profile flag and bit 3 of its
    // memory mode.
    explicit DnnAcceleratorWrapper(std::shared_ptr<dnn::DnnAcceleratorModule> module,
                                   bool profileMode = false, uint32_t memoryMode = 0)
        : module_(std::move(module)) {
        if (module_) {
            module_->setProfileMode(profileMode);
            module_->setMemoryMode((memoryMode & kModuleMemoryModeBit) != 0);
        }
    }
    virtual ~DnnAcceleratorWrapper() = default;

    std::weak_ptr<dnn::DnnAcceleratorModule> getModule() const { return module_; }

private:
    std::shared_ptr<dnn::DnnAcceleratorModule> module_;
};

}  // namespace nodra
