/*
 * Joins several pieces into one whole along an axis, or cuts a whole into consecutive pieces, by
 * recording one compute dispatch per piece into a single command buffer. Both create functions
 * lock their memories, check that the pieces fit, then hand recordPieceCopies one callback for the
 * whole and one for the pieces. The direction flag decides which side is binding 0, the
 * destination. The piece callbacks advance a running offset, so pieces have to be visited once
 * each in index order. A split keeps one output state per part, which runVulkanSplit restores
 * before it submits the recorded buffer.
 */
#include "dnn/vulkan/ops/concat.h"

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

namespace {

// One copy per piece: element tid of the piece goes to (or comes from) the whole at
// outer * whole_inner + offset + inner.
const char* const kPieceCopyShader = shaders::concat_piece_copy;

// The extent along the axis and the record with that extent set to 1.
int64_t extentAlong(const DimXYZW& d, int32_t axisMask) {
    // An unknown mask gives -1, which no extent of a non-empty record can equal;
    // isVulkanConcatSupported tests for it before it adds up any extents.
    switch (axisMask) {
        case 1:
            return d.x;
        case 2:
            return d.y;
        case 4:
            return d.z;
        case 8:
            return d.w;
        default:
            return -1;
    }
}

// The masked axis is excused from the comparison. With mask 4, {8, 8, 3, 1} and {8, 8, 5, 1}
// agree; with mask 1 they do not, since z differs. A mask that names no axis excuses none.
bool sameOutsideAxis(const DimXYZW& a, const DimXYZW& b, int32_t axisMask) {
    return (axisMask == 1 || a.x == b.x) && (axisMask == 2 || a.y == b.y) &&
           (axisMask == 4 || a.z == b.z) && (axisMask == 8 || a.w == b.w);
}

// n is the piece's element count and the number of invocations its copy needs. pieceInner is the
// run of consecutive elements the piece adds per outer step, and offset is where that run starts
// inside the whole's own run.
struct PieceCopy {
    VkBuffer piece;
    VkDeviceSize pieceBytes;
    uint32_t n, pieceInner, offset;
};

// Records one copy dispatch per piece into a new handle's command buffer.
template <typename T>
std::shared_ptr<MultiDispatchHandle<T>> recordPieceCopies(
    VulkanModule<T>& module, bool toWhole, uint32_t wholeInner,
    const std::function<VkBuffer(VkCommandBuffer)>& wholeBuffer, VkDeviceSize wholeBytes,
    const std::function<PieceCopy(VkCommandBuffer, uint32_t)>& piece, uint32_t count) {
    VulkanContext& context = module.context();
    auto handle = std::make_shared<MultiDispatchHandle<T>>(&context);
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    const VkBuffer whole = wholeBuffer(handle->commandBuffer);
    // Pipelines built during this call are collected here and passed to commitPipelines after the
    // command buffer has been ended, so an exception while recording skips that step.
    std::vector<CachedPipeline> fresh;
    for (uint32_t i = 0; i < count; ++i) {
        const PieceCopy copy = piece(handle->commandBuffer, i);
        const DispatchSize size = linearDispatchOf(context, copy.n);
        // The key holds the two values that are compiled into the shader text, direction and
        // work-group size. Sizes and offsets travel as the five push constants (20 bytes) instead,
        // so pieces of different shapes can share a pipeline.
        const std::string key =
            std::string(toWhole ? "concat " : "onnx split ") + std::to_string(size.workGroupSize);
        const auto pipeline = lookupPipeline(
            module, key,
            [&]() {
                std::string shader = kPieceCopyShader;
                replaceAll(shader, "$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize));
                replaceAll(shader, "$TO_WHOLE$", toWhole ? "1" : "0");
                return shader;
            },
            2, 20, fresh);
        // Each piece needs its own descriptor set because all the dispatches sit in one command
        // buffer with different buffers bound. Parts are added in piece order, so parts[i] belongs
        // to piece i; createVulkanSplitHandle and runVulkanSplit index them that way.
        const VkDescriptorSet set = handle->addPart(pipeline, 2).descriptorSet;
        const BufferBinding wholeBinding{whole, 0, wholeBytes};
        const BufferBinding pieceBinding{copy.piece, 0, copy.pieceBytes};
        // No barrier separates the dispatches: in a concat the pieces write disjoint ranges of the
        // whole, and in a split each dispatch writes its own piece and they share the whole as a
        // read.
        recordCachedDispatch(context, handle->commandBuffer, *pipeline, set,
                             toWhole ? std::vector<BufferBinding>{wholeBinding, pieceBinding}
                                     : std::vector<BufferBinding>{pieceBinding, wholeBinding},
                             {copy.n, size.globalSize, copy.pieceInner, wholeInner, copy.offset},
                             size.groupCount);
    }
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(handle->commandBuffer));
    commitPipelines(module, fresh);
    return handle;
}

}  // namespace

