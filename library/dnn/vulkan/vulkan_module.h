// The accelerator module of one Vulkan device record (or of a host's device). It
// holds its device context and the buffers it hands out. Operators come later: every
// operator query answers false (the interface's defaults) and memories are refused.
// T is the element type of device storage: float, or unsigned short (half).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/vulkan_buffer.h"
#include "dnn/vulkan/vulkan_context.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule : public DnnAcceleratorModule {
public:
    VulkanModule(std::shared_ptr<_DnnAcceleratorSpec> spec, VkPhysicalDevice physicalDevice,
                 VkDevice device, VkQueue queue);
    ~VulkanModule() override;

    std::weak_ptr<_DnnAcceleratorSpec> getDeviceSpec() override { return spec_; }
    int queryStatus() override { return 0; }
    intptr_t getBufferHandle(int i) override;
    intptr_t getMemoryHandle(int i) override;

    DnnBufferRef createBuffer(size_t bytes) override;
    void destroyBuffer(DnnBufferRef buffer) override;

    DnnMemoryRef createMemory(DnnBufferRef buffer, DimXYZW shape, size_t offset) override;
    int32_t queryMemoryHandle(DnnBufferRef buffer) override { return 0; }
    void destroyMemory(DnnMemoryRef memory) override;
    void uploadMemory(DnnMemoryRef memory, const float* source, size_t count) override;
    void downloadMemory(float* destination, DnnMemoryRef memory, size_t count) override;
    void transferMemory(DnnMemoryRef destination, DnnMemoryRef source,
                        size_t sourceOffset) override;
    bool canAllocateMemory(DimXYZW shape, int flag) override { return false; }
    DimXYZW getMemoryShape(DnnMemoryRef memory) override;
    void destroyHandle(DnnHandleRef handle) override;

    VulkanContext& context() { return context_; }
    // The buffer behind a reference this module handed out; null when expired.
    VulkanBuffer* bufferOf(const DnnBufferRef& buffer) const;

private:
    std::shared_ptr<_DnnAcceleratorSpec> spec_;
    VulkanContext context_;
    std::list<std::shared_ptr<VulkanBuffer>> buffers_;
};

extern template class VulkanModule<float>;
extern template class VulkanModule<unsigned short>;

}  // namespace nodra::dnn::vulkan
