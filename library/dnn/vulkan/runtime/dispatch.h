// The dispatch pieces the element-wise operators share: the one-dispatch handle (a
// pipeline over storage buffers 0..bindings-1 with a begun command buffer, then the
// descriptor writes and the dispatch recorded into it), and for tensors split into
// chunks the chunk plan, pipelines shared through the module's map and chunks that
// own only their descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/runtime/api.h"
#include "dnn/vulkan/runtime/pipeline.h"

namespace nodra::dnn::vulkan {

class VulkanContext;
class VulkanShaderSpecificHandle;
template <typename T>
class VulkanModule;

// One dispatch of a chunked handle: destination elements [start, start + n).
struct StorageChunk {
    uint64_t start = 0;
    uint32_t n = 0;
};

// The chunks of `n` elements when one binding covers at most `rangeBytes` and window
// offsets are multiples of `alignBytes`. Every chunk but the last has the same size:
// (range - alignment) / elementSize rounded down to a multiple of the alignment in
// elements, so that every window starts aligned and the shader indexes each window
// from 0. Empty when n is 0 or not even one aligned chunk fits.
std::vector<StorageChunk> storageChunkPlan(uint64_t n, uint64_t rangeBytes, uint64_t alignBytes,
                                           uint32_t elementSize);

// A compute pipeline compiled from `text` over `bindings` storage buffers with
// `pushBytes` of push constants, for handles to share (not entered in any map).
template <typename T>
std::shared_ptr<VulkanShaderSpecificHandle> compileSharedPipeline(VulkanContext& context,
                                                                  const char* name,
                                                                  const std::string& text,
                                                                  uint32_t bindings,
                                                                  uint32_t pushBytes);

// The module's pipeline under `key` (made from `text()` when the map has none): a
// compute pipeline over `bindings` storage buffers with `pushBytes` of push
// constants, shared by every handle that records with it.
template <typename T>
std::shared_ptr<VulkanShaderSpecificHandle> sharedPipeline(VulkanModule<T>& module,
                                                           const std::string& key, const char* name,
                                                           const std::function<std::string()>& text,
                                                           uint32_t bindings, uint32_t pushBytes);

// A handle that owns only a descriptor pool and one set of `setLayout` (whose
// definition is that of `bindings` storage buffers), for another pipeline of the
// same layout to bind.
template <typename T>
std::shared_ptr<VulkanHandle<T>> makeDescriptorSetHandle(VulkanContext& context,
                                                         VkDescriptorSetLayout setLayout,
                                                         uint32_t bindings);

// A chunk of a handle recorded with a shared pipeline: it owns only a descriptor pool
// and a set of the pipeline's layout, and, with `withCommands`, the begun command
// buffer every chunk is recorded into (a full barrier first when `fullBarrier`).
template <typename T>
std::shared_ptr<VulkanHandle<T>> makeSharedPipelineChunk(VulkanContext& context,
                                                         const VulkanShaderSpecificHandle& shared,
                                                         uint32_t bindings, bool withCommands,
                                                         bool fullBarrier);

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
// when `pushBytes` is not 0, and vkCmdDispatch(groups, groupsY, groupsZ) into `commands`.
void recordDispatch(VulkanContext& context, VkCommandBuffer commands, VkPipeline pipeline,
                    VkPipelineLayout layout, VkDescriptorSet set,
                    const std::vector<VkWriteDescriptorSet>& writes, uint32_t groups,
                    uint32_t pushBytes = 0, const void* pushData = nullptr, uint32_t groupsY = 1,
                    uint32_t groupsZ = 1);

// The same with the handle's pipeline, layout and set.
template <typename T>
void recordDispatch(VulkanContext& context, const VulkanHandle<T>& handle, VkCommandBuffer commands,
                    const std::vector<VkWriteDescriptorSet>& writes, uint32_t groups);

// recordDispatch into the handle's own command buffer, which it then ends.
template <typename T>
void endDispatchHandle(VulkanContext& context, VulkanHandle<T>& handle,
                       const std::vector<VkWriteDescriptorSet>& writes, uint32_t groups,
                       uint32_t groupsY = 1, uint32_t groupsZ = 1);

}  // namespace nodra::dnn::vulkan
