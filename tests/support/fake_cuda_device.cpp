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

DeviceProperties FakeCudaDevice::device(const std::string& name, int major, int minor) {
    DeviceProperties properties;
    properties.name = name;
    properties.major = major;
    properties.minor = minor;
    for (int i = 0; i < 16; ++i) properties.uuid[i] = static_cast<uint8_t>(0x10 + i);
    properties.warpSize = 32;
    properties.multiProcessorCount = 8;
    properties.totalGlobalMem = size_t{1} << 32;
    properties.canMapHostMemory = true;
    return properties;
}

void FakeCudaDevice::addDevice(const DeviceProperties& properties) {
    const std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(properties);
}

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

std::vector<FakeCudaDevice::Call> FakeCudaDevice::calls() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeCudaDevice::callNames(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const Call& call : calls())
        if (call.name.compare(0, prefix.size(), prefix) == 0) names.push_back(call.name);
    return names;
}

void FakeCudaDevice::clearCalls() {
    const std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

size_t FakeCudaDevice::liveObjects() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
}

size_t FakeCudaDevice::liveAllocations() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return allocations_.size() + hostAllocations_.size();
}

namespace {
// Whether [pointer, pointer + bytes) lies inside one block of `blocks`.
bool inside(const std::map<void*, size_t>& blocks, const void* pointer, size_t bytes) {
    const char* start = static_cast<const char*>(pointer);
    auto found = blocks.upper_bound(const_cast<void*>(pointer));
    if (found == blocks.begin()) return false;
    --found;
    const char* block = static_cast<const char*>(found->first);
    return start >= block && bytes <= found->second &&
           static_cast<size_t>(start - block) <= found->second - bytes;
}
}  // namespace

bool FakeCudaDevice::isHostMemory(const void* pointer) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return inside(hostAllocations_, pointer, 1);
}

int FakeCudaDevice::currentDevice() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

unsigned FakeCudaDevice::deviceFlags(int device) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = deviceFlags_.find(device);
    return found == deviceFlags_.end() ? 0 : found->second;
}

void FakeCudaDevice::setFailureSource(std::function<int(const std::string&)> source) {
    const std::lock_guard<std::mutex> lock(mutex_);
    failureSource_ = std::move(source);
}

int FakeCudaDevice::failure(const std::string& name) const {
    const auto found = failures_.find(name);
    if (found != failures_.end()) return found->second;
    return failureSource_ ? failureSource_(name) : 0;
}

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
    const auto failed = propertyFailures_.find(device);
    if (failed != propertyFailures_.end()) return failed->second;
    if (device < 0 || static_cast<size_t>(device) >= devices_.size())
        return kCudaErrorInvalidDevice;
    *properties = devices_[device];
    return kCudaSuccess;
}

int FakeCudaDevice::setDevice(int device) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaSetDevice", static_cast<LibraryObject>(device));
    if (const int status = failure("cudaSetDevice")) return status;
    if (device < 0 || static_cast<size_t>(device) >= devices_.size())
        return kCudaErrorInvalidDevice;
    current_ = device;
    return kCudaSuccess;
}

int FakeCudaDevice::getDevice(int* device) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const int status = failure("cudaGetDevice")) return status;
    *device = current_;
    return kCudaSuccess;
}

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

int FakeCudaDevice::malloc(void** pointer, size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const int status = failure("cudaMalloc")) return status;
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    allocations_[block] = bytes;
    record("cudaMalloc", reinterpret_cast<LibraryObject>(block));
    *pointer = block;
    return kCudaSuccess;
}

