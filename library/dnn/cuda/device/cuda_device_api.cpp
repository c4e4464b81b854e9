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

// The plug-in's own constants are pinned to the library headers at compile time. Statuses leave
// this class as plain ints and options enter it as plain ints that are cast to the library's enum,
// so a constant that drifted would still compile and would silently mean something else.
static_assert(kCudaSuccess == cudaSuccess && kCudaErrorInvalidValue == cudaErrorInvalidValue &&
              kCudaErrorMemoryAllocation == cudaErrorMemoryAllocation &&
              kCudaErrorInsufficientDriver == cudaErrorInsufficientDriver &&
              kCudaErrorInvalidDevice == cudaErrorInvalidDevice &&
              kCudaErrorNoDevice == cudaErrorNoDevice &&
              kCudaErrorLaunchFailure == cudaErrorLaunchFailure);
// These two are bit flags from different sets: the first goes through setDeviceFlags, the second
// through hostAlloc.
static_assert(kCudaDeviceMapHost == cudaDeviceMapHost &&
              kCudaHostAllocMapped == cudaHostAllocMapped);
// memcpyAsync casts its `kind` straight to cudaMemcpyKind, so the direction of a copy rests on
// these equalities.
static_assert(kCudaMemcpyHostToDevice == cudaMemcpyHostToDevice &&
              kCudaMemcpyDeviceToHost == cudaMemcpyDeviceToHost &&
              kCudaMemcpyDeviceToDevice == cudaMemcpyDeviceToDevice);
static_assert(kCudnnStatusSuccess == CUDNN_STATUS_SUCCESS);
// The convolution and pooling modes reach cuDNN through casts in the descriptor setters. The two
// averages differ only where a window overlaps the padding: a 3x3 window at a corner with padding
// 1 covers 4 real values, and the sum is divided by 9 when padding is included and by 4 when it is
// excluded.
static_assert(kCudnnStatusBadParam == CUDNN_STATUS_BAD_PARAM &&
              kCudnnCrossCorrelation == CUDNN_CROSS_CORRELATION &&
              kCudnnPoolingMax == CUDNN_POOLING_MAX &&
              kCudnnPoolingAverageIncludePadding == CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING &&
              kCudnnPoolingAverageExcludePadding == CUDNN_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING);
// cuBLASLt reports through the same cublasStatus_t, so these constants serve the cublasLt methods
// as well.
static_assert(kCublasStatusSuccess == CUBLAS_STATUS_SUCCESS &&
              kCublasStatusNotInitialized == CUBLAS_STATUS_NOT_INITIALIZED &&
              kCublasStatusAllocFailed == CUBLAS_STATUS_ALLOC_FAILED);
static_assert(kCublasStatusInvalidValue == CUBLAS_STATUS_INVALID_VALUE);
// The transpose constants are cast in the three gemm methods and the math modes in
// cublasSetMathMode.
static_assert(kCublasOpN == CUBLAS_OP_N && kCublasOpT == CUBLAS_OP_T &&
              kCublasDefaultMath == CUBLAS_DEFAULT_MATH &&
              kCublasPedanticMath == CUBLAS_PEDANTIC_MATH);
// cublasLtMatmulDescCreate takes a compute type and a scale type, which belong to two different
// enums although both arrive as int; the layouts take a data type from the second of them.
static_assert(kCudaR32F == CUDA_R_32F && kCudaR16F == CUDA_R_16F &&
              kCublasCompute32F == CUBLAS_COMPUTE_32F);
// Attributes are set by number with an untyped value and a byte count. A wrong number could
// therefore hit another attribute of the same size and be accepted, which makes these equalities
// matter more than those of typed arguments.
static_assert(kCublasLtMatmulDescTransA == CUBLASLT_MATMUL_DESC_TRANSA &&
              kCublasLtMatmulDescTransB == CUBLASLT_MATMUL_DESC_TRANSB &&
              kCublasLtMatmulDescEpilogue == CUBLASLT_MATMUL_DESC_EPILOGUE &&
              kCublasLtMatmulDescBiasPointer == CUBLASLT_MATMUL_DESC_BIAS_POINTER &&
              kCublasLtEpilogueDefault == CUBLASLT_EPILOGUE_DEFAULT &&
              kCublasLtEpilogueBias == CUBLASLT_EPILOGUE_BIAS);
// The layout attributes use a numbering of their own, separate from that of the matmul descriptor,
// so a constant of one group must not be given to the setter of the other.
static_assert(kCublasLtMatrixLayoutType == CUBLASLT_MATRIX_LAYOUT_TYPE &&
              kCublasLtMatrixLayoutRows == CUBLASLT_MATRIX_LAYOUT_ROWS &&
              kCublasLtMatrixLayoutCols == CUBLASLT_MATRIX_LAYOUT_COLS &&
              kCublasLtMatrixLayoutLd == CUBLASLT_MATRIX_LAYOUT_LD &&
              kCublasLtMatrixLayoutBatchCount == CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT &&
              kCublasLtMatrixLayoutStridedBatchOffset ==
                  CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET);
// The preference attributes form a third numbering. The reduction scheme constant is not an
// attribute but a bit for the value of the mask attribute above it.
static_assert(kCublasLtPreferenceMaxWorkspaceBytes == CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES &&
              kCublasLtPreferenceReductionSchemeMask ==
                  CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK &&
              kCublasLtReductionSchemeComputeType == CUBLASLT_REDUCTION_SCHEME_COMPUTE_TYPE);
// An algorithm crosses this interface as raw bytes, copied out in cublasLtMatmulAlgoGetHeuristic
// and back in cublasLtMatmul. Equal sizes make both copies complete and keep either from running
// past its object.
static_assert(sizeof(MatmulAlgorithm) == sizeof(cublasLtMatmulAlgo_t));
// Library handles are pointers stored in a LibraryObject; a narrower type would cut off address
// bits and fromObject would give back a different pointer.
static_assert(sizeof(LibraryObject) >= sizeof(void*));
// The RNN setters and the forward call take these as bare ints in long argument lists, each cast
// to its own enum, so the values must match exactly.
static_assert(kCudnnStatusNotSupported == CUDNN_STATUS_NOT_SUPPORTED &&
              kCudnnRnnAlgoStandard == CUDNN_RNN_ALGO_STANDARD && kCudnnLstm == CUDNN_LSTM &&
              kCudnnRnnNoBias == CUDNN_RNN_NO_BIAS &&
              kCudnnRnnDoubleBias == CUDNN_RNN_DOUBLE_BIAS &&
              kCudnnUnidirectional == CUDNN_UNIDIRECTIONAL &&
              kCudnnBidirectional == CUDNN_BIDIRECTIONAL &&
              kCudnnLinearInput == CUDNN_LINEAR_INPUT && kCudnnDefaultMath == CUDNN_DEFAULT_MATH &&
              kCudnnTensorOpMath == CUDNN_TENSOR_OP_MATH &&
              kCudnnRnnPaddedIoEnabled == CUDNN_RNN_PADDED_IO_ENABLED &&
              kCudnnFwdModeInference == CUDNN_FWD_MODE_INFERENCE &&
              kCudnnRnnDataLayoutSeqMajorUnpacked == CUDNN_RNN_DATA_LAYOUT_SEQ_MAJOR_UNPACKED);

using Tensor = cudnnTensorDescriptor_t;
using Filter = cudnnFilterDescriptor_t;
using Convolution = cudnnConvolutionDescriptor_t;

// Hides a library pointer behind the one object type of the interface. No ownership moves: the
// object remains valid until the matching destroy method is called on it.
template <typename Handle>
LibraryObject toObject(Handle handle) {
    return reinterpret_cast<LibraryObject>(handle);
}
// `Handle` cannot be deduced and must be named at each call. Nothing checks that the object was
// made as that type: a filter descriptor passed where a tensor descriptor is expected compiles and
// hands the library a pointer to the wrong structure.
template <typename Handle>
Handle fromObject(LibraryObject object) {
    return reinterpret_cast<Handle>(object);
}
// A library object made by `create`: the object on success (every library's success
// status is 0), 0 otherwise.
template <typename Handle, typename Status>
int makeObject(Status (*create)(Handle*), LibraryObject* object) {
    // Both template types are deduced from the library function, which works only for creators
    // whose single parameter is the handle. The two cuBLASLt creators with more parameters repeat
    // these steps by hand.
    Handle made = nullptr;
    const Status status = create(&made);
    *object = status == 0 ? toObject(made) : 0;
    return status;
}

