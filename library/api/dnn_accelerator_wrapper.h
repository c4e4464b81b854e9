// The instance's hold on an accelerator module. The module is created by a plug-in
// export and owned here; blobs, views and layers reach it only through a weak
// reference (NodraInstance::getAcceleratorWrapper), locked afresh for every use.
#pragma once

#include <memory>
#include <utility>

#include "dnn/dnn_accelerator_module.h"

namespace nodra {

class DnnAcceleratorWrapper {
public:
    explicit DnnAcceleratorWrapper(std::shared_ptr<dnn::DnnAcceleratorModule> module)
        : module_(std::move(module)) {}
    virtual ~DnnAcceleratorWrapper() = default;

    std::weak_ptr<dnn::DnnAcceleratorModule> getModule() const { return module_; }

private:
    std::shared_ptr<dnn::DnnAcceleratorModule> module_;
};

}  // namespace nodra