template <typename T>
bool isVulkanConcatSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& whole,
                             uint32_t count, const DnnShapeDescriptor* pieces, int32_t axisMask) {
    const DimXYZW& d = whole.dims;
    if (whole.absent != 0 || d.count <= 0 || count == 0 || pieces == nullptr) return false;
    const int64_t extent = extentAlong(d, axisMask);
    if (extent < 0) return false;
    int64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const DimXYZW& s = pieces[i].dims;
        if (pieces[i].absent != 0 || s.count <= 0 || !sameOutsideAxis(s, d, axisMask)) return false;
        sum += extentAlong(s, axisMask);
    }
    // Checking the whole against the storage range is enough for the pieces too: each agrees with
    // it outside the axis and is no longer along it, so none holds more elements.
    return sum == extent && !module.exceedsStorageBufferRange({uint32_t(d.count)});
}

template <typename T>
DnnHandleRef createVulkanConcatHandle(VulkanModule<T>& module, DnnMemoryRef output, uint32_t count,
                                      const DnnMemoryRef* inputs, int32_t axisMask) {
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    std::vector<std::shared_ptr<VulkanMemory<T>>> srcs;
    for (uint32_t i = 0; i < count; ++i)
        srcs.push_back(VulkanModule<T>::lockVulkanMemory(inputs[i]));
    if (!dst) throw NodraInternalLogicError("Memory is already destroyed.");
    int64_t sum = 0;
    for (const auto& src : srcs) {
        if (!src) throw NodraInternalLogicError("Memory is already destroyed.");
        if (src->elementCount() <= 0 ||
            !sameOutsideAxis(src->getShape(), dst->getShape(), axisMask))
            throw NodraInternalLogicError("Vulkan. Concat pieces do not fit the output.");
        sum += extentAlong(src->getShape(), axisMask);
    }
    if (count == 0 || extentAlong(dst->getShape(), axisMask) != sum)
        throw NodraInternalLogicError("Vulkan. Concat pieces do not fit the output.");
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const auto wholeInner = uint32_t(innerSizeOf(dst->getShape(), axisMask));
    // The callback below advances this by the piece's run length. For an axis mask of 4 with x =
    // 4, y = 5 and pieces of z = 2 and 3, the runs are 40 and 60 elements, wholeInner is 100 and
    // the offsets are 0 and 40.
    uint32_t offset = 0;
    const auto handle = recordPieceCopies<T>(
        module, true, wholeInner,
        [&](VkCommandBuffer) { return dst->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage); },
        uint64_t(dst->elementCount()) * sizeof(T),
        [&](VkCommandBuffer commands, uint32_t i) {
            const uint32_t inner = uint32_t(innerSizeOf(srcs[i]->getShape(), axisMask));
            const PieceCopy copy{
                srcs[i]->bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT, stage, false),
                uint64_t(srcs[i]->elementCount()) * sizeof(T), uint32_t(srcs[i]->elementCount()),
                inner, offset};
            offset += inner;
            return copy;
        },
        count);
    std::vector<DnnMemoryRef> memories = {output};
    memories.insert(memories.end(), inputs, inputs + count);
    handle->bindMemories(memories, nullptr);
    handle->captureOutputState(dst);
    return module.adoptHandle(handle);
}

