// The one-dispatch operator handle the element-wise operators share: a pipeline
// over storage buffers 0..bindings-1 with a begun command buffer, then the
// descriptor writes and the dispatch recorded into it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dnn/vulkan/vulkan_api.h"
#include "dnn/vulkan/vulkan_pipeline.h"

namespace nodra::dnn::vulkan {

class VulkanContext;

// Pool, set layout, set, pipeline layout and pipeline for `bindings` storage buffers,
// without a command buffer. The handle owns each object from its creation on, so a
// failing step hands what was made to the deferred lists.
template <typename T>
std::shared_ptr<VulkanHandle<T>> makeDispatchPipeline(VulkanContext& context, VkShaderModule shader,
                                                      uint32_t bindings,
                                                      const VkSpecializationInfo* specialization);

// makeDispatchPipeline with a command buffer begun from the context's pool (with a
// full barrier first when `fullBarrier`).
template <typename T>
std::shared_ptr<VulkanHandle<T>> beginDispatchHandle(VulkanContext& context, VkShaderModule shader,
                                                     uint32_t bindings,
                                                     const VkSpecializationInfo* specialization,
                                                     bool fullBarrier);

// Applies `writes` and records `pipeline`, `set` (of `layout`), the push constants
// when `pushBytes` is not 0, and vkCmdDispatch(groups, 1, 1) into `commands`.
void recordDispatch(VulkanContext& context, VkCommandBuffer commands, VkPipeline pipeline,
                    VkPipelineLayout layout, VkDescriptorSet set,
                    const std::vector<VkWriteDescriptorSet>& writes, uint32_t groups,
                    uint32_t pushBytes = 0, const void* pushData = nullptr);

// The same with the handle's pipeline, layout and set.
template <typename T>
void recordDispatch(VulkanContext& context, const VulkanHandle<T>& handle, VkCommandBuffer commands,
                    const std::vector<VkWriteDescriptorSet>& writes, uint32_t groups);

// recordDispatch into the handle's own command buffer, which it then ends.
template <typename T>
void endDispatchHandle(VulkanContext& context, VulkanHandle<T>& handle,
                       const std::vector<VkWriteDescriptorSet>& writes, uint32_t groups);

}  // namespace nodra::dnn::vulkan
