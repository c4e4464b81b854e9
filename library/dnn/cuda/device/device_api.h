// Every call the CUDA plug-in makes into the CUDA runtime, cuDNN and cuBLAS(Lt), as
// one interface: statuses are plain integers with the libraries' own values,
// device properties and descriptors are plain records, library objects are opaque
// ids. device/cuda_device_api.cpp alone includes the libraries' headers and
// implements it on them; the test fake (tests/support/fake_cuda_device.h) implements
// it on host memory. The plug-in reaches the implementation it was linked with
// through pluginDeviceApi().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nodra::dnn::cuda {

// Runtime statuses (cudaError_t) the plug-in names.
constexpr int kCudaSuccess = 0;
constexpr int kCudaErrorInvalidValue = 1;
constexpr int kCudaErrorMemoryAllocation = 2;
constexpr int kCudaErrorInsufficientDriver = 35;
constexpr int kCudaErrorInvalidDevice = 101;
constexpr int kCudaErrorNoDevice = 100;
constexpr int kCudaErrorLaunchFailure = 719;
// cudaDeviceMapHost, the device flag of host-mapped memory.
constexpr unsigned kCudaDeviceMapHost = 8;
// cudaHostAllocMapped, the allocation flag of pinned host memory the device can map.
constexpr unsigned kCudaHostAllocMapped = 2;
// cudaMemcpyKind.
constexpr int kCudaMemcpyHostToDevice = 1;
constexpr int kCudaMemcpyDeviceToHost = 2;
constexpr int kCudaMemcpyDeviceToDevice = 3;

// cuDNN 9 numbers its statuses differently from earlier versions: the plug-in tests
// only for success and otherwise compares names (cudnnErrorName).
constexpr int kCudnnStatusSuccess = 0;
// cudnnActivationMode_t and cudnnNanPropagation_t.
constexpr int kCudnnActivationSigmoid = 0;
constexpr int kCudnnActivationRelu = 1;
constexpr int kCudnnActivationTanh = 2;
constexpr int kCudnnActivationElu = 4;
constexpr int kCudnnNotPropagateNan = 0;
// cuBLAS and cuBLASLt statuses (cublasStatus_t).
constexpr int kCublasStatusSuccess = 0;
constexpr int kCublasStatusNotInitialized = 1;
constexpr int kCublasStatusAllocFailed = 3;
constexpr int kCublasStatusInvalidValue = 7;
// cublasOperation_t and cublasMath_t.
constexpr int kCublasOpN = 0;
constexpr int kCublasOpT = 1;
constexpr int kCublasDefaultMath = 0;
constexpr int kCublasPedanticMath = 2;
// cudaDataType_t and cublasComputeType_t of the products.
constexpr int kCudaR32F = 0;
constexpr int kCudaR16F = 2;
constexpr int kCublasCompute32F = 68;
// cublasLtMatmulDescAttributes_t, cublasLtEpilogue_t, cublasLtMatrixLayoutAttribute_t
// and cublasLtMatmulPreferenceAttributes_t the plug-in sets.
constexpr int kCublasLtMatmulDescTransA = 3;
constexpr int kCublasLtMatmulDescTransB = 4;
constexpr int kCublasLtMatmulDescEpilogue = 7;
constexpr int kCublasLtMatmulDescBiasPointer = 8;
constexpr int kCublasLtEpilogueDefault = 1;
constexpr int kCublasLtEpilogueBias = 4;
constexpr int kCublasLtMatrixLayoutType = 0;
constexpr int kCublasLtMatrixLayoutRows = 2;
constexpr int kCublasLtMatrixLayoutCols = 3;
constexpr int kCublasLtMatrixLayoutLd = 4;
constexpr int kCublasLtMatrixLayoutBatchCount = 5;
constexpr int kCublasLtMatrixLayoutStridedBatchOffset = 6;
constexpr int kCublasLtPreferenceMaxWorkspaceBytes = 1;
constexpr int kCublasLtPreferenceReductionSchemeMask = 3;

