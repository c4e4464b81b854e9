/*
 * Applies per-channel parameters to a tensor in a single compute dispatch: a factor, with an
 * optional mean and an optional bias. One shader template serves every variant, and the operands
 * present decide its flags, its binding numbers and the pipeline key, which therefore have to stay
 * in step. The channel axis is reduced to a channel count and a step, so the tensor can be handled
 * as one linear run of elements. No scratch memory is involved, and the command buffer is recorded
 * in full when the handle is created.
 */
#include "dnn/vulkan/ops/channel_affine.h"

#include <string>
#include <vector>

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

// Describes how a linear index maps to a channel, with x running fastest: i / step, then modulo
// channels when wraps is set. For a 4,3,2,5 shape, mask 2 gives 3 channels and step 4, so element
// 17 lies in channel (17 / 4) % 3 = 1. Mask 8 gives step 24 and needs no modulo, because w is the
// outermost axis: element 50 is in channel 2. A mask that is not exactly one of the four bits
// yields zeros, which both callers refuse.
ChannelGeometry channelGeometryOf(const DimXYZW& shape, int32_t mask) {
    const auto x = uint32_t(shape.x), y = uint32_t(shape.y), z = uint32_t(shape.z);
    switch (mask) {
        case 1:
            return {x, 1, true};
        case 2:
            return {y, x, true};
        case 4:
            return {z, x * y, true};
        case 8:
            return {uint32_t(shape.w), x * y * z, false};
        default:
            return {0, 0, false};
    }
}

template <typename T>
bool isVulkanChannelAffineSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                                    const DnnShapeDescriptor* input, const DnnShapeDescriptor* mean,
                                    const DnnShapeDescriptor& factor,
                                    const DnnShapeDescriptor* bias, int32_t mask) {
    const DimXYZW& d = output.dims;
    // Extents must be positive before channelGeometryOf casts them to unsigned, where a negative
    // one would become huge.
    if (output.absent != 0 || d.count <= 0 || d.x <= 0 || d.y <= 0 || d.z <= 0 || d.w <= 0)
        return false;
    const ChannelGeometry geometry = channelGeometryOf(d, mask);
    if (geometry.channels == 0 || geometry.step == 0) return false;
    if (input != nullptr && input->absent == 0 && input->dims.count != d.count) return false;
    // The shader indexes every parameter by channel: each holds exactly one value per
    // channel (for mask 8 this also turns away a batch folded into w).
    const auto perChannel = [&geometry](const DnnShapeDescriptor* operand) {
        // A null pointer and an absent descriptor both count as "not supplied" and pass. The
        // factor is mandatory, hence its separate absent test below. A missing mean passes too,
        // although creation with withMean set requires one.
        return operand == nullptr || operand->absent != 0 ||
               operand->dims.count == int64_t(geometry.channels);
    };
    if (factor.absent != 0 || !perChannel(&factor) || !perChannel(mean) || !perChannel(bias))
        return false;
    // The output is the largest operand: the input has the same count and each parameter holds a
    // single axis's worth of values.
    return !module.exceedsStorageBufferRange({uint32_t(d.count)});
}

