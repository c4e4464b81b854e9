// A test double of the CUDA plug-in's device API: devices of configurable
// properties, device memory in host memory (tracked allocations), library objects
// as numbered ids, and per-call failures. Every library call is recorded with the
// device current at the time (a copy is recorded as "cudaMemcpyAsync<kind>", for
// example "cudaMemcpyAsync1" host to device), so tests can check the order of the calls, the
// device they ran on and that nothing is left behind.
//
// Usage:
//   FakeCudaDevice fake;
//   fake.addDevice(FakeCudaDevice::device("Example GPU", 8, 6));
//   fake.failCall("cublasCreate", 3);        // every later call answers 3
//   CudaResource registry(fake);
//   EXPECT_EQ(fake.liveObjects(), 0u);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dnn/cuda/device/device_api.h"

namespace nodra::test {

class FakeCudaDevice : public dnn::cuda::DeviceApi {
public:
    // One library or runtime call: its name (the library's function name without
    // the version suffix: "cudnnCreate", "cublasLtDestroy", "cudaSetDevice"), the
    // device current when it was made and the object it made or took (0 for none).
    struct Call {
        std::string name;
        int device;
        dnn::cuda::LibraryObject object;
    };

    // Properties of a device of that name and capability: UUID bytes 0x10 to 0x1f,
    // warp 32, discrete, can map host memory.
    static dnn::cuda::DeviceProperties device(const std::string& name, int major, int minor);

    void addDevice(const dnn::cuda::DeviceProperties& properties);
    // Makes every later call of `name` answer `status` (0 clears it). The names are
    // those of Call, plus "cudaGetDeviceCount" and "cudaGetDeviceProperties".
    void failCall(const std::string& name, int status);
    // cudaGetDeviceProperties of that device answers `status`.
    void failProperties(int device, int status);
    // Asked for the status of a call that failCall has not set (0: it succeeds).
    void setFailureSource(std::function<int(const std::string& name)> source);

    std::vector<Call> calls() const;
    // The names of the recorded calls that start with `prefix`, in order.
    std::vector<std::string> callNames(const std::string& prefix) const;
    void clearCalls();
    // Library objects made and not destroyed, and allocations (device and pinned
    // host) not freed.
    size_t liveObjects() const;
    size_t liveAllocations() const;
    // Whether `pointer` lies in a live pinned host allocation.
    bool isHostMemory(const void* pointer) const;
    int currentDevice() const;
    unsigned deviceFlags(int device) const;

    // ---- DeviceApi
    int getDeviceCount(int* count) override;
    int getDeviceProperties(dnn::cuda::DeviceProperties* properties, int device) override;
    int setDevice(int device) override;
    int getDevice(int* device) override;
    int getDeviceFlags(unsigned* flags) override;
    int setDeviceFlags(unsigned flags) override;
    int malloc(void** pointer, size_t bytes) override;
    int free(void* pointer) override;
    int hostAlloc(void** pointer, size_t bytes, unsigned flags) override;
    int hostGetDevicePointer(void** device, void* host, unsigned flags) override;
    int freeHost(void* pointer) override;
    int memcpyAsync(void* destination, const void* source, size_t bytes, int kind) override;
    int streamSynchronize() override;
    int deviceSynchronize() override;
    int getLastError() override;
    const char* errorString(int status) override;
    int cudnnCreateHandle(dnn::cuda::LibraryObject* handle) override;
    int cudnnDestroyHandle(dnn::cuda::LibraryObject handle) override;
    const char* cudnnErrorString(int status) override;
    int cudnnCreateTensorDescriptor(dnn::cuda::LibraryObject* descriptor) override;
    int cudnnSetTensor4dDescriptor(dnn::cuda::LibraryObject descriptor, int format, int dataType,
                                   int n, int c, int h, int w) override;
    int cudnnDestroyTensorDescriptor(dnn::cuda::LibraryObject descriptor) override;
    int cudnnCreateActivationDescriptor(dnn::cuda::LibraryObject* descriptor) override;
    int cudnnSetActivationDescriptor(dnn::cuda::LibraryObject descriptor, int mode,
                                     int nanPropagation, double coefficient) override;
    int cudnnGetActivationDescriptor(dnn::cuda::LibraryObject descriptor, int* mode,
                                     int* nanPropagation, double* coefficient) override;
    int cudnnDestroyActivationDescriptor(dnn::cuda::LibraryObject descriptor) override;
    // Computes the activation of the recorded descriptors on host memory, in float or
    // half by the x descriptor's data type, over its n * c * h * w elements.
    int cudnnActivationForward(dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject activation,
                               const float* alpha, dnn::cuda::LibraryObject xDescriptor,
                               const void* x, const float* beta,
                               dnn::cuda::LibraryObject yDescriptor, void* y) override;
    int cublasCreateHandle(dnn::cuda::LibraryObject* handle) override;
    int cublasDestroyHandle(dnn::cuda::LibraryObject handle) override;
    int cublasLtCreateHandle(dnn::cuda::LibraryObject* handle) override;
    int cublasLtDestroyHandle(dnn::cuda::LibraryObject handle) override;

