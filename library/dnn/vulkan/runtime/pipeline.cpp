#include "dnn/vulkan/runtime/pipeline.h"

#include <cstring>
#include <string>

#include "dnn/vulkan/runtime/buffer.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "util/exceptions.h"

namespace nodra::dnn::vulkan {

VkCommandBuffer allocateAndBeginCommandBuffer(VulkanContext& context, VkCommandPool pool,
                                              bool fullBarrier) {
    const VulkanResource& vk = *context.resource;
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    NODRA_VK_CHECK(vk.vkAllocateCommandBuffers(context.device, &allocate, &commands));
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    try {
        NODRA_VK_CHECK(vk.vkBeginCommandBuffer(commands, &begin));
    } catch (...) {
        vk.vkFreeCommandBuffers(context.device, pool, 1, &commands);
        throw;
    }
    if (fullBarrier) {
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                nullptr);
    }
    return commands;
}

void createVkBuffer(VulkanContext& context, VkBuffer* out, VkDeviceSize size,
                    VkBufferCreateFlags flags, VkBufferUsageFlags usage, VkSharingMode sharing) {
    if (size > UINT64_MAX - 15)
        throw util::exceptions::NodraMemoryInsufficient(allocationFailureText(size, {}));
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.flags = flags;
    info.size = (size + 15) / 16 * 16;
    info.usage = usage;
    info.sharingMode = sharing;
    info.queueFamilyIndexCount = 1;
    info.pQueueFamilyIndices = &context.queueFamily;
    NODRA_VK_CHECK(context.resource->vkCreateBuffer(context.device, &info, nullptr, out));
}

void createBoundBuffer(VulkanContext& context, VkBuffer* buffer, VkDeviceMemory* memory,
                       VkDeviceSize size, VkBufferUsageFlags usage,
                       const std::vector<int>& properties) {
    const VulkanResource& vk = *context.resource;
    VkBuffer made = VK_NULL_HANDLE;
    createVkBuffer(context, &made, size, 0, usage, VK_SHARING_MODE_EXCLUSIVE);
    VkDeviceMemory storage = VK_NULL_HANDLE;
    try {
        VkMemoryRequirements requirements{};
        vk.vkGetBufferMemoryRequirements(context.device, made, &requirements);
        context.allocateMemory(&storage, requirements.size, requirements.memoryTypeBits,
                               properties);
        NODRA_VK_CHECK(vk.vkBindBufferMemory(context.device, made, storage, 0));
    } catch (...) {
        // Nothing has used the buffer yet: it can go at once.
        if (storage != VK_NULL_HANDLE) vk.vkFreeMemory(context.device, storage, nullptr);
        vk.vkDestroyBuffer(context.device, made, nullptr);
        throw;
    }
    *buffer = made;
    *memory = storage;
}

void createDescriptorPool(VulkanContext& context, VkDescriptorPool* out, uint32_t count,
                          VkDescriptorType type) {
    VkDescriptorPoolSize size{type, count};
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = 1;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    NODRA_VK_CHECK(context.resource->vkCreateDescriptorPool(context.device, &info, nullptr, out));
}

void createDescriptorSetLayout(VulkanContext& context, VkDescriptorSetLayout* out, uint32_t count,
                               VkDescriptorType type, VkShaderStageFlags stages) {
    std::vector<VkDescriptorSetLayoutBinding> bindings(count);
    for (uint32_t i = 0; i < count; ++i) bindings[i] = {i, type, 1, stages, nullptr};
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = count;
    info.pBindings = bindings.data();
    NODRA_VK_CHECK(
        context.resource->vkCreateDescriptorSetLayout(context.device, &info, nullptr, out));
}

void allocateDescriptorSet(VulkanContext& context, VkDescriptorSet* out,
                           const VkDescriptorPool* pool, const VkDescriptorSetLayout* layout) {
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = *pool;
    info.descriptorSetCount = 1;
    info.pSetLayouts = layout;
    NODRA_VK_CHECK(context.resource->vkAllocateDescriptorSets(context.device, &info, out));
}

void createPipelineLayout(VulkanContext& context, VkPipelineLayout* out,
                          const VkDescriptorSetLayout* layout, uint32_t pushConstantBytes) {
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = 1;
    info.pSetLayouts = layout;
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, pushConstantBytes};
    if (pushConstantBytes != 0) {
        info.pushConstantRangeCount = 1;
        info.pPushConstantRanges = &range;
    }
    NODRA_VK_CHECK(context.resource->vkCreatePipelineLayout(context.device, &info, nullptr, out));
}

void createComputePipeline(VulkanContext& context, VkPipeline* out, VkShaderModule module,
                           VkPipelineLayout layout, const VkSpecializationInfo* specialization,
                           const char* entry, VkShaderStageFlagBits stage) {
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = stage;
    info.stage.module = module;
    info.stage.pName = entry;
    info.stage.pSpecializationInfo = specialization;
    info.layout = layout;
    info.basePipelineIndex = 0;
    NODRA_VK_CHECK(context.resource->vkCreateComputePipelines(context.device, context.pipelineCache,
                                                              1, &info, nullptr, out));
}

