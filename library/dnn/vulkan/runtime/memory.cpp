/*
 * Keeps one tensor's contents on the device in up to two layouts, plain and Pack4 (z rounded up to
 * a multiple of four), and tracks which of them is current. Users ask for a buffer to read or
 * write; a read records the barrier, and if needed the conversion, into the caller's command
 * buffer, while a write marks the other layout stale. Host transfers map the plain buffer directly
 * on unified memory and pass through a staging buffer otherwise. Recorded commands and conversion
 * pipelines are reused until a buffer or the shape they depend on changes, and replaced objects go
 * to the context's deferred lists because queued work may still use them.
 */
#include "dnn/vulkan/runtime/memory.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "dnn/vulkan/runtime/buffer.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "util/half.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;

namespace {

// Both conversions begin with a line break; $EXTENSION$ and the element types are
// filled by getShaderModule.
const char* const kToPack4Shader = shaders::memory_to_pack4;

const char* const kFromPack4Shader = shaders::memory_from_pack4;

constexpr uint32_t kShaderRead = VK_ACCESS_SHADER_READ_BIT;
constexpr uint32_t kComputeStage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;

// x*y*z*w of a shape, refused when a dimension is negative or the product leaves
// int32 (device sizes and shader constants are 32-bit).
int32_t checkedElementCount(const DimXYZW& shape) {
    // Checking after each factor keeps the 64-bit product from overflowing, since both operands
    // stay within int32. It also means a later zero does not help: 65536 x 65536 x 0 x 1 throws at
    // the second factor, while 0 x 65536 x 65536 x 1 gives 0.
    int64_t count = 1;
    for (int32_t dim : {shape.x, shape.y, shape.z, shape.w}) {
        if (dim < 0) throw NodraInternalLogicError("Vulkan. Negative memory dimension.");
        count *= dim;
        if (count > INT32_MAX) throw NodraInternalLogicError("Vulkan. Memory size is too large.");
    }
    return static_cast<int32_t>(count);
}

std::string decimal(uint64_t value) { return std::to_string(value); }

}  // namespace

// Fills the dimensions into the conversion shader, so a pipeline built from this text fits one
// shape and one dispatch size. To Pack4 the work is counted in single elements, from Pack4 in
// groups of four. For x=3, y=2, z=6, w=1 a plane has 6 elements and z needs 2 groups, which gives
// N = 48 to Pack4 and N = 12 back.
std::string pack4ConversionText(bool toPack4, const DimXYZW& shape, const DispatchSize& size) {
    const auto groups4 = static_cast<uint32_t>((shape.z + 3) >> 2);
    const auto plane = static_cast<uint64_t>(shape.w) * shape.y * shape.x;
    std::string text = toPack4 ? kToPack4Shader : kFromPack4Shader;
    replaceAll(text, "$N$", decimal(toPack4 ? plane * groups4 * 4 : plane * groups4));
    replaceAll(text, "$WORK_GROUP_SIZE$", decimal(size.workGroupSize));
    replaceAll(text, "$GLOBAL_SIZE$", decimal(size.globalSize));
    // On the Pack4 side Z counts groups of four, on the plain side it counts single planes; for
    // z=6 that is 2 against 6.
    if (toPack4) {
        replaceAll(text, "$DST_X$", decimal(shape.x));
        replaceAll(text, "$DST_Y$", decimal(shape.y));
        replaceAll(text, "$DST_Z$", decimal(groups4));
        replaceAll(text, "$SRC_Z$", decimal(shape.z));
    } else {
        replaceAll(text, "$DST_Z$", decimal(shape.z));
        replaceAll(text, "$SRC_X$", decimal(shape.x));
        replaceAll(text, "$SRC_Y$", decimal(shape.y));
        replaceAll(text, "$SRC_Z$", decimal(groups4));
    }
    return text;
}

// Splits n work items into groups within the device limits. With n=1000 and a limit of 256 the
// result is size 256, 4 groups and a global size of 1024; n=10 gives one group of 10, and n=0
// still gives one group of 1. When maxGroupCount cuts the groups, the global size falls below n.
// Callers bake size and global size into the shader, so they must dispatch with the same result.
DispatchSize dispatchSizeFor(uint32_t n, uint32_t maxWorkGroupSize, uint32_t maxGroupCount,
                             bool mali) {
    uint32_t size = maxWorkGroupSize;
    // On Mali a limit of 64 or more becomes 64; smaller limits stay as they are.
    if (mali && size > 63) size = 64;
    size = std::max<uint32_t>(1, std::min(size, n));
    const uint32_t groups =
        std::max<uint32_t>(1, std::min<uint32_t>(n / size + (n % size != 0), maxGroupCount));
    return {size, groups, size * groups};
}

