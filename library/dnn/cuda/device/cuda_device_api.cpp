// The device API on the CUDA runtime, cuDNN, cuBLAS and cuBLASLt: the only file of
// the plug-in that includes their headers. Each call forwards its arguments and
// returns the library's status unchanged.
#include <cublasLt.h>
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cudnn.h>

#include <cstring>
#include <vector>

#include "dnn/cuda/device/device_api.h"

namespace nodra::dnn::cuda {
namespace {

static_assert(kCudaSuccess == cudaSuccess && kCudaErrorInvalidValue == cudaErrorInvalidValue &&
              kCudaErrorMemoryAllocation == cudaErrorMemoryAllocation &&
              kCudaErrorInsufficientDriver == cudaErrorInsufficientDriver &&
              kCudaErrorInvalidDevice == cudaErrorInvalidDevice &&
              kCudaErrorNoDevice == cudaErrorNoDevice &&
              kCudaErrorLaunchFailure == cudaErrorLaunchFailure);
static_assert(kCudaDeviceMapHost == cudaDeviceMapHost &&
              kCudaHostAllocMapped == cudaHostAllocMapped);
static_assert(kCudaMemcpyHostToDevice == cudaMemcpyHostToDevice &&
              kCudaMemcpyDeviceToHost == cudaMemcpyDeviceToHost &&
              kCudaMemcpyDeviceToDevice == cudaMemcpyDeviceToDevice);
static_assert(kCudnnStatusSuccess == CUDNN_STATUS_SUCCESS);
static_assert(kCublasStatusSuccess == CUBLAS_STATUS_SUCCESS &&
              kCublasStatusNotInitialized == CUBLAS_STATUS_NOT_INITIALIZED &&
              kCublasStatusAllocFailed == CUBLAS_STATUS_ALLOC_FAILED);
static_assert(kCublasStatusInvalidValue == CUBLAS_STATUS_INVALID_VALUE);
static_assert(kCublasOpN == CUBLAS_OP_N && kCublasOpT == CUBLAS_OP_T &&
              kCublasDefaultMath == CUBLAS_DEFAULT_MATH &&
              kCublasPedanticMath == CUBLAS_PEDANTIC_MATH);
static_assert(kCudaR32F == CUDA_R_32F && kCudaR16F == CUDA_R_16F &&
              kCublasCompute32F == CUBLAS_COMPUTE_32F);
static_assert(kCublasLtMatmulDescTransA == CUBLASLT_MATMUL_DESC_TRANSA &&
              kCublasLtMatmulDescTransB == CUBLASLT_MATMUL_DESC_TRANSB &&
              kCublasLtMatmulDescEpilogue == CUBLASLT_MATMUL_DESC_EPILOGUE &&
              kCublasLtMatmulDescBiasPointer == CUBLASLT_MATMUL_DESC_BIAS_POINTER &&
              kCublasLtEpilogueDefault == CUBLASLT_EPILOGUE_DEFAULT &&
              kCublasLtEpilogueBias == CUBLASLT_EPILOGUE_BIAS);
static_assert(kCublasLtMatrixLayoutType == CUBLASLT_MATRIX_LAYOUT_TYPE &&
              kCublasLtMatrixLayoutRows == CUBLASLT_MATRIX_LAYOUT_ROWS &&
              kCublasLtMatrixLayoutCols == CUBLASLT_MATRIX_LAYOUT_COLS &&
              kCublasLtMatrixLayoutLd == CUBLASLT_MATRIX_LAYOUT_LD &&
              kCublasLtMatrixLayoutBatchCount == CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT &&
              kCublasLtMatrixLayoutStridedBatchOffset ==
                  CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET);
static_assert(kCublasLtPreferenceMaxWorkspaceBytes == CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES &&
              kCublasLtPreferenceReductionSchemeMask == CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK);
static_assert(sizeof(MatmulAlgorithm) == sizeof(cublasLtMatmulAlgo_t));
static_assert(sizeof(LibraryObject) >= sizeof(void*));

template <typename Handle>
LibraryObject toObject(Handle handle) {
    return reinterpret_cast<LibraryObject>(handle);
}
template <typename Handle>
Handle fromObject(LibraryObject object) {
    return reinterpret_cast<Handle>(object);
}
// A library object made by `create`: the object on success (every library's success
// status is 0), 0 otherwise.
template <typename Handle, typename Status>
int makeObject(Status (*create)(Handle*), LibraryObject* object) {
    Handle made = nullptr;
    const Status status = create(&made);
    *object = status == 0 ? toObject(made) : 0;
    return status;
}

class CudaDeviceApi final : public DeviceApi {
public:
    int getDeviceCount(int* count) override { return cudaGetDeviceCount(count); }
    int getDeviceProperties(DeviceProperties* properties, int device) override {
        cudaDeviceProp prop{};
        const cudaError_t status = cudaGetDeviceProperties(&prop, device);
        if (status != cudaSuccess) return status;
        properties->name = prop.name;
        std::memcpy(properties->uuid, prop.uuid.bytes, sizeof properties->uuid);
        properties->major = prop.major;
        properties->minor = prop.minor;
        properties->warpSize = prop.warpSize;
        properties->multiProcessorCount = prop.multiProcessorCount;
        properties->totalGlobalMem = prop.totalGlobalMem;
        properties->integrated = prop.integrated != 0;
        properties->canMapHostMemory = prop.canMapHostMemory != 0;
        return status;
    }
    int setDevice(int device) override { return cudaSetDevice(device); }
    int getDevice(int* device) override { return cudaGetDevice(device); }
    int getDeviceFlags(unsigned* flags) override { return cudaGetDeviceFlags(flags); }
    int setDeviceFlags(unsigned flags) override { return cudaSetDeviceFlags(flags); }
    int malloc(void** pointer, size_t bytes) override { return cudaMalloc(pointer, bytes); }
    int free(void* pointer) override { return cudaFree(pointer); }
    int hostAlloc(void** pointer, size_t bytes, unsigned flags) override {
        return cudaHostAlloc(pointer, bytes, flags);
    }
    int hostGetDevicePointer(void** device, void* host, unsigned flags) override {
        return cudaHostGetDevicePointer(device, host, flags);
    }
    int freeHost(void* pointer) override { return cudaFreeHost(pointer); }
    int memcpyAsync(void* destination, const void* source, size_t bytes, int kind) override {
        return cudaMemcpyAsync(destination, source, bytes, static_cast<cudaMemcpyKind>(kind), 0);
    }
    int streamSynchronize() override { return cudaStreamSynchronize(0); }
    int deviceSynchronize() override { return cudaDeviceSynchronize(); }
    int getLastError() override { return cudaGetLastError(); }
    const char* errorString(int status) override {
        return cudaGetErrorString(static_cast<cudaError_t>(status));
    }

