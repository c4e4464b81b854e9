// The CUDA device-API fake of fake_cuda_device.h.
#include "support/fake_cuda_device.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/half.h"

namespace nodra::test {

using dnn::cuda::DeviceProperties;
using dnn::cuda::kCudaErrorInvalidDevice;
using dnn::cuda::kCudaErrorInvalidValue;
using dnn::cuda::kCudaSuccess;
using dnn::cuda::LibraryObject;

// Fields not assigned here keep the defaults of DeviceProperties. The uuid bytes run from 0x10 to
// 0x1f and are the same for each description built here, so a test that needs two devices with
// distinct uuids must change one before handing it to addDevice.
DeviceProperties FakeCudaDevice::device(const std::string& name, int major, int minor) {
    DeviceProperties properties;
    properties.name = name;
    properties.major = major;
    properties.minor = minor;
    for (int i = 0; i < 16; ++i) properties.uuid[i] = static_cast<uint8_t>(0x10 + i);
    properties.warpSize = 32;
    properties.multiProcessorCount = 8;
    // 4 GiB. The size_t{1} makes the shift happen in the width of size_t; a plain int 1 shifted by
    // 32 would be undefined.
    properties.totalGlobalMem = size_t{1} << 32;
    properties.canMapHostMemory = true;
    // Those of compute capability 8.6.
    properties.sharedMemPerBlock = 49152;
    properties.sharedMemPerBlockOptin = 101376;
    properties.reservedSharedMemPerBlock = 1024;
    return properties;
}

// A device's ordinal is its position in devices_, so the first description added is device 0 and
// the second is device 1. setDevice and getDeviceProperties check their argument against this
// list.
void FakeCudaDevice::addDevice(const DeviceProperties& properties) {
    const std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(properties);
}

// Makes the call of this name return `status` from now on, until it is cleared. Status 0 removes
// the entry instead of storing it, which matters because failure() lets a stored entry win over
// failureSource_; after the removal that source decides again.
void FakeCudaDevice::failCall(const std::string& name, int status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (status == 0)
        failures_.erase(name);
    else
        failures_[name] = status;
}

void FakeCudaDevice::failProperties(int device, int status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    propertyFailures_[device] = status;
}

// Returns a copy taken under the lock, so the caller can walk the log while other threads keep
// adding to it.
std::vector<FakeCudaDevice::Call> FakeCudaDevice::calls() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Takes no lock itself because calls() does. mutex_ is a std::mutex, which one thread cannot lock
// twice, so locking here as well would deadlock. An empty prefix matches each name, and the result
// keeps the order of the calls.
std::vector<std::string> FakeCudaDevice::callNames(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const Call& call : calls())
        if (call.name.compare(0, prefix.size(), prefix) == 0) names.push_back(call.name);
    return names;
}

// Forgets the call log alone. Live objects, allocations, descriptor settings and the list behind
// gemmMathModes() stay, so after a clear the math modes can reach further back than the calls do.
void FakeCudaDevice::clearCalls() {
    const std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// Counts the handles and descriptors that create() has issued and destroy() has not yet removed. A
// test that expects no leak compares this with 0 or with an earlier reading.
size_t FakeCudaDevice::liveObjects() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
}

// Device and pinned host blocks are counted together. A block requested with 0 bytes counts as one
// too, since the maps hold an entry for each block whatever its size.
size_t FakeCudaDevice::liveAllocations() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return allocations_.size() + hostAllocations_.size();
}

namespace {
// An element of a float or half tensor as double, and back (rounded once). The data
// type 2 is half in the cuDNN codes and in the CUDA ones (kCudaR16F) alike.
double loadElement(const void* data, int dataType, size_t i) {
    // Data type 2 selects 16-bit storage and any other value is read as 32-bit float, so a caller
    // must not pass buffers of other element types. The index counts elements, not bytes.
    if (dataType == 2) return util::halfToFloat(static_cast<const uint16_t*>(data)[i]);
    return static_cast<const float*>(data)[i];
}
// The counterpart of loadElement: callers compute in double and the value is narrowed here, when
// it is stored. That keeps intermediate sums from being rounded to the tensor's type at each step.
void storeElement(void* data, int dataType, size_t i, double value) {
    const float f = static_cast<float>(value);
    if (dataType == 2)
        util::convertFloatToHalf(static_cast<uint16_t*>(data) + i, &f, 1);
    else
        static_cast<float*>(data)[i] = f;
}

// Whether [pointer, pointer + bytes) lies inside one block of `blocks`.
bool inside(const std::map<void*, size_t>& blocks, const void* pointer, size_t bytes) {
    const char* start = static_cast<const char*>(pointer);
    // upper_bound gives the first block that starts after the pointer, so the block before it is
    // the one candidate that can contain it. If there is no earlier block, the pointer lies below
    // all of them.
    auto found = blocks.upper_bound(const_cast<void*>(pointer));
    if (found == blocks.begin()) return false;
    --found;
    const char* block = static_cast<const char*>(found->first);
    // The size test comes first because it keeps found->second - bytes from wrapping below zero.
    // For a block of 16 bytes and a pointer 12 bytes in, 4 bytes pass (12 <= 16 - 4) and 5 bytes
    // fail (12 > 11).
    return start >= block && bytes <= found->second &&
           static_cast<size_t>(start - block) <= found->second - bytes;
}
}  // namespace

bool FakeCudaDevice::isHostMemory(const void* pointer) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Asks for one byte, so interior pointers count as host memory while the address just past the
    // end does not. A block allocated with 0 bytes is recorded with size 0 and therefore matches
    // nothing.
    return inside(hostAllocations_, pointer, 1);
}

int FakeCudaDevice::currentDevice() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

// Looks the device up without inserting, which lets this stay const. A device whose flags were
// never set or read reports 0, as does an ordinal that does not exist.
unsigned FakeCudaDevice::deviceFlags(int device) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = deviceFlags_.find(device);
    return found == deviceFlags_.end() ? 0 : found->second;
}

void FakeCudaDevice::setCudnnVersion(size_t version) {
    const std::lock_guard<std::mutex> lock(mutex_);
    cudnnVersion_ = version;
}

// While this is on, cudnnCreateHandle reports success but hands out handle 0. It lets a test reach
// the code that checks the handle as well as the status.
void FakeCudaDevice::makeNullCudnnHandles(bool null) {
    const std::lock_guard<std::mutex> lock(mutex_);
    nullCudnnHandles_ = null;
}

// Results are stored per tensor format, and a forward search looks them up by the format of its x
// descriptor. The key -1 serves as the fallback for formats without an entry of their own. Setting
// the same format again replaces its list.
void FakeCudaDevice::setForwardResults(std::vector<dnn::cuda::ConvolutionAlgorithmResult> results,
                                       int format) {
    const std::lock_guard<std::mutex> lock(mutex_);
    forwardResults_[format] = std::move(results);
}

void FakeCudaDevice::setBackwardDataResults(
    std::vector<dnn::cuda::ConvolutionAlgorithmResult> results) {
    const std::lock_guard<std::mutex> lock(mutex_);
    backwardDataResults_ = std::move(results);
}

// Sets both the status and the byte count that a workspace query for this algorithm gives.
// Algorithms without an entry report success and 0 bytes.
void FakeCudaDevice::setForwardWorkspace(int algorithm, int status, size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    forwardWorkspace_[algorithm] = {status, bytes};
}

// The source is called from failure() while mutex_ is held. It must not call back into a method of
// this object that locks, such as calls(), or the thread would deadlock on itself. An empty
// function switches it off.
void FakeCudaDevice::setFailureSource(std::function<int(const std::string&)> source) {
    const std::lock_guard<std::mutex> lock(mutex_);
    failureSource_ = std::move(source);
}

// Gives the status a call of this name should return, 0 for no failure. An entry from failCall
// comes first, and failureSource_ is asked only when there is none, so a source that counts its
// invocations does not see calls with a fixed failure. The caller must hold mutex_.
int FakeCudaDevice::failure(const std::string& name) const {
    const auto found = failures_.find(name);
    if (found != failures_.end()) return found->second;
    return failureSource_ ? failureSource_(name) : 0;
}

// Appends to the log with the device that is current at this moment. `object` is whatever the
// caller finds useful to check: a handle, a pointer, a byte count, an algorithm number. The caller
// must hold mutex_, and most callers record before they test for a failure, so that failed
// attempts show up as well.
void FakeCudaDevice::record(const std::string& name, LibraryObject object) {
    calls_.push_back(Call{name, current_, object});
}

int FakeCudaDevice::getDeviceCount(int* count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaGetDeviceCount", 0);
    if (const int status = failure("cudaGetDeviceCount")) return status;
    *count = static_cast<int>(devices_.size());
    return kCudaSuccess;
}

int FakeCudaDevice::getDeviceProperties(DeviceProperties* properties, int device) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaGetDeviceProperties", 0);
    if (const int status = failure("cudaGetDeviceProperties")) return status;
    // A failure set for one ordinal is tested before the range check, so it also works for an
    // ordinal that has no device behind it.
    const auto failed = propertyFailures_.find(device);
    if (failed != propertyFailures_.end()) return failed->second;
    if (device < 0 || static_cast<size_t>(device) >= devices_.size())
        return kCudaErrorInvalidDevice;
    *properties = devices_[device];
    return kCudaSuccess;
}

// The requested ordinal is logged before it is checked, while the log entry's device is still the
// previous one. A failed or out-of-range call leaves current_ unchanged. current_ is one value for
// the whole fake, shared by all threads that use it.
int FakeCudaDevice::setDevice(int device) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaSetDevice", static_cast<LibraryObject>(device));
    if (const int status = failure("cudaSetDevice")) return status;
    if (device < 0 || static_cast<size_t>(device) >= devices_.size())
        return kCudaErrorInvalidDevice;
    current_ = device;
    return kCudaSuccess;
}

// Unlike setDevice, this leaves no entry in the call log, so a test comparing call sequences does
// not see these queries. An injected failure still applies, and then *device is not written.
int FakeCudaDevice::getDevice(int* device) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const int status = failure("cudaGetDevice")) return status;
    *device = current_;
    return kCudaSuccess;
}

// Flags belong to the current device, so the answer depends on the last successful setDevice. For
// a device without stored flags the lookup inserts and returns 0.
int FakeCudaDevice::getDeviceFlags(unsigned* flags) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaGetDeviceFlags", 0);
    if (const int status = failure("cudaGetDeviceFlags")) return status;
    *flags = deviceFlags_[current_];
    return kCudaSuccess;
}

int FakeCudaDevice::setDeviceFlags(unsigned flags) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaSetDeviceFlags", flags);
    if (const int status = failure("cudaSetDeviceFlags")) return status;
    deviceFlags_[current_] = flags;
    return kCudaSuccess;
}

// The call is logged after the allocation because the entry carries the block's address. A failed
// cudaMalloc therefore leaves no entry in the log, and *pointer keeps its old value.
int FakeCudaDevice::malloc(void** pointer, size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const int status = failure("cudaMalloc")) return status;
    // Asking std::malloc for at least one byte gives a zero-size request a distinct address to use
    // as a map key. The map still records the requested size of 0, so no byte of such a block
    // passes the range check in memcpyAsync.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    allocations_[block] = bytes;
    record("cudaMalloc", reinterpret_cast<LibraryObject>(block));
    *pointer = block;
    return kCudaSuccess;
}

// Frees a block that malloc of this class handed out. Null succeeds and skips the injected
// failure. An address that is not a key of allocations_, such as a second free, an interior
// pointer or a pinned host block, gets kCudaErrorInvalidValue and never reaches std::free.
int FakeCudaDevice::free(void* pointer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaFree", reinterpret_cast<LibraryObject>(pointer));
    if (pointer == nullptr) return kCudaSuccess;
    const auto found = allocations_.find(pointer);
    if (found == allocations_.end()) return kCudaErrorInvalidValue;
    allocations_.erase(found);
    std::free(pointer);
    // The injected failure is consulted last, after the block is gone. A test can thus make
    // cudaFree fail without leaking memory, and the caller must not free the pointer again.
    return failure("cudaFree");
}

// Works like malloc but keeps the block in hostAllocations_, so freeHost must release it and free
// would reject it. The log entry holds the flags, not the address, which lets a test check how the
// memory was requested.
int FakeCudaDevice::hostAlloc(void** pointer, size_t bytes, unsigned flags) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const int status = failure("cudaHostAlloc")) return status;
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    hostAllocations_[block] = bytes;
    record("cudaHostAlloc", flags);
    *pointer = block;
    return kCudaSuccess;
}

// The device alias of mapped host memory is the host address itself.
int FakeCudaDevice::hostGetDevicePointer(void** device, void* host, unsigned) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaHostGetDevicePointer", 0);
    if (const int status = failure("cudaHostGetDevicePointer")) return status;
    // The lookup is by exact key, so just the start address of a pinned block is accepted; a
    // pointer into its middle gets kCudaErrorInvalidValue.
    if (hostAllocations_.count(host) == 0) return kCudaErrorInvalidValue;
    *device = host;
    return kCudaSuccess;
}

// Mirrors free for pinned host blocks: null succeeds, an unknown address is refused, and an
// injected failure is returned after the memory has been released.
int FakeCudaDevice::freeHost(void* pointer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaFreeHost", reinterpret_cast<LibraryObject>(pointer));
    if (pointer == nullptr) return kCudaSuccess;
    const auto found = hostAllocations_.find(pointer);
    if (found == hostAllocations_.end()) return kCudaErrorInvalidValue;
    hostAllocations_.erase(found);
    std::free(pointer);
    return failure("cudaFreeHost");
}

