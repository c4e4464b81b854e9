// The CUDA accelerator module: one object per engine environment, bound to one
// device and one element type (CudaModule<float> or CudaModule<CudaHalf>). It owns
// one cuDNN, one cuBLAS and one cuBLASLt handle and the shared workspace, answers
// the engine's infrastructure queries and brackets each graph run.
//
// Device selection: every operation that reaches the device makes the module's
// device current for its duration and restores the caller's (DeviceScope), so
// modules on different devices used from one thread each stay on their own.
//
// Memories and buffers (runtime/memory.h) and operator handles (runtime/handle.h)
// are owned by the module's sets; the engine holds weak references. Operators the
// module has no handle for are refused (the interface's defaults), and the engine
// computes those layers on the CPU.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/handle.h"
#include "dnn/cuda/runtime/memory.h"
#include "dnn/cuda/runtime/resource.h"
#include "dnn/dnn_accelerator_module_impl.h"

namespace nodra::dnn::cuda {

class ActivationHandle;
struct GemmPlan;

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

    // Adds a new handle to the handle set and returns the engine's reference to it.
    DnnHandleRef registerHandle(std::shared_ptr<Handle> handle);
    // The handle behind the engine's reference; empty when it has expired.
    template <typename H>
    static std::shared_ptr<H> lockHandle(const DnnHandleRef& handle) {
        return std::static_pointer_cast<H>(std::static_pointer_cast<Handle>(handle.lock()));
    }
    // An expired handle raises NodraInternalLogicError "Handle is already destroyed.".
    void destroyHandle(DnnHandleRef handle) override;
    size_t handleCount() const { return handles_.size(); }

protected:
    void releaseHandles() { handles_.clear(); }

private:
    std::set<std::shared_ptr<Handle>> handles_;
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

    // Buffers are sized in bytes only: a shaped request raises NodraInternalLogicError
    // "Unsupported buffer allocation.".
    DnnBufferRef createBufferWithShape(DimXYZW shape) override;
    DnnBufferRef createBuffer(size_t bytes) override;
    void destroyBuffer(DnnBufferRef buffer) override;
    // A window of the buffer at element `offset`; in a placeholder buffer (integrated
    // device, at most 4096 bytes) a memory with its own storage, and an offset raises
    // NodraDnnError "not support buffer with offset".
    DnnMemoryRef createMemory(DnnBufferRef buffer, DimXYZW shape, size_t offset) override;
    int32_t queryMemoryHandle(DnnBufferRef buffer) override { return 0; }
    void destroyMemory(DnnMemoryRef memory) override;
    // Host floats in NCHW order (converted to half in the FP16 module) through the
    // device API's copies on the default stream; a small memory that owns its
    // storage moves to mapped host memory first (smallMemoryMapping()). The uploaded
    // contents are persistent: beginCompute keeps them.
    void uploadMemory(DnnMemoryRef memory, const float* source, size_t count) override;
    // The memory in NCHW order as host floats, waiting for the default stream only.
    // When the NCHW shadow of an NHWC memory cannot be allocated, the stored data is
    // permuted on the host.
    void downloadMemory(float* destination, DnnMemoryRef memory, size_t count) override;
    // The destination's element count from the source (in its NCHW view when the
    // layouts differ and the logical dims do too) from element `sourceOffset` on.
    void transferMemory(DnnMemoryRef destination, DnnMemoryRef source,
                        size_t sourceOffset) override;
    // New logical dims of the same element count (an NHWC memory is converted to
    // NCHW first); another count raises NodraInternalLogicError "Cuda error. Memory
    // size mismatch.".
    void reshapeMemory(DnnMemoryRef memory, DimXYZW shape, bool flag) override;
    bool canAllocateMemory(DimXYZW shape, int flag) override { return true; }
    // The logical dims (NCHW order whatever the layout), count word 0.
    DimXYZW getMemoryShape(DnnMemoryRef memory) override;
    // Only NCHW windows of a discrete device show another memory's storage.
    bool canShareMemory(DnnMemoryRef memory) override;
    void shareMemory(DnnMemoryRef destination, DnnMemoryRef source) override;
    bool canShareMemoryRange(DnnMemoryRef memory) override { return canShareMemory(memory); }
    void shareMemoryRange(DnnMemoryRef destination, DnnMemoryRef source) override {
        shareMemory(destination, source);
    }
    // Invalidates every memory that is not persistent.
    void beginCompute() override;
    void endCompute() override {}

