// The C exports of the device object libnodra_cuda_device.so that need the devices,
// each a thin shell over runtime/plugin.h (runtime/provider_exports.cpp has the other
// four; nodra_cuda.map the nine names). The plug-in offers no
// graphics-interop factory and no releaseResources.
#include <cstdint>

#include "dnn/cuda/runtime/plugin.h"

#define NODRA_CUDA_EXPORT extern "C" __attribute__((visibility("default")))

namespace cuda = nodra::dnn::cuda;
using nodra::dnn::_DnnAcceleratorSpec;
using nodra::dnn::DnnAcceleratorModule;

NODRA_CUDA_EXPORT DnnAcceleratorModule* createDnnAcceleratorInstance(const char* key) {
    return cuda::createModule(key);
}

NODRA_CUDA_EXPORT void destroyDnnAcceleratorInstance(DnnAcceleratorModule* module) {
    cuda::destroyModule(module);
}

NODRA_CUDA_EXPORT void getAcceleratorCount(int32_t* count) {
    if (count != nullptr) *count = cuda::acceleratorCount();
}

// The index is taken by its low 16 bits (65536 reads as 0, 32768 as negative).
NODRA_CUDA_EXPORT void getAcceleratorSpec(_DnnAcceleratorSpec* spec, int32_t index) {
    if (spec != nullptr) cuda::acceleratorSpec(spec, index);
}

// Failures leave as exceptions, never as error text.
NODRA_CUDA_EXPORT void checkAcceleratorError(const char** errorText) {
    if (errorText != nullptr) *errorText = nullptr;
}
