// The accelerator module of one Vulkan device record (or of a host's device). It
// owns every buffer, memory and operator handle it hands out (the engine holds weak
// references) and the pipelines operator builders cache. Matrix products and the
// inner product (vulkan_gemm.cpp), convolutions (vulkan_convolution.cpp),
// activations, Eltwise, Cast, Where, pooling, batch normalization, Scale, Softmax,
// Concat and Split run here; operators it does not have answer false to their
// queries (the interface's defaults).
// T is the element type of device storage: float, or unsigned short (half).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/dnn_accelerator_module_impl.h"
#include "dnn/vulkan/runtime/buffer.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/pipeline.h"

namespace nodra::dnn::vulkan {

// One compute pipeline cached by operator builders under a key of their own. Its
// objects go to the context's deferred lists when the last holder drops it.
class VulkanShaderSpecificHandle : public DnnHandleInterface {
public:
    explicit VulkanShaderSpecificHandle(VulkanContext* context_) : context(context_) {}
    ~VulkanShaderSpecificHandle();
    VulkanShaderSpecificHandle(const VulkanShaderSpecificHandle&) = delete;
    VulkanShaderSpecificHandle& operator=(const VulkanShaderSpecificHandle&) = delete;

    VkShaderModule shaderModule = VK_NULL_HANDLE;  // belongs to the context's module map
    VkDescriptorSetLayout descriptorSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VulkanContext* context;
};

template <typename T>
class VulkanModule : public DnnAcceleratorModuleImpl {
public:
    VulkanModule(std::shared_ptr<_DnnAcceleratorSpec> spec, VkPhysicalDevice physicalDevice,
                 VkDevice device, VkQueue queue);
    ~VulkanModule() override;

    void setProfileMode(bool enabled) override { profileMode = enabled; }
    void setMemoryMode(bool enabled) override { memoryMode = enabled; }
    int queryStatus() override { return 1; }
    intptr_t getBufferHandle(int i) override;
    intptr_t getMemoryHandle(int i) override;

    DnnBufferRef createBufferWithShape(DimXYZW shape) override;
    DnnBufferRef createBuffer(size_t bytes) override;
    void destroyBuffer(DnnBufferRef buffer) override;

    DnnMemoryRef createMemory(DnnBufferRef buffer, DimXYZW shape, size_t offset) override;
    int32_t queryMemoryHandle(DnnBufferRef buffer) override { return 0; }
    void destroyMemory(DnnMemoryRef memory) override;
    void uploadMemory(DnnMemoryRef memory, const float* source, size_t count) override;
    void downloadMemory(float* destination, DnnMemoryRef memory, size_t count) override;
    void transferMemory(DnnMemoryRef destination, DnnMemoryRef source,
                        size_t sourceOffset) override;
    void reshapeMemory(DnnMemoryRef memory, DimXYZW shape, bool flag) override;
    bool canAllocateMemory(DimXYZW shape, int flag) override { return true; }
    DimXYZW getMemoryShape(DnnMemoryRef memory) override;
    bool canShareMemory(DnnMemoryRef memory) override { return true; }
    void shareMemory(DnnMemoryRef destination, DnnMemoryRef source) override;
    // Not offered to the engine; a call still gives the destination the source's data.
    void shareMemoryRange(DnnMemoryRef destination, DnnMemoryRef source) override;
    uint64_t getMemoryAlignment() override { return 8; }
    void destroyHandle(DnnHandleRef handle) override;