    // ---- the transpose group (ops/transpose.cpp)
    bool isTransposeSupported(const DnnShapeDescriptor* destination,
                              const DnnShapeDescriptor* source, const int32_t* masks,
                              int32_t maskCount) override;
    DnnHandleRef createTransposeHandle(DnnMemoryRef destination, DnnMemoryRef source,
                                       const int32_t* masks, int32_t maskCount) override;
    bool updateTransposeHandle(DnnHandleRef handle, DnnMemoryRef destination,
                               DnnMemoryRef source) override;
    void runTranspose(DnnHandleRef handle) override;

    // ---- the activation group (ops/activation.cpp)
    // Every activation of fewer than 2^31 elements.
    bool isActivationSupported(const DnnShapeDescriptor* destination,
                               const DnnShapeDescriptor* source,
                               DnnActivationArgsRef args) override;
    DnnHandleRef createActivationHandle(DnnMemoryRef destination, DnnMemoryRef source,
                                        DnnActivationArgsRef args) override;
    bool updateActivationHandle(DnnHandleRef handle, DnnMemoryRef destination, DnnMemoryRef source,
                                DnnActivationArgsRef args) override;
    void runActivation(DnnHandleRef handle) override;
    // The body of createActivationHandle without the registration: the caller owns the
    // handle (the convolutions keep their in-place activation so).
    std::shared_ptr<ActivationHandle> makeActivationHandle(DnnMemoryRef destination,
                                                           DnnMemoryRef source,
                                                           DnnActivationArgsRef args);

    // ---- the Eltwise group (ops/eltwise.cpp)
    bool isEltwiseSupported(const DnnShapeDescriptor* output, uint32_t inputCount,
                            const DnnShapeDescriptor* inputs, int32_t operation) override;
    DnnHandleRef createEltwiseHandle(DnnMemoryRef output, uint32_t inputCount,
                                     const DnnMemoryRef* inputs, int32_t operation) override;
    bool updateEltwiseHandle(DnnHandleRef handle, DnnMemoryRef output, uint32_t inputCount,
                             const DnnMemoryRef* inputs) override;
    void runEltwise(DnnHandleRef handle) override;