    int cudnnCreateHandle(LibraryObject* handle) override {
        return makeObject(::cudnnCreate, handle);
    }
    int cudnnDestroyHandle(LibraryObject handle) override {
        return ::cudnnDestroy(fromObject<cudnnHandle_t>(handle));
    }
    const char* cudnnErrorString(int status) override {
        return cudnnGetErrorString(static_cast<cudnnStatus_t>(status));
    }
    int cudnnCreateTensorDescriptor(LibraryObject* descriptor) override {
        return makeObject(::cudnnCreateTensorDescriptor, descriptor);
    }
    int cudnnSetTensor4dDescriptor(LibraryObject descriptor, int format, int dataType, int n, int c,
                                   int h, int w) override {
        return ::cudnnSetTensor4dDescriptor(fromObject<cudnnTensorDescriptor_t>(descriptor),
                                            static_cast<cudnnTensorFormat_t>(format),
                                            static_cast<cudnnDataType_t>(dataType), n, c, h, w);
    }
    int cudnnDestroyTensorDescriptor(LibraryObject descriptor) override {
        return ::cudnnDestroyTensorDescriptor(fromObject<cudnnTensorDescriptor_t>(descriptor));
    }
    int cudnnCreateActivationDescriptor(LibraryObject* descriptor) override {
        return makeObject(::cudnnCreateActivationDescriptor, descriptor);
    }
    int cudnnSetActivationDescriptor(LibraryObject descriptor, int mode, int nanPropagation,
                                     double coefficient) override {
        return ::cudnnSetActivationDescriptor(fromObject<cudnnActivationDescriptor_t>(descriptor),
                                              static_cast<cudnnActivationMode_t>(mode),
                                              static_cast<cudnnNanPropagation_t>(nanPropagation),
                                              coefficient);
    }
    int cudnnGetActivationDescriptor(LibraryObject descriptor, int* mode, int* nanPropagation,
                                     double* coefficient) override {
        cudnnActivationMode_t m{};
        cudnnNanPropagation_t p{};
        const cudnnStatus_t status = ::cudnnGetActivationDescriptor(
            fromObject<cudnnActivationDescriptor_t>(descriptor), &m, &p, coefficient);
        *mode = static_cast<int>(m);
        *nanPropagation = static_cast<int>(p);
        return status;
    }
    int cudnnDestroyActivationDescriptor(LibraryObject descriptor) override {
        return ::cudnnDestroyActivationDescriptor(
            fromObject<cudnnActivationDescriptor_t>(descriptor));
    }
    int cudnnActivationForward(LibraryObject handle, LibraryObject activation, const float* alpha,
                               LibraryObject xDescriptor, const void* x, const float* beta,
                               LibraryObject yDescriptor, void* y) override {
        return ::cudnnActivationForward(fromObject<cudnnHandle_t>(handle),
                                        fromObject<cudnnActivationDescriptor_t>(activation), alpha,
                                        fromObject<cudnnTensorDescriptor_t>(xDescriptor), x, beta,
                                        fromObject<cudnnTensorDescriptor_t>(yDescriptor), y);
    }

