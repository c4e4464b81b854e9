// Cast and Where on the Vulkan module.
#include "dnn/vulkan/ops/select.h"

#include <algorithm>
#include <array>

#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/dispatch.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;

namespace {

// The one-dimensional dispatch over n items on the context's device.
DispatchSize dispatchOver(const VulkanContext& context, uint32_t n) {
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    return dispatchSizeFor(n, limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupCount[0],
                           isMaliGpu(context.gpuFamily));
}

}  // namespace

// The conversions of the engine's CPU cast, in float arithmetic (exact for these
// steps): the 8-, 16- and 32-bit targets keep the low bits of the 32-bit truncation
// (NaN and values outside [-2^31, 2^31) truncate to -2^31); uint32 keeps the low
// 32 bits of the 64-bit truncation; int64 truncates (outside [-2^63, 2^63): -2^63);
// uint64 reads the 64-bit truncation as unsigned (2^64 and above give 2^63); bool
// gives 1 for every value but zero (NaN included). Results are rounded to the
// nearest float, as the engine stores integer results.
std::string castConversion(int32_t targetType) {
    const std::string int32 =
        "int i = (v >= -2147483648.0 && v < 2147483648.0) ? int(v) : int(0x80000000u); ";
    const std::string in64 =
        "bool in64 = v >= -9223372036854775808.0 && v < 9223372036854775808.0; ";
    std::string body;
    switch (targetType) {
        case 2:
            body = int32 + "r = float(i & 0xff);";
            break;
        case 3:
            body = int32 + "r = float((i << 24) >> 24);";
            break;
        case 4:
            body = int32 + "r = float(i & 0xffff);";
            break;
        case 5:
            body = int32 + "r = float((i << 16) >> 16);";
            break;
        case 6:
            body = int32 + "r = float(i);";
            break;
        case 7:
            body = in64 + "r = in64 ? trunc(v) : -9223372036854775808.0;";
            break;
        case 12:
            body = in64 +
                   "float t = trunc(v); r = in64 ? t - floor(t / 4294967296.0) * 4294967296.0 : "
                   "0.0;";
            break;
        case 13:
            body = in64 +
                   "r = v >= 18446744073709551616.0 ? 9223372036854775808.0 : "
                   "v >= 9223372036854775808.0 ? v : !in64 ? 9223372036854775808.0 : "
                   "trunc(v) < 0.0 ? 18446744073709551616.0 + trunc(v) : trunc(v);";
            break;
        case 9:
            body = "r = (v != 0.0 || isnan(v)) ? 1.0 : 0.0;";
            break;
        default:
            return {};
    }
    return "float v = float(value); float r; " + body + " return $FLOAT$(r);";
}

bool isVulkanCastSupported(int32_t targetType) { return !castConversion(targetType).empty(); }

// The select of a Where: sizes and operand strides come as push constants, so the
// text depends only on the work-group size.
std::string whereShaderText(uint32_t workGroupSize) {
    std::string text = shaders::select_where;
    replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(workGroupSize));
    return text;
}

// The cast of one chunk: n comes as a push constant, so the text depends only on the
// conversion, in place or not, the work-group size and whether the dispatch loops.
std::string castShaderText(const std::string& conversion, bool inPlace, uint32_t workGroupSize,
                           bool loop) {
    std::string text = shaders::select_cast;
    replaceAll(text, "$BODY$",
               inPlace ? "        dst.data[tid] = conv_data(dst.data[tid]);"
                       : "        dst.data[tid] = conv_data(src.data[tid]);");
    replaceAll(text, "$NEED_DISPATCH_LOOP$", loop ? "1" : "0");
    replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(workGroupSize));
    replaceAll(text, "$IS_INPLACE$", inPlace ? "1" : "0");
    replaceAll(text, "$CONVERSION$", conversion);
    return text;
}

