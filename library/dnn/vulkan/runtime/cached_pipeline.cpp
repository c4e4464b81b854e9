/*
 * Shares compiled pipelines between operations and builds handles that hold several dispatches in
 * one command buffer. An operation looks up its pipelines, adds a part with a descriptor set for
 * each dispatch, records the dispatches and then commits the new pipelines to the module's cache.
 * Handles without scratch memory are recorded at creation and end in finishMultiDispatchHandle.
 * Handles that depend on scratch memory go through runScratchRecorded, which brings the recording
 * up to date before it submits.
 */
#include "dnn/vulkan/runtime/cached_pipeline.h"

#include <mutex>

#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/dispatch.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/queue_thread.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"

namespace nodra::dnn::vulkan {

// Searches the module's cache, then the pipelines made during the present recording, and builds
// the shader text only when both miss. A hit compares nothing but the key, so the key must
// determine the text, the binding count and the push-constant size. The caller has to pass the new
// entries to commitPipelines once its recording is complete.
template <typename T>
std::shared_ptr<VulkanShaderSpecificHandle> lookupPipeline(
    VulkanModule<T>& module, const std::string& key, const std::function<std::string()>& text,
    uint32_t bindings, uint32_t pushConstantBytes, std::vector<CachedPipeline>& fresh) {
    const auto found = module.shaderCache.find(key);
    if (found != module.shaderCache.end()) return found->second;
    // Lets a later chunk reuse what an earlier one compiled, although the module's cache does not
    // hold it yet.
    for (const CachedPipeline& made : fresh)
        if (made.key == key) return made.entry;
    auto entry = compileSharedPipeline<T>(module.context(), key.c_str(), text(), bindings,
                                          pushConstantBytes);
    fresh.push_back({entry, key});
    return entry;
}

template <typename T>
void commitPipelines(VulkanModule<T>& module, const std::vector<CachedPipeline>& fresh) {
    for (const CachedPipeline& made : fresh) module.shaderCache.emplace(made.key, made.entry);
}

// The returned reference stays valid while further parts are added, because the list holds
// pointers. It ends with releaseRecording, which clears the list.
template <typename T>
VulkanHandle<T>& MultiDispatchHandle<T>::addPart(
    const std::shared_ptr<VulkanShaderSpecificHandle>& pipeline, uint32_t bindings) {
    // The part owns each object from its creation on: a failure hands what was made
    // to the deferred lists with it.
    parts.push_back(makeSharedPipelineChunk<T>(*this->context, *pipeline, bindings, false, false));
    // The recorded command buffer refers to the pipeline, so the handle shares its ownership for
    // as long as the recording exists.
    pipelines.push_back(pipeline);
    return *parts.back();
}

template <typename T>
void MultiDispatchHandle<T>::releaseRecording(VkBuffer& buffer) {
    // The parts go before the mutex is locked: they give their objects to the deferred lists as
    // well, and one thread cannot lock a std::mutex twice.
    parts.clear();
    pipelines.clear();
    std::lock_guard<std::mutex> lock(*this->context->mutex);
    if (this->commandBuffer != VK_NULL_HANDLE)
        this->context->deferredCommandBuffers.push_back(this->commandBuffer);
    // The command buffer and the caller's buffer are both reset to null, so a repeated call hands
    // over nothing twice.
    this->commandBuffer = VK_NULL_HANDLE;
    if (buffer != VK_NULL_HANDLE) this->context->deferredBuffers.push_back(buffer);
    buffer = VK_NULL_HANDLE;
}

// Covers the memory from offset 0 to its last element, so it suits tensors that fit one
// storage-buffer binding. Softmax builds its own bindings because its chunks need offsets.
template <typename T>
BufferBinding computeReadBinding(VulkanMemory<T>& memory, VkCommandBuffer commands) {
    return {memory.bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
            0, uint64_t(memory.elementCount()) * sizeof(T)};
}

template <typename T>
BufferBinding computeWriteBinding(VulkanMemory<T>& memory) {
    return {memory.bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT),
            0, uint64_t(memory.elementCount()) * sizeof(T)};
}