// Adopts the handles of an existing buffer. Its handle may be null, in which case
// ensurePlainBuffer allocates on first use; otherwise the buffer must hold at least plainBytes().
// Just a weak reference is kept, so this object does not extend the buffer's life. The count
// stored in the shape is replaced by the checked product of the dimensions.
template <typename T>
VulkanMemory<T>::VulkanMemory(const DimXYZW& shape, std::weak_ptr<VulkanBuffer> backing,
                              VulkanContext* context)
    : elementCount_(checkedElementCount(shape)),
      shape_(shape),
      backing_(std::move(backing)),
      context_(context) {
    shape_.count = elementCount_;
    const std::shared_ptr<VulkanBuffer> buffer = backing_.lock();
    if (!buffer) throw NodraInternalLogicError("Buffer is already destroyed.");
    if (buffer->buffer != VK_NULL_HANDLE && buffer->size < plainBytes())
        throw NodraInternalLogicError("Vulkan. Memory does not fit its buffer.");
    plain.buffer = buffer->buffer;
    plain.memory = buffer->memory;
    unified = buffer->unified;
}

// Hands over what this object allocated instead of destroying it, since submitted commands may
// still refer to it.
template <typename T>
VulkanMemory<T>::~VulkanMemory() {
    // The handles hand their pipeline objects to the deferred lists themselves.
    toPack4.reset();
    fromPack4.reset();
    bool handed = false;
    {
        std::lock_guard<std::mutex> lock(*context_->mutex);
        for (VkDeviceMemory* memory : {&pack4.memory, &stagingMemory}) {
            if (*memory == VK_NULL_HANDLE) continue;
            context_->deferredMemories.push_back(*memory);
            *memory = VK_NULL_HANDLE;
            handed = true;
        }
        for (VkBuffer* buffer : {&pack4.buffer, &stagingBuffer}) {
            if (*buffer == VK_NULL_HANDLE) continue;
            context_->deferredBuffers.push_back(*buffer);
            *buffer = VK_NULL_HANDLE;
            handed = true;
        }
        // A plain buffer taken from the backing VulkanBuffer is left alone; this covers the one
        // ensurePlainBuffer created.
        if (ownsPlain_) {
            context_->deferredMemories.push_back(plain.memory);
            context_->deferredBuffers.push_back(plain.buffer);
            handed = true;
        }
        for (VkCommandBuffer* commands :
             {&copyCommands, &downloadCommands, &uploadCommands, &reshapeCommands}) {
            if (*commands == VK_NULL_HANDLE) continue;
            context_->deferredCommandBuffers.push_back(*commands);
            *commands = VK_NULL_HANDLE;
            handed = true;
        }
    }
    // Runs after the lock is released, and is skipped when nothing was handed over above.
    if (handed && context_->queueThread) context_->queueThread->waitIdleQuietly();
}

template <typename T>
VkDeviceSize VulkanMemory<T>::plainBytes() const {
    return static_cast<VkDeviceSize>(elementCount_) * sizeof(T);
}

template <typename T>
VkDeviceSize VulkanMemory<T>::pack4Bytes() const {
    return static_cast<VkDeviceSize>(pack4ElementCount()) * sizeof(T);
}

// Includes the padding planes: x=3, y=2, z=6, w=1 holds 36 plain elements but 48 in Pack4, because
// z counts as 8. This equals N in the text for the conversion to Pack4.
template <typename T>
uint32_t VulkanMemory<T>::pack4ElementCount() const {
    return static_cast<uint32_t>((shape_.z + 3) & ~3) * static_cast<uint32_t>(shape_.w) *
           static_cast<uint32_t>(shape_.y) * static_cast<uint32_t>(shape_.x);
}

// Plain wins when both layouts are current, because a download can then do without a conversion.
template <typename T>
typename VulkanMemory<T>::Layouts VulkanMemory<T>::validLayouts() const {
    if (plain.valid) return Layouts::Plain;
    return pack4.valid ? Layouts::Pack4Only : Layouts::None;
}

