// Construction, release and the infrastructure answers of the CUDA module.
#include "dnn/cuda/runtime/module.h"

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "dnn/cuda/kernels/copy.h"
#include "dnn/cuda/runtime/error.h"
#include "util/exceptions.h"
#include "util/half.h"

namespace nodra::dnn::cuda {

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

// Makes a device current for the lifetime of the object. If the previous device cannot be read, -1
// marks that there is nothing to restore; if the new one cannot be selected, the constructor
// throws and the destructor does not run.
DeviceScope::DeviceScope(DeviceApi& api, int device) : api_(api), device_(device) {
    if (api_.getDevice(&previous_) != kCudaSuccess) previous_ = -1;
    checkCudaError(api_, api_.setDevice(device_));
}

DeviceScope::~DeviceScope() {
    // The status is ignored, since a destructor must not throw.
    if (previous_ >= 0 && previous_ != device_) api_.setDevice(previous_);
}

// Clears the handle before destroying it, so a second call does nothing and returns 0, even when
// the first destroy failed.
int LibraryHandle::reset() {
    if (object_ == 0) return 0;
    const LibraryObject object = std::exchange(object_, 0);
    return (api_.*destroy_)(object);
}

template <typename T>
CudaModule<T>::CudaModule(DeviceApi& api, std::weak_ptr<CudaResource> registry,
                          std::shared_ptr<_DnnAcceleratorSpec> spec, int16_t device)
    : CudaModuleBase(std::move(spec)),
      api_(api),
      registry_(std::move(registry)),
      device_(device),
      cudnn_(api, &DeviceApi::cudnnDestroyHandle),
      cublas_(api, &DeviceApi::cublasDestroyHandle),
      cublasLt_(api, &DeviceApi::cublasLtDestroyHandle) {
    // The handles below are created with this device current, because a cuDNN handle is bound to
    // the device that is current at its creation.
    const DeviceScope scope(api_, device_);
    api_.getDeviceProperties(&properties_, device_);
    warpSize_ = properties_.warpSize;
    integrated_ = properties_.integrated;
    // True only for the half-precision module on compute capability 7.0 or later; the float module
    // has four-byte elements and gets false.
    halfTensorCores_ = sizeof(T) == 2 && properties_.major >= 7;
    // Lets mapSmallMemory move small memories to pinned host memory, which needs a device that can
    // map it.
    smallMemoryMapping_ = properties_.canMapHostMemory && properties_.major >= 7;
    // Host mapping is requested only when the flags could be read and lack it.
    if (integrated_) {
        unsigned flags = 0;
        if (api_.getDeviceFlags(&flags) == kCudaSuccess && (flags & kCudaDeviceMapHost) == 0)
            api_.setDeviceFlags(kCudaDeviceMapHost);
    }
    checkCudnnError(api_, api_.cudnnCreateHandle(cudnn_.out()));
    checkCublasError(api_.cublasCreateHandle(cublas_.out()));
    checkCublasError(api_.cublasLtCreateHandle(cublasLt_.out()));
}

template <typename T>
CudaModule<T>::~CudaModule() {
    release();
}

// Gives up everything the module holds, and may run more than once: the destructor calls it again,
// and a module that holds nothing returns before it touches the device.
template <typename T>
void CudaModule<T>::release() {
    releaseAllActivationArgs();
    releaseHandles();
    const bool holdsDevice = cudnn_.get() != 0 || cublas_.get() != 0 || cublasLt_.get() != 0 ||
                             workspace_ != nullptr || !memories_.empty() || !buffers_.empty();
    if (!holdsDevice) return;
    try {
        const DeviceScope scope(api_, device_);
        // Memories go before buffers, so the windows drop their shares first and clearing buffers_
        // can release the allocations.
        memories_.clear();
        buffers_.clear();
        cudnn_.reset();
        cublas_.reset();
        cublasLt_.reset();
        if (workspace_ != nullptr) api_.free(std::exchange(workspace_, nullptr));
    } catch (const NodraDnnError&) {
        // The device cannot be selected: the objects are given up.
        memories_.clear();
        buffers_.clear();
        // Without the device the library handles are not destroyed and the workspace pointer is
        // dropped unfreed, so that release ends without an exception.
        cudnn_.abandon();
        cublas_.abandon();
        cublasLt_.abandon();
        workspace_ = nullptr;
    }
}

// Scratch memory made at the first request and then reused. The size is the one growWorkspace
// left, or kWorkspaceBytes when none is set.
template <typename T>
void* CudaModule<T>::workspace() {
    if (workspace_ == nullptr) {
        if (workspaceBytes_ == 0) workspaceBytes_ = kWorkspaceBytes;
        void* block = nullptr;
        checkCudaError(api_, api_.malloc(&block, workspaceBytes_));
        workspace_ = block;
    }
    return workspace_;
}

// Replaces the block without keeping its contents, so pointers from an earlier workspace() call
// become invalid. The size is taken as given, even if it is smaller than the current one.
template <typename T>
void CudaModule<T>::growWorkspace(size_t bytes) {
    // Freed before the new request, so that the two blocks never need to fit on the device
    // together.
    if (workspace_ != nullptr) checkCudaError(api_, api_.free(std::exchange(workspace_, nullptr)));
    // Stays 0 if the allocation below throws; the next workspace() then falls back to the default
    // size.
    workspaceBytes_ = 0;
    void* block = nullptr;
    checkCudaError(api_, api_.malloc(&block, bytes));
    workspace_ = block;
    workspaceBytes_ = bytes;
}

template <typename T>
intptr_t CudaModule<T>::getBufferHandle(int type) {
    if (type != 0) throw NodraInternalLogicError("Unexpected buffer type.");
    return 0;
}

template <typename T>
intptr_t CudaModule<T>::getMemoryHandle(int type) {
    if (type != 0) throw NodraInternalLogicError("Unexpected buffer type.");
    return 0;
}

// The set owns the handle and the caller gets a reference that destroyHandle must lock again, so
// erasing it from the set is what ends its registration.
DnnHandleRef CudaModuleBase::registerHandle(std::shared_ptr<Handle> handle) {
    handles_.insert(handle);
    return std::static_pointer_cast<DnnHandleInterface>(handle);
}

void CudaModuleBase::destroyHandle(DnnHandleRef handle) {
    const std::shared_ptr<Handle> held = lockHandle<Handle>(handle);
    if (!held) throw NodraInternalLogicError("Handle is already destroyed.");
    handles_.erase(held);
}

// Turns the engine's reference into an owning pointer, which keeps the memory alive for the length
// of the call. The cast is unchecked: the memory must come from a module with the same element
// type.
template <typename T>
std::shared_ptr<CudaMemory<T>> CudaModule<T>::lockMemory(const DnnMemoryRef& memory) const {
    auto held = std::static_pointer_cast<CudaMemory<T>>(memory.lock());
    if (!held) throw NodraInternalLogicError("Memory is already destroyed.");
    return held;
}

template <typename T>
DnnBufferRef CudaModule<T>::createBufferWithShape(DimXYZW) {
    throw NodraInternalLogicError("Unsupported buffer allocation.");
}

template <typename T>
DnnBufferRef CudaModule<T>::createBuffer(size_t bytes) {
    const DeviceScope scope(api_, device_);
    auto buffer = std::make_shared<CudaBuffer>(api_, integrated_);
    checkCudaError(api_, buffer->allocate(bytes));
    // Registered only after the allocation succeeded, so a failing request leaves no entry behind.
    buffers_.insert(buffer);
    return std::static_pointer_cast<DnnBufferInterface>(buffer);
}

// Drops the module's share only. Memories that are windows on the buffer hold their own, so the
// allocation outlives this call while such a window exists.
template <typename T>
void CudaModule<T>::destroyBuffer(DnnBufferRef buffer) {
    const auto held = std::static_pointer_cast<CudaBuffer>(buffer.lock());
    if (!held) throw NodraInternalLogicError("Buffer is already destroyed.");
    const DeviceScope scope(api_, device_);
    buffers_.erase(held);
}

// Makes a window on the buffer, or a memory with its own storage when the buffer is a placeholder.
// The offset counts elements, not bytes, and the new memory is not valid until something is
// written to it.
template <typename T>
DnnMemoryRef CudaModule<T>::createMemory(DnnBufferRef buffer, DimXYZW shape, size_t offset) {
    const auto held = std::static_pointer_cast<CudaBuffer>(buffer.lock());
    if (!held) throw NodraInternalLogicError("Buffer is already destroyed.");
    const DeviceScope scope(api_, device_);
    auto memory = std::make_shared<CudaMemory<T>>(api_);
    // The engine's w, z, y, x are N, C, H, W in this order.
    memory->setShape(uint32_t(shape.w), uint32_t(shape.z), uint32_t(shape.y), uint32_t(shape.x),
                     uint32_t(shape.rank));
    if (held->placeholder()) {
        // A placeholder has no bytes to be offset into; the memory's size comes from its shape
        // alone.
        if (offset != 0) throw NodraDnnError("not support buffer with offset");
        checkCudaError(api_, memory->allocate());
    } else {
        // An offset of 256 starts at byte 1024 for float and at byte 512 for half. Both products
        // are checked, since a wrapped value could pass the range test in placeInBuffer.
        uint64_t bytes = 0, start = 0;
        if (!memory->byteSize(&bytes) ||
            !checkedMultiply(offset, CudaMemory<T>::kElementBytes, &start))
            throw NodraDnnError("cannot allocate memory in buffer.");
        memory->placeInBuffer(held, start, bytes);
    }
    // The map holds the owning pointer; the reference returned to the engine expires once the
    // entry is gone.
    memories_[memory.get()] = memory;
    return std::static_pointer_cast<DnnMemoryInterface>(memory);
}

template <typename T>
void CudaModule<T>::destroyMemory(DnnMemoryRef memory) {
    const auto held = memory.lock();
    if (!held) throw NodraInternalLogicError("Memory is already destroyed.");
    const DeviceScope scope(api_, device_);
    memories_.erase(held.get());
}

// Moves a memory with its own storage to mapped host memory if it has at most 4096 bytes, that is
// 1024 floats or 2048 halves. Windows are left out because enableHostMapping throws for them. A
// memory already mapped stays as it is.
template <typename T>
void CudaModule<T>::mapSmallMemory(CudaMemory<T>& memory) {
    uint64_t bytes = 0;
    if (smallMemoryMapping_ && !memory.inBuffer() && memory.byteSize(&bytes) &&
        bytes <= kSmallBytes)
        memory.enableHostMapping();
}

namespace {
[[noreturn]] void sizeMismatch() {
    throw NodraInternalLogicError("Cuda error. Memory size mismatch.");
}
}  // namespace

// Writes the first count elements, given as floats in NCHW order; count may be smaller than the
// memory but not larger.
template <typename T>
void CudaModule<T>::uploadMemory(DnnMemoryRef memory, const float* source, size_t count) {
    const auto held = lockMemory(memory);
    if (count > held->elementCount()) sizeMismatch();
    const DeviceScope scope(api_, device_);
    // Comes before the choice of copy below, because it can give the memory a host pointer.
    mapSmallMemory(*held);
    std::vector<uint16_t> halves;
    const void* data = source;
    if constexpr (std::is_same_v<T, CudaHalf>) {
        halves.resize(count);
        util::convertFloatToHalf(halves.data(), source, count);
        data = halves.data();
    }
    const uint64_t bytes = count * sizeof(T);
    if (held->inBuffer() || held->host() == nullptr)
        checkCudaError(api_,
                       api_.memcpyAsync(held->device(), data, bytes, kCudaMemcpyHostToDevice));
    else
        std::memcpy(held->host(), data, bytes);
    // The data arrived in NCHW order, so the memory is only relabelled; convertLayout would
    // permute it wrongly.
    held->setLayout(kLayoutNchw);
    // Persistent, so that beginCompute keeps the uploaded contents valid from run to run.
    held->markWritten(true);
}

// Copies elements in their stored order, without regard to layout, and returns when they are in
// the destination.
template <typename T>
void CudaModule<T>::readStored(T* destination, const CudaMemory<T>& memory, uint64_t count) {
    if (memory.inBuffer() || memory.host() == nullptr) {
        checkCudaError(api_, api_.memcpyAsync(destination, memory.device(), count * sizeof(T),
                                              kCudaMemcpyDeviceToHost));
        // The copy is asynchronous, so the destination may be read only after this wait.
        checkCudaError(api_, api_.streamSynchronize());
    } else {
        // Here the wait comes first: queued kernels may still be writing to the mapped memory that
        // memcpy reads.
        checkCudaError(api_, api_.streamSynchronize());
        std::memcpy(destination, memory.host(), count * sizeof(T));
    }
}

namespace {
// One module element to float.
inline void widen(float* destination, const float* source, size_t count) {
    std::memcpy(destination, source, count * sizeof(float));
}
inline void widen(float* destination, const CudaHalf* source, size_t count) {
    util::convertHalfToFloat(destination, reinterpret_cast<const uint16_t*>(source), count);
}
}  // namespace

// Delivers the first count elements as floats in NCHW order. An NHWC memory is read through its
// shadow, or permuted on the host when the shadow cannot be made.
template <typename T>
void CudaModule<T>::downloadMemory(float* destination, DnnMemoryRef memory, size_t count) {
    const auto held = lockMemory(memory);
    if (count > held->elementCount()) sizeMismatch();
    const DeviceScope scope(api_, device_);
    mapSmallMemory(*held);
    CudaMemory<T>* view = nullptr;
    try {
        view = &held->getInLayout(kLayoutNchw);
    } catch (const NodraDnnError&) {
        // The fallback below reads the stored dims as NHWC, so it must not run for an NCHW memory.
        if (held->layout() == kLayoutNchw) throw;
    }
    if (view == nullptr) {
        // The NCHW shadow cannot be made: permute the stored N, H, W, C on the host.
        const std::array<uint32_t, 4> d = held->storedDims();  // C, W, H, N
        // The whole tensor is read even for a small count, because the first NCHW elements lie
        // scattered in the NHWC order.
        const uint64_t total = held->elementCount();
        std::vector<T> stored(total), ordered(total);
        readStored(stored.data(), *held, total);
        const uint64_t c = d[0], w = d[1], h = d[2];
        // With C=2, W=3, H=1, element 3 has ci=1 and wi=1, so it goes to (1 * 1 + 0) * 3 + 1 = 4.
        // With a zero extent total is 0 and no division is reached.
        for (uint64_t i = 0; i < total; ++i) {
            const uint64_t ci = i % c, wi = i / c % w, hi = i / (c * w) % h, ni = i / (c * w * h);
            ordered[((ni * c + ci) * h + hi) * w + wi] = stored[i];
        }
        widen(destination, ordered.data(), count);
        return;
    }
    if constexpr (std::is_same_v<T, float>) {
        readStored(destination, *view, count);
    } else {
        // On integrated devices a half tensor of any size is mapped here, so it can be widened
        // straight from host memory without a staging vector.
        if (!view->inBuffer() && integrated_) view->enableHostMapping();
        if (!view->inBuffer() && view->hostMapped()) {
            checkCudaError(api_, api_.streamSynchronize());
            widen(destination, view->host(), count);
            return;
        }
        std::vector<T> halves(count);
        readStored(halves.data(), *view, count);
        widen(destination, halves.data(), count);
    }
}

// Fills the whole destination from the source, starting sourceOffset elements into it. The copy is
// linear, so both sides must first agree on a layout.
template <typename T>
void CudaModule<T>::transferMemory(DnnMemoryRef destination, DnnMemoryRef source,
                                   size_t sourceOffset) {
    const auto to = lockMemory(destination);
    const auto from = lockMemory(source);
    const DeviceScope scope(api_, device_);
    const CudaMemory<T>* view = from.get();
    // Equal dims allow a raw copy in whatever layout the source has; as the counts are then equal
    // too, only offset 0 passes the range test. Different dims go through NCHW, where the offset
    // counts elements in logical order.
    if ((to->layout() == kLayoutNchw && from->layout() == kLayoutNchw) ||
        to->logicalDims() == from->logicalDims()) {
        to->setLayout(from->layout());
    } else {
        to->setLayout(kLayoutNchw);
        view = &from->getInLayout(kLayoutNchw);
    }
    uint64_t end = 0;
    // A destination of 10 elements and a source of 30 allow offsets up to 20; 21 would end at 31
    // and throws.
    if (__builtin_add_overflow(uint64_t{sourceOffset}, to->elementCount(), &end) ||
        end > view->elementCount())
        sizeMismatch();
    checkCudaError(api_,
                   kernels::launchMemcpy(to->elementCount(), view->kernelData() + sourceOffset,
                                         to->kernelData()));
    to->markWritten(true);
}

// Changes the dims and the rank but not the number of elements: 1x2x3x4 may become 1x1x4x6, both
// 24. A change of rank alone is enough to go on.
template <typename T>
void CudaModule<T>::reshapeMemory(DnnMemoryRef memory, DimXYZW shape, bool) {
    const auto held = lockMemory(memory);
    const std::array<uint32_t, 4> dims = held->logicalDims();
    const std::array<uint32_t, 4> wanted = {uint32_t(shape.x), uint32_t(shape.y), uint32_t(shape.z),
                                            uint32_t(shape.w)};
    if (wanted == dims && uint32_t(shape.rank) == held->rank()) return;
    uint64_t count = 1;
    for (const uint32_t extent : wanted)
        if (!checkedMultiply(count, extent, &count)) sizeMismatch();
    if (count != held->elementCount()) sizeMismatch();
    const DeviceScope scope(api_, device_);
    // A reshape keeps the linear NCHW order of the elements. In NHWC the same bytes would mean
    // other positions under the new dims, so the data is permuted first.
    if (held->layout() == kLayoutNhwc) held->convertLayout();
    held->setShape(wanted[3], wanted[2], wanted[1], wanted[0], uint32_t(shape.rank));
}

// Reports the logical W, H, C, N, so the engine sees the same shape whichever layout the memory is
// stored in.
template <typename T>
DimXYZW CudaModule<T>::getMemoryShape(DnnMemoryRef memory) {
    const auto held = lockMemory(memory);
    const std::array<uint32_t, 4> dims = held->logicalDims();
    return DimXYZW{int32_t(dims[0]),     int32_t(dims[1]), int32_t(dims[2]), int32_t(dims[3]), 0,
                   int32_t(held->rank())};
}

// Answers false on an integrated device before looking at the memory, so a destroyed one is not
// reported there.
template <typename T>
bool CudaModule<T>::canShareMemory(DnnMemoryRef memory) {
    if (integrated_) return false;
    const auto held = lockMemory(memory);
    return held->inBuffer() && held->layout() == kLayoutNchw;
}

// Copies nothing and does not look at the source. Marking the destination written is right only if
// its storage already holds the contents, as when both are windows on the same bytes.
template <typename T>
void CudaModule<T>::shareMemory(DnnMemoryRef destination, DnnMemoryRef) {
    lockMemory(destination)->markWritten(true);
}

// Starts a run by marking results of the previous one invalid. Uploaded, transferred and shared
// memories are persistent and stay valid; no storage is freed.
template <typename T>
void CudaModule<T>::beginCompute() {
    for (const auto& entry : memories_) entry.second->invalidate();
}

template class CudaModule<float>;
template class CudaModule<CudaHalf>;

}  // namespace nodra::dnn::cuda