template <typename T>
void ScratchRecordedHandle<T>::releaseRecording() {
    // From here on the next run has to record again, whatever the state of the scratch memory.
    recording.current = false;
    MultiDispatchHandle<T>::releaseRecording(scratchBuffer);
}

template <typename T>
bool ScratchRecordedHandle<T>::recordingCurrent() const {
    // The context takes part in the check because a recording goes stale when the scratch memory
    // it was made for is replaced.
    return recording.valid(*this->context);
}

template <typename T>
void ScratchRecordedHandle<T>::markRecorded() {
    recording.complete(*this->context);
}

// The callback is invoked on every run and is expected to return early when the recording is still
// current. If it throws, the partial recording is released and the error passed on, so nothing is
// submitted and a later run starts afresh.
template <typename T>
void runScratchRecorded(VulkanModule<T>& module, ScratchRecordedHandle<T>& handle,
                        const std::function<void()>& record) {
    try {
        record();
    } catch (...) {
        handle.releaseRecording();
        throw;
    }
    // Needed on each run, since a reused recording does not touch the output's tracked state by
    // itself. It is skipped when the output no longer exists.
    if (const auto output = VulkanModule<T>::lockVulkanMemory(handle.memories[0]))
        handle.restoreOutputState(output);
    module.context().queueThread->submit(handle.commandBuffer, module.profileMode, false);
}

// Position i in the bindings becomes binding number i, so the list must follow the order the
// shader declares. The push constants are 32-bit words, and their total size has to match the one
// given to lookupPipeline: five words for 20 bytes.
void recordCachedDispatch(VulkanContext& context, VkCommandBuffer commands,
                          const VulkanShaderSpecificHandle& pipeline, VkDescriptorSet set,
                          const std::vector<BufferBinding>& bindings,
                          const std::vector<uint32_t>& pushConstants, uint32_t groups,
                          uint32_t groupsY, uint32_t groupsZ) {
    // Both vectors get their full size before the loop, because the descriptor writes point into
    // infos and growth would move its elements.
    std::vector<VkDescriptorBufferInfo> infos(bindings.size());
    std::vector<VkWriteDescriptorSet> writes(bindings.size());
    for (uint32_t i = 0; i < bindings.size(); ++i)
        setStorageBufferWrite(infos, writes, i, set, bindings[i].buffer, bindings[i].range,
                              bindings[i].offset, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    recordDispatch(context, commands, pipeline.pipeline, pipeline.pipelineLayout, set, writes,
                   groups, static_cast<uint32_t>(pushConstants.size() * sizeof(uint32_t)),
                   pushConstants.data(), groupsY, groupsZ);
}

// The order matters: if ending the command buffer fails, no pipeline is cached and the module does
// not adopt the handle.
template <typename T>
DnnHandleRef finishMultiDispatchHandle(VulkanModule<T>& module,
                                       const std::shared_ptr<MultiDispatchHandle<T>>& handle,
                                       const std::vector<CachedPipeline>& fresh,
                                       const std::vector<DnnMemoryRef>& memories,
                                       const std::shared_ptr<VulkanMemory<T>>& output) {
    NODRA_VK_CHECK(module.context().resource->vkEndCommandBuffer(handle->commandBuffer));
    commitPipelines(module, fresh);
    handle->bindMemories(memories, nullptr);
    handle->captureOutputState(output);
    return module.adoptHandle(handle);
}

// Complete path for an operation with a single dispatch, with the output at binding 0 and the
// input at binding 1. Both memories must be live, as they are used without a test. The output
// binding spans outputCount elements, the input binding its whole memory.
template <typename T>
DnnHandleRef recordOneDispatch(VulkanModule<T>& module,
                               const std::shared_ptr<MultiDispatchHandle<T>>& handle,
                               const std::shared_ptr<VulkanShaderSpecificHandle>& pipeline,
                               const std::vector<CachedPipeline>& fresh, DnnMemoryRef output,
                               DnnMemoryRef input, uint64_t outputCount,
                               const std::vector<uint32_t>& pushConstants, uint32_t groups) {
    VulkanContext& context = module.context();
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    const auto src = VulkanModule<T>::lockVulkanMemory(input);
    const VkDescriptorSet set = handle->addPart(pipeline, 2).descriptorSet;
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const VkBuffer in =
        src->bufferForRead(handle->commandBuffer, VK_ACCESS_SHADER_READ_BIT, stage, false);
    const VkBuffer out = dst->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage);
    recordCachedDispatch(
        context, handle->commandBuffer, *pipeline, set,
        {{out, 0, outputCount * sizeof(T)}, {in, 0, uint64_t(src->elementCount()) * sizeof(T)}},
        pushConstants, groups);
    return finishMultiDispatchHandle(module, handle, fresh, {output, input}, dst);
}

