// The CUDA device-API fake of fake_cuda_device.h.
#include "support/fake_cuda_device.h"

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

double element(int type, const void* base, int64_t index) {
    if (type == kCudaR16F) return util::halfToFloat(static_cast<const uint16_t*>(base)[index]);
    return static_cast<const float*>(base)[index];
}

void store(int type, void* base, int64_t index, double value) {
    const float rounded = float(value);
    if (type == kCudaR16F)
        util::convertFloatToHalf(static_cast<uint16_t*>(base) + index, &rounded, 1);
    else
        static_cast<float*>(base)[index] = rounded;
}

double scalar(bool half, const void* value) {
    return half ? util::halfToFloat(*static_cast<const uint16_t*>(value))
                : *static_cast<const float*>(value);
}

size_t elementBytes(int type) { return type == kCudaR16F ? 2 : 4; }

const void* advance(const void* base, int type, int64_t elements) {
    return static_cast<const char*>(base) + elements * int64_t(elementBytes(type));
}

}  // namespace

void FakeCudaDevice::product(int type, int transA, int transB, int m, int n, int k, double alpha,
                             const void* a, int64_t lda, const void* b, int64_t ldb, double beta,
                             const void* cIn, void* c, int64_t ldc, const void* bias) {
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < m; ++i) {
            double sum = 0;
            for (int l = 0; l < k; ++l) {
                const double u =
                    element(type, a, transA ? l + int64_t(i) * lda : i + int64_t(l) * lda);
                const double v =
                    element(type, b, transB ? j + int64_t(l) * ldb : l + int64_t(j) * ldb);
                sum += u * v;
            }
            double value = alpha * sum;
            if (beta != 0) value += beta * element(type, cIn, i + int64_t(j) * ldc);
            if (bias != nullptr) value += element(type, bias, i);
            store(type, c, i + int64_t(j) * ldc, value);
        }
    }
}

void FakeCudaDevice::recordGemm(const std::string& name, LibraryObject handle) {
    record(name, handle);
    const auto mode = mathModes_.find(handle);
    gemmMathModes_.push_back(mode == mathModes_.end() ? 0 : mode->second);
}

int FakeCudaDevice::cublasSetMathMode(LibraryObject handle, int mode) {
    const std::lock_guard<std::mutex> lock(mutex_);
    record("cublasSetMathMode", handle);
    if (const int status = failure("cublasSetMathMode")) return status;
    if (live_.count(handle) == 0) return kCublasStatusNotInitialized;
    mathModes_[handle] = mode;
    return 0;
}

int FakeCudaDevice::cublasGemm(LibraryObject handle, bool half, int transA, int transB, int m,
                               int n, int k, const void* alpha, const void* a, int lda,
                               const void* b, int ldb, const void* beta, void* c, int ldc) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = half ? "cublasHgemm" : "cublasSgemm";
    recordGemm(name, handle);
    if (const int status = failure(name)) return status;
    if (live_.count(handle) == 0) return kCublasStatusNotInitialized;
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
    if (live_.count(handle) == 0 || matmuls_.count(descriptor) == 0 || layouts_.count(a) == 0 ||
        layouts_.count(b) == 0 || layouts_.count(c) == 0 || layouts_.count(d) == 0 ||
        preferenceIndex_.count(preference) == 0 || requested < 1)
        return kCublasStatusInvalidValue;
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
    lastMatmul_ = s;
    const LayoutSetting &A = la->second, &B = lb->second, &C = lc->second, &D = ld->second;
    const uint64_t m = D.rows, n = D.cols;
    const uint64_t k = s.transA ? A.rows : A.cols;
    if ((s.transA ? A.cols : A.rows) != m || (s.transB ? B.rows : B.cols) != n ||
        (s.transB ? B.cols : B.rows) != k || C.rows != m || C.cols != n || A.type != D.type ||
        B.type != D.type || C.type != D.type)
        return kCublasStatusInvalidValue;
    const bool bias = s.epilogue == dnn::cuda::kCublasLtEpilogueBias;
    if (bias && s.bias == nullptr) return kCublasStatusInvalidValue;
    const int type = D.type;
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
