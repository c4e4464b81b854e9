// The buffers and memories of runtime/memory.h.
#include "dnn/cuda/runtime/memory.h"

#include <utility>

#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/transpose.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

// A placeholder or a failed allocation has a null pointer, so nothing is freed for it. Windows
// share ownership of the buffer, so this runs only after the last of them has let go.
CudaBuffer::~CudaBuffer() {
    if (device_ != nullptr) api_.free(device_);
}

// Expects a buffer that holds no allocation yet: device_ is overwritten, not freed.
int CudaBuffer::allocate(uint64_t bytes) {
    size_ = bytes;
    // The limit is inclusive: 4096 bytes give a placeholder, 4097 a real allocation. With size 0,
    // placeInBuffer would refuse any non-empty window, so createMemory asks placeholder() first.
    if (integrated_ && bytes <= kSmallBytes) {
        placeholder_ = true;
        size_ = 0;
        device_ = nullptr;
        return kCudaSuccess;
    }
    placeholder_ = false;
    const int status = api_.malloc(&device_, bytes);
    if (status != kCudaSuccess) {
        size_ = 0;
        device_ = nullptr;
    }
    return status;
}

// For N=2, C=3, H=4, W=5 this gives {5, 4, 3, 2} in NCHW and {3, 5, 4, 2} in NHWC.
std::array<uint32_t, 4> storedDimsOf(uint32_t layout, uint32_t n, uint32_t c, uint32_t h,
                                     uint32_t w) {
    if (layout == kLayoutNhwc) return {c, w, h, n};
    return {w, h, c, n};
}

template <typename T>
CudaMemory<T>::~CudaMemory() {
    freeStorage();
}

template <typename T>
void CudaMemory<T>::freeStorage() {
    // The bytes of a window belong to the buffer, so only the pointer is dropped.
    if (inBuffer_) {
        device_ = nullptr;
        return;
    }
    if (host_ != nullptr) api_.freeHost(std::exchange(host_, nullptr));
    // In host-mapped mode device_ is an alias of host_, already released by freeHost; freeing it
    // as device memory would be an error.
    if (!hostMapped_ && device_ != nullptr) api_.free(device_);
    device_ = nullptr;
}

template <typename T>
void CudaMemory<T>::setShape(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t rank) {
    // Each memory of the chain orders the same logical dims by its own layout.
    for (CudaMemory* memory = this; memory != nullptr; memory = memory->shadow_.get()) {
        memory->stored_ = storedDimsOf(memory->layout_, n, c, h, w);
        memory->rank_ = rank;
        memory->count_ = uint64_t{n} * c * h * w;
    }
}

template <typename T>
std::array<uint32_t, 4> CudaMemory<T>::logicalDims() const {
    // Undoes storedDimsOf: stored {3, 5, 4, 2} in NHWC reads back as W=5, H=4, C=3, N=2.
    if (layout_ == kLayoutNhwc) return {stored_[1], stored_[2], stored_[0], stored_[3]};
    return stored_;
}

template <typename T>
int CudaMemory<T>::allocate() {
    // Own storage ends any window, and with it the hold on the buffer.
    inBuffer_ = false;
    buffer_.reset();
    uint64_t bytes = 0;
    if (!byteSize(&bytes)) return kCudaErrorMemoryAllocation;
    void* pointer = nullptr;
    if (hostMapped_) {
        int status = api_.hostAlloc(&pointer, bytes, kCudaHostAllocMapped);
        if (status != kCudaSuccess) return status;
        host_ = static_cast<T*>(pointer);
        // If the alias cannot be had, host_ stays set while device_ is null; enableHostMapping
        // frees it on that path.
        status = api_.hostGetDevicePointer(&pointer, host_, 0);
        device_ = status == kCudaSuccess ? static_cast<T*>(pointer) : nullptr;
        return status;
    }
    if (host_ != nullptr) api_.freeHost(std::exchange(host_, nullptr));
    const int status = api_.malloc(&pointer, bytes);
    device_ = status == kCudaSuccess ? static_cast<T*>(pointer) : nullptr;
    return status;
}

template <typename T>
void CudaMemory<T>::placeInBuffer(const std::shared_ptr<CudaBuffer>& buffer, uint64_t offset,
                                  uint64_t bytes) {
    // Must run before inBuffer_ is set, or freeStorage would take the owned storage for a window
    // and leak it.
    freeStorage();
    inBuffer_ = true;
    hostMapped_ = false;
    uint64_t end = 0;
    // The end may equal the buffer's size: offset 1024 with 3072 bytes fits a buffer of 4096, one
    // byte more throws.
    if (__builtin_add_overflow(offset, bytes, &end) || end > buffer->size())
        throw NodraDnnError("cannot allocate memory in buffer.");
    buffer_ = buffer;
    device_ = reinterpret_cast<T*>(static_cast<char*>(buffer->device()) + offset);
}

