/*
 * Turns a softmax request into a recorded Vulkan command buffer and submits it on each run.
 * Creation checks the operands and stores the row layout and mode in a handle; the first run
 * records, and later runs resubmit that recording while it stays current. Recording walks the
 * tensor in chunks of outer slices, and the statistics of a chunk pass to its body pass through
 * one scratch buffer that all chunks reuse. New pipelines collect in a local list and join the
 * module's cache only after the command buffer has ended without error. A support query uses the
 * same chunk calculation, so it agrees with what recording accepts.
 */
#include "dnn/vulkan/ops/softmax.h"

#include <atomic>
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

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

namespace {

// Compared with the chunk index during recording. Chunks count from 0, so -1 matches none. The
// value is shared by all modules and both element types, and stays set after it has fired.
std::atomic<int32_t> softmaxFault{-1};

// The GPU family whose statistics pass runs as a maximum pass and a sum pass.
constexpr int32_t kTwoPassFamily = 0x500007;

// The push constants, bindings and work-group size both statistics shaders share
// ($STATISTICS_LAYOUT$), and the first element of row `gid` ($STATISTICS_ROW_OFFSET$).
const char* const kSoftmaxStatisticsLayout = shaders::common_softmax_statistics_layout;
const char* const kSoftmaxStatisticsRowOffset = shaders::common_softmax_statistics_row_offset;

// Statistics of one row per work group: the running maximum and the sum of
// exponentials relative to it, merged over the group's invocations by a tree.
const char* const kOnlineStatisticsShader = shaders::softmax_online_statistics;

// Statistics in two sweeps over the row: the maximum, then the sum of exponentials.
// A row of only -inf keeps the lowest finite value as its maximum and gets the
// marker 0 as the online form does, instead of NaN.
const char* const kTwoPassStatisticsShader = shaders::softmax_two_pass_statistics;

// Every element from its row's statistics. Log mode adds the logarithm of the
// inverse sum, which stays finite where exp of the shifted value underflows. A row of
// only -inf (inverse sum 0) gives 1 / T in every element and -inf in log mode, as
// the engine's CPU kernel does.
const char* const kBodyShader = shaders::softmax_body;

// Keeps what a repeated recording needs besides the memories: the row layout and the mode, both
// fixed at creation.
template <typename T>
class SoftmaxHandle : public ScratchRecordedHandle<T> {
public:
    SoftmaxHandle(VulkanContext* context, SoftmaxRows rows_, int32_t mode_)
        : ScratchRecordedHandle<T>(context), rows(rows_), mode(mode_) {}

