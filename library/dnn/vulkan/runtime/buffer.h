// The device storage behind the engine's device buffers. The storage is allocated
// once and handed to the context for deferred release, so the queue thread frees it
// only when no submitted work can still use it.
#pragma once

#include <cstddef>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/runtime/context.h"

namespace nodra::dnn::vulkan {

class VulkanBuffer : public DnnBufferInterface {
public:
    explicit VulkanBuffer(VulkanContext* context);
    virtual ~VulkanBuffer();
    VulkanBuffer(const VulkanBuffer&) = delete;
    VulkanBuffer& operator=(const VulkanBuffer&) = delete;

    // A VkBuffer of `bytes` rounded up to a multiple of 16, bound to memory of its
    // own: host-visible cached memory first on a unified device, device-local
    // memory first otherwise.
    virtual void allocate(size_t bytes);
    // Hands the storage to the context's deferred lists and waits for the queue
    // thread to free it. Nothing to do once released.
    virtual void releaseStorage();

    VulkanContext* context;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    size_t size = 0;
    VkBuffer buffer = VK_NULL_HANDLE;
    bool unified = false;
    uint32_t memoryTypeBits = 0;   // the types the VkBuffer accepts
    uint32_t memoryTypeIndex = 0;  // the type its storage came from
};

}  // namespace nodra::dnn::vulkan