// cublasLtMatmulAlgo_t: an opaque record of eight 64-bit words.
struct MatmulAlgorithm {
    uint64_t data[8] = {};
};
// The fields of cublasLtMatmulHeuristicResult_t the plug-in reads.
struct MatmulHeuristic {
    MatmulAlgorithm algorithm;
    size_t workspaceSize = 0;
    int state = 0;
};

// The fields of cudaDeviceProp the plug-in reads.
struct DeviceProperties {
    std::string name;
    uint8_t uuid[16] = {};
    int major = 0;
    int minor = 0;
    int warpSize = 0;
    int multiProcessorCount = 0;
    size_t totalGlobalMem = 0;
    bool integrated = false;
    bool canMapHostMemory = false;
};

// cudnnHandle_t, cublasHandle_t, cublasLtHandle_t and later descriptors: the
// object's address as a number, 0 for none.
using LibraryObject = uint64_t;

class DeviceApi {
public:
    virtual ~DeviceApi() = default;

    // ---- runtime
    virtual int getDeviceCount(int* count) = 0;
    virtual int getDeviceProperties(DeviceProperties* properties, int device) = 0;
    virtual int setDevice(int device) = 0;
    virtual int getDevice(int* device) = 0;
    virtual int getDeviceFlags(unsigned* flags) = 0;
    virtual int setDeviceFlags(unsigned flags) = 0;
    virtual int malloc(void** pointer, size_t bytes) = 0;
    virtual int free(void* pointer) = 0;
    // cudaHostAlloc, cudaHostGetDevicePointer and cudaFreeHost: pinned host memory
    // and its device alias.
    virtual int hostAlloc(void** pointer, size_t bytes, unsigned flags) = 0;
    virtual int hostGetDevicePointer(void** device, void* host, unsigned flags) = 0;
    virtual int freeHost(void* pointer) = 0;
    // cudaMemcpyAsync of `bytes` bytes on the default stream (kind: cudaMemcpyKind).
    virtual int memcpyAsync(void* destination, const void* source, size_t bytes, int kind) = 0;
    // cudaStreamSynchronize of the default stream, and cudaDeviceSynchronize.
    virtual int streamSynchronize() = 0;
    virtual int deviceSynchronize() = 0;
    // The calling thread's error state, reset to success.
    virtual int getLastError() = 0;
    // cudaGetErrorString: the runtime's text of a status.
    virtual const char* errorString(int status) = 0;

    // ---- cuDNN
    virtual int cudnnCreateHandle(LibraryObject* handle) = 0;
    virtual int cudnnDestroyHandle(LibraryObject handle) = 0;
    // cudnnGetErrorString.
    virtual const char* cudnnErrorString(int status) = 0;
    // Tensor descriptors of four dims: format (cudnnTensorFormat_t: NCHW 0, NHWC 1) and
    // data type (cudnnDataType_t: FLOAT 0, HALF 2).
    virtual int cudnnCreateTensorDescriptor(LibraryObject* descriptor) = 0;
    virtual int cudnnSetTensor4dDescriptor(LibraryObject descriptor, int format, int dataType,
                                           int n, int c, int h, int w) = 0;
    virtual int cudnnDestroyTensorDescriptor(LibraryObject descriptor) = 0;
    // Activation descriptors: mode (cudnnActivationMode_t), NaN propagation
    // (cudnnNanPropagation_t) and the coefficient.
    virtual int cudnnCreateActivationDescriptor(LibraryObject* descriptor) = 0;
    virtual int cudnnSetActivationDescriptor(LibraryObject descriptor, int mode, int nanPropagation,
                                             double coefficient) = 0;
    virtual int cudnnGetActivationDescriptor(LibraryObject descriptor, int* mode,
                                             int* nanPropagation, double* coefficient) = 0;
    virtual int cudnnDestroyActivationDescriptor(LibraryObject descriptor) = 0;
    // y = alpha * activation(x) + beta * y on the default stream (float scaling factors).
    virtual int cudnnActivationForward(LibraryObject handle, LibraryObject activation,
                                       const float* alpha, LibraryObject xDescriptor, const void* x,
                                       const float* beta, LibraryObject yDescriptor, void* y) = 0;