    // Derived from the output's shape at creation, not read again when the command buffer is
    // recorded anew.
    SoftmaxRows rows;
    // Written into the body shader's text, so it is also part of that pipeline's cache key.
    int32_t mode;
};

// Exactly one axis bit must be set. A combined mask such as 3 is refused, because softmaxRowsOf
// would map it to a single element.
bool softmaxMaskValid(int32_t axisMask) {
    return axisMask == 1 || axisMask == 2 || axisMask == 4 || axisMask == 8;
}

// Outer slices per chunk; 0 when one slice does not fit a binding.
uint64_t softmaxSlicesPerChunk(const SoftmaxRows& rows, uint64_t range, uint64_t alignment,
                               uint64_t elementSize) {
    const uint64_t slice = uint64_t(rows.target) * rows.inner;
    // With everything in one chunk the binding starts at offset 0 and needs no room for alignment.
    // The comparison is strict: 4 slices of 1000 floats in a 16000-byte range give 4000 < 4000,
    // which is false, so this tensor goes on to be split.
    if (uint64_t(rows.outer) * slice < range / elementSize) return rows.outer;
    // A later chunk may start between two aligned offsets. Its binding then begins a little
    // earlier, and those leading elements take up to one alignment of the range.
    const uint64_t reserve = rows.outer > 1 ? alignment : 0;
    // The first test keeps the unsigned subtraction from wrapping around.
    if (range < reserve || slice > (range - reserve) / elementSize) return 0;
    // A single slice of exactly range / elementSize elements fits one binding at 0.
    const uint64_t perChunk = range < alignment ? 0 : ((range - alignment) / elementSize) / slice;
    // Continuing the example with an alignment of 64 bytes: (16000 - 64) / 4 = 3984 elements hold
    // 3 whole slices, so the chunks have 3 slices and 1 slice. The lower bound of 1 matters for a
    // lone slice that fills the range, where the division gives 0.
    return std::max<uint64_t>(perChunk, 1);
}

// Records all chunks into one command buffer, or returns at once when the present recording is
// still current. It may throw halfway with the command buffer still open; runScratchRecorded
// catches that and gives up the partial recording, so call it through runRecorded.
template <typename T>
void prepareSoftmax(VulkanModule<T>& module, SoftmaxHandle<T>& handle) {
    VulkanContext& context = module.context();
    if (handle.recordingCurrent()) return;
    // Parts, command buffer and scratch buffer of a stale recording must go first, since the steps
    // below fill the same fields again.
    handle.releaseRecording();
    // Index 0 is the output and index 1 the input, in the order createVulkanSoftmaxHandle binds
    // them.
    const auto dst = VulkanModule<T>::lockVulkanMemory(handle.memories[0]);
    const auto given = VulkanModule<T>::lockVulkanMemory(handle.memories[1]);
    if (!dst) throw NodraInternalLogicError("Memory is already destroyed.");
    // Without an input the softmax works in place on the output.
    const auto src = given ? given : dst;
    const VulkanResource& vk = *context.resource;
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const uint64_t elementSize = sizeof(T);
    const SoftmaxRows rows = handle.rows;
    const uint64_t range = context.storageWindowBytes();
    const uint64_t alignmentBytes = limits.minStorageBufferOffsetAlignment;
    // The alignment counted in elements, 16 for 64 bytes of float. The lower bound of 1 keeps the
    // modulo below from dividing by zero.
    const uint64_t alignment = std::max<uint64_t>(alignmentBytes / elementSize, 1);
    const uint64_t slicesPerChunk = softmaxSlicesPerChunk(rows, range, alignmentBytes, elementSize);
    if (slicesPerChunk == 0)
        throw NodraDnnError(
            "not supported when target_size * inner_size is larger than maxStorageBufferRange / "
            "sizeof(T).");
    // The global barrier first: other holders' temporaries share the scratch memory.
    handle.commandBuffer = allocateAndBeginCommandBuffer(context, context.commandPool, true);

    // The intermediate buffer in the scratch memory, which grows when it is too small.
    const uint64_t statisticsBytes = slicesPerChunk * rows.inner * 2 * elementSize;
    // Two values per row, sized for the largest chunk. With 3 slices per chunk, an inner size of 5
    // and float elements this is 3 * 5 * 2 * 4 = 120 bytes.
    createVkBuffer(context, &handle.scratchBuffer, statisticsBytes, 0,
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, VK_SHARING_MODE_EXCLUSIVE);
    // The buffer has no memory until this call, so it must come before the dispatches that use it.
    context.bindToScratch({handle.scratchBuffer});

    // On Mali the work group is held to 64 invocations even when the device reports a higher
    // limit.
    const uint32_t workGroupLimit = isMaliGpu(context.gpuFamily)
                                        ? std::min(limits.maxComputeWorkGroupSize[0], 64u)
                                        : limits.maxComputeWorkGroupSize[0];
    const bool twoPass = context.gpuFamily == kTwoPassFamily;
    const bool half = sizeof(T) == 2;
    const uint64_t slice = uint64_t(rows.target) * rows.inner;
    const uint64_t total = slice * rows.outer;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    std::vector<CachedPipeline> fresh;
    for (uint64_t first = 0, chunk = 0; first < rows.outer; first += slicesPerChunk, ++chunk) {
        const uint64_t slices = std::min<uint64_t>(slicesPerChunk, rows.outer - first);
        const uint64_t start = first * slice;
        // Vulkan accepts only aligned binding offsets, so the binding starts at the aligned
        // element at or before the chunk, and the shaders receive the difference. In the example
        // above the second chunk starts at element 3000: adjust is 3000 % 16 = 8 and the offset is
        // 2992 * 4 = 11968 bytes, a multiple of 64.
        const uint64_t adjust = start % alignment;
        const uint64_t offset = (start - adjust) * elementSize;
        // The last chunk must not bind past the end of the tensor: here 16000 - 11968 = 4032 bytes
        // remain, which is 8 leading elements plus the slice of 1000.
        const uint64_t memoryRange = std::min(range, total * elementSize - offset);
        const auto rowCount = uint32_t(slices * rows.inner);

        // Statistics pass.
        const uint32_t statisticsGroup = std::min((rows.target + 15) / 16, workGroupLimit);
        const std::string innerFlag = rows.inner == 1 ? "1" : "0";
        // The key has to name everything that changes the shader text: the form, the inner flag
        // and the group size. A contiguous row of 100 gives "Softmax - prepare onlinenorm 01,7" in
        // the online form. The element type is left out because it is fixed for the module that
        // owns the cache.
        const std::string statisticsKey = std::string("Softmax - prepare ") +
                                          (twoPass ? "" : "onlinenorm ") + "0" + innerFlag + "," +
                                          std::to_string(statisticsGroup);
        const auto statistics = lookupPipeline(
            module, statisticsKey,
            [&]() {
                std::string text = twoPass ? kTwoPassStatisticsShader : kOnlineStatisticsShader;
                replaceAll(text, "$STATISTICS_LAYOUT$", kSoftmaxStatisticsLayout);
                replaceAll(text, "$STATISTICS_ROW_OFFSET$", kSoftmaxStatisticsRowOffset);
                replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(statisticsGroup));
                replaceAll(text, "$INNER_SIZE_EQ_ONE$", innerFlag);
                // Half precision needs limits of its own, as the float constants lie outside its
                // range. -65504 is the lowest finite half and 0.00006103515625 its smallest normal
                // value.
                replaceAll(text, "$NEG_MAX$", half ? "float16_t(-65504.0)" : "(-1.0e38f)");
                replaceAll(text, "$POS_MIN$", half ? "float16_t(0.00006103515625)" : "(1.2e-38f)");
                return text;
            },
            2, 16, fresh);
        // Both passes of each chunk get their own descriptor set. All sets stay in use by the same
        // command buffer, so one set could not be rewritten for the next chunk.
        const VkDescriptorSet statisticsSet = handle.addPart(statistics, 2).descriptorSet;
        const VkBuffer input =
            src->bufferForRead(handle.commandBuffer, VK_ACCESS_SHADER_READ_BIT, stage, false);
        // The chunks share the scratch buffer: this chunk may overwrite the statistics only after
        // the previous body pass has read them.
        recordBufferBarrier(context, handle.commandBuffer, handle.scratchBuffer, stage, stage,
                            VK_ACCESS_MEMORY_READ_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_WHOLE_SIZE,
                            0);
        // The list order gives the binding numbers, and the four 32-bit push constants make up the
        // 16 bytes declared to lookupPipeline. There is one work group per row until the device's
        // limit caps the count; the full row count is pushed either way.
        recordCachedDispatch(
            context, handle.commandBuffer, *statistics, statisticsSet,
            {{handle.scratchBuffer, 0, statisticsBytes}, {input, offset, memoryRange}},
            {rowCount, rows.target, rows.inner, uint32_t(adjust)},
            std::min(rowCount, limits.maxComputeWorkGroupCount[0]));
        // Makes the statistics visible to the body pass that reads them next.
        recordBufferBarrier(context, handle.commandBuffer, handle.scratchBuffer, stage, stage,
                            VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_WHOLE_SIZE,
                            0);
        // Throws with the command buffer open and new pipelines not yet cached, which exercises
        // the cleanup of a half-finished recording.
        if (softmaxFault.load() == int32_t(chunk))
            throw NodraDnnError("Vulkan. Injected softmax preparation fault.");

        // Body pass.
        const auto n = uint32_t(slices * slice);
        const uint32_t bodyGroup = std::min(n, workGroupLimit);
        // Rounds up so that a remainder gets a group too: n = 1000 with groups of 256 gives 3 + 1
        // = 4. The product, 1024 here, is pushed next to n; if the cap applies, n can be larger
        // than it.
        const uint32_t bodyGroups =
            std::min(n / bodyGroup + (n % bodyGroup != 0), limits.maxComputeWorkGroupCount[0]);
        // The element count is a push constant and not part of the key, so chunks of different
        // length share a pipeline when their group size is equal. A very small last chunk may need
        // one of its own.
        const std::string bodyKey =
            "Softmax - body " + std::to_string(bodyGroup) + "," + std::to_string(handle.mode);
        const auto body = lookupPipeline(
            module, bodyKey,
            [&]() {
                std::string text = kBodyShader;
                replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(bodyGroup));
                replaceAll(text, "$SOFTMAX_MODE$", std::to_string(handle.mode));
                return text;
            },
            3, 20, fresh);
        const VkDescriptorSet bodySet = handle.addPart(body, 3).descriptorSet;
        const VkBuffer bodyInput =
            src->bufferForRead(handle.commandBuffer, VK_ACCESS_SHADER_READ_BIT, stage, false);
        // In place, the body pass reads and writes the same buffer, so the access mask has to
        // cover both.
        const VkBuffer output = dst->bufferForWrite(
            VK_ACCESS_SHADER_WRITE_BIT | (given ? 0 : VK_ACCESS_SHADER_READ_BIT), stage);
        recordCachedDispatch(context, handle.commandBuffer, *body, bodySet,
                             {{output, offset, memoryRange},
                              {bodyInput, offset, memoryRange},
                              {handle.scratchBuffer, 0, statisticsBytes}},
                             {n, bodyGroup * bodyGroups, rows.inner, rows.target, uint32_t(adjust)},
                             bodyGroups);
    }
    NODRA_VK_CHECK(vk.vkEndCommandBuffer(handle.commandBuffer));
    // Not earlier, so that a failed recording adds nothing to the module's cache. Until then,
    // later chunks find these pipelines through the local list.
    commitPipelines(module, fresh);
    // Runs that reuse the recording do not call bufferForWrite again; runScratchRecorded applies
    // this captured state to the output instead.
    handle.captureOutputState(dst);
    // Prepared only once the recording is complete: a failure above leaves the handle
    // unprepared, and the next run records again.
    handle.markRecorded();
}