template <typename T>
DnnHandleRef createVulkanCastHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                    DnnMemoryRef input, int32_t targetType) {
    VulkanContext& context = module.context();
    const std::string conversion = castConversion(targetType);
    if (conversion.empty()) throw NodraInternalLogicError("Vulkan. Cast target not offered.");
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    if (!dst) throw NodraInternalLogicError("Memory is already destroyed.");
    const auto src = VulkanModule<T>::lockVulkanMemory(input);
    const bool pack4 = src ? src->pack4.valid : dst->pack4.valid;
    const uint64_t count = pack4 ? dst->pack4ElementCount() : uint64_t(dst->elementCount());
    if (count == 0) throw NodraInternalLogicError("Vulkan. Cast of an empty tensor.");
    if (src && (pack4 ? src->pack4ElementCount() : uint64_t(src->elementCount())) != count)
        throw NodraInternalLogicError("Vulkan. Cast operands differ in size.");
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const uint64_t range = context.storageWindowBytes();
    const std::vector<StorageChunk> chunks =
        storageChunkPlan(count, range, limits.minStorageBufferOffsetAlignment, sizeof(T));
    if (chunks.empty())
        throw NodraInternalLogicError("Vulkan. The tensor exceeds one storage-buffer window.");

    // One pipeline per key, shared by every cast of the module; each chunk owns its
    // descriptors, and the first the command buffer all chunks are recorded into.
    const uint32_t bindings = src ? 2 : 1;
    auto handle = std::make_shared<CompositeHandle<T>>();
    std::vector<std::shared_ptr<VulkanShaderSpecificHandle>> pipelines;
    std::vector<uint32_t> groups;
    for (const StorageChunk& chunk : chunks) {
        const DispatchSize size = dispatchOver(context, chunk.n);
        const bool loop = uint64_t{size.globalSize} < chunk.n;
        const std::string key = "cast " + std::to_string(targetType) + ",0" + (src ? "0" : "1") +
                                "," + std::to_string(size.workGroupSize) + "," +
                                (loop ? "1" : "0") + ",1";
        const auto shared = sharedPipeline(
            module, key, "Cast",
            [&] { return castShaderText(conversion, !src, size.workGroupSize, loop); }, bindings,
            sizeof(uint32_t));
        handle->sharedObjects.push_back(shared);
        pipelines.push_back(shared);
        handle->subHandles.push_back(makeSharedPipelineChunk<T>(
            context, *shared, bindings, handle->subHandles.empty(), module.memoryMode));
        groups.push_back(size.groupCount);
    }
    const VkCommandBuffer commands = handle->subHandles.front()->commandBuffer;

    const uint32_t read = VK_ACCESS_SHADER_READ_BIT;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    if (!src) {
        if (pack4)
            dst->pack4BufferForRead(commands, read, stage, false);
        else
            dst->bufferForRead(commands, read, stage, false);
    }
    const uint32_t access = VK_ACCESS_SHADER_WRITE_BIT | (src ? 0 : read);
    const VkBuffer out =
        pack4 ? dst->pack4BufferForWrite(access, stage) : dst->bufferForWrite(access, stage);
    const VkBuffer in = !src    ? VK_NULL_HANDLE
                        : pack4 ? src->pack4BufferForRead(commands, read, stage, false)
                                : src->bufferForRead(commands, read, stage, false);
    for (size_t c = 0; c < chunks.size(); ++c) {
        const VulkanHandle<T>& sub = *handle->subHandles[c];
        const VulkanShaderSpecificHandle& shared = *pipelines[c];
        const uint64_t offset = chunks[c].start * sizeof(T);
        const uint64_t bytes = std::min(range, count * sizeof(T) - offset);
        std::vector<VkDescriptorBufferInfo> infos(bindings);
        std::vector<VkWriteDescriptorSet> writes(bindings);
        setStorageBufferWrite(infos, writes, 0, sub.descriptorSet, out, bytes, offset,
                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        if (src)
            setStorageBufferWrite(infos, writes, 1, sub.descriptorSet, in, bytes, offset,
                                  VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        const uint32_t n = chunks[c].n;
        recordDispatch(context, commands, shared.pipeline, shared.pipelineLayout, sub.descriptorSet,
                       writes, groups[c], sizeof(n), &n);
    }
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(commands));
    handle->bindMemories({output, input}, nullptr);
    handle->captureOutputState(dst);
    return module.adoptHandle(handle);
}

template <typename T>
DnnHandleRef createVulkanWhereHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                     DnnMemoryRef condition, DnnMemoryRef x, DnnMemoryRef y) {
    VulkanContext& context = module.context();
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    const auto cond = VulkanModule<T>::lockVulkanMemory(condition);
    const auto xs = VulkanModule<T>::lockVulkanMemory(x);
    const auto ys = VulkanModule<T>::lockVulkanMemory(y);
    if (!dst || !cond || !xs || !ys) throw NodraInternalLogicError("Memory is already destroyed.");
    const DimXYZW& d = dst->getShape();
    if (dst->elementCount() <= 0)
        throw NodraInternalLogicError("Vulkan. Where of an empty tensor.");
    // Strides of an operand: its own, 0 along an extent of 1. An extent that neither
    // equals the output's nor is 1 would read past the operand.
    const auto strides = [&d](const DimXYZW& s) {
        if ((s.x != d.x && s.x != 1) || (s.y != d.y && s.y != 1) || (s.z != d.z && s.z != 1) ||
            (s.w != d.w && s.w != 1))
            throw NodraInternalLogicError("Vulkan. Where operands do not broadcast.");
        return std::array<uint32_t, 4>{s.x == 1 ? 0u : 1u, s.y == 1 ? 0u : uint32_t(s.x),
                                       s.z == 1 ? 0u : uint32_t(s.x * s.y),
                                       s.w == 1 ? 0u : uint32_t(s.x * s.y * s.z)};
    };
    const auto n = static_cast<uint32_t>(dst->elementCount());
    const DispatchSize size = dispatchOver(context, n);
    // n, the global size, the output's x, y and z, then the strides of cond, x and y.
    std::array<uint32_t, 17> push{n, size.globalSize, uint32_t(d.x), uint32_t(d.y), uint32_t(d.z)};
    size_t word = 5;
    for (const auto& operand : {cond, xs, ys})
        for (const uint32_t stride : strides(operand->getShape())) push[word++] = stride;

    // One pipeline per work-group size, shared by every Where of the module.
    const auto shared = sharedPipeline(
        module, "Where " + std::to_string(size.workGroupSize), "Where",
        [&size] { return whereShaderText(size.workGroupSize); }, 4, sizeof(push));
    auto handle = std::make_shared<CompositeHandle<T>>();
    handle->sharedObjects.push_back(shared);
    handle->subHandles.push_back(
        makeSharedPipelineChunk<T>(context, *shared, 4, true, module.memoryMode));
    const VulkanHandle<T>& sub = *handle->subHandles.front();
    const uint32_t read = VK_ACCESS_SHADER_READ_BIT;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    std::vector<VkDescriptorBufferInfo> infos(4);
    std::vector<VkWriteDescriptorSet> writes(4);
    // The inputs first: an input on the output's buffer is read before it is written.
    const std::shared_ptr<VulkanMemory<T>> inputs[] = {cond, xs, ys};
    for (uint32_t i = 0; i < 3; ++i)
        setStorageBufferWrite(infos, writes, i + 1, sub.descriptorSet,
                              inputs[i]->bufferForRead(sub.commandBuffer, read, stage, false),
                              uint64_t(inputs[i]->elementCount()) * sizeof(T), 0,
                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    setStorageBufferWrite(infos, writes, 0, sub.descriptorSet,
                          dst->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage),
                          uint64_t(n) * sizeof(T), 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    recordDispatch(context, sub.commandBuffer, shared->pipeline, shared->pipelineLayout,
                   sub.descriptorSet, writes, size.groupCount, sizeof(push), push.data());
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(sub.commandBuffer));
    handle->bindMemories({output, condition, x, y}, nullptr);
    handle->captureOutputState(dst);
    return module.adoptHandle(handle);
}

template DnnHandleRef createVulkanCastHandle<float>(VulkanModule<float>&, DnnMemoryRef,
                                                    DnnMemoryRef, int32_t);
template DnnHandleRef createVulkanCastHandle<unsigned short>(VulkanModule<unsigned short>&,
                                                             DnnMemoryRef, DnnMemoryRef, int32_t);
template DnnHandleRef createVulkanWhereHandle<float>(VulkanModule<float>&, DnnMemoryRef,
                                                     DnnMemoryRef, DnnMemoryRef, DnnMemoryRef);
template DnnHandleRef createVulkanWhereHandle<unsigned short>(VulkanModule<unsigned short>&,
                                                              DnnMemoryRef, DnnMemoryRef,
                                                              DnnMemoryRef, DnnMemoryRef);

}  // namespace nodra::dnn::vulkan