// Allocates when the backing buffer had no handle. Unified memory needs it host-visible, since
// upload and download map it directly. A kept fromPack4 descriptor set would name the old null
// handle, and a recorded download may too, so both are dropped or marked for renewal.
template <typename T>
void VulkanMemory<T>::ensurePlainBuffer() {
    if (plain.buffer != VK_NULL_HANDLE) return;
    createBoundBuffer(*context_, &plain.buffer, &plain.memory, plainBytes(),
                      VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                      unified ? HOST_VISIBLE_MEMORY_PROPERTIES : DEVICE_MEMORY_PROPERTIES);
    ownsPlain_ = true;
    reRecord = true;
    fromPack4.reset();
}

// Both conversions bind this buffer in their descriptor sets, so a new one makes them rebuild on
// next use.
template <typename T>
void VulkanMemory<T>::ensurePack4Buffer() {
    if (pack4.buffer != VK_NULL_HANDLE) return;
    // Transfer usage as well, so that the layout can be inspected and filled by copies.
    createBoundBuffer(*context_, &pack4.buffer, &pack4.memory, pack4Bytes(),
                      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                          VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                      WORK_MEMORY_PROPERTIES);
    reRecord = true;
    toPack4.reset();
    fromPack4.reset();
}

// Used when memory is not unified. A recorded download copies into the staging buffer, so a new
// one forces the download to be recorded again.
template <typename T>
void VulkanMemory<T>::ensureStaging() {
    if (stagingBuffer != VK_NULL_HANDLE) return;
    createBoundBuffer(*context_, &stagingBuffer, &stagingMemory, plainBytes(),
                      VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                      STAGING_MEMORY_PROPERTIES);
    reRecord = true;
}

// The queue may still be executing the buffer, so it is deferred, not freed. The handle becomes
// null, which makes the next user allocate a fresh one.
template <typename T>
void VulkanMemory<T>::retireCommands(VkCommandBuffer& commands) {
    if (commands == VK_NULL_HANDLE) return;
    std::lock_guard<std::mutex> lock(*context_->mutex);
    context_->deferredCommandBuffers.push_back(commands);
    commands = VK_NULL_HANDLE;
}

template <typename T>
void VulkanMemory<T>::waitForQueue() {
    if (context_->queueThread) context_->queueThread->waitIdle();
}

template <typename T>
void VulkanMemory<T>::submit(VkCommandBuffer commands, bool wait) {
    context_->queueThread->submit(commands, wait, false);
}

template <typename T>
void VulkanMemory<T>::recordWriteAfterAnyUse(VkCommandBuffer commands, VkBuffer target) {
    // Every earlier use of the target by queued work (reads included) ends first.
    recordBufferBarrier(*context_, commands, target, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT,
                        VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_WHOLE_SIZE, 0);
}

// Declares an overwrite of the plain layout. Nothing is recorded: the flags change at once, before
// the caller's write has run, so the caller must replace the whole contents, as a current Pack4
// copy counts as stale from here on. The access and stage are remembered for the barrier of the
// next read. Ordering the write after earlier uses is also left to the caller; upload and copyFrom
// use recordWriteAfterAnyUse for that.
template <typename T>
VkBuffer VulkanMemory<T>::bufferForWrite(uint32_t access, uint32_t stage) {
    ensurePlainBuffer();
    plain.valid = true;
    pack4.valid = false;
    plain.lastAccess = access;
    plain.lastStage = stage;
    return plain.buffer;
}

// Mirror of bufferForWrite: Pack4 becomes the current layout and plain goes stale until a later
// read converts it back.
template <typename T>
VkBuffer VulkanMemory<T>::pack4BufferForWrite(uint32_t access, uint32_t stage) {
    ensurePack4Buffer();
    pack4.valid = true;
    plain.valid = false;
    pack4.lastAccess = access;
    pack4.lastStage = stage;
    return pack4.buffer;
}

template <typename T>
void VulkanMemory<T>::barrierBeforeRead(VkCommandBuffer commands, LayoutCopy& copy, uint32_t access,
                                        uint32_t stage, bool force) {
    // A forced barrier waits for all earlier commands: bottom-of-pipe as the source
    // would order execution only and carry no writes to the reader.
    if (force)
        recordBufferBarrierAfterWrite(*context_, commands, copy.buffer,
                                      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, stage, access,
                                      VK_WHOLE_SIZE, 0);
    else if ((copy.lastAccess & VULKAN_WRITE_ACCESS_BITS) != 0)
        recordBufferBarrierAfterWrite(*context_, commands, copy.buffer, copy.lastStage, stage,
                                      access, VK_WHOLE_SIZE, 0);
    // Remembering the read means that a following unforced read finds no write bit and records no
    // barrier.
    copy.lastAccess = access;
    copy.lastStage = stage;
}

