// The built BLAS plug-in nodra_blas for tests that compare an engine instance with
// and without it. A test target that uses it gets the plug-in's path as
// NODRA_BLAS_PLUGIN_PATH from its .cmake file (see tests/blas/plugin.cmake); without
// it, or when the plug-in cannot be loaded, the helper answers empty and the test
// skips. The library stays loaded until the process ends, as the engine keeps it.
#pragma once

#include <dlfcn.h>

#include <memory>

#include "runtime/blas_module_wrapper.h"
#include "runtime/nodra_instance.h"
#include "core/simd/blas_module.h"
#include "util/blas_export_names.h"

namespace nodra::test {

// A module made by the plug-in's createBlasInstance, handed back to its
// destroyBlasInstance when the last reference goes; empty when unavailable.
inline std::shared_ptr<blas::BlasModule> loadBlasPluginModule() {
#ifdef NODRA_BLAS_PLUGIN_PATH
    using CreateFn = blas::BlasModule* (*)();
    using DestroyFn = void (*)(blas::BlasModule*);
    static void* const library = dlopen(NODRA_BLAS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto create = reinterpret_cast<CreateFn>(dlsym(library, util::kCreateBlasInstanceName));
    auto destroy = reinterpret_cast<DestroyFn>(dlsym(library, util::kDestroyBlasInstanceName));
    if (create == nullptr || destroy == nullptr) return nullptr;
    blas::BlasModule* module = create();
    if (module == nullptr) return nullptr;
    return std::shared_ptr<blas::BlasModule>(module, destroy);
#else
    return nullptr;
#endif
}

// A CPU instance that uses the module for its products, as one created for the
// "CPU-" BLAS environment does.
inline std::shared_ptr<NodraInstance> makeInstanceWithBlas(std::shared_ptr<blas::BlasModule> module,
                                                           uint32_t threads = 1) {
    auto instance = std::make_shared<NodraInstance>(threads);
    instance->setBlasModuleWrapper(std::make_shared<BlasModuleWrapper>(std::move(module)));
    instance->setUseBlasModule(true);
    return instance;
}

}  // namespace nodra::test