// The run with its recording brought up to date (a lambda of internal linkage).
template <typename T>
void runRecorded(VulkanModule<T>& module, SoftmaxHandle<T>& handle) {
    runScratchRecorded<T>(module, handle, [&] { prepareSoftmax(module, handle); });
}

// Gives null for an expired handle and also for a live handle of another operation, which the
// dynamic cast filters out. The static cast relies on the handle belonging to a module of the same
// element type.
template <typename T>
std::shared_ptr<SoftmaxHandle<T>> softmaxHandleOf(DnnHandleRef handle) {
    return std::dynamic_pointer_cast<SoftmaxHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
}

}  // namespace

// x is the fastest-varying axis, so the stride of a row is the product of the axes before the
// chosen one. For x=2, y=3, z=4, w=5 and mask 4 the result is {5, 4, 6}, or {5, 24, 1} with
// legacy; both multiply to the 120 elements of the tensor.
SoftmaxRows softmaxRowsOf(const DimXYZW& shape, int32_t axisMask, bool legacy) {
    const auto x = uint32_t(shape.x), y = uint32_t(shape.y), z = uint32_t(shape.z),
               w = uint32_t(shape.w);
    switch (axisMask) {
        case 1:
            return {w * z * y, x, 1};
        case 2:
            return legacy ? SoftmaxRows{w * z, y * x, 1} : SoftmaxRows{w * z, y, x};
        case 4:
            return legacy ? SoftmaxRows{w, z * y * x, 1} : SoftmaxRows{w, z, y * x};
        case 8:
            return legacy ? SoftmaxRows{1, w * z * y * x, 1} : SoftmaxRows{1, w, z * y * x};
        default:
            return {1, 1, 1};
    }
}