// Returns the plain buffer ready for the given access, recording into the caller's command buffer
// whatever that takes. The state changes while recording, so the caller must submit these
// commands; otherwise plain would count as current without the conversion having run.
template <typename T>
VkBuffer VulkanMemory<T>::bufferForRead(VkCommandBuffer commands, uint32_t access, uint32_t stage,
                                        bool force) {
    ensurePlainBuffer();
    const VulkanResource& vk = *context_->resource;
    const uint32_t groups4 = static_cast<uint32_t>((shape_.z + 3) >> 2);
    // Counted in groups of four planes, matching N of the conversion from Pack4.
    const uint32_t n = groups4 * static_cast<uint32_t>(shape_.w * shape_.y * shape_.x);
    if (plain.valid) {
        barrierBeforeRead(commands, plain, access, stage, force);
    } else if (pack4.valid && n != 0) {
        // Contents only in Pack4: convert. Without a valid copy there is nothing to
        // convert and the contents stay undefined.
        const VkPhysicalDeviceLimits& limits = context_->properties.properties.limits;
        const DispatchSize size =
            dispatchSizeFor(n, limits.maxComputeWorkGroupSize[0],
                            limits.maxComputeWorkGroupCount[0], isMaliGpu(context_->gpuFamily));
        // Kept across calls; ensurePlainBuffer, ensurePack4Buffer and setShape drop it when a
        // buffer or dimension it contains changes.
        if (!fromPack4) {
            const std::string text = pack4ConversionText(false, shape_, size);
            const VkShaderModule module = getShaderModule<T>("From Pack4", *context_, text);
            // The destination comes first and the source second, here as in the conversion to
            // Pack4.
            fromPack4 = makeStorageBufferHandle<T>(
                *context_, module,
                {{plain.buffer, plainBytes()},
                 {pack4.buffer, static_cast<VkDeviceSize>(n) * 4 * sizeof(T)}});
        }
        barrierBeforeRead(commands, pack4, kShaderRead, kComputeStage, force);
        vk.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, fromPack4->pipeline);
        vk.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE,
                                   fromPack4->pipelineLayout, 0, 1, &fromPack4->descriptorSet, 0,
                                   nullptr);
        vk.vkCmdDispatch(commands, size.groupCount, 1, 1);
        // Makes the conversion's writes visible to the caller's stage, so the caller needs no
        // barrier of its own.
        recordBufferBarrierAfterWrite(*context_, commands, plain.buffer, kComputeStage, stage,
                                      access, VK_WHOLE_SIZE, 0);
        // Pack4 stays valid as well: both layouts hold the same contents until the next write to
        // either.
        plain.valid = true;
    }
    plain.lastAccess = access;
    plain.lastStage = stage;
    return plain.buffer;
}

// Mirror of bufferForRead, with the dispatch counted in single elements including padding instead
// of groups of four. If neither layout is valid the buffer comes back with undefined contents.
template <typename T>
VkBuffer VulkanMemory<T>::pack4BufferForRead(VkCommandBuffer commands, uint32_t access,
                                             uint32_t stage, bool force) {
    ensurePack4Buffer();
    const VulkanResource& vk = *context_->resource;
    const uint32_t n = pack4ElementCount();
    if (pack4.valid) {
        barrierBeforeRead(commands, pack4, access, stage, force);
    } else if (plain.valid && n != 0) {
        const VkPhysicalDeviceLimits& limits = context_->properties.properties.limits;
        const DispatchSize size =
            dispatchSizeFor(n, limits.maxComputeWorkGroupSize[0],
                            limits.maxComputeWorkGroupCount[0], isMaliGpu(context_->gpuFamily));
        if (!toPack4) {
            const std::string text = pack4ConversionText(true, shape_, size);
            const VkShaderModule module = getShaderModule<T>("To Pack4", *context_, text);
            toPack4 = makeStorageBufferHandle<T>(
                *context_, module, {{pack4.buffer, pack4Bytes()}, {plain.buffer, plainBytes()}});
        }
        barrierBeforeRead(commands, plain, kShaderRead, kComputeStage, force);
        vk.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, toPack4->pipeline);
        vk.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE,
                                   toPack4->pipelineLayout, 0, 1, &toPack4->descriptorSet, 0,
                                   nullptr);
        vk.vkCmdDispatch(commands, size.groupCount, 1, 1);
        recordBufferBarrierAfterWrite(*context_, commands, pack4.buffer, kComputeStage, stage,
                                      access, VK_WHOLE_SIZE, 0);
        pack4.valid = true;
    }
    pack4.lastAccess = access;
    pack4.lastStage = stage;
    return pack4.buffer;
}

