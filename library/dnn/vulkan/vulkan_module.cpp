/*
 * Keeps a device context and the list of buffers made on it, and refuses work on memories and
 * operator handles by throwing. The list holds the owning pointers while callers get weak
 * references, so a buffer lives until it is destroyed by reference or the module goes. References
 * are resolved by locking them and comparing addresses with the list. Buffers point back at the
 * context, so they must go before it does.
 */
#include "dnn/vulkan/vulkan_module.h"

#include "util/exceptions.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

// Marked noreturn so that callers with a return type, such as createMemory, can end on this call.
[[noreturn]] void refuseMemories(const char* operation) {
    throw NodraUnsupportedDnnLayer(operation, "The Vulkan module has no memories yet.");
}

}  // namespace

template <typename T>
VulkanModule<T>::VulkanModule(std::shared_ptr<_DnnAcceleratorSpec> spec,
                              VkPhysicalDevice physicalDevice, VkDevice device, VkQueue queue)
    : spec_(std::move(spec)), context_(physicalDevice, device, queue) {}

template <typename T>
VulkanModule<T>::~VulkanModule() {
    // Work still queued may use the buffers, so the queue is drained before they are released. A
    // context without a queue thread has nothing to wait for.
    if (context_.queueThread) context_.queueThread->waitIdle();
    // Each buffer hands its storage to the deferred lists; the context frees what is
    // left there when it goes.
    buffers_.clear();
}

template <typename T>
intptr_t VulkanModule<T>::getBufferHandle(int) {
    throw NodraInternalLogicError("Unexpected buffer type.");
}

template <typename T>
intptr_t VulkanModule<T>::getMemoryHandle(int) {
    throw NodraInternalLogicError("Unexpected buffer type.");
}

template <typename T>
DnnBufferRef VulkanModule<T>::createBuffer(size_t bytes) {
    auto buffer = std::make_shared<VulkanBuffer>(&context_);
    // Allocation comes before the list entry: if it throws, the local pointer frees the object and
    // the list is unchanged.
    buffer->allocate(bytes);
    buffers_.push_back(buffer);
    return std::static_pointer_cast<DnnBufferInterface>(buffer);
}

template <typename T>
VulkanBuffer* VulkanModule<T>::bufferOf(const DnnBufferRef& buffer) const {
    // An expired reference locks to null and matches nothing, as does a buffer of another module;
    // both give null.
    const std::shared_ptr<DnnBufferInterface> held = buffer.lock();
    for (const auto& owned : buffers_) {
        if (held && owned.get() == held.get()) return owned.get();
    }
    return nullptr;
}

template <typename T>
void VulkanModule<T>::destroyBuffer(DnnBufferRef buffer) {
    // This lock keeps the buffer alive past the erase, so its destructor runs on return, after the
    // list is consistent again. On a second call the reference has expired, no entry matches and
    // the throw below is reached.
    const std::shared_ptr<DnnBufferInterface> held = buffer.lock();
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
        if (held && it->get() == held.get()) {
            buffers_.erase(it);
            return;
        }
    }
    throw NodraInternalLogicError("Buffer is already destroyed.");
}

template <typename T>
DnnMemoryRef VulkanModule<T>::createMemory(DnnBufferRef, DimXYZW, size_t) {
    refuseMemories("createMemory");
}

template <typename T>
void VulkanModule<T>::destroyMemory(DnnMemoryRef) {
    // createMemory never returns a reference, so none passed here can be live.
    throw NodraInternalLogicError("Memory is already destroyed.");
}

template <typename T>
void VulkanModule<T>::uploadMemory(DnnMemoryRef, const float*, size_t) {
    refuseMemories("uploadMemory");
}

template <typename T>
void VulkanModule<T>::downloadMemory(float*, DnnMemoryRef, size_t) {
    refuseMemories("downloadMemory");
}

template <typename T>
void VulkanModule<T>::transferMemory(DnnMemoryRef, DnnMemoryRef, size_t) {
    refuseMemories("transferMemory");
}

template <typename T>
DimXYZW VulkanModule<T>::getMemoryShape(DnnMemoryRef) {
    throw NodraInternalLogicError("Memory is already destroyed.");
}

template <typename T>
void VulkanModule<T>::destroyHandle(DnnHandleRef) {
    throw NodraInternalLogicError("Handle is already destroyed.");
}

// The member definitions are in this source and the header declares these instantiations extern,
// so another element type needs its own line in both places.
template class VulkanModule<float>;
template class VulkanModule<unsigned short>;

}  // namespace nodra::dnn::vulkan
