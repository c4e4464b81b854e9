// Modules of the first Vulkan device record of each element type, for tests that
// drive memories and shaders on a real device (the software driver without a GPU).
// Only for programs linked with the plug-in core (NODRA_WITH_VULKAN).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "dnn/vulkan/vulkan_error.h"
#include "dnn/vulkan/vulkan_memory.h"
#include "dnn/vulkan/vulkan_module.h"
#include "dnn/vulkan/vulkan_pipeline.h"
#include "dnn/vulkan/vulkan_plugin.h"
#include "support/vulkan_device_keys.h"

namespace nodra::test {

// The key of the first record whose half-precision flag is `fp16`; empty when none.
inline std::string vulkanRecordKey(bool fp16) {
    const int count = nodra::dnn::vulkan::acceleratorCount();
    for (int i = 0; i < count; ++i) {
        nodra::dnn::_DnnAcceleratorSpec spec{};
        if (!nodra::dnn::vulkan::acceleratorSpec(&spec, static_cast<int16_t>(i))) continue;
        if (((spec.flags & nodra::dnn::kDnnSpecFlagFp16) != 0) == fp16) return spec.name;
    }
    return {};
}

// A module of element type T on that record, destroyed through the export.
template <typename T>
struct VulkanTestModule {
    VulkanTestModule()
        : module(nodra::dnn::vulkan::createModule(
                     vulkanRecordKey(std::is_same<T, unsigned short>::value).c_str()),
                 nodra::dnn::vulkan::destroyModule) {}
    explicit operator bool() const { return module != nullptr; }
    nodra::dnn::vulkan::VulkanModule<T>& operator*() const {
        return *static_cast<nodra::dnn::vulkan::VulkanModule<T>*>(module.get());
    }
    nodra::dnn::vulkan::VulkanModule<T>* operator->() const { return &**this; }
    std::unique_ptr<nodra::dnn::DnnAcceleratorModule, void (*)(nodra::dnn::DnnAcceleratorModule*)>
        module;
};

// Brings the Pack4 copy of a memory up to date, as a vec4 reader would.
template <typename T>
void makePack4Current(nodra::dnn::vulkan::VulkanContext& context,
                      nodra::dnn::vulkan::VulkanMemory<T>& memory) {
    using namespace nodra::dnn::vulkan;
    VkCommandBuffer commands = allocateAndBeginCommandBuffer(context, context.commandPool, false);
    memory.pack4BufferForRead(commands, VK_ACCESS_SHADER_READ_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(commands));
    context.queueThread->submit(commands, true, false);
    {
        std::lock_guard<std::mutex> lock(*context.mutex);
        context.deferredCommandBuffers.push_back(commands);
    }
    context.queueThread->waitIdle();
}

}  // namespace nodra::test