    // ---- cuBLAS and cuBLASLt products, computed in double on host memory from the
    // recorded arguments (half operands widened, the result narrowed once); the
    // cuBLAS calls are recorded as "cublasSgemm", "cublasHgemmStridedBatched" and so
    // on, each with the math mode in force (gemmMathModes).
    int cublasSetMathMode(dnn::cuda::LibraryObject handle, int mode) override;
    int cublasGemm(dnn::cuda::LibraryObject handle, bool half, int transA, int transB, int m, int n,
                   int k, const void* alpha, const void* a, int lda, const void* b, int ldb,
                   const void* beta, void* c, int ldc) override;
    int cublasGemmStridedBatched(dnn::cuda::LibraryObject handle, bool half, int transA, int transB,
                                 int m, int n, int k, const void* alpha, const void* a, int lda,
                                 int64_t strideA, const void* b, int ldb, int64_t strideB,
                                 const void* beta, void* c, int ldc, int64_t strideC,
                                 int batchCount) override;
    int cublasGemmBatched(dnn::cuda::LibraryObject handle, bool half, int transA, int transB, int m,
                          int n, int k, const void* alpha, const void* const* a, int lda,
                          const void* const* b, int ldb, const void* beta, void* const* c, int ldc,
                          int batchCount) override;
    int cublasLtMatmulDescCreate(dnn::cuda::LibraryObject* descriptor, int computeType,
                                 int scaleType) override;
    int cublasLtMatmulDescSetAttribute(dnn::cuda::LibraryObject descriptor, int attribute,
                                       const void* value, size_t bytes) override;
    int cublasLtMatmulDescDestroy(dnn::cuda::LibraryObject descriptor) override;
    int cublasLtMatrixLayoutCreate(dnn::cuda::LibraryObject* layout, int dataType, uint64_t rows,
                                   uint64_t cols, int64_t ld) override;
    int cublasLtMatrixLayoutSetAttribute(dnn::cuda::LibraryObject layout, int attribute,
                                         const void* value, size_t bytes) override;
    int cublasLtMatrixLayoutGetAttribute(dnn::cuda::LibraryObject layout, int attribute,
                                         void* value, size_t bytes, size_t* written) override;
    int cublasLtMatrixLayoutDestroy(dnn::cuda::LibraryObject layout) override;
    int cublasLtMatmulPreferenceCreate(dnn::cuda::LibraryObject* preference) override;
    int cublasLtMatmulPreferenceSetAttribute(dnn::cuda::LibraryObject preference, int attribute,
                                             const void* value, size_t bytes) override;
    int cublasLtMatmulPreferenceDestroy(dnn::cuda::LibraryObject preference) override;
    // One result (workspace heuristicWorkspace()) unless the call is set to fail.
    int cublasLtMatmulAlgoGetHeuristic(dnn::cuda::LibraryObject handle,
                                       dnn::cuda::LibraryObject descriptor,
                                       dnn::cuda::LibraryObject a, dnn::cuda::LibraryObject b,
                                       dnn::cuda::LibraryObject c, dnn::cuda::LibraryObject d,
                                       dnn::cuda::LibraryObject preference, int requested,
                                       dnn::cuda::MatmulHeuristic* results, int* returned) override;
    int cublasLtMatmul(dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject descriptor,
                       const float* alpha, const void* a, dnn::cuda::LibraryObject aLayout,
                       const void* b, dnn::cuda::LibraryObject bLayout, const float* beta,
                       const void* c, dnn::cuda::LibraryObject cLayout, void* d,
                       dnn::cuda::LibraryObject dLayout,
                       const dnn::cuda::MatmulAlgorithm* algorithm, void* workspace,
                       size_t workspaceBytes) override;