// A device-side range must lie inside one device or pinned host allocation, as it
// must on the device.
int FakeCudaDevice::memcpyAsync(void* destination, const void* source, size_t bytes, int kind) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The direction is part of the name, so failures can be injected and calls filtered for one
    // direction at a time. The prefix "cudaMemcpyAsync" still matches them all in callNames.
    const std::string name = "cudaMemcpyAsync" + std::to_string(kind);
    record(name, bytes);
    if (const int status = failure(name)) return status;
    // Pinned host blocks count as device-accessible here because hostGetDevicePointer returns
    // their own address as the device alias.
    const auto onDevice = [&](const void* pointer) {
        return inside(allocations_, pointer, bytes) || inside(hostAllocations_, pointer, bytes);
    };
    const bool deviceSource =
        kind == dnn::cuda::kCudaMemcpyDeviceToHost || kind == dnn::cuda::kCudaMemcpyDeviceToDevice;
    const bool deviceDestination =
        kind == dnn::cuda::kCudaMemcpyHostToDevice || kind == dnn::cuda::kCudaMemcpyDeviceToDevice;
    // An empty copy succeeds before the range checks, so its pointers are not looked at and may be
    // null. It has been logged by then, and an injected failure would already have been returned.
    if (bytes == 0) return kCudaSuccess;
    if ((deviceSource && !onDevice(source)) || (deviceDestination && !onDevice(destination)))
        return kCudaErrorInvalidValue;
    // The copy is finished when the call returns, so there is no pending work for a later
    // synchronize to wait for. memmove also allows the two ranges to overlap, as they can in a
    // device-to-device copy within one block.
    std::memmove(destination, source, bytes);
    return kCudaSuccess;
}

// Nothing is ever queued, so this just logs the call and returns the injected status. A test sees
// from the log where the caller synchronized.
int FakeCudaDevice::streamSynchronize() {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaStreamSynchronize", 0);
    return failure("cudaStreamSynchronize");
}

int FakeCudaDevice::deviceSynchronize() {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaDeviceSynchronize", 0);
    return failure("cudaDeviceSynchronize");
}

// Keeps no sticky error: a failure reaches the caller through the return value of the failing call
// alone.
int FakeCudaDevice::getLastError() { return kCudaSuccess; }

// The text is stored in texts_ so that the returned pointer outlives this call; a pointer into a
// local string would dangle at once.
const char* FakeCudaDevice::errorString(int status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string& text = texts_[status];
    text = "fake runtime error " + std::to_string(status);
    return text.c_str();
}

const char* FakeCudaDevice::cudnnErrorString(int status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // cuDNN codes share texts_ with the runtime codes, and -1 - status moves them to the negative
    // keys: 0 becomes -1 and 9 becomes -10. Without that shift, runtime error 9 and cuDNN error 9
    // would overwrite each other's text.
    std::string& text = texts_[-1 - status];
    text = "fake cuDNN error " + std::to_string(status);
    return text.c_str();
}

// The common path of the create calls for handles and descriptors. It issues the next number as
// the handle and notes it in live_, which is what later calls test to see whether a handle is
// valid. Numbers are not reused, so a destroyed handle stays invalid. On an injected failure the
// caller gets 0 and nothing is added to live_.
int FakeCudaDevice::create(const std::string& name, LibraryObject* handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const int status = failure(name)) {
        record(name, 0);
        *handle = 0;
        return status;
    }
    *handle = nextObject_++;
    live_[*handle] = name;
    record(name, *handle);
    return kCudaSuccess;
}

// A failing destroy still frees the object (as the libraries do on their failure
// paths, which tests check for leaks separately).
int FakeCudaDevice::destroy(const std::string& name, LibraryObject handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record(name, handle);
    // Erasing doubles as the validity check: an unknown or already destroyed handle erases nothing
    // and returns 1. The name is not compared with the one stored at creation.
    if (live_.erase(handle) == 0) return 1;
    return failure(name);
}

int FakeCudaDevice::cudnnCreateHandle(LibraryObject* handle) {
    {
        // The lock lives in its own block because create() locks mutex_ again. Holding it across
        // that call would deadlock.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (nullCudnnHandles_) {
            record("cudnnCreate", 0);
            *handle = 0;
            // Nothing is added to live_, so there is no object for the caller to destroy, and
            // calls that test the handle treat 0 as a bad parameter.
            return kCudaSuccess;
        }
    }
    return create("cudnnCreate", handle);
}
int FakeCudaDevice::cudnnDestroyHandle(LibraryObject handle) {
    return destroy("cudnnDestroy", handle);
}
int FakeCudaDevice::cublasCreateHandle(LibraryObject* handle) {
    return create("cublasCreate", handle);
}
int FakeCudaDevice::cublasDestroyHandle(LibraryObject handle) {
    return destroy("cublasDestroy", handle);
}
int FakeCudaDevice::cublasLtCreateHandle(LibraryObject* handle) {
    return create("cublasLtCreate", handle);
}
int FakeCudaDevice::cublasLtDestroyHandle(LibraryObject handle) {
    return destroy("cublasLtDestroy", handle);
}

int FakeCudaDevice::cudnnCreateTensorDescriptor(LibraryObject* descriptor) {
    return create("cudnnCreateTensorDescriptor", descriptor);
}
namespace {
// Packed element strides of `dims` (the last dim innermost).
void packStrides(int nbDims, const int* dims, int* strides) {
    // Goes from the last dim outwards, each stride being the product of the dims inside it. Dims
    // {2, 3, 4, 5} give strides {60, 20, 5, 1}.
    int stride = 1;
    for (int i = nbDims - 1; i >= 0; --i) {
        strides[i] = stride;
        stride *= dims[i];
    }
}
}  // namespace

// Dims are kept in the order n, c, h, w whatever the format; the format changes the strides alone.
// The setting is stored before the injected failure is returned, so a failing call still leaves
// the descriptor configured. A repeated call replaces the earlier setting as a whole.
int FakeCudaDevice::cudnnSetTensor4dDescriptor(LibraryObject descriptor, int format, int dataType,
                                               int n, int c, int h, int w) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetTensor4dDescriptor", descriptor);
    if (live_.count(descriptor) == 0) return 1;
    TensorSetting t;
    t.dataType = dataType;
    t.format = format;
    t.nbDims = 4;
    t.dims = {n, c, h, w};
    // Format 1 puts the channels innermost. For n=2, c=3, h=4, w=5 the strides are {60, 1, 15, 3}:
    // neighbouring channels are 1 apart, neighbouring columns 3, rows 15 and images 60.
    if (format == 1)
        t.strides = {h * w * c, 1, w * c, c};
    else
        packStrides(4, t.dims.data(), t.strides.data());
    tensors_[descriptor] = t;
    return failure("cudnnSetTensor4dDescriptor");
}
int FakeCudaDevice::cudnnDestroyTensorDescriptor(LibraryObject descriptor) {
    {
        // The setting is dropped first, in a block of its own so that mutex_ is free again when
        // destroy() locks it. The other destroy calls that own a setting follow the same two
        // steps. Because the setting goes first, it is gone even if destroy() reports a failure.
        const std::lock_guard<std::mutex> lock(mutex_);
        tensors_.erase(descriptor);
    }
    return destroy("cudnnDestroyTensorDescriptor", descriptor);
}
int FakeCudaDevice::cudnnCreateActivationDescriptor(LibraryObject* descriptor) {
    return create("cudnnCreateActivationDescriptor", descriptor);
}
int FakeCudaDevice::cudnnSetActivationDescriptor(LibraryObject descriptor, int mode,
                                                 int nanPropagation, double coefficient) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetActivationDescriptor", descriptor);
    if (live_.count(descriptor) == 0) return 1;
    activations_[descriptor] = {mode, nanPropagation, coefficient};
    return failure("cudnnSetActivationDescriptor");
}
// Getters of this kind read back what the matching set call stored. They leave no log entry and
// ignore injected failures. A descriptor that was created but not yet set has no entry and returns
// 1, with the outputs untouched.
int FakeCudaDevice::cudnnGetActivationDescriptor(LibraryObject descriptor, int* mode,
                                                 int* nanPropagation, double* coefficient) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = activations_.find(descriptor);
    if (found == activations_.end()) return 1;
    *mode = found->second.mode;
    *nanPropagation = found->second.nanPropagation;
    *coefficient = found->second.coefficient;
    return kCudaSuccess;
}
int FakeCudaDevice::cudnnDestroyActivationDescriptor(LibraryObject descriptor) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        activations_.erase(descriptor);
    }
    return destroy("cudnnDestroyActivationDescriptor", descriptor);
}

// Computes y = alpha * f(x) + beta * y element by element. It walks both buffers with one flat
// index and ignores their strides, so x and y must be packed in the same layout. The element count
// comes from x, and y must hold at least as many. Each result depends on the same index alone, so
// x and y may be one buffer.
int FakeCudaDevice::cudnnActivationForward(LibraryObject handle, LibraryObject activation,
                                           const float* alpha, LibraryObject xDescriptor,
                                           const void* x, const float* beta,
                                           LibraryObject yDescriptor, void* y) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnActivationForward", activation);
    if (const int status = failure("cudnnActivationForward")) return status;
    const auto setting = activations_.find(activation);
    const auto in = tensors_.find(xDescriptor), out = tensors_.find(yDescriptor);
    if (live_.count(handle) == 0 || setting == activations_.end() || in == tensors_.end() ||
        out == tensors_.end() || in->second.dataType != out->second.dataType)
        return 1;
    const int dataType = in->second.dataType;
    const size_t count = in->second.count();
    const ActivationSetting a = setting->second;
    const auto apply = [&](float v) {
        float r = v;
        switch (a.mode) {
            case dnn::cuda::kCudnnActivationSigmoid:
                r = 1.0f / (1.0f + std::exp(-v));
                break;
            case dnn::cuda::kCudnnActivationRelu:
                // The comparison is false for NaN, so a NaN input gives 0 here, whereas sigmoid
                // and tanh pass it on.
                r = v > 0.0f ? v : 0.0f;
                break;
            case dnn::cuda::kCudnnActivationTanh:
                r = std::tanh(v);
                break;
            case dnn::cuda::kCudnnActivationElu:
                // expm1 computes exp(v) - 1 without losing digits when v is close to 0. With
                // coefficient 0.5 and v = -1 the result is about 0.5 * -0.632 = -0.316.
                r = v < 0.0f ? float(a.coefficient) * std::expm1(v) : v;
                break;
            default:
                break;
        }
        return *alpha * r;
    };
    for (size_t i = 0; i < count; ++i) {
        if (dataType == 2) {
            uint16_t h = 0;
            std::memcpy(&h, static_cast<const uint16_t*>(x) + i, 2);
            float previous = util::halfToFloat(static_cast<uint16_t*>(y)[i]);
            float value = apply(util::halfToFloat(h));
            // With beta 0 the old y is left out of the sum altogether. Multiplying it by 0 would
            // not do, since 0 times NaN or infinity is NaN and an uninitialized output could then
            // spoil the result. The other operations with a beta follow the same rule.
            if (*beta != 0.0f) value += *beta * previous;
            util::convertFloatToHalf(static_cast<uint16_t*>(y) + i, &value, 1);
        } else {
            float value = apply(static_cast<const float*>(x)[i]);
            if (*beta != 0.0f) value += *beta * static_cast<float*>(y)[i];
            static_cast<float*>(y)[i] = value;
        }
    }
    return kCudaSuccess;
}

// ---- cuDNN convolution and pooling

size_t FakeCudaDevice::TensorSetting::count() const {
    // A descriptor that was never given dims counts 0 elements, not the 1 that an empty product
    // would give. One dim of 0 makes the whole count 0.
    size_t n = nbDims > 0 ? 1 : 0;
    for (int i = 0; i < nbDims; ++i) n *= size_t(dims[i]);
    return n;
}

namespace {

using dnn::cuda::ConvolutionAlgorithmResult;
using dnn::cuda::kCudnnStatusBadParam;

// Calls f(coordinates, element offset) for every element of a tensor setting, the
// last dim fastest.
template <typename Setting, typename F>
void forEachElement(const Setting& t, F f) {
    std::array<int, 8> at{};
    const size_t total = t.count();
    // The flat index i is split into coordinates like a number with mixed digits, from the last
    // dim outwards. For dims {2, 3} and i = 4, 4 % 3 = 1 and 4 / 3 = 1 give the coordinates (1,
    // 1). A dim of 0 makes total 0, so the loop body never divides by it.
    for (size_t i = 0; i < total; ++i) {
        size_t rest = i, offset = 0;
        for (int d = t.nbDims - 1; d >= 0; --d) {
            at[d] = int(rest % size_t(t.dims[d]));
            rest /= size_t(t.dims[d]);
            // The order of the visits follows the dims while the offset follows the strides, so
            // tensors with different layouts can be matched coordinate by coordinate.
            offset += size_t(at[d]) * size_t(t.strides[d]);
        }
        f(at, offset);
    }
}

template <typename Setting>
size_t offsetOf(const Setting& t, const std::array<int, 8>& at) {
    // The inverse step of forEachElement: it turns coordinates into an offset in a tensor that may
    // have other strides than the one being walked.
    size_t offset = 0;
    for (int d = 0; d < t.nbDims; ++d) offset += size_t(at[d]) * size_t(t.strides[d]);
    return offset;
}

// Whether the shapes make a convolution of x by w into y: equal ranks and data types,
// channels that divide into the groups.
template <typename Tensor, typename Convolution>
bool consistent(const Tensor& x, const Tensor& w, const Convolution& c, const Tensor& y) {
    // The rank is the spatial rank plus two, for batch and channels, so c.length must be nbDims -
    // 2. The group count is tested here, ahead of its use as a divisor in the last line.
    if (x.nbDims < 3 || x.nbDims != w.nbDims || x.nbDims != y.nbDims || c.length != x.nbDims - 2 ||
        c.groups < 1)
        return false;
    if (x.dataType != w.dataType || x.dataType != y.dataType) return false;
    // w.dims[1] holds the input channels of one group. With 2 groups, an x of 6 channels needs a
    // filter with w.dims[1] = 3 and an even number of output channels in w.dims[0].
    return x.dims[0] == y.dims[0] && x.dims[1] == w.dims[1] * c.groups && w.dims[0] % c.groups == 0;
}

}  // namespace