void recordBufferBarrier(VulkanContext& context, VkCommandBuffer commands, VkBuffer buffer,
                         VkPipelineStageFlags sourceStages, VkPipelineStageFlags destinationStages,
                         VkAccessFlags sourceAccess, VkAccessFlags destinationAccess,
                         VkDeviceSize size, VkDeviceSize offset) {
    VkBufferMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    barrier.srcAccessMask = sourceAccess;
    barrier.dstAccessMask = destinationAccess;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer;
    barrier.offset = offset;
    barrier.size = size;
    context.resource->vkCmdPipelineBarrier(commands, sourceStages, destinationStages, 0, 0, nullptr,
                                           1, &barrier, 0, nullptr);
}

void recordBufferBarrierAfterWrite(VulkanContext& context, VkCommandBuffer commands,
                                   VkBuffer buffer, VkPipelineStageFlags sourceStages,
                                   VkPipelineStageFlags destinationStages,
                                   VkAccessFlags destinationAccess, VkDeviceSize size,
                                   VkDeviceSize offset) {
    recordBufferBarrier(context, commands, buffer, sourceStages, destinationStages,
                        VK_ACCESS_MEMORY_WRITE_BIT, destinationAccess, size, offset);
}

void setStorageBufferWrite(std::vector<VkDescriptorBufferInfo>& infos,
                           std::vector<VkWriteDescriptorSet>& writes, uint32_t binding,
                           VkDescriptorSet set, VkBuffer buffer, VkDeviceSize range,
                           VkDeviceSize offset, VkDescriptorType type) {
    infos.at(binding) = {buffer, offset, range};
    VkWriteDescriptorSet& write = writes.at(binding);
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = type;
    write.pBufferInfo = &infos[binding];
}

uint32_t SpecializationConstants::addEntry(size_t size) {
    const auto id = static_cast<uint32_t>(entries_.size());
    entries_.push_back({id, static_cast<uint32_t>(data_.size()), size});
    data_.resize(data_.size() + size, 0);
    return id;
}

void SpecializationConstants::setValue(uint32_t id, const void* value, size_t size) {
    if (id >= entries_.size())
        throw util::exceptions::NodraInternalLogicError(
            "out of range : id=" + std::to_string(id) +
            ", limit=" + std::to_string(static_cast<int64_t>(entries_.size()) - 1));
    const VkSpecializationMapEntry& entry = entries_[id];
    if (size != entry.size)
        throw util::exceptions::NodraInternalLogicError(
            "size mismatch in SpecializationMapEntry : expected=" + std::to_string(entry.size) +
            ", actual=" + std::to_string(size));
    if (size != 0) std::memcpy(data_.data() + entry.offset, value, size);
}

void SpecializationConstants::getInfo(VkSpecializationInfo* out) const {
    if (data_.empty()) return;
    out->mapEntryCount = static_cast<uint32_t>(entries_.size());
    out->pMapEntries = entries_.data();
    out->dataSize = data_.size();
    out->pData = data_.data();
}

template <typename T>
void Handle<T>::captureOutputState(const std::shared_ptr<VulkanMemory<T>>& output) {
    outputInPack4 = output->pack4.valid;
    outputAccessMask = output->currentAccessMask();
    outputStageMask = output->currentStageMask();
}

template <typename T>
void Handle<T>::restoreOutputState(const std::shared_ptr<VulkanMemory<T>>& output) {
    if (output->pack4.valid == outputInPack4 && output->currentStageMask() == outputStageMask &&
        output->currentAccessMask() == outputAccessMask)
        return;
    if (outputInPack4)
        output->pack4BufferForWrite(outputAccessMask, outputStageMask);
    else
        output->bufferForWrite(outputAccessMask, outputStageMask);
}

template <typename T>
void Handle<T>::bindMemories(const std::vector<DnnMemoryRef>& bound,
                             std::shared_ptr<HandleUpdatMemoryContext> context) {
    memories = bound;
    buffers.clear();
    shapes.clear();
    for (const DnnMemoryRef& memory : bound) {
        const auto held = std::static_pointer_cast<VulkanMemory<T>>(memory.lock());
        buffers.push_back(held ? held->backingBuffer() : std::weak_ptr<VulkanBuffer>());
        shapes.push_back(held ? held->getShape() : DimXYZW{});
    }
    updateContext = std::move(context);
}