int FakeCudaDevice::free(void* pointer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudaFree", reinterpret_cast<LibraryObject>(pointer));
    if (pointer == nullptr) return kCudaSuccess;
    const auto found = allocations_.find(pointer);
    if (found == allocations_.end()) return kCudaErrorInvalidValue;
    allocations_.erase(found);
    std::free(pointer);
    return failure("cudaFree");
}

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
    if (hostAllocations_.count(host) == 0) return kCudaErrorInvalidValue;
    *device = host;
    return kCudaSuccess;
}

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
    const std::string name = "cudaMemcpyAsync" + std::to_string(kind);
    record(name, bytes);
    if (const int status = failure(name)) return status;
    const auto onDevice = [&](const void* pointer) {
        return inside(allocations_, pointer, bytes) || inside(hostAllocations_, pointer, bytes);
    };
    const bool deviceSource =
        kind == dnn::cuda::kCudaMemcpyDeviceToHost || kind == dnn::cuda::kCudaMemcpyDeviceToDevice;
    const bool deviceDestination =
        kind == dnn::cuda::kCudaMemcpyHostToDevice || kind == dnn::cuda::kCudaMemcpyDeviceToDevice;
    if (bytes == 0) return kCudaSuccess;
    if ((deviceSource && !onDevice(source)) || (deviceDestination && !onDevice(destination)))
        return kCudaErrorInvalidValue;
    std::memmove(destination, source, bytes);
    return kCudaSuccess;
}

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

int FakeCudaDevice::getLastError() { return kCudaSuccess; }

const char* FakeCudaDevice::errorString(int status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string& text = texts_[status];
    text = "fake runtime error " + std::to_string(status);
    return text.c_str();
}

const char* FakeCudaDevice::cudnnErrorString(int status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string& text = texts_[-1 - status];
    text = "fake cuDNN error " + std::to_string(status);
    return text.c_str();
}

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
    if (live_.erase(handle) == 0) return 1;
    return failure(name);
}