    // The math mode in force at each cuBLAS product, in order.
    std::vector<int> gemmMathModes() const;
    // The settings of a cuBLASLt matmul descriptor and of each preference.
    struct MatmulSetting {
        int computeType = 0, scaleType = 0, transA = 0, transB = 0, epilogue = 1;
        const void* bias = nullptr;
    };
    struct PreferenceSetting {
        uint64_t maxWorkspace = 0;
        uint32_t reductionMask = 0;
    };
    // Of the last cublasLtMatmul call: its descriptor's settings, and the preferences
    // made so far.
    MatmulSetting lastMatmul() const;
    std::vector<PreferenceSetting> preferences() const;
    static constexpr size_t kHeuristicWorkspace = 1024;

private:
    struct LayoutSetting {
        int type = 0;
        uint64_t rows = 0, cols = 0;
        int64_t ld = 0;
        int32_t batchCount = 1;
        int64_t batchStride = 0;
    };
    // One column-major product C = alpha * op(A) * op(B) + beta * C of elements of
    // `type` (kCudaR32F or kCudaR16F), bias (null: none) added per row of C.
    static void product(int type, int transA, int transB, int m, int n, int k, double alpha,
                        const void* a, int64_t lda, const void* b, int64_t ldb, double beta,
                        const void* cIn, void* c, int64_t ldc, const void* bias);
    void recordGemm(const std::string& name, dnn::cuda::LibraryObject handle);

    int failure(const std::string& name) const;
    void record(const std::string& name, dnn::cuda::LibraryObject object);
    int create(const std::string& name, dnn::cuda::LibraryObject* handle);
    int destroy(const std::string& name, dnn::cuda::LibraryObject handle);

    mutable std::mutex mutex_;
    std::vector<dnn::cuda::DeviceProperties> devices_;
    std::map<int, unsigned> deviceFlags_;
    std::map<int, int> propertyFailures_;
    std::map<std::string, int> failures_;
    std::function<int(const std::string&)> failureSource_;
    std::vector<Call> calls_;
    std::map<dnn::cuda::LibraryObject, std::string> live_;  // object -> kind
    std::map<void*, size_t> allocations_;
    std::map<void*, size_t> hostAllocations_;
    dnn::cuda::LibraryObject nextObject_ = 0x1000;
    int current_ = 0;
    std::map<int, std::string> texts_;
    // The settings of tensor descriptors (format, data type, n, c, h, w) and of
    // activation descriptors.
    std::map<dnn::cuda::LibraryObject, std::array<int, 6>> tensors_;
    struct ActivationSetting {
        int mode, nanPropagation;
        double coefficient;
    };
    std::map<dnn::cuda::LibraryObject, ActivationSetting> activations_;
    std::map<dnn::cuda::LibraryObject, int> mathModes_;
    std::vector<int> gemmMathModes_;
    std::map<dnn::cuda::LibraryObject, MatmulSetting> matmuls_;
    std::map<dnn::cuda::LibraryObject, LayoutSetting> layouts_;
    std::map<dnn::cuda::LibraryObject, size_t> preferenceIndex_;  // into preferenceLog_
    std::vector<PreferenceSetting> preferenceLog_;
    MatmulSetting lastMatmul_;
};

}  // namespace nodra::test
