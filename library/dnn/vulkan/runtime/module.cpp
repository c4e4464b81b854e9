/*
 * Turns the engine's weak references back into live objects and passes the work on: transfers,
 * reshapes and sharing to the memories, recorded command buffers to the queue thread. An object
 * counts as live while it sits in one of the module's three sets, so creating or adopting inserts
 * and destroying erases. A memory needs a registered buffer first. Runs first restore the output's
 * bookkeeping and then submit, because later readers choose their barriers from that state.
 */
#include "dnn/vulkan/runtime/module.h"

#include <algorithm>
#include <cstdio>

#include "dnn/vulkan/runtime/image_interop.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "util/exceptions.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

// The context must outlive this object, since its mutex and lists are used here. One lock covers
// the three pushes. The shader module is left out because the context's map owns it.
VulkanShaderSpecificHandle::~VulkanShaderSpecificHandle() {
    if (context == nullptr) return;
    std::lock_guard<std::mutex> lock(*context->mutex);
    if (pipeline != VK_NULL_HANDLE) context->deferredPipelines.push_back(pipeline);
    if (pipelineLayout != VK_NULL_HANDLE)
        context->deferredPipelineLayouts.push_back(pipelineLayout);
    if (descriptorSetLayout != VK_NULL_HANDLE)
        context->deferredDescriptorSetLayouts.push_back(descriptorSetLayout);
}

template <typename T>
VulkanModule<T>::VulkanModule(std::shared_ptr<_DnnAcceleratorSpec> spec,
                              VkPhysicalDevice physicalDevice, VkDevice device, VkQueue queue)
    : DnnAcceleratorModuleImpl(std::move(spec)), context_(physicalDevice, device, queue) {}

// The order matters. shaderCache is declared before context_, so as a plain member it would be
// destroyed after it; clearing it in the body lets cached pipelines reach the deferred lists while
// the context still exists.
template <typename T>
VulkanModule<T>::~VulkanModule() {
    // Outside profile mode runs are queued without waiting, so the queue is drained before the
    // objects they use are dropped.
    if (context_.queueThread) context_.queueThread->waitIdleQuietly();
    // Everything hands its objects to the deferred lists; the context frees what is
    // left there when it goes.
    shaderCache.clear();
    buffers_.clear();
    // Composite handles destroy their sub-handles through destroyHandle: the set is
    // emptied first, so those calls find nothing left to erase.
    std::set<std::shared_ptr<Handle<T>>> handles;
    handles.swap(handles_);
    handles.clear();
    memories_.clear();
}

template <typename T>
intptr_t VulkanModule<T>::getBufferHandle(int i) {
    if (i != 0) throw NodraInternalLogicError("Unexpected buffer type.");
    return 0;
}

template <typename T>
intptr_t VulkanModule<T>::getMemoryHandle(int i) {
    if (i != 0) throw NodraInternalLogicError("Unexpected buffer type.");
    return 0;
}

template <typename T>
DnnBufferRef VulkanModule<T>::createBufferWithShape(DimXYZW) {
    throw NodraInternalLogicError("Unsupported buffer allocation.");
}

// The returned reference is weak; the entry in buffers_ keeps the buffer alive. An exception from
// allocate leaves nothing registered.
template <typename T>
DnnBufferRef VulkanModule<T>::createBuffer(size_t bytes) {
    auto buffer = std::make_shared<VulkanBuffer>(&context_);
    buffer->allocate(bytes);
    buffers_.insert(buffer);
    return std::static_pointer_cast<DnnBufferInterface>(buffer);
}

// The raw pointer is good only while the buffer stays alive, so callers should not store it across
// destroyBuffer.
template <typename T>
VulkanBuffer* VulkanModule<T>::bufferOf(const DnnBufferRef& buffer) const {
    const auto held = std::static_pointer_cast<VulkanBuffer>(buffer.lock());
    return held && buffers_.count(held) != 0 ? held.get() : nullptr;
}

