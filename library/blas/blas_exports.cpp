// The two exports of the plug-in nodra_blas, bound by name by the engine
// (util/blas_export_names.h). A module made here is destroyed only here, so its
// memory is allocated and freed by the same library.
#include <new>

#include "blas/openblas_module.h"

#define NODRA_BLAS_EXPORT extern "C" __attribute__((visibility("default")))

// A new module, or null when its memory cannot be had; a failure to create its
// name frees the object and propagates.
NODRA_BLAS_EXPORT nodra::blas::BlasModule* createBlasInstance() {
    return new (std::nothrow) nodra::blas::OpenBlasModule();
}

// Destroys a module made by createBlasInstance; null does nothing.
NODRA_BLAS_EXPORT void destroyBlasInstance(nodra::blas::BlasModule* module) { delete module; }