// Takes the limits of the first dimension only and passes on whether the GPU is a Mali.
DispatchSize linearDispatchOf(const VulkanContext& context, uint32_t n) {
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    return dispatchSizeFor(n, limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupCount[0],
                           isMaliGpu(context.gpuFamily));
}

// Number of elements from the fastest axis up to and including the chosen one: x=2, y=3 and mask 2
// give 6. This differs from SoftmaxRows::inner, which leaves the chosen axis out and gives 2
// there. An unknown mask gives 0.
uint64_t innerSizeOf(const DimXYZW& shape, int32_t axisMask) {
    const uint64_t x = uint64_t(shape.x), xy = x * uint64_t(shape.y), xyz = xy * uint64_t(shape.z);
    switch (axisMask) {
        case 1:
            return x;
        case 2:
            return xy;
        case 4:
            return xyz;
        case 8:
            return xyz * uint64_t(shape.w);
        default:
            return 0;
    }
}

#define NODRA_VK_CACHED_PIPELINE(T)                                                             \
    template std::shared_ptr<VulkanShaderSpecificHandle> lookupPipeline<T>(                     \
        VulkanModule<T>&, const std::string&, const std::function<std::string()>&, uint32_t,    \
        uint32_t, std::vector<CachedPipeline>&);                                                \
    template void commitPipelines<T>(VulkanModule<T>&, const std::vector<CachedPipeline>&);     \
    template BufferBinding computeReadBinding<T>(VulkanMemory<T>&, VkCommandBuffer);            \
    template BufferBinding computeWriteBinding<T>(VulkanMemory<T>&);                            \
    template class MultiDispatchHandle<T>;                                                      \
    template class ScratchRecordedHandle<T>;                                                    \
    template void runScratchRecorded<T>(VulkanModule<T>&, ScratchRecordedHandle<T>&,            \
                                        const std::function<void()>&);                          \
    template DnnHandleRef finishMultiDispatchHandle<T>(                                         \
        VulkanModule<T>&, const std::shared_ptr<MultiDispatchHandle<T>>&,                       \
        const std::vector<CachedPipeline>&, const std::vector<DnnMemoryRef>&,                   \
        const std::shared_ptr<VulkanMemory<T>>&);                                               \
    template DnnHandleRef recordOneDispatch<T>(                                                 \
        VulkanModule<T>&, const std::shared_ptr<MultiDispatchHandle<T>>&,                       \
        const std::shared_ptr<VulkanShaderSpecificHandle>&, const std::vector<CachedPipeline>&, \
        DnnMemoryRef, DnnMemoryRef, uint64_t, const std::vector<uint32_t>&, uint32_t);
// Operations in other source files link against these two instantiations; another element type
// needs a line of its own here.
NODRA_VK_CACHED_PIPELINE(float)
NODRA_VK_CACHED_PIPELINE(unsigned short)
#undef NODRA_VK_CACHED_PIPELINE

}  // namespace nodra::dnn::vulkan