template <typename T>
DnnHandleRef createVulkanSplitHandle(VulkanModule<T>& module, uint32_t count,
                                     const DnnMemoryRef* outputs, DnnMemoryRef input,
                                     int32_t axisMask) {
    const auto src = VulkanModule<T>::lockVulkanMemory(input);
    std::vector<std::shared_ptr<VulkanMemory<T>>> dsts;
    for (uint32_t i = 0; i < count; ++i)
        dsts.push_back(VulkanModule<T>::lockVulkanMemory(outputs[i]));
    if (!src) throw NodraInternalLogicError("Memory is already destroyed.");
    int64_t sum = 0;
    for (const auto& dst : dsts) {
        if (!dst) throw NodraInternalLogicError("Memory is already destroyed.");
        if (dst->elementCount() <= 0 ||
            !sameOutsideAxis(dst->getShape(), src->getShape(), axisMask))
            throw NodraInternalLogicError("Vulkan. Split pieces do not fit the input.");
        sum += extentAlong(dst->getShape(), axisMask);
    }
    if (count == 0 || extentAlong(src->getShape(), axisMask) != sum)
        throw NodraInternalLogicError("Vulkan. Split pieces do not fit the input.");
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const auto wholeInner = uint32_t(innerSizeOf(src->getShape(), axisMask));
    uint32_t offset = 0;
    const auto handle = recordPieceCopies<T>(
        module, false, wholeInner,
        [&](VkCommandBuffer commands) {
            return src->bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT, stage, false);
        },
        uint64_t(src->elementCount()) * sizeof(T),
        [&](VkCommandBuffer, uint32_t i) {
            const uint32_t inner = uint32_t(innerSizeOf(dsts[i]->getShape(), axisMask));
            const PieceCopy copy{dsts[i]->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage),
                                 uint64_t(dsts[i]->elementCount()) * sizeof(T),
                                 uint32_t(dsts[i]->elementCount()), inner, offset};
            offset += inner;
            return copy;
        },
        count);
    // A split writes several memories, so each part keeps the state of its own output rather than
    // the handle keeping one, as a concat does.
    for (uint32_t i = 0; i < count; ++i) handle->parts[i]->captureOutputState(dsts[i]);
    std::vector<DnnMemoryRef> memories(outputs, outputs + count);
    memories.push_back(input);
    handle->bindMemories(memories, nullptr);
    return module.adoptHandle(handle);
}

template <typename T>
void runVulkanSplit(VulkanModule<T>& module, DnnHandleRef handle) {
    // A destroyed handle and a live handle of another kind both end up null here and raise the
    // same error.
    const auto held = std::dynamic_pointer_cast<MultiDispatchHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
    if (!held) throw NodraInternalLogicError("Handle is already destroyed.");
    // memories lists the outputs and then the input, one entry more than there are parts, so the
    // bound on parts keeps the input out of the restore. An output that has been destroyed is
    // skipped.
    for (size_t i = 0; i < held->parts.size() && i < held->memories.size(); ++i)
        if (const auto output = VulkanModule<T>::lockVulkanMemory(held->memories[i]))
            held->parts[i]->restoreOutputState(output);
    module.context().queueThread->submit(held->commandBuffer, module.profileMode, false);
}

#define NODRA_VK_CONCAT(T)                                                                        \
    template bool isVulkanConcatSupported<T>(const VulkanModule<T>&, const DnnShapeDescriptor&,   \
                                             uint32_t, const DnnShapeDescriptor*, int32_t);       \
    template DnnHandleRef createVulkanConcatHandle<T>(VulkanModule<T>&, DnnMemoryRef, uint32_t,   \
                                                      const DnnMemoryRef*, int32_t);              \
    template DnnHandleRef createVulkanSplitHandle<T>(VulkanModule<T>&, uint32_t,                  \
                                                     const DnnMemoryRef*, DnnMemoryRef, int32_t); \
    template void runVulkanSplit<T>(VulkanModule<T>&, DnnHandleRef);
NODRA_VK_CONCAT(float)
NODRA_VK_CONCAT(unsigned short)
#undef NODRA_VK_CONCAT

}  // namespace nodra::dnn::vulkan
