/*
 * Builds and records compute dispatches over storage buffers, in two ways. For a single dispatch,
 * beginDispatchHandle creates a handle with its own pipeline and begun command buffer, and
 * endDispatchHandle records into that buffer and closes it. For split tensors, storageChunkPlan
 * cuts the element range, sharedPipeline supplies one pipeline per key from the module's cache,
 * and makeSharedPipelineChunk gives each chunk its own descriptor set. Both ways can record
 * through recordDispatch, which needs a command buffer that has been begun and not yet ended.
 */
#include "dnn/vulkan/runtime/dispatch.h"

#include <algorithm>
#include "dnn/vulkan/runtime/context.h"

#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"

namespace nodra::dnn::vulkan {

// Works in elements once the byte sizes are divided by elementSize. With rangeBytes 1000,
// alignBytes 64 and elementSize 4, align is 16 and limit is 936 / 4 = 234, which rounds down to a
// size of 224. For n = 500 the plan is {0, 224}, {224, 224}, {448, 52}.
std::vector<StorageChunk> storageChunkPlan(uint64_t n, uint64_t rangeBytes, uint64_t alignBytes,
                                           uint32_t elementSize) {
    std::vector<StorageChunk> chunks;
    // These tests must come before the arithmetic: a zero elementSize would divide by zero, and a
    // range smaller than the alignment would wrap the unsigned subtraction to a huge limit.
    if (n == 0 || elementSize == 0 || rangeBytes <= alignBytes) return chunks;
    // An element larger than the alignment gives a quotient of 0, so 1 is the floor; it also keeps
    // the division by align valid.
    const uint64_t align = std::max<uint64_t>(alignBytes / elementSize, 1);
    // At most 2^31 elements a chunk: counts and indices stay 32-bit in the shader.
    const uint64_t limit = std::min<uint64_t>((rangeBytes - alignBytes) / elementSize, 1u << 31);
    // Integer division drops the remainder, so size is a multiple of align and so is each start,
    // being a multiple of size.
    const uint64_t size = limit / align * align;
    // Reached when the limit is below one alignment step, for example rangeBytes 100, alignBytes
    // 64 and elementSize 4: limit 9, align 16. A size of 0 would keep the loop from ever
    // advancing.
    if (size == 0) return chunks;
    // Only the last chunk can be shorter, taking n - start. The narrowing cast keeps the value
    // because size is at most 2^31.
    for (uint64_t start = 0; start < n; start += size)
        chunks.push_back({start, static_cast<uint32_t>(std::min(size, n - start))});
    return chunks;
}

// The key alone decides a hit: name, text, bindings and pushBytes are ignored when an entry
// exists. Callers therefore need different keys for pipelines that differ in any of these.
template <typename T>
std::shared_ptr<VulkanShaderSpecificHandle> sharedPipeline(VulkanModule<T>& module,
                                                           const std::string& key, const char* name,
                                                           const std::function<std::string()>& text,
                                                           uint32_t bindings, uint32_t pushBytes) {
    // A hit returns before text() runs, so the shader source is generated only when a pipeline has
    // to be compiled.
    if (const auto found = module.shaderCache.find(key); found != module.shaderCache.end())
        return found->second;
    auto shared = compileSharedPipeline<T>(module.context(), name, text(), bindings, pushBytes);
    // The entry is added only after compilation succeeds. If text() or a compile step throws, the
    // map stays as it was and the next call with this key tries again.
    module.shaderCache.emplace(key, shared);
    return shared;
}

// Each step feeds the next: the pipeline layout needs the set layout, and the pipeline needs both
// the shader module and the pipeline layout. The results go straight into the shared object, so it
// already holds the earlier ones if a later step throws.
template <typename T>
std::shared_ptr<VulkanShaderSpecificHandle> compileSharedPipeline(VulkanContext& context,
                                                                  const char* name,
                                                                  const std::string& text,
                                                                  uint32_t bindings,
                                                                  uint32_t pushBytes) {
    auto shared = std::make_shared<VulkanShaderSpecificHandle>(&context);
    shared->shaderModule = getShaderModule<T>(name, context, text);
    createDescriptorSetLayout(context, &shared->descriptorSetLayout, bindings,
                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT);
    createPipelineLayout(context, &shared->pipelineLayout, &shared->descriptorSetLayout, pushBytes);
    // The null argument is the specialization info, so whatever varies between shared pipelines
    // has to be in the shader text itself.
    createComputePipeline(context, &shared->pipeline, shared->shaderModule, shared->pipelineLayout,
                          nullptr, "main", VK_SHADER_STAGE_COMPUTE_BIT);
    return shared;
}

// The handle's own descriptorSetLayout stays null, because setLayout belongs to someone else and
// is only read here to allocate the set. Storing it in the handle would give the layout a second
// owner.
template <typename T>
std::shared_ptr<VulkanHandle<T>> makeDescriptorSetHandle(VulkanContext& context,
                                                         VkDescriptorSetLayout setLayout,
                                                         uint32_t bindings) {
    VkShaderModule noModule = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSetLayout noSetLayout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout noLayout = VK_NULL_HANDLE;
    VkPipeline noPipeline = VK_NULL_HANDLE;
    VkCommandBuffer noCommands = VK_NULL_HANDLE;
    bool transient = false;
    auto chunk = makeVulkanHandle<T>(noModule, pool, noSetLayout, set, noLayout, noPipeline,
                                     noCommands, transient, &context);
    // The pool comes first because the set is allocated from it, and it is sized by the same
    // bindings count that the layout was made with.
    createDescriptorPool(context, &chunk->descriptorPool, bindings,
                         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    allocateDescriptorSet(context, &chunk->descriptorSet, &chunk->descriptorPool, &setLayout);
    return chunk;
}

template <typename T>
std::shared_ptr<VulkanHandle<T>> makeSharedPipelineChunk(VulkanContext& context,
                                                         const VulkanShaderSpecificHandle& shared,
                                                         uint32_t bindings, bool withCommands,
                                                         bool fullBarrier) {
    auto chunk = makeDescriptorSetHandle<T>(context, shared.descriptorSetLayout, bindings);
    // Without commands the chunk's commandBuffer stays null, so such a chunk has to be recorded
    // into a buffer passed in from elsewhere; endDispatchHandle would not work on it.
    if (withCommands)
        chunk->commandBuffer =
            allocateAndBeginCommandBuffer(context, context.commandPool, fullBarrier);
    return chunk;
}

// Unlike a shared chunk, this handle has its own set layout, pipeline layout and pipeline. All of
// them start null and are filled in dependency order through the handle's fields.
template <typename T>
std::shared_ptr<VulkanHandle<T>> makeDispatchPipeline(VulkanContext& context, VkShaderModule shader,
                                                      uint32_t bindings,
                                                      const VkSpecializationInfo* specialization) {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    bool transient = false;
    auto handle = makeVulkanHandle<T>(shader, pool, setLayout, set, layout, pipeline, commands,
                                      transient, &context);
    createDescriptorPool(context, &handle->descriptorPool, bindings,
                         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    createDescriptorSetLayout(context, &handle->descriptorSetLayout, bindings,
                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT);
    allocateDescriptorSet(context, &handle->descriptorSet, &handle->descriptorPool,
                          &handle->descriptorSetLayout);
    // No push constant size is given here, in contrast to compileSharedPipeline; this matches
    // endDispatchHandle, which records with pushBytes 0.
    createPipelineLayout(context, &handle->pipelineLayout, &handle->descriptorSetLayout);
    createComputePipeline(context, &handle->pipeline, shader, handle->pipelineLayout,
                          specialization, "main", VK_SHADER_STAGE_COMPUTE_BIT);
    return handle;
}

// The command buffer is begun last, after the pipeline exists, so a failure while building the
// pipeline leaves no recording open. The caller finishes it with endDispatchHandle.
template <typename T>
std::shared_ptr<VulkanHandle<T>> beginDispatchHandle(VulkanContext& context, VkShaderModule shader,
                                                     uint32_t bindings,
                                                     const VkSpecializationInfo* specialization,
                                                     bool fullBarrier) {
    auto handle = makeDispatchPipeline<T>(context, shader, bindings, specialization);
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, fullBarrier);
    return handle;
}

void recordDispatch(VulkanContext& context, VkCommandBuffer commands, VkPipeline pipeline,
                    VkPipelineLayout layout, VkDescriptorSet set,
                    const std::vector<VkWriteDescriptorSet>& writes, uint32_t groups,
                    uint32_t pushBytes, const void* pushData, uint32_t groupsY, uint32_t groupsZ) {
    const VulkanResource& vk = *context.resource;
    // This takes effect at once on the host and is not recorded. It has to precede the bind, since
    // updating an ordinary set after binding it invalidates the command buffer. For the same
    // reason one set can't serve two dispatches with different buffers in one command buffer,
    // hence a set for each chunk. The target is the dstSet in each write, which should be the set
    // bound below.
    vk.vkUpdateDescriptorSets(context.device, static_cast<uint32_t>(writes.size()), writes.data(),
                              0, nullptr);
    vk.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vk.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0,
                               nullptr);
    // Vulkan requires a push constant size above 0, so the call is skipped for shaders without
    // any, and pushData may then be null.
    if (pushBytes != 0)
        vk.vkCmdPushConstants(commands, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, pushBytes,
                              pushData);
    // The three counts are workgroups, not elements; the caller has already divided by the
    // shader's local size.
    vk.vkCmdDispatch(commands, groups, groupsY, groupsZ);
}

// Records into the commands argument, not into handle.commandBuffer, and leaves that buffer open
// so that more dispatches can follow. The default arguments apply: no push constants, and 1 for
// groupsY and groupsZ.
template <typename T>
void recordDispatch(VulkanContext& context, const VulkanHandle<T>& handle, VkCommandBuffer commands,
                    const std::vector<VkWriteDescriptorSet>& writes, uint32_t groups) {
    recordDispatch(context, commands, handle.pipeline, handle.pipelineLayout, handle.descriptorSet,
                   writes, groups);
}

// Expects a handle whose command buffer is begun, as beginDispatchHandle returns it. Nothing more
// can be recorded once it has ended, so this is called once per recording.
template <typename T>
void endDispatchHandle(VulkanContext& context, VulkanHandle<T>& handle,
                       const std::vector<VkWriteDescriptorSet>& writes, uint32_t groups,
                       uint32_t groupsY, uint32_t groupsZ) {
    recordDispatch(context, handle.commandBuffer, handle.pipeline, handle.pipelineLayout,
                   handle.descriptorSet, writes, groups, 0, nullptr, groupsY, groupsZ);
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(handle.commandBuffer));
}

