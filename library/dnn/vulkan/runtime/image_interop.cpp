/*
 * Moves values between a memory's plain buffer and a storage image with one compute dispatch per
 * call. loadMemoryFromImage and dumpMemoryToImage check the sizes, bake constants into the shader
 * text and hand the resulting pipeline to recordTransfer, which obtains the buffer from the
 * memory, binds both resources and submits through the context's queue thread. The state that
 * outlives a call hangs off the memory itself, where stateOf creates it at the first transfer.
 * Binding 0 is the destination in both directions, so the image sits at binding 1 for a load and
 * at binding 0 for a dump.
 */
#include "dnn/vulkan/runtime/image_interop.h"

#include <string>
#include <vector>

#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/pipeline.h"
#include "dnn/vulkan/runtime/queue_thread.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

namespace {

constexpr uint32_t kStages = VK_SHADER_STAGE_COMPUTE_BIT;

// A handle that owns nothing yet; its command buffer, once set, comes from the
// transient pool.
template <typename T>
std::shared_ptr<VulkanHandle<T>> emptyTransientHandle(VulkanContext& context) {
    return std::make_shared<VulkanHandle<T>>(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                             VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                             VK_NULL_HANDLE, true, &context);
}

// A pipeline over one storage image and one storage buffer (the image at binding
// `imageBinding`, the buffer at the other), without push constants.
template <typename T>
std::shared_ptr<VulkanHandle<T>> makeImagePipeline(VulkanContext& context, const char* name,
                                                   const std::string& text, uint32_t imageBinding) {
    const VulkanResource& vk = *context.resource;
    const VkShaderModule module = getShaderModule<T>(name, context, text);
    // The handle owns each object from its creation on.
    auto handle = emptyTransientHandle<T>(context);
    VkDescriptorSetLayoutBinding bindings[2]{};
    // The buffer takes the binding the image leaves free: imageBinding 1 puts the buffer at 0.
    // recordTransfer repeats this test when it writes the descriptors, so both functions must get
    // the same imageBinding for a pipeline; a descriptor type that differs from the layout's makes
    // the write invalid.
    for (uint32_t b = 0; b < 2; ++b) {
        bindings[b].binding = b;
        bindings[b].descriptorType = b == imageBinding ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                                       : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[b].descriptorCount = 1;
        bindings[b].stageFlags = kStages;
    }
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = 2;
    info.pBindings = bindings;
    NODRA_VK_CHECK(vk.vkCreateDescriptorSetLayout(context.device, &info, nullptr,
                                                  &handle->descriptorSetLayout));
    createPipelineLayout(context, &handle->pipelineLayout, &handle->descriptorSetLayout);
    createComputePipeline(context, &handle->pipeline, module, handle->pipelineLayout, nullptr,
                          "main", VK_SHADER_STAGE_COMPUTE_BIT);
    return handle;
}

// Records and submits one transfer on a fresh descriptor set and command buffer; the
// previous call's objects go to the deferred lists with `call`'s old value.
template <typename T>
void recordTransfer(VulkanContext& context, const VulkanHandle<T>& pipeline,
                    std::shared_ptr<VulkanHandle<T>>& call, VulkanMemory<T>& memory,
                    const VulkanInteropImage& image, uint32_t imageBinding, bool load,
                    uint32_t groups) {
    const VulkanResource& vk = *context.resource;
    call = emptyTransientHandle<T>(context);
    // Room for exactly one set with one image and one buffer; the pool belongs to this call's
    // handle and retires with it.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 2;
    poolInfo.pPoolSizes = sizes;
    NODRA_VK_CHECK(
        vk.vkCreateDescriptorPool(context.device, &poolInfo, nullptr, &call->descriptorPool));
    allocateDescriptorSet(context, &call->descriptorSet, &call->descriptorPool,
                          &pipeline.descriptorSetLayout);
    call->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.transientCommandPool, false);
    // The command buffer must already be recording here: for a dump, bufferForRead may put a
    // barrier or a conversion from Pack4 ahead of the dispatch. For a load, bufferForWrite records
    // nothing; it marks the plain layout current and the Pack4 copy stale before the shader has
    // run.
    const VkBuffer buffer =
        load ? memory.bufferForWrite(VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT)
             : memory.bufferForRead(call->commandBuffer, VK_ACCESS_HOST_READ_BIT,
                                    VK_PIPELINE_STAGE_HOST_BIT, false);
    // No layout transition is recorded in this function, so the image must already be in
    // image.layout when the commands execute.
    const VkDescriptorImageInfo imageInfo{VK_NULL_HANDLE, image.view, image.layout};
    const VkDescriptorBufferInfo bufferInfo{buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet writes[2]{};
    for (uint32_t b = 0; b < 2; ++b) {
        writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[b].dstSet = call->descriptorSet;
        writes[b].dstBinding = b;
        writes[b].descriptorCount = 1;
        if (b == imageBinding) {
            writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            writes[b].pImageInfo = &imageInfo;
        } else {
            writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[b].pBufferInfo = &bufferInfo;
        }
    }
    // The set is written before it is bound: under Vulkan's default rules, updating a set that a
    // command buffer has bound invalidates that command buffer.
    vk.vkUpdateDescriptorSets(context.device, 2, writes, 0, nullptr);
    vk.vkCmdBindPipeline(call->commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    vk.vkCmdBindDescriptorSets(call->commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                               pipeline.pipelineLayout, 0, 1, &call->descriptorSet, 0, nullptr);
    vk.vkCmdDispatch(call->commandBuffer, groups, 1, 1);
    NODRA_VK_CHECK(vk.vkEndCommandBuffer(call->commandBuffer));
    // The last flag is set for a dump, which returns after its commands were submitted; a load
    // returns at once.
    context.queueThread->submit(call->commandBuffer, false, !load);
}

template <typename T>
ImageTransferState<T>& stateOf(VulkanMemory<T>& memory) {
    // Created on demand, so a memory that takes part in no transfer carries just a null pointer.
    if (!memory.imageTransfers) memory.imageTransfers = std::make_shared<ImageTransferState<T>>();
    return *memory.imageTransfers;
}

}  // namespace

template <typename T>
void loadMemoryFromImage(VulkanMemory<T>& memory, const VulkanInteropImage& image) {
    const DimXYZW& shape = memory.getShape();
    const bool first = image.channelOrder == 0;
    // Channel-first shapes keep width in x and height in y; channel-last shapes keep the channels
    // in x, width in y and height in z. A 640 by 480 RGB memory is thus x=640, y=480, z=3 or x=3,
    // y=640, z=480.
    const int64_t height = first ? shape.y : shape.z, width = first ? shape.x : shape.y;
    if (image.width < 1 || image.height < 1 || height < 1 || width < 1 || memory.elementCount() < 1)
        return;
    // These values become constants in the shader text, so an unlisted one is turned away before
    // anything is compiled or the memory's state changes.
    if (image.format < 0 || image.format > 3 || image.channelOrder < 0 || image.channelOrder > 1 ||
        image.range < 0 || image.range > 3)
        return;
    VulkanContext& context = *memory.context();
    ImageTransferState<T>& state = stateOf(memory);
    // The dispatch is sized by destination pixels, not by values: 640 by 480 gives 307200 whatever
    // the channel count. The cast loses nothing, because the element count passed its int32 check
    // and no dimension is zero here.
    const DispatchSize dispatch = linearDispatchOf(context, uint32_t(height * width));
    const std::array<int32_t, 5> parameters = {image.width, image.height, image.format,
                                               image.channelOrder, image.range};
    // A second image with the same size, format, order and range reuses the pipeline; its view
    // goes into the fresh descriptor set instead.
    if (!state.loadPipeline || state.loadParameters != parameters) {
        std::string text = shaders::image_load;
        const auto put = [&](const char* name, int64_t value) {
            replaceAll(text, name, std::to_string(value));
        };
        put("$WORK_GROUP_SIZE$", dispatch.workGroupSize);
        put("$GLOBAL_SIZE$", dispatch.globalSize);
        put("$DST_X$", shape.x);
        put("$DST_Y$", shape.y);
        put("$DST_Z$", shape.z);
        put("$SRC_X$", image.width);
        put("$SRC_Y$", image.height);
        put("$FORMAT$", image.format);
        put("$CHANNEL$", image.channelOrder);
        put("$RANGE$", image.range);
        state.loadPipeline = makeImagePipeline<T>(context, "Load from Image", text, 1);
        // Stored after the pipeline was built: if the build throws, the old pipeline and its old
        // parameters still belong together.
        state.loadParameters = parameters;
    }
    // Equalised grey (format 3) runs as a single work group whatever the size; the other formats
    // take the computed group count.
    recordTransfer(context, *state.loadPipeline, state.loadCall, memory, image, 1, true,
                   image.format == 3 ? 1u : dispatch.groupCount);
}

template <typename T>
void dumpMemoryToImage(VulkanMemory<T>& memory, const VulkanInteropImage& image) {
    const DimXYZW& shape = memory.getShape();
    if (image.width < 1 || image.height < 1 || shape.x < 1 || shape.y < 1 || shape.z < 1 ||
        memory.elementCount() < 1)
        return;
    VulkanContext& context = *memory.context();
    ImageTransferState<T>& state = stateOf(memory);
    // One plane of batch 0 sets the dispatch size. The shape is read as channel-first here, and
    // the image's format, channel order and range are not consulted.
    const auto n = uint32_t(int64_t(shape.x) * shape.y);
    const DispatchSize dispatch = linearDispatchOf(context, n);
    // None of the image's values enter this text, so images of different sizes share the one
    // pipeline.
    if (!state.dumpPipeline) {
        std::string text = shaders::image_dump;
        replaceAll(text, "$N$", std::to_string(n));
        replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(dispatch.workGroupSize));
        replaceAll(text, "$GLOBAL_SIZE$", std::to_string(dispatch.globalSize));
        replaceAll(text, "$SRC_X$", std::to_string(shape.x));
        replaceAll(text, "$SRC_Z$", std::to_string(shape.z));
        state.dumpPipeline = makeImagePipeline<T>(context, "Dump to Image", text, 0);
    }
    recordTransfer(context, *state.dumpPipeline, state.dumpCall, memory, image, 0, false,
                   dispatch.groupCount);
}

// The template bodies live in this source file, so other sources can link against just the element
// types instantiated here.
template void loadMemoryFromImage<float>(VulkanMemory<float>&, const VulkanInteropImage&);
template void loadMemoryFromImage<unsigned short>(VulkanMemory<unsigned short>&,
                                                  const VulkanInteropImage&);
template void dumpMemoryToImage<float>(VulkanMemory<float>&, const VulkanInteropImage&);
template void dumpMemoryToImage<unsigned short>(VulkanMemory<unsigned short>&,
                                                const VulkanInteropImage&);

}  // namespace nodra::dnn::vulkan
