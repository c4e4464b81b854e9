// The instance's hold on the BLAS plug-in's module. The module is made by the
// plug-in's createBlasInstance and owned here; whoever builds the wrapper gives
// the shared pointer a deleter that hands the module back to the plug-in's
// destroyBlasInstance. Tensor operations reach it only through a weak reference
// (NodraInstance::getBlasModuleWrapper), locked afresh for every use.
#pragma once

#include <memory>
#include <utility>

#include "core/simd/blas_module.h"

namespace nodra {

class BlasModuleWrapper {
public:
    explicit BlasModuleWrapper(std::shared_ptr<blas::BlasModule> module)
        : module_(std::move(module)) {}
    virtual ~BlasModuleWrapper() = default;

    std::weak_ptr<blas::BlasModule> getModule() const { return module_; }

private:
    std::shared_ptr<blas::BlasModule> module_;
};

}  // namespace nodra