template <typename T>
void CudaMemory<T>::enableHostMapping() {
    if (inBuffer_) throw NodraInternalLogicError("Memory is created from buffer.");
    if (hostMapped_) return;
    // The old block is set aside, not freed, so that it can be restored on failure and copied from
    // on success.
    T* const old = std::exchange(device_, nullptr);
    hostMapped_ = true;
    const int status = allocate();
    if (status != kCudaSuccess) {
        if (host_ != nullptr) api_.freeHost(std::exchange(host_, nullptr));
        hostMapped_ = false;
        device_ = old;
        checkCudaError(api_, status);
    }
    if (valid_ && old != nullptr) {
        // The result needs no check: allocate() has just succeeded with the same count.
        uint64_t bytes = 0;
        byteSize(&bytes);
        int copied = api_.streamSynchronize();
        if (copied == kCudaSuccess)
            copied = api_.memcpyAsync(device_, old, bytes, kCudaMemcpyDeviceToDevice);
        // The memory already uses the mapped block here, so the old one must be freed before the
        // check throws.
        if (copied != kCudaSuccess) api_.free(old);
        checkCudaError(api_, copied);
    }
    if (old != nullptr) api_.free(old);
    // The shadow still has the former storage mode; the next ensureShadow makes one in mapped
    // memory.
    dropShadow();
}

template <typename T>
CudaMemory<T>& CudaMemory<T>::ensureShadow() {
    if (shadow_) return *shadow_;
    const uint32_t other = layout_ == kLayoutNchw ? kLayoutNhwc : kLayoutNchw;
    auto shadow = std::make_shared<CudaMemory>(api_, other);
    const std::array<uint32_t, 4> dims = logicalDims();
    shadow->stored_ = storedDimsOf(other, dims[3], dims[2], dims[1], dims[0]);
    shadow->count_ = count_;
    shadow->rank_ = rank_;
    if (hostMapped_) {
        shadow->enableHostMapping();
    } else {
        checkCudaError(api_, shadow->allocate());
    }
    // Stored only once its allocation has succeeded, so a throw above leaves no half-made shadow.
    shadow_ = std::move(shadow);
    return *shadow_;
}

template <typename T>
CudaMemory<T>& CudaMemory<T>::getInLayout(uint32_t layout) {
    if (layout == layout_) return *this;
    CudaMemory& shadow = ensureShadow();
    // The flag belongs to the owner: repeated reads between two writes share one transpose. From
    // stored {W, H, C, N}, kToNhwc picks axes 2, 0, 1, 3 and gives {C, W, H, N}.
    if (!shadowValid_) {
        // Entry k names the owner's stored axis that becomes the shadow's axis k.
        static constexpr std::array<uint32_t, 4> kToNhwc = {2, 0, 1, 3};
        static constexpr std::array<uint32_t, 4> kToNchw = {1, 2, 0, 3};
        shadow.transposeFrom(*this, layout_ == kLayoutNchw ? kToNhwc : kToNchw);
        shadowValid_ = true;
        shadow.shadowValid_ = false;
        shadow.persistent_ = false;
        shadow.valid_ = true;
    }
    return shadow;
}

template <typename T>
void CudaMemory<T>::convertLayout() {
    // Forces a fresh transpose even if the shadow was up to date.
    shadowValid_ = false;
    if (valid_) {
        CudaMemory& shadow = getInLayout(layout_ == kLayoutNchw ? kLayoutNhwc : kLayoutNchw);
        // A window must keep its place in the buffer, so the converted data is copied back into
        // it; owned storage is simply replaced by the shadow's.
        if (device_ != nullptr && inBuffer_) {
            uint64_t bytes = 0;
            byteSize(&bytes);
            checkCudaError(
                api_, api_.memcpyAsync(device_, shadow.device_, bytes, kCudaMemcpyDeviceToDevice));
        } else {
            freeStorage();
            // Emptying the shadow's pointers keeps its destructor from freeing the storage taken
            // over here.
            device_ = std::exchange(shadow.device_, nullptr);
            host_ = std::exchange(shadow.host_, nullptr);
            hostMapped_ = shadow.hostMapped_;
        }
    }
    dropShadow();
    // Read before layout_ changes, because logicalDims() interprets the stored dims by the current
    // layout.
    const std::array<uint32_t, 4> dims = logicalDims();
    layout_ = layout_ == kLayoutNchw ? kLayoutNhwc : kLayoutNchw;
    setShape(dims[3], dims[2], dims[1], dims[0], rank_);
}

template <typename T>
void CudaMemory<T>::setLayout(uint32_t layout) {
    if (layout == layout_) return;
    const std::array<uint32_t, 4> dims = logicalDims();
    dropShadow();
    layout_ = layout;
    setShape(dims[3], dims[2], dims[1], dims[0], rank_);
}

template <typename T>
void CudaMemory<T>::transposeFrom(const CudaMemory& source, const std::array<uint32_t, 4>& perm) {
    const TransposePlan plan = planTranspose(source.stored_, perm);
    // Only the element counts are compared; the caller sees to it that the permuted dims match.
    if (plan.count != count_) throw NodraDnnError("Cuda error. Memory size mismatch.");
    checkCudaError(api_, runTranspose(plan, source.kernelData(), kernelData()));
}

// The header declares these two instantiations extern, so their code is emitted here alone.
template class CudaMemory<float>;
template class CudaMemory<CudaHalf>;

}  // namespace nodra::dnn::cuda
