// The CUDA module's buffers and memories. A buffer (CudaBuffer) is one device
// allocation the engine's memory planner sizes; a memory (CudaMemory<T>) is a
// four-axis tensor of the module's element type that owns its storage or is a
// window on a buffer, knows whether its contents are valid, and can keep a second
// copy of itself in the other layout (its shadow) for operators that need it.
//
// Layouts (the value is the cuDNN tensor format): 0 = NCHW, 1 = NHWC. Logically
// every memory is N, C, H, W (N = w, C = z, H = y, W = x of the engine's record);
// the stored dims are held innermost first:
//   NCHW: x = W, y = H, z = C, w = N        NHWC: x = C, y = W, z = H, w = N
//
// Storage modes: device memory (cudaMalloc, or a window on a buffer), or host-mapped
// pinned memory (cudaHostAlloc mapped, used through its device alias), which makes
// small tensors' uploads and downloads plain memcpy calls.
//
// Layout conversions are lazy: the shadow is transposed when a reader asks for the
// other layout, once per write of the owner (every markWritten makes it stale).
// Every call that reaches the device expects the module's device to be current.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/kernels/launch.h"
#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::cuda {

// The half-precision element of the FP16 module: an IEEE binary16 bit pattern.
struct CudaHalf {
    uint16_t bits;
};

// The kernels' element type of a module element type (float or __half).
template <typename T>
using KernelElement = std::conditional_t<std::is_same_v<T, float>, float, __half>;

// Bytes at most of the integrated devices' placeholder buffers and of the memories
// that move to mapped host memory.
constexpr uint64_t kSmallBytes = 4096;

constexpr uint32_t kLayoutNchw = 0;
constexpr uint32_t kLayoutNhwc = 1;

// a * b, false when the product does not fit in 64 bits.
inline bool checkedMultiply(uint64_t a, uint64_t b, uint64_t* product) {
    return !__builtin_mul_overflow(a, b, product);
}

class CudaBuffer : public DnnBufferInterface {
public:
    CudaBuffer(DeviceApi& api, bool integrated) : api_(api), integrated_(integrated) {}
    ~CudaBuffer();
    CudaBuffer(const CudaBuffer&) = delete;
    CudaBuffer& operator=(const CudaBuffer&) = delete;

    // Stores the size and allocates it; on an integrated device a buffer of at most
    // 4096 bytes is a placeholder (nothing allocated: memories requested in it get
    // their own storage). On failure the size and pointer are cleared. The status.
    int allocate(uint64_t bytes);

    uint64_t size() const { return size_; }
    void* device() const { return device_; }
    bool placeholder() const { return placeholder_; }

private:
    DeviceApi& api_;
    uint64_t size_ = 0;
    void* device_ = nullptr;
    bool placeholder_ = false;
    bool integrated_;
};

template <typename T>
class CudaMemory : public DnnMemoryInterface {
public:
    static constexpr uint64_t kElementBytes = sizeof(T);

    explicit CudaMemory(DeviceApi& api, uint32_t layout = kLayoutNchw)
        : api_(api), layout_(layout) {}
    // Frees the storage it owns (a window owns none).
    ~CudaMemory();
    CudaMemory(const CudaMemory&) = delete;
    CudaMemory& operator=(const CudaMemory&) = delete;

    // Stores the logical N, C, H, W in this layout's order with the rank word and the
    // element count (64-bit), and does the same for the shadow chain.
    void setShape(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t rank);
    // (W, H, C, N) whatever the layout.
    std::array<uint32_t, 4> logicalDims() const;
    // (x, y, z, w) as stored.
    const std::array<uint32_t, 4>& storedDims() const { return stored_; }
    uint32_t rank() const { return rank_; }
    uint64_t elementCount() const { return count_; }
    // The element count in bytes, false when it does not fit in 64 bits.
    bool byteSize(uint64_t* bytes) const { return checkedMultiply(count_, kElementBytes, bytes); }
    uint32_t layout() const { return layout_; }
    bool hostMapped() const { return hostMapped_; }
    bool inBuffer() const { return inBuffer_; }
    bool valid() const { return valid_; }
    bool shadowValid() const { return shadowValid_; }
    bool persistent() const { return persistent_; }
    T* device() const { return device_; }
    KernelElement<T>* kernelData() const { return reinterpret_cast<KernelElement<T>*>(device_); }
    T* host() const { return host_; }
    const std::shared_ptr<CudaMemory>& shadow() const { return shadow_; }

    // Own storage for the element count: mapped pinned host memory in host-mapped
    // mode, else device memory. The first failing status, or success.
    int allocate();
    // Makes the memory the window [offset, offset + bytes) of `buffer`, which it keeps
    // alive; a window past the buffer's end (or a range that overflows) throws
    // NodraDnnError "cannot allocate memory in buffer.".
    void placeInBuffer(const std::shared_ptr<CudaBuffer>& buffer, uint64_t offset, uint64_t bytes);
    // Moves the memory into mapped pinned host memory, keeping valid contents; a
    // window throws NodraInternalLogicError "Memory is created from buffer.". A
    // failing allocation throws "Cuda failure(...)" and leaves the memory as it was.
    void enableHostMapping();
    // The shadow, created (in the owner's storage mode) when missing; a failing
    // allocation drops it again and throws "Cuda failure(...)".
    CudaMemory& ensureShadow();
    // This memory in `layout`: itself, or its shadow brought up to date.
    CudaMemory& getInLayout(uint32_t layout);
    // Turns the memory itself into the other layout, keeping its logical dims and
    // (when valid) its contents; the shadow is dropped.
    void convertLayout();
    // Relabels the memory in `layout` without moving data (it is about to be
    // overwritten, or was just filled in that order); the shadow is dropped.
    void setLayout(uint32_t layout);
    // Writes into this memory the stored tensor of `source` permuted so that this
    // memory's stored axis k is the source's stored axis perm[k].
    void transposeFrom(const CudaMemory& source, const std::array<uint32_t, 4>& perm);
    // Clears valid unless the memory is persistent (the start of a graph run).
    void invalidate() {
        if (!persistent_) valid_ = false;
    }
    // The contents were written: valid, the shadow stale, persistent as given.
    void markWritten(bool persistent) {
        valid_ = true;
        shadowValid_ = false;
        persistent_ = persistent;
    }

private:
    // Frees the owned storage (pinned host or device) and clears the pointers.
    void freeStorage();
    void dropShadow() {
        shadow_.reset();
        shadowValid_ = false;
    }

    DeviceApi& api_;
    T* device_ = nullptr;
    uint32_t layout_;
    bool hostMapped_ = false;
    bool valid_ = false;
    bool inBuffer_ = false;
    uint64_t count_ = 0;
    std::array<uint32_t, 4> stored_{};
    uint32_t rank_ = 0;
    std::shared_ptr<CudaMemory> shadow_;
    bool shadowValid_ = false;
    bool persistent_ = false;
    T* host_ = nullptr;
    std::shared_ptr<CudaBuffer> buffer_;  // the buffer of a window
};

// The stored dims of logical (N, C, H, W) in `layout`.
std::array<uint32_t, 4> storedDimsOf(uint32_t layout, uint32_t n, uint32_t c, uint32_t h,
                                     uint32_t w);

extern template class CudaMemory<float>;
extern template class CudaMemory<CudaHalf>;

}  // namespace nodra::dnn::cuda