int FakeCudaDevice::cudnnCreateHandle(LibraryObject* handle) {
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
int FakeCudaDevice::cudnnSetTensor4dDescriptor(LibraryObject descriptor, int format, int dataType,
                                               int n, int c, int h, int w) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnSetTensor4dDescriptor", descriptor);
    if (live_.count(descriptor) == 0) return 1;
    tensors_[descriptor] = {format, dataType, n, c, h, w};
    return failure("cudnnSetTensor4dDescriptor");
}
int FakeCudaDevice::cudnnDestroyTensorDescriptor(LibraryObject descriptor) {
    {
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
        out == tensors_.end() || in->second[1] != out->second[1])
        return 1;
    const auto& d = in->second;
    const size_t count = size_t(d[2]) * d[3] * d[4] * d[5];
    const ActivationSetting a = setting->second;
    const auto apply = [&](float v) {
        float r = v;
        switch (a.mode) {
            case dnn::cuda::kCudnnActivationSigmoid:
                r = 1.0f / (1.0f + std::exp(-v));
                break;
            case dnn::cuda::kCudnnActivationRelu:
                r = v > 0.0f ? v : 0.0f;
                break;
            case dnn::cuda::kCudnnActivationTanh:
                r = std::tanh(v);
                break;
            case dnn::cuda::kCudnnActivationElu:
                r = v < 0.0f ? float(a.coefficient) * std::expm1(v) : v;
                break;
            default:
                break;
        }
        return *alpha * r;
    };
    for (size_t i = 0; i < count; ++i) {
        if (d[1] == 2) {
            uint16_t h = 0;
            std::memcpy(&h, static_cast<const uint16_t*>(x) + i, 2);
            float previous = util::halfToFloat(static_cast<uint16_t*>(y)[i]);
            float value = apply(util::halfToFloat(h));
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

// ---- the Reduce group's calls

namespace {

// An element of a float or half tensor as double, and back (rounded once).
double loadElement(const void* data, int dataType, size_t i) {
    if (dataType == 2) return util::halfToFloat(static_cast<const uint16_t*>(data)[i]);
    return static_cast<const float*>(data)[i];
}
void storeElement(void* data, int dataType, size_t i, double value) {
    const float f = static_cast<float>(value);
    if (dataType == 2)
        util::convertFloatToHalf(static_cast<uint16_t*>(data) + i, &f, 1);
    else
        static_cast<float*>(data)[i] = f;
}
size_t elementsOf(const std::array<int, 6>& d) { return size_t(d[2]) * d[3] * d[4] * d[5]; }
// The NCHW offset of (n, c, h, w) in d, each coordinate taken modulo an extent of 1.
size_t offsetOf(const std::array<int, 6>& d, const int (&at)[4]) {
    size_t offset = 0;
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
    if (live_.count(handle) == 0 || reductions_.count(reduce) == 0 || a == tensors_.end()) return 1;
    *bytes = elementsOf(a->second) * 4;
    return kCudaSuccess;
}
int FakeCudaDevice::cudnnReduceTensor(LibraryObject handle, LibraryObject reduce, void*, size_t,
                                      const float* alpha, LibraryObject aDescriptor, const void* a,
                                      const float* beta, LibraryObject cDescriptor, void* c) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnReduceTensor", reduce);
    if (const int status = failure("cudnnReduceTensor")) return status;
    const auto setting = reductions_.find(reduce);
    const auto in = tensors_.find(aDescriptor), out = tensors_.find(cDescriptor);
    if (live_.count(handle) == 0 || setting == reductions_.end() || in == tensors_.end() ||
        out == tensors_.end() || in->second[0] != 0 || out->second[0] != 0 ||
        in->second[1] != out->second[1])
        return 1;
    const std::array<int, 6>&ad = in->second, &cd = out->second;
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
                            return 1;
                    }
                }
    for (size_t o = 0; o < acc.size(); ++o) {
        double r = acc[o];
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
    if (live_.count(handle) == 0 || setting == opTensors_.end() || ad == tensors_.end() ||
        bd == tensors_.end() || cd == tensors_.end() || ad->second != cd->second ||
        bd->second != cd->second)
        return 1;
    const int dataType = cd->second[1];
    const size_t count = elementsOf(cd->second);
    for (size_t i = 0; i < count; ++i) {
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
    *dataType = found->second[1];
    *n = found->second[2];
    *c = found->second[3];
    *h = found->second[4];
    *w = found->second[5];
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
    tensors_[derived] = {0, 0, 1, x->second[3], 1, 1};
    return kCudaSuccess;
}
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
        xd->second != yd->second || xd->second[0] != 0 || pd->second[3] != xd->second[3])
        return 1;
    const std::array<int, 6>& d = xd->second;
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
    tensors_[scaleBias] = tensors_[meanVar] = {0, 0, 1, x->second[3], 1, 1};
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
    *bytes = size_t(x->second[3]) * 4;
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
    *bytes = size_t(x->second[3]) * 4;
    return kCudaSuccess;
}
int FakeCudaDevice::cudnnNormalizationForwardTraining(
    LibraryObject handle, const float* alpha, const float* beta, LibraryObject xDescriptor,
    const void* x, LibraryObject scaleBias, const void* scale, const void* bias, LibraryObject,
    double epsilon, LibraryObject yDescriptor, void* y, void*, size_t, void*, size_t) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cudnnNormalizationForwardTraining", xDescriptor);
    if (const int status = failure("cudnnNormalizationForwardTraining")) return status;
    const auto xd = tensors_.find(xDescriptor), yd = tensors_.find(yDescriptor),
               pd = tensors_.find(scaleBias);
    if (live_.count(handle) == 0 || xd == tensors_.end() || yd == tensors_.end() ||
        pd == tensors_.end() || pd->second[3] != xd->second[3] ||
        !std::equal(xd->second.begin() + 1, xd->second.end(), yd->second.begin() + 1))
        return 1;
    const std::array<int, 6>&dx = xd->second, &dy = yd->second;
    const size_t N = size_t(dx[2]), C = size_t(dx[3]), H = size_t(dx[4]), W = size_t(dx[5]);
    const float* gamma = static_cast<const float*>(scale);
    const float* betaValues = static_cast<const float*>(bias);
    for (size_t c = 0; c < C; ++c) {
        double sum = 0, squares = 0;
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

}  // namespace nodra::test