size_t FakeCudaDevice::cudnnGetVersion() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return cudnnVersion_;
}

int FakeCudaDevice::cudnnSetTensorNdDescriptor(LibraryObject descriptor, int dataType, int nbDims,
                                               const int* dims, const int* strides) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetTensorNdDescriptor", descriptor);
    // The upper bound of 8 is the size of the coordinate arrays that forEachElement and offsetOf
    // use. A larger rank would index past their ends.
    if (live_.count(descriptor) == 0 || nbDims < 3 || nbDims > 8) return kCudnnStatusBadParam;
    TensorSetting t;
    t.dataType = dataType;
    t.nbDims = nbDims;
    // The strides are taken from the caller unchanged, so a tensor set this way may have gaps or
    // any order of dims. `format` is not among the arguments and keeps the default of
    // TensorSetting.
    for (int i = 0; i < nbDims; ++i) {
        t.dims[i] = dims[i];
        t.strides[i] = strides[i];
    }
    tensors_[descriptor] = t;
    return failure("cudnnSetTensorNdDescriptor");
}

int FakeCudaDevice::cudnnGetTensorNdDescriptor(LibraryObject descriptor, int requested,
                                               int* dataType, int* nbDims, int* dims,
                                               int* strides) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = tensors_.find(descriptor);
    if (found == tensors_.end()) return kCudnnStatusBadParam;
    *dataType = found->second.dataType;
    *nbDims = found->second.nbDims;
    // At most `requested` entries are written, while *nbDims has already received the full rank.
    // The caller can compare the two to see whether its arrays were long enough.
    for (int i = 0; i < requested && i < found->second.nbDims; ++i) {
        dims[i] = found->second.dims[i];
        strides[i] = found->second.strides[i];
    }
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnCreateFilterDescriptor(LibraryObject* descriptor) {
    return create("cudnnCreateFilterDescriptor", descriptor);
}

int FakeCudaDevice::cudnnSetFilter4dDescriptor(LibraryObject descriptor, int dataType, int format,
                                               int k, int c, int h, int w) {
    const int dims[4] = {k, c, h, w};
    // The 4-D form is forwarded as a whole, including the locking and the logging. The log
    // therefore shows cudnnSetFilterNdDescriptor, and a failure must be injected under that name
    // to take effect here.
    return cudnnSetFilterNdDescriptor(descriptor, dataType, format, 4, dims);
}

int FakeCudaDevice::cudnnSetFilterNdDescriptor(LibraryObject descriptor, int dataType, int format,
                                               int nbDims, const int* dims) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetFilterNdDescriptor", descriptor);
    if (live_.count(descriptor) == 0 || nbDims < 3 || nbDims > 8) return kCudnnStatusBadParam;
    TensorSetting t;
    t.dataType = dataType;
    t.format = format;
    t.nbDims = nbDims;
    for (int i = 0; i < nbDims; ++i) t.dims[i] = dims[i];
    packStrides(nbDims, t.dims.data(), t.strides.data());
    if (format == 1) {
        // K, then the kernel dims, then C innermost.
        int stride = 1;
        // For dims {8, 3, 5, 5} the result is {75, 1, 15, 3}: channels 1, the last kernel dim 3,
        // the one before it 15, and each whole filter 75 elements. These values replace the packed
        // strides computed above.
        t.strides[1] = stride;
        stride *= dims[1];
        for (int i = nbDims - 1; i >= 2; --i) {
            t.strides[i] = stride;
            stride *= dims[i];
        }
        t.strides[0] = stride;
    }
    filters_[descriptor] = t;
    return failure("cudnnSetFilterNdDescriptor");
}

int FakeCudaDevice::cudnnGetFilterNdDescriptor(LibraryObject descriptor, int requested,
                                               int* dataType, int* format, int* nbDims, int* dims) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = filters_.find(descriptor);
    if (found == filters_.end()) return kCudnnStatusBadParam;
    *dataType = found->second.dataType;
    *format = found->second.format;
    *nbDims = found->second.nbDims;
    for (int i = 0; i < requested && i < found->second.nbDims; ++i) dims[i] = found->second.dims[i];
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnDestroyFilterDescriptor(LibraryObject descriptor) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        filters_.erase(descriptor);
    }
    return destroy("cudnnDestroyFilterDescriptor", descriptor);
}

int FakeCudaDevice::cudnnCreateConvolutionDescriptor(LibraryObject* descriptor) {
    return create("cudnnCreateConvolutionDescriptor", descriptor);
}

int FakeCudaDevice::cudnnSetConvolution2dDescriptor(LibraryObject descriptor, int padH, int padW,
                                                    int strideH, int strideW, int dilationH,
                                                    int dilationW, int mode, int computeType) {
    // Packs the height and width values into arrays with height first, matching dims 2 and 3 of
    // the tensors, and leaves checks, lock and log entry to the N-d form.
    const int pads[2] = {padH, padW}, strides[2] = {strideH, strideW},
              dilations[2] = {dilationH, dilationW};
    return cudnnSetConvolutionNdDescriptor(descriptor, 2, pads, strides, dilations, mode,
                                           computeType);
}

int FakeCudaDevice::cudnnSetConvolutionNdDescriptor(LibraryObject descriptor, int length,
                                                    const int* pads, const int* strides,
                                                    const int* dilations, int mode,
                                                    int computeType) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetConvolutionNdDescriptor", descriptor);
    // Up to 6 spatial dims, which together with batch and channels make the maximum tensor rank of
    // 8.
    if (live_.count(descriptor) == 0 || length < 1 || length > 6) return kCudnnStatusBadParam;
    // Works on the stored entry instead of replacing it, so a group count or math type set earlier
    // survives. This lets the three set calls of a convolution descriptor come in any order.
    ConvolutionSetting& c = convolutions_[descriptor];
    c.length = length;
    c.mode = mode;
    c.computeType = computeType;
    for (int i = 0; i < length; ++i) {
        if (pads[i] < 0 || strides[i] < 1 || dilations[i] < 1) return kCudnnStatusBadParam;
        c.pads[i] = pads[i];
        c.strides[i] = strides[i];
        c.dilations[i] = dilations[i];
    }
    return failure("cudnnSetConvolutionNdDescriptor");
}

int FakeCudaDevice::cudnnGetConvolutionNdDescriptor(LibraryObject descriptor, int requested,
                                                    int* length, int* pads, int* strides,
                                                    int* dilations, int* mode, int* computeType) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = convolutions_.find(descriptor);
    if (found == convolutions_.end()) return kCudnnStatusBadParam;
    const ConvolutionSetting& c = found->second;
    *length = c.length;
    *mode = c.mode;
    *computeType = c.computeType;
    for (int i = 0; i < requested && i < c.length; ++i) {
        pads[i] = c.pads[i];
        strides[i] = c.strides[i];
        dilations[i] = c.dilations[i];
    }
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnSetConvolutionGroupCount(LibraryObject descriptor, int groups) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetConvolutionGroupCount", descriptor);
    if (live_.count(descriptor) == 0 || groups < 1) return kCudnnStatusBadParam;
    convolutions_[descriptor].groups = groups;
    return failure("cudnnSetConvolutionGroupCount");
}

int FakeCudaDevice::cudnnGetConvolutionGroupCount(LibraryObject descriptor, int* groups) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = convolutions_.find(descriptor);
    if (found == convolutions_.end()) return kCudnnStatusBadParam;
    *groups = found->second.groups;
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnSetConvolutionMathType(LibraryObject descriptor, int mathType) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The log entry carries the math type, not the descriptor, so a test can read from the log
    // which type was requested.
    record("cudnnSetConvolutionMathType", LibraryObject(mathType));
    if (live_.count(descriptor) == 0) return kCudnnStatusBadParam;
    convolutions_[descriptor].mathType = mathType;
    return failure("cudnnSetConvolutionMathType");
}

int FakeCudaDevice::cudnnGetConvolutionMathType(LibraryObject descriptor, int* mathType) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = convolutions_.find(descriptor);
    if (found == convolutions_.end()) return kCudnnStatusBadParam;
    *mathType = found->second.mathType;
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnDestroyConvolutionDescriptor(LibraryObject descriptor) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        convolutions_.erase(descriptor);
    }
    return destroy("cudnnDestroyConvolutionDescriptor", descriptor);
}