template <typename T>
void VulkanMemory<T>::writeHost(VkDeviceMemory memory, const float* source) {
    const VulkanResource& vk = *context_->resource;
    const VkDeviceSize atom =
        std::max<VkDeviceSize>(1, context_->properties.properties.limits.nonCoherentAtomSize);
    // Flush ranges of non-coherent memory must be multiples of the atom size: 100 floats take 400
    // bytes, which an atom of 64 rounds up to 448. The range can therefore pass plainBytes(), and
    // the allocation has to cover it.
    const VkDeviceSize size = (plainBytes() + atom - 1) / atom * atom;
    void* mapped = nullptr;
    NODRA_VK_CHECK(vk.vkMapMemory(context_->device, memory, 0, size, 0, &mapped));
    if constexpr (std::is_same<T, float>::value)
        std::memcpy(mapped, source, plainBytes());
    else
        util::convertFloatToHalf(static_cast<uint16_t*>(mapped), source,
                                 static_cast<size_t>(elementCount_));
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = memory;
    range.size = size;
    const VkResult flushed = vk.vkFlushMappedMemoryRanges(context_->device, 1, &range);
    // Unmapped before the result is checked, so a failed flush does not leave the memory mapped.
    vk.vkUnmapMemory(context_->device, memory);
    NODRA_VK_CHECK(flushed);
}

// Counterpart of writeHost. The invalidate must come before the read, or the host could see old
// cached data in non-coherent memory. If it fails, the destination stays untouched and the error
// is raised after unmapping.
template <typename T>
void VulkanMemory<T>::readHost(VkDeviceMemory memory, float* destination) {
    const VulkanResource& vk = *context_->resource;
    const VkDeviceSize atom =
        std::max<VkDeviceSize>(1, context_->properties.properties.limits.nonCoherentAtomSize);
    const VkDeviceSize size = (plainBytes() + atom - 1) / atom * atom;
    void* mapped = nullptr;
    NODRA_VK_CHECK(vk.vkMapMemory(context_->device, memory, 0, size, 0, &mapped));
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = memory;
    range.size = size;
    const VkResult invalidated = vk.vkInvalidateMappedMemoryRanges(context_->device, 1, &range);
    if (invalidated == VK_SUCCESS) {
        if constexpr (std::is_same<T, float>::value)
            std::memcpy(destination, mapped, plainBytes());
        else
            util::convertHalfToFloat(destination, static_cast<const uint16_t*>(mapped),
                                     static_cast<size_t>(elementCount_));
    }
    vk.vkUnmapMemory(context_->device, memory);
    NODRA_VK_CHECK(invalidated);
}

