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
// and a command buffer begun from the context's pool (with a full barrier first when
// `fullBarrier`). The handle owns each object from its creation on, so a failing step
// hands what was made to the deferred lists.
template <typename T>
std::shared_ptr<VulkanHandle<T>> beginDispatchHandle(VulkanContext& context, VkShaderModule shader,
                                                     uint32_t bindings,
                                                     const VkSpecializationInfo* specialization,
                                                     bool fullBarrier);

// Applies `writes`, records the pipeline, the set and vkCmdDispatch(groups, groupsY,
// groupsZ), and ends the command buffer.
template <typename T>
void endDispatchHandle(VulkanContext& context, VulkanHandle<T>& handle,
                       const std::vector<VkWriteDescriptorSet>& writes, uint32_t groups,
                       uint32_t groupsY = 1, uint32_t groupsZ = 1);

}  // namespace nodra::dnn::vulkan
