/*
 * Normalizes tensors by recording two compute dispatches into one command buffer that later runs
 * submit again. Creation only checks the operands and stores the folded layout and the mode; the
 * first run does the recording. The first dispatch fills a small coefficient buffer and the second
 * reads it for every element, so their order and the barrier between them matter. That buffer is
 * bound to scratch memory owned by the context, so a recording is tied to the memory it was made
 * with. With no input memory, both dispatches read the output itself.
 */
#include "dnn/vulkan/ops/axis_norm.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/ops/rms_norm.h"
#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

// The scratch buffer holds the coefficients of every slice.
template <typename T>
class AxisNormHandle : public ScratchRecordedHandle<T> {
public:
    AxisNormHandle(VulkanContext* context, const RmsNormLayout& layout_, int32_t mode_)
        : ScratchRecordedHandle<T>(context), layout(layout_), mode(mode_) {}

    // Computed once at creation from the operand's shape; recording takes every extent from here
    // and does not look at the memories' shapes again.
    RmsNormLayout layout;
    // Creation checks that it lies in 0..2. Recording pastes it into the shader text as it stands,
    // so each mode gets a prepare pipeline of its own.
    int32_t mode;
};

// The run with its recording brought up to date (a lambda of internal linkage).
template <typename T>
void runRecorded(VulkanModule<T>& module, AxisNormHandle<T>& handle) {
    // The callee is defined further down. The call depends on T, so argument-dependent lookup
    // finds it when the template is instantiated.
    runScratchRecorded<T>(module, handle, [&] { recordAxisNorm(module, handle); });
}

// Gives null both for an expired reference and for a live handle of another kind. The static cast
// is unchecked, so the handle must come from a module of the same element type T; only the step
// down to AxisNormHandle is tested.
template <typename T>
std::shared_ptr<AxisNormHandle<T>> axisNormHandleOf(const DnnHandleRef& handle) {
    return std::dynamic_pointer_cast<AxisNormHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
}

bool dimsUsable(const DimXYZW& d) {
    return d.count > 0 && d.x > 0 && d.y > 0 && d.z > 0 && d.w > 0;
}