// Checks the handle and gathers the four settings that the convolution calls need. It neither
// locks nor logs, so the caller must hold mutex_. The outputs are copies and are written only
// after all lookups have succeeded. The backward calls pass dx as x and dy as y, which lets both
// directions share this and the checks in consistent().
int FakeCudaDevice::convolutionSettings(LibraryObject handle, LibraryObject x, LibraryObject w,
                                        LibraryObject convolution, LibraryObject y,
                                        TensorSetting* xs, TensorSetting* ws,
                                        ConvolutionSetting* cs, TensorSetting* ys) const {
    if (handle == 0 || live_.count(handle) == 0) return kCudnnStatusBadParam;
    const auto fx = tensors_.find(x), fy = tensors_.find(y);
    const auto fw = filters_.find(w);
    const auto fc = convolutions_.find(convolution);
    if (fx == tensors_.end() || fy == tensors_.end() || fw == filters_.end() ||
        fc == convolutions_.end())
        return kCudnnStatusBadParam;
    *xs = fx->second;
    *ws = fw->second;
    *cs = fc->second;
    *ys = fy->second;
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnGetConvolutionForwardAlgorithmMaxCount(LibraryObject handle, int* count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnGetConvolutionForwardAlgorithmMaxCount", handle);
    if (handle == 0 || live_.count(handle) == 0) return kCudnnStatusBadParam;
    *count = 8;
    return failure("cudnnGetConvolutionForwardAlgorithmMaxCount");
}

int FakeCudaDevice::cudnnGetConvolutionBackwardDataAlgorithmMaxCount(LibraryObject handle,
                                                                     int* count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnGetConvolutionBackwardDataAlgorithmMaxCount", handle);
    if (handle == 0 || live_.count(handle) == 0) return kCudnnStatusBadParam;
    *count = 6;
    return failure("cudnnGetConvolutionBackwardDataAlgorithmMaxCount");
}

// Shared by the forward and the backward search. `pick` chooses the configured answer from the x
// setting and runs under mutex_, so it may read members but must not lock. `filled` names the
// descriptor of the buffer that `data` points to, the output of the respective direction.
int FakeCudaDevice::search(
    const char* name, LibraryObject handle, LibraryObject x, LibraryObject w,
    LibraryObject convolution, LibraryObject y, LibraryObject filled, void* data,
    const std::function<const std::vector<ConvolutionAlgorithmResult>&(const TensorSetting&)>& pick,
    int requested, int* returned, ConvolutionAlgorithmResult* results) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record(name, handle);
    *returned = 0;
    TensorSetting xs, ws, ys;
    ConvolutionSetting cs;
    if (const int status = convolutionSettings(handle, x, w, convolution, y, &xs, &ws, &cs, &ys))
        return status;
    if (const int status = failure(name)) return status;
    const auto t = tensors_.find(filled);
    // A copy is taken because a default may be appended, and that must not change the configured
    // list behind the reference.
    std::vector<ConvolutionAlgorithmResult> answer = pick(xs);
    // With nothing configured the search still finds one entry, with algorithm 0 and the math type
    // of the convolution descriptor, so a plain test need not set up results. As a result an empty
    // configured list cannot stand for a search that finds nothing.
    if (answer.empty()) answer.push_back({0, 0, 1.0f, 0, cs.mathType});
    for (const ConvolutionAlgorithmResult& result : answer) {
        // The caller's array has room for `requested` entries. With three configured and two
        // requested, the first two are copied and *returned ends at 2.
        if (*returned >= requested) break;
        results[(*returned)++] = result;
    }
    // The search overwrites the output buffer with NaN. A caller that wrote data there before
    // searching, or that skips the convolution afterwards, sees NaN in its results. The lookup of
    // `filled` must have succeeded by now, because it is one of the descriptors that
    // convolutionSettings has already found.
    forEachElement(t->second, [&](const std::array<int, 8>&, size_t offset) {
        storeElement(data, t->second.dataType, offset, std::nan(""));
    });
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnFindConvolutionForwardAlgorithmEx(
    LibraryObject handle, LibraryObject xDescriptor, const void*, LibraryObject wDescriptor,
    const void*, LibraryObject convolution, LibraryObject yDescriptor, void* y, int requested,
    int* returned, ConvolutionAlgorithmResult* results, void*, size_t) {
    // Static because the lambda returns a reference, which must stay valid after the lambda has
    // ended.
    static const std::vector<ConvolutionAlgorithmResult> none;
    return search(
        "cudnnFindConvolutionForwardAlgorithmEx", handle, xDescriptor, wDescriptor, convolution,
        yDescriptor, yDescriptor, y,
        [this](const TensorSetting& x) -> const std::vector<ConvolutionAlgorithmResult>& {
            // The exact format is tried first, then the entry under -1. If neither exists, the
            // empty list makes search() supply its default.
            auto configured = forwardResults_.find(x.format);
            if (configured == forwardResults_.end()) configured = forwardResults_.find(-1);
            return configured == forwardResults_.end() ? none : configured->second;
        },
        requested, returned, results);
}

int FakeCudaDevice::cudnnGetConvolutionForwardWorkspaceSize(
    LibraryObject handle, LibraryObject xDescriptor, LibraryObject wDescriptor,
    LibraryObject convolution, LibraryObject yDescriptor, int algorithm, size_t* bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Logs the algorithm that was asked about, so a test can follow which candidates the caller
    // tried and in what order.
    record("cudnnGetConvolutionForwardWorkspaceSize", LibraryObject(algorithm));
    TensorSetting xs, ws, ys;
    ConvolutionSetting cs;
    if (const int status = convolutionSettings(handle, xDescriptor, wDescriptor, convolution,
                                               yDescriptor, &xs, &ws, &cs, &ys))
        return status;
    // The status and the size both come from setForwardWorkspace, so a single algorithm can be
    // made to fail while others succeed. The size is written even when the status is an error.
    const auto found = forwardWorkspace_.find(algorithm);
    *bytes = found == forwardWorkspace_.end() ? 0 : found->second.second;
    return found == forwardWorkspace_.end() ? kCudaSuccess : found->second.first;
}

namespace {

// Every (output element, input element, filter element) product of the convolution
// of x by w into y: tap(y coordinates, y offset, x offset, w offset) for each tap
// inside x, then done(y coordinates, y offset) once per output element.
template <typename Tensor, typename Convolution, typename Tap, typename Done>
void forEachTap(const Tensor& xs, const Tensor& ws, const Convolution& cs, const Tensor& ys,
                Tap tap, Done done) {
    const int spatial = xs.nbDims - 2;
    // cg is the number of input channels per group and kg the number of output channels per group.
    // With 2 groups, 4 output channels and cg = 3, output channel 3 belongs to group 3 / 2 = 1 and
    // reads input channels 3 to 5.
    const int cg = ws.dims[1], kg = ys.dims[1] / cs.groups;
    int kernelCount = 1;
    for (int i = 0; i < spatial; ++i) kernelCount *= ws.dims[2 + i];
    // The taps inside x of one output element, as x and w offsets at channel 0; the
    // channels then add their strides (the taps' order stays channel, then tap).
    std::vector<std::pair<size_t, size_t>> inside;
    // One vector serves all output elements. It is cleared for each of them but keeps its storage,
    // so the loop does not allocate again.
    inside.reserve(size_t(kernelCount));
    forEachElement(ys, [&](const std::array<int, 8>& o, size_t yOffset) {
        const int g = o[1] / kg;
        // xBase points at the right image and at the first channel of the group; wBase points at
        // the filter of this output channel. Both are offsets for spatial position 0, to which the
        // loop below adds.
        const size_t xBase =
            size_t(o[0]) * size_t(xs.strides[0]) + size_t(g * cg) * size_t(xs.strides[1]);
        const size_t wBase = size_t(o[1]) * size_t(ws.strides[0]);
        inside.clear();
        // j counts the positions of the kernel and is split into one coordinate per spatial axis,
        // as forEachElement does. A 3 x 3 kernel has 9 positions, and j = 5 stands for row 1,
        // column 2.
        for (int j = 0; j < kernelCount; ++j) {
            int rest = j;
            bool in = true;
            size_t xOffset = xBase, wOffset = wBase;
            for (int a = spatial - 1; a >= 0; --a) {
                const int wAt = rest % ws.dims[2 + a];
                rest /= ws.dims[2 + a];
                // The usual convolution index: output position times stride, minus the padding,
                // plus kernel position times dilation. Output 0 with padding 1 and kernel position
                // 0 gives -1, which lies in the padding. Such taps are skipped, which has the same
                // effect as padding with zeros.
                const int xAt = o[2 + a] * cs.strides[a] - cs.pads[a] + wAt * cs.dilations[a];
                in = in && xAt >= 0 && xAt < xs.dims[2 + a];
                // For a negative xAt the unsigned arithmetic wraps around and gives a meaningless
                // offset. That does no harm, since `in` is false by then and the offset is
                // dropped.
                xOffset += size_t(xAt) * size_t(xs.strides[2 + a]);
                wOffset += size_t(wAt) * size_t(ws.strides[2 + a]);
            }
            if (in) inside.emplace_back(xOffset, wOffset);
        }
        // The channels are added afterwards because whether a tap lies inside x depends on its
        // spatial position alone. The bounds test thus runs once per kernel position, not once per
        // channel.
        for (int c = 0; c < cg; ++c) {
            const size_t xChannel = size_t(c) * size_t(xs.strides[1]);
            const size_t wChannel = size_t(c) * size_t(ws.strides[1]);
            for (const auto& [xOffset, wOffset] : inside)
                tap(o, yOffset, xOffset + xChannel, wOffset + wChannel);
        }
        // Called even when no tap lies inside x, so each output element is finished and written,
        // if need be from an empty sum.
        done(o, yOffset);
    });
}

// The forward convolution at every output element: f(offset in y, value, y
// coordinates).
template <typename Tensor, typename Convolution, typename F>
void convolve(const Tensor& xs, const void* x, const Tensor& ws, const void* w,
              const Convolution& cs, const Tensor& ys, F f) {
    // The sum gathers in double across the taps of one output element. It is handed to f and reset
    // in the second callback, which relies on forEachTap finishing one output element before it
    // starts the next.
    double sum = 0;
    forEachTap(
        xs, ws, cs, ys,
        [&](const std::array<int, 8>&, size_t, size_t xOffset, size_t wOffset) {
            sum += loadElement(x, xs.dataType, xOffset) * loadElement(w, ws.dataType, wOffset);
        },
        [&](const std::array<int, 8>& o, size_t yOffset) {
            f(yOffset, sum, o);
            sum = 0;
        });
}

}  // namespace

int FakeCudaDevice::cudnnConvolutionForward(LibraryObject handle, const float* alpha,
                                            LibraryObject xDescriptor, const void* x,
                                            LibraryObject wDescriptor, const void* w,
                                            LibraryObject convolution, int algorithm, void*, size_t,
                                            const float* beta, LibraryObject yDescriptor, void* y) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnConvolutionForward", LibraryObject(algorithm));
    TensorSetting xs, ws, ys;
    ConvolutionSetting cs;
    if (const int status = convolutionSettings(handle, xDescriptor, wDescriptor, convolution,
                                               yDescriptor, &xs, &ws, &cs, &ys))
        return status;
    // The order of the tests decides which status wins: bad descriptors come first, then the
    // injected failure, then inconsistent shapes.
    if (const int status = failure("cudnnConvolutionForward")) return status;
    if (!consistent(xs, ws, cs, ys)) return kCudnnStatusBadParam;
    // Each result is written as soon as it is known, while later output elements still read x and
    // w. The y buffer must therefore not overlap either of them.
    convolve(xs, x, ws, w, cs, ys, [&](size_t offset, double sum, const std::array<int, 8>&) {
        double value = double(*alpha) * sum;
        if (*beta != 0.0f) value += double(*beta) * loadElement(y, ys.dataType, offset);
        storeElement(y, ys.dataType, offset, value);
    });
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnConvolutionBiasActivationForward(
    LibraryObject handle, const float* alpha1, LibraryObject xDescriptor, const void* x,
    LibraryObject wDescriptor, const void* w, LibraryObject convolution, int algorithm, void*,
    size_t, const float* alpha2, LibraryObject zDescriptor, const void* z,
    LibraryObject biasDescriptor, const void* bias, LibraryObject activation,
    LibraryObject yDescriptor, void* y) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnConvolutionBiasActivationForward", LibraryObject(algorithm));
    TensorSetting xs, ws, ys;
    ConvolutionSetting cs;
    if (const int status = convolutionSettings(handle, xDescriptor, wDescriptor, convolution,
                                               yDescriptor, &xs, &ws, &cs, &ys))
        return status;
    if (const int status = failure("cudnnConvolutionBiasActivationForward")) return status;
    const auto zs = tensors_.find(zDescriptor), bs = tensors_.find(biasDescriptor);
    const auto act = activations_.find(activation);
    // The bias must have exactly one element per output channel. The z and activation descriptors
    // have to be set even when alpha2 is 0 and z itself is not read.
    if (!consistent(xs, ws, cs, ys) || zs == tensors_.end() || bs == tensors_.end() ||
        act == activations_.end() || bs->second.count() != size_t(ys.dims[1]))
        return kCudnnStatusBadParam;
    const bool relu = act->second.mode == dnn::cuda::kCudnnActivationRelu;
    const TensorSetting zt = zs->second, bt = bs->second;
    // z is read before y is written (they may be one tensor).
    std::vector<double> zValues(ys.count(), 0.0);
    // The values of z are stored under their offsets in y, so z may have another layout than y.
    // zValues has as many entries as y has elements, which requires y to be packed, so that no
    // offset exceeds the count. With alpha2 0 the zeros stay and z may be null.
    if (*alpha2 != 0.0f)
        forEachElement(zt, [&](const std::array<int, 8>& at, size_t offset) {
            zValues[offsetOf(ys, at)] = loadElement(z, zt.dataType, offset);
        });
    convolve(xs, x, ws, w, cs, ys, [&](size_t offset, double sum, const std::array<int, 8>& o) {
        // The bias is found through the channel coordinate and the stride of its dim 1. The
        // activation comes after the bias and z have been added.
        double value = double(*alpha1) * sum + double(*alpha2) * zValues[offset] +
                       loadElement(bias, bt.dataType, size_t(o[1]) * size_t(bt.strides[1]));
        // Written as a negated comparison so that NaN also becomes 0. Activation modes other than
        // relu leave the value unchanged in this call.
        if (relu && !(value > 0)) value = 0;
        storeElement(y, ys.dataType, offset, value);
    });
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnAddTensor(LibraryObject handle, const float* alpha,
                                   LibraryObject aDescriptor, const void* a, const float* beta,
                                   LibraryObject cDescriptor, void* c) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnAddTensor", aDescriptor);
    if (handle == 0 || live_.count(handle) == 0) return kCudnnStatusBadParam;
    if (const int status = failure("cudnnAddTensor")) return status;
    const auto as = tensors_.find(aDescriptor), cs = tensors_.find(cDescriptor);
    if (as == tensors_.end() || cs == tensors_.end() || as->second.nbDims != cs->second.nbDims)
        return kCudnnStatusBadParam;
    const TensorSetting at = as->second, ct = cs->second;
    // Each dim of a must be 1 or equal to that of c. A dim of 1 is repeated along c, so a bias of
    // {1, 3, 1, 1} can be added to a tensor of {2, 3, 4, 4}.
    for (int d = 0; d < at.nbDims; ++d)
        if (at.dims[d] != 1 && at.dims[d] != ct.dims[d]) return kCudnnStatusBadParam;
    forEachElement(ct, [&](const std::array<int, 8>& coordinates, size_t offset) {
        // Maps the position in c to the element of a that is repeated there. For a of {1, 3, 1,
        // 1}, position (1, 2, 3, 0) in c reads (0, 2, 0, 0). The layouts may differ, since each
        // offset is computed from its own strides.
        std::array<int, 8> from = coordinates;
        for (int d = 0; d < at.nbDims; ++d)
            if (at.dims[d] == 1) from[d] = 0;
        double value = double(*alpha) * loadElement(a, at.dataType, offsetOf(at, from));
        if (*beta != 0.0f) value += double(*beta) * loadElement(c, ct.dataType, offset);
        storeElement(c, ct.dataType, offset, value);
    });
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnFindConvolutionBackwardDataAlgorithmEx(
    LibraryObject handle, LibraryObject wDescriptor, const void*, LibraryObject dyDescriptor,
    const void*, LibraryObject convolution, LibraryObject dxDescriptor, void* dx, int requested,
    int* returned, ConvolutionAlgorithmResult* results, void*, size_t) {
    // Seen from the forward pass, dx takes the place of x and dy that of y, hence the swapped
    // order of the descriptors. The buffer that gets overwritten is dx, the output of this
    // direction.
    return search(
        "cudnnFindConvolutionBackwardDataAlgorithmEx", handle, dxDescriptor, wDescriptor,
        convolution, dyDescriptor, dxDescriptor, dx,
        [this](const TensorSetting&) -> const std::vector<ConvolutionAlgorithmResult>& {
            return backwardDataResults_;
        },
        requested, returned, results);
}

int FakeCudaDevice::cudnnConvolutionBackwardData(LibraryObject handle, const float* alpha,
                                                 LibraryObject wDescriptor, const void* w,
                                                 LibraryObject dyDescriptor, const void* dy,
                                                 LibraryObject convolution, int algorithm, void*,
                                                 size_t, const float* beta,
                                                 LibraryObject dxDescriptor, void* dx) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnConvolutionBackwardData", LibraryObject(algorithm));
    TensorSetting xs, ws, ys;
    ConvolutionSetting cs;
    if (const int status = convolutionSettings(handle, dxDescriptor, wDescriptor, convolution,
                                               dyDescriptor, &xs, &ws, &cs, &ys))
        return status;
    if (const int status = failure("cudnnConvolutionBackwardData")) return status;
    // The settings are in forward terms: xs describes dx and ys describes dy. The same shape rules
    // as in the forward pass therefore apply unchanged.
    if (!consistent(xs, ws, cs, ys)) return kCudnnStatusBadParam;
    // dx accumulates the transposed convolution: each dy element spreads its products
    // over the dx elements the forward pass read for it.
    std::vector<double> sums(xs.count(), 0.0);
    // One dx element can receive products from several dy elements, so nothing can be stored until
    // the whole walk is done. The sums are indexed by offset and there is one per dx element,
    // which requires dx to be packed.
    forEachTap(
        xs, ws, cs, ys,
        [&](const std::array<int, 8>&, size_t dyOffset, size_t dxOffset, size_t wOffset) {
            sums[dxOffset] +=
                loadElement(dy, ys.dataType, dyOffset) * loadElement(w, ws.dataType, wOffset);
        },
        [](const std::array<int, 8>&, size_t) {});
    // Goes over each dx element, including those that no dy element reached. With strides larger
    // than the kernel such elements exist, and they receive 0 plus the beta term.
    forEachElement(xs, [&](const std::array<int, 8>&, size_t offset) {
        double value = double(*alpha) * sums[offset];
        if (*beta != 0.0f) value += double(*beta) * loadElement(dx, xs.dataType, offset);
        storeElement(dx, xs.dataType, offset, value);
    });
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnCreatePoolingDescriptor(LibraryObject* descriptor) {
    return create("cudnnCreatePoolingDescriptor", descriptor);
}

int FakeCudaDevice::cudnnSetPooling2dDescriptor(LibraryObject descriptor, int mode,
                                                int nanPropagation, int windowH, int windowW,
                                                int padV, int padH, int strideV, int strideH) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetPooling2dDescriptor", LibraryObject(mode));
    if (live_.count(descriptor) == 0 || mode < 0 || mode > 2 || windowH < 1 || windowW < 1 ||
        padV < 0 || padH < 0 || strideV < 1 || strideH < 1)
        return kCudnnStatusBadParam;
    // The eight values are stored in argument order and read back by index: 0 is the mode, 2 and 3
    // the window, 4 and 5 the padding, 6 and 7 the strides, height before width in each pair.
    // cudnnPoolingForward and the getter depend on that order.
    poolings_[descriptor] = {mode, nanPropagation, windowH, windowW, padV, padH, strideV, strideH};
    return failure("cudnnSetPooling2dDescriptor");
}