// Builds the pipeline variant for the operands that are alive now and records its dispatch at
// once. An expired input selects in-place work and an expired bias drops the bias, while an
// expired output, factor or requested mean throws.
template <typename T>
DnnHandleRef createVulkanChannelAffineHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                             DnnMemoryRef input, DnnMemoryRef mean,
                                             DnnMemoryRef factor, DnnMemoryRef bias, int32_t mask,
                                             bool withMean) {
    VulkanContext& context = module.context();
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    const auto src = VulkanModule<T>::lockVulkanMemory(input);
    const auto meanMemory = VulkanModule<T>::lockVulkanMemory(mean);
    const auto factorMemory = VulkanModule<T>::lockVulkanMemory(factor);
    const auto biasMemory = VulkanModule<T>::lockVulkanMemory(bias);
    if (!dst || !factorMemory || (withMean && !meanMemory))
        throw NodraInternalLogicError("Memory is already destroyed.");
    const ChannelGeometry geometry = channelGeometryOf(dst->getShape(), mask);
    if (dst->elementCount() <= 0 || geometry.channels == 0 || geometry.step == 0)
        throw NodraInternalLogicError("Vulkan. Channel operator on an empty tensor or axis.");
    const auto n = uint32_t(dst->elementCount());
    const DispatchSize size = linearDispatchOf(context, n);
    const bool inPlace = !src;
    const bool hasBias = biasMemory != nullptr;

    // Bindings: dst, [src], [mean], factor, [bias].
    std::vector<std::shared_ptr<VulkanMemory<T>>> reads;
    // The order of these pushes defines the shader's binding numbers; the position in reads plus
    // one is the binding. It has to match the arithmetic in the text lambda below.
    if (!inPlace) reads.push_back(src);
    if (withMean) reads.push_back(meanMemory);
    reads.push_back(factorMemory);
    if (hasBias) reads.push_back(biasMemory);
    const auto bindings = uint32_t(1 + reads.size());

    // Everything that alters the shader text must appear in the key, or two variants would share a
    // pipeline. A Scale along x with a separate input, a bias and a group size of 64 gives "Scale
    // 001,64".
    const std::string flags =
        std::string(geometry.wraps ? "0" : "1") + (inPlace ? "1" : "0") + (hasBias ? "1" : "0");
    const std::string key = std::string(withMean ? "BatchNormalization " : "Scale ") + flags + "," +
                            std::to_string(size.workGroupSize);
    const auto text = [&]() {
        std::string shader = shaders::channel_affine;
        // First binding after the output and the optional input. With all operands, mean, factor
        // and bias land on 2, 3 and 4; in place without a mean, factor and bias land on 1 and 2.
        // The number of an operand that is not there is still filled in, but its HAS flag is 0.
        const uint32_t base = inPlace ? 1 : 2;
        replaceAll(shader, "$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize));
        replaceAll(shader, "$C_SIZE_EQ_ZERO$", geometry.wraps ? "0" : "1");
        replaceAll(shader, "$IS_INPLACE$", inPlace ? "1" : "0");
        replaceAll(shader, "$HAS_BIAS$", hasBias ? "1" : "0");
        replaceAll(shader, "$HAS_MEAN$", withMean ? "1" : "0");
        replaceAll(shader, "$MEAN_BINDING$", std::to_string(base));
        replaceAll(shader, "$FACTOR_BINDING$", std::to_string(base + (withMean ? 1 : 0)));
        replaceAll(shader, "$BIAS_BINDING$", std::to_string(base + (withMean ? 2 : 1)));
        return shader;
    };
    std::vector<CachedPipeline> fresh;
    // The 16 bytes are the four 32-bit values handed to recordCachedDispatch below; adding a value
    // means changing both.
    const auto pipeline = lookupPipeline(module, key, text, bindings, 16, fresh);
    const auto handle = std::make_shared<MultiDispatchHandle<T>>(&context);
    const VkDescriptorSet set = handle->addPart(pipeline, bindings).descriptorSet;
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);

    const uint32_t read = VK_ACCESS_SHADER_READ_BIT;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    std::vector<BufferBinding> buffers(bindings);
    // Inputs first: an input on the output's buffer is read before it is written.
    for (size_t i = 0; i < reads.size(); ++i)
        buffers[i + 1] = {reads[i]->bufferForRead(handle->commandBuffer, read, stage, false), 0,
                          uint64_t(reads[i]->elementCount()) * sizeof(T)};
    // In place, the output is not among the reads, so its read is declared here, ahead of the
    // write.
    if (inPlace) dst->bufferForRead(handle->commandBuffer, read, stage, false);
    buffers[0] = {dst->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT | (inPlace ? read : 0), stage), 0,
                  uint64_t(n) * sizeof(T)};
    // A channel count of 0 goes with C_SIZE_EQ_ZERO being 1: the index needs no modulo when the
    // channel axis is outermost.
    recordCachedDispatch(
        context, handle->commandBuffer, *pipeline, set, buffers,
        {n, size.globalSize, geometry.wraps ? geometry.channels : 0, geometry.step},
        size.groupCount);
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(handle->commandBuffer));
    commitPipelines(module, fresh);
    // The mean takes a slot only when it is used, so the factor sits at index 3 with a mean and at
    // index 2 without one. Code that reads the bound memories by index must allow for that.
    if (withMean)
        handle->bindMemories({output, input, mean, factor, bias}, nullptr);
    else
        handle->bindMemories({output, input, factor, bias}, nullptr);
    handle->captureOutputState(dst);
    return module.adoptHandle(handle);
}

#define NODRA_VK_CHANNEL_AFFINE(T)                                                                 \
    template bool isVulkanChannelAffineSupported<T>(                                               \
        const VulkanModule<T>&, const DnnShapeDescriptor&, const DnnShapeDescriptor*,              \
        const DnnShapeDescriptor*, const DnnShapeDescriptor&, const DnnShapeDescriptor*, int32_t); \
    template DnnHandleRef createVulkanChannelAffineHandle<T>(                                      \
        VulkanModule<T>&, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef,    \
        int32_t, bool);
// Only these two element types are instantiated; the template definitions cannot be reached from
// other source files.
NODRA_VK_CHANNEL_AFFINE(float)
NODRA_VK_CHANNEL_AFFINE(unsigned short)
#undef NODRA_VK_CHANNEL_AFFINE

}  // namespace nodra::dnn::vulkan