// Memories hold their buffer weakly, so erasing it here does not remove them; their backing
// reference simply expires.
template <typename T>
void VulkanModule<T>::destroyBuffer(DnnBufferRef buffer) {
    const auto held = std::static_pointer_cast<VulkanBuffer>(buffer.lock());
    if (!held || buffers_.erase(held) == 0)
        throw NodraInternalLogicError("Buffer is already destroyed.");
}

// Unlike liveMemory, this does not consult memories_ and gives an empty pointer instead of
// throwing. Image transfers and the run bookkeeping rely on that to skip an expired memory.
template <typename T>
std::shared_ptr<VulkanMemory<T>> VulkanModule<T>::lockVulkanMemory(DnnMemoryRef memory) {
    return std::static_pointer_cast<VulkanMemory<T>>(memory.lock());
}

// Returning a shared pointer keeps the memory alive for the whole call made through it, even if
// its set entry goes meanwhile.
template <typename T>
std::shared_ptr<VulkanMemory<T>> VulkanModule<T>::liveMemory(const DnnMemoryRef& memory) const {
    auto held = lockVulkanMemory(memory);
    if (!held || memories_.count(held) == 0)
        throw NodraInternalLogicError("Memory is already destroyed.");
    return held;
}

template <typename T>
DnnMemoryRef VulkanModule<T>::createMemory(DnnBufferRef buffer, DimXYZW shape, size_t offset) {
    if (offset != 0) throw NodraDnnError("Buffer with offset is not supported");
    const auto held = std::static_pointer_cast<VulkanBuffer>(buffer.lock());
    if (!held || buffers_.count(held) == 0)
        throw NodraInternalLogicError("Buffer is already destroyed.");
    // The constructor throws when the shape needs more than the buffer holds; as insertion comes
    // afterwards, a failed creation leaves the set unchanged.
    auto memory = std::make_shared<VulkanMemory<T>>(shape, held, &context_);
    memories_.insert(memory);
    return std::static_pointer_cast<DnnMemoryInterface>(memory);
}

template <typename T>
void VulkanModule<T>::destroyMemory(DnnMemoryRef memory) {
    const auto held = lockVulkanMemory(memory);
    if (!held || memories_.erase(held) == 0)
        throw NodraInternalLogicError("Memory is already destroyed.");
}

template <typename T>
void VulkanModule<T>::loadMemoryFromImage(DnnMemoryRef memory,
                                          const GraphicsInteropDescriptor* image) {
    // The kind is tested before the record is used, because the cast below has no runtime check of
    // its own.
    if (image == nullptr || image->kind != kGraphicsInteropVulkan || image->record == nullptr)
        return;
    // The vulkan:: prefix is required: inside the class the bare name finds this member, not the
    // namespace function.
    if (const auto held = lockVulkanMemory(memory))
        vulkan::loadMemoryFromImage(*held, *static_cast<const VulkanInteropImage*>(image->record));
}

template <typename T>
void VulkanModule<T>::dumpMemoryToImage(const GraphicsInteropDescriptor* image,
                                        DnnMemoryRef memory) {
    if (image == nullptr || image->kind != kGraphicsInteropVulkan || image->record == nullptr)
        return;
    if (const auto held = lockVulkanMemory(memory))
        vulkan::dumpMemoryToImage(*held, *static_cast<const VulkanInteropImage*>(image->record));
}

// The count argument is ignored. The source must supply elementCount() floats, so a 4 x 3 x 2 x 1
// memory reads 24 whatever the caller passed.
template <typename T>
void VulkanModule<T>::uploadMemory(DnnMemoryRef memory, const float* source, size_t) {
    liveMemory(memory)->upload(source);
}

template <typename T>
void VulkanModule<T>::downloadMemory(float* destination, DnnMemoryRef memory, size_t) {
    liveMemory(memory)->download(destination);
}