// The template bodies are in this source file, so other sources can link only against the
// instantiations listed from here on. They cover float and unsigned short; a further element type
// needs its own line for each template, or its callers fail at link time.
template std::shared_ptr<VulkanShaderSpecificHandle> compileSharedPipeline<float>(
    VulkanContext&, const char*, const std::string&, uint32_t, uint32_t);
template std::shared_ptr<VulkanShaderSpecificHandle> compileSharedPipeline<unsigned short>(
    VulkanContext&, const char*, const std::string&, uint32_t, uint32_t);
template std::shared_ptr<VulkanShaderSpecificHandle> sharedPipeline<float>(
    VulkanModule<float>&, const std::string&, const char*, const std::function<std::string()>&,
    uint32_t, uint32_t);
template std::shared_ptr<VulkanShaderSpecificHandle> sharedPipeline<unsigned short>(
    VulkanModule<unsigned short>&, const std::string&, const char*,
    const std::function<std::string()>&, uint32_t, uint32_t);
template std::shared_ptr<VulkanHandle<float>> makeDescriptorSetHandle<float>(VulkanContext&,
                                                                             VkDescriptorSetLayout,
                                                                             uint32_t);
template std::shared_ptr<VulkanHandle<unsigned short>> makeDescriptorSetHandle<unsigned short>(
    VulkanContext&, VkDescriptorSetLayout, uint32_t);
