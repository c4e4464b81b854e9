// Two-dimensional transposed convolution on the Vulkan module, the slot bodies of the
// Deconvolution group. A layer of at most one input channel per group runs the direct
// path: one dispatch of deconvolution_direct.comp, each invocation gathering one output
// value. Any other runs col2im: a product of the group's weights and input channels
// into a column buffer in the context's scratch memory (deconvolution_gemm.comp), then a
// gather of each output's taps from it (deconvolution_col2im.comp). That handle is
// recorded at its first run, and again whenever the scratch memory was replaced since
// (its generation counter moved); it is marked recorded only once a recording completed.
// Every column buffer starts at offset 0 of the one scratch memory, so each recording
// opens with a barrier after the reads of the work queued before it. The
// one-dimensional form stays on the CPU.
#include "dnn/vulkan/ops/deconvolution.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dnn/vulkan/ops/data_movement.h"
#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/pipeline.h"
#include "dnn/vulkan/runtime/resource.h"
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
    // Comes first because the group is used as a divisor below, and it turns away empty tensors.
    if (group < 1 || out.count <= 0 || in.count <= 0 || w.count <= 0) return false;
    if (out.rank != 4 || in.rank != 4 || w.rank != 4 || out.w != in.w) return false;
    // The weight's outermost axis spans all input channels and its next axis the output channels
    // of one group. Four input channels in 2 groups with a weight of w = 4 and z = 3 require an
    // output of 6 channels. The product is formed in 64 bits so a large group cannot overflow it.
    if (w.w != in.z || in.z % group != 0 || int64_t(w.z) * group != out.z) return false;
    return bias == nullptr || bias->count == out.z;
}

// A col2im handle: the layer's parameters at creation, the recording at the first run.
template <typename T>
class Col2imHandle : public ScratchRecordedHandle<T> {
public:
    Col2imHandle(VulkanContext* context, int32_t padTop_, int32_t padLeft_, int32_t strideH_,
                 int32_t strideW_, int32_t group_)
        : ScratchRecordedHandle<T>(context),
          padTop(padTop_),
          padLeft(padLeft_),
          strideH(strideH_),
          strideW(strideW_),
          group(group_) {}

    // Kept in the handle because recording happens at run time, when the creation arguments are
    // gone, and may happen more than once with the same values.
    const int32_t padTop, padLeft, strideH, strideW, group;  // the column buffer: scratchBuffer
};

