/*
 * Creates a storage buffer with memory of its own and later gives both up through the context's
 * deferred lists. The context's mutex guards those lists, and the destructor takes the same path
 * as an explicit release. A buffer can be allocated again once it has been released.
 */
#include "dnn/vulkan/runtime/buffer.h"

#include "dnn/vulkan/runtime/error.h"
#include "util/exceptions.h"

namespace nodra::dnn::vulkan {

VulkanBuffer::VulkanBuffer(VulkanContext* context_)
    : context(context_), unified(context_->isUnifiedMemory()) {}

VulkanBuffer::~VulkanBuffer() { releaseStorage(); }

void VulkanBuffer::allocate(size_t bytes) {
    const VulkanResource& vk = *context->resource;
    if (buffer != VK_NULL_HANDLE || memory != VK_NULL_HANDLE)
        throw util::exceptions::NodraInternalLogicError("The buffer is already allocated.");
    // Keeps the rounding below from wrapping around to a tiny size.
    if (bytes > SIZE_MAX - 15)
        throw util::exceptions::NodraMemoryInsufficient(allocationFailureText(
            bytes, unified ? HOST_VISIBLE_MEMORY_PROPERTIES : DEVICE_MEMORY_PROPERTIES));
    size = bytes;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // 20 bytes become 35 / 16 * 16 = 32, while the size field keeps the 20 asked for.
    info.size = (bytes + 15) / 16 * 16;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = 1;
    info.pQueueFamilyIndices = &context->queueFamily;
    NODRA_VK_CHECK(vk.vkCreateBuffer(context->device, &info, nullptr, &buffer));

    try {
        VkMemoryRequirements requirements{};
        vk.vkGetBufferMemoryRequirements(context->device, buffer, &requirements);
        memoryTypeBits = requirements.memoryTypeBits;
        memoryTypeIndex = context->allocateMemory(
            &memory, requirements.size, requirements.memoryTypeBits,
            unified ? HOST_VISIBLE_MEMORY_PROPERTIES : DEVICE_MEMORY_PROPERTIES);
        NODRA_VK_CHECK(vk.vkBindBufferMemory(context->device, buffer, memory, 0));
    } catch (...) {
        // Nothing has used the buffer yet: it can go at once.
        if (memory != VK_NULL_HANDLE) vk.vkFreeMemory(context->device, memory, nullptr);
        vk.vkDestroyBuffer(context->device, buffer, nullptr);
        // Clearing both fields keeps the destructor from handing the destroyed objects to the
        // deferred lists.
        memory = VK_NULL_HANDLE;
        buffer = VK_NULL_HANDLE;
        throw;
    }
}

void VulkanBuffer::releaseStorage() {
    bool handed = false;
    {
        std::lock_guard<std::mutex> lock(*context->mutex);
        if (memory != VK_NULL_HANDLE) {
            context->deferredMemories.push_back(memory);
            memory = VK_NULL_HANDLE;
            handed = true;
        }
        if (buffer != VK_NULL_HANDLE) {
            context->deferredBuffers.push_back(buffer);
            buffer = VK_NULL_HANDLE;
            handed = true;
        }
    }
    // The wait happens outside the locked block, so the queue thread can take the mutex to empty
    // the lists. A second release finds nothing to hand over and does not wait.
    if (handed && context->queueThread) context->queueThread->waitIdleQuietly();
}

}  // namespace nodra::dnn::vulkan
