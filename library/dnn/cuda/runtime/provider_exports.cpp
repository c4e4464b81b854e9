// The CUDA plug-in's exports that need no device: its provider identity and the
// cache path (it keeps no disk cache). Linked into libnodra_cuda.so, its device
// object and the host-emulation variant.
#include <cstdint>

#include "dnn/cuda/runtime/provider.h"

#define NODRA_CUDA_EXPORT extern "C" __attribute__((visibility("default")))

namespace cuda = nodra::dnn::cuda;

NODRA_CUDA_EXPORT void getAcceleratorProviderName(const char** name) {
    if (name != nullptr) *name = cuda::kProviderName;
}

NODRA_CUDA_EXPORT void getAcceleratorProviderID(int32_t* id) {
    if (id != nullptr) *id = cuda::kProviderId;
}

NODRA_CUDA_EXPORT void getAcceleratorProviderType(int32_t* type) {
    if (type != nullptr) *type = cuda::kProviderType;
}

NODRA_CUDA_EXPORT void setAcceleratorCachePath(const wchar_t*) {}