    int cublasCreateHandle(LibraryObject* handle) override {
        return makeObject(cublasCreate_v2, handle);
    }
    int cublasDestroyHandle(LibraryObject handle) override {
        return cublasDestroy_v2(fromObject<cublasHandle_t>(handle));
    }
    int cublasLtCreateHandle(LibraryObject* handle) override {
        return makeObject(::cublasLtCreate, handle);
    }
    int cublasLtDestroyHandle(LibraryObject handle) override {
        return ::cublasLtDestroy(fromObject<cublasLtHandle_t>(handle));
    }

    int cublasSetMathMode(LibraryObject handle, int mode) override {
        return ::cublasSetMathMode(fromObject<cublasHandle_t>(handle),
                                   static_cast<cublasMath_t>(mode));
    }
    int cublasGemm(LibraryObject handle, bool half, int transA, int transB, int m, int n, int k,
                   const void* alpha, const void* a, int lda, const void* b, int ldb,
                   const void* beta, void* c, int ldc) override {
        const auto h = fromObject<cublasHandle_t>(handle);
        const auto ta = static_cast<cublasOperation_t>(transA);
        const auto tb = static_cast<cublasOperation_t>(transB);
        if (half)
            return ::cublasHgemm(h, ta, tb, m, n, k, static_cast<const __half*>(alpha),
                                 static_cast<const __half*>(a), lda, static_cast<const __half*>(b),
                                 ldb, static_cast<const __half*>(beta), static_cast<__half*>(c),
                                 ldc);
        return ::cublasSgemm_v2(h, ta, tb, m, n, k, static_cast<const float*>(alpha),
                                static_cast<const float*>(a), lda, static_cast<const float*>(b),
                                ldb, static_cast<const float*>(beta), static_cast<float*>(c), ldc);
    }
    int cublasGemmStridedBatched(LibraryObject handle, bool half, int transA, int transB, int m,
                                 int n, int k, const void* alpha, const void* a, int lda,
                                 int64_t strideA, const void* b, int ldb, int64_t strideB,
                                 const void* beta, void* c, int ldc, int64_t strideC,
                                 int batchCount) override {
        const auto h = fromObject<cublasHandle_t>(handle);
        const auto ta = static_cast<cublasOperation_t>(transA);
        const auto tb = static_cast<cublasOperation_t>(transB);
        if (half)
            return ::cublasHgemmStridedBatched(
                h, ta, tb, m, n, k, static_cast<const __half*>(alpha),
                static_cast<const __half*>(a), lda, strideA, static_cast<const __half*>(b), ldb,
                strideB, static_cast<const __half*>(beta), static_cast<__half*>(c), ldc, strideC,
                batchCount);
        return ::cublasSgemmStridedBatched(
            h, ta, tb, m, n, k, static_cast<const float*>(alpha), static_cast<const float*>(a), lda,
            strideA, static_cast<const float*>(b), ldb, strideB, static_cast<const float*>(beta),
            static_cast<float*>(c), ldc, strideC, batchCount);
    }
    int cublasGemmBatched(LibraryObject handle, bool half, int transA, int transB, int m, int n,
                          int k, const void* alpha, const void* const* a, int lda,
                          const void* const* b, int ldb, const void* beta, void* const* c, int ldc,
                          int batchCount) override {
        const auto h = fromObject<cublasHandle_t>(handle);
        const auto ta = static_cast<cublasOperation_t>(transA);
        const auto tb = static_cast<cublasOperation_t>(transB);
        if (half)
            return ::cublasHgemmBatched(h, ta, tb, m, n, k, static_cast<const __half*>(alpha),
                                        reinterpret_cast<const __half* const*>(a), lda,
                                        reinterpret_cast<const __half* const*>(b), ldb,
                                        static_cast<const __half*>(beta),
                                        reinterpret_cast<__half* const*>(c), ldc, batchCount);
        return ::cublasSgemmBatched(h, ta, tb, m, n, k, static_cast<const float*>(alpha),
                                    reinterpret_cast<const float* const*>(a), lda,
                                    reinterpret_cast<const float* const*>(b), ldb,
                                    static_cast<const float*>(beta),
                                    reinterpret_cast<float* const*>(c), ldc, batchCount);
    }