template <typename T>
bool Handle<T>::rebindIfCompatible(const std::vector<DnnMemoryRef>& candidates) {
    if (candidates.size() != memories.size()) return false;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const auto bound = memories[i].lock();
        const auto candidate = std::static_pointer_cast<VulkanMemory<T>>(candidates[i].lock());
        if (!bound && !candidate) continue;
        if (bound.get() == static_cast<DnnMemoryInterface*>(candidate.get())) continue;
        if (outputInPack4) return false;
        const auto newBuffer =
            candidate ? candidate->backingBuffer().lock() : std::shared_ptr<VulkanBuffer>();
        const auto oldBuffer = i < buffers.size() ? buffers[i].lock() : nullptr;
        if (static_cast<bool>(newBuffer) != static_cast<bool>(oldBuffer)) return false;
        if (newBuffer && newBuffer != oldBuffer) return false;
        if (candidate) {
            const DimXYZW& now = candidate->getShape();
            const DimXYZW& was = shapes[i];
            if (now.x != was.x || now.y != was.y || now.z != was.z || now.w != was.w ||
                now.rank != was.rank)
                return false;
        }
    }
    memories = candidates;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const auto candidate = std::static_pointer_cast<VulkanMemory<T>>(candidates[i].lock());
        buffers[i] = candidate ? candidate->backingBuffer() : std::weak_ptr<VulkanBuffer>();
    }
    return true;
}

template <typename T>
VulkanHandle<T>::VulkanHandle(VkShaderModule module, VkDescriptorPool pool,
                              VkDescriptorSetLayout setLayout, VkDescriptorSet set,
                              VkPipelineLayout layout, VkPipeline pipeline_,
                              VkCommandBuffer commands, bool transient_, VulkanContext* context_)
    : shaderModule(module),
      descriptorPool(pool),
      descriptorSetLayout(setLayout),
      descriptorSet(set),
      pipelineLayout(layout),
      pipeline(pipeline_),
      commandBuffer(commands),
      transient(transient_),
      context(context_) {}

template <typename T>
VulkanHandle<T>::~VulkanHandle() {
    if (context == nullptr) return;
    std::lock_guard<std::mutex> lock(*context->mutex);
    if (commandBuffer != VK_NULL_HANDLE)
        (transient ? context->deferredTransientCommandBuffers : context->deferredCommandBuffers)
            .push_back(commandBuffer);
    if (pipeline != VK_NULL_HANDLE) context->deferredPipelines.push_back(pipeline);
    if (pipelineLayout != VK_NULL_HANDLE)
        context->deferredPipelineLayouts.push_back(pipelineLayout);
    if (descriptorSetLayout != VK_NULL_HANDLE)
        context->deferredDescriptorSetLayouts.push_back(descriptorSetLayout);
    if (descriptorPool != VK_NULL_HANDLE)
        context->deferredDescriptorPools.push_back(descriptorPool);
}

template <typename T>
std::shared_ptr<VulkanHandle<T>> makeStorageBufferHandle(
    VulkanContext& context, VkShaderModule module,
    const std::vector<std::pair<VkBuffer, VkDeviceSize>>& bindings, uint32_t pushConstantBytes) {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    bool transient = false;
    // The handle owns each object as soon as it exists, so a failure part-way hands
    // what was made to the deferred lists.
    auto handle = makeVulkanHandle<T>(module, pool, setLayout, set, layout, pipeline, commands,
                                      transient, &context);
    const auto count = static_cast<uint32_t>(bindings.size());
    createDescriptorPool(context, &handle->descriptorPool, count,
                         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    createDescriptorSetLayout(context, &handle->descriptorSetLayout, count,
                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT);
    allocateDescriptorSet(context, &handle->descriptorSet, &handle->descriptorPool,
                          &handle->descriptorSetLayout);
    createPipelineLayout(context, &handle->pipelineLayout, &handle->descriptorSetLayout,
                         pushConstantBytes);
    createComputePipeline(context, &handle->pipeline, module, handle->pipelineLayout, nullptr,
                          "main", VK_SHADER_STAGE_COMPUTE_BIT);
    std::vector<VkDescriptorBufferInfo> infos(count);
    std::vector<VkWriteDescriptorSet> writes(count);
    for (uint32_t i = 0; i < count; ++i)
        setStorageBufferWrite(infos, writes, i, handle->descriptorSet, bindings[i].first,
                              bindings[i].second, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    context.resource->vkUpdateDescriptorSets(context.device, count, writes.data(), 0, nullptr);
    return handle;
}

template class Handle<float>;
template class Handle<unsigned short>;
template class VulkanHandle<float>;
template class VulkanHandle<unsigned short>;
template std::shared_ptr<VulkanHandle<float>> makeStorageBufferHandle<float>(
    VulkanContext&, VkShaderModule, const std::vector<std::pair<VkBuffer, VkDeviceSize>>&,
    uint32_t);
template std::shared_ptr<VulkanHandle<unsigned short>> makeStorageBufferHandle<unsigned short>(
    VulkanContext&, VkShaderModule, const std::vector<std::pair<VkBuffer, VkDeviceSize>>&,
    uint32_t);

}  // namespace nodra::dnn::vulkan