// The offset counts source elements, and the destination sets the length: with 6 elements there
// and offset 10, the source needs at least 16.
template <typename T>
void VulkanModule<T>::transferMemory(DnnMemoryRef destination, DnnMemoryRef source,
                                     size_t sourceOffset) {
    const auto to = liveMemory(destination);
    to->copyFrom(*liveMemory(source), sourceOffset);
}

template <typename T>
void VulkanModule<T>::reshapeMemory(DnnMemoryRef memory, DimXYZW shape, bool) {
    const auto held = liveMemory(memory);
    // Widening the first factor makes the whole product 64-bit; 65536 x 65536 x 1 x 1 is
    // 4294967296, which does not fit in 32 bits. Signs are tested separately because -2 x -3 x 2 x
    // 1 gives 12 and would match a 12-element memory.
    const int64_t count = int64_t{shape.x} * shape.y * shape.z * shape.w;
    if (shape.x < 0 || shape.y < 0 || shape.z < 0 || shape.w < 0 || count != held->elementCount())
        throw NodraInternalLogicError("Vulkan. Memory size mismatch.");
    held->setShape(shape);
}

template <typename T>
DimXYZW VulkanModule<T>::getMemoryShape(DnnMemoryRef memory) {
    return liveMemory(memory)->getShape();
}

template <typename T>
void VulkanModule<T>::shareMemory(DnnMemoryRef destination, DnnMemoryRef source) {
    const auto to = liveMemory(destination);
    to->shareFrom(*liveMemory(source));
}

template <typename T>
void VulkanModule<T>::shareMemoryRange(DnnMemoryRef destination, DnnMemoryRef source) {
    shareMemory(std::move(destination), std::move(source));
}

template <typename T>
DnnHandleRef VulkanModule<T>::adoptHandle(std::shared_ptr<Handle<T>> handle) {
    handles_.insert(handle);
    return std::static_pointer_cast<DnnHandleInterface>(handle);
}

// Without this registration liveMemory would reject the memory as destroyed in transfers, reshapes
// and sharing.
template <typename T>
DnnMemoryRef VulkanModule<T>::adoptMemory(std::shared_ptr<VulkanMemory<T>> memory) {
    memories_.insert(memory);
    return std::static_pointer_cast<DnnMemoryInterface>(memory);
}

// The local pointer still owns the handle during the erase, so its destructor runs after the set
// has settled. That matters for composites, whose destruction calls back into this method for
// their sub-handles.
template <typename T>
void VulkanModule<T>::destroyHandle(DnnHandleRef handle) {
    const auto held = std::static_pointer_cast<Handle<T>>(handle.lock());
    if (!held || handles_.erase(held) == 0)
        throw NodraInternalLogicError("Handle is already destroyed.");
}

template <typename T>
template <typename H>
std::shared_ptr<H> VulkanModule<T>::handleForRun(const DnnHandleRef& handle) {
    // The dynamic cast makes a live handle of a class other than H fail with the same message as
    // an expired one.
    const auto held =
        std::dynamic_pointer_cast<H>(std::static_pointer_cast<Handle<T>>(handle.lock()));
    if (!held) throw NodraInternalLogicError("Handle is already destroyed.");
    // The output is the first memory. Other work may have changed its recorded access since this
    // handle was recorded, so the state is put back before submission. An expired output is
    // skipped and the run goes on.
    if (!held->memories.empty()) {
        if (const auto output = lockVulkanMemory(held->memories.front()))
            held->restoreOutputState(output);
    }
    return held;
}

template <typename T>
void VulkanModule<T>::runHandle(DnnHandleRef handle) {
    const auto held = handleForRun<VulkanHandle<T>>(handle);
    context_.queueThread->submit(held->commandBuffer, profileMode, false);
}

template <typename T>
void VulkanModule<T>::runFirstSubHandle(DnnHandleRef handle) {
    const auto held = handleForRun<CompositeHandle<T>>(handle);
    if (held->subHandles.empty() || !held->subHandles.front())
        throw NodraInternalLogicError("Handle is already destroyed.");
    context_.queueThread->submit(held->subHandles.front()->commandBuffer, profileMode, false);
}