int FakeCudaDevice::cudnnGetPooling2dDescriptor(LibraryObject descriptor, int* mode,
                                                int* nanPropagation, int* windowH, int* windowW,
                                                int* padV, int* padH, int* strideV, int* strideH) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = poolings_.find(descriptor);
    if (found == poolings_.end()) return kCudnnStatusBadParam;
    int* out[8] = {mode, nanPropagation, windowH, windowW, padV, padH, strideV, strideH};
    // The pointers are listed in the same order as the stored values, so one loop fills all eight
    // outputs; none of them may be null.
    for (int i = 0; i < 8; ++i) *out[i] = found->second[i];
    return kCudaSuccess;
}

int FakeCudaDevice::cudnnDestroyPoolingDescriptor(LibraryObject descriptor) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        poolings_.erase(descriptor);
    }
    return destroy("cudnnDestroyPoolingDescriptor", descriptor);
}

int FakeCudaDevice::cudnnPoolingForward(LibraryObject handle, LibraryObject pooling,
                                        const float* alpha, LibraryObject xDescriptor,
                                        const void* x, const float* beta, LibraryObject yDescriptor,
                                        void* y) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnPoolingForward", pooling);
    if (handle == 0 || live_.count(handle) == 0) return kCudnnStatusBadParam;
    if (const int status = failure("cudnnPoolingForward")) return status;
    const auto p = poolings_.find(pooling);
    const auto xs = tensors_.find(xDescriptor), ys = tensors_.find(yDescriptor);
    if (p == poolings_.end() || xs == tensors_.end() || ys == tensors_.end()) return 1;
    const TensorSetting xt = xs->second, yt = ys->second;
    // Pooling keeps the batch and channel dims. The height and width of y are taken as given, so
    // they decide how many windows are computed.
    if (xt.nbDims != 4 || yt.nbDims != 4 || xt.dims[0] != yt.dims[0] || xt.dims[1] != yt.dims[1] ||
        xt.dataType != yt.dataType)
        return kCudnnStatusBadParam;
    const int mode = p->second[0];
    const int wh = p->second[2], ww = p->second[3], ph = p->second[4], pw = p->second[5];
    const int sh = p->second[6], sw = p->second[7];
    forEachElement(yt, [&](const std::array<int, 8>& o, size_t offset) {
        double best = -HUGE_VAL, sum = 0;
        int counted = 0;
        // Starts with the batch and channel of the output element; the loops below replace only
        // the two spatial coordinates.
        std::array<int, 8> at = o;
        for (int i = 0; i < wh; ++i) {
            for (int j = 0; j < ww; ++j) {
                at[2] = o[2] * sh - ph + i;
                at[3] = o[3] * sw - pw + j;
                // Window positions in the padding are skipped, so they add nothing to the sum and
                // cannot win the maximum. With window 3, padding 1 and output 0 the rows are -1, 0
                // and 1, and row -1 is dropped.
                if (at[2] < 0 || at[2] >= xt.dims[2] || at[3] < 0 || at[3] >= xt.dims[3]) continue;
                const double v = loadElement(x, xt.dataType, offsetOf(xt, at));
                ++counted;
                sum += v;
                if (v > best) best = v;  // NaN never wins: not propagated
            }
        }
        // The two averages differ in the divisor. At the corner of a 3 x 3 window with padding 1,
        // four elements lie inside; if their sum is 8, the one that includes padding gives 8 / 9
        // and the other 8 / 4 = 2. A maximum over a window with no element inside stays at minus
        // infinity.
        double value = mode == dnn::cuda::kCudnnPoolingMax ? best
                       : mode == dnn::cuda::kCudnnPoolingAverageIncludePadding
                           ? sum / double(wh * ww)
                           : (counted > 0 ? sum / counted : 0.0);
        value *= double(*alpha);
        if (*beta != 0.0f) value += double(*beta) * loadElement(y, yt.dataType, offset);
        storeElement(y, yt.dataType, offset, value);
    });
    return kCudaSuccess;
}

// ---- the Reduce group's calls

namespace {

// A 4-D tensor setting as (format, data type, n, c, h, w), the form these passes
// read, and such a setting with packed strides.
template <typename Setting>
std::array<int, 6> legacy(const Setting& t) {
    // The later passes index this array directly: 0 is the format, 1 the data type and 2 to 5 are
    // n, c, h and w. Comparing two such arrays compares format, type and shape at once, but not
    // the strides.
    return {t.format, t.dataType, t.dims[0], t.dims[1], t.dims[2], t.dims[3]};
}
template <typename Setting>
Setting packed4d(int format, int dataType, int n, int c, int h, int w) {
    Setting t;
    t.format = format;
    t.dataType = dataType;
    t.nbDims = 4;
    t.dims = {n, c, h, w};
    packStrides(4, t.dims.data(), t.strides.data());
    return t;
}
// The cast on the first factor makes the whole product size_t, so large shapes do not overflow
// int.
size_t elementsOf(const std::array<int, 6>& d) { return size_t(d[2]) * d[3] * d[4] * d[5]; }
// The NCHW offset of (n, c, h, w) in d, each coordinate taken modulo an extent of 1.
size_t offsetOf(const std::array<int, 6>& d, const int (&at)[4]) {
    size_t offset = 0;
    // Builds the offset by nested multiplication. For extents {1, 3, 1, 4} and position (1, 2, 5,
    // 3), the first and third coordinates count as 0 and the result is 2 * 4 + 3 = 11. This maps
    // an input position to the reduced output element it belongs to.
    for (int k = 0; k < 4; ++k) offset = offset * size_t(d[2 + k]) + (d[2 + k] == 1 ? 0 : at[k]);
    return offset;
}

}  // namespace

int FakeCudaDevice::cudnnCreateReduceTensorDescriptor(LibraryObject* descriptor) {
    return create("cudnnCreateReduceTensorDescriptor", descriptor);
}
int FakeCudaDevice::cudnnSetReduceTensorDescriptor(LibraryObject descriptor, int operation,
                                                   int computeType, int nanPropagation, int indices,
                                                   int indicesType) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetReduceTensorDescriptor", descriptor);
    if (live_.count(descriptor) == 0) return 1;
    // The values are kept by position, and cudnnReduceTensor reads entry 0, the operation. The
    // rest is there for the getter.
    reductions_[descriptor] = {operation, computeType, nanPropagation, indices, indicesType};
    return failure("cudnnSetReduceTensorDescriptor");
}
int FakeCudaDevice::cudnnGetReduceTensorDescriptor(LibraryObject descriptor, int* operation,
                                                   int* computeType, int* nanPropagation,
                                                   int* indices, int* indicesType) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = reductions_.find(descriptor);
    if (found == reductions_.end()) return 1;
    *operation = found->second[0];
    *computeType = found->second[1];
    *nanPropagation = found->second[2];
    *indices = found->second[3];
    *indicesType = found->second[4];
    return kCudaSuccess;
}
int FakeCudaDevice::cudnnDestroyReduceTensorDescriptor(LibraryObject descriptor) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        reductions_.erase(descriptor);
    }
    return destroy("cudnnDestroyReduceTensorDescriptor", descriptor);
}
int FakeCudaDevice::cudnnGetReductionWorkspaceSize(LibraryObject handle, LibraryObject reduce,
                                                   LibraryObject aDescriptor, LibraryObject,
                                                   size_t* bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnGetReductionWorkspaceSize", reduce);
    if (const int status = failure("cudnnGetReductionWorkspaceSize")) return status;
    const auto a = tensors_.find(aDescriptor);
    // Both the handle and the reduction setting must exist. The answer is 4 bytes per element of
    // the input tensor, whatever the output shape is.
    if (live_.count(handle) == 0 || reductions_.count(reduce) == 0 || a == tensors_.end()) return 1;
    *bytes = elementsOf(legacy(a->second)) * 4;
    return kCudaSuccess;
}
// Reduces a into c along each dim where c has extent 1, then stores alpha * result + beta * c. The
// work is done in three stages: gather into acc, finish each value, store it. c is not written
// before all of a has been read. Both tensors must have format 0 and the same data type, since
// offsets are computed as packed NCHW.
int FakeCudaDevice::cudnnReduceTensor(LibraryObject handle, LibraryObject reduce, void*, size_t,
                                      const float* alpha, LibraryObject aDescriptor, const void* a,
                                      const float* beta, LibraryObject cDescriptor, void* c) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnReduceTensor", reduce);
    if (const int status = failure("cudnnReduceTensor")) return status;
    const auto setting = reductions_.find(reduce);
    const auto in = tensors_.find(aDescriptor), out = tensors_.find(cDescriptor);
    if (live_.count(handle) == 0 || setting == reductions_.end() || in == tensors_.end() ||
        out == tensors_.end() || in->second.format != 0 || out->second.format != 0 ||
        in->second.dataType != out->second.dataType)
        return 1;
    const std::array<int, 6> ad = legacy(in->second), cd = legacy(out->second);
    // Entries 2 to 5 are the dims. Each output dim must be 1, which reduces it, or equal to the
    // input dim, which keeps it; an output of {2, 3, 1, 1} for an input of {2, 3, 4, 4} reduces
    // height and width.
    for (int k = 2; k < 6; ++k)
        if (cd[k] != 1 && cd[k] != ad[k]) return 1;
    const int operation = setting->second[0];
    std::vector<double> acc(elementsOf(cd));
    std::vector<size_t> counts(acc.size(), 0);
    for (int n = 0; n < ad[2]; ++n)
        for (int ch = 0; ch < ad[3]; ++ch)
            for (int h = 0; h < ad[4]; ++h)
                for (int w = 0; w < ad[5]; ++w) {
                    const int at[4] = {n, ch, h, w};
                    const double x = loadElement(a, ad[1], offsetOf(ad, at));
                    const size_t o = offsetOf(cd, at);
                    double& r = acc[o];
                    // Marks the first input element that reaches this output element. Product,
                    // minimum and maximum start from that element, because the initial 0 in acc
                    // would force a product to 0 and could beat the true minimum or maximum. The
                    // count also serves as the divisor of the average.
                    const bool first = counts[o]++ == 0;
                    switch (operation) {
                        case dnn::cuda::kCudnnReduceAdd:
                        case dnn::cuda::kCudnnReduceAvg:
                            r += x;
                            break;
                        case dnn::cuda::kCudnnReduceMul:
                            r = first ? x : r * x;
                            break;
                        case dnn::cuda::kCudnnReduceMin:
                            // fmin and fmax return the other operand when one is NaN, so a NaN
                            // among the inputs is passed over here, whereas in the sums it carries
                            // through.
                            r = first ? x : std::fmin(r, x);
                            break;
                        case dnn::cuda::kCudnnReduceMax:
                            r = first ? x : std::fmax(r, x);
                            break;
                        case dnn::cuda::kCudnnReduceNorm1:
                            r += std::fabs(x);
                            break;
                        case dnn::cuda::kCudnnReduceNorm2:
                            r += x * x;
                            break;
                        default:
                            // An unknown operation ends the call at the first element. Up to here
                            // results have gone to acc alone, so c is unchanged.
                            return 1;
                    }
                }
    for (size_t o = 0; o < acc.size(); ++o) {
        double r = acc[o];
        // The average and the second norm need a final step once all elements are in: division by
        // the count, and the square root. For inputs 3 and 4 the norm is sqrt(9 + 16) = 5.
        if (operation == dnn::cuda::kCudnnReduceAvg) r /= double(counts[o]);
        if (operation == dnn::cuda::kCudnnReduceNorm2) r = std::sqrt(r);
        r *= *alpha;
        if (*beta != 0.0f) r += *beta * loadElement(c, cd[1], o);
        storeElement(c, cd[1], o, r);
    }
    return kCudaSuccess;
}
int FakeCudaDevice::cudnnCreateOpTensorDescriptor(LibraryObject* descriptor) {
    return create("cudnnCreateOpTensorDescriptor", descriptor);
}
int FakeCudaDevice::cudnnSetOpTensorDescriptor(LibraryObject descriptor, int operation,
                                               int computeType, int nanPropagation) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetOpTensorDescriptor", descriptor);
    if (live_.count(descriptor) == 0) return 1;
    opTensors_[descriptor] = {operation, computeType, nanPropagation};
    return failure("cudnnSetOpTensorDescriptor");
}
int FakeCudaDevice::cudnnGetOpTensorDescriptor(LibraryObject descriptor, int* operation,
                                               int* computeType, int* nanPropagation) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = opTensors_.find(descriptor);
    if (found == opTensors_.end()) return 1;
    *operation = found->second[0];
    *computeType = found->second[1];
    *nanPropagation = found->second[2];
    return kCudaSuccess;
}
int FakeCudaDevice::cudnnDestroyOpTensorDescriptor(LibraryObject descriptor) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        opTensors_.erase(descriptor);
    }
    return destroy("cudnnDestroyOpTensorDescriptor", descriptor);
}
int FakeCudaDevice::cudnnOpTensor(LibraryObject handle, LibraryObject operation,
                                  const float* alpha1, LibraryObject aDescriptor, const void* a,
                                  const float* alpha2, LibraryObject bDescriptor, const void* b,
                                  const float* beta, LibraryObject cDescriptor, void* c) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnOpTensor", operation);
    if (const int status = failure("cudnnOpTensor")) return status;
    const auto setting = opTensors_.find(operation);
    const auto ad = tensors_.find(aDescriptor), bd = tensors_.find(bDescriptor),
               cd = tensors_.find(cDescriptor);
    // All three tensors must agree in format, type and shape. That is what allows the loop below
    // to use a single flat index for a, b and c; there is no broadcasting here.
    if (live_.count(handle) == 0 || setting == opTensors_.end() || ad == tensors_.end() ||
        bd == tensors_.end() || cd == tensors_.end() || legacy(ad->second) != legacy(cd->second) ||
        legacy(bd->second) != legacy(cd->second))
        return 1;
    const int dataType = cd->second.dataType;
    const size_t count = elementsOf(legacy(cd->second));
    for (size_t i = 0; i < count; ++i) {
        // The alphas scale the operands before the operation, so they take part in the comparison
        // of a maximum. With a = 2, b = 3, alpha1 = 2 and alpha2 = 1 the maximum is 4, not 3.
        const double x = *alpha1 * loadElement(a, dataType, i);
        const double y = *alpha2 * loadElement(b, dataType, i);
        double r = 0;
        switch (setting->second[0]) {
            case dnn::cuda::kCudnnOpTensorMul:
                r = x * y;
                break;
            case dnn::cuda::kCudnnOpTensorMax:
                r = std::fmax(x, y);
                break;
            default:
                // Reached with the first element, before anything is stored, so c stays as it was.
                return 1;
        }
        if (*beta != 0.0f) r += *beta * loadElement(c, dataType, i);
        storeElement(c, dataType, i, r);
    }
    return kCudaSuccess;
}
int FakeCudaDevice::cudnnGetTensor4dDescriptor(LibraryObject descriptor, int* dataType, int* n,
                                               int* c, int* h, int* w) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = tensors_.find(descriptor);
    if (found == tensors_.end()) return 1;
    *dataType = found->second.dataType;
    *n = found->second.dims[0];
    *c = found->second.dims[1];
    *h = found->second.dims[2];
    *w = found->second.dims[3];
    return kCudaSuccess;
}

