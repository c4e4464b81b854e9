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
// cuDNN 9's CUDNN_STATUS_BAD_PARAM (a null handle, for one).
constexpr int kCudnnStatusBadParam = 2000;
// cudnnConvolutionMode_t and cudnnPoolingMode_t.
constexpr int kCudnnCrossCorrelation = 1;
constexpr int kCudnnPoolingMax = 0;
constexpr int kCudnnPoolingAverageIncludePadding = 1;
constexpr int kCudnnPoolingAverageExcludePadding = 2;
// cudnnReduceTensorOp_t, cudnnOpTensorOp_t, CUDNN_REDUCE_TENSOR_NO_INDICES and
// CUDNN_32BIT_INDICES.
constexpr int kCudnnReduceAdd = 0;
constexpr int kCudnnReduceMul = 1;
constexpr int kCudnnReduceMin = 2;
constexpr int kCudnnReduceMax = 3;
constexpr int kCudnnReduceAvg = 5;
constexpr int kCudnnReduceNorm1 = 6;
constexpr int kCudnnReduceNorm2 = 7;
constexpr int kCudnnOpTensorMul = 1;
constexpr int kCudnnOpTensorMax = 3;
constexpr int kCudnnReduceNoIndices = 0;
// CUDNN_BATCHNORM_SPATIAL.
constexpr int kCudnnBatchNormSpatial = 1;
constexpr int kCudnn32BitIndices = 0;
// cuDNN 9's CUDNN_STATUS_NOT_SUPPORTED.
constexpr int kCudnnStatusNotSupported = 3000;
// The RNN settings of the LSTM group: CUDNN_RNN_ALGO_STANDARD, CUDNN_LSTM,
// CUDNN_RNN_NO_BIAS and CUDNN_RNN_DOUBLE_BIAS, CUDNN_UNIDIRECTIONAL and
// CUDNN_BIDIRECTIONAL, CUDNN_LINEAR_INPUT, CUDNN_DEFAULT_MATH and
// CUDNN_TENSOR_OP_MATH, CUDNN_RNN_PADDED_IO_ENABLED, CUDNN_FWD_MODE_INFERENCE and
// CUDNN_RNN_DATA_LAYOUT_SEQ_MAJOR_UNPACKED.
constexpr int kCudnnRnnAlgoStandard = 0;
constexpr int kCudnnLstm = 2;
constexpr int kCudnnRnnNoBias = 0;
constexpr int kCudnnRnnDoubleBias = 2;
constexpr int kCudnnUnidirectional = 0;
constexpr int kCudnnBidirectional = 1;
constexpr int kCudnnLinearInput = 0;
constexpr int kCudnnDefaultMath = 0;
constexpr int kCudnnTensorOpMath = 1;
constexpr unsigned kCudnnRnnPaddedIoEnabled = 1;
constexpr int kCudnnFwdModeInference = 0;
constexpr int kCudnnRnnDataLayoutSeqMajorUnpacked = 0;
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
// cublasLtReductionScheme_t: CUBLASLT_REDUCTION_SCHEME_COMPUTE_TYPE.
constexpr uint32_t kCublasLtReductionSchemeComputeType = 2;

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
    // Shared memory per block: the default limit, the opt-in limit and the part the
    // runtime reserves.
    size_t sharedMemPerBlock = 0;
    size_t sharedMemPerBlockOptin = 0;
    size_t reservedSharedMemPerBlock = 0;
};

// cudnnHandle_t, cublasHandle_t, cublasLtHandle_t and later descriptors: the
// object's address as a number, 0 for none.
using LibraryObject = uint64_t;

