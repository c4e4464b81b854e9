// Pipelines shared by the operator handles of one module: a pipeline over storage
// buffers with a push-constant block, kept in the module's cache under a key that
// names the shader variant. A handle then owns only its descriptor pools and sets
// and its command buffer; shapes travel as push constants.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/runtime/api.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/pipeline.h"

namespace nodra::dnn::vulkan {

class VulkanContext;
class VulkanShaderSpecificHandle;
template <typename T>
class VulkanModule;

// A pipeline compiled for a recording in progress: it enters the module's cache
// only by commitPipelines(), once the recording succeeded. A recording that fails
// part-way leaves no entry behind (the new objects go to the context's deferred
// lists with the entry).
struct CachedPipeline {
    std::shared_ptr<VulkanShaderSpecificHandle> entry;
    std::string key;
};

// The pipeline under `key`: from the module's cache, from `fresh` (made earlier in
// the same recording), or compiled from `text()` over `bindings` storage buffers with
// `pushConstantBytes` of push constants and appended to `fresh`.
template <typename T>
std::shared_ptr<VulkanShaderSpecificHandle> lookupPipeline(
    VulkanModule<T>& module, const std::string& key, const std::function<std::string()>& text,
    uint32_t bindings, uint32_t pushConstantBytes, std::vector<CachedPipeline>& fresh);
template <typename T>
void commitPipelines(VulkanModule<T>& module, const std::vector<CachedPipeline>& fresh);

// A handle whose one command buffer records one or more dispatches: each part owns
// the descriptor pool and set of one dispatch (and may remember the layout state it
// leaves on an output of its own); the handle keeps the pipelines it recorded alive,
// also when the module's cache is emptied.
template <typename T>
class MultiDispatchHandle : public VulkanHandle<T> {
public:
    explicit MultiDispatchHandle(VulkanContext* context)
        : VulkanHandle<T>(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                          VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, false, context) {}
    // A new part: a descriptor pool and one set of the pipeline's layout.
    VulkanHandle<T>& addPart(const std::shared_ptr<VulkanShaderSpecificHandle>& pipeline,
                             uint32_t bindings);
    // For handles recorded at a run: hands the command buffer, the parts and `buffer`
    // (a temporary of the recording, or null) to the context's deferred lists, and
    // clears them.
    void releaseRecording(VkBuffer& buffer);

    std::vector<std::shared_ptr<VulkanHandle<T>>> parts;
    std::vector<std::shared_ptr<VulkanShaderSpecificHandle>> pipelines;
};

// A handle recorded at its first run, with one buffer of its own in the context's
// scratch memory; it records again once that memory was replaced (its generation
// moved on: every growth replaces it).
template <typename T>
class ScratchRecordedHandle : public MultiDispatchHandle<T> {
public:
    explicit ScratchRecordedHandle(VulkanContext* context) : MultiDispatchHandle<T>(context) {}
    ~ScratchRecordedHandle() override { releaseRecording(); }
    // Hands the recording, the parts and the scratch buffer to the deferred lists; the
    // handle is not recorded afterwards.
    void releaseRecording();
    bool recordingCurrent() const;
    // Marks the recording complete against the present scratch memory.
    void markRecorded();

    VkBuffer scratchBuffer = VK_NULL_HANDLE;
    ScratchRecording recording;
};

// Brings the handle's recording up to date with `record` (released when that throws),
// restores the output's state and queues the command buffer.
template <typename T>
void runScratchRecorded(VulkanModule<T>& module, ScratchRecordedHandle<T>& handle,
                        const std::function<void()>& record);

// One storage-buffer binding of a dispatch.
struct BufferBinding {
    VkBuffer buffer;
    VkDeviceSize offset;
    VkDeviceSize range;
};

// The whole plain-layout buffer of `memory` as the binding of a compute shader that
// reads it (recording into `commands` what the memory needs first) or writes it.
template <typename T>
BufferBinding computeReadBinding(VulkanMemory<T>& memory, VkCommandBuffer commands);
template <typename T>
BufferBinding computeWriteBinding(VulkanMemory<T>& memory);

// Writes `bindings` into `set` and records the pipeline, the set, the push constants
// and vkCmdDispatch(groups, groupsY, groupsZ) into `commands`.
void recordCachedDispatch(VulkanContext& context, VkCommandBuffer commands,
                          const VulkanShaderSpecificHandle& pipeline, VkDescriptorSet set,
                          const std::vector<BufferBinding>& bindings,
                          const std::vector<uint32_t>& pushConstants, uint32_t groups,
                          uint32_t groupsY = 1, uint32_t groupsZ = 1);

// Ends the handle's recording and adopts it: the pipelines of `fresh` enter the cache,
// the memories (the written one first) are bound and the output's state is kept.
template <typename T>
DnnHandleRef finishMultiDispatchHandle(VulkanModule<T>& module,
                                       const std::shared_ptr<MultiDispatchHandle<T>>& handle,
                                       const std::vector<CachedPipeline>& fresh,
                                       const std::vector<DnnMemoryRef>& memories,
                                       const std::shared_ptr<VulkanMemory<T>>& output);

// Records `handle` as one dispatch of `pipeline` from `input` (binding 1, all of it) into
// the first `outputCount` elements of `output` (binding 0) and finishes it as above.
template <typename T>
DnnHandleRef recordOneDispatch(VulkanModule<T>& module,
                               const std::shared_ptr<MultiDispatchHandle<T>>& handle,
                               const std::shared_ptr<VulkanShaderSpecificHandle>& pipeline,
                               const std::vector<CachedPipeline>& fresh, DnnMemoryRef output,
                               DnnMemoryRef input, uint64_t outputCount,
                               const std::vector<uint32_t>& pushConstants, uint32_t groups);

// The one-dimensional grid of n items on the context's device (n > 0).
DispatchSize linearDispatchOf(const VulkanContext& context, uint32_t n);

// Elements of the four-axis view from the axis of `axisMask` (1 x, 2 y, 4 z, 8 w)
// inwards; 0 for any other mask.
uint64_t innerSizeOf(const DimXYZW& shape, int32_t axisMask);

}  // namespace nodra::dnn::vulkan