// A stateless adapter: objects go through toObject and fromObject, options through static_cast,
// and the C enum statuses convert to int on return. Many methods carry the name of the function
// they call, so the leading `::` is essential there; without it the name would find the member
// itself. Getters that report an enum read it into a local first, because an int pointer cannot
// stand in for an enum pointer, and copy it out whatever the status, so their outputs mean
// something only after success.
class CudaDeviceApi final : public DeviceApi {
public:
    int getDeviceCount(int* count) override { return cudaGetDeviceCount(count); }
    int getDeviceProperties(DeviceProperties* properties, int device) override {
        // The runtime's structure is far larger than what the interface passes on, so it is filled
        // locally and the chosen fields are copied.
        cudaDeviceProp prop{};
        const cudaError_t status = cudaGetDeviceProperties(&prop, device);
        // Leaving here keeps `*properties` exactly as the caller passed it, with no half-filled
        // description.
        if (status != cudaSuccess) return status;
        properties->name = prop.name;
        // The byte count comes from the destination, so its array must not be larger than the 16
        // bytes CUDA supplies.
        std::memcpy(properties->uuid, prop.uuid.bytes, sizeof properties->uuid);
        // Together these are the compute capability: a device of capability 8.6 gives major 8 and
        // minor 6. They have to be compared as a pair, since minor alone says nothing.
        properties->major = prop.major;
        properties->minor = prop.minor;
        properties->warpSize = prop.warpSize;
        properties->multiProcessorCount = prop.multiProcessorCount;
        properties->totalGlobalMem = prop.totalGlobalMem;
        // The runtime reports these two as ints; the comparison turns any nonzero value into true.
        properties->integrated = prop.integrated != 0;
        properties->canMapHostMemory = prop.canMapHostMemory != 0;
        // The three shared memory figures answer different questions: the ordinary limit for a
        // block, the higher limit a kernel can opt in to, and the part CUDA keeps for itself. All
        // are bytes.
        properties->sharedMemPerBlock = prop.sharedMemPerBlock;
        properties->sharedMemPerBlockOptin = prop.sharedMemPerBlockOptin;
        properties->reservedSharedMemPerBlock = prop.reservedSharedMemPerBlock;
        return status;
    }
    // The current device belongs to the calling host thread, so another thread has to make its own
    // call. Allocations, copies and new library handles in this class go to whatever device is
    // current at that moment.
    int setDevice(int device) override { return cudaSetDevice(device); }
    int getDevice(int* device) override { return cudaGetDevice(device); }
    // Neither flags method names a device; both act on the current one, so setDevice comes first
    // when there are several.
    int getDeviceFlags(unsigned* flags) override { return cudaGetDeviceFlags(flags); }
    int setDeviceFlags(unsigned flags) override { return cudaSetDeviceFlags(flags); }
    // Device memory for the current device, to be released with free below. Inside this class the
    // plain names malloc and free mean these members, not the C functions.
    int malloc(void** pointer, size_t bytes) override { return cudaMalloc(pointer, bytes); }
    int free(void* pointer) override { return cudaFree(pointer); }
    // Page-locked host memory. It has its own release, freeHost, and must not go to free, which is
    // for device memory.
    int hostAlloc(void** pointer, size_t bytes, unsigned flags) override {
        return cudaHostAlloc(pointer, bytes, flags);
    }
    // Gives the address by which the device sees a host allocation. The host block has to be
    // mapped for this, as with kCudaHostAllocMapped in hostAlloc, and the result is a second view
    // of that block, not something to free on its own.
    int hostGetDevicePointer(void** device, void* host, unsigned flags) override {
        return cudaHostGetDevicePointer(device, host, flags);
    }
    int freeHost(void* pointer) override { return cudaFreeHost(pointer); }
    // The last argument 0 is the default stream, so the copy runs in order with the other work
    // queued there. The call may return before the bytes have moved; both buffers must then stay
    // alive and unchanged until streamSynchronize.
    int memcpyAsync(void* destination, const void* source, size_t bytes, int kind) override {
        return cudaMemcpyAsync(destination, source, bytes, static_cast<cudaMemcpyKind>(kind), 0);
    }
    // Waits for the default stream only, the one memcpyAsync, memsetAsync and cublasLtMatmul use
    // here.
    int streamSynchronize() override { return cudaStreamSynchronize(0); }
    // Waits for the work of every stream on the current device, including streams other code in
    // the process has created there.
    int deviceSynchronize() override { return cudaDeviceSynchronize(); }
    // Reading also clears: for an ordinary error a second call in a row returns success, so the
    // result has to be kept by whoever asks first.
    int getLastError() override { return cudaGetLastError(); }
    // Meant for statuses of the CUDA runtime alone. The libraries share the int type but not the
    // numbering: 1 from malloc is an invalid value, while 1 from cublasGemm means the library is
    // not initialized, so a caller has to remember where a status came from.
    const char* errorString(int status) override {
        return cudaGetErrorString(static_cast<cudaError_t>(status));
    }