// One measured algorithm of a cuDNN search (cudnnConvolutionFwdAlgoPerf_t and
// cudnnConvolutionBwdDataAlgoPerf_t): algorithm, status, time in milliseconds,
// workspace bytes and math type.
struct ConvolutionAlgorithmResult {
    int algorithm = 0;
    int status = 0;
    float time = 0.0f;
    size_t memory = 0;
    int mathType = 0;
};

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

    // ---- cuDNN convolution and pooling
    // cudnnGetVersion (9.19.0 is 91900).
    virtual size_t cudnnGetVersion() = 0;
    // Tensor descriptors of 3 to 8 dims (dims and strides of nbDims each), and the
    // settings read back.
    virtual int cudnnSetTensorNdDescriptor(LibraryObject descriptor, int dataType, int nbDims,
                                           const int* dims, const int* strides) = 0;
    virtual int cudnnGetTensorNdDescriptor(LibraryObject descriptor, int requested, int* dataType,
                                           int* nbDims, int* dims, int* strides) = 0;
    // Filter descriptors: data type, format (NCHW 0), K, C and the kernel dims.
    virtual int cudnnCreateFilterDescriptor(LibraryObject* descriptor) = 0;
    virtual int cudnnSetFilter4dDescriptor(LibraryObject descriptor, int dataType, int format,
                                           int k, int c, int h, int w) = 0;
    virtual int cudnnSetFilterNdDescriptor(LibraryObject descriptor, int dataType, int format,
                                           int nbDims, const int* dims) = 0;
    virtual int cudnnGetFilterNdDescriptor(LibraryObject descriptor, int requested, int* dataType,
                                           int* format, int* nbDims, int* dims) = 0;
    virtual int cudnnDestroyFilterDescriptor(LibraryObject descriptor) = 0;
    // Convolution descriptors: pads, strides and dilations per spatial axis, mode
    // (cross-correlation 1), compute type, group count and math type.
    virtual int cudnnCreateConvolutionDescriptor(LibraryObject* descriptor) = 0;
    virtual int cudnnSetConvolution2dDescriptor(LibraryObject descriptor, int padH, int padW,
                                                int strideH, int strideW, int dilationH,
                                                int dilationW, int mode, int computeType) = 0;
    virtual int cudnnSetConvolutionNdDescriptor(LibraryObject descriptor, int length,
                                                const int* pads, const int* strides,
                                                const int* dilations, int mode,
                                                int computeType) = 0;
    virtual int cudnnGetConvolutionNdDescriptor(LibraryObject descriptor, int requested,
                                                int* length, int* pads, int* strides,
                                                int* dilations, int* mode, int* computeType) = 0;
    virtual int cudnnSetConvolutionGroupCount(LibraryObject descriptor, int groups) = 0;
    virtual int cudnnGetConvolutionGroupCount(LibraryObject descriptor, int* groups) = 0;
    virtual int cudnnSetConvolutionMathType(LibraryObject descriptor, int mathType) = 0;
    virtual int cudnnGetConvolutionMathType(LibraryObject descriptor, int* mathType) = 0;
    virtual int cudnnDestroyConvolutionDescriptor(LibraryObject descriptor) = 0;
    // The forward search (up to `requested` results, best first) and its workspace
    // query, and the forward passes: y = alpha * conv(x, w) + beta * y; the fused form
    // y = activation(alpha1 * conv(x, w) + alpha2 * z + bias); C = alpha * A + beta * C
    // with A broadcast over its dims of 1. Scaling factors are host floats.
    virtual int cudnnGetConvolutionForwardAlgorithmMaxCount(LibraryObject handle, int* count) = 0;
    virtual int cudnnFindConvolutionForwardAlgorithmEx(
        LibraryObject handle, LibraryObject xDescriptor, const void* x, LibraryObject wDescriptor,
        const void* w, LibraryObject convolution, LibraryObject yDescriptor, void* y, int requested,
        int* returned, ConvolutionAlgorithmResult* results, void* workspace,
        size_t workspaceBytes) = 0;
    virtual int cudnnGetConvolutionForwardWorkspaceSize(
        LibraryObject handle, LibraryObject xDescriptor, LibraryObject wDescriptor,
        LibraryObject convolution, LibraryObject yDescriptor, int algorithm, size_t* bytes) = 0;
    virtual int cudnnConvolutionForward(LibraryObject handle, const float* alpha,
                                        LibraryObject xDescriptor, const void* x,
                                        LibraryObject wDescriptor, const void* w,
                                        LibraryObject convolution, int algorithm, void* workspace,
                                        size_t workspaceBytes, const float* beta,
                                        LibraryObject yDescriptor, void* y) = 0;
    virtual int cudnnConvolutionBiasActivationForward(
        LibraryObject handle, const float* alpha1, LibraryObject xDescriptor, const void* x,
        LibraryObject wDescriptor, const void* w, LibraryObject convolution, int algorithm,
        void* workspace, size_t workspaceBytes, const float* alpha2, LibraryObject zDescriptor,
        const void* z, LibraryObject biasDescriptor, const void* bias, LibraryObject activation,
        LibraryObject yDescriptor, void* y) = 0;
    virtual int cudnnAddTensor(LibraryObject handle, const float* alpha, LibraryObject aDescriptor,
                               const void* a, const float* beta, LibraryObject cDescriptor,
                               void* c) = 0;
    // The backward-data search and pass: dx = alpha * conv^T(dy, w) + beta * dx.
    virtual int cudnnGetConvolutionBackwardDataAlgorithmMaxCount(LibraryObject handle,
                                                                 int* count) = 0;
    virtual int cudnnFindConvolutionBackwardDataAlgorithmEx(
        LibraryObject handle, LibraryObject wDescriptor, const void* w, LibraryObject dyDescriptor,
        const void* dy, LibraryObject convolution, LibraryObject dxDescriptor, void* dx,
        int requested, int* returned, ConvolutionAlgorithmResult* results, void* workspace,
        size_t workspaceBytes) = 0;
    virtual int cudnnConvolutionBackwardData(LibraryObject handle, const float* alpha,
                                             LibraryObject wDescriptor, const void* w,
                                             LibraryObject dyDescriptor, const void* dy,
                                             LibraryObject convolution, int algorithm,
                                             void* workspace, size_t workspaceBytes,
                                             const float* beta, LibraryObject dxDescriptor,
                                             void* dx) = 0;
    // Pooling descriptors (mode: cudnnPoolingMode_t) and the pooling pass
    // y = alpha * pool(x) + beta * y.
    virtual int cudnnCreatePoolingDescriptor(LibraryObject* descriptor) = 0;
    virtual int cudnnSetPooling2dDescriptor(LibraryObject descriptor, int mode, int nanPropagation,
                                            int windowH, int windowW, int padV, int padH,
                                            int strideV, int strideH) = 0;
    virtual int cudnnGetPooling2dDescriptor(LibraryObject descriptor, int* mode,
                                            int* nanPropagation, int* windowH, int* windowW,
                                            int* padV, int* padH, int* strideV, int* strideH) = 0;
    virtual int cudnnDestroyPoolingDescriptor(LibraryObject descriptor) = 0;
    virtual int cudnnPoolingForward(LibraryObject handle, LibraryObject pooling, const float* alpha,
                                    LibraryObject xDescriptor, const void* x, const float* beta,
                                    LibraryObject yDescriptor, void* y) = 0;

    // ---- cuDNN reductions and op-tensor (the Reduce group)
    // Reduce-tensor descriptors: operator (cudnnReduceTensorOp_t), computation data
    // type, NaN propagation, indices (cudnnReduceTensorIndices_t) and their type.
    virtual int cudnnCreateReduceTensorDescriptor(LibraryObject* descriptor) = 0;
    virtual int cudnnSetReduceTensorDescriptor(LibraryObject descriptor, int operation,
                                               int computeType, int nanPropagation, int indices,
                                               int indicesType) = 0;
    virtual int cudnnGetReduceTensorDescriptor(LibraryObject descriptor, int* operation,
                                               int* computeType, int* nanPropagation, int* indices,
                                               int* indicesType) = 0;
    virtual int cudnnDestroyReduceTensorDescriptor(LibraryObject descriptor) = 0;
    virtual int cudnnGetReductionWorkspaceSize(LibraryObject handle, LibraryObject reduce,
                                               LibraryObject aDescriptor, LibraryObject cDescriptor,
                                               size_t* bytes) = 0;
    // c = alpha * reduce(a) + beta * c on the default stream, without indices.
    virtual int cudnnReduceTensor(LibraryObject handle, LibraryObject reduce, void* workspace,
                                  size_t workspaceBytes, const float* alpha,
                                  LibraryObject aDescriptor, const void* a, const float* beta,
                                  LibraryObject cDescriptor, void* c) = 0;
    // Op-tensor descriptors: operator (cudnnOpTensorOp_t), computation data type, NaN
    // propagation.
    virtual int cudnnCreateOpTensorDescriptor(LibraryObject* descriptor) = 0;
    virtual int cudnnSetOpTensorDescriptor(LibraryObject descriptor, int operation, int computeType,
                                           int nanPropagation) = 0;
    virtual int cudnnGetOpTensorDescriptor(LibraryObject descriptor, int* operation,
                                           int* computeType, int* nanPropagation) = 0;
    virtual int cudnnDestroyOpTensorDescriptor(LibraryObject descriptor) = 0;
    // c = op(alpha1 * a, alpha2 * b) + beta * c on the default stream.
    virtual int cudnnOpTensor(LibraryObject handle, LibraryObject operation, const float* alpha1,
                              LibraryObject aDescriptor, const void* a, const float* alpha2,
                              LibraryObject bDescriptor, const void* b, const float* beta,
                              LibraryObject cDescriptor, void* c) = 0;
    // The data type and n, c, h, w of a four-dim tensor descriptor.
    virtual int cudnnGetTensor4dDescriptor(LibraryObject descriptor, int* dataType, int* n, int* c,
                                           int* h, int* w) = 0;

    // ---- cuDNN batch normalization (the InstanceNormalization group)
    // The per-channel parameter descriptor of x for a mode (cudnnBatchNormMode_t).
    virtual int cudnnDeriveBNTensorDescriptor(LibraryObject derived, LibraryObject xDescriptor,
                                              int mode) = 0;
    // y = scale * (x - batch mean) / sqrt(batch variance + epsilon) + bias per channel
    // on the default stream (float scaling factors), without running or saved
    // statistics.
    virtual int cudnnBatchNormalizationForwardTraining(LibraryObject handle, int mode,
                                                       const float* alpha, const float* beta,
                                                       LibraryObject xDescriptor, const void* x,
                                                       LibraryObject yDescriptor, void* y,
                                                       LibraryObject parameterDescriptor,
                                                       const void* scale, const void* bias,
                                                       double averageFactor, double epsilon) = 0;

    // ---- cuDNN normalization (the Normalization group's mean-variance path), in
    // per-channel mode (CUDNN_NORM_PER_CHANNEL), normalization only, the standard
    // algorithm, one group, without activation or z input.
    // The scale-bias and mean-variance descriptors of x.
    virtual int cudnnDeriveNormTensorDescriptor(LibraryObject scaleBias, LibraryObject meanVar,
                                                LibraryObject xDescriptor) = 0;
    virtual int cudnnGetNormalizationForwardTrainingWorkspaceSize(
        LibraryObject handle, LibraryObject xDescriptor, LibraryObject yDescriptor,
        LibraryObject scaleBias, LibraryObject meanVar, size_t* bytes) = 0;
    virtual int cudnnGetNormalizationTrainingReserveSpaceSize(LibraryObject handle,
                                                              LibraryObject xDescriptor,
                                                              size_t* bytes) = 0;
    // y = scale * (x - batch mean) / sqrt(batch variance + epsilon) + bias per channel
    // on the default stream, without running or saved statistics.
    virtual int cudnnNormalizationForwardTraining(
        LibraryObject handle, const float* alpha, const float* beta, LibraryObject xDescriptor,
        const void* x, LibraryObject scaleBias, const void* scale, const void* bias,
        LibraryObject meanVar, double epsilon, LibraryObject yDescriptor, void* y, void* workspace,
        size_t workspaceBytes, void* reserve, size_t reserveBytes) = 0;

    // ---- cuDNN RNN (the LSTM group), in cuDNN 9's interface
    virtual int cudnnCreateDropoutDescriptor(LibraryObject* descriptor) = 0;
    virtual int cudnnDestroyDropoutDescriptor(LibraryObject descriptor) = 0;
    virtual int cudnnDropoutGetStatesSize(LibraryObject handle, size_t* bytes) = 0;
    virtual int cudnnSetDropoutDescriptor(LibraryObject descriptor, LibraryObject handle,
                                          float dropout, void* states, size_t bytes,
                                          uint64_t seed) = 0;
    virtual int cudnnCreateRNNDescriptor(LibraryObject* descriptor) = 0;
    virtual int cudnnDestroyRNNDescriptor(LibraryObject descriptor) = 0;
    virtual int cudnnSetRNNDescriptor_v8(LibraryObject descriptor, int algorithm, int cellMode,
                                         int biasMode, int dirMode, int inputMode, int dataType,
                                         int mathPrecision, int mathType, int inputSize,
                                         int hiddenSize, int projSize, int numLayers,
                                         LibraryObject dropout, unsigned auxFlags) = 0;
    virtual int cudnnCreateRNNDataDescriptor(LibraryObject* descriptor) = 0;
    virtual int cudnnDestroyRNNDataDescriptor(LibraryObject descriptor) = 0;
    // `paddingFill` is a float for float and half data.
    virtual int cudnnSetRNNDataDescriptor(LibraryObject descriptor, int dataType, int layout,
                                          int maxSeqLength, int batchSize, int vectorSize,
                                          const int* seqLengths, const float* paddingFill) = 0;
    virtual int cudnnGetRNNTempSpaceSizes(LibraryObject handle, LibraryObject rnn, int mode,
                                          LibraryObject xDescriptor, size_t* workspaceBytes,
                                          size_t* reserveBytes) = 0;
    virtual int cudnnGetRNNWeightSpaceSize(LibraryObject handle, LibraryObject rnn,
                                           size_t* bytes) = 0;
    // The matrix and bias of linear layer `linearId` of `pseudoLayer` in the weight
    // space: their descriptors are filled and their addresses returned (null when the
    // layer has none).
    virtual int cudnnGetRNNWeightParams(LibraryObject handle, LibraryObject rnn, int pseudoLayer,
                                        size_t weightSpaceBytes, const void* weightSpace,
                                        int linearId, LibraryObject matrixDescriptor, void** matrix,
                                        LibraryObject biasDescriptor, void** bias) = 0;
    virtual int cudnnRNNForward(LibraryObject handle, LibraryObject rnn, int mode,
                                const int32_t* deviceSeqLengths, LibraryObject xDescriptor,
                                const void* x, LibraryObject yDescriptor, void* y,
                                LibraryObject hDescriptor, const void* hx, void* hy,
                                LibraryObject cDescriptor, const void* cx, void* cy,
                                size_t weightSpaceBytes, const void* weightSpace,
                                size_t workspaceBytes, void* workspace, size_t reserveBytes,
                                void* reserve) = 0;
    // cudaMemsetAsync on the default stream.
    virtual int memsetAsync(void* pointer, int value, size_t bytes) = 0;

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
    // Resets a preference to its defaults (cublasLtMatmulPreferenceInit).
    virtual int cublasLtMatmulPreferenceInit(LibraryObject preference) = 0;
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