    int cublasLtMatmulDescCreate(LibraryObject* descriptor, int computeType,
                                 int scaleType) override {
        cublasLtMatmulDesc_t made = nullptr;
        const cublasStatus_t status =
            ::cublasLtMatmulDescCreate(&made, static_cast<cublasComputeType_t>(computeType),
                                       static_cast<cudaDataType_t>(scaleType));
        *descriptor = status == CUBLAS_STATUS_SUCCESS ? toObject(made) : 0;
        return status;
    }
    int cublasLtMatmulDescSetAttribute(LibraryObject descriptor, int attribute, const void* value,
                                       size_t bytes) override {
        return ::cublasLtMatmulDescSetAttribute(
            fromObject<cublasLtMatmulDesc_t>(descriptor),
            static_cast<cublasLtMatmulDescAttributes_t>(attribute), value, bytes);
    }
    int cublasLtMatmulDescDestroy(LibraryObject descriptor) override {
        return ::cublasLtMatmulDescDestroy(fromObject<cublasLtMatmulDesc_t>(descriptor));
    }
    int cublasLtMatrixLayoutCreate(LibraryObject* layout, int dataType, uint64_t rows,
                                   uint64_t cols, int64_t ld) override {
        cublasLtMatrixLayout_t made = nullptr;
        const cublasStatus_t status = ::cublasLtMatrixLayoutCreate(
            &made, static_cast<cudaDataType_t>(dataType), rows, cols, ld);
        *layout = status == CUBLAS_STATUS_SUCCESS ? toObject(made) : 0;
        return status;
    }
    int cublasLtMatrixLayoutSetAttribute(LibraryObject layout, int attribute, const void* value,
                                         size_t bytes) override {
        return ::cublasLtMatrixLayoutSetAttribute(
            fromObject<cublasLtMatrixLayout_t>(layout),
            static_cast<cublasLtMatrixLayoutAttribute_t>(attribute), value, bytes);
    }
    int cublasLtMatrixLayoutGetAttribute(LibraryObject layout, int attribute, void* value,
                                         size_t bytes, size_t* written) override {
        return ::cublasLtMatrixLayoutGetAttribute(
            fromObject<cublasLtMatrixLayout_t>(layout),
            static_cast<cublasLtMatrixLayoutAttribute_t>(attribute), value, bytes, written);
    }
    int cublasLtMatrixLayoutDestroy(LibraryObject layout) override {
        return ::cublasLtMatrixLayoutDestroy(fromObject<cublasLtMatrixLayout_t>(layout));
    }
    int cublasLtMatmulPreferenceCreate(LibraryObject* preference) override {
        return makeObject(::cublasLtMatmulPreferenceCreate, preference);
    }
    int cublasLtMatmulPreferenceSetAttribute(LibraryObject preference, int attribute,
                                             const void* value, size_t bytes) override {
        return ::cublasLtMatmulPreferenceSetAttribute(
            fromObject<cublasLtMatmulPreference_t>(preference),
            static_cast<cublasLtMatmulPreferenceAttributes_t>(attribute), value, bytes);
    }
    int cublasLtMatmulPreferenceDestroy(LibraryObject preference) override {
        return ::cublasLtMatmulPreferenceDestroy(
            fromObject<cublasLtMatmulPreference_t>(preference));
    }
    int cublasLtMatmulAlgoGetHeuristic(LibraryObject handle, LibraryObject descriptor,
                                       LibraryObject a, LibraryObject b, LibraryObject c,
                                       LibraryObject d, LibraryObject preference, int requested,
                                       MatmulHeuristic* results, int* returned) override {
        std::vector<cublasLtMatmulHeuristicResult_t> found(size_t(requested > 0 ? requested : 0));
        const cublasStatus_t status = ::cublasLtMatmulAlgoGetHeuristic(
            fromObject<cublasLtHandle_t>(handle), fromObject<cublasLtMatmulDesc_t>(descriptor),
            fromObject<cublasLtMatrixLayout_t>(a), fromObject<cublasLtMatrixLayout_t>(b),
            fromObject<cublasLtMatrixLayout_t>(c), fromObject<cublasLtMatrixLayout_t>(d),
            fromObject<cublasLtMatmulPreference_t>(preference), requested, found.data(), returned);
        for (int i = 0; status == CUBLAS_STATUS_SUCCESS && i < *returned && i < requested; ++i) {
            std::memcpy(static_cast<void*>(&results[i].algorithm), &found[size_t(i)].algo,
                        sizeof(MatmulAlgorithm));
            results[i].workspaceSize = found[size_t(i)].workspaceSize;
            results[i].state = found[size_t(i)].state;
        }
        return status;
    }
    int cublasLtMatmul(LibraryObject handle, LibraryObject descriptor, const float* alpha,
                       const void* a, LibraryObject aLayout, const void* b, LibraryObject bLayout,
                       const float* beta, const void* c, LibraryObject cLayout, void* d,
                       LibraryObject dLayout, const MatmulAlgorithm* algorithm, void* workspace,
                       size_t workspaceBytes) override {
        cublasLtMatmulAlgo_t algo{};
        if (algorithm != nullptr) std::memcpy(&algo, algorithm, sizeof algo);
        return ::cublasLtMatmul(
            fromObject<cublasLtHandle_t>(handle), fromObject<cublasLtMatmulDesc_t>(descriptor),
            alpha, a, fromObject<cublasLtMatrixLayout_t>(aLayout), b,
            fromObject<cublasLtMatrixLayout_t>(bLayout), beta, c,
            fromObject<cublasLtMatrixLayout_t>(cLayout), d,
            fromObject<cublasLtMatrixLayout_t>(dLayout), algorithm != nullptr ? &algo : nullptr,
            workspace, workspaceBytes, nullptr);
    }
};

}  // namespace

DeviceApi& cudaDeviceApi() {
    static CudaDeviceApi api;
    return api;
}

}  // namespace nodra::dnn::cuda
