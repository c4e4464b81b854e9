/*
 * Builds and records a single compute dispatch in two halves. beginDispatchHandle creates the
 * descriptor objects, the pipeline and a command buffer, and keeps them all in one handle. The
 * caller then prepares descriptor writes against the handle's set and passes them to
 * endDispatchHandle, which applies them, records the dispatch and closes the command buffer.
 * Submission is left to the caller.
 */
#include "dnn/vulkan/vulkan_dispatch.h"

#include "dnn/vulkan/vulkan_context.h"
#include "dnn/vulkan/vulkan_error.h"
#include "dnn/vulkan/vulkan_resource.h"

namespace nodra::dnn::vulkan {

template <typename T>
std::shared_ptr<VulkanHandle<T>> beginDispatchHandle(VulkanContext& context, VkShaderModule shader,
                                                     uint32_t bindings,
                                                     const VkSpecializationInfo* specialization,
                                                     bool fullBarrier) {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    bool transient = false;
    // The handle starts with null objects and the calls below fill its fields in place, so
    // whatever has been created is already recorded in it if a later step fails.
    auto handle = makeVulkanHandle<T>(shader, pool, setLayout, set, layout, pipeline, commands,
                                      transient, &context);
    // The pool and the set layout must agree on descriptor type and count, as the one set is
    // allocated from this pool with that layout.
    createDescriptorPool(context, &handle->descriptorPool, bindings,
                         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    createDescriptorSetLayout(context, &handle->descriptorSetLayout, bindings,
                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT);
    allocateDescriptorSet(context, &handle->descriptorSet, &handle->descriptorPool,
                          &handle->descriptorSetLayout);
    createPipelineLayout(context, &handle->pipelineLayout, &handle->descriptorSetLayout);
    // The order follows the dependencies: set layout, pipeline layout, pipeline. Specialization
    // constants are fixed at this point, so other values need another handle.
    createComputePipeline(context, &handle->pipeline, shader, handle->pipelineLayout,
                          specialization, "main", VK_SHADER_STAGE_COMPUTE_BIT);
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, fullBarrier);
    return handle;
}

template <typename T>
void endDispatchHandle(VulkanContext& context, VulkanHandle<T>& handle,
                       const std::vector<VkWriteDescriptorSet>& writes, uint32_t groups,
                       uint32_t groupsY, uint32_t groupsZ) {
    const VulkanResource& vk = *context.resource;
    // The writes must name this handle's descriptor set. They are applied before the set is bound,
    // because updating an ordinary set after binding invalidates the command buffer that uses it.
    vk.vkUpdateDescriptorSets(context.device, static_cast<uint32_t>(writes.size()), writes.data(),
                              0, nullptr);
    vk.vkCmdBindPipeline(handle.commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, handle.pipeline);
    vk.vkCmdBindDescriptorSets(handle.commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                               handle.pipelineLayout, 0, 1, &handle.descriptorSet, 0, nullptr);
    // These are counts of work groups, not of invocations: 4 groups of a shader with local size 64
    // run 256 invocations along x.
    vk.vkCmdDispatch(handle.commandBuffer, groups, groupsY, groupsZ);
    // The vkCmd calls return nothing, so an error during recording is first reported here.
    NODRA_VK_CHECK(vk.vkEndCommandBuffer(handle.commandBuffer));
}

// Both templates are defined in this file alone; these instantiations make them available to
// callers for the two element types.
template std::shared_ptr<VulkanHandle<float>> beginDispatchHandle<float>(
    VulkanContext&, VkShaderModule, uint32_t, const VkSpecializationInfo*, bool);
template std::shared_ptr<VulkanHandle<unsigned short>> beginDispatchHandle<unsigned short>(
    VulkanContext&, VkShaderModule, uint32_t, const VkSpecializationInfo*, bool);
template void endDispatchHandle<float>(VulkanContext&, VulkanHandle<float>&,
                                       const std::vector<VkWriteDescriptorSet>&, uint32_t, uint32_t,
                                       uint32_t);
template void endDispatchHandle<unsigned short>(VulkanContext&, VulkanHandle<unsigned short>&,
                                                const std::vector<VkWriteDescriptorSet>&, uint32_t,
                                                uint32_t, uint32_t);

}  // namespace nodra::dnn::vulkan
