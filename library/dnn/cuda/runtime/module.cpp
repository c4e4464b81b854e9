// Construction, release and the infrastructure answers of the CUDA module.
#include "dnn/cuda/runtime/module.h"

#include <utility>

#include "dnn/cuda/runtime/error.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

DeviceScope::DeviceScope(DeviceApi& api, int device) : api_(api), device_(device) {
    if (api_.getDevice(&previous_) != kCudaSuccess) previous_ = -1;
    checkCudaError(api_, api_.setDevice(device_));
}

DeviceScope::~DeviceScope() {
    if (previous_ >= 0 && previous_ != device_) api_.setDevice(previous_);
}

int LibraryHandle::reset() {
    if (object_ == 0) return 0;
    const LibraryObject object = std::exchange(object_, 0);
    return (api_.*destroy_)(object);
}

template <typename T>
CudaModule<T>::CudaModule(DeviceApi& api, std::weak_ptr<CudaResource> registry,
                          std::shared_ptr<_DnnAcceleratorSpec> spec, int16_t device)
    : CudaModuleBase(std::move(spec)),
      api_(api),
      registry_(std::move(registry)),
      device_(device),
      cudnn_(api, &DeviceApi::cudnnDestroyHandle),
      cublas_(api, &DeviceApi::cublasDestroyHandle),
      cublasLt_(api, &DeviceApi::cublasLtDestroyHandle) {
    const DeviceScope scope(api_, device_);
    api_.getDeviceProperties(&properties_, device_);
    warpSize_ = properties_.warpSize;
    integrated_ = properties_.integrated;
    halfTensorCores_ = sizeof(T) == 2 && properties_.major >= 7;
    smallMemoryMapping_ = properties_.canMapHostMemory && properties_.major >= 7;
    if (integrated_) {
        unsigned flags = 0;
        if (api_.getDeviceFlags(&flags) == kCudaSuccess && (flags & kCudaDeviceMapHost) == 0)
            api_.setDeviceFlags(kCudaDeviceMapHost);
    }
    checkCudnnError(api_, api_.cudnnCreateHandle(cudnn_.out()));
    checkCublasError(api_.cublasCreateHandle(cublas_.out()));
    checkCublasError(api_.cublasLtCreateHandle(cublasLt_.out()));
}

template <typename T>
CudaModule<T>::~CudaModule() {
    release();
}

template <typename T>
void CudaModule<T>::release() {
    releaseAllActivationArgs();
    const bool holdsDevice =
        cudnn_.get() != 0 || cublas_.get() != 0 || cublasLt_.get() != 0 || workspace_ != nullptr;
    if (!holdsDevice) return;
    try {
        const DeviceScope scope(api_, device_);
        cudnn_.reset();
        cublas_.reset();
        cublasLt_.reset();
        if (workspace_ != nullptr) api_.free(std::exchange(workspace_, nullptr));
    } catch (const NodraDnnError&) {
        // The device cannot be selected: the objects are given up.
        cudnn_.abandon();
        cublas_.abandon();
        cublasLt_.abandon();
        workspace_ = nullptr;
    }
}

template <typename T>
intptr_t CudaModule<T>::getBufferHandle(int type) {
    if (type != 0) throw NodraInternalLogicError("Unexpected buffer type.");
    return 0;
}

template <typename T>
intptr_t CudaModule<T>::getMemoryHandle(int type) {
    if (type != 0) throw NodraInternalLogicError("Unexpected buffer type.");
    return 0;
}

namespace {
[[noreturn]] void noMemories() { throw NodraDnnError("The CUDA module has no device memories."); }
}  // namespace

template <typename T>
DnnBufferRef CudaModule<T>::createBuffer(size_t) {
    noMemories();
}
template <typename T>
void CudaModule<T>::destroyBuffer(DnnBufferRef) {
    throw NodraInternalLogicError("Buffer is already destroyed.");
}
template <typename T>
DnnMemoryRef CudaModule<T>::createMemory(DnnBufferRef, DimXYZW, size_t) {
    noMemories();
}
template <typename T>
int32_t CudaModule<T>::queryMemoryHandle(DnnBufferRef) {
    throw NodraInternalLogicError("Buffer is already destroyed.");
}
template <typename T>
void CudaModule<T>::destroyMemory(DnnMemoryRef) {
    throw NodraInternalLogicError("Memory is already destroyed.");
}
template <typename T>
void CudaModule<T>::uploadMemory(DnnMemoryRef, const float*, size_t) {
    throw NodraInternalLogicError("Memory is already destroyed.");
}
template <typename T>
void CudaModule<T>::downloadMemory(float*, DnnMemoryRef, size_t) {
    throw NodraInternalLogicError("Memory is already destroyed.");
}
template <typename T>
void CudaModule<T>::transferMemory(DnnMemoryRef, DnnMemoryRef, size_t) {
    throw NodraInternalLogicError("Memory is already destroyed.");
}
template <typename T>
DimXYZW CudaModule<T>::getMemoryShape(DnnMemoryRef) {
    throw NodraInternalLogicError("Memory is already destroyed.");
}
template <typename T>
void CudaModule<T>::destroyHandle(DnnHandleRef) {
    throw NodraInternalLogicError("Handle is already destroyed.");
}

template class CudaModule<float>;
template class CudaModule<CudaHalf>;

}  // namespace nodra::dnn::cuda