    // ---- cuBLAS and cuBLASLt
    virtual int cublasCreateHandle(LibraryObject* handle) = 0;
    virtual int cublasDestroyHandle(LibraryObject handle) = 0;
    virtual int cublasLtCreateHandle(LibraryObject* handle) = 0;
    virtual int cublasLtDestroyHandle(LibraryObject handle) = 0;

    // ---- cuBLAS products (column-major, the library's argument order). `half` picks
    // cublasHgemm* (alpha and beta point to __half bit patterns, the matrices hold
    // __half) over cublasSgemm* (float). Batched: the three arrays are device arrays
    // of batchCount matrix addresses each.
    virtual int cublasSetMathMode(LibraryObject handle, int mode) = 0;
    virtual int cublasGemm(LibraryObject handle, bool half, int transA, int transB, int m, int n,
                           int k, const void* alpha, const void* a, int lda, const void* b, int ldb,
                           const void* beta, void* c, int ldc) = 0;
    virtual int cublasGemmStridedBatched(LibraryObject handle, bool half, int transA, int transB,
                                         int m, int n, int k, const void* alpha, const void* a,
                                         int lda, int64_t strideA, const void* b, int ldb,
                                         int64_t strideB, const void* beta, void* c, int ldc,
                                         int64_t strideC, int batchCount) = 0;
    virtual int cublasGemmBatched(LibraryObject handle, bool half, int transA, int transB, int m,
                                  int n, int k, const void* alpha, const void* const* a, int lda,
                                  const void* const* b, int ldb, const void* beta, void* const* c,
                                  int ldc, int batchCount) = 0;

    // ---- cuBLASLt matmul: descriptors, layouts, preferences (attributes as raw bytes
    // of the library's attribute values), the heuristic and the product
    // D = alpha * op(A) * op(B) + beta * C (+ epilogue), scale type float.
    virtual int cublasLtMatmulDescCreate(LibraryObject* descriptor, int computeType,
                                         int scaleType) = 0;
    virtual int cublasLtMatmulDescSetAttribute(LibraryObject descriptor, int attribute,
                                               const void* value, size_t bytes) = 0;
    virtual int cublasLtMatmulDescDestroy(LibraryObject descriptor) = 0;
    virtual int cublasLtMatrixLayoutCreate(LibraryObject* layout, int dataType, uint64_t rows,
                                           uint64_t cols, int64_t ld) = 0;
    virtual int cublasLtMatrixLayoutSetAttribute(LibraryObject layout, int attribute,
                                                 const void* value, size_t bytes) = 0;
    virtual int cublasLtMatrixLayoutGetAttribute(LibraryObject layout, int attribute, void* value,
                                                 size_t bytes, size_t* written) = 0;
    virtual int cublasLtMatrixLayoutDestroy(LibraryObject layout) = 0;
    virtual int cublasLtMatmulPreferenceCreate(LibraryObject* preference) = 0;
    virtual int cublasLtMatmulPreferenceSetAttribute(LibraryObject preference, int attribute,
                                                     const void* value, size_t bytes) = 0;
    virtual int cublasLtMatmulPreferenceDestroy(LibraryObject preference) = 0;
    // Up to `requested` results into `results`; their number into *returned.
    virtual int cublasLtMatmulAlgoGetHeuristic(LibraryObject handle, LibraryObject descriptor,
                                               LibraryObject a, LibraryObject b, LibraryObject c,
                                               LibraryObject d, LibraryObject preference,
                                               int requested, MatmulHeuristic* results,
                                               int* returned) = 0;
    // algorithm null: the library chooses.
    virtual int cublasLtMatmul(LibraryObject handle, LibraryObject descriptor, const float* alpha,
                               const void* a, LibraryObject aLayout, const void* b,
                               LibraryObject bLayout, const float* beta, const void* c,
                               LibraryObject cLayout, void* d, LibraryObject dLayout,
                               const MatmulAlgorithm* algorithm, void* workspace,
                               size_t workspaceBytes) = 0;
};

// The implementation on the CUDA libraries (device/cuda_device_api.cpp).
DeviceApi& cudaDeviceApi();

// The implementation the plug-in runs on: the CUDA libraries in libnodra_cuda.so
// (device/real_device.cpp), the test fake in the host-emulation variant.
DeviceApi& pluginDeviceApi();

}  // namespace nodra::dnn::cuda