// Affects runs that have to record; a handle whose recording is current skips the check.
void setSoftmaxPreparationFault(int32_t chunk) { softmaxFault.store(chunk); }

template <typename T>
bool isVulkanSoftmaxSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                              const DnnShapeDescriptor& input, int32_t mode, int32_t axisMask,
                              bool legacy) {
    const DimXYZW& d = output.dims;
    // Sizes must be positive before softmaxRowsOf converts them to unsigned, where a negative one
    // would become huge.
    if (output.absent != 0 || d.count <= 0 || d.x <= 0 || d.y <= 0 || d.z <= 0 || d.w <= 0)
        return false;
    if ((mode != 0 && mode != 1) || !softmaxMaskValid(axisMask)) return false;
    if (input.absent == 0 && input.dims.count != d.count) return false;
    const VulkanContext& context = module.context();
    return softmaxSlicesPerChunk(
               softmaxRowsOf(d, axisMask, legacy), context.storageWindowBytes(),
               context.properties.properties.limits.minStorageBufferOffsetAlignment,
               sizeof(T)) != 0;
}

// An empty input reference asks for an in-place softmax. The binding limit is not tested here: a
// slice that is too large shows up as a NodraDnnError at the first run.
template <typename T>
DnnHandleRef createVulkanSoftmaxHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                       DnnMemoryRef input, int32_t mode, int32_t axisMask,
                                       bool legacy) {
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    if (!dst) throw NodraInternalLogicError("Memory is already destroyed.");
    const auto src = VulkanModule<T>::lockVulkanMemory(input);
    if (dst->elementCount() <= 0 || (mode != 0 && mode != 1) || !softmaxMaskValid(axisMask) ||
        (src && src->elementCount() != dst->elementCount()))
        throw NodraInternalLogicError("Vulkan. Softmax operands not supported.");
    auto handle = std::make_shared<SoftmaxHandle<T>>(
        &module.context(), softmaxRowsOf(dst->getShape(), axisMask, legacy), mode);
    handle->bindMemories({output, input}, nullptr);
    return module.adoptHandle(handle);
}

