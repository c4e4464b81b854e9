// The pieces every compute pipeline of the plug-in is made of: command-buffer,
// buffer, descriptor and pipeline creation, buffer barriers, specialization
// constants, and the operator handles (Handle<T>, the memories a recorded command
// buffer serves, and VulkanHandle<T>, which owns one pipeline with its descriptors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/runtime/api.h"

namespace nodra::dnn::vulkan {

class VulkanContext;
class VulkanBuffer;
template <typename T>
class VulkanMemory;

// One primary command buffer from `pool`, begun for simultaneous use. With
// `fullBarrier` it starts with one global barrier from every earlier command.
VkCommandBuffer allocateAndBeginCommandBuffer(VulkanContext& context, VkCommandPool pool,
                                              bool fullBarrier);
// A buffer of `size` rounded up to a multiple of 16 bytes.
void createVkBuffer(VulkanContext& context, VkBuffer* out, VkDeviceSize size,
                    VkBufferCreateFlags flags, VkBufferUsageFlags usage, VkSharingMode sharing);
// createVkBuffer bound to fresh memory of the first fitting property set; on failure
// nothing is left behind.
void createBoundBuffer(VulkanContext& context, VkBuffer* buffer, VkDeviceMemory* memory,
                       VkDeviceSize size, VkBufferUsageFlags usage,
                       const std::vector<int>& properties);
void createDescriptorPool(VulkanContext& context, VkDescriptorPool* out, uint32_t count,
                          VkDescriptorType type);
void createDescriptorSetLayout(VulkanContext& context, VkDescriptorSetLayout* out, uint32_t count,
                               VkDescriptorType type, VkShaderStageFlags stages);
void allocateDescriptorSet(VulkanContext& context, VkDescriptorSet* out,
                           const VkDescriptorPool* pool, const VkDescriptorSetLayout* layout);
// With `pushConstantBytes` the layout has one compute-stage push-constant range from 0.
void createPipelineLayout(VulkanContext& context, VkPipelineLayout* out,
                          const VkDescriptorSetLayout* layout, uint32_t pushConstantBytes = 0);
void createComputePipeline(VulkanContext& context, VkPipeline* out, VkShaderModule module,
                           VkPipelineLayout layout, const VkSpecializationInfo* specialization,
                           const char* entry, VkShaderStageFlagBits stage);

void recordBufferBarrier(VulkanContext& context, VkCommandBuffer commands, VkBuffer buffer,
                         VkPipelineStageFlags sourceStages, VkPipelineStageFlags destinationStages,
                         VkAccessFlags sourceAccess, VkAccessFlags destinationAccess,
                         VkDeviceSize size, VkDeviceSize offset);
// recordBufferBarrier with source access MEMORY_WRITE.
void recordBufferBarrierAfterWrite(VulkanContext& context, VkCommandBuffer commands,
                                   VkBuffer buffer, VkPipelineStageFlags sourceStages,
                                   VkPipelineStageFlags destinationStages,
                                   VkAccessFlags destinationAccess, VkDeviceSize size,
                                   VkDeviceSize offset);
// Entry `binding` of both vectors (sized by the caller beforehand) describes `buffer`.
void setStorageBufferWrite(std::vector<VkDescriptorBufferInfo>& infos,
                           std::vector<VkWriteDescriptorSet>& writes, uint32_t binding,
                           VkDescriptorSet set, VkBuffer buffer, VkDeviceSize range,
                           VkDeviceSize offset, VkDescriptorType type);

// Constant data of a pipeline: entry i has constant id i and follows entry i - 1.
class SpecializationConstants {
public:
    uint32_t addEntry(size_t size);
    // Throws NodraInternalLogicError for an unknown id or a size other than the entry's.
    void setValue(uint32_t id, const void* value, size_t size);
    // Leaves `out` unchanged while there is no data.
    void getInfo(VkSpecializationInfo* out) const;
    size_t entryCount() const { return entries_.size(); }

private:
    std::vector<uint8_t> data_;
    std::vector<VkSpecializationMapEntry> entries_;
};

// What operator code hands over with the memories of a handle; read by the update
// operations.
class HandleUpdatMemoryContext {
public:
    virtual ~HandleUpdatMemoryContext() = default;
};
// The activation type code a handle was recorded for (0: none).
class ActivationHandleUpdatMemoryContext : public HandleUpdatMemoryContext {
public:
    explicit ActivationHandleUpdatMemoryContext(int32_t type) : activationType(type) {}
    int32_t activationType;
};

// The memories a recorded command buffer was made for, and the output's layout
// state that recording left, so that a replay leaves the same bookkeeping.
template <typename T>
class Handle : public DnnHandleInterface {
public:
    virtual ~Handle() = default;
    virtual void captureOutputState(const std::shared_ptr<VulkanMemory<T>>& output);
    virtual void restoreOutputState(const std::shared_ptr<VulkanMemory<T>>& output);
    virtual void bindMemories(const std::vector<DnnMemoryRef>& memories,
                              std::shared_ptr<HandleUpdatMemoryContext> updateContext);
    // Whether the recorded commands serve `memories` (same memories, or other ones on
    // the same buffers with the same shapes, unless the output was left in Pack4);
    // when they do the handle refers to them from now on.
    virtual bool rebindIfCompatible(const std::vector<DnnMemoryRef>& memories);