// ---- the InstanceNormalization group's calls

int FakeCudaDevice::cudnnDeriveBNTensorDescriptor(LibraryObject derived, LibraryObject xDescriptor,
                                                  int mode) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnDeriveBNTensorDescriptor", derived);
    if (const int status = failure("cudnnDeriveBNTensorDescriptor")) return status;
    const auto x = tensors_.find(xDescriptor);
    if (live_.count(derived) == 0 || x == tensors_.end() ||
        mode != dnn::cuda::kCudnnBatchNormSpatial)
        return 1;
    // The derived descriptor gets one value per channel of x, shape {1, C, 1, 1}, and data type 0,
    // whatever the type of x is. This matches the training call, which reads scale and bias as
    // float.
    tensors_[derived] = packed4d<TensorSetting>(0, 0, 1, x->second.dims[1], 1, 1);
    return kCudaSuccess;
}
// Normalizes each channel over the batch and the plane, then applies scale and bias of that
// channel. No running mean or variance is kept: the first of the two trailing doubles is unnamed
// and unused. A channel's mean and variance are complete before its first output is written, so x
// and y may be the same buffer.
int FakeCudaDevice::cudnnBatchNormalizationForwardTraining(LibraryObject handle, int mode,
                                                           const float* alpha, const float* beta,
                                                           LibraryObject xDescriptor, const void* x,
                                                           LibraryObject yDescriptor, void* y,
                                                           LibraryObject parameterDescriptor,
                                                           const void* scale, const void* bias,
                                                           double, double epsilon) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnBatchNormalizationForwardTraining", xDescriptor);
    if (const int status = failure("cudnnBatchNormalizationForwardTraining")) return status;
    const auto xd = tensors_.find(xDescriptor), yd = tensors_.find(yDescriptor),
               pd = tensors_.find(parameterDescriptor);
    if (live_.count(handle) == 0 || xd == tensors_.end() || yd == tensors_.end() ||
        pd == tensors_.end() || mode != dnn::cuda::kCudnnBatchNormSpatial ||
        legacy(xd->second) != legacy(yd->second) || xd->second.format != 0 ||
        pd->second.dims[1] != xd->second.dims[1])
        return 1;
    const std::array<int, 6> d = legacy(xd->second);
    const size_t n = size_t(d[2]), c = size_t(d[3]), plane = size_t(d[4]) * size_t(d[5]);
    const float* gamma = static_cast<const float*>(scale);
    const float* betaValues = static_cast<const float*>(bias);
    for (size_t ch = 0; ch < c; ++ch) {
        double sum = 0, squares = 0;
        for (size_t b = 0; b < n; ++b)
            for (size_t k = 0; k < plane; ++k)
                sum += loadElement(x, d[1], (b * c + ch) * plane + k);
        const double count = double(n * plane), mean = sum / count;
        for (size_t b = 0; b < n; ++b)
            for (size_t k = 0; k < plane; ++k) {
                const double v = loadElement(x, d[1], (b * c + ch) * plane + k) - mean;
                squares += v * v;
            }
        // The variance divides by the full count, not by count - 1, and epsilon is added under the
        // root, so a constant channel does not divide by 0 when epsilon is positive. For the
        // values 1 and 3 the mean is 2, the variance 1, and the outputs before scale and bias are
        // close to -1 and 1.
        const double rstd = 1 / std::sqrt(squares / count + epsilon);
        for (size_t b = 0; b < n; ++b)
            for (size_t k = 0; k < plane; ++k) {
                const size_t i = (b * c + ch) * plane + k;
                double r =
                    *alpha * ((loadElement(x, d[1], i) - mean) * rstd * gamma[ch] + betaValues[ch]);
                if (*beta != 0.0f) r += *beta * loadElement(y, d[1], i);
                storeElement(y, d[1], i, r);
            }
    }
    return kCudaSuccess;
}

// ---- the Normalization group's calls

namespace {

// The offset of (n, c, h, w) in a descriptor of format 0 (NCHW) or 1 (NHWC).
size_t formatOffset(const std::array<int, 6>& d, size_t n, size_t c, size_t h, size_t w) {
    const size_t C = size_t(d[3]), H = size_t(d[4]), W = size_t(d[5]);
    // With C = 3, H = 4, W = 5, the position n = 0, c = 1, h = 2, w = 3 lies at ((0 + 1) * 4 + 2)
    // * 5 + 3 = 33 in NCHW and at ((0 + 2) * 5 + 3) * 3 + 1 = 40 in NHWC.
    return d[0] == 1 ? ((n * H + h) * W + w) * C + c : ((n * C + c) * H + h) * W + w;
}

}  // namespace

int FakeCudaDevice::cudnnDeriveNormTensorDescriptor(LibraryObject scaleBias, LibraryObject meanVar,
                                                    LibraryObject xDescriptor) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnDeriveNormTensorDescriptor", xDescriptor);
    if (const int status = failure("cudnnDeriveNormTensorDescriptor")) return status;
    const auto x = tensors_.find(xDescriptor);
    if (live_.count(scaleBias) == 0 || live_.count(meanVar) == 0 || x == tensors_.end()) return 1;
    // Scale and bias share a descriptor and mean and variance share another; both get the same
    // shape of one float per channel.
    tensors_[scaleBias] = tensors_[meanVar] =
        packed4d<TensorSetting>(0, 0, 1, x->second.dims[1], 1, 1);
    return kCudaSuccess;
}
int FakeCudaDevice::cudnnGetNormalizationForwardTrainingWorkspaceSize(LibraryObject handle,
                                                                      LibraryObject xDescriptor,
                                                                      LibraryObject, LibraryObject,
                                                                      LibraryObject,
                                                                      size_t* bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnGetNormalizationForwardTrainingWorkspaceSize", xDescriptor);
    if (const int status = failure("cudnnGetNormalizationForwardTrainingWorkspaceSize"))
        return status;
    const auto x = tensors_.find(xDescriptor);
    if (live_.count(handle) == 0 || x == tensors_.end()) return 1;
    *bytes = size_t(x->second.dims[1]) * 4;
    return kCudaSuccess;
}
int FakeCudaDevice::cudnnGetNormalizationTrainingReserveSpaceSize(LibraryObject handle,
                                                                  LibraryObject xDescriptor,
                                                                  size_t* bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnGetNormalizationTrainingReserveSpaceSize", xDescriptor);
    if (const int status = failure("cudnnGetNormalizationTrainingReserveSpaceSize")) return status;
    const auto x = tensors_.find(xDescriptor);
    if (live_.count(handle) == 0 || x == tensors_.end()) return 1;
    *bytes = size_t(x->second.dims[1]) * 4;
    return kCudaSuccess;
}
// The same arithmetic as cudnnBatchNormalizationForwardTraining, but each tensor is addressed
// through its own format, so NHWC input works too. The unnamed buffers for mean and variance,
// workspace and reserve space are neither read nor written.
int FakeCudaDevice::cudnnNormalizationForwardTraining(
    LibraryObject handle, const float* alpha, const float* beta, LibraryObject xDescriptor,
    const void* x, LibraryObject scaleBias, const void* scale, const void* bias, LibraryObject,
    double epsilon, LibraryObject yDescriptor, void* y, void*, size_t, void*, size_t) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnNormalizationForwardTraining", xDescriptor);
    if (const int status = failure("cudnnNormalizationForwardTraining")) return status;
    const auto xd = tensors_.find(xDescriptor), yd = tensors_.find(yDescriptor),
               pd = tensors_.find(scaleBias);
    // Dims and data type must agree, while the formats may differ, in which case the result is
    // also reordered. x and y can share a buffer only when their formats are equal; otherwise a
    // write would hit elements that are still to be read.
    if (live_.count(handle) == 0 || xd == tensors_.end() || yd == tensors_.end() ||
        pd == tensors_.end() || pd->second.dims[1] != xd->second.dims[1] ||
        xd->second.dataType != yd->second.dataType || xd->second.dims != yd->second.dims)
        return 1;
    const std::array<int, 6> dx = legacy(xd->second), dy = legacy(yd->second);
    const size_t N = size_t(dx[2]), C = size_t(dx[3]), H = size_t(dx[4]), W = size_t(dx[5]);
    const float* gamma = static_cast<const float*>(scale);
    const float* betaValues = static_cast<const float*>(bias);
    for (size_t c = 0; c < C; ++c) {
        double sum = 0, squares = 0;
        // Visits each batch and spatial position of the current channel. It is used three times,
        // for the mean, for the squares and for the output, and each pass needs the finished
        // result of the one before.
        const auto each = [&](const auto& f) {
            for (size_t n = 0; n < N; ++n)
                for (size_t h = 0; h < H; ++h)
                    for (size_t w = 0; w < W; ++w) f(n, h, w);
        };
        each([&](size_t n, size_t h, size_t w) {
            sum += loadElement(x, dx[1], formatOffset(dx, n, c, h, w));
        });
        const double count = double(N * H * W), mean = sum / count;
        each([&](size_t n, size_t h, size_t w) {
            const double d = loadElement(x, dx[1], formatOffset(dx, n, c, h, w)) - mean;
            squares += d * d;
        });
        const double rstd = 1 / std::sqrt(squares / count + epsilon);
        each([&](size_t n, size_t h, size_t w) {
            const size_t o = formatOffset(dy, n, c, h, w);
            double r = *alpha * ((loadElement(x, dx[1], formatOffset(dx, n, c, h, w)) - mean) *
                                     rstd * gamma[c] +
                                 betaValues[c]);
            if (*beta != 0.0f) r += *beta * loadElement(y, dy[1], o);
            storeElement(y, dy[1], o, r);
        });
    }
    return kCudaSuccess;
}

// ---- cuDNN RNN

size_t FakeCudaDevice::RnnSetting::pseudoLayerElements() const {
    const size_t h = size_t(hiddenSize);
    // The weights of one direction: four input matrices of h x inputSize, four recurrent matrices
    // of h x h, and eight bias vectors of h. For hiddenSize 2 and inputSize 3 that is 24 + 16 + 16
    // = 56 elements. The bias part is counted whether or not biases are in use.
    return 4 * h * size_t(inputSize) + 4 * h * h + 8 * h;
}