template std::shared_ptr<VulkanHandle<float>> makeSharedPipelineChunk<float>(
    VulkanContext&, const VulkanShaderSpecificHandle&, uint32_t, bool, bool);
template std::shared_ptr<VulkanHandle<unsigned short>> makeSharedPipelineChunk<unsigned short>(
    VulkanContext&, const VulkanShaderSpecificHandle&, uint32_t, bool, bool);
template std::shared_ptr<VulkanHandle<float>> makeDispatchPipeline<float>(
    VulkanContext&, VkShaderModule, uint32_t, const VkSpecializationInfo*);
template std::shared_ptr<VulkanHandle<unsigned short>> makeDispatchPipeline<unsigned short>(
    VulkanContext&, VkShaderModule, uint32_t, const VkSpecializationInfo*);
// Only the overload that takes a handle is a template; the longer recordDispatch is an ordinary
// function and needs no instantiation.
template void recordDispatch<float>(VulkanContext&, const VulkanHandle<float>&, VkCommandBuffer,
                                    const std::vector<VkWriteDescriptorSet>&, uint32_t);
template void recordDispatch<unsigned short>(VulkanContext&, const VulkanHandle<unsigned short>&,
                                             VkCommandBuffer,
                                             const std::vector<VkWriteDescriptorSet>&, uint32_t);
template std::shared_ptr<VulkanHandle<float>> beginDispatchHandle<float>(
    VulkanContext&, VkShaderModule, uint32_t, const VkSpecializationInfo*, bool);
template std::shared_ptr<VulkanHandle<unsigned short>> beginDispatchHandle<unsigned short>(
    VulkanContext&, VkShaderModule, uint32_t, const VkSpecializationInfo*, bool);
// Default arguments are not part of a function's type, so groupsY and groupsZ are spelled out
// here.
template void endDispatchHandle<float>(VulkanContext&, VulkanHandle<float>&,
                                       const std::vector<VkWriteDescriptorSet>&, uint32_t, uint32_t,
                                       uint32_t);
template void endDispatchHandle<unsigned short>(VulkanContext&, VulkanHandle<unsigned short>&,
                                                const std::vector<VkWriteDescriptorSet>&, uint32_t,
                                                uint32_t, uint32_t);

}  // namespace nodra::dnn::vulkan