template <typename T>
void recordCol2im(VulkanModule<T>& module, Col2imHandle<T>& handle) {
    // Drops what an earlier recording left, since the scratch buffer and the command buffer are
    // both made anew below.
    handle.releaseRecording();
    VulkanContext& context = module.context();
    const VulkanResource& vk = *context.resource;
    // The positions are those of createDeconvolution2dHandle: output, input, weight, bias.
    if (handle.memories.size() < 4) throw NodraInternalLogicError("Memory is already destroyed.");
    const auto dst = VulkanModule<T>::lockVulkanMemory(handle.memories[0]);
    const auto src = VulkanModule<T>::lockVulkanMemory(handle.memories[1]);
    const auto kernel = VulkanModule<T>::lockVulkanMemory(handle.memories[2]);
    // May be null, which selects the shader variant without a bias; the other three are required.
    const auto shift = VulkanModule<T>::lockVulkanMemory(handle.memories[3]);
    if (!dst || !src || !kernel) throw NodraInternalLogicError("Memory is already destroyed.");
    const DimXYZW& d = dst->getShape();
    const DimXYZW& s = src->getShape();
    const DimXYZW& w = kernel->getShape();
    // m is the number of column values one input pixel of one group yields: kernel width times
    // height times output channels per group.
    const auto m = uint32_t(w.x * w.y * w.z), pixels = uint32_t(s.x * s.y);
    // k is the length of each sum, the input channels per group, and `items` is the number of
    // independent products, batch times groups.
    const auto k = uint32_t(s.z / handle.group), items = uint32_t(s.w * handle.group);
    // A 3 by 3 kernel with 2 output channels, a 4 by 4 input, one batch and one group give m = 18,
    // 16 pixels and 288 column values, or 1152 bytes.
    const uint64_t columns = uint64_t(items) * m * pixels;

    // The column buffer at the start of the scratch memory, which grows when too small.
    createVkBuffer(context, &handle.scratchBuffer, columns * sizeof(float), 0,
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, VK_SHARING_MODE_EXCLUSIVE);
    // The driver may ask for more than the buffer's nominal size, so the growth test compares
    // against its figure.
    VkMemoryRequirements requirements{};
    vk.vkGetBufferMemoryRequirements(context.device, handle.scratchBuffer, &requirements);
    if (context.workMemory == VK_NULL_HANDLE || context.workMemorySize < requirements.size)
        context.growScratchMemory(requirements.size);
    // Has to follow the growth step: a buffer can be bound to memory only once, and growing
    // replaces the memory it should sit in.
    NODRA_VK_CHECK(
        vk.vkBindBufferMemory(context.device, handle.scratchBuffer, context.workMemory, 0));

    handle.commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    const VkCommandBuffer commands = handle.commandBuffer;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    // Work queued before this recording may still read the scratch memory.
    recordBufferBarrier(context, commands, handle.scratchBuffer, stage, stage,
                        VK_ACCESS_MEMORY_READ_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_WHOLE_SIZE, 0);
    // Acquires a memory for reading through this command buffer, so it can be used only after
    // recording has begun. The tensor is bound whole.
    const auto read = [&](VulkanMemory<T>& memory) {
        return BufferBinding{
            memory.bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT, stage, false), 0,
            uint64_t(memory.elementCount()) * sizeof(T)};
    };
    // Column values are floats whatever T is, so the unsigned short module also needs four bytes
    // for each.
    const BufferBinding column{handle.scratchBuffer, 0, columns * sizeof(float)};
    // Collects the new pipelines of both dispatches, which are committed together at the end.
    std::vector<CachedPipeline> fresh;

    const auto gemmSize = linearDispatchOf(context, uint32_t(columns));
    const std::string gemmGroup = std::to_string(gemmSize.workGroupSize);
    // The work group size is written into the shader text, and lookupTemplatePipeline puts it in
    // the key. Three bindings and six words match the dispatch that follows.
    const auto gemm =
        lookupTemplatePipeline(module, "deconvolution gemm", shaders::deconvolution_gemm,
                               {{"$WORK_GROUP_SIZE$", gemmGroup}}, 3, 6, fresh);
    // The product is written to binding 0 and takes the input and the weight from bindings 1 and
    // 2.
    recordCachedDispatch(
        context, commands, *gemm, handle.addPart(gemm, 3).descriptorSet,
        {column, read(*src), read(*kernel)},
        {uint32_t(columns), gemmSize.globalSize, m, pixels, k, uint32_t(handle.group)},
        gemmSize.groupCount);
    // The second dispatch reads what the first one wrote; without this barrier the two could
    // overlap and the gather could pick up unfinished column values.
    recordBufferBarrierAfterWrite(context, commands, handle.scratchBuffer, stage, stage,
                                  VK_ACCESS_SHADER_READ_BIT, VK_WHOLE_SIZE, 0);

    const auto n = uint32_t(d.count);
    const auto size = linearDispatchOf(context, n);
    const std::string groupSize = std::to_string(size.workGroupSize);
    const bool hasBias = shift != nullptr;
    const uint32_t bindings = hasBias ? 3 : 2;
    // The bias flag changes the text and the number of bindings, so it is one of the values that
    // make up the key.
    const auto gather = lookupTemplatePipeline(
        module, "deconvolution col2im", shaders::deconvolution_col2im,
        {{"$HAS_BIAS$", hasBias ? "1" : "0"}, {"$WORK_GROUP_SIZE$", groupSize}}, bindings, 13,
        fresh);
    // The gather never touches the input or the weight; the column buffer stands in for both,
    // which is why it has one binding fewer than the direct shader.
    std::vector<BufferBinding> buffers = {
        {dst->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage), 0, uint64_t(n) * sizeof(T)},
        column};
    if (hasBias) buffers.push_back(read(*shift));
    // Thirteen words, as declared in the lookup: count, global size, output extents, input width
    // and height, kernel width and height, then padding and stride with the vertical value first.
    recordCachedDispatch(
        context, commands, *gather, handle.addPart(gather, bindings).descriptorSet, buffers,
        {n, size.globalSize, uint32_t(d.x), uint32_t(d.y), uint32_t(d.z), uint32_t(s.x),
         uint32_t(s.y), uint32_t(w.x), uint32_t(w.y), uint32_t(handle.padTop),
         uint32_t(handle.padLeft), uint32_t(handle.strideH), uint32_t(handle.strideW)},
        size.groupCount);
    NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
    // Pipelines are committed and the output state captured only after the command buffer has
    // ended without error. Marking comes last, so an exception at an earlier step leaves the
    // handle unrecorded and the next run tries again.
    commitPipelines(module, fresh);
    handle.captureOutputState(dst);
    handle.markRecorded();
}