    bool outputInPack4 = false;
    uint32_t outputAccessMask = 0;
    uint32_t outputStageMask = 0;
    std::vector<DnnMemoryRef> memories;
    std::vector<std::weak_ptr<VulkanBuffer>> buffers;
    std::vector<DimXYZW> shapes;
    std::shared_ptr<HandleUpdatMemoryContext> updateContext;
};

// One compute pipeline with its descriptor objects and (for operators) its recorded
// command buffer. The shader module belongs to the context's module map. The
// destructor hands everything else to the context's deferred lists, so nothing is
// destroyed while submitted work may still use it.
template <typename T>
class VulkanHandle : public Handle<T> {
public:
    VulkanHandle(VkShaderModule module, VkDescriptorPool pool, VkDescriptorSetLayout setLayout,
                 VkDescriptorSet set, VkPipelineLayout pipelineLayout, VkPipeline pipeline,
                 VkCommandBuffer commands, bool transient, VulkanContext* context);
    ~VulkanHandle() override;
    VulkanHandle(const VulkanHandle&) = delete;
    VulkanHandle& operator=(const VulkanHandle&) = delete;

    VkShaderModule shaderModule;
    VkDescriptorPool descriptorPool;
    VkDescriptorSetLayout descriptorSetLayout;
    VkDescriptorSet descriptorSet;
    VkPipelineLayout pipelineLayout;
    VkPipeline pipeline;
    VkCommandBuffer commandBuffer;
    bool transient;
    VulkanContext* context;
};

// An operator handle made of several pipelines (the sub-handles), in execution order,
// each with its own recorded command buffer; the composite holds the memories and
// the output's captured state.
template <typename T>
class CompositeHandle : public Handle<T> {
public:
    std::vector<std::shared_ptr<VulkanHandle<T>>> subHandles;
    // Objects the sub-handles use without owning them (pipelines shared through the
    // module's map), kept while the recording may run.
    std::vector<std::shared_ptr<DnnHandleInterface>> sharedObjects;
};

template <typename T>
std::shared_ptr<VulkanHandle<T>> makeVulkanHandle(VkShaderModule& module, VkDescriptorPool& pool,
                                                  VkDescriptorSetLayout& setLayout,
                                                  VkDescriptorSet& set,
                                                  VkPipelineLayout& pipelineLayout,
                                                  VkPipeline& pipeline, VkCommandBuffer& commands,
                                                  bool& transient, VulkanContext* context) {
    return std::make_shared<VulkanHandle<T>>(module, pool, setLayout, set, pipelineLayout, pipeline,
                                             commands, transient, context);
}

// A pipeline over `bindings` storage buffers (binding i = buffers[i], whole ranges as
// given) compiled from `module`, without a command buffer of its own; its layout
// takes `pushConstantBytes` of push constants.
template <typename T>
std::shared_ptr<VulkanHandle<T>> makeStorageBufferHandle(
    VulkanContext& context, VkShaderModule module,
    const std::vector<std::pair<VkBuffer, VkDeviceSize>>& bindings, uint32_t pushConstantBytes = 0);

extern template class Handle<float>;
extern template class Handle<unsigned short>;
extern template class VulkanHandle<float>;
extern template class VulkanHandle<unsigned short>;

}  // namespace nodra::dnn::vulkan