int FakeCudaDevice::cudnnCreateDropoutDescriptor(LibraryObject* descriptor) {
    return create("cudnnCreateDropoutDescriptor", descriptor);
}
int FakeCudaDevice::cudnnDestroyDropoutDescriptor(LibraryObject descriptor) {
    return destroy("cudnnDestroyDropoutDescriptor", descriptor);
}
int FakeCudaDevice::cudnnDropoutGetStatesSize(LibraryObject handle, size_t* bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnDropoutGetStatesSize", handle);
    if (live_.count(handle) == 0) return kCudnnStatusBadParam;
    *bytes = 1024;
    return failure("cudnnDropoutGetStatesSize");
}
int FakeCudaDevice::cudnnSetDropoutDescriptor(LibraryObject descriptor, LibraryObject handle,
                                              float dropout, void* states, size_t bytes, uint64_t) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetDropoutDescriptor", descriptor);
    // Only a dropout of 0 is accepted, and a non-empty state buffer must have an address. Nothing
    // is stored, as no later call here reads the setting.
    if (live_.count(descriptor) == 0 || live_.count(handle) == 0 || dropout != 0.0f ||
        (bytes != 0 && states == nullptr))
        return kCudnnStatusBadParam;
    return failure("cudnnSetDropoutDescriptor");
}
int FakeCudaDevice::cudnnCreateRNNDescriptor(LibraryObject* descriptor) {
    return create("cudnnCreateRNNDescriptor", descriptor);
}
int FakeCudaDevice::cudnnDestroyRNNDescriptor(LibraryObject descriptor) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        rnns_.erase(descriptor);
    }
    return destroy("cudnnDestroyRNNDescriptor", descriptor);
}
int FakeCudaDevice::cudnnSetRNNDescriptor_v8(LibraryObject descriptor, int algorithm, int cellMode,
                                             int biasMode, int dirMode, int inputMode, int dataType,
                                             int mathPrecision, int, int inputSize, int hiddenSize,
                                             int projSize, int numLayers, LibraryObject dropout,
                                             unsigned) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetRNNDescriptor_v8", descriptor);
    // Accepts a single-layer LSTM with linear input, the standard algorithm and equal math and
    // data types. projSize equal to hiddenSize means that there is no projection. The dropout
    // descriptor must be live even though it is not used further. The bias and direction modes are
    // stored unchecked and evaluated by the weight queries.
    if (live_.count(descriptor) == 0 || live_.count(dropout) == 0 ||
        algorithm != dnn::cuda::kCudnnRnnAlgoStandard || cellMode != dnn::cuda::kCudnnLstm ||
        inputMode != dnn::cuda::kCudnnLinearInput || mathPrecision != dataType || inputSize < 1 ||
        hiddenSize < 1 || projSize != hiddenSize || numLayers != 1)
        return kCudnnStatusBadParam;
    rnns_[descriptor] = {biasMode, dirMode, dataType, inputSize, hiddenSize};
    return failure("cudnnSetRNNDescriptor_v8");
}
int FakeCudaDevice::cudnnCreateRNNDataDescriptor(LibraryObject* descriptor) {
    return create("cudnnCreateRNNDataDescriptor", descriptor);
}
int FakeCudaDevice::cudnnDestroyRNNDataDescriptor(LibraryObject descriptor) {
    return destroy("cudnnDestroyRNNDataDescriptor", descriptor);
}
int FakeCudaDevice::cudnnSetRNNDataDescriptor(LibraryObject descriptor, int, int layout,
                                              int maxSeqLength, int batchSize, int vectorSize,
                                              const int* seqLengths, const float*) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Logs the vector size, so a test can tell the descriptors for input and output apart by their
    // widths.
    record("cudnnSetRNNDataDescriptor", LibraryObject(vectorSize));
    if (live_.count(descriptor) == 0 || layout != dnn::cuda::kCudnnRnnDataLayoutSeqMajorUnpacked ||
        maxSeqLength < 1 || batchSize < 1 || vectorSize < 1 || seqLengths == nullptr)
        return kCudnnStatusBadParam;
    // Each sequence must have between 1 and maxSeqLength steps; an empty sequence is refused. The
    // null check above has to come before this loop reads the lengths. The lengths are checked but
    // not kept.
    for (int i = 0; i < batchSize; ++i)
        if (seqLengths[i] < 1 || seqLengths[i] > maxSeqLength) return kCudnnStatusBadParam;
    return failure("cudnnSetRNNDataDescriptor");
}
int FakeCudaDevice::cudnnGetRNNTempSpaceSizes(LibraryObject handle, LibraryObject rnn, int mode,
                                              LibraryObject xDescriptor, size_t* workspaceBytes,
                                              size_t* reserveBytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnGetRNNTempSpaceSizes", rnn);
    if (live_.count(handle) == 0 || rnns_.count(rnn) == 0 || live_.count(xDescriptor) == 0 ||
        mode != dnn::cuda::kCudnnFwdModeInference)
        return kCudnnStatusBadParam;
    *workspaceBytes = 4096;
    *reserveBytes = 0;  // inference keeps nothing for a backward pass
    return failure("cudnnGetRNNTempSpaceSizes");
}
int FakeCudaDevice::cudnnGetRNNWeightSpaceSize(LibraryObject handle, LibraryObject rnn,
                                               size_t* bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnGetRNNWeightSpaceSize", rnn);
    const auto found = rnns_.find(rnn);
    if (live_.count(handle) == 0 || found == rnns_.end()) return kCudnnStatusBadParam;
    const RnnSetting& r = found->second;
    *bytes = (r.dirMode == dnn::cuda::kCudnnBidirectional ? 2 : 1) * r.pseudoLayerElements() *
             (r.dataType == 2 ? 2 : 4);
    return failure("cudnnGetRNNWeightSpaceSize");
}
// Tells where one matrix and one bias vector lie within the caller's weight buffer and describes
// their shapes. It computes addresses and does not touch the buffer's contents. linearId 0 to 3
// select the input matrices and 4 to 7 the recurrent ones. A descriptor of 0 means that this half
// of the answer is not wanted.
int FakeCudaDevice::cudnnGetRNNWeightParams(LibraryObject handle, LibraryObject rnn,
                                            int pseudoLayer, size_t weightSpaceBytes,
                                            const void* weightSpace, int linearId,
                                            LibraryObject matrixDescriptor, void** matrix,
                                            LibraryObject biasDescriptor, void** bias) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Combines both indices into one number. As linearId runs from 0 to 7, each pair gets its own
    // value: pseudo layer 1 with linearId 5 is logged as 13.
    record("cudnnGetRNNWeightParams", LibraryObject(pseudoLayer * 8 + linearId));
    const auto found = rnns_.find(rnn);
    if (live_.count(handle) == 0 || found == rnns_.end() || linearId < 0 || linearId > 7)
        return kCudnnStatusBadParam;
    const RnnSetting& r = found->second;
    const int layers = r.dirMode == dnn::cuda::kCudnnBidirectional ? 2 : 1;
    const size_t element = r.dataType == 2 ? 2 : 4;
    // The buffer must be large enough for all directions, as reported by
    // cudnnGetRNNWeightSpaceSize, so that no address handed out below lies beyond its end.
    if (pseudoLayer < 0 || pseudoLayer >= layers ||
        weightSpaceBytes < layers * r.pseudoLayerElements() * element)
        return kCudnnStatusBadParam;
    const int h = r.hiddenSize, columns = linearId < 4 ? r.inputSize : r.hiddenSize;
    // Offsets are counted in elements and turned into bytes at the end. With hiddenSize 2 and
    // inputSize 3, linearId 5 has its matrix at 24 + 1 * 4 = 28 and its bias at 24 + 16 + 5 * 2 =
    // 50. Pseudo layer 1 adds 56 to both.
    const size_t base = size_t(pseudoLayer) * r.pseudoLayerElements();
    const size_t matrices = 4 * size_t(h) * size_t(r.inputSize);
    const size_t matrixAt =
        linearId < 4 ? size_t(linearId) * h * r.inputSize : matrices + size_t(linearId - 4) * h * h;
    const size_t biasAt = matrices + 4 * size_t(h) * h + size_t(linearId) * h;
    char* const space = static_cast<char*>(const_cast<void*>(weightSpace));
    TensorSetting t;
    t.dataType = r.dataType;
    t.nbDims = 3;
    if (matrixDescriptor != 0) {
        if (live_.count(matrixDescriptor) == 0) return kCudnnStatusBadParam;
        t.dims = {1, h, columns};
        // Row-major: the elements of a row are adjacent, and rows are `columns` apart. Code that
        // fills the weights must write them in this order.
        t.strides = {h * columns, columns, 1};
        tensors_[matrixDescriptor] = t;
        *matrix = space + (base + matrixAt) * element;
    }
    if (biasDescriptor != 0) {
        if (live_.count(biasDescriptor) == 0) return kCudnnStatusBadParam;
        const bool biased = r.biasMode != dnn::cuda::kCudnnRnnNoBias;
        // Without biases the descriptor gets a dim of 0, hence a count of 0, and the address is
        // null. The caller can recognize the case from either one.
        t.dims = {1, biased ? h : 0, 1};
        t.strides = {h, 1, 1};
        tensors_[biasDescriptor] = t;
        *bias = biased ? space + (base + biasAt) * element : nullptr;
    }
    return failure("cudnnGetRNNWeightParams");
}
int FakeCudaDevice::cudnnRNNForward(LibraryObject handle, LibraryObject rnn, int, const int32_t*,
                                    LibraryObject, const void*, LibraryObject, void*, LibraryObject,
                                    const void*, void*, LibraryObject, const void*, void*, size_t,
                                    const void*, size_t, void*, size_t, void*) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnRNNForward", rnn);
    // Valid arguments get kCudnnStatusNotSupported: the fake has no RNN arithmetic, and the output
    // buffers stay as they were. The descriptor and weight queries above are the part that can be
    // exercised.
    if (live_.count(handle) == 0 || rnns_.count(rnn) == 0) return kCudnnStatusBadParam;
    return dnn::cuda::kCudnnStatusNotSupported;
}
int FakeCudaDevice::memsetAsync(void* pointer, int value, size_t bytes) {
    {
        // The lock covers the log and the injected failure and is released before the fill, which
        // touches no member. The fill is complete on return, in spite of the call's name.
        const std::lock_guard<std::mutex> lock(mutex_);
        record("cudaMemsetAsync", 0);
        if (const int status = failure("cudaMemsetAsync")) return status;
    }
    std::memset(pointer, value, bytes);
    return kCudaSuccess;
}

}  // namespace nodra::test

// ---- cuBLAS and cuBLASLt products

namespace nodra::test {

using dnn::cuda::kCublasStatusInvalidValue;
using dnn::cuda::kCublasStatusNotInitialized;
using dnn::cuda::kCudaR16F;
using dnn::cuda::kCudaR32F;
using dnn::cuda::MatmulAlgorithm;
using dnn::cuda::MatmulHeuristic;

namespace {

double scalar(bool half, const void* value) {
    // alpha and beta have the type of the matrices, so for half products the pointer leads to a
    // 16-bit value. Reading it as a float would take in two bytes too many.
    return half ? util::halfToFloat(*static_cast<const uint16_t*>(value))
                : *static_cast<const float*>(value);
}

size_t elementBytes(int type) { return type == kCudaR16F ? 2 : 4; }

const void* advance(const void* base, int type, int64_t elements) {
    // The distance is given in elements and converted to bytes here: 10 elements are 20 bytes for
    // half and 40 for float.
    return static_cast<const char*>(base) + elements * int64_t(elementBytes(type));
}

}  // namespace

// Computes c = alpha * op(a) * op(b) + beta * cIn, plus a bias per row if one is given. Matrices
// are column-major, so element (row, column) lies at row + column * ld. All gemm variants and
// cublasLtMatmul end here. It takes no lock and checks nothing; shapes must have been validated by
// the caller.
void FakeCudaDevice::product(int type, int transA, int transB, int m, int n, int k, double alpha,
                             const void* a, int64_t lda, const void* b, int64_t ldb, double beta,
                             const void* cIn, void* c, int64_t ldc, const void* bias) {
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < m; ++i) {
            double sum = 0;
            for (int l = 0; l < k; ++l) {
                // op(a) at (i, l) is element (l, i) of a transposed matrix, so row and column swap
                // places in the offset. For lda 2, (1, 2) lies at 1 + 2 * 2 = 5 in a plain matrix.
                // The 64-bit leading dimension keeps the product from overflowing.
                const double u = loadElement(
                    a, type, size_t(transA ? l + int64_t(i) * lda : i + int64_t(l) * lda));
                const double v = loadElement(
                    b, type, size_t(transB ? j + int64_t(l) * ldb : l + int64_t(j) * ldb));
                sum += u * v;
            }
            double value = alpha * sum;
            // cIn and c may be the same matrix, since each element is read before it is
            // overwritten. Both are addressed with ldc. With beta 0, cIn is not read at all, so
            // leftover contents do not matter.
            if (beta != 0) value += beta * loadElement(cIn, type, size_t(i + int64_t(j) * ldc));
            // The bias has one value for each of the m rows and is the same for all columns.
            if (bias != nullptr) value += loadElement(bias, type, size_t(i));
            storeElement(c, type, size_t(i + int64_t(j) * ldc), value);
        }
    }
}

// Notes the math mode that the handle has at the moment of the call, 0 if none was set. It runs
// ahead of the failure and argument checks, so gemmMathModes() gets one entry for each gemm call,
// even a failed one. The caller must hold mutex_.
void FakeCudaDevice::recordGemm(const std::string& name, LibraryObject handle) {
    record(name, handle);
    const auto mode = mathModes_.find(handle);
    gemmMathModes_.push_back(mode == mathModes_.end() ? 0 : mode->second);
}

int FakeCudaDevice::cublasSetMathMode(LibraryObject handle, int mode) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cublasSetMathMode", handle);
    if (const int status = failure("cublasSetMathMode")) return status;
    // The mode is stored just for live handles and stays in force for that handle's later gemm
    // calls until it is set again.
    if (live_.count(handle) == 0) return kCublasStatusNotInitialized;
    mathModes_[handle] = mode;
    return 0;
}

int FakeCudaDevice::cublasGemm(LibraryObject handle, bool half, int transA, int transB, int m,
                               int n, int k, const void* alpha, const void* a, int lda,
                               const void* b, int ldb, const void* beta, void* c, int ldc) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Half and float variants are logged under separate names, so failures can be injected for one
    // precision alone.
    const std::string name = half ? "cublasHgemm" : "cublasSgemm";
    recordGemm(name, handle);
    if (const int status = failure(name)) return status;
    if (live_.count(handle) == 0) return kCublasStatusNotInitialized;
    // Sizes of 0 are allowed. With k = 0 the sum is empty and c is only scaled by beta; with m or
    // n 0 nothing is written.
    if (m < 0 || n < 0 || k < 0) return kCublasStatusInvalidValue;
    product(half ? kCudaR16F : kCudaR32F, transA, transB, m, n, k, scalar(half, alpha), a, lda, b,
            ldb, scalar(half, beta), c, c, ldc, nullptr);
    return 0;
}