template <typename T>
std::shared_ptr<Col2imHandle<T>> col2imHandleOf(const DnnHandleRef& handle) {
    // Null both for an expired handle and for one of another kind, such as a direct deconvolution;
    // callers that care about the difference must test for expiry themselves.
    return std::dynamic_pointer_cast<Col2imHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
}

}  // namespace

template <typename T>
std::string vulkanDeconvolutionPath(const DnnHandleRef& handle) {
    // Tested first because an expired handle would otherwise look like a direct one.
    if (handle.expired()) return "";
    return col2imHandleOf<T>(handle) ? "col2im" : "direct";
}

template <typename T>
uint32_t vulkanDeconvolutionRecordings(const DnnHandleRef& handle) {
    const auto held = col2imHandleOf<T>(handle);
    // Direct handles are recorded at creation and keep no such count, so they report 0.
    return held ? uint32_t(held->recording.recordings) : 0;
}

template <typename T>
bool VulkanModule<T>::isDeconvolution2dSupported(
    const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
    const DnnShapeDescriptor* weight, const DnnShapeDescriptor* bias, const int32_t* padsBegin,
    const int32_t*, const int32_t*, const int32_t* strides, int32_t group) {
    if (output == nullptr || input == nullptr || weight == nullptr || padsBegin == nullptr ||
        strides == nullptr)
        return false;
    // A bias descriptor can be passed and still be flagged absent; it then counts as no bias.
    const bool hasBias = bias != nullptr && bias->absent == 0;
    if (!deconvolutionShapesAgree(output->dims, input->dims, weight->dims,
                                  hasBias ? &bias->dims : nullptr, group))
        return false;
    // Applies the same limits as createDeconvolution2dHandle, so a layer is not accepted here only
    // to be refused there for its padding or stride.
    if (padsBegin[0] < 0 || padsBegin[1] < 0 || strides[0] < 1 || strides[1] < 1) return false;
    // The operands are bound whole and not in windows, so their size is part of the answer; a
    // missing bias is passed as null.
    return fitsStorageBufferRange({output, input, weight, hasBias ? bias : nullptr});
}

template <typename T>
bool VulkanModule<T>::isDeconvolution1dSupported(const DnnShapeDescriptor*,
                                                 const DnnShapeDescriptor*,
                                                 const DnnShapeDescriptor*,
                                                 const DnnShapeDescriptor*, int32_t, int32_t,
                                                 int32_t, int32_t, int32_t) {
    // Refuses whatever the arguments are, in step with createDeconvolution1dHandle, which gives
    // back an empty handle.
    return false;
}

template <typename T>
DnnHandleRef VulkanModule<T>::createDeconvolution2dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                          DnnMemoryRef weight, DnnMemoryRef bias,
                                                          int32_t padBeginH, int32_t padBeginW,
                                                          int32_t, int32_t, int32_t strideH,
                                                          int32_t strideW, int32_t group) {
    const auto dst = lockVulkanMemory(output), src = lockVulkanMemory(input);
    // A null bias is allowed and means the layer has none; the other three must be alive.
    const auto kernel = lockVulkanMemory(weight), shift = lockVulkanMemory(bias);
    if (!dst || !src || !kernel) throw NodraInternalLogicError("Memory is already destroyed.");
    const DimXYZW& d = dst->getShape();
    const DimXYZW& s = src->getShape();
    const DimXYZW& w = kernel->getShape();
    // Checks the live memories with the same function as the support query, and also makes sure
    // the group is not 0 before the division below.
    if (!deconvolutionShapesAgree(d, s, w, shift ? &shift->getShape() : nullptr, group) ||
        padBeginH < 0 || padBeginW < 0 || strideH < 1 || strideW < 1)
        throw NodraUnsupportedDnnLayer("Deconvolution", "Vulkan. The operands do not agree.");
    // Eight input channels in 4 groups give 2 per group and take the col2im path; in 8 groups they
    // give 1 and take the direct one.
    if (s.z / group >= 2) {
        auto handle = std::make_shared<Col2imHandle<T>>(&context_, padBeginH, padBeginW, strideH,
                                                        strideW, group);
        // Nothing is recorded yet: runDeconvolution finds the recording missing and makes it. The
        // order of the memories is what recordCol2im relies on, with the output first.
        handle->bindMemories({output, input, weight, bias}, nullptr);
        return adoptHandle(handle);
    }
    const auto n = uint32_t(d.count);
    const DispatchSize size = linearDispatchOf(context_, n);
    const std::string groupSize = std::to_string(size.workGroupSize);
    const bool hasBias = shift != nullptr;
    const uint32_t bindings = hasBias ? 4 : 3;
    std::vector<CachedPipeline> fresh;
    // The bias flag and the work group size select the variant; sixteen words are reserved for the
    // push constants recorded below.
    const auto pipeline = lookupTemplatePipeline(
        *this, "deconvolution direct", shaders::deconvolution_direct,
        {{"$HAS_BIAS$", hasBias ? "1" : "0"}, {"$WORK_GROUP_SIZE$", groupSize}}, bindings, 16,
        fresh);
    auto handle = std::make_shared<MultiDispatchHandle<T>>(&context_);
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context_, context_.commandPool, memoryMode);
    const VkDescriptorSet set = handle->addPart(pipeline, bindings).descriptorSet;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const auto read = [&](VulkanMemory<T>& memory) {
        return BufferBinding{
            memory.bufferForRead(handle->commandBuffer, VK_ACCESS_SHADER_READ_BIT, stage, false), 0,
            uint64_t(memory.elementCount()) * sizeof(T)};
    };
    // Output, input, weight and then the bias if there is one. The bias sits last so that the
    // other bindings keep their numbers in both variants.
    std::vector<BufferBinding> buffers = {
        {dst->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage), 0, uint64_t(n) * sizeof(T)},
        read(*src),
        read(*kernel)};
    if (hasBias) buffers.push_back(read(*shift));
    // `cg` is the number of output channels per group. `kg` is 1 on this path, as larger values
    // went to col2im and the shape check ruled out 0.
    const auto cg = uint32_t(w.z), kg = uint32_t(s.z / group);
    recordCachedDispatch(
        context_, handle->commandBuffer, *pipeline, set, buffers,
        {n, size.globalSize, uint32_t(d.x), uint32_t(d.y), uint32_t(d.z), uint32_t(s.x),
         uint32_t(s.y), uint32_t(s.z), uint32_t(w.x), uint32_t(w.y), cg, kg, uint32_t(padBeginH),
         uint32_t(padBeginW), uint32_t(strideH), uint32_t(strideW)},
        size.groupCount);
    return finishMultiDispatchHandle<T>(*this, handle, fresh, {output, input, weight, bias}, dst);
}

