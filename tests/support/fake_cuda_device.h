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

    // cuDNN's version as cudnnGetVersion answers it (91900 unless set).
    void setCudnnVersion(size_t version);
    // cudnnCreate answers success with a null handle (as a library in a bad state
    // would): every later call that takes the handle answers CUDNN_STATUS_BAD_PARAM.
    void makeNullCudnnHandles(bool null);
    // The results the forward and backward-data searches answer, in order (default:
    // algorithm 0, status 0, 1 ms, no workspace, the descriptor's math type); forward
    // results may be given for the searches of one input format (NCHW 0, NHWC 1).
    void setForwardResults(std::vector<dnn::cuda::ConvolutionAlgorithmResult> results,
                           int format = -1);
    void setBackwardDataResults(std::vector<dnn::cuda::ConvolutionAlgorithmResult> results);
    // The forward workspace query's answer for an algorithm (default: 0 bytes).
    void setForwardWorkspace(int algorithm, int status, size_t bytes);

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
    // ---- cuDNN convolution and pooling: the descriptors' settings are kept, the passes
    // computed on host memory in double precision from them (float or half by the
    // tensors' data type, any strides), the searches answered from the lists above.
    size_t cudnnGetVersion() override;
    int cudnnSetTensorNdDescriptor(dnn::cuda::LibraryObject descriptor, int dataType, int nbDims,
                                   const int* dims, const int* strides) override;
    int cudnnGetTensorNdDescriptor(dnn::cuda::LibraryObject descriptor, int requested,
                                   int* dataType, int* nbDims, int* dims, int* strides) override;
    int cudnnCreateFilterDescriptor(dnn::cuda::LibraryObject* descriptor) override;
    int cudnnSetFilter4dDescriptor(dnn::cuda::LibraryObject descriptor, int dataType, int format,
                                   int k, int c, int h, int w) override;
    int cudnnSetFilterNdDescriptor(dnn::cuda::LibraryObject descriptor, int dataType, int format,
                                   int nbDims, const int* dims) override;
    int cudnnGetFilterNdDescriptor(dnn::cuda::LibraryObject descriptor, int requested,
                                   int* dataType, int* format, int* nbDims, int* dims) override;
    int cudnnDestroyFilterDescriptor(dnn::cuda::LibraryObject descriptor) override;
    int cudnnCreateConvolutionDescriptor(dnn::cuda::LibraryObject* descriptor) override;
    int cudnnSetConvolution2dDescriptor(dnn::cuda::LibraryObject descriptor, int padH, int padW,
                                        int strideH, int strideW, int dilationH, int dilationW,
                                        int mode, int computeType) override;
    int cudnnSetConvolutionNdDescriptor(dnn::cuda::LibraryObject descriptor, int length,
                                        const int* pads, const int* strides, const int* dilations,
                                        int mode, int computeType) override;
    int cudnnGetConvolutionNdDescriptor(dnn::cuda::LibraryObject descriptor, int requested,
                                        int* length, int* pads, int* strides, int* dilations,
                                        int* mode, int* computeType) override;
    int cudnnSetConvolutionGroupCount(dnn::cuda::LibraryObject descriptor, int groups) override;
    int cudnnGetConvolutionGroupCount(dnn::cuda::LibraryObject descriptor, int* groups) override;
    int cudnnSetConvolutionMathType(dnn::cuda::LibraryObject descriptor, int mathType) override;
    int cudnnGetConvolutionMathType(dnn::cuda::LibraryObject descriptor, int* mathType) override;
    int cudnnDestroyConvolutionDescriptor(dnn::cuda::LibraryObject descriptor) override;
    int cudnnGetConvolutionForwardAlgorithmMaxCount(dnn::cuda::LibraryObject handle,
                                                    int* count) override;
    // Fills y with NaN (a search leaves the measured algorithms' output behind).
    int cudnnFindConvolutionForwardAlgorithmEx(dnn::cuda::LibraryObject handle,
                                               dnn::cuda::LibraryObject xDescriptor, const void* x,
                                               dnn::cuda::LibraryObject wDescriptor, const void* w,
                                               dnn::cuda::LibraryObject convolution,
                                               dnn::cuda::LibraryObject yDescriptor, void* y,
                                               int requested, int* returned,
                                               dnn::cuda::ConvolutionAlgorithmResult* results,
                                               void* workspace, size_t workspaceBytes) override;
    int cudnnGetConvolutionForwardWorkspaceSize(dnn::cuda::LibraryObject handle,
                                                dnn::cuda::LibraryObject xDescriptor,
                                                dnn::cuda::LibraryObject wDescriptor,
                                                dnn::cuda::LibraryObject convolution,
                                                dnn::cuda::LibraryObject yDescriptor, int algorithm,
                                                size_t* bytes) override;
    int cudnnConvolutionForward(dnn::cuda::LibraryObject handle, const float* alpha,
                                dnn::cuda::LibraryObject xDescriptor, const void* x,
                                dnn::cuda::LibraryObject wDescriptor, const void* w,
                                dnn::cuda::LibraryObject convolution, int algorithm,
                                void* workspace, size_t workspaceBytes, const float* beta,
                                dnn::cuda::LibraryObject yDescriptor, void* y) override;
    // Identity or ReLU activations only.
    int cudnnConvolutionBiasActivationForward(
        dnn::cuda::LibraryObject handle, const float* alpha1, dnn::cuda::LibraryObject xDescriptor,
        const void* x, dnn::cuda::LibraryObject wDescriptor, const void* w,
        dnn::cuda::LibraryObject convolution, int algorithm, void* workspace, size_t workspaceBytes,
        const float* alpha2, dnn::cuda::LibraryObject zDescriptor, const void* z,
        dnn::cuda::LibraryObject biasDescriptor, const void* bias,
        dnn::cuda::LibraryObject activation, dnn::cuda::LibraryObject yDescriptor,
        void* y) override;
    int cudnnAddTensor(dnn::cuda::LibraryObject handle, const float* alpha,
                       dnn::cuda::LibraryObject aDescriptor, const void* a, const float* beta,
                       dnn::cuda::LibraryObject cDescriptor, void* c) override;
    int cudnnGetConvolutionBackwardDataAlgorithmMaxCount(dnn::cuda::LibraryObject handle,
                                                         int* count) override;
    // Fills dx with NaN, as the forward search fills y.
    int cudnnFindConvolutionBackwardDataAlgorithmEx(
        dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject wDescriptor, const void* w,
        dnn::cuda::LibraryObject dyDescriptor, const void* dy, dnn::cuda::LibraryObject convolution,
        dnn::cuda::LibraryObject dxDescriptor, void* dx, int requested, int* returned,
        dnn::cuda::ConvolutionAlgorithmResult* results, void* workspace,
        size_t workspaceBytes) override;
    int cudnnConvolutionBackwardData(dnn::cuda::LibraryObject handle, const float* alpha,
                                     dnn::cuda::LibraryObject wDescriptor, const void* w,
                                     dnn::cuda::LibraryObject dyDescriptor, const void* dy,
                                     dnn::cuda::LibraryObject convolution, int algorithm,
                                     void* workspace, size_t workspaceBytes, const float* beta,
                                     dnn::cuda::LibraryObject dxDescriptor, void* dx) override;
    int cudnnCreatePoolingDescriptor(dnn::cuda::LibraryObject* descriptor) override;
    int cudnnSetPooling2dDescriptor(dnn::cuda::LibraryObject descriptor, int mode,
                                    int nanPropagation, int windowH, int windowW, int padV,
                                    int padH, int strideV, int strideH) override;
    int cudnnGetPooling2dDescriptor(dnn::cuda::LibraryObject descriptor, int* mode,
                                    int* nanPropagation, int* windowH, int* windowW, int* padV,
                                    int* padH, int* strideV, int* strideH) override;
    int cudnnDestroyPoolingDescriptor(dnn::cuda::LibraryObject descriptor) override;
    int cudnnPoolingForward(dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject pooling,
                            const float* alpha, dnn::cuda::LibraryObject xDescriptor, const void* x,
                            const float* beta, dnn::cuda::LibraryObject yDescriptor,
                            void* y) override;

    // The Reduce group's calls: descriptors are recorded and read back; the reduction
    // and the op-tensor are computed on host memory of NCHW descriptors (float or half
    // by the data type, in double, rounded once), the reduced axes being those where
    // c's extent is 1; the workspace size is 4 bytes per element of a.
    int cudnnCreateReduceTensorDescriptor(dnn::cuda::LibraryObject* descriptor) override;
    int cudnnSetReduceTensorDescriptor(dnn::cuda::LibraryObject descriptor, int operation,
                                       int computeType, int nanPropagation, int indices,
                                       int indicesType) override;
    int cudnnGetReduceTensorDescriptor(dnn::cuda::LibraryObject descriptor, int* operation,
                                       int* computeType, int* nanPropagation, int* indices,
                                       int* indicesType) override;
    int cudnnDestroyReduceTensorDescriptor(dnn::cuda::LibraryObject descriptor) override;
    int cudnnGetReductionWorkspaceSize(dnn::cuda::LibraryObject handle,
                                       dnn::cuda::LibraryObject reduce,
                                       dnn::cuda::LibraryObject aDescriptor,
                                       dnn::cuda::LibraryObject cDescriptor,
                                       size_t* bytes) override;
    int cudnnReduceTensor(dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject reduce,
                          void* workspace, size_t workspaceBytes, const float* alpha,
                          dnn::cuda::LibraryObject aDescriptor, const void* a, const float* beta,
                          dnn::cuda::LibraryObject cDescriptor, void* c) override;
    int cudnnCreateOpTensorDescriptor(dnn::cuda::LibraryObject* descriptor) override;
    int cudnnSetOpTensorDescriptor(dnn::cuda::LibraryObject descriptor, int operation,
                                   int computeType, int nanPropagation) override;
    int cudnnGetOpTensorDescriptor(dnn::cuda::LibraryObject descriptor, int* operation,
                                   int* computeType, int* nanPropagation) override;
    int cudnnDestroyOpTensorDescriptor(dnn::cuda::LibraryObject descriptor) override;
    int cudnnOpTensor(dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject operation,
                      const float* alpha1, dnn::cuda::LibraryObject aDescriptor, const void* a,
                      const float* alpha2, dnn::cuda::LibraryObject bDescriptor, const void* b,
                      const float* beta, dnn::cuda::LibraryObject cDescriptor, void* c) override;
    int cudnnGetTensor4dDescriptor(dnn::cuda::LibraryObject descriptor, int* dataType, int* n,
                                   int* c, int* h, int* w) override;
    // The InstanceNormalization group's calls: the derived descriptor is recorded as
    // 1 x C x 1 x 1 of float, and the training-mode batch normalization is computed on
    // host memory of NCHW descriptors (float or half data, float parameters) in double
    // with the biased batch variance, rounded once.
    int cudnnDeriveBNTensorDescriptor(dnn::cuda::LibraryObject derived,
                                      dnn::cuda::LibraryObject xDescriptor, int mode) override;
    int cudnnBatchNormalizationForwardTraining(dnn::cuda::LibraryObject handle, int mode,
                                               const float* alpha, const float* beta,
                                               dnn::cuda::LibraryObject xDescriptor, const void* x,
                                               dnn::cuda::LibraryObject yDescriptor, void* y,
                                               dnn::cuda::LibraryObject parameterDescriptor,
                                               const void* scale, const void* bias,
                                               double averageFactor, double epsilon) override;
    // The Normalization group's calls: the derived descriptors are recorded as 1 x C x 1
    // x 1 of float, the workspace and reserve sizes are 4 bytes per channel, and the
    // per-channel normalization is computed on host memory of n x c x h x w
    // descriptors in either format (float or half data, float parameters) in double
    // with the biased batch variance, rounded once.
    int cudnnDeriveNormTensorDescriptor(dnn::cuda::LibraryObject scaleBias,
                                        dnn::cuda::LibraryObject meanVar,
                                        dnn::cuda::LibraryObject xDescriptor) override;
    int cudnnGetNormalizationForwardTrainingWorkspaceSize(dnn::cuda::LibraryObject handle,
                                                          dnn::cuda::LibraryObject xDescriptor,
                                                          dnn::cuda::LibraryObject yDescriptor,
                                                          dnn::cuda::LibraryObject scaleBias,
                                                          dnn::cuda::LibraryObject meanVar,
                                                          size_t* bytes) override;
    int cudnnGetNormalizationTrainingReserveSpaceSize(dnn::cuda::LibraryObject handle,
                                                      dnn::cuda::LibraryObject xDescriptor,
                                                      size_t* bytes) override;
    int cudnnNormalizationForwardTraining(dnn::cuda::LibraryObject handle, const float* alpha,
                                          const float* beta, dnn::cuda::LibraryObject xDescriptor,
                                          const void* x, dnn::cuda::LibraryObject scaleBias,
                                          const void* scale, const void* bias,
                                          dnn::cuda::LibraryObject meanVar, double epsilon,
                                          dnn::cuda::LibraryObject yDescriptor, void* y,
                                          void* workspace, size_t workspaceBytes, void* reserve,
                                          size_t reserveBytes) override;
    int cublasCreateHandle(dnn::cuda::LibraryObject* handle) override;
    int cublasDestroyHandle(dnn::cuda::LibraryObject handle) override;
    int cublasLtCreateHandle(dnn::cuda::LibraryObject* handle) override;
    int cublasLtDestroyHandle(dnn::cuda::LibraryObject handle) override;

    // cuDNN RNN: the calls are recorded and checked, not computed. The weight space
    // holds per pseudo-layer the eight matrices (ids 0 to 3 hidden x input, 4 to 7
    // hidden x hidden), then the eight biases of `hidden`; the forward pass answers
    // CUDNN_STATUS_NOT_SUPPORTED (the layer then runs on the CPU).
    int cudnnCreateDropoutDescriptor(dnn::cuda::LibraryObject* descriptor) override;
    int cudnnDestroyDropoutDescriptor(dnn::cuda::LibraryObject descriptor) override;
    int cudnnDropoutGetStatesSize(dnn::cuda::LibraryObject handle, size_t* bytes) override;
    int cudnnSetDropoutDescriptor(dnn::cuda::LibraryObject descriptor,
                                  dnn::cuda::LibraryObject handle, float dropout, void* states,
                                  size_t bytes, uint64_t seed) override;
    int cudnnCreateRNNDescriptor(dnn::cuda::LibraryObject* descriptor) override;
    int cudnnDestroyRNNDescriptor(dnn::cuda::LibraryObject descriptor) override;
    int cudnnSetRNNDescriptor_v8(dnn::cuda::LibraryObject descriptor, int algorithm, int cellMode,
                                 int biasMode, int dirMode, int inputMode, int dataType,
                                 int mathPrecision, int mathType, int inputSize, int hiddenSize,
                                 int projSize, int numLayers, dnn::cuda::LibraryObject dropout,
                                 unsigned auxFlags) override;
    int cudnnCreateRNNDataDescriptor(dnn::cuda::LibraryObject* descriptor) override;
    int cudnnDestroyRNNDataDescriptor(dnn::cuda::LibraryObject descriptor) override;
    int cudnnSetRNNDataDescriptor(dnn::cuda::LibraryObject descriptor, int dataType, int layout,
                                  int maxSeqLength, int batchSize, int vectorSize,
                                  const int* seqLengths, const float* paddingFill) override;
    int cudnnGetRNNTempSpaceSizes(dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject rnn,
                                  int mode, dnn::cuda::LibraryObject xDescriptor,
                                  size_t* workspaceBytes, size_t* reserveBytes) override;
    int cudnnGetRNNWeightSpaceSize(dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject rnn,
                                   size_t* bytes) override;
    int cudnnGetRNNWeightParams(dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject rnn,
                                int pseudoLayer, size_t weightSpaceBytes, const void* weightSpace,
                                int linearId, dnn::cuda::LibraryObject matrixDescriptor,
                                void** matrix, dnn::cuda::LibraryObject biasDescriptor,
                                void** bias) override;
    int cudnnRNNForward(dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject rnn, int mode,
                        const int32_t* deviceSeqLengths, dnn::cuda::LibraryObject xDescriptor,
                        const void* x, dnn::cuda::LibraryObject yDescriptor, void* y,
                        dnn::cuda::LibraryObject hDescriptor, const void* hx, void* hy,
                        dnn::cuda::LibraryObject cDescriptor, const void* cx, void* cy,
                        size_t weightSpaceBytes, const void* weightSpace, size_t workspaceBytes,
                        void* workspace, size_t reserveBytes, void* reserve) override;
    int memsetAsync(void* pointer, int value, size_t bytes) override;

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
    // Resets the preference's settings (its entry in preferences()) to the defaults.
    int cublasLtMatmulPreferenceInit(dnn::cuda::LibraryObject preference) override;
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
    // The settings of tensor and filter descriptors (data type, format of a filter,
    // dims and element strides), of activation, convolution and pooling descriptors.
    struct TensorSetting {
        int dataType = 0, format = 0, nbDims = 0;
        std::array<int, 8> dims{}, strides{};
        size_t count() const;
    };
    std::map<dnn::cuda::LibraryObject, TensorSetting> tensors_;
    std::map<dnn::cuda::LibraryObject, TensorSetting> filters_;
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
    struct ConvolutionSetting {
        int length = 0, mode = 0, computeType = 0, groups = 1, mathType = 0;
        std::array<int, 6> pads{}, strides{}, dilations{};
    };
    std::map<dnn::cuda::LibraryObject, ConvolutionSetting> convolutions_;
    std::map<dnn::cuda::LibraryObject, std::array<int, 8>> poolings_;
    // The settings of a pass's descriptors, found under the lock (0: all there).
    int convolutionSettings(dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject x,
                            dnn::cuda::LibraryObject w, dnn::cuda::LibraryObject convolution,
                            dnn::cuda::LibraryObject y, TensorSetting* xs, TensorSetting* ws,
                            ConvolutionSetting* cs, TensorSetting* ys) const;
    // A search on the convolution of x by w into y: the results configured for x
    // (pick), the tensor `filled` (y or x) overwritten with NaN.
    int search(const char* name, dnn::cuda::LibraryObject handle, dnn::cuda::LibraryObject x,
               dnn::cuda::LibraryObject w, dnn::cuda::LibraryObject convolution,
               dnn::cuda::LibraryObject y, dnn::cuda::LibraryObject filled, void* data,
               const std::function<const std::vector<dnn::cuda::ConvolutionAlgorithmResult>&(
                   const TensorSetting& x)>& pick,
               int requested, int* returned, dnn::cuda::ConvolutionAlgorithmResult* results);
    size_t cudnnVersion_ = 91900;
    bool nullCudnnHandles_ = false;
    std::map<int, std::vector<dnn::cuda::ConvolutionAlgorithmResult>> forwardResults_;
    std::vector<dnn::cuda::ConvolutionAlgorithmResult> backwardDataResults_;
    std::map<int, std::pair<int, size_t>> forwardWorkspace_;
    // Reduce-tensor settings (operation, compute type, NaN, indices, their type) and
    // op-tensor settings (operation, compute type, NaN).
    std::map<dnn::cuda::LibraryObject, std::array<int, 5>> reductions_;
    std::map<dnn::cuda::LibraryObject, std::array<int, 3>> opTensors_;
    struct RnnSetting {
        int biasMode = 0, dirMode = 0, dataType = 0, inputSize = 0, hiddenSize = 0;
        size_t pseudoLayerElements() const;
    };
    std::map<dnn::cuda::LibraryObject, RnnSetting> rnns_;
};

}  // namespace nodra::test