template <typename T>
void VulkanMemory<T>::upload(const float* source) {
    // Vulkan does not allow mapping zero bytes, so an empty memory is just marked current.
    if (elementCount_ == 0) {
        bufferForWrite(VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT);
        return;
    }
    const VulkanResource& vk = *context_->resource;
    if (unified) {
        // Submitted work may still read the plain buffer.
        waitForQueue();
        bufferForWrite(VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT);
        writeHost(plain.memory, source);
        return;
    }
    // A kept staging buffer may still be read by the previous upload's copy.
    if (stagingBuffer != VK_NULL_HANDLE) waitForQueue();
    ensureStaging();
    writeHost(stagingMemory, source);
    // Recorded once and replayed by later uploads while the staging buffer is kept; the barrier in
    // front of the copy is replayed with it.
    if (uploadCommands == VK_NULL_HANDLE) {
        uploadCommands = allocateAndBeginCommandBuffer(*context_, context_->commandPool, false);
        const VkBuffer target =
            bufferForWrite(VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        recordWriteAfterAnyUse(uploadCommands, target);
        const VkBufferCopy region{0, 0, plainBytes()};
        vk.vkCmdCopyBuffer(uploadCommands, stagingBuffer, target, 1, &region);
        NODRA_VK_CHECK(vk.vkEndCommandBuffer(uploadCommands));
    }
    // A replay skips the recording above, so the layout flags and last access have to be set here
    // for each upload.
    bufferForWrite(VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    submit(uploadCommands, false);
    // Entered with keepStaging unset, an upload frees its staging objects and sets the flag. The
    // next upload creates them again, records a new copy and keeps both; the one after that waits
    // for the queue and replays the copy. A download sets the flag too.
    if (!keepStaging) {
        // Uploaded once: the staging objects go as soon as the copy has run.
        {
            std::lock_guard<std::mutex> lock(*context_->mutex);
            context_->deferredMemories.push_back(stagingMemory);
            context_->deferredBuffers.push_back(stagingBuffer);
            stagingMemory = VK_NULL_HANDLE;
            stagingBuffer = VK_NULL_HANDLE;
        }
        retireCommands(uploadCommands);
        // The download command buffer named the staging buffer.
        reRecord = true;
        keepStaging = true;
        // The memory is consistent before the wait, which may give up and throw.
        waitForQueue();
        return;
    }
    keepStaging = true;
}

// Brings the contents to the host and blocks until the device is done. An empty memory returns
// without touching the destination. ensureStaging runs before the test of reRecord because it may
// set that flag.
template <typename T>
void VulkanMemory<T>::download(float* destination) {
    if (elementCount_ == 0) return;
    const VulkanResource& vk = *context_->resource;
    if (!unified) ensureStaging();
    // A replay repeats the recorded conversion (or its absence): record again when
    // the layouts have changed since.
    const Layouts layouts = validLayouts();
    if (downloadCommands == VK_NULL_HANDLE || reRecord || layouts != downloadRecordedFor_) {
        retireCommands(downloadCommands);
        downloadCommands = allocateAndBeginCommandBuffer(*context_, context_->commandPool, false);
        if (unified) {
            // The host reads the plain buffer itself, so the commands hold a barrier and possibly
            // a conversion, but no copy.
            bufferForRead(downloadCommands, VK_ACCESS_HOST_READ_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                          true);
        } else {
            // Forced barrier: a replay must also cover writes made after the recording.
            const VkBuffer source = bufferForRead(downloadCommands, VK_ACCESS_TRANSFER_READ_BIT,
                                                  VK_PIPELINE_STAGE_TRANSFER_BIT, true);
            const VkBufferCopy region{0, 0, plainBytes()};
            vk.vkCmdCopyBuffer(downloadCommands, source, stagingBuffer, 1, &region);
        }
        NODRA_VK_CHECK(vk.vkEndCommandBuffer(downloadCommands));
        reRecord = false;
        // Stores the state found on entry, since bufferForRead may have made plain valid
        // meanwhile. A first download from Pack4 alone records a conversion; a second finds plain
        // current, records again without it, and a third can replay that.
        downloadRecordedFor_ = layouts;
    } else if (layouts == Layouts::Pack4Only) {
        plain.valid = true;  // the replayed conversion makes plain current again
    }
    submit(downloadCommands, true);
    // The submission was waited for, so the next unforced read has no pending write to order
    // itself after.
    plain.lastAccess = plain.lastStage = 0;
    pack4.lastAccess = pack4.lastStage = 0;
    readHost(unified ? plain.memory : stagingMemory, destination);
    keepStaging = true;
}

// Copies elementCount_ elements starting at element `offset` of the source. Testing the offset
// first keeps the unsigned subtraction from wrapping. With 10 source elements and offset 4, a
// memory of 6 fits and one of 7 throws; for float the copy then starts at byte 16.
template <typename T>
void VulkanMemory<T>::copyFrom(VulkanMemory& source, uint64_t offset) {
    if (offset > static_cast<uint64_t>(source.elementCount_) ||
        static_cast<uint64_t>(source.elementCount_) - offset < static_cast<uint64_t>(elementCount_))
        throw NodraInternalLogicError("Vulkan. Memory size mismatch.");
    const VulkanResource& vk = *context_->resource;
    const VkBuffer target =
        bufferForWrite(VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    if (elementCount_ == 0) return;
    // Recorded anew for each copy, because source and offset can differ between calls.
    retireCommands(copyCommands);
    copyCommands = allocateAndBeginCommandBuffer(*context_, context_->commandPool, false);
    const VkBuffer from = source.bufferForRead(copyCommands, VK_ACCESS_TRANSFER_READ_BIT,
                                               VK_PIPELINE_STAGE_TRANSFER_BIT, true);
    recordWriteAfterAnyUse(copyCommands, target);
    const VkBufferCopy region{offset * sizeof(T), 0, plainBytes()};
    vk.vkCmdCopyBuffer(copyCommands, from, target, 1, &region);
    NODRA_VK_CHECK(vk.vkEndCommandBuffer(copyCommands));
    submit(copyCommands, false);
}

// Makes this memory show the source's contents. Different plain buffers need a real copy; with a
// common one it is enough to bring the plain layout up to date and take over its state.
template <typename T>
void VulkanMemory<T>::shareFrom(VulkanMemory& source) {
    if (&source == this) return;
    if (source.plain.buffer != plain.buffer) {
        copyFrom(source, 0);
        return;
    }
    const VulkanResource& vk = *context_->resource;
    // The shared buffer is stale while the source's contents exist in Pack4 alone, so the source
    // converts them into it first.
    if (!source.plain.valid && source.pack4.valid) {
        retireCommands(copyCommands);
        copyCommands = allocateAndBeginCommandBuffer(*context_, context_->commandPool, false);
        source.bufferForRead(copyCommands, VK_ACCESS_TRANSFER_READ_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, true);
        NODRA_VK_CHECK(vk.vkEndCommandBuffer(copyCommands));
        submit(copyCommands, false);
    }
    // The last access comes from the source, so this memory's next read places its barrier after
    // the write that really filled the buffer.
    plain.lastAccess = source.plain.lastAccess;
    plain.lastStage = source.plain.lastStage;
    plain.valid = true;
    pack4.valid = false;
}

// Reinterprets the contents under new dimensions with the same element count, such as 2 x 6 as 3 x
// 4. Plain data can stay where it is, but the Pack4 arrangement depends on the dimensions, so
// contents held there alone are converted to plain while shape_ still has the old values.
template <typename T>
void VulkanMemory<T>::setShape(const DimXYZW& next) {
    if (next.x == shape_.x && next.y == shape_.y && next.z == shape_.z && next.w == shape_.w &&
        next.rank == shape_.rank)
        return;
    if (checkedElementCount(next) != elementCount_)
        throw NodraInternalLogicError("Vulkan. Memory size mismatch.");
    const VulkanResource& vk = *context_->resource;
    if (!plain.valid && pack4.valid) {
        // The conversion is recorded anew: it bakes in the current dimensions.
        retireCommands(reshapeCommands);
        reshapeCommands = allocateAndBeginCommandBuffer(*context_, context_->commandPool, false);
        bufferForRead(reshapeCommands,
                      unified ? VK_ACCESS_HOST_READ_BIT : VK_ACCESS_TRANSFER_READ_BIT,
                      unified ? VK_PIPELINE_STAGE_HOST_BIT : VK_PIPELINE_STAGE_TRANSFER_BIT, false);
        NODRA_VK_CHECK(vk.vkEndCommandBuffer(reshapeCommands));
        submit(reshapeCommands, false);
    }
    pack4.valid = false;
    // True when x, y, z and w all stay the same, which at this point means that just the rank
    // changed; the Pack4 buffer and the pipelines then still fit.
    const bool sameGrouping = ((next.z + 3) >> 2) == ((shape_.z + 3) >> 2) && next.z == shape_.z &&
                              next.x == shape_.x && next.y == shape_.y && next.w == shape_.w;
    shape_ = next;
    shape_.count = elementCount_;
    if (!sameGrouping) {
        // Buffer and conversions were made for the old dimensions: build them again on
        // their next use. Queued work may still use the old ones.
        toPack4.reset();
        fromPack4.reset();
        std::lock_guard<std::mutex> lock(*context_->mutex);
        if (pack4.memory != VK_NULL_HANDLE) context_->deferredMemories.push_back(pack4.memory);
        if (pack4.buffer != VK_NULL_HANDLE) context_->deferredBuffers.push_back(pack4.buffer);
        // Null handles make ensurePack4Buffer allocate for the new dimensions; the recorded
        // download may contain the old conversion and has to go as well.
        pack4 = LayoutCopy{};
        reRecord = true;
    }
}

// The unsigned short version stores half floats; writeHost and readHost convert to and from the
// host's float values.
template class VulkanMemory<float>;
template class VulkanMemory<unsigned short>;

}  // namespace nodra::dnn::vulkan