    // The handle is tied to the device that is current now. Other cuDNN work through it belongs to
    // that device, so setDevice must come before this call.
    int cudnnCreateHandle(LibraryObject* handle) override {
        return makeObject(::cudnnCreate, handle);
    }
    int cudnnDestroyHandle(LibraryObject handle) override {
        return ::cudnnDestroy(fromObject<cudnnHandle_t>(handle));
    }
    // For statuses returned by the cudnn methods; one from the CUDA runtime belongs in
    // errorString.
    const char* cudnnErrorString(int status) override {
        return cudnnGetErrorString(static_cast<cudnnStatus_t>(status));
    }
    // Yields a descriptor without a shape. One of the two tensor setters, or a derive method, has
    // to fill it before it can describe data.
    int cudnnCreateTensorDescriptor(LibraryObject* descriptor) override {
        return makeObject(::cudnnCreateTensorDescriptor, descriptor);
    }
    // The format comes before the data type here, while cudnnSetFilter4dDescriptor takes them the
    // other way round. Both are ints, so a swap compiles. The sizes are given as n, c, h, w for
    // either channel order; the format alone decides how they lie in memory.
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
    // The coefficient matters only for modes with a parameter, such as the ceiling of a clipped
    // ReLU; plain ReLU ignores it.
    int cudnnSetActivationDescriptor(LibraryObject descriptor, int mode, int nanPropagation,
                                     double coefficient) override {
        return ::cudnnSetActivationDescriptor(fromObject<cudnnActivationDescriptor_t>(descriptor),
                                              static_cast<cudnnActivationMode_t>(mode),
                                              static_cast<cudnnNanPropagation_t>(nanPropagation),
                                              coefficient);
    }
    int cudnnGetActivationDescriptor(LibraryObject descriptor, int* mode, int* nanPropagation,
                                     double* coefficient) override {
        // Value-initialized so that a failed call gives the caller a zero and not an indeterminate
        // value.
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
    // Computes y = alpha * f(x) + beta * y. A beta of 0 overwrites y, any other value blends in
    // what y held before.
    int cudnnActivationForward(LibraryObject handle, LibraryObject activation, const float* alpha,
                               LibraryObject xDescriptor, const void* x, const float* beta,
                               LibraryObject yDescriptor, void* y) override {
        return ::cudnnActivationForward(fromObject<cudnnHandle_t>(handle),
                                        fromObject<cudnnActivationDescriptor_t>(activation), alpha,
                                        fromObject<cudnnTensorDescriptor_t>(xDescriptor), x, beta,
                                        fromObject<cudnnTensorDescriptor_t>(yDescriptor), y);
    }

    int cudnnCreateReduceTensorDescriptor(LibraryObject* descriptor) override {
        return makeObject(::cudnnCreateReduceTensorDescriptor, descriptor);
    }
    // The `indices` option asks for positions beside a minimum or maximum. cudnnReduceTensor below
    // passes no buffer for them, so a descriptor meant for that method has to be set without
    // indices.
    int cudnnSetReduceTensorDescriptor(LibraryObject descriptor, int operation, int computeType,
                                       int nanPropagation, int indices, int indicesType) override {
        return ::cudnnSetReduceTensorDescriptor(
            fromObject<cudnnReduceTensorDescriptor_t>(descriptor),
            static_cast<cudnnReduceTensorOp_t>(operation),
            static_cast<cudnnDataType_t>(computeType),
            static_cast<cudnnNanPropagation_t>(nanPropagation),
            static_cast<cudnnReduceTensorIndices_t>(indices),
            static_cast<cudnnIndicesType_t>(indicesType));
    }
    int cudnnGetReduceTensorDescriptor(LibraryObject descriptor, int* operation, int* computeType,
                                       int* nanPropagation, int* indices,
                                       int* indicesType) override {
        // Five outputs belong to five enums, so each needs a local of its own type before it can
        // be widened to int.
        cudnnReduceTensorOp_t o{};
        cudnnDataType_t t{};
        cudnnNanPropagation_t p{};
        cudnnReduceTensorIndices_t i{};
        cudnnIndicesType_t it{};
        const cudnnStatus_t status = ::cudnnGetReduceTensorDescriptor(
            fromObject<cudnnReduceTensorDescriptor_t>(descriptor), &o, &t, &p, &i, &it);
        *operation = static_cast<int>(o);
        *computeType = static_cast<int>(t);
        *nanPropagation = static_cast<int>(p);
        *indices = static_cast<int>(i);
        *indicesType = static_cast<int>(it);
        return status;
    }
    int cudnnDestroyReduceTensorDescriptor(LibraryObject descriptor) override {
        return ::cudnnDestroyReduceTensorDescriptor(
            fromObject<cudnnReduceTensorDescriptor_t>(descriptor));
    }
    // The size depends on both shapes and on the reduction, so ask again whenever one of them
    // changes; cudnnReduceTensor takes the result as workspaceBytes.
    int cudnnGetReductionWorkspaceSize(LibraryObject handle, LibraryObject reduce,
                                       LibraryObject aDescriptor, LibraryObject cDescriptor,
                                       size_t* bytes) override {
        return ::cudnnGetReductionWorkspaceSize(
            fromObject<cudnnHandle_t>(handle), fromObject<cudnnReduceTensorDescriptor_t>(reduce),
            fromObject<cudnnTensorDescriptor_t>(aDescriptor),
            fromObject<cudnnTensorDescriptor_t>(cDescriptor), bytes);
    }
    // The axes are not named anywhere: a dimension is reduced where c has size 1 and a does not.
    // With a of 8x16x32x32 and c of 8x16x1x1 the last two are folded, which leaves 128 values.
    int cudnnReduceTensor(LibraryObject handle, LibraryObject reduce, void* workspace,
                          size_t workspaceBytes, const float* alpha, LibraryObject aDescriptor,
                          const void* a, const float* beta, LibraryObject cDescriptor,
                          void* c) override {
        // The null pointer and the 0 after it are the index buffer and its size, which the
        // interface does not offer.
        return ::cudnnReduceTensor(fromObject<cudnnHandle_t>(handle),
                                   fromObject<cudnnReduceTensorDescriptor_t>(reduce), nullptr, 0,
                                   workspace, workspaceBytes, alpha,
                                   fromObject<cudnnTensorDescriptor_t>(aDescriptor), a, beta,
                                   fromObject<cudnnTensorDescriptor_t>(cDescriptor), c);
    }
    int cudnnCreateOpTensorDescriptor(LibraryObject* descriptor) override {
        return makeObject(::cudnnCreateOpTensorDescriptor, descriptor);
    }
    // The same pattern as for reductions: create, set, use, destroy. `operation` is cast to the
    // elementwise enum, whose numbers are unrelated to those of cudnnSetReduceTensorDescriptor.
    int cudnnSetOpTensorDescriptor(LibraryObject descriptor, int operation, int computeType,
                                   int nanPropagation) override {
        return ::cudnnSetOpTensorDescriptor(fromObject<cudnnOpTensorDescriptor_t>(descriptor),
                                            static_cast<cudnnOpTensorOp_t>(operation),
                                            static_cast<cudnnDataType_t>(computeType),
                                            static_cast<cudnnNanPropagation_t>(nanPropagation));
    }
    int cudnnGetOpTensorDescriptor(LibraryObject descriptor, int* operation, int* computeType,
                                   int* nanPropagation) override {
        // The letters repeat those of the reduction getter, but the first local has the
        // elementwise enum type.
        cudnnOpTensorOp_t o{};
        cudnnDataType_t t{};
        cudnnNanPropagation_t p{};
        const cudnnStatus_t status = ::cudnnGetOpTensorDescriptor(
            fromObject<cudnnOpTensorDescriptor_t>(descriptor), &o, &t, &p);
        *operation = static_cast<int>(o);
        *computeType = static_cast<int>(t);
        *nanPropagation = static_cast<int>(p);
        return status;
    }
    int cudnnDestroyOpTensorDescriptor(LibraryObject descriptor) override {
        return ::cudnnDestroyOpTensorDescriptor(fromObject<cudnnOpTensorDescriptor_t>(descriptor));
    }
    // Computes c = op(alpha1 * a, alpha2 * b) + beta * c. The second input may be broadcast: with
    // a and c of 8x16x32x32, a b of 1x16x1x1 applies one value to each channel. The first input
    // has the shape of the output, so for an operation that is not symmetric the operands cannot
    // simply be exchanged to broadcast the other one.
    int cudnnOpTensor(LibraryObject handle, LibraryObject operation, const float* alpha1,
                      LibraryObject aDescriptor, const void* a, const float* alpha2,
                      LibraryObject bDescriptor, const void* b, const float* beta,
                      LibraryObject cDescriptor, void* c) override {
        return ::cudnnOpTensor(fromObject<cudnnHandle_t>(handle),
                               fromObject<cudnnOpTensorDescriptor_t>(operation), alpha1,
                               fromObject<cudnnTensorDescriptor_t>(aDescriptor), a, alpha2,
                               fromObject<cudnnTensorDescriptor_t>(bDescriptor), b, beta,
                               fromObject<cudnnTensorDescriptor_t>(cDescriptor), c);
    }
    // Fills `derived`, which must already exist, with the shape of the scale and bias. For x of
    // 8x16x32x32 a spatial mode gives 1x16x1x1, one value for each channel; the per-activation
    // mode gives 1x16x32x32. The mode must be the one later used for the normalization.
    int cudnnDeriveBNTensorDescriptor(LibraryObject derived, LibraryObject xDescriptor,
                                      int mode) override {
        return ::cudnnDeriveBNTensorDescriptor(fromObject<cudnnTensorDescriptor_t>(derived),
                                               fromObject<cudnnTensorDescriptor_t>(xDescriptor),
                                               static_cast<cudnnBatchNormMode_t>(mode));
    }
    // The training form normalizes with the mean and variance of the input it is given, not with
    // stored ones. One parameterDescriptor describes scale and bias alike.
    int cudnnBatchNormalizationForwardTraining(LibraryObject handle, int mode, const float* alpha,
                                               const float* beta, LibraryObject xDescriptor,
                                               const void* x, LibraryObject yDescriptor, void* y,
                                               LibraryObject parameterDescriptor, const void* scale,
                                               const void* bias, double averageFactor,
                                               double epsilon) override {
        // The first two null pointers are the running mean and variance, the last two the saved
        // statistics. None of them is kept, so averageFactor has nothing to blend into and y is
        // the only result.
        return ::cudnnBatchNormalizationForwardTraining(
            fromObject<cudnnHandle_t>(handle), static_cast<cudnnBatchNormMode_t>(mode), alpha, beta,
            fromObject<cudnnTensorDescriptor_t>(xDescriptor), x,
            fromObject<cudnnTensorDescriptor_t>(yDescriptor), y,
            fromObject<cudnnTensorDescriptor_t>(parameterDescriptor), scale, bias, averageFactor,
            nullptr, nullptr, epsilon, nullptr, nullptr);
    }
    // Fills two descriptors that already exist. The mode and the group count of 1 are fixed here
    // and repeated in the three calls below; all four have to be changed together, or the buffers
    // would be sized and shaped for another normalization than the one that runs.
    int cudnnDeriveNormTensorDescriptor(LibraryObject scaleBias, LibraryObject meanVar,
                                        LibraryObject xDescriptor) override {
        return ::cudnnDeriveNormTensorDescriptor(fromObject<cudnnTensorDescriptor_t>(scaleBias),
                                                 fromObject<cudnnTensorDescriptor_t>(meanVar),
                                                 fromObject<cudnnTensorDescriptor_t>(xDescriptor),
                                                 CUDNN_NORM_PER_CHANNEL, 1);
    }
    int cudnnGetNormalizationForwardTrainingWorkspaceSize(
        LibraryObject handle, LibraryObject xDescriptor, LibraryObject yDescriptor,
        LibraryObject scaleBias, LibraryObject meanVar, size_t* bytes) override {
        // The null pointers stand for the descriptor of a summed-in tensor and for the activation.
        // Neither is needed, because CUDNN_NORM_OPS_NORM asks for the normalization alone.
        return ::cudnnGetNormalizationForwardTrainingWorkspaceSize(
            fromObject<cudnnHandle_t>(handle), CUDNN_NORM_PER_CHANNEL, CUDNN_NORM_OPS_NORM,
            CUDNN_NORM_ALGO_STANDARD, fromObject<cudnnTensorDescriptor_t>(xDescriptor), nullptr,
            fromObject<cudnnTensorDescriptor_t>(yDescriptor),
            fromObject<cudnnTensorDescriptor_t>(scaleBias), nullptr,
            fromObject<cudnnTensorDescriptor_t>(meanVar), bytes, 1);
    }
    // The reserve space is separate from the workspace and is sized from x alone. The forward call
    // below takes both buffers, each with its own size.
    int cudnnGetNormalizationTrainingReserveSpaceSize(LibraryObject handle,
                                                      LibraryObject xDescriptor,
                                                      size_t* bytes) override {
        return ::cudnnGetNormalizationTrainingReserveSpaceSize(
            fromObject<cudnnHandle_t>(handle), CUDNN_NORM_PER_CHANNEL, CUDNN_NORM_OPS_NORM,
            CUDNN_NORM_ALGO_STANDARD, nullptr, fromObject<cudnnTensorDescriptor_t>(xDescriptor),
            bytes, 1);
    }
    // Expects the descriptors filled by cudnnDeriveNormTensorDescriptor and buffers of at least
    // the sizes that the two queries above reported for the same x.
    int cudnnNormalizationForwardTraining(LibraryObject handle, const float* alpha,
                                          const float* beta, LibraryObject xDescriptor,
                                          const void* x, LibraryObject scaleBias, const void* scale,
                                          const void* bias, LibraryObject meanVar, double epsilon,
                                          LibraryObject yDescriptor, void* y, void* workspace,
                                          size_t workspaceBytes, void* reserve,
                                          size_t reserveBytes) override {
        // The factor 1.0 weights running statistics that are passed as null, so it has no effect.
        // The five null pointers after epsilon are the two saved statistics, the activation, and
        // the descriptor and data of the summed-in tensor.
        return ::cudnnNormalizationForwardTraining(
            fromObject<cudnnHandle_t>(handle), CUDNN_NORM_PER_CHANNEL, CUDNN_NORM_OPS_NORM,
            CUDNN_NORM_ALGO_STANDARD, alpha, beta, fromObject<cudnnTensorDescriptor_t>(xDescriptor),
            x, fromObject<cudnnTensorDescriptor_t>(scaleBias), scale, bias, 1.0,
            fromObject<cudnnTensorDescriptor_t>(meanVar), nullptr, nullptr, epsilon, nullptr,
            nullptr, nullptr, nullptr, nullptr, fromObject<cudnnTensorDescriptor_t>(yDescriptor), y,
            workspace, workspaceBytes, reserve, reserveBytes, 1);
    }
    int cudnnGetTensor4dDescriptor(LibraryObject descriptor, int* dataType, int* n, int* c, int* h,
                                   int* w) override {
        cudnnDataType_t t{};
        // The library also insists on reporting the strides. They are read and dropped, so a
        // caller cannot learn from this method whether the tensor is NCHW or NHWC;
        // cudnnGetTensorNdDescriptor does report strides.
        int ns = 0, cs = 0, hs = 0, ws = 0;
        const cudnnStatus_t status = ::cudnnGetTensor4dDescriptor(
            fromObject<cudnnTensorDescriptor_t>(descriptor), &t, n, c, h, w, &ns, &cs, &hs, &ws);
        *dataType = static_cast<int>(t);
        return status;
    }

    // An LSTM setup starts here even without dropout if the caller wants a dropout object for the
    // RNN descriptor. The order is create, ask for the size of the states, allocate them on the
    // device, then set.
    int cudnnCreateDropoutDescriptor(LibraryObject* descriptor) override {
        return makeObject(::cudnnCreateDropoutDescriptor, descriptor);
    }
    int cudnnDestroyDropoutDescriptor(LibraryObject descriptor) override {
        return ::cudnnDestroyDropoutDescriptor(fromObject<cudnnDropoutDescriptor_t>(descriptor));
    }
    // The size belongs to the handle's device, so it has to be asked with the handle that the
    // setter will receive.
    int cudnnDropoutGetStatesSize(LibraryObject handle, size_t* bytes) override {
        return ::cudnnDropoutGetStatesSize(fromObject<cudnnHandle_t>(handle), bytes);
    }
    // Writes the generator's starting states into `states`. The buffer stays the caller's and must
    // outlive the descriptor's use. `dropout` is the probability of dropping a value, so 0 drops
    // nothing.
    int cudnnSetDropoutDescriptor(LibraryObject descriptor, LibraryObject handle, float dropout,
                                  void* states, size_t bytes, uint64_t seed) override {
        return ::cudnnSetDropoutDescriptor(fromObject<cudnnDropoutDescriptor_t>(descriptor),
                                           fromObject<cudnnHandle_t>(handle), dropout, states,
                                           bytes, seed);
    }
    int cudnnCreateRNNDescriptor(LibraryObject* descriptor) override {
        return makeObject(::cudnnCreateRNNDescriptor, descriptor);
    }
    int cudnnDestroyRNNDescriptor(LibraryObject descriptor) override {
        return ::cudnnDestroyRNNDescriptor(fromObject<cudnnRNNDescriptor_t>(descriptor));
    }
    // Eight options in a row are all ints, and only their position tells which enum each is cast
    // to; a swapped pair compiles. This descriptor has to be set before the space queries,
    // cudnnGetRNNWeightParams and the forward call, which all read it.
    int cudnnSetRNNDescriptor_v8(LibraryObject descriptor, int algorithm, int cellMode,
                                 int biasMode, int dirMode, int inputMode, int dataType,
                                 int mathPrecision, int mathType, int inputSize, int hiddenSize,
                                 int projSize, int numLayers, LibraryObject dropout,
                                 unsigned auxFlags) override {
        return ::cudnnSetRNNDescriptor_v8(
            fromObject<cudnnRNNDescriptor_t>(descriptor), static_cast<cudnnRNNAlgo_t>(algorithm),
            static_cast<cudnnRNNMode_t>(cellMode), static_cast<cudnnRNNBiasMode_t>(biasMode),
            static_cast<cudnnDirectionMode_t>(dirMode), static_cast<cudnnRNNInputMode_t>(inputMode),
            static_cast<cudnnDataType_t>(dataType), static_cast<cudnnDataType_t>(mathPrecision),
            static_cast<cudnnMathType_t>(mathType), inputSize, hiddenSize, projSize, numLayers,
            fromObject<cudnnDropoutDescriptor_t>(dropout), auxFlags);
    }
    // Describes a batch of sequences, a different type from the tensor descriptor. In
    // cudnnRNNForward x and y use this one, while the h and c states use ordinary tensor
    // descriptors.
    int cudnnCreateRNNDataDescriptor(LibraryObject* descriptor) override {
        return makeObject(::cudnnCreateRNNDataDescriptor, descriptor);
    }
    int cudnnDestroyRNNDataDescriptor(LibraryObject descriptor) override {
        return ::cudnnDestroyRNNDataDescriptor(fromObject<cudnnRNNDataDescriptor_t>(descriptor));
    }
    // `seqLengths` is read on the host and has one entry for each sequence: with maxSeqLength 10
    // and batchSize 2, the lengths {10, 7} mark the last three steps of the second sequence as
    // padding.
    int cudnnSetRNNDataDescriptor(LibraryObject descriptor, int dataType, int layout,
                                  int maxSeqLength, int batchSize, int vectorSize,
                                  const int* seqLengths, const float* paddingFill) override {
        // The library takes the fill value through a non-const pointer, so a local copy is passed
        // instead of casting const away. A null paddingFill stays null in the call, and the 0.0f
        // is then never seen.
        float fill = paddingFill != nullptr ? *paddingFill : 0.0f;
        return ::cudnnSetRNNDataDescriptor(fromObject<cudnnRNNDataDescriptor_t>(descriptor),
                                           static_cast<cudnnDataType_t>(dataType),
                                           static_cast<cudnnRNNDataLayout_t>(layout), maxSeqLength,
                                           batchSize, vectorSize, seqLengths,
                                           paddingFill != nullptr ? &fill : nullptr);
    }
    // Both sizes depend on the mode and on the shape of x. The forward call must use the same
    // mode, or the buffers may be too small.
    int cudnnGetRNNTempSpaceSizes(LibraryObject handle, LibraryObject rnn, int mode,
                                  LibraryObject xDescriptor, size_t* workspaceBytes,
                                  size_t* reserveBytes) override {
        return ::cudnnGetRNNTempSpaceSizes(
            fromObject<cudnnHandle_t>(handle), fromObject<cudnnRNNDescriptor_t>(rnn),
            static_cast<cudnnForwardMode_t>(mode),
            fromObject<cudnnRNNDataDescriptor_t>(xDescriptor), workspaceBytes, reserveBytes);
    }
    // One buffer holds the weights and biases of all layers. Allocate it with this size, then let
    // cudnnGetRNNWeightParams say where each part belongs.
    int cudnnGetRNNWeightSpaceSize(LibraryObject handle, LibraryObject rnn,
                                   size_t* bytes) override {
        return ::cudnnGetRNNWeightSpaceSize(fromObject<cudnnHandle_t>(handle),
                                            fromObject<cudnnRNNDescriptor_t>(rnn), bytes);
    }
    // Allocates nothing: `matrix` and `bias` come back as addresses inside weightSpace, and the
    // two descriptors are filled with their shapes. A bidirectional network has two pseudo layers
    // for each layer, so with 2 layers they run from 0 to 3 and the forward half of the second
    // layer is number 2. For an LSTM, linearId 0 to 3 are the gates' input weights and 4 to 7
    // their recurrent weights.
    int cudnnGetRNNWeightParams(LibraryObject handle, LibraryObject rnn, int pseudoLayer,
                                size_t weightSpaceBytes, const void* weightSpace, int linearId,
                                LibraryObject matrixDescriptor, void** matrix,
                                LibraryObject biasDescriptor, void** bias) override {
        return ::cudnnGetRNNWeightParams(
            fromObject<cudnnHandle_t>(handle), fromObject<cudnnRNNDescriptor_t>(rnn), pseudoLayer,
            weightSpaceBytes, weightSpace, linearId, fromObject<Tensor>(matrixDescriptor), matrix,
            fromObject<Tensor>(biasDescriptor), bias);
    }
    // The lengths here are in device memory, unlike the host array given to
    // cudnnSetRNNDataDescriptor. Each size also comes before its buffer, the reverse of the other
    // cuDNN calls with a workspace.
    int cudnnRNNForward(LibraryObject handle, LibraryObject rnn, int mode,
                        const int32_t* deviceSeqLengths, LibraryObject xDescriptor, const void* x,
                        LibraryObject yDescriptor, void* y, LibraryObject hDescriptor,
                        const void* hx, void* hy, LibraryObject cDescriptor, const void* cx,
                        void* cy, size_t weightSpaceBytes, const void* weightSpace,
                        size_t workspaceBytes, void* workspace, size_t reserveBytes,
                        void* reserve) override {
        return ::cudnnRNNForward(
            fromObject<cudnnHandle_t>(handle), fromObject<cudnnRNNDescriptor_t>(rnn),
            static_cast<cudnnForwardMode_t>(mode), deviceSeqLengths,
            fromObject<cudnnRNNDataDescriptor_t>(xDescriptor), x,
            fromObject<cudnnRNNDataDescriptor_t>(yDescriptor), y, fromObject<Tensor>(hDescriptor),
            hx, hy, fromObject<Tensor>(cDescriptor), cx, cy, weightSpaceBytes, weightSpace,
            workspaceBytes, workspace, reserveBytes, reserve);
    }
    // Fills byte by byte on the default stream. The value 0 clears a float buffer to 0.0, but 1
    // does not give 1.0: every byte becomes 1. Like memcpyAsync it may return before the work is
    // done.
    int memsetAsync(void* pointer, int value, size_t bytes) override {
        return cudaMemsetAsync(pointer, value, bytes, 0);
    }

    // The handle is bound to the current device, as a cuDNN handle is. cublas_v2.h turns the
    // unsuffixed cublasCreate into a macro for the _v2 function that is named here directly.
    int cublasCreateHandle(LibraryObject* handle) override {
        return makeObject(cublasCreate_v2, handle);
    }
    int cublasDestroyHandle(LibraryObject handle) override {
        return cublasDestroy_v2(fromObject<cublasHandle_t>(handle));
    }
    // Not interchangeable with the handle above: the gemm methods take a cublasHandle_t, the
    // cublasLt methods a cublasLtHandle_t, and as LibraryObject the two look alike to the
    // compiler.
    int cublasLtCreateHandle(LibraryObject* handle) override {
        return makeObject(::cublasLtCreate, handle);
    }
    int cublasLtDestroyHandle(LibraryObject handle) override {
        return ::cublasLtDestroy(fromObject<cublasLtHandle_t>(handle));
    }

    // The mode stays with the handle and affects the later gemm calls made through it. cuBLASLt
    // calls use another handle and do not see it.
    int cublasSetMathMode(LibraryObject handle, int mode) override {
        return ::cublasSetMathMode(fromObject<cublasHandle_t>(handle),
                                   static_cast<cublasMath_t>(mode));
    }
    // Matrices are column-major, so lda is the distance between columns. Row-major data can still
    // be multiplied by exchanging a with b and m with n, since the transposed product is the
    // product of the transposes in reverse order.
    int cublasGemm(LibraryObject handle, bool half, int transA, int transB, int m, int n, int k,
                   const void* alpha, const void* a, int lda, const void* b, int ldb,
                   const void* beta, void* c, int ldc) override {
        const auto h = fromObject<cublasHandle_t>(handle);
        const auto ta = static_cast<cublasOperation_t>(transA);
        const auto tb = static_cast<cublasOperation_t>(transB);
        // `half` decides the type of the scalars as well as of the matrices: alpha and beta must
        // then point to 16-bit values. A pointer to a float 1.0 would be read as its low two
        // bytes, which are 0 on a little-endian machine.
        if (half)
            return ::cublasHgemm(h, ta, tb, m, n, k, static_cast<const __half*>(alpha),
                                 static_cast<const __half*>(a), lda, static_cast<const __half*>(b),
                                 ldb, static_cast<const __half*>(beta), static_cast<__half*>(c),
                                 ldc);
        return ::cublasSgemm_v2(h, ta, tb, m, n, k, static_cast<const float*>(alpha),
                                static_cast<const float*>(a), lda, static_cast<const float*>(b),
                                ldb, static_cast<const float*>(beta), static_cast<float*>(c), ldc);
    }
    // Strides count elements, not bytes. Three packed 4x5 matrices have stride 20 and start at
    // elements 0, 20 and 40, that is at bytes 0, 80 and 160 for float and at 0, 40 and 80 for
    // half.
    int cublasGemmStridedBatched(LibraryObject handle, bool half, int transA, int transB, int m,
                                 int n, int k, const void* alpha, const void* a, int lda,
                                 int64_t strideA, const void* b, int ldb, int64_t strideB,
                                 const void* beta, void* c, int ldc, int64_t strideC,
                                 int batchCount) override {
        const auto h = fromObject<cublasHandle_t>(handle);
        const auto ta = static_cast<cublasOperation_t>(transA);
        const auto tb = static_cast<cublasOperation_t>(transB);
        // As in cublasGemm, the scalars change type together with the matrices.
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
    // Takes one pointer for each matrix, so the matrices may lie anywhere. The arrays of pointers
    // must themselves be in device memory, not just the matrices they point to.
    int cublasGemmBatched(LibraryObject handle, bool half, int transA, int transB, int m, int n,
                          int k, const void* alpha, const void* const* a, int lda,
                          const void* const* b, int ldb, const void* beta, void* const* c, int ldc,
                          int batchCount) override {
        const auto h = fromObject<cublasHandle_t>(handle);
        const auto ta = static_cast<cublasOperation_t>(transA);
        const auto tb = static_cast<cublasOperation_t>(transB);
        // A static_cast cannot change the type behind a second pointer level, hence the
        // reinterpret_cast for the three arrays; the scalars need only the ordinary cast.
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

    // Needs two arguments beyond the output, so makeObject cannot call it. `scaleType` is the type
    // of alpha and beta; cublasLtMatmul below takes them as float pointers, which corresponds to
    // kCudaR32F.
    int cublasLtMatmulDescCreate(LibraryObject* descriptor, int computeType,
                                 int scaleType) override {
        cublasLtMatmulDesc_t made = nullptr;
        const cublasStatus_t status =
            ::cublasLtMatmulDescCreate(&made, static_cast<cublasComputeType_t>(computeType),
                                       static_cast<cudaDataType_t>(scaleType));
        *descriptor = status == CUBLAS_STATUS_SUCCESS ? toObject(made) : 0;
        return status;
    }
    // `value` points to the attribute's value and `bytes` is that value's size. For the bias
    // pointer attribute the value is itself a pointer, so the address of the pointer variable is
    // passed with sizeof(void*).
    int cublasLtMatmulDescSetAttribute(LibraryObject descriptor, int attribute, const void* value,
                                       size_t bytes) override {
        return ::cublasLtMatmulDescSetAttribute(
            fromObject<cublasLtMatmulDesc_t>(descriptor),
            static_cast<cublasLtMatmulDescAttributes_t>(attribute), value, bytes);
    }
    int cublasLtMatmulDescDestroy(LibraryObject descriptor) override {
        return ::cublasLtMatmulDescDestroy(fromObject<cublasLtMatmulDesc_t>(descriptor));
    }
    // A layout holds the shape and no data, so one can serve several matrices of equal shape.
    // Storage is column-major unless an attribute says otherwise: 3 rows, 5 columns and ld 4 span
    // 4 * 4 + 3 = 19 elements.
    int cublasLtMatrixLayoutCreate(LibraryObject* layout, int dataType, uint64_t rows,
                                   uint64_t cols, int64_t ld) override {
        cublasLtMatrixLayout_t made = nullptr;
        const cublasStatus_t status = ::cublasLtMatrixLayoutCreate(
            &made, static_cast<cudaDataType_t>(dataType), rows, cols, ld);
        *layout = status == CUBLAS_STATUS_SUCCESS ? toObject(made) : 0;
        return status;
    }
    // A new layout describes a single matrix; batch count and batch offset are added here, after
    // creation and before the layout is used in a search or a product.
    int cublasLtMatrixLayoutSetAttribute(LibraryObject layout, int attribute, const void* value,
                                         size_t bytes) override {
        return ::cublasLtMatrixLayoutSetAttribute(
            fromObject<cublasLtMatrixLayout_t>(layout),
            static_cast<cublasLtMatrixLayoutAttribute_t>(attribute), value, bytes);
    }
    // `written` receives the number of bytes stored. With `bytes` 0 nothing is stored and it
    // receives the size the attribute needs.
    int cublasLtMatrixLayoutGetAttribute(LibraryObject layout, int attribute, void* value,
                                         size_t bytes, size_t* written) override {
        return ::cublasLtMatrixLayoutGetAttribute(
            fromObject<cublasLtMatrixLayout_t>(layout),
            static_cast<cublasLtMatrixLayoutAttribute_t>(attribute), value, bytes, written);
    }
    int cublasLtMatrixLayoutDestroy(LibraryObject layout) override {
        return ::cublasLtMatrixLayoutDestroy(fromObject<cublasLtMatrixLayout_t>(layout));
    }
    // Creates the object that narrows the search of cublasLtMatmulAlgoGetHeuristic, for example by
    // a workspace limit.
    int cublasLtMatmulPreferenceCreate(LibraryObject* preference) override {
        return makeObject(::cublasLtMatmulPreferenceCreate, preference);
    }
    // Puts an existing preference back to its defaults in place, so attributes set earlier have to
    // be set again.
    int cublasLtMatmulPreferenceInit(LibraryObject preference) override {
        const auto held = fromObject<cublasLtMatmulPreference_t>(preference);
        // This library function also wants the size of the structure as the headers declare it.
        // sizeof looks only at the type, so `held` is not read here.
        return ::cublasLtMatmulPreferenceInit_internal(held, sizeof(*held));
    }
    // Takes effect in later searches only; an algorithm already found is not changed by it.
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
    // Lists candidate algorithms for D = alpha * A * B + beta * C, with c as the layout of the
    // added matrix and d as that of the result. `results` must have room for `requested` entries,
    // and the best candidate by the library's estimate comes first.
    int cublasLtMatmulAlgoGetHeuristic(LibraryObject handle, LibraryObject descriptor,
                                       LibraryObject a, LibraryObject b, LibraryObject c,
                                       LibraryObject d, LibraryObject preference, int requested,
                                       MatmulHeuristic* results, int* returned) override {
        // The library writes its own structure, so the results land here before they are
        // converted. A negative count becomes an empty vector, which avoids a huge allocation,
        // while the library still receives the original number and can refuse it.
        std::vector<cublasLtMatmulHeuristicResult_t> found(size_t(requested > 0 ? requested : 0));
        const cublasStatus_t status = ::cublasLtMatmulAlgoGetHeuristic(
            fromObject<cublasLtHandle_t>(handle), fromObject<cublasLtMatmulDesc_t>(descriptor),
            fromObject<cublasLtMatrixLayout_t>(a), fromObject<cublasLtMatrixLayout_t>(b),
            fromObject<cublasLtMatrixLayout_t>(c), fromObject<cublasLtMatrixLayout_t>(d),
            fromObject<cublasLtMatmulPreference_t>(preference), requested, found.data(), returned);
        // Status is tested first, so `*returned` is not read after a failure. The two limits cover
        // a list shorter than asked for: 5 requested and 2 returned converts 2 and leaves
        // results[2] onward untouched.
        for (int i = 0; status == CUBLAS_STATUS_SUCCESS && i < *returned && i < requested; ++i) {
            // The library's algorithm is opaque, so its bytes are carried over unread and can only
            // be handed back to cublasLtMatmul.
            std::memcpy(static_cast<void*>(&results[i].algorithm), &found[size_t(i)].algo,
                        sizeof(MatmulAlgorithm));
            // This workspace size belongs to this candidate alone; running another candidate needs
            // its own figure. `state` is a status for the single entry and has to be checked
            // beside the returned one.
            results[i].workspaceSize = found[size_t(i)].workspaceSize;
            results[i].state = found[size_t(i)].state;
        }
        return status;
    }
    // The layouts and descriptor should be those the algorithm was found for, and workspaceBytes
    // at least the workspaceSize reported with it.
    int cublasLtMatmul(LibraryObject handle, LibraryObject descriptor, const float* alpha,
                       const void* a, LibraryObject aLayout, const void* b, LibraryObject bLayout,
                       const float* beta, const void* c, LibraryObject cLayout, void* d,
                       LibraryObject dLayout, const MatmulAlgorithm* algorithm, void* workspace,
                       size_t workspaceBytes) override {
        // A null algorithm is allowed and is passed on as null, which leaves the choice to the
        // library. Otherwise the bytes are copied into an object of the library's own type, so its
        // alignment is right whatever MatmulAlgorithm has.
        cublasLtMatmulAlgo_t algo{};
        if (algorithm != nullptr) std::memcpy(&algo, algorithm, sizeof algo);
        // The final null pointer is the stream, so the product is queued on the default one, in
        // order with the copies made by memcpyAsync.
        return ::cublasLtMatmul(
            fromObject<cublasLtHandle_t>(handle), fromObject<cublasLtMatmulDesc_t>(descriptor),
            alpha, a, fromObject<cublasLtMatrixLayout_t>(aLayout), b,
            fromObject<cublasLtMatrixLayout_t>(bLayout), beta, c,
            fromObject<cublasLtMatrixLayout_t>(cLayout), d,
            fromObject<cublasLtMatrixLayout_t>(dLayout), algorithm != nullptr ? &algo : nullptr,
            workspace, workspaceBytes, nullptr);
    }

    // Returns the version number itself and not a status, so it must not be tested against
    // kCudnnStatusSuccess.
    size_t cudnnGetVersion() override { return ::cudnnGetVersion(); }
    // Strides are explicit and count elements, so there is no format argument. Packed 8x16x32x32
    // data in NCHW order has strides 16384, 1024, 32 and 1.
    int cudnnSetTensorNdDescriptor(LibraryObject descriptor, int dataType, int nbDims,
                                   const int* dims, const int* strides) override {
        return ::cudnnSetTensorNdDescriptor(fromObject<Tensor>(descriptor),
                                            static_cast<cudnnDataType_t>(dataType), nbDims, dims,
                                            strides);
    }
    // `requested` is the room in `dims` and `strides`, whereas nbDims receives the true number of
    // dimensions. Asking for 4 on a tensor of 5 fills 4 entries and reports 5, so nbDims must not
    // be used as a loop limit without comparing the two.
    int cudnnGetTensorNdDescriptor(LibraryObject descriptor, int requested, int* dataType,
                                   int* nbDims, int* dims, int* strides) override {
        cudnnDataType_t type{};
        const cudnnStatus_t status = ::cudnnGetTensorNdDescriptor(
            fromObject<Tensor>(descriptor), requested, &type, nbDims, dims, strides);
        *dataType = static_cast<int>(type);
        return status;
    }
    // Filters have a descriptor type of their own; a tensor descriptor cannot take its place in
    // the convolution calls even when the shape is the same.
    int cudnnCreateFilterDescriptor(LibraryObject* descriptor) override {
        return makeObject(::cudnnCreateFilterDescriptor, descriptor);
    }
    // The data type comes first and the format second, the reverse of cudnnSetTensor4dDescriptor.
    int cudnnSetFilter4dDescriptor(LibraryObject descriptor, int dataType, int format, int k, int c,
                                   int h, int w) override {
        return ::cudnnSetFilter4dDescriptor(fromObject<Filter>(descriptor),
                                            static_cast<cudnnDataType_t>(dataType),
                                            static_cast<cudnnTensorFormat_t>(format), k, c, h, w);
    }
    // Takes a format in place of strides, so filter data must be packed; gaps between elements
    // cannot be expressed.
    int cudnnSetFilterNdDescriptor(LibraryObject descriptor, int dataType, int format, int nbDims,
                                   const int* dims) override {
        return ::cudnnSetFilterNdDescriptor(fromObject<Filter>(descriptor),
                                            static_cast<cudnnDataType_t>(dataType),
                                            static_cast<cudnnTensorFormat_t>(format), nbDims, dims);
    }
    // As in the tensor getter, `requested` limits how many entries of `dims` are written, while
    // nbDims is the descriptor's own count.
    int cudnnGetFilterNdDescriptor(LibraryObject descriptor, int requested, int* dataType,
                                   int* format, int* nbDims, int* dims) override {
        cudnnDataType_t type{};
        cudnnTensorFormat_t layout{};
        const cudnnStatus_t status = ::cudnnGetFilterNdDescriptor(
            fromObject<Filter>(descriptor), requested, &type, &layout, nbDims, dims);
        *dataType = static_cast<int>(type);
        *format = static_cast<int>(layout);
        return status;
    }
    int cudnnDestroyFilterDescriptor(LibraryObject descriptor) override {
        return ::cudnnDestroyFilterDescriptor(fromObject<Filter>(descriptor));
    }
    int cudnnCreateConvolutionDescriptor(LibraryObject* descriptor) override {
        return makeObject(::cudnnCreateConvolutionDescriptor, descriptor);
    }
    // One padding value serves both sides of a dimension, so uneven padding has to be applied to
    // the data beforehand. With size 32, kernel 3, padding 1, stride 2 and dilation 1 the output
    // is (32 + 2 - 3) / 2 + 1 = 16, the division rounding down.
    int cudnnSetConvolution2dDescriptor(LibraryObject descriptor, int padH, int padW, int strideH,
                                        int strideW, int dilationH, int dilationW, int mode,
                                        int computeType) override {
        return ::cudnnSetConvolution2dDescriptor(
            fromObject<Convolution>(descriptor), padH, padW, strideH, strideW, dilationH, dilationW,
            static_cast<cudnnConvolutionMode_t>(mode), static_cast<cudnnDataType_t>(computeType));
    }
    // `length` counts the spatial dimensions only, 2 for images and 3 for volumes, so it is two
    // less than the nbDims of the matching tensors. Each of the three arrays has that many
    // entries.
    int cudnnSetConvolutionNdDescriptor(LibraryObject descriptor, int length, const int* pads,
                                        const int* strides, const int* dilations, int mode,
                                        int computeType) override {
        return ::cudnnSetConvolutionNdDescriptor(
            fromObject<Convolution>(descriptor), length, pads, strides, dilations,
            static_cast<cudnnConvolutionMode_t>(mode), static_cast<cudnnDataType_t>(computeType));
    }
    // `requested` is the room in the three arrays and `length` the descriptor's actual count.
    // Group count and math type are not reported here; they have their own getters below.
    int cudnnGetConvolutionNdDescriptor(LibraryObject descriptor, int requested, int* length,
                                        int* pads, int* strides, int* dilations, int* mode,
                                        int* computeType) override {
        cudnnConvolutionMode_t m{};
        cudnnDataType_t type{};
        const cudnnStatus_t status =
            ::cudnnGetConvolutionNdDescriptor(fromObject<Convolution>(descriptor), requested,
                                              length, pads, strides, dilations, &m, &type);
        *mode = static_cast<int>(m);
        *computeType = static_cast<int>(type);
        return status;
    }
    // Grouping also changes the filter's shape: its channel count is per group, so 32 input
    // channels in 4 groups need a filter with 8.
    int cudnnSetConvolutionGroupCount(LibraryObject descriptor, int groups) override {
        return ::cudnnSetConvolutionGroupCount(fromObject<Convolution>(descriptor), groups);
    }
    int cudnnGetConvolutionGroupCount(LibraryObject descriptor, int* groups) override {
        return ::cudnnGetConvolutionGroupCount(fromObject<Convolution>(descriptor), groups);
    }
    // The searches report a math type with each algorithm. To run the algorithm as it was
    // measured, that value has to be set here before the workspace query and the convolution.
    int cudnnSetConvolutionMathType(LibraryObject descriptor, int mathType) override {
        return ::cudnnSetConvolutionMathType(fromObject<Convolution>(descriptor),
                                             static_cast<cudnnMathType_t>(mathType));
    }
    int cudnnGetConvolutionMathType(LibraryObject descriptor, int* mathType) override {
        cudnnMathType_t type{};
        const cudnnStatus_t status =
            ::cudnnGetConvolutionMathType(fromObject<Convolution>(descriptor), &type);
        *mathType = static_cast<int>(type);
        return status;
    }
    int cudnnDestroyConvolutionDescriptor(LibraryObject descriptor) override {
        return ::cudnnDestroyConvolutionDescriptor(fromObject<Convolution>(descriptor));
    }
    // Tells how many entries `results` needs for the search below to report every algorithm it
    // can.
    int cudnnGetConvolutionForwardAlgorithmMaxCount(LibraryObject handle, int* count) override {
        return ::cudnnGetConvolutionForwardAlgorithmMaxCount(fromObject<cudnnHandle_t>(handle),
                                                             count);
    }
    // Measures by running the convolution with each candidate, so x, w and y must be real device
    // buffers and what y held is lost. The workspace is the caller's and is shared by the trials;
    // an algorithm that needs more than workspaceBytes cannot be measured in it. Results come
    // sorted by time, fastest first.
    int cudnnFindConvolutionForwardAlgorithmEx(LibraryObject handle, LibraryObject xDescriptor,
                                               const void* x, LibraryObject wDescriptor,
                                               const void* w, LibraryObject convolution,
                                               LibraryObject yDescriptor, void* y, int requested,
                                               int* returned, ConvolutionAlgorithmResult* results,
                                               void* workspace, size_t workspaceBytes) override {
        std::vector<cudnnConvolutionFwdAlgoPerf_t> perf(size_t(requested > 0 ? requested : 0));
        // Counted in a local so that a failed search reports 0 results and the loop below copies
        // nothing.
        int found = 0;
        const cudnnStatus_t status = ::cudnnFindConvolutionForwardAlgorithmEx(
            fromObject<cudnnHandle_t>(handle), fromObject<Tensor>(xDescriptor), x,
            fromObject<Filter>(wDescriptor), w, fromObject<Convolution>(convolution),
            fromObject<Tensor>(yDescriptor), y, requested, &found, perf.data(), workspace,
            workspaceBytes);
        *returned = status == CUDNN_STATUS_SUCCESS ? found : 0;
        // The interface's result lists its fields in this order, so the braces depend on it. Every
        // entry carries its own status, which has to be checked before its time is compared.
        for (int i = 0; i < *returned; ++i)
            results[i] = {int(perf[i].algo), int(perf[i].status), perf[i].time, perf[i].memory,
                          int(perf[i].mathType)};
        return status;
    }
    // The answer holds for this algorithm and for the math type now set on the convolution
    // descriptor; after changing either, ask again.
    int cudnnGetConvolutionForwardWorkspaceSize(LibraryObject handle, LibraryObject xDescriptor,
                                                LibraryObject wDescriptor,
                                                LibraryObject convolution,
                                                LibraryObject yDescriptor, int algorithm,
                                                size_t* bytes) override {
        return ::cudnnGetConvolutionForwardWorkspaceSize(
            fromObject<cudnnHandle_t>(handle), fromObject<Tensor>(xDescriptor),
            fromObject<Filter>(wDescriptor), fromObject<Convolution>(convolution),
            fromObject<Tensor>(yDescriptor), static_cast<cudnnConvolutionFwdAlgo_t>(algorithm),
            bytes);
    }
    // Computes y = alpha * conv(x, w) + beta * y. `algorithm` must be one from the forward enum,
    // and the workspace must be as large as the query above reported for it.
    int cudnnConvolutionForward(LibraryObject handle, const float* alpha, LibraryObject xDescriptor,
                                const void* x, LibraryObject wDescriptor, const void* w,
                                LibraryObject convolution, int algorithm, void* workspace,
                                size_t workspaceBytes, const float* beta, LibraryObject yDescriptor,
                                void* y) override {
        return ::cudnnConvolutionForward(
            fromObject<cudnnHandle_t>(handle), alpha, fromObject<Tensor>(xDescriptor), x,
            fromObject<Filter>(wDescriptor), w, fromObject<Convolution>(convolution),
            static_cast<cudnnConvolutionFwdAlgo_t>(algorithm), workspace, workspaceBytes, beta,
            fromObject<Tensor>(yDescriptor), y);
    }
    // Computes y = act(alpha1 * conv(x, w) + alpha2 * z + bias) in one call. There is no beta:
    // what is to be added goes in through z, and alpha2 of 0 removes that term. Not every
    // combination of algorithm, types and activation is offered, so a kCudnnStatusNotSupported
    // result is an expected answer.
    int cudnnConvolutionBiasActivationForward(
        LibraryObject handle, const float* alpha1, LibraryObject xDescriptor, const void* x,
        LibraryObject wDescriptor, const void* w, LibraryObject convolution, int algorithm,
        void* workspace, size_t workspaceBytes, const float* alpha2, LibraryObject zDescriptor,
        const void* z, LibraryObject biasDescriptor, const void* bias, LibraryObject activation,
        LibraryObject yDescriptor, void* y) override {
        return ::cudnnConvolutionBiasActivationForward(
            fromObject<cudnnHandle_t>(handle), alpha1, fromObject<Tensor>(xDescriptor), x,
            fromObject<Filter>(wDescriptor), w, fromObject<Convolution>(convolution),
            static_cast<cudnnConvolutionFwdAlgo_t>(algorithm), workspace, workspaceBytes, alpha2,
            fromObject<Tensor>(zDescriptor), z, fromObject<Tensor>(biasDescriptor), bias,
            fromObject<cudnnActivationDescriptor_t>(activation), fromObject<Tensor>(yDescriptor),
            y);
    }
    // Computes c = alpha * a + beta * c in place. Dimensions of size 1 in a are repeated, so a
    // bias of 1x16x1x1 can be added to a c of 8x16x32x32 with both factors at 1.
    int cudnnAddTensor(LibraryObject handle, const float* alpha, LibraryObject aDescriptor,
                       const void* a, const float* beta, LibraryObject cDescriptor,
                       void* c) override {
        return ::cudnnAddTensor(fromObject<cudnnHandle_t>(handle), alpha,
                                fromObject<Tensor>(aDescriptor), a, beta,
                                fromObject<Tensor>(cDescriptor), c);
    }
    // Backward data algorithms are counted and numbered apart from the forward ones, so the count
    // from the forward query does not size this search.
    int cudnnGetConvolutionBackwardDataAlgorithmMaxCount(LibraryObject handle,
                                                         int* count) override {
        return ::cudnnGetConvolutionBackwardDataAlgorithmMaxCount(fromObject<cudnnHandle_t>(handle),
                                                                  count);
    }
    // The filter comes first here, then dy, which is the input, and dx, which is the output and is
    // overwritten by the trials. Otherwise it works as the forward search does.
    int cudnnFindConvolutionBackwardDataAlgorithmEx(
        LibraryObject handle, LibraryObject wDescriptor, const void* w, LibraryObject dyDescriptor,
        const void* dy, LibraryObject convolution, LibraryObject dxDescriptor, void* dx,
        int requested, int* returned, ConvolutionAlgorithmResult* results, void* workspace,
        size_t workspaceBytes) override {
        // The element type differs from the forward search although its fields have the same
        // names, because its `algo` belongs to the backward data enum.
        std::vector<cudnnConvolutionBwdDataAlgoPerf_t> perf(size_t(requested > 0 ? requested : 0));
        int found = 0;
        const cudnnStatus_t status = ::cudnnFindConvolutionBackwardDataAlgorithmEx(
            fromObject<cudnnHandle_t>(handle), fromObject<Filter>(wDescriptor), w,
            fromObject<Tensor>(dyDescriptor), dy, fromObject<Convolution>(convolution),
            fromObject<Tensor>(dxDescriptor), dx, requested, &found, perf.data(), workspace,
            workspaceBytes);
        *returned = status == CUDNN_STATUS_SUCCESS ? found : 0;
        for (int i = 0; i < *returned; ++i)
            results[i] = {int(perf[i].algo), int(perf[i].status), perf[i].time, perf[i].memory,
                          int(perf[i].mathType)};
        return status;
    }
    // The convolution's gradient with respect to its input, which is also how a transposed
    // convolution is computed: dy is the small side and dx the large one when the stride is above
    // 1. The convolution descriptor is still that of the forward direction, from dx to dy.
    int cudnnConvolutionBackwardData(LibraryObject handle, const float* alpha,
                                     LibraryObject wDescriptor, const void* w,
                                     LibraryObject dyDescriptor, const void* dy,
                                     LibraryObject convolution, int algorithm, void* workspace,
                                     size_t workspaceBytes, const float* beta,
                                     LibraryObject dxDescriptor, void* dx) override {
        // The cast is to the backward data enum. A number from
        // cudnnFindConvolutionForwardAlgorithmEx would compile here but select an unrelated
        // algorithm.
        return ::cudnnConvolutionBackwardData(
            fromObject<cudnnHandle_t>(handle), alpha, fromObject<Filter>(wDescriptor), w,
            fromObject<Tensor>(dyDescriptor), dy, fromObject<Convolution>(convolution),
            static_cast<cudnnConvolutionBwdDataAlgo_t>(algorithm), workspace, workspaceBytes, beta,
            fromObject<Tensor>(dxDescriptor), dx);
    }
    int cudnnCreatePoolingDescriptor(LibraryObject* descriptor) override {
        return makeObject(::cudnnCreatePoolingDescriptor, descriptor);
    }
    // The letter H changes meaning inside this list: windowH is the height, but padH and strideH
    // are horizontal and go with windowW. The vertical ones are padV and strideV. In
    // cudnnSetConvolution2dDescriptor, by contrast, padH belongs to the height.
    int cudnnSetPooling2dDescriptor(LibraryObject descriptor, int mode, int nanPropagation,
                                    int windowH, int windowW, int padV, int padH, int strideV,
                                    int strideH) override {
        return ::cudnnSetPooling2dDescriptor(fromObject<cudnnPoolingDescriptor_t>(descriptor),
                                             static_cast<cudnnPoolingMode_t>(mode),
                                             static_cast<cudnnNanPropagation_t>(nanPropagation),
                                             windowH, windowW, padV, padH, strideV, strideH);
    }
    // Outputs follow the setter's order, with the vertical padding and stride ahead of the
    // horizontal ones.
    int cudnnGetPooling2dDescriptor(LibraryObject descriptor, int* mode, int* nanPropagation,
                                    int* windowH, int* windowW, int* padV, int* padH, int* strideV,
                                    int* strideH) override {
        cudnnPoolingMode_t m{};
        cudnnNanPropagation_t p{};
        const cudnnStatus_t status =
            ::cudnnGetPooling2dDescriptor(fromObject<cudnnPoolingDescriptor_t>(descriptor), &m, &p,
                                          windowH, windowW, padV, padH, strideV, strideH);
        *mode = static_cast<int>(m);
        *nanPropagation = static_cast<int>(p);
        return status;
    }
    int cudnnDestroyPoolingDescriptor(LibraryObject descriptor) override {
        return ::cudnnDestroyPoolingDescriptor(fromObject<cudnnPoolingDescriptor_t>(descriptor));
    }
    // The output shape is not worked out here: yDescriptor must already have the size that window,
    // padding and stride give. Width 32 with window 2, stride 2 and no padding needs 16.
    int cudnnPoolingForward(LibraryObject handle, LibraryObject pooling, const float* alpha,
                            LibraryObject xDescriptor, const void* x, const float* beta,
                            LibraryObject yDescriptor, void* y) override {
        return ::cudnnPoolingForward(
            fromObject<cudnnHandle_t>(handle), fromObject<cudnnPoolingDescriptor_t>(pooling), alpha,
            fromObject<Tensor>(xDescriptor), x, beta, fromObject<Tensor>(yDescriptor), y);
    }
};

}  // namespace

// The object is built on the first call, which C++ makes thread-safe, and lives until the program
// ends. It has no data members of its own, so callers on several threads can share the reference;
// they do not own it and must not delete it.
DeviceApi& cudaDeviceApi() {
    static CudaDeviceApi api;
    return api;
}

}  // namespace nodra::dnn::cuda