template <typename T>
void VulkanModule<T>::runSubHandles(DnnHandleRef handle) {
    const auto held = handleForRun<CompositeHandle<T>>(handle);
    for (const auto& sub : held->subHandles) {
        // An empty entry stops the loop, but the sub-handles before it are already queued.
        if (!sub) throw NodraInternalLogicError("Handle is already destroyed.");
        context_.queueThread->submit(sub->commandBuffer, false, false);
    }
    if (profileMode) context_.queueThread->waitIdle();
}

// An expired handle yields false instead of an exception, the same answer as an incompatible
// recording.
template <typename T>
bool VulkanModule<T>::rebindHandle(DnnHandleRef handle, const std::vector<DnnMemoryRef>& memories) {
    const auto held = std::static_pointer_cast<Handle<T>>(handle.lock());
    return held && held->rebindIfCompatible(memories);
}

// The order must match the handle's own list, output first: one output and count 3 give four
// entries. With a null list, count is ignored.
template <typename T>
bool VulkanModule<T>::rebindHandleWithList(DnnHandleRef handle, DnnMemoryRef single, uint32_t count,
                                           const DnnMemoryRef* list) {
    std::vector<DnnMemoryRef> memories = {std::move(single)};
    if (list != nullptr) memories.insert(memories.end(), list, list + count);
    return rebindHandle(std::move(handle), memories);
}

template <typename T>
bool VulkanModule<T>::rebindHandleListFirst(DnnHandleRef handle, uint32_t count,
                                            const DnnMemoryRef* list, DnnMemoryRef single) {
    std::vector<DnnMemoryRef> memories;
    if (list != nullptr) memories.assign(list, list + count);
    memories.push_back(std::move(single));
    return rebindHandle(std::move(handle), memories);
}

// Null operands are skipped. Negative counts become 0, since converting -1 to unsigned would give
// 4294967295 and fail the query.
template <typename T>
bool VulkanModule<T>::fitsStorageBufferRange(
    std::vector<const DnnShapeDescriptor*> operands) const {
    std::vector<uint32_t> counts;
    for (const DnnShapeDescriptor* operand : operands) {
        if (operand == nullptr) continue;
        counts.push_back(static_cast<uint32_t>(std::max(operand->dims.count, 0)));
    }
    return !exceedsStorageBufferRange(counts);
}

// The empty case returns early because max_element would give an end iterator that must not be
// dereferenced. The product is 64-bit, as 1073741824 floats take 4294967296 bytes; a size equal to
// the limit still fits.
template <typename T>
bool VulkanModule<T>::exceedsStorageBufferRange(std::vector<uint32_t> counts) const {
    if (counts.empty()) return false;
    return uint64_t{*std::max_element(counts.begin(), counts.end())} * sizeof(T) >
           context_.storageWindowBytes();
}

// Leftover memories and handles are reported but stay registered until destroyed or until the
// module goes. Clearing the cache drops its own references; a pipeline with another holder
// survives.
template <typename T>
void VulkanModule<T>::release() {
    const char* name = std::is_same<T, float>::value
                           ? "nodra::dnn::vulkan::VulkanModule<float>::release"
                           : "nodra::dnn::vulkan::VulkanModule<unsigned short>::release";
    if (!memories_.empty())
        std::printf("[WARN] %s@%s : There are not destoried memories.\n", __FILE__, name);
    if (!handles_.empty())
        std::printf("[WARN] %s@%s : There are not destoried handles.\n", __FILE__, name);
    shaderCache.clear();
}

// The header declares these two instantiations extern, so code using the class links to the member
// bodies emitted here.
template class VulkanModule<float>;
template class VulkanModule<unsigned short>;

}  // namespace nodra::dnn::vulkan