// Rebuilds the handle's scratch buffer, descriptor sets and command buffer, or returns at once
// when the recording is still current. The old recording goes first, so an exception part-way
// cannot leave it in use.
template <typename T>
void recordAxisNorm(VulkanModule<T>& module, AxisNormHandle<T>& handle) {
    if (handle.recordingCurrent()) return;
    handle.releaseRecording();
    VulkanContext& context = module.context();
    const VulkanResource& vk = *context.resource;
    const auto dst = VulkanModule<T>::lockVulkanMemory(handle.memories[0]);
    if (!dst) throw NodraInternalLogicError("Memory is already destroyed.");
    const auto given = VulkanModule<T>::lockVulkanMemory(handle.memories[1]);
    const auto src = given ? given : dst;
    // dst holds the kept extents and axis the reduced ones. With dst 4,1,3,1 and axis 1,8,1,1
    // there are 12 slices of 8 elements, 96 in total, and the coefficients take 12 * 3 * 4 = 144
    // bytes. Coefficients are floats even when T is a 16-bit type.
    const RmsNormLayout& l = handle.layout;
    const uint32_t slices = l.dst[0] * l.dst[1] * l.dst[2] * l.dst[3];
    const uint32_t count = l.axis[0] * l.axis[1] * l.axis[2] * l.axis[3];
    const uint32_t total = slices * count;

    // Three coefficients per slice, in the scratch memory (which only grows).
    const uint64_t coefficientBytes = uint64_t(slices) * 3 * sizeof(float);
    createVkBuffer(context, &handle.scratchBuffer, coefficientBytes, 0,
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, VK_SHARING_MODE_EXCLUSIVE);
    VkMemoryRequirements requirements{};
    vk.vkGetBufferMemoryRequirements(context.device, handle.scratchBuffer, &requirements);
    // Growing must come before the bind, because it can replace the context's work memory. The
    // size compared is the driver's requirement, which may exceed the bytes asked for.
    if (context.workMemorySize < requirements.size) context.growScratchMemory(requirements.size);
    NODRA_VK_CHECK(
        vk.vkBindBufferMemory(context.device, handle.scratchBuffer, context.workMemory, 0));

    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const uint32_t cap = isMaliGpu(context.gpuFamily)
                             ? std::min(64u, limits.maxComputeWorkGroupSize[0])
                             : limits.maxComputeWorkGroupSize[0];
    const uint32_t maxGroups = limits.maxComputeWorkGroupCount[0];
    // On Adreno the operation mask is passed as zero, so the generator sees no subgroup operations
    // there whatever the device reports.
    const SubgroupReduceDevice device{
        context.subgroupProperties.subgroupSize,
        isAdrenoGpu(context.gpuFamily)
            ? 0u
            : context.subgroupProperties.supportedOperations & context.subgroupFeatureMask,
        isIntelGpu(context.gpuFamily)};
    // About 16 elements per invocation, within one subgroup when the device has them.
    std::string prepareText = shaders::axis_norm_prepare;
    // Rounds up, so 100 elements ask for 7 invocations and a single element still asks for 1. The
    // size the generator returns is the one to use, as it also has the cap and the subgroup size
    // to respect.
    const uint32_t prepareSize = fillSubgroupReduce(prepareText, device, cap, (count + 15) / 16);
    replaceAll(prepareText, "$WORK_GROUP_SIZE$", std::to_string(prepareSize));
    replaceAll(prepareText, "$MODE$", std::to_string(handle.mode));
    // The whole substituted text is part of the key, so a different mode, group size or generated
    // reduction can never share a pipeline. The body shader varies only in its group size, so that
    // number is enough for its key.
    const std::string prepareKey = "AxisNormalization prepare " + prepareText;
    const DispatchSize bodyDispatch = linearDispatchOf(context, total);
    const uint32_t bodySize = bodyDispatch.workGroupSize;
    const std::string bodyKey = "AxisNormalization body " + std::to_string(bodySize);

    std::vector<CachedPipeline> fresh;
    // The binding count and the byte size must agree with the dispatches below: 2 buffers and 12
    // values here, 3 buffers and 10 values for the body.
    const auto prepare = lookupPipeline(
        module, prepareKey, [&]() { return prepareText; }, 2, 12 * sizeof(uint32_t), fresh);
    const auto body = lookupPipeline(
        module, bodyKey,
        [&]() {
            std::string text = shaders::axis_norm_body;
            replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(bodySize));
            return text;
        },
        3, 10 * sizeof(uint32_t), fresh);
    handle.commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    const VkCommandBuffer commands = handle.commandBuffer;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const uint64_t bytes = uint64_t(total) * sizeof(T);
    const VkDescriptorSet prepareSet = handle.addPart(prepare, 2).descriptorSet;
    const VkBuffer input = src->bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT, stage, false);
    // The buffer aliases the scratch memory: its writes follow every earlier access.
    recordBufferBarrier(context, commands, handle.scratchBuffer, stage, stage,
                        VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                        VK_ACCESS_MEMORY_WRITE_BIT, VK_WHOLE_SIZE, 0);
    // One work group per slice, up to the device's limit on groups along x.
    recordCachedDispatch(context, commands, *prepare, prepareSet,
                         {{handle.scratchBuffer, 0, coefficientBytes}, {input, 0, bytes}},
                         {l.dst[0], l.dst[1], l.dst[2], l.dst[3], l.axis[0], l.axis[1], l.axis[2],
                          l.axis[3], l.stride[0], l.stride[1], l.stride[2], l.stride[3]},
                         std::min(slices, maxGroups));
    // Makes the coefficients written by the first dispatch visible to the second; without it the
    // body could read them before they are complete.
    recordBufferBarrier(context, commands, handle.scratchBuffer, stage, stage,
                        VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_WHOLE_SIZE, 0);
    const VkDescriptorSet bodySet = handle.addPart(body, 3).descriptorSet;
    const VkBuffer bodyInput =
        src->bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT, stage, false);
    // In place, the body reads and writes the same buffer, so the output's access mask has to
    // include the read as well.
    const VkBuffer output = dst->bufferForWrite(
        VK_ACCESS_SHADER_WRITE_BIT | (given ? 0 : VK_ACCESS_SHADER_READ_BIT), stage);
    recordCachedDispatch(
        context, commands, *body, bodySet,
        {{output, 0, bytes}, {bodyInput, 0, bytes}, {handle.scratchBuffer, 0, coefficientBytes}},
        {l.dst[0], l.dst[1], l.dst[2], l.dst[3], l.axis[0], l.axis[1], l.axis[2], l.axis[3], total,
         bodyDispatch.globalSize},
        bodyDispatch.groupCount);
    NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
    // Done only after the command buffer has ended without error, so a failed recording commits no
    // new pipeline.
    commitPipelines(module, fresh);
    handle.captureOutputState(dst);
    // Current only once the recording is complete: a failure leaves the handle to record
    // again at the next run.
    handle.markRecorded();
}

}  // namespace