template <typename T>
void VulkanModule<T>::runDeconvolution(DnnHandleRef handle) {
    const auto held = col2imHandleOf<T>(handle);
    // A direct handle holds a finished recording, so it goes through the ordinary run.
    if (!held) return runHandle(std::move(handle));
    // True on later runs too when the scratch memory has been replaced, because the old column
    // buffer is bound to the memory that was given up.
    if (!held->recordingCurrent()) {
        try {
            recordCol2im(*this, *held);
        } catch (...) {
            // Clears the partly built recording before the error is passed on, so a later run
            // starts from an empty handle.
            held->releaseRecording();
            throw;
        }
    }
    // A run that reuses its recording does not ask for the output's buffer again, so the state
    // captured while recording is put back on the output here, before the work is queued.
    if (const auto output = lockVulkanMemory(held->memories.front()))
        held->restoreOutputState(output);
    context_.queueThread->submit(held->commandBuffer, profileMode, false);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createDeconvolution1dHandle(DnnMemoryRef, DnnMemoryRef, DnnMemoryRef,
                                                          DnnMemoryRef, int32_t, int32_t, int32_t,
                                                          int32_t) {
    // An empty reference, matching the query that reports this form as unsupported.
    return {};
}

// Instantiates the member functions defined in this file one by one, because the rest of
// VulkanModule is not defined here. A new slot body needs its own line, or the linker will not
// find it.
#define NODRA_VK_DECONVOLUTION(T)                                                                  \
    template bool VulkanModule<T>::isDeconvolution2dSupported(                                     \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, const int32_t*, const int32_t*, const int32_t*, const int32_t*, \
        int32_t);                                                                                  \
    template bool VulkanModule<T>::isDeconvolution1dSupported(                                     \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, int32_t, int32_t, int32_t, int32_t, int32_t);                   \
    template DnnHandleRef VulkanModule<T>::createDeconvolution2dHandle(                            \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t,         \
        int32_t, int32_t, int32_t, int32_t);                                                       \
    template DnnHandleRef VulkanModule<T>::createDeconvolution1dHandle(                            \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t,         \
        int32_t);                                                                                  \
    template void VulkanModule<T>::runDeconvolution(DnnHandleRef);                                 \
    template std::string vulkanDeconvolutionPath<T>(const DnnHandleRef&);                          \
    template uint32_t vulkanDeconvolutionRecordings<T>(const DnnHandleRef&);
// The same two element types as the data-movement operators, whose pipeline lookup this file uses.
NODRA_VK_DECONVOLUTION(float)
NODRA_VK_DECONVOLUTION(unsigned short)
#undef NODRA_VK_DECONVOLUTION

}  // namespace nodra::dnn::vulkan