    // ---- the Expand group (ops/expand.cpp)
    bool isExpandSupported(const DnnShapeDescriptor* output,
                           const DnnShapeDescriptor* input) override;
    DnnHandleRef createExpandHandle(DnnMemoryRef output, DnnMemoryRef input) override;
    bool updateExpandHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input) override;
    void runExpand(DnnHandleRef handle) override;

    // ---- the Where group (ops/eltwise.cpp)
    bool isWhereSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* condition,
                          const DnnShapeDescriptor* x, const DnnShapeDescriptor* y) override;
    DnnHandleRef createWhereHandle(DnnMemoryRef output, DnnMemoryRef condition, DnnMemoryRef x,
                                   DnnMemoryRef y) override;
    bool updateWhereHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef condition,
                           DnnMemoryRef x, DnnMemoryRef y) override;
    void runWhere(DnnHandleRef handle) override;

    // ---- the Cast group (ops/cast.cpp)
    bool isCastSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                         int32_t targetType) override;
    DnnHandleRef createCastHandle(DnnMemoryRef output, DnnMemoryRef input,
                                  int32_t targetType) override;
    bool updateCastHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input) override;
    void runCast(DnnHandleRef handle) override;

    // ---- the convolution group (ops/convolution.cpp): cuDNN forward convolutions of
    // ranks 1 to 3 with symmetric pads
    bool isConvolution1dSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                                  const DnnShapeDescriptor* weight, const DnnShapeDescriptor* bias,
                                  int32_t padBegin, int32_t padEnd, int32_t stride,
                                  int32_t dilation, int32_t group,
                                  DnnActivationArgsRef args) override;
    bool isConvolution2dSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                                  const DnnShapeDescriptor* weight, const DnnShapeDescriptor* bias,
                                  const int32_t* padsBegin, const int32_t* padsEnd,
                                  const int32_t* strides, const int32_t* dilations, int32_t group,
                                  DnnActivationArgsRef args) override;
    bool isConvolution3dSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                                  const DnnShapeDescriptor* weight, const DnnShapeDescriptor* bias,
                                  int32_t inputDim0, int32_t inputDim1, int32_t outputChannels,
                                  const int32_t* padsBegin, const int32_t* padsEnd,
                                  const int32_t* strides, const int32_t* dilations, int32_t group,
                                  DnnActivationArgsRef args) override;
    DnnHandleRef createConvolution1dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                           DnnMemoryRef weight, DnnMemoryRef bias, int32_t padBegin,
                                           int32_t padEnd, int32_t stride, int32_t dilation,
                                           int32_t group, DnnActivationArgsRef args) override;
    DnnHandleRef createConvolution2dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                           DnnMemoryRef weight, DnnMemoryRef bias,
                                           const int32_t* padsBegin, const int32_t* padsEnd,
                                           const int32_t* strides, const int32_t* dilations,
                                           int32_t group, DnnActivationArgsRef args) override;
    DnnHandleRef createConvolution3dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                           DnnMemoryRef weight, DnnMemoryRef bias,
                                           int32_t inputDim0, int32_t inputDim1,
                                           int32_t outputChannels, const int32_t* padsBegin,
                                           const int32_t* padsEnd, const int32_t* strides,
                                           const int32_t* dilations, int32_t group,
                                           DnnActivationArgsRef args) override;
    bool updateConvolutionHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                 DnnMemoryRef weight, DnnMemoryRef bias,
                                 DnnActivationArgsRef args) override;
    void runConvolution(DnnHandleRef handle) override;

    // ---- the deconvolution group (ops/deconvolution.cpp): cuDNN backward-data passes of
    // ranks 1 and 2 with symmetric pads
    bool isDeconvolution2dSupported(const DnnShapeDescriptor* output,
                                    const DnnShapeDescriptor* input,
                                    const DnnShapeDescriptor* weight,
                                    const DnnShapeDescriptor* bias, const int32_t* padsBegin,
                                    const int32_t* padsEnd, const int32_t* outputPadding,
                                    const int32_t* strides, int32_t group) override;
    bool isDeconvolution1dSupported(const DnnShapeDescriptor* output,
                                    const DnnShapeDescriptor* input,
                                    const DnnShapeDescriptor* weight,
                                    const DnnShapeDescriptor* bias, int32_t padBegin,
                                    int32_t padEnd, int32_t outputPadding, int32_t stride,
                                    int32_t group) override;
    DnnHandleRef createDeconvolution2dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                             DnnMemoryRef weight, DnnMemoryRef bias,
                                             int32_t padBeginH, int32_t padBeginW,
                                             int32_t outputPaddingH, int32_t outputPaddingW,
                                             int32_t strideH, int32_t strideW,
                                             int32_t group) override;
    DnnHandleRef createDeconvolution1dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                             DnnMemoryRef weight, DnnMemoryRef bias,
                                             int32_t padBegin, int32_t outputPadding,
                                             int32_t stride, int32_t group) override;
    bool updateDeconvolutionHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                   DnnMemoryRef weight, DnnMemoryRef bias) override;
    void runDeconvolution(DnnHandleRef handle) override;

    // ---- the pooling group (ops/pooling.cpp): max and average pooling with symmetric
    // pads
    bool isPoolingSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                            int32_t mode, int32_t kernelH, int32_t kernelW, const int32_t* padsH,
                            const int32_t* padsW, int32_t strideH, int32_t strideW,
                            bool countIncludePad) override;
    DnnHandleRef createPoolingHandle(DnnMemoryRef output, DnnMemoryRef input, int32_t mode,
                                     int32_t kernelH, int32_t kernelW, const int32_t* padsH,
                                     const int32_t* padsW, int32_t strideH, int32_t strideW,
                                     bool countIncludePad) override;
    bool updatePoolingHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input) override;
    void runPooling(DnnHandleRef handle) override;

    // The module's workspace (cuDNN's and cuBLASLt's), allocated (of workspaceBytes())
    // when missing.
    void* workspace();
    // Replaces the workspace by one of `bytes`: the old block is freed first, and a
    // failing allocation leaves none (size 0: the next workspace() allocates the
    // default size) before it throws.
    void growWorkspace(size_t bytes);
    // The process-wide registry (its saved algorithms); empty when it has gone.
    std::shared_ptr<CudaResource> registry() const { return registry_.lock(); }
    DeviceApi& api() const { return api_; }

    // ---- the Gather, GatherElements and GatherND groups (ops/gather.cpp)
    bool isGatherSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* data,
                           const DnnShapeDescriptor* indices, int32_t axis) override;
    DnnHandleRef createGatherHandle(DnnMemoryRef output, DnnMemoryRef data, DnnMemoryRef indices,
                                    int32_t axis) override;
    bool updateGatherHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef data,
                            DnnMemoryRef indices) override;
    void runGather(DnnHandleRef handle) override;
    bool isGatherElementsSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* data,
                                   const DnnShapeDescriptor* indices, int32_t axis) override;
    DnnHandleRef createGatherElementsHandle(DnnMemoryRef output, DnnMemoryRef data,
                                            DnnMemoryRef indices, int32_t axis) override;
    bool updateGatherElementsHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef data,
                                    DnnMemoryRef indices) override;
    void runGatherElements(DnnHandleRef handle) override;
    bool isGatherNDSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* data,
                             const DnnShapeDescriptor* indices, int32_t axis) override;
    DnnHandleRef createGatherNDHandle(DnnMemoryRef output, DnnMemoryRef data, DnnMemoryRef indices,
                                      int32_t axis) override;
    bool updateGatherNDHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef data,
                              DnnMemoryRef indices) override;
    void runGatherND(DnnHandleRef handle) override;

    // ---- the Slice and Pad groups (ops/slice_pad.cpp)
    bool isSliceSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                          const int32_t* starts, const int32_t* steps) override;
    DnnHandleRef createSliceHandle(DnnMemoryRef output, DnnMemoryRef input, const int32_t* starts,
                                   const int32_t* steps) override;
    bool updateSliceHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input) override;
    void runSlice(DnnHandleRef handle) override;
    bool isPadSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                        const DnnShapeDescriptor* pads, const DnnShapeDescriptor* value,
                        int32_t mode) override;
    DnnHandleRef createPadHandle(DnnMemoryRef output, DnnMemoryRef input, DnnMemoryRef pads,
                                 DnnMemoryRef value, int32_t mode) override;
    bool updatePadHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                         DnnMemoryRef pads, DnnMemoryRef value) override;
    void runPad(DnnHandleRef handle) override;

    // ---- the DepthToSpace and SpaceToDepth groups (ops/depth_space.cpp)
    bool isDepthToSpaceSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                                 int32_t blocksize, int32_t dcr) override;
    DnnHandleRef createDepthToSpaceHandle(DnnMemoryRef output, DnnMemoryRef input,
                                          int32_t blocksize, int32_t dcr) override;
    bool updateDepthToSpaceHandle(DnnHandleRef handle, DnnMemoryRef output,
                                  DnnMemoryRef input) override;
    void runDepthToSpace(DnnHandleRef handle) override;
    bool isSpaceToDepthSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                                 int32_t blocksize) override;
    DnnHandleRef createSpaceToDepthHandle(DnnMemoryRef output, DnnMemoryRef input,
                                          int32_t blocksize) override;
    bool updateSpaceToDepthHandle(DnnHandleRef handle, DnnMemoryRef output,
                                  DnnMemoryRef input) override;
    void runSpaceToDepth(DnnHandleRef handle) override;

    // ---- the ScatterElements and ScatterND groups (ops/scatter.cpp)
    bool isScatterElementsSupported(const DnnShapeDescriptor* output,
                                    const DnnShapeDescriptor* data,
                                    const DnnShapeDescriptor* updates,
                                    const DnnShapeDescriptor* indices, int32_t reduction,
                                    int32_t axis) override;
    DnnHandleRef createScatterElementsHandle(DnnMemoryRef output, DnnMemoryRef data,
                                             DnnMemoryRef updates, DnnMemoryRef indices,
                                             int32_t reduction, int32_t axis) override;
    bool updateScatterElementsHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef data,
                                     DnnMemoryRef updates, DnnMemoryRef indices) override;
    void runScatterElements(DnnHandleRef handle) override;
    bool isScatterNDSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* data,
                              const DnnShapeDescriptor* updates, const DnnShapeDescriptor* indices,
                              int32_t reduction, int32_t k, int32_t tupleCount,
                              int32_t sliceSize) override;
    DnnHandleRef createScatterNDHandle(DnnMemoryRef output, DnnMemoryRef data, DnnMemoryRef updates,
                                       DnnMemoryRef indices, int32_t reduction, int32_t k,
                                       int32_t tupleCount, int32_t sliceSize) override;
    bool updateScatterNDHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef data,
                               DnnMemoryRef updates, DnnMemoryRef indices) override;
    void runScatterND(DnnHandleRef handle) override;

    // ---- the Resize group (ops/resize.cpp)
    bool isResizeSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                           const DnnShapeDescriptor* scale, int32_t mode, int32_t nearestMode,
                           int32_t coordinateMode) override;
    DnnHandleRef createResizeHandle(DnnMemoryRef output, DnnMemoryRef input, DnnMemoryRef scale,
                                    int32_t mode, int32_t nearestMode,
                                    int32_t coordinateMode) override;
    bool updateResizeHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                            DnnMemoryRef scale) override;
    void runResize(DnnHandleRef handle) override;

    // ---- the batch, layer and RMS normalization groups (ops/normalization.cpp)
    bool isBatchNormalizationSupported(const DnnShapeDescriptor* output,
                                       const DnnShapeDescriptor* input,
                                       const DnnShapeDescriptor* mean,
                                       const DnnShapeDescriptor* factor,
                                       const DnnShapeDescriptor* bias, int32_t rankCode) override;
    DnnHandleRef createBatchNormalizationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                DnnMemoryRef mean, DnnMemoryRef factor,
                                                DnnMemoryRef bias, int32_t rankCode) override;
    bool updateBatchNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                        DnnMemoryRef input, DnnMemoryRef mean, DnnMemoryRef factor,
                                        DnnMemoryRef bias) override;
    void runBatchNormalization(DnnHandleRef handle) override;
    bool isLayerNormalizationSupported(const DnnShapeDescriptor* output,
                                       const DnnShapeDescriptor* mean,
                                       const DnnShapeDescriptor* invStdDev,
                                       const DnnShapeDescriptor* input,
                                       const DnnShapeDescriptor* scale,
                                       const DnnShapeDescriptor* bias, uint8_t axisCode,
                                       float epsilon, int32_t stashType) override;
    DnnHandleRef createLayerNormalizationHandle(DnnMemoryRef output, DnnMemoryRef mean,
                                                DnnMemoryRef invStdDev, DnnMemoryRef input,
                                                DnnMemoryRef scale, DnnMemoryRef bias,
                                                uint8_t axisCode, float epsilon,
                                                int32_t stashType) override;
    bool updateLayerNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef mean,
                                        DnnMemoryRef invStdDev, DnnMemoryRef input,
                                        DnnMemoryRef scale, DnnMemoryRef bias) override;
    void runLayerNormalization(DnnHandleRef handle) override;
    DnnHandleRef createRootMeanSquareNormalizationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                         uint32_t mask, float epsilon) override;
    bool updateRootMeanSquareNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                                 DnnMemoryRef input) override;
    void runRootMeanSquareNormalization(DnnHandleRef handle) override;

    // ---- the InstanceNormalization group (ops/normalization.cpp)
    // Inputs of rank 3 and 4.
    bool isInstanceNormalizationSupported(const DnnShapeDescriptor* output,
                                          const DnnShapeDescriptor* input,
                                          const DnnShapeDescriptor* scale,
                                          const DnnShapeDescriptor* bias, float epsilon) override;
    // A destination of another rank raises NodraUnsupportedDnnLayer "Dimension of
    // destination tensors should be 3 or 4 but <rank> is input.".
    DnnHandleRef createInstanceNormalizationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                   DnnMemoryRef scale, DnnMemoryRef bias,
                                                   float epsilon) override;
    bool updateInstanceNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                           DnnMemoryRef input, DnnMemoryRef scale,
                                           DnnMemoryRef bias) override;
    void runInstanceNormalization(DnnHandleRef handle) override;

    // ---- the Normalization group (ops/normalization.cpp)
    bool isNormalizationSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                                  int32_t axisBits, int32_t mode) override;
    DnnHandleRef createNormalizationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                           int32_t axisBits, int32_t mode) override;
    bool updateNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                   DnnMemoryRef input) override;
    void runNormalization(DnnHandleRef handle) override;

    // ---- the Reduce group (ops/reduce.cpp)
    bool isReduceSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                           int32_t operation, bool keepdims, uint32_t axisMask) override;
    DnnHandleRef createReduceHandle(DnnMemoryRef output, DnnMemoryRef input, int32_t operation,
                                    bool keepdims, uint32_t axisMask) override;
    DnnHandleRef createReduceArgHandle(DnnMemoryRef output, DnnMemoryRef input, int32_t operation,
                                       uint32_t axisBit, bool keepdims,
                                       bool selectLastIndex) override;
    bool updateReduceHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input) override;
    void runReduce(DnnHandleRef handle) override;

    // ---- the Softmax group (ops/softmax.cpp)
    // Softmax and log-softmax along one axis (bit 1, 2, 4 or 8).
    bool isSoftmaxSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                            int32_t mode, int32_t axisMask, bool legacy) override;
    DnnHandleRef createSoftmaxHandle(DnnMemoryRef output, DnnMemoryRef input, int32_t mode,
                                     int32_t axisMask, bool legacy) override;
    bool updateSoftmaxHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input) override;
    void runSoftmax(DnnHandleRef handle) override;

    // ---- the Gemm group (ops/gemm.cpp): cuBLAS products, the cuBLASLt bias epilogue
    bool isGemmSupported(const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                         const DnnShapeDescriptor*, const DnnShapeDescriptor*, float, float, bool,
                         bool) override {
        return true;
    }
    DnnHandleRef createGemmHandle(DnnMemoryRef output, DnnMemoryRef a, DnnMemoryRef b,
                                  DnnMemoryRef c, float alpha, float beta, bool transA,
                                  bool transB) override;
    bool updateGemmHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef a, DnnMemoryRef b,
                          DnnMemoryRef c) override;
    void runGemm(DnnHandleRef handle) override;
    // The engine never merges batch axes for this module.
    bool isMatMulFlattenSupported() override { return false; }
    // The transposed product: A and B permuted by four axis bits each (outermost
    // first: the sources of w, z, y and x), bias optional; it runs through runGemm and
    // is updated by updateGemmHandle. (No engine layer reaches it yet.)
    DnnHandleRef createTransposeMatmulHandle(DnnMemoryRef output, DnnMemoryRef a, DnnMemoryRef b,
                                             DnnMemoryRef bias, const int32_t* permA,
                                             const int32_t* permB, float alpha);

    // ---- the InnerProduct, Scale, Concat and Split groups (ops/channel.cpp)
    bool isInnerProductSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* x,
                                 const DnnShapeDescriptor* w, const DnnShapeDescriptor* bias,
                                 int32_t rankCode) override;
    DnnHandleRef createInnerProductHandle(DnnMemoryRef output, DnnMemoryRef x, DnnMemoryRef w,
                                          DnnMemoryRef bias, int32_t rankCode) override;
    bool updateInnerProductHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef x,
                                  DnnMemoryRef w, DnnMemoryRef bias) override;
    void runInnerProduct(DnnHandleRef handle) override;
    bool isScaleSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                          const DnnShapeDescriptor* scale, int32_t axisMask,
                          const DnnShapeDescriptor* bias) override;
    DnnHandleRef createScaleHandle(DnnMemoryRef output, DnnMemoryRef input, DnnMemoryRef scale,
                                   int32_t axisMask, DnnMemoryRef bias) override;
    bool updateScaleHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                           DnnMemoryRef scale, DnnMemoryRef bias) override;
    void runScale(DnnHandleRef handle) override;
    bool isConcatSupported(const DnnShapeDescriptor* output, uint32_t count,
                           const DnnShapeDescriptor* inputs, uint8_t axisCode) override;
    DnnHandleRef createConcatHandle(DnnMemoryRef output, uint32_t count, const DnnMemoryRef* inputs,
                                    uint8_t axisCode) override;
    bool updateConcatHandle(DnnHandleRef handle, DnnMemoryRef output, uint32_t count,
                            const DnnMemoryRef* inputs) override;
    void runConcat(DnnHandleRef handle) override;
    bool isSplitSupported(uint32_t count, const DnnShapeDescriptor* outputs,
                          const DnnShapeDescriptor* input, int32_t axis) override;
    DnnHandleRef createSplitHandle(uint32_t count, const DnnMemoryRef* outputs, DnnMemoryRef input,
                                   int32_t axis) override;
    bool updateSplitHandle(DnnHandleRef handle, uint32_t count, const DnnMemoryRef* outputs,
                           DnnMemoryRef input) override;
    void runSplit(DnnHandleRef handle) override;

    // ---- the attention group (ops/attention.cpp): flash or naive by the device's
    // shared memory; the transposed attention keeps the refusing defaults
    bool isAttentionSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* q,
                              const DnnShapeDescriptor* k, const DnnShapeDescriptor* v,
                              const DnnShapeDescriptor* mask) override;
    DnnHandleRef createAttentionHandle(DnnMemoryRef output, DnnMemoryRef q, DnnMemoryRef k,
                                       DnnMemoryRef v, DnnMemoryRef mask, float scale) override;
    bool updateAttentionHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef q,
                               DnnMemoryRef k, DnnMemoryRef v, DnnMemoryRef mask) override;
    void runAttention(DnnHandleRef handle) override;

    // ---- the LSTM group (ops/lstm.cpp): cuDNN's LSTM layer in inference mode
    bool isLstmSupported(const DnnShapeDescriptor* y, const DnnShapeDescriptor* yH,
                         const DnnShapeDescriptor* yC, const DnnShapeDescriptor* x,
                         const DnnShapeDescriptor* w, const DnnShapeDescriptor* r,
                         const DnnShapeDescriptor* b, const DnnShapeDescriptor* sequenceLens,
                         const DnnShapeDescriptor* initialH, const DnnShapeDescriptor* initialC,
                         const DnnShapeDescriptor* p, uint8_t defaultActivations, int32_t direction,
                         int32_t inputForget, int32_t layout, float clip) override;
    DnnHandleRef createLstmHandle(DnnMemoryRef y, DnnMemoryRef yH, DnnMemoryRef yC, DnnMemoryRef x,
                                  DnnMemoryRef w, DnnMemoryRef r, DnnMemoryRef b,
                                  DnnMemoryRef initialH, DnnMemoryRef initialC,
                                  int32_t direction) override;
    bool updateLstmHandle(DnnHandleRef handle, DnnMemoryRef y, DnnMemoryRef yH, DnnMemoryRef yC,
                          DnnMemoryRef x, DnnMemoryRef w, DnnMemoryRef r, DnnMemoryRef b,
                          DnnMemoryRef initialH, DnnMemoryRef initialC) override;
    void runLstm(DnnHandleRef handle) override;

    // ---- the GridSample group (ops/grid_sample.cpp)
    bool isGridSampleSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                               const DnnShapeDescriptor* grid, int32_t n, int32_t c,
                               int32_t spatialRank, int32_t alignCorners, int32_t mode,
                               int32_t paddingMode) override;
    DnnHandleRef createGridSampleHandle(DnnMemoryRef output, DnnMemoryRef input, DnnMemoryRef grid,
                                        int32_t n, int32_t c, int32_t spatialRank,
                                        const int32_t* outputDims, const int32_t* inputDims,
                                        int32_t alignCorners, int32_t mode,
                                        int32_t paddingMode) override;
    bool updateGridSampleHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                DnnMemoryRef grid) override;
    void runGridSample(DnnHandleRef handle) override;

    // ---- the Random group (ops/random.cpp): uniform and normal
    bool isRandomSupported(const DnnShapeDescriptor* output, int32_t distribution) override;
    DnnHandleRef createRandomUniformHandle(DnnMemoryRef destination, float low, float high,
                                           int32_t seed) override;
    DnnHandleRef createRandomNormalHandle(DnnMemoryRef destination, float mean, float scale,
                                          int32_t seed) override;
    bool updateRandomHandle(DnnHandleRef handle, DnnMemoryRef destination) override;
    void runRandom(DnnHandleRef handle) override;

    // Fills a cuDNN tensor descriptor from the memory: its layout's format, the
    // module's data type, the logical N, C, H and W.
    void setTensorDescriptor(LibraryObject descriptor, const CudaMemory<T>& memory);

    // The memory behind the engine's reference; an expired one raises
    // NodraInternalLogicError "Memory is already destroyed.".
    std::shared_ptr<CudaMemory<T>> lockMemory(const DnnMemoryRef& memory) const;
    size_t bufferCount() const { return buffers_.size(); }
    size_t memoryCount() const { return memories_.size(); }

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
    // The run of a data-movement handle of type H (ops/nchw_run.h): `launch(handle,
    // output, views)` gets the output relabelled NCHW and the NCHW views of the
    // handle's other memories (by bound position; null for an absent one) and answers
    // the launcher's status.
    template <typename H, typename Launch>
    void runNchw(DnnHandleRef handle, Launch&& launch);

    // A scatter run's first step: the data copied into the output (nothing without a
    // data memory, or when both share one storage); the launcher's status.
    cudaError_t copyScatterData(CudaMemory<T>& output, const CudaMemory<T>* data);

    // The depth-space handles of both groups: made in the kernels' order, updated for
    // their own group only, run alike.
    DnnHandleRef createDepthSpaceHandle(DnnMemoryRef output, DnnMemoryRef input, int32_t order,
                                        int32_t blocksize);
    bool updateDepthSpaceHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                bool spaceToDepth);
    void runDepthSpace(DnnHandleRef handle);

    // Moves a small memory that owns its storage into mapped host memory
    // (smallMemoryMapping()).
    void mapSmallMemory(CudaMemory<T>& memory);
    // The half module's single product of a Gemm on cuBLASLt (ops/gemm.cpp): the
    // first failing cuBLAS status of its calls, or success.
    int singleProduct(const GemmPlan& plan, float beta, const void* b, const void* a, void* out);
    // Copies `count` elements of `memory` as stored into `destination` on the host.
    void readStored(T* destination, const CudaMemory<T>& memory, uint64_t count);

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
    std::set<std::shared_ptr<CudaBuffer>> buffers_;
    std::map<const DnnMemoryInterface*, std::shared_ptr<CudaMemory<T>>> memories_;
};

extern template class CudaModule<float>;
extern template class CudaModule<CudaHalf>;

}  // namespace nodra::dnn::cuda