// An absent input is accepted and stands for in-place work. Checking the output's size against the
// binding range is enough, since a present input has the same element count.
template <typename T>
bool isVulkanAxisNormSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                               const DnnShapeDescriptor& input, int32_t mode) {
    if (mode < 0 || mode > 2 || output.absent != 0 || !dimsUsable(output.dims)) return false;
    if (input.absent == 0 && input.dims.count != output.dims.count) return false;
    return !module.exceedsStorageBufferRange({uint32_t(output.dims.count)});
}

// Repeats the mode and shape checks for callers that did not ask first, but the storage-buffer
// range is tested only by isVulkanAxisNormSupported. Bits of axisMask above the lowest four are
// dropped, so 0x13 acts as 3.
template <typename T>
DnnHandleRef createVulkanAxisNormHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                        DnnMemoryRef input, uint32_t axisMask, int32_t mode) {
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    if (!dst) throw NodraInternalLogicError("Memory is already destroyed.");
    const auto src = VulkanModule<T>::lockVulkanMemory(input);
    const DimXYZW& shape = src ? src->getShape() : dst->getShape();
    if (mode < 0 || mode > 2 || !dimsUsable(shape) ||
        (src && src->elementCount() != dst->elementCount()))
        throw NodraUnsupportedDnnLayer("Normalization", "The operands are not supported.");
    auto handle = std::make_shared<AxisNormHandle<T>>(&module.context(),
                                                      rmsNormLayoutOf(shape, axisMask & 15u), mode);
    // The order matters: recordAxisNorm takes memories[0] as the output and memories[1] as the
    // optional input.
    handle->bindMemories({output, input}, nullptr);
    return module.adoptHandle(handle);
}

template <typename T>
void runVulkanAxisNorm(VulkanModule<T>& module, DnnHandleRef handle) {
    // The shared pointer keeps the handle alive until the run call returns, even if the module
    // lets go of it meanwhile.
    const auto held = axisNormHandleOf<T>(handle);
    if (!held) throw NodraInternalLogicError("Handle is already destroyed.");
    runRecorded(module, *held);
}

// Zero means either that nothing has been recorded yet or that the reference does not lead to a
// live handle of this kind.
template <typename T>
uint32_t vulkanAxisNormRecordings(DnnHandleRef handle) {
    const auto held = axisNormHandleOf<T>(handle);
    return held ? uint32_t(held->recording.recordings) : 0;
}

#define NODRA_VK_AXIS_NORM(T)                                                                     \
    template bool isVulkanAxisNormSupported<T>(const VulkanModule<T>&, const DnnShapeDescriptor&, \
                                               const DnnShapeDescriptor&, int32_t);               \
    template DnnHandleRef createVulkanAxisNormHandle<T>(VulkanModule<T>&, DnnMemoryRef,           \
                                                        DnnMemoryRef, uint32_t, int32_t);         \
    template void runVulkanAxisNorm<T>(VulkanModule<T>&, DnnHandleRef);                           \
    template uint32_t vulkanAxisNormRecordings<T>(DnnHandleRef);
// The template bodies are visible only in this source file, so other element types would fail to
// link without a line here.
NODRA_VK_AXIS_NORM(float)
NODRA_VK_AXIS_NORM(unsigned short)
#undef NODRA_VK_AXIS_NORM

}  // namespace nodra::dnn::vulkan
