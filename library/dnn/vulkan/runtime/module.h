// The accelerator module of one Vulkan device record (or of a host's device). It
// owns every buffer, memory and operator handle it hands out (the engine holds weak
// references) and the pipelines operator builders cache. Matrix products and the
// inner product (vulkan_gemm.cpp), convolutions (vulkan_convolution.cpp),
// activations, Eltwise, Cast, Where, pooling, batch normalization, Scale, Softmax,
// Concat, Split, Transpose, Slice, Expand, Gather, GatherND, DepthToSpace, SpaceToDepth, Pad,
// Resize, ScatterND, transposed convolution, the reductions, layer, instance, root-mean-square, Lp
// and mean-variance normalization, attention, LSTM and random numbers run here; operators it does
// not have answer false to their queries (the interface's defaults). T is the element type of
// device storage: float, or unsigned short (half).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnn/accelerator_ops.h"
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
    // Descriptors of kind 21 leading to a VulkanInteropImage (image_interop.h); any other
    // descriptor, a null record or an expired memory does nothing.
    void loadMemoryFromImage(DnnMemoryRef memory, const GraphicsInteropDescriptor* image) override;
    void dumpMemoryToImage(const GraphicsInteropDescriptor* image, DnnMemoryRef memory) override;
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
    // "reduce" for a reduction handle (global pooling takes that route too), the path
    // of a data-movement handle; empty for the others (ops/slots.cpp).
    std::string describeHandle(DnnHandleRef handle) override;

    // The operator groups it serves (accelerator_ops.def), one line each; updates and
    // runs that are the shared members below are forwarded to them.
    // Matrix products (vulkan_gemm.cpp). A one-row product with a constant B is not
    // flattened by the MatMul layer: batch axes reach the module as z and w.
    NODRA_DNN_GROUP_OVERRIDES(GEMM)
    NODRA_DNN_GROUP_OVERRIDES(INNER_PRODUCT)
    // Convolutions in one, two and three dimensions (vulkan_convolution.cpp).
    NODRA_DNN_GROUP_OVERRIDES(CONVOLUTION)
    NODRA_DNN_GROUP_FORWARDING(ACTIVATION, rebindActivationHandle, runHandle)
    NODRA_DNN_GROUP_FORWARDING(ELTWISE, rebindHandleWithList, runFirstSubHandle)
    NODRA_DNN_GROUP_FORWARDING(CAST, rebindMemories, runFirstSubHandle)
    // A composite of one dispatch, so that it keeps its shared pipeline.
    NODRA_DNN_GROUP_FORWARDING(WHERE, rebindMemories, runFirstSubHandle)
    // Pooling, batch normalization, Scale, Softmax, Concat and Split
    // (vulkan_pooling.cpp, vulkan_channel_affine.cpp, vulkan_softmax.cpp,
    // vulkan_concat.cpp; the slot bodies in vulkan_layer_slots.cpp).
    NODRA_DNN_GROUP_FORWARDING(POOLING, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING(BATCH_NORMALIZATION, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING(SCALE, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING_UPDATE(SOFTMAX, rebindMemories)
    NODRA_DNN_GROUP_FORWARDING(CONCAT, rebindHandleWithList, runHandle)
    NODRA_DNN_GROUP_FORWARDING_UPDATE(SPLIT, rebindHandleListFirst)
    // Transpose, Slice, Expand (ops/data_movement.cpp), Gather and GatherND
    // (ops/gather.cpp).
    NODRA_DNN_GROUP_FORWARDING(TRANSPOSE, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING(SLICE, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING(EXPAND, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING(GATHER, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING(GATHER_ND, rebindMemories, runHandle)
    // DepthToSpace and SpaceToDepth (ops/depth_space.cpp, with their slot bodies).
    NODRA_DNN_GROUP_FORWARDING(DEPTH_TO_SPACE, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING(SPACE_TO_DEPTH, rebindMemories, runHandle)
    // Pad and Resize (ops/pad.cpp, ops/resize.cpp, with their slot bodies).
    NODRA_DNN_GROUP_FORWARDING(PAD, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING(RESIZE, rebindMemories, runHandle)
    // ScatterND (ops/scatter_nd.cpp, with its slot bodies).
    NODRA_DNN_GROUP_FORWARDING(SCATTER_ND, rebindMemories, runHandle)
    // Two-dimensional transposed convolution (ops/deconvolution.cpp, with its slot bodies).
    NODRA_DNN_GROUP_FORWARDING_UPDATE(DECONVOLUTION, rebindMemories)
    // Reductions over axes (ops/reduce.cpp), layer and instance normalization
    // (ops/layer_norm.cpp), root-mean-square normalization (ops/rms_norm.cpp).
    NODRA_DNN_GROUP_FORWARDING(REDUCE, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING(LAYER_NORMALIZATION, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING(INSTANCE_NORMALIZATION, rebindMemories, runHandle)
    NODRA_DNN_GROUP_FORWARDING(RMS_NORMALIZATION, rebindMemories, runHandle)
    // Attention (ops/attention.cpp): FlashAttention or the naive composite of the
    // module's own GEMM, Add and Softmax handles.
    NODRA_DNN_GROUP_FORWARDING_UPDATE(ATTENTION, rebindMemories)
    // LSTM (ops/lstm.cpp), recorded at its first run.
    NODRA_DNN_GROUP_FORWARDING_UPDATE(LSTM, rebindMemories)
    // Lp and mean-variance normalization (ops/axis_norm.cpp), recorded at the first run.
    NODRA_DNN_GROUP_FORWARDING_UPDATE(NORMALIZATION, rebindMemories)
    // Uniform and normal random numbers (ops/random.cpp).
    NODRA_DNN_GROUP_FORWARDING_UPDATE(RANDOM, rebindMemories)

    VulkanContext& context() { return context_; }
    const VulkanContext& context() const { return context_; }
    // The buffer behind a reference this module handed out; null when expired.
    VulkanBuffer* bufferOf(const DnnBufferRef& buffer) const;
    // The memory behind a reference; empty when expired or empty.
    static std::shared_ptr<VulkanMemory<T>> lockVulkanMemory(DnnMemoryRef memory);
    // Adds an operator handle to the module's set; destroyHandle removes it.
    DnnHandleRef adoptHandle(std::shared_ptr<Handle<T>> handle);
    // Adds a memory made outside createMemory (a view of scratch memory that the
    // module's own operators take as an operand) to the set; destroyMemory removes it.
    DnnMemoryRef adoptMemory(std::shared_ptr<VulkanMemory<T>> memory);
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
    // rebindHandle with the memories one by one.
    template <typename... Memories>
    bool rebindMemories(DnnHandleRef handle, Memories... memories) {
        return rebindHandle(std::move(handle), {std::move(memories)...});
    }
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