// The shared pointer keeps the handle alive until the submit call has returned. A handle of
// another operation is reported in the same way as a destroyed one.
template <typename T>
void runVulkanSoftmax(VulkanModule<T>& module, DnnHandleRef handle) {
    const auto held = softmaxHandleOf<T>(handle);
    if (!held) throw NodraInternalLogicError("Handle is already destroyed.");
    runRecorded(module, *held);
}

// Answers false, without throwing, for a destroyed handle or one of another operation.
template <typename T>
bool isVulkanSoftmaxPrepared(const VulkanModule<T>& module, DnnHandleRef handle) {
    const auto held = softmaxHandleOf<T>(handle);
    return held && held->recordingCurrent();
}

#define NODRA_VK_SOFTMAX(T)                                                                       \
    template bool isVulkanSoftmaxSupported<T>(const VulkanModule<T>&, const DnnShapeDescriptor&,  \
                                              const DnnShapeDescriptor&, int32_t, int32_t, bool); \
    template DnnHandleRef createVulkanSoftmaxHandle<T>(VulkanModule<T>&, DnnMemoryRef,            \
                                                       DnnMemoryRef, int32_t, int32_t, bool);     \
    template void runVulkanSoftmax<T>(VulkanModule<T>&, DnnHandleRef);                            \
    template bool isVulkanSoftmaxPrepared<T>(const VulkanModule<T>&, DnnHandleRef);
// The templates are defined in this source file, so other sources can link only to the two types
// instantiated here. The unsigned short instance handles half-precision data.
NODRA_VK_SOFTMAX(float)
NODRA_VK_SOFTMAX(unsigned short)
#undef NODRA_VK_SOFTMAX

}  // namespace nodra::dnn::vulkan
