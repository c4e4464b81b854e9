// Two-dimensional transposed convolution on the Vulkan module, the slot bodies of the
// Deconvolution group: one dispatch of deconvolution_direct.comp, each invocation
// gathering one output value (any group count). The one-dimensional form stays on the
// CPU.
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

// Whether the records are one 2-D transposed convolution of `group` groups: NCHW
// tensors of one batch, the weight [Ci, Co / group, kH, kW], a bias of Co values.
bool deconvolutionShapesAgree(const DimXYZW& out, const DimXYZW& in, const DimXYZW& w,
                              const DimXYZW* bias, int32_t group) {
    if (group < 1 || out.count <= 0 || in.count <= 0 || w.count <= 0) return false;
    if (out.rank != 4 || in.rank != 4 || w.rank != 4 || out.w != in.w) return false;
    if (w.w != in.z || in.z % group != 0 || int64_t(w.z) * group != out.z) return false;
    return bias == nullptr || bias->count == out.z;
}

}  // namespace

template <typename T>
bool VulkanModule<T>::isDeconvolution2dSupported(
    const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
    const DnnShapeDescriptor* weight, const DnnShapeDescriptor* bias, const int32_t* padsBegin,
    const int32_t*, const int32_t*, const int32_t* strides, int32_t group) {
    if (output == nullptr || input == nullptr || weight == nullptr || padsBegin == nullptr ||
        strides == nullptr)
        return false;
    const bool hasBias = bias != nullptr && bias->absent == 0;
    if (!deconvolutionShapesAgree(output->dims, input->dims, weight->dims,
                                  hasBias ? &bias->dims : nullptr, group))
        return false;
    if (padsBegin[0] < 0 || padsBegin[1] < 0 || strides[0] < 1 || strides[1] < 1) return false;
    return fitsStorageBufferRange({output, input, weight, hasBias ? bias : nullptr});
}

template <typename T>
bool VulkanModule<T>::isDeconvolution1dSupported(const DnnShapeDescriptor*,
                                                 const DnnShapeDescriptor*,
                                                 const DnnShapeDescriptor*,
                                                 const DnnShapeDescriptor*, int32_t, int32_t,
                                                 int32_t, int32_t, int32_t) {
    return false;
}

template <typename T>
DnnHandleRef VulkanModule<T>::createDeconvolution2dHandle(
    DnnMemoryRef output, DnnMemoryRef input, DnnMemoryRef weight, DnnMemoryRef bias,
    int32_t padBeginH, int32_t padBeginW, int32_t, int32_t, int32_t strideH, int32_t strideW,
    int32_t group) {
    const auto dst = lockVulkanMemory(output), src = lockVulkanMemory(input);
    const auto kernel = lockVulkanMemory(weight), shift = lockVulkanMemory(bias);
    if (!dst || !src || !kernel) throw NodraInternalLogicError("Memory is already destroyed.");
    const DimXYZW& d = dst->getShape();
    const DimXYZW& s = src->getShape();
    const DimXYZW& w = kernel->getShape();
    if (!deconvolutionShapesAgree(d, s, w, shift ? &shift->getShape() : nullptr, group) ||
        padBeginH < 0 || padBeginW < 0 || strideH < 1 || strideW < 1)
        throw NodraUnsupportedDnnLayer("Deconvolution", "Vulkan. The operands do not agree.");
    const auto n = uint32_t(d.count);
    const DispatchSize size = linearDispatchOf(context_, n);
    const std::string groupSize = std::to_string(size.workGroupSize);
    const bool hasBias = shift != nullptr;
    const uint32_t bindings = hasBias ? 4 : 3;
    std::vector<CachedPipeline> fresh;
    const auto pipeline = lookupPipeline(
        *this, std::string("deconvolution direct ") + (hasBias ? "1," : "0,") + groupSize,
        [&]() {
            std::string text = shaders::deconvolution_direct;
            replaceAll(text, "$WORK_GROUP_SIZE$", groupSize);
            replaceAll(text, "$HAS_BIAS$", hasBias ? "1" : "0");
            return text;
        },
        bindings, 16 * 4, fresh);
    auto handle = std::make_shared<MultiDispatchHandle<T>>(&context_);
    handle->commandBuffer = allocateAndBeginCommandBuffer(context_, context_.commandPool, memoryMode);
    const VkDescriptorSet set = handle->addPart(pipeline, bindings).descriptorSet;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const auto read = [&](VulkanMemory<T>& memory) {
        return BufferBinding{memory.bufferForRead(handle->commandBuffer, VK_ACCESS_SHADER_READ_BIT,
                                                  stage, false),
                             0, uint64_t(memory.elementCount()) * sizeof(T)};
    };
    std::vector<BufferBinding> buffers = {
        {dst->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage), 0, uint64_t(n) * sizeof(T)},
        read(*src), read(*kernel)};
    if (hasBias) buffers.push_back(read(*shift));
    const auto cg = uint32_t(w.z), kg = uint32_t(s.z / group);
    recordCachedDispatch(context_, handle->commandBuffer, *pipeline, set, buffers,
                         {n, size.globalSize, uint32_t(d.x), uint32_t(d.y), uint32_t(d.z),
                          uint32_t(s.x), uint32_t(s.y), uint32_t(s.z), uint32_t(w.x), uint32_t(w.y),
                          cg, kg, uint32_t(padBeginH), uint32_t(padBeginW), uint32_t(strideH),
                          uint32_t(strideW)},
                         size.groupCount);
    return finishMultiDispatchHandle<T>(*this, handle, fresh, {output, input, weight, bias}, dst);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createDeconvolution1dHandle(DnnMemoryRef, DnnMemoryRef,
                                                          DnnMemoryRef, DnnMemoryRef, int32_t,
                                                          int32_t, int32_t, int32_t) {
    return {};
}

#define NODRA_VK_DECONVOLUTION(T)                                                                \
    template bool VulkanModule<T>::isDeconvolution2dSupported(                                   \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,         \
        const DnnShapeDescriptor*, const int32_t*, const int32_t*, const int32_t*,               \
        const int32_t*, int32_t);                                                                \
    template bool VulkanModule<T>::isDeconvolution1dSupported(                                   \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,         \
        const DnnShapeDescriptor*, int32_t, int32_t, int32_t, int32_t, int32_t);                 \
    template DnnHandleRef VulkanModule<T>::createDeconvolution2dHandle(                          \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t,       \
        int32_t, int32_t, int32_t, int32_t);                                                     \
    template DnnHandleRef VulkanModule<T>::createDeconvolution1dHandle(                          \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t,       \
        int32_t);
NODRA_VK_DECONVOLUTION(float)
NODRA_VK_DECONVOLUTION(unsigned short)
#undef NODRA_VK_DECONVOLUTION

}  // namespace nodra::dnn::vulkan