int FakeCudaDevice::cublasGemmStridedBatched(LibraryObject handle, bool half, int transA,
                                             int transB, int m, int n, int k, const void* alpha,
                                             const void* a, int lda, int64_t strideA, const void* b,
                                             int ldb, int64_t strideB, const void* beta, void* c,
                                             int ldc, int64_t strideC, int batchCount) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = half ? "cublasHgemmStridedBatched" : "cublasSgemmStridedBatched";
    recordGemm(name, handle);
    if (const int status = failure(name)) return status;
    if (live_.count(handle) == 0) return kCublasStatusNotInitialized;
    if (m < 0 || n < 0 || k < 0 || batchCount < 0) return kCublasStatusInvalidValue;
    const int type = half ? kCudaR16F : kCudaR32F;
    // The strides are in elements, not bytes. A stride of 0 for a or b makes all products use the
    // same matrix, while c needs room of its own for each result.
    for (int i = 0; i < batchCount; ++i) {
        void* out = const_cast<void*>(advance(c, type, i * strideC));
        product(type, transA, transB, m, n, k, scalar(half, alpha), advance(a, type, i * strideA),
                lda, advance(b, type, i * strideB), ldb, scalar(half, beta), out, out, ldc,
                nullptr);
    }
    return 0;
}

int FakeCudaDevice::cublasGemmBatched(LibraryObject handle, bool half, int transA, int transB,
                                      int m, int n, int k, const void* alpha, const void* const* a,
                                      int lda, const void* const* b, int ldb, const void* beta,
                                      void* const* c, int ldc, int batchCount) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = half ? "cublasHgemmBatched" : "cublasSgemmBatched";
    recordGemm(name, handle);
    if (const int status = failure(name)) return status;
    if (live_.count(handle) == 0) return kCublasStatusNotInitialized;
    if (m < 0 || n < 0 || k < 0 || batchCount < 0) return kCublasStatusInvalidValue;
    // Each product has its own pointers from the three arrays; they are host arrays that are read
    // during this call.
    for (int i = 0; i < batchCount; ++i)
        product(half ? kCudaR16F : kCudaR32F, transA, transB, m, n, k, scalar(half, alpha), a[i],
                lda, b[i], ldb, scalar(half, beta), c[i], c[i], ldc, nullptr);
    return 0;
}

std::vector<int> FakeCudaDevice::gemmMathModes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return gemmMathModes_;
}

int FakeCudaDevice::cublasLtMatmulDescCreate(LibraryObject* descriptor, int computeType,
                                             int scaleType) {
    // create() locks and unlocks on its own, so the lock for the setting is taken afterwards. If
    // create() fails, the caller gets handle 0 and no setting is stored.
    if (const int status = create("cublasLtMatmulDescCreate", descriptor)) return status;
    const std::lock_guard<std::mutex> lock(mutex_);
    MatmulSetting& setting = matmuls_[*descriptor];
    setting.computeType = computeType;
    setting.scaleType = scaleType;
    return 0;
}

int FakeCudaDevice::cublasLtMatmulDescSetAttribute(LibraryObject descriptor, int attribute,
                                                   const void* value, size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cublasLtMatmulDescSetAttribute", descriptor);
    if (const int status = failure("cublasLtMatmulDescSetAttribute")) return status;
    const auto found = matmuls_.find(descriptor);
    if (found == matmuls_.end()) return kCublasStatusInvalidValue;
    // Values arrive as raw bytes. The transpose flags and the epilogue are 32-bit words, copied
    // with memcpy because `value` need not be aligned or point to an int32_t. The bias pointer has
    // its own size check below.
    int32_t word = 0;
    if (bytes == sizeof word) std::memcpy(&word, value, sizeof word);
    switch (attribute) {
        case dnn::cuda::kCublasLtMatmulDescTransA:
            found->second.transA = word;
            break;
        case dnn::cuda::kCublasLtMatmulDescTransB:
            found->second.transB = word;
            break;
        case dnn::cuda::kCublasLtMatmulDescEpilogue:
            found->second.epilogue = word;
            break;
        case dnn::cuda::kCublasLtMatmulDescBiasPointer:
            if (bytes != sizeof(void*)) return kCublasStatusInvalidValue;
            // The address is kept, not the values behind it. cublasLtMatmul reads the bias when it
            // runs, so that memory must still be valid then.
            std::memcpy(&found->second.bias, value, sizeof(void*));
            break;
        default:
            return kCublasStatusInvalidValue;
    }
    return 0;
}

int FakeCudaDevice::cublasLtMatmulDescDestroy(LibraryObject descriptor) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        matmuls_.erase(descriptor);
    }
    return destroy("cublasLtMatmulDescDestroy", descriptor);
}

int FakeCudaDevice::cublasLtMatrixLayoutCreate(LibraryObject* layout, int dataType, uint64_t rows,
                                               uint64_t cols, int64_t ld) {
    if (const int status = create("cublasLtMatrixLayoutCreate", layout)) return status;
    const std::lock_guard<std::mutex> lock(mutex_);
    LayoutSetting& setting = layouts_[*layout];
    setting.type = dataType;
    setting.rows = rows;
    setting.cols = cols;
    setting.ld = ld;
    return 0;
}

int FakeCudaDevice::cublasLtMatrixLayoutSetAttribute(LibraryObject layout, int attribute,
                                                     const void* value, size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cublasLtMatrixLayoutSetAttribute", layout);
    if (const int status = failure("cublasLtMatrixLayoutSetAttribute")) return status;
    const auto found = layouts_.find(layout);
    if (found == layouts_.end()) return kCublasStatusInvalidValue;
    // The size must match the attribute exactly: 4 bytes for the batch count and 8 for the batch
    // stride. Anything else is refused and leaves the layout unchanged. The stride is in elements,
    // as cublasLtMatmul uses it with advance().
    if (attribute == dnn::cuda::kCublasLtMatrixLayoutBatchCount && bytes == 4)
        std::memcpy(&found->second.batchCount, value, 4);
    else if (attribute == dnn::cuda::kCublasLtMatrixLayoutStridedBatchOffset && bytes == 8)
        std::memcpy(&found->second.batchStride, value, 8);
    else
        return kCublasStatusInvalidValue;
    return 0;
}

int FakeCudaDevice::cublasLtMatrixLayoutGetAttribute(LibraryObject layout, int attribute,
                                                     void* value, size_t bytes, size_t* written) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = layouts_.find(layout);
    if (found == layouts_.end()) return kCublasStatusInvalidValue;
    const LayoutSetting& s = found->second;
    const auto answer = [&](const auto& field) {
        *written = sizeof field;
        if (bytes < sizeof field) return kCublasStatusInvalidValue;
        std::memcpy(value, &field, sizeof field);
        return 0;
    };
    switch (attribute) {
        case dnn::cuda::kCublasLtMatrixLayoutType:
            return answer(uint32_t(s.type));
        case dnn::cuda::kCublasLtMatrixLayoutRows:
            return answer(s.rows);
        case dnn::cuda::kCublasLtMatrixLayoutCols:
            return answer(s.cols);
        case dnn::cuda::kCublasLtMatrixLayoutLd:
            return answer(s.ld);
        case dnn::cuda::kCublasLtMatrixLayoutBatchCount:
            return answer(s.batchCount);
        case dnn::cuda::kCublasLtMatrixLayoutStridedBatchOffset:
            return answer(s.batchStride);
        default:
            return kCublasStatusInvalidValue;
    }
}

int FakeCudaDevice::cublasLtMatrixLayoutDestroy(LibraryObject layout) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        layouts_.erase(layout);
    }
    return destroy("cublasLtMatrixLayoutDestroy", layout);
}

int FakeCudaDevice::cublasLtMatmulPreferenceCreate(LibraryObject* preference) {
    if (const int status = create("cublasLtMatmulPreferenceCreate", preference)) return status;
    const std::lock_guard<std::mutex> lock(mutex_);
    // The preference's handle is mapped to a position in preferenceLog_, which only grows.
    // Destroying a preference removes the mapping but keeps the log entry, so a test can inspect
    // the settings after the code under test has cleaned up.
    preferenceIndex_[*preference] = preferenceLog_.size();
    preferenceLog_.emplace_back();
    return 0;
}

int FakeCudaDevice::cublasLtMatmulPreferenceSetAttribute(LibraryObject preference, int attribute,
                                                         const void* value, size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cublasLtMatmulPreferenceSetAttribute", preference);
    if (const int status = failure("cublasLtMatmulPreferenceSetAttribute")) return status;
    const auto found = preferenceIndex_.find(preference);
    if (found == preferenceIndex_.end()) return kCublasStatusInvalidValue;
    PreferenceSetting& setting = preferenceLog_[found->second];
    if (attribute == dnn::cuda::kCublasLtPreferenceMaxWorkspaceBytes && bytes == 8)
        std::memcpy(&setting.maxWorkspace, value, 8);
    else if (attribute == dnn::cuda::kCublasLtPreferenceReductionSchemeMask && bytes == 4)
        std::memcpy(&setting.reductionMask, value, 4);
    else
        return kCublasStatusInvalidValue;
    return 0;
}

int FakeCudaDevice::cublasLtMatmulPreferenceDestroy(LibraryObject preference) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        preferenceIndex_.erase(preference);
    }
    return destroy("cublasLtMatmulPreferenceDestroy", preference);
}

int FakeCudaDevice::cublasLtMatmulPreferenceInit(LibraryObject preference) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cublasLtMatmulPreferenceInit", preference);
    if (const int status = failure("cublasLtMatmulPreferenceInit")) return status;
    const auto found = preferenceIndex_.find(preference);
    if (found == preferenceIndex_.end()) return kCublasStatusInvalidValue;
    // Resets the entry in place, so attributes set before the init are lost and the order of the
    // log is kept.
    preferenceLog_[found->second] = PreferenceSetting{};
    return 0;
}

// One entry per preference successfully created, in order of creation, including those already
// destroyed.
std::vector<FakeCudaDevice::PreferenceSetting> FakeCudaDevice::preferences() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return preferenceLog_;
}

int FakeCudaDevice::cublasLtMatmulAlgoGetHeuristic(LibraryObject handle, LibraryObject descriptor,
                                                   LibraryObject a, LibraryObject b,
                                                   LibraryObject c, LibraryObject d,
                                                   LibraryObject preference, int requested,
                                                   MatmulHeuristic* results, int* returned) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cublasLtMatmulAlgoGetHeuristic", descriptor);
    *returned = 0;
    if (const int status = failure("cublasLtMatmulAlgoGetHeuristic")) return status;
    // Each object must exist and there must be room for at least one result. Shapes are not
    // compared here; cublasLtMatmul does that.
    if (live_.count(handle) == 0 || matmuls_.count(descriptor) == 0 || layouts_.count(a) == 0 ||
        layouts_.count(b) == 0 || layouts_.count(c) == 0 || layouts_.count(d) == 0 ||
        preferenceIndex_.count(preference) == 0 || requested < 1)
        return kCublasStatusInvalidValue;
    // Gives the same single candidate for any shapes. Value-initializing first clears whatever the
    // caller's array held, and the workspace size is the constant that tests can compare against.
    results[0] = MatmulHeuristic{};
    results[0].algorithm.data[0] = 0x600d;
    results[0].workspaceSize = kHeuristicWorkspace;
    *returned = 1;
    return 0;
}

// cuBLASLt's first operand is A: op(A) of m x k with m the rows of D.
int FakeCudaDevice::cublasLtMatmul(LibraryObject handle, LibraryObject descriptor,
                                   const float* alpha, const void* a, LibraryObject aLayout,
                                   const void* b, LibraryObject bLayout, const float* beta,
                                   const void* c, LibraryObject cLayout, void* d,
                                   LibraryObject dLayout, const MatmulAlgorithm*, void*, size_t) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cublasLtMatmul", descriptor);
    if (const int status = failure("cublasLtMatmul")) return status;
    const auto desc = matmuls_.find(descriptor);
    const auto la = layouts_.find(aLayout), lb = layouts_.find(bLayout),
               lc = layouts_.find(cLayout), ld = layouts_.find(dLayout);
    if (live_.count(handle) == 0 || desc == matmuls_.end() || la == layouts_.end() ||
        lb == layouts_.end() || lc == layouts_.end() || ld == layouts_.end())
        return kCublasStatusInvalidValue;
    const MatmulSetting& s = desc->second;
    // Stored before the shape checks, so lastMatmul() also shows the settings of a product that is
    // refused below. It is a copy and outlives the descriptor.
    lastMatmul_ = s;
    const LayoutSetting &A = la->second, &B = lb->second, &C = lc->second, &D = ld->second;
    // The output layout D fixes m and n, and k follows from A. The test below then holds the
    // remaining extents against these three. For a transposed A of 5 x 2 rows and columns, k is 5
    // and m must be 2.
    const uint64_t m = D.rows, n = D.cols;
    const uint64_t k = s.transA ? A.rows : A.cols;
    if ((s.transA ? A.cols : A.rows) != m || (s.transB ? B.rows : B.cols) != n ||
        (s.transB ? B.cols : B.rows) != k || C.rows != m || C.cols != n || A.type != D.type ||
        B.type != D.type || C.type != D.type)
        return kCublasStatusInvalidValue;
    const bool bias = s.epilogue == dnn::cuda::kCublasLtEpilogueBias;
    // The bias epilogue needs its pointer attribute to have been set first. With another epilogue
    // a stored pointer is ignored.
    if (bias && s.bias == nullptr) return kCublasStatusInvalidValue;
    const int type = D.type;
    // D's batch count sets the number of products. An A or B with a batch count of 1 keeps offset
    // 0 and is reused for each of them, so one matrix can be multiplied with a whole batch. C
    // moves on by its own stride, and the bias is shared by all products.
    for (int32_t i = 0; i < D.batchCount; ++i) {
        void* out = const_cast<void*>(advance(d, type, i * D.batchStride));
        product(type, s.transA, s.transB, int(m), int(n), int(k), *alpha,
                advance(a, type, i * (A.batchCount > 1 ? A.batchStride : 0)), A.ld,
                advance(b, type, i * (B.batchCount > 1 ? B.batchStride : 0)), B.ld, *beta,
                advance(c, type, i * C.batchStride), out, D.ld, bias ? s.bias : nullptr);
    }
    return 0;
}

FakeCudaDevice::MatmulSetting FakeCudaDevice::lastMatmul() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lastMatmul_;
}

}  // namespace nodra::test