    // Matrix products (vulkan_gemm.cpp). A one-row product with a constant B is not
    // flattened by the MatMul layer: batch axes reach the module as z and w.
    bool isGemmSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* a,
                         const DnnShapeDescriptor* b, const DnnShapeDescriptor* c, float alpha,
                         float beta, bool transA, bool transB) override;
    DnnHandleRef createGemmHandle(DnnMemoryRef output, DnnMemoryRef a, DnnMemoryRef b,
                                  DnnMemoryRef c, float alpha, float beta, bool transA,
                                  bool transB) override;
    bool updateGemmHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef a, DnnMemoryRef b,
                          DnnMemoryRef c) override;
    void runGemm(DnnHandleRef handle) override;
    bool isMatMulFlattenSupported() override { return false; }
    bool isInnerProductSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* x,
                                 const DnnShapeDescriptor* w, const DnnShapeDescriptor* bias,
                                 int32_t rankCode) override;
    DnnHandleRef createInnerProductHandle(DnnMemoryRef output, DnnMemoryRef x, DnnMemoryRef w,
                                          DnnMemoryRef bias, int32_t rankCode) override;
    bool updateInnerProductHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef x,
                                  DnnMemoryRef w, DnnMemoryRef bias) override;
    void runInnerProduct(DnnHandleRef handle) override;

    // Convolutions in one, two and three dimensions (vulkan_convolution.cpp).
    void runConvolution(DnnHandleRef handle) override;
    bool updateConvolutionHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                 DnnMemoryRef weight, DnnMemoryRef bias,
                                 DnnActivationArgsRef args) override;
    DnnHandleRef createConvolution2dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                           DnnMemoryRef weight, DnnMemoryRef bias,
                                           const int32_t* padsBegin, const int32_t* padsEnd,
                                           const int32_t* strides, const int32_t* dilations,
                                           int32_t group, DnnActivationArgsRef args) override;
    bool isConvolution2dSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                                  const DnnShapeDescriptor* weight, const DnnShapeDescriptor* bias,
                                  const int32_t* padsBegin, const int32_t* padsEnd,
                                  const int32_t* strides, const int32_t* dilations, int32_t group,
                                  DnnActivationArgsRef args) override;
    DnnHandleRef createConvolution1dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                           DnnMemoryRef weight, DnnMemoryRef bias, int32_t padBegin,
                                           int32_t padEnd, int32_t stride, int32_t dilation,
                                           int32_t group, DnnActivationArgsRef args) override;
    bool isConvolution1dSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                                  const DnnShapeDescriptor* weight, const DnnShapeDescriptor* bias,
                                  int32_t padBegin, int32_t padEnd, int32_t stride,
                                  int32_t dilation, int32_t group,
                                  DnnActivationArgsRef args) override;
    DnnHandleRef createConvolution3dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                           DnnMemoryRef weight, DnnMemoryRef bias,
                                           int32_t inputDim0, int32_t inputDim1,
                                           int32_t outputChannels, const int32_t* padsBegin,
                                           const int32_t* padsEnd, const int32_t* strides,
                                           const int32_t* dilations, int32_t group,
                                           DnnActivationArgsRef args) override;
    bool isConvolution3dSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                                  const DnnShapeDescriptor* weight, const DnnShapeDescriptor* bias,
                                  int32_t inputDim0, int32_t inputDim1, int32_t outputChannels,
                                  const int32_t* padsBegin, const int32_t* padsEnd,
                                  const int32_t* strides, const int32_t* dilations, int32_t group,
                                  DnnActivationArgsRef args) override;

    bool isActivationSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                               DnnActivationArgsRef args) override;
    DnnHandleRef createActivationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                        DnnActivationArgsRef args) override;
    bool updateActivationHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                DnnActivationArgsRef args) override {
        return rebindActivationHandle(std::move(handle), std::move(output), std::move(input),
                                      std::move(args));
    }
    void runActivation(DnnHandleRef handle) override { runHandle(std::move(handle)); }

    bool isEltwiseSupported(const DnnShapeDescriptor& output, uint32_t inputCount,
                            const DnnShapeDescriptor* inputs, int32_t operation) override;
    DnnHandleRef createEltwiseHandle(DnnMemoryRef output, uint32_t inputCount,
                                     const DnnMemoryRef* inputs, int32_t operation) override;
    bool updateEltwiseHandle(DnnHandleRef handle, DnnMemoryRef output, uint32_t inputCount,
                             const DnnMemoryRef* inputs) override {
        return rebindHandleWithList(std::move(handle), std::move(output), inputCount, inputs);
    }
    void runEltwise(DnnHandleRef handle) override { runFirstSubHandle(std::move(handle)); }

    bool isCastSupported(DnnShapeDescriptor output, DnnShapeDescriptor input,
                         int32_t targetType) override;
    DnnHandleRef createCastHandle(DnnMemoryRef output, DnnMemoryRef input,
                                  int32_t targetType) override;
    bool updateCastHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input) override {
        return rebindHandle(std::move(handle), {std::move(output), std::move(input)});
    }
    void runCast(DnnHandleRef handle) override { runFirstSubHandle(std::move(handle)); }

    bool isWhereSupported(DnnShapeDescriptor output, DnnShapeDescriptor condition,
                          DnnShapeDescriptor x, DnnShapeDescriptor y) override;
    DnnHandleRef createWhereHandle(DnnMemoryRef output, DnnMemoryRef condition, DnnMemoryRef x,
                                   DnnMemoryRef y) override;
    bool updateWhereHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef condition,
                           DnnMemoryRef x, DnnMemoryRef y) override {
        return rebindHandle(std::move(handle),
                            {std::move(output), std::move(condition), std::move(x), std::move(y)});
    }
    // A composite of one dispatch, so that it keeps its shared pipeline.
    void runWhere(DnnHandleRef handle) override { runFirstSubHandle(std::move(handle)); }

    // Pooling, batch normalization, Scale, Softmax, Concat and Split
    // (vulkan_pooling.cpp, vulkan_channel_affine.cpp, vulkan_softmax.cpp,
    // vulkan_concat.cpp; the slot bodies in vulkan_layer_slots.cpp).
    bool isPoolingSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                            int32_t mode, int32_t kernelH, int32_t kernelW, const int32_t* padsH,
                            const int32_t* padsW, int32_t strideH, int32_t strideW,
                            bool countIncludePad) override;
    DnnHandleRef createPoolingHandle(DnnMemoryRef output, DnnMemoryRef input, int32_t mode,
                                     int32_t kernelH, int32_t kernelW, const int32_t* padsH,
                                     const int32_t* padsW, int32_t strideH, int32_t strideW,
                                     bool countIncludePad) override;
    bool updatePoolingHandle(DnnHandleRef handle, DnnMemoryRef output,
                             DnnMemoryRef input) override {
        return rebindHandle(std::move(handle), {std::move(output), std::move(input)});
    }
    void runPooling(DnnHandleRef handle) override { runHandle(std::move(handle)); }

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
                                        DnnMemoryRef bias) override {
        return rebindHandle(std::move(handle),
                            {std::move(output), std::move(input), std::move(mean),
                             std::move(factor), std::move(bias)});
    }
    void runBatchNormalization(DnnHandleRef handle) override { runHandle(std::move(handle)); }

    bool isScaleSupported(DnnShapeDescriptor output, DnnShapeDescriptor input,
                          DnnShapeDescriptor scale, int32_t axisMask,
                          DnnShapeDescriptor bias) override;
    DnnHandleRef createScaleHandle(DnnMemoryRef output, DnnMemoryRef input, DnnMemoryRef scale,
                                   int32_t axisMask, DnnMemoryRef bias) override;
    bool updateScaleHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                           DnnMemoryRef scale, DnnMemoryRef bias) override {
        return rebindHandle(std::move(handle), {std::move(output), std::move(input),
                                                std::move(scale), std::move(bias)});
    }
    void runScale(DnnHandleRef handle) override { runHandle(std::move(handle)); }

    bool isSoftmaxSupported(DnnShapeDescriptor output, DnnShapeDescriptor input, int32_t mode,
                            int32_t axisMask, bool legacy) override;
    DnnHandleRef createSoftmaxHandle(DnnMemoryRef output, DnnMemoryRef input, int32_t mode,
                                     int32_t axisMask, bool legacy) override;
    bool updateSoftmaxHandle(DnnHandleRef handle, DnnMemoryRef output,
                             DnnMemoryRef input) override {
        return rebindHandle(std::move(handle), {std::move(output), std::move(input)});
    }
    void runSoftmax(DnnHandleRef handle) override;

    bool isConcatSupported(DnnShapeDescriptor output, uint32_t count,
                           const DnnShapeDescriptor* inputs, uint8_t axisCode) override;
    DnnHandleRef createConcatHandle(DnnMemoryRef output, uint32_t count, const DnnMemoryRef* inputs,
                                    uint8_t axisCode) override;
    bool updateConcatHandle(DnnHandleRef handle, DnnMemoryRef output, uint32_t count,
                            const DnnMemoryRef* inputs) override {
        return rebindHandleWithList(std::move(handle), std::move(output), count, inputs);
    }
    void runConcat(DnnHandleRef handle) override { runHandle(std::move(handle)); }

    bool isSplitSupported(uint32_t count, const DnnShapeDescriptor* outputs,
                          const DnnShapeDescriptor* input, int32_t axis) override;
    DnnHandleRef createSplitHandle(uint32_t count, const DnnMemoryRef* outputs, DnnMemoryRef input,
                                   int32_t axis) override;
    bool updateSplitHandle(DnnHandleRef handle, uint32_t count, const DnnMemoryRef* outputs,
                           DnnMemoryRef input) override {
        return rebindHandleListFirst(std::move(handle), count, outputs, std::move(input));
    }
    void runSplit(DnnHandleRef handle) override;

    VulkanContext& context() { return context_; }
    const VulkanContext& context() const { return context_; }
    // The buffer behind a reference this module handed out; null when expired.
    VulkanBuffer* bufferOf(const DnnBufferRef& buffer) const;
    // The memory behind a reference; empty when expired or empty.
    static std::shared_ptr<VulkanMemory<T>> lockVulkanMemory(DnnMemoryRef memory);
    // Adds an operator handle to the module's set; destroyHandle removes it.
    DnnHandleRef adoptHandle(std::shared_ptr<Handle<T>> handle);
    // The shared run body: the output's bookkeeping becomes what the recording left,
    // then the handle's command buffer is queued (and waited for in profile mode).
    void runHandle(DnnHandleRef handle);
    // The run bodies of composite handles, after the same bookkeeping: the first
    // sub-handle's command buffer only (it records every step), or each sub-handle's
    // in order without waiting, then one wait for the queue in profile mode.
    void runFirstSubHandle(DnnHandleRef handle);
    void runSubHandles(DnnHandleRef handle);
    // The shared update body: whether the handle's recording serves `memories` (output
    // first); when it does the handle refers to them from now on.
    bool rebindHandle(DnnHandleRef handle, const std::vector<DnnMemoryRef>& memories);
    // rebindHandle with {single, list...} and with {list..., single}.
    bool rebindHandleWithList(DnnHandleRef handle, DnnMemoryRef single, uint32_t count,
                              const DnnMemoryRef* list);
    bool rebindHandleListFirst(DnnHandleRef handle, uint32_t count, const DnnMemoryRef* list,
                               DnnMemoryRef single);
    // The shared support query: every described operand fits one storage buffer.
    bool fitsStorageBufferRange(std::vector<const DnnShapeDescriptor*> operands) const;
    // rebindHandle for handles recorded with an activation: the type must be the
    // recorded one, and its parameter memories (PRelu slope, Clip min and max) follow.
    bool rebindActivationHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                DnnActivationArgsRef args);
    // Whether the largest count times the element size exceeds the storage-buffer limit.
    bool exceedsStorageBufferRange(std::vector<uint32_t> counts) const;
    // Prints a warning for memories and handles still alive and empties the pipeline
    // cache.
    void release();

    size_t memoryCount() const { return memories_.size(); }
    size_t handleCount() const { return handles_.size(); }

    std::unordered_map<std::string, std::shared_ptr<VulkanShaderSpecificHandle>> shaderCache;
    bool profileMode = false;
    bool memoryMode = false;

private:
    // Steps shared by the run bodies: the live handle of class H (throws "Handle is
    // already destroyed." else), with its output's bookkeeping restored.
    template <typename H>
    std::shared_ptr<H> handleForRun(const DnnHandleRef& handle);
    // The live memory behind a reference; throws "Memory is already destroyed." else.
    std::shared_ptr<VulkanMemory<T>> liveMemory(const DnnMemoryRef& memory) const;

    VulkanContext context_;
    std::set<std::shared_ptr<VulkanMemory<T>>> memories_;
    std::set<std::shared_ptr<Handle<T>>> handles_;
    std::set<std::shared_ptr<VulkanBuffer>> buffers_;
};

extern template class VulkanModule<float>;
extern template class VulkanModule<unsigned short>;

}  // namespace nodra::dnn::vulkan
