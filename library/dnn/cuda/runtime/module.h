// The CUDA accelerator module: one object per engine environment, bound to one
// device and one element type (CudaModule<float> or CudaModule<CudaHalf>). It owns
// one cuDNN, one cuBLAS and one cuBLASLt handle and the shared workspace, answers
// the engine's infrastructure queries and brackets each graph run.
//
// Device selection: every operation that reaches the device makes the module's
// device current for its duration and restores the caller's (DeviceScope), so
// modules on different devices used from one thread each stay on their own.
//
// This module has no device memories and no operator handles yet: it refuses every
// memory (canAllocateMemory false) and every operator (the interface's defaults),
// and the engine computes those layers on the CPU.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/resource.h"
#include "dnn/dnn_accelerator_module_impl.h"

namespace nodra::dnn::cuda {

// The half-precision element of the FP16 module: an IEEE binary16 bit pattern.
struct CudaHalf {
    uint16_t bits;
};

// Makes `device` current while it lives (cudaSetDevice, also when it is current
// already; a failure throws as checkCudaError) and makes the caller's device current
// again when it goes.
class DeviceScope {
public:
    DeviceScope(DeviceApi& api, int device);
    ~DeviceScope();
    DeviceScope(const DeviceScope&) = delete;
    DeviceScope& operator=(const DeviceScope&) = delete;

private:
    DeviceApi& api_;
    int device_;
    int previous_ = -1;
};

// One library handle (cuDNN, cuBLAS or cuBLASLt) the module owns: destroyed when the
// holder goes, so that a module whose construction fails half-way leaks none.
class LibraryHandle {
public:
    using Destroy = int (DeviceApi::*)(LibraryObject);
    LibraryHandle(DeviceApi& api, Destroy destroy) : api_(api), destroy_(destroy) {}
    ~LibraryHandle() { reset(); }
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    LibraryObject get() const { return object_; }
    LibraryObject* out() { return &object_; }
    // Destroys the object when there is one; the library's status (0 for none).
    int reset();
    // Forgets the object without destroying it (its device is gone).
    void abandon() { object_ = 0; }

private:
    DeviceApi& api_;
    Destroy destroy_;
    LibraryObject object_ = 0;
};

class CudaModuleBase : public DnnAcceleratorModuleImpl {
public:
    using DnnAcceleratorModuleImpl::DnnAcceleratorModuleImpl;
    virtual size_t reservedQuery() = 0;
};

template <typename T>
class CudaModule final : public CudaModuleBase {
public:
    // The cuDNN data type of the module's tensors: CUDNN_DATA_FLOAT or CUDNN_DATA_HALF.
    static constexpr int32_t kDataType = sizeof(T) == 4 ? 0 : 2;
    static constexpr size_t kWorkspaceBytes = 134217728;

    // Selects the device (a failure throws "Cuda failure(...)"), reads its properties
    // and creates the library handles (a failure throws "cuDNN failure(...)" or
    // "cuBLAS failure(...)", and what was made is destroyed).
    CudaModule(DeviceApi& api, std::weak_ptr<CudaResource> registry,
               std::shared_ptr<_DnnAcceleratorSpec> spec, int16_t device);
    ~CudaModule() override;

    // Drops the argument objects, memories and handles, destroys the library handles
    // and frees the workspace. A failing destroy is not reported: release never
    // throws, and the remaining steps still run. A second release does nothing.
    void release();

    void setProfileMode(bool enabled) override { profileMode_ = enabled; }
    void setMemoryMode(bool enabled) override { memoryMode_ = enabled; }
    // One buffer type (0, matched by byte size).
    int queryStatus() override { return 1; }
    intptr_t getBufferHandle(int type) override;
    intptr_t getMemoryHandle(int type) override;
    bool queryOption() override { return false; }
    bool queryCapability() override { return true; }

    DnnBufferRef createBuffer(size_t bytes) override;
    void destroyBuffer(DnnBufferRef buffer) override;
    DnnMemoryRef createMemory(DnnBufferRef buffer, DimXYZW shape, size_t offset) override;
    int32_t queryMemoryHandle(DnnBufferRef buffer) override;
    void destroyMemory(DnnMemoryRef memory) override;
    void uploadMemory(DnnMemoryRef memory, const float* source, size_t count) override;
    void downloadMemory(float* destination, DnnMemoryRef memory, size_t count) override;
    void transferMemory(DnnMemoryRef destination, DnnMemoryRef source,
                        size_t sourceOffset) override;
    bool canAllocateMemory(DimXYZW shape, int flag) override { return false; }
    DimXYZW getMemoryShape(DnnMemoryRef memory) override;
    void destroyHandle(DnnHandleRef handle) override;
    void beginCompute() override {}
    void endCompute() override {}

    size_t reservedQuery() override { return 8; }

    // ---- what the module read from its device
    int16_t device() const { return device_; }
    const DeviceProperties& properties() const { return properties_; }
    int warpSize() const { return warpSize_; }
    bool integrated() const { return integrated_; }
    bool halfTensorCores() const { return halfTensorCores_; }
    bool smallMemoryMapping() const { return smallMemoryMapping_; }
    bool profileMode() const { return profileMode_; }
    bool memoryMode() const { return memoryMode_; }
    LibraryObject cudnnHandle() const { return cudnn_.get(); }
    LibraryObject cublasHandle() const { return cublas_.get(); }
    LibraryObject cublasLtHandle() const { return cublasLt_.get(); }
    size_t workspaceBytes() const { return workspaceBytes_; }

private:
    DeviceApi& api_;
    std::weak_ptr<CudaResource> registry_;
    int16_t device_;
    DeviceProperties properties_;
    int warpSize_ = 0;
    bool integrated_ = false;
    bool halfTensorCores_ = false;
    bool smallMemoryMapping_ = false;
    bool profileMode_ = false;
    bool memoryMode_ = false;
    LibraryHandle cudnn_;
    LibraryHandle cublas_;
    LibraryHandle cublasLt_;
    void* workspace_ = nullptr;
    size_t workspaceBytes_ = kWorkspaceBytes;
};

extern template class CudaModule<float>;
extern template class CudaModule<CudaHalf>;

}  // namespace nodra::dnn::cuda
