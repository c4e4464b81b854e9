// A test double of an accelerator module: device memory is host memory, stored as
// float32 or, when the device record carries the fp16 flag, as float16 (upload and
// download convert like a real half-precision device). Every answer the engine reads
// is configurable, every operation counts its calls, and any operation can be made to
// throw. Misuse that a real device would not survive (a memory past the end of its
// buffer, an access to a destroyed buffer) raises FakeModuleMisuse, which is not a
// NodraException, so engine code cannot swallow it by accident.
//
// Usage:
//   FakeAcceleratorModule::Options options;
//   options.fp16 = true;
//   auto module = FakeAcceleratorModule::create(options);
//   auto instance = makeInstanceWithAccelerator(module);
//   module->failNext(FakeOp::downloadMemory, [] { throw NodraDnnError("lost"); });
//   EXPECT_EQ(module->calls(FakeOp::uploadMemory), 1);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/nodra_instance.h"
#include "dnn/dnn_accelerator_module.h"

namespace nodra::test {

class FakeModuleMisuse : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The operations whose calls the module counts and can make fail, each named after
// the operation: the buffer and memory operations, the fake's own handle factory
// (FakeAcceleratorModule::createHandle), then every per-operator operation of the
// interface (accelerator_ops.def).
#define NODRA_FAKE_OP_NAME(X, group, kind, result, name, params, args, answer) name,
enum class FakeOp {
    getDeviceSpec,
    queryStatus,
    getBufferHandle,
    getMemoryHandle,
    queryOption,
    createBufferWithShape,
    createBuffer,
    createDelayedAllocBuffer,
    destroyBuffer,
    createMemory,
    queryMemoryHandle,
    destroyMemory,
    loadMemoryFromImage,
    uploadMemory,
    dumpMemoryToImage,
    downloadMemory,
    transferMemory,
    uploadMemoryDirect,
    reshapeMemory,
    canAllocateMemory,
    getMemoryShape,
    canShareMemory,
    shareMemory,
    canShareMemoryRange,
    shareMemoryRange,
    getMemoryAlignment,
    queryCapability,
    destroyHandle,
    beginCompute,
    endCompute,
    createHandle,
    // clang-format off
    NODRA_DNN_ACCELERATOR_OPS(NODRA_FAKE_OP_NAME, ~)
    count_,  // the number of operations above
    // clang-format on
};
#undef NODRA_FAKE_OP_NAME
static_assert(static_cast<int>(FakeOp::count_) ==
                  static_cast<int>(FakeOp::createHandle) + 1 + dnn::kDnnAcceleratorOpCount,
              "FakeOp names every operation of accelerator_ops.def");

// One random-number support query or handle creation: the distribution code (0
// uniform, 1 normal), the record of the output (query) or destination memory
// (creation), and for a creation the two parameters (low and high, or mean and
// scale) and the seed.
struct FakeRandomCall {
    int32_t distribution = 0;
    dnn::DnnShapeDescriptor output{};
    float first = 0.0f;
    float second = 0.0f;
    int32_t seed = 0;
};

// One convolution support query or handle creation as the fake received it. The
// records are those of the query (zero for a creation); lists hold one value per
// spatial axis.
struct FakeConvolutionCall {
    int spatial = 0;  // 1, 2 or 3
    dnn::DnnShapeDescriptor output{};
    dnn::DnnShapeDescriptor input{};
    dnn::DnnShapeDescriptor weight{};
    dnn::DnnShapeDescriptor bias{};
    bool biasMemoryEmpty = false;  // creation: the bias memory was an empty reference
    std::vector<int32_t> padsBegin;
    std::vector<int32_t> padsEnd;
    std::vector<int32_t> strides;
    std::vector<int32_t> dilations;
    int32_t group = 0;
    int32_t inputDim0 = 0;  // three-dimensional forms only
    int32_t inputDim1 = 0;
    int32_t outputChannels = 0;
    bool hasArgs = false;
};

// The arguments of one pooling support query or handle creation. For a creation the
// shapes are those of the memories passed.
struct FakePoolingCall {
    dnn::DimXYZW output;
    dnn::DimXYZW input;
    int32_t mode;
    int32_t kernelH;
    int32_t kernelW;
    int32_t padsH[2];
    int32_t padsW[2];
    int32_t strideH;
    int32_t strideW;
    bool countIncludePad;
};

// What an operator query or handle creation received (the fake's operator groups
// record the last of each).
struct FakeOperatorCall {
    std::vector<dnn::DnnShapeDescriptor> shapes;  // queries: the descriptors in order
    int32_t mode = 0;
    int32_t axisMask = 0;
    bool legacy = false;
    std::vector<int32_t> masks;
    bool inputAbsent = false;  // creation: the (optional) input memory was empty
    float epsilon = 0.0f;      // instance normalization
};

// One data-movement support query or handle creation: the operator ("Gather",
// "GatherElements", "GatherND", "Slice", "Split", "Pad", "ScatterND",
// "ScatterElements"), the shapes (output(s) first, then the inputs; for a creation
// those of the memories passed), the axis bit (for Pad its mode), and for Slice the
// starts and steps the module read (rank entries of the input record).
struct FakeDataMovementCall {
    std::string kind;
    std::vector<dnn::DimXYZW> shapes;
    int32_t axis = 0;
    std::vector<int32_t> starts;
    std::vector<int32_t> steps;
};

// The descriptor kind the fake's image transfers accept; its record is a
// std::vector<float>* (read by loadMemoryFromImage, filled by dumpMemoryToImage).
constexpr int32_t kFakeImageKind = 21;

class FakeAcceleratorModule : public dnn::DnnAcceleratorModule {
public:
    struct Options {
        bool fp16 = false;                 // device record flag bit 2
        uint64_t alignment = 8;            // getMemoryAlignment, in elements
        bool delayedAllocation = false;    // queryOption
        bool delayedBufferEmpty = true;    // createDelayedAllocBuffer answers an empty handle
        bool shapeBuffers = false;         // false: createBufferWithShape refuses like the plug-ins
        bool canShareMemory = false;
        bool canShareMemoryRange = false;
        bool canAllocateMemory = true;
        bool capability = true;            // queryCapability
        // The operator groups (softmax, transpose, where): the answer of their support
        // queries, and whether an update keeps a live handle of the group.
        bool operatorsSupported = true;
        bool updateAccepts = true;
        bool convolution = true;           // the convolution support queries' answer
        bool updateConvolution = true;     // updateConvolutionHandle accepts a live handle
        int32_t bufferState = 0;           // queryMemoryHandle
        // queryStatus / getBufferHandle / getMemoryHandle: {buffer type, reuse type}.
        std::vector<std::pair<intptr_t, intptr_t>> bufferTypes{{0, 0}};
        // Answers of the operator support queries.
        bool eltwiseSupported = true;
        // Cast: the targets isCastSupported accepts (every one while the set is
        // empty and the flag is true); updateCastHandle re-binds a live cast handle.
        bool cast = true;
        std::set<int32_t> castTargets;
        bool updateCastHandles = true;
        bool expandSupported = true;
        // createEltwiseHandle / createExpandHandle answer an empty handle (a module
        // that declines at creation).
        bool declineHandles = false;
        // isActivationSupported for argument objects of the fake (an empty or
        // foreign argument object is never supported).
        bool activations = true;
        // updateActivationHandle re-binds an existing activation handle.
        bool updateActivationHandles = true;
        bool poolingSupported = true;      // isPoolingSupported
        bool poolingUpdates = true;        // updatePoolingHandle on a live pooling handle
        bool dataMovementSupported = true; // the data-movement support queries
        bool dataMovementUpdates = true;   // their updates on a live handle of the kind
        // Gemm: isGemmSupported, updateGemmHandle re-binding a Gemm handle,
        // isMatMulFlattenSupported.
        bool gemm = true;
        bool updateGemmHandles = true;
        bool matMulFlatten = false;
        // Reduce: isReduceSupported's answer; whether updateReduceHandle re-binds.
        bool reduces = true;
        bool updateReduceHandles = true;
        // Resize: isResizeSupported's answer (creation always declines).
        bool resizeSupported = false;
        // Batch normalization and inner product: the support queries' answers (a
        // batch normalization query with rank code 0 is always refused). Their
        // updates re-bind a live handle of the group while updateAccepts is set.
        bool batchNormalization = true;
        bool innerProduct = true;
        // LSTM: isLstmSupported's answer (off, so that layer tests run the CPU);
        // updateLstmHandle re-binds a live LSTM handle while updateAccepts is set.
        bool lstmSupported = false;
        // Random numbers: the distribution codes isRandomSupported accepts (as the
        // plug-ins: uniform and normal); updateRandomHandle re-binds a live random
        // handle while updateAccepts is set.
        std::set<int32_t> randomDistributions{0, 1};
    };

    // One isEltwiseSupported query as the module received it.
    struct EltwiseQuery {
        dnn::DnnShapeDescriptor output;
        std::vector<dnn::DnnShapeDescriptor> inputs;
        int32_t operation;
    };

    static std::shared_ptr<FakeAcceleratorModule> create();
    static std::shared_ptr<FakeAcceleratorModule> create(Options options);
    FakeAcceleratorModule();
    explicit FakeAcceleratorModule(Options options);
    ~FakeAcceleratorModule() override;

    // Answers may be changed at any time; setFp16 also updates the device record.
    Options& options() { return options_; }
    void setFp16(bool fp16);

    // Calls of an operation since construction or the last resetCalls; a call counts
    // even when it then fails.
    int calls(FakeOp op) const;
    void resetCalls() { calls_.clear(); }

    // The next call of `op`, after `skip` calls that succeed, runs `raise` instead of
    // the operation (it should throw); `times` consecutive calls fail that way.
    void failNext(FakeOp op, std::function<void()> raise, int skip = 0, int times = 1);
    void clearFaults() { faults_.clear(); }

    // Inspection.
    size_t liveBuffers() const { return buffers_.size(); }
    size_t liveMemories() const { return memories_.size(); }
    size_t liveHandles() const { return handles_.size(); }
    // Byte sizes asked of createBuffer, in call order.
    const std::vector<size_t>& createdBufferSizes() const { return createdBufferSizes_; }
    struct MemoryRequest {
        dnn::DimXYZW shape;
        size_t offset;
    };
    const std::vector<MemoryRequest>& createdMemories() const { return createdMemories_; }
    uint64_t bufferBytes(const dnn::DnnBufferRef& buffer) const;
    // The memory's element values as float32 (count: the memory's shape count).
    std::vector<float> readMemory(const dnn::DnnMemoryRef& memory) const;
    void writeMemory(const dnn::DnnMemoryRef& memory, const std::vector<float>& values);
    // Whether two memories show the same storage at the same element.
    bool sameStorage(const dnn::DnnMemoryRef& a, const dnn::DnnMemoryRef& b) const;

    // An operator handle owned by the module, for layer tests.
    dnn::DnnHandleRef createHandle();
    // describeHandle's answer for every live handle (empty by default).
    std::string handleRoute;

    // The Eltwise and Expand operators compute on the stored values: operands are
    // broadcast over the four axes of their memory records (an axis of size 1 repeats),
    // the result is written to the output memory. Update answers true when the handle
    // is alive and bound to the same memories; the handle then stays.
    const std::vector<EltwiseQuery>& eltwiseQueries() const { return eltwiseQueries_; }
    // Operation code of the live Eltwise handle (-1 for other handles).
    int32_t handleOperation(const dnn::DnnHandleRef& handle) const;
    // Cast: the engine's CPU conversion of a floating-point source (cast_reference.h).
    // The targets asked of isCastSupported, in call order.
    const std::vector<int32_t>& castQueries() const { return castQueries_; }
    // Activations. The fake computes each kind in double precision from float32
    // values: "Relu", "LeakyRelu", "ParameterizedRelu" (slope broadcast over the
    // four-axis records), "Selu", "Elu", "Celu", "ThresholdedRelu", "Gelu" (exact
    // form), "TanH", "Sigmoid", "Erf", "Softplus", "Clip" (first element of each
    // bound memory, an absent bound unbounded), "HardSigmoid", "Softsign",
    // "HardSwish", "Swish", "Mish".
    struct ActivationArgs {
        std::string kind;
        std::vector<float> params;
        dnn::DnnMemoryRef first;   // PRelu slope, Clip min
        dnn::DnnMemoryRef second;  // Clip max
    };
    // Data movement: queries and creations in call order. The runs compute on the
    // memories' four-axis records and raise FakeModuleMisuse for an index or range
    // outside the data (what a device would read out of bounds).
    const std::vector<FakeDataMovementCall>& dataMovementQueries() const {
        return dataMovementQueries_;
    }
    const std::vector<FakeDataMovementCall>& dataMovementCreations() const {
        return dataMovementCreations_;
    }
    size_t liveActivationArgs() const { return activationArgs_.size(); }
    // Kinds of the argument objects made, in call order.
    const std::vector<std::string>& createdActivationKinds() const { return activationKinds_; }
    // The arguments a handle runs with (a copy); FakeModuleMisuse for a handle that is
    // not a live activation handle.
    ActivationArgs handleActivation(const dnn::DnnHandleRef& handle) const;
    // Whether the handle runs in place (made or updated without an input memory).
    bool handleInPlace(const dnn::DnnHandleRef& handle) const;
    // Convolution calls in call order. A convolution handle computes the convolution
    // (float32, naive) when run, so layer results can be compared with the CPU's.
    const std::vector<FakeConvolutionCall>& convolutionQueries() const { return convQueries_; }
    const std::vector<FakeConvolutionCall>& convolutionCreations() const {
        return convCreations_;
    }
    // Whether each updateConvolutionHandle call received a live handle of this module.
    const std::vector<bool>& convolutionUpdates() const { return convUpdates_; }
    // Pooling: every support query and every handle creation, in call order.
    // runPooling computes the pooling (maximum or average over the two innermost
    // axes of the memories, planes = z * w) from the handle's input memory into its
    // output memory, so results can be compared with the CPU.
    const std::vector<FakePoolingCall>& poolingQueries() const { return poolingQueries_; }
    const std::vector<FakePoolingCall>& poolingCreations() const { return poolingCreations_; }
    // The last support query and the last handle creation of the operator groups.
    const FakeOperatorCall& lastQuery() const { return lastQuery_; }
    const FakeOperatorCall& lastCreate() const { return lastCreate_; }

    // DnnAcceleratorModule
    std::weak_ptr<dnn::_DnnAcceleratorSpec> getDeviceSpec() override;
    int queryStatus() override;
    intptr_t getBufferHandle(int i) override;
    intptr_t getMemoryHandle(int i) override;
    bool queryOption() override;
    dnn::DnnBufferRef createBufferWithShape(dnn::DimXYZW shape) override;
    dnn::DnnBufferRef createBuffer(size_t bytes) override;
    dnn::DnnBufferRef createDelayedAllocBuffer() override;
    void destroyBuffer(dnn::DnnBufferRef buffer) override;
    dnn::DnnMemoryRef createMemory(dnn::DnnBufferRef buffer, dnn::DimXYZW shape,
                                   size_t offset) override;
    int32_t queryMemoryHandle(dnn::DnnBufferRef buffer) override;
    void destroyMemory(dnn::DnnMemoryRef memory) override;
    void loadMemoryFromImage(dnn::DnnMemoryRef memory,
                             const dnn::GraphicsInteropDescriptor* image) override;
    void uploadMemory(dnn::DnnMemoryRef memory, const float* source, size_t count) override;
    void dumpMemoryToImage(const dnn::GraphicsInteropDescriptor* image,
                           dnn::DnnMemoryRef memory) override;
    void downloadMemory(float* destination, dnn::DnnMemoryRef memory, size_t count) override;
    void transferMemory(dnn::DnnMemoryRef destination, dnn::DnnMemoryRef source,
                        size_t sourceOffset) override;
    void uploadMemoryDirect(dnn::DnnMemoryRef memory, const float* source, size_t count) override;
    bool canAllocateMemory(dnn::DimXYZW shape, int flag) override;
    dnn::DimXYZW getMemoryShape(dnn::DnnMemoryRef memory) override;
    bool canShareMemory(dnn::DnnMemoryRef memory) override;
    void shareMemory(dnn::DnnMemoryRef destination, dnn::DnnMemoryRef source) override;
    bool canShareMemoryRange(dnn::DnnMemoryRef memory) override;
    void shareMemoryRange(dnn::DnnMemoryRef destination, dnn::DnnMemoryRef source) override;
    uint64_t getMemoryAlignment() override;
    bool queryCapability() override;
    void destroyHandle(dnn::DnnHandleRef handle) override;
    std::string describeHandle(dnn::DnnHandleRef handle) override {
        return handle.expired() ? std::string() : handleRoute;
    }
    void beginCompute() override;
    void endCompute() override;
    // Every per-operator operation (accelerator_ops.def): counted, made to fail when a
    // fault is due, then computed by its ...OnHost body (tests/support/fake/).
    NODRA_DNN_ACCELERATOR_OPS(NODRA_DNN_DECLARE_OVERRIDE, ~)
    // The operator groups compute on the host, on the memories' values. ScatterND is
    // recorded as kind "ScatterND" with the reduction as its axis and {k, tuple count,
    // slice size} as its starts (memories output, data, updates, indices), ScatterElements
    // with its axis bit and the reduction as its one start (the same memories); Pad's
    // memories are output, input, pads (begins then ends of the input's rank axes) and
    // value, its mode 0 constant, 1 reflect, 2 edge.

    // ---- Gemm. runGemm computes in double precision over the memories' records as
    // they are at the run: matrices on y/x, batch on z and w with broadcasting of a
    // size-1 axis; C broadcasts axis by axis onto the output.
    struct GemmQuery {
        dnn::DnnShapeDescriptor output, a, b, c;
        float alpha, beta;
        bool transA, transB;
    };
    struct GemmRun {
        dnn::DimXYZW output, a, b, c;  // records at the run (c zero when absent)
        float alpha, beta;
        bool transA, transB;
    };
    // In call order; events: "reshape", "supported", "update", "create", "run".
    std::vector<GemmQuery> gemmQueries;
    std::vector<GemmRun> gemmRuns;
    std::vector<std::pair<std::string, dnn::DimXYZW>> gemmEvents;  // record: reshape only
    void reshapeMemory(dnn::DnnMemoryRef memory, dnn::DimXYZW shape, bool flag) override;
    // ---- reduce. The fake reduces in double precision over the four axes of the
    // memories' records (bit 0 of a mask: x). Queries and reshapes are recorded.
    struct ReduceQuery {
        dnn::DimXYZW output;
        dnn::DimXYZW input;
        int32_t operation;
        bool keepdims;
        uint32_t axisMask;
    };
    struct ReduceArgs {
        bool arg = false;  // made by createReduceArgHandle
        int32_t operation = 0;
        bool keepdims = false;
        uint32_t axisMask = 0;  // createReduceHandle
        uint32_t axisBit = 0;   // createReduceArgHandle
        bool selectLastIndex = false;
    };
    struct MemoryReshape {
        dnn::DimXYZW shape;
        bool merged;
    };
    const std::vector<ReduceQuery>& reduceQueries() const { return reduceQueries_; }
    const std::vector<MemoryReshape>& memoryReshapes() const { return memoryReshapes_; }
    // FakeModuleMisuse for a handle that is not a live reduce handle.
    ReduceArgs handleReduce(const dnn::DnnHandleRef& handle) const;

    // ---- concat. runConcat copies the inputs' blocks along the coded axis of the
    // memories' records as they are at the run. Queries and creations are recorded.
    struct ConcatCall {
        dnn::DimXYZW output;            // query: the output record; creation: its memory's
        std::vector<dnn::DimXYZW> inputs;
        uint8_t axisCode;
    };
    std::vector<ConcatCall> concatQueries;
    std::vector<ConcatCall> concatCreations;
    std::vector<ConcatCall> concatRuns;  // the records the run saw

    // ---- instance normalization (supported with operatorsSupported; the run
    // normalizes every [s1, s2] plane of the [N, C, s1, s2] record in double)
    // The record of the input memory at each instance-normalization run.
    std::vector<dnn::DimXYZW> instanceNormalizationRunShapes;

    // ---- layer normalization (supported with operatorsSupported; rows in double)

private:
    dnn::DnnHandleRef makeReduceHandle(dnn::DnnMemoryRef output, dnn::DnnMemoryRef input,
                                       const ReduceArgs& args);
    std::vector<ReduceQuery> reduceQueries_;
    std::vector<MemoryReshape> memoryReshapes_;

public:
    // ---- resize. Queries are recorded; createResizeHandle declines (an empty handle),
    // so the layer computes on the CPU.
    struct ResizeQuery {
        dnn::DimXYZW output;
        dnn::DimXYZW input;
        dnn::DimXYZW scale;
        int32_t mode;
        int32_t nearestMode;
        int32_t coordinateMode;
    };
    const std::vector<ResizeQuery>& resizeQueries() const { return resizeQueries_; }

private:
    std::vector<ResizeQuery> resizeQueries_;

    struct Buffer;
    struct Memory;
    struct Handle;
    struct ArgsObject;
    dnn::DnnActivationArgsRef makeArgs(std::string kind, std::vector<float> params = {},
                                       dnn::DnnMemoryRef first = {},
                                       dnn::DnnMemoryRef second = {});
    std::shared_ptr<ArgsObject> findArgs(const dnn::DnnActivationArgsRef& args) const;
    std::shared_ptr<Handle> findHandle(const dnn::DnnHandleRef& handle) const;
    // Data movement: the shared query, creation, update and run.
    bool dataMovementQuery(FakeDataMovementCall call);
    dnn::DnnHandleRef dataMovementCreate(FakeDataMovementCall call,
                                         std::vector<dnn::DnnMemoryRef> memories);
    bool dataMovementUpdate(const char* kind, const dnn::DnnHandleRef& handle,
                            std::vector<dnn::DnnMemoryRef> memories);
    void dataMovementRun(const char* kind, const dnn::DnnHandleRef& handle);

    struct Buffer;
    struct Memory;
    struct Handle;

    // Counts the call, then raises an injected fault when one is due.
    void enter(FakeOp op);
    std::shared_ptr<Memory> lockMemory(const dnn::DnnMemoryRef& memory, const char* what) const;
    // The memory's elements [first, first + count) as bytes of the buffer; checks bounds.
    uint8_t* elements(const Memory& memory, size_t first, size_t count) const;
    void store(const Memory& memory, size_t first, const float* values, size_t count);
    std::shared_ptr<Handle> lockHandle(const dnn::DnnHandleRef& handle, const char* what) const;
    dnn::DnnHandleRef makeOperatorHandle(int32_t operation, dnn::DnnMemoryRef output,
                                         std::vector<dnn::DnnMemoryRef> inputs);
    // output = op(inputs...) folded left to right, each input broadcast over the
    // output's four axes.
    void computeBroadcast(const Handle& handle);
    void load(const Memory& memory, size_t first, float* values, size_t count) const;

    Options options_;
    std::shared_ptr<dnn::_DnnAcceleratorSpec> spec_;
    std::map<FakeOp, int> calls_;
    struct Fault {
        std::function<void()> raise;
        int skip;
        int times;
    };
    std::map<FakeOp, Fault> faults_;
    std::map<const void*, std::shared_ptr<Buffer>> buffers_;
    std::map<const void*, std::shared_ptr<Memory>> memories_;
    std::map<const void*, std::shared_ptr<Handle>> handles_;
    std::vector<FakeDataMovementCall> dataMovementQueries_;
    std::vector<FakeDataMovementCall> dataMovementCreations_;
    std::map<const void*, std::shared_ptr<ArgsObject>> activationArgs_;
    std::vector<std::string> activationKinds_;
    std::vector<size_t> createdBufferSizes_;
    std::vector<FakeConvolutionCall> convQueries_;
    std::vector<FakeConvolutionCall> convCreations_;
    std::vector<bool> convUpdates_;

    dnn::DnnHandleRef makeConvolutionHandle(const FakeConvolutionCall& call,
                                            dnn::DnnMemoryRef output, dnn::DnnMemoryRef input,
                                            dnn::DnnMemoryRef weight, dnn::DnnMemoryRef bias,
                                            dnn::DnnActivationArgsRef args);
    bool answerConvolutionQuery(FakeConvolutionCall call);
    // The arguments of a live argument object (none for an empty reference).
    ActivationArgs convolutionArgs(const dnn::DnnActivationArgsRef& args, const char* what) const;
    // Applies the activation to values laid out by the four-axis record.
    void applyActivation(const ActivationArgs& a, const dnn::DimXYZW& shape,
                         std::vector<float>& values) const;
    std::vector<MemoryRequest> createdMemories_;
    std::vector<EltwiseQuery> eltwiseQueries_;
    std::vector<int32_t> castQueries_;
    std::vector<FakePoolingCall> poolingQueries_;
    std::vector<FakePoolingCall> poolingCreations_;
    FakeOperatorCall lastQuery_;
    FakeOperatorCall lastCreate_;

    enum class OperatorKind {
        None,
        Softmax,
        Transpose,
        Where,
        InstanceNormalization,
        LayerNormalization,
        BatchNormalization,
        InnerProduct,
        DepthToSpace,
        SpaceToDepth,
        GridSample,
        Deconvolution,
        Attention,
        Normalization,
        Scale,
        RootMeanSquareNormalization,
        Lstm,
        Random,
    };
    dnn::DnnHandleRef makeOperatorHandle(OperatorKind kind, std::vector<dnn::DnnMemoryRef> memories,
                                         const FakeOperatorCall& call);
    // The live handle of that kind, or null.
    std::shared_ptr<Handle> operatorHandle(const dnn::DnnHandleRef& handle, OperatorKind kind,
                                           const char* what) const;

public:
    // ---- batch normalization and inner product. The runs compute in double precision
    // on the memories' values: batch normalization takes the channel count from the
    // factor memory and the extent of a channel from the input record below the axis
    // the rank code names (code 1: 1; 2: x; 4: x*y; 8: x*y*z); the inner product takes
    // N from the input record's axis the rank code names (code 1: 1; 2: y; 4: z; 8: w),
    // K = count / N, and W as [M, K] on its y/x axes. Inconsistent memories raise
    // FakeModuleMisuse. Queries, creations and updates are recorded in call order.
    struct BatchNormalizationCall {
        // Query: the descriptors; creation and update: the memories' records (a zero
        // record with the absent flag for an empty memory).
        dnn::DnnShapeDescriptor output{}, input{}, mean{}, factor{}, bias{};
        int32_t rankCode = 0;  // query and creation
        bool live = false;     // update: the handle was a live batch normalization handle
    };
    struct InnerProductCall {
        dnn::DnnShapeDescriptor output{}, x{}, w{}, bias{};
        int32_t rankCode = 0;
        bool live = false;
    };
    std::vector<BatchNormalizationCall> batchNormalizationQueries;
    std::vector<BatchNormalizationCall> batchNormalizationCreations;
    std::vector<BatchNormalizationCall> batchNormalizationUpdates;
    std::vector<InnerProductCall> innerProductQueries;
    std::vector<InnerProductCall> innerProductCreations;
    std::vector<InnerProductCall> innerProductUpdates;

    // ---- depth to space and space to depth (supported with operatorsSupported,
    // updates re-bind a live handle of the operator while updateAccepts is set). The
    // runs rearrange the [N, C, H, W] records on the host. Queries and creations are
    // recorded in call order: for a creation the records of the memories passed.
    struct DepthSpaceCall {
        bool spaceToDepth = false;
        dnn::DimXYZW output{};
        dnn::DimXYZW input{};
        int32_t blocksize = 0;
        int32_t dcr = 0;  // DepthToSpace only
    };
    std::vector<DepthSpaceCall> depthSpaceQueries;
    std::vector<DepthSpaceCall> depthSpaceCreations;

    // ---- grid sample (supported with operatorsSupported, updates re-bind a live
    // handle while updateAccepts is set). The run samples on the host in double
    // precision (grid_sample_reference.h) with the extents the creation received.
    struct GridSampleCall {
        int32_t n = 0, c = 0, spatialRank = 0, alignCorners = 0, mode = 0, paddingMode = 0;
        std::vector<int32_t> outputDims, inputDims;  // creation only
    };
    std::vector<GridSampleCall> gridSampleQueries;
    std::vector<GridSampleCall> gridSampleCreations;

    // ---- deconvolution (supported with operatorsSupported, updates re-bind a live
    // handle while updateAccepts is set). The run computes the transposed convolution
    // on the host in double precision from the memories' records (1-D: [N, C, L] on
    // z, y, x; 2-D: [N, C, H, W] on w, z, y, x) and the creation's values.
    struct DeconvolutionCall {
        int spatial = 0;  // 1 or 2
        // Query: the descriptors; creation: the memories' records.
        dnn::DnnShapeDescriptor output{}, input{}, weight{}, bias{};
        std::vector<int32_t> padsBegin, padsEnd;  // padsEnd: queries only
        std::vector<int32_t> outputPadding, strides;
        int32_t group = 0;
    };
    std::vector<DeconvolutionCall> deconvolutionQueries;
    std::vector<DeconvolutionCall> deconvolutionCreations;
    int deconvolutionUpdates = 0;  // accepted updates
    // ---- attention (supported with operatorsSupported, updates re-bind a live handle
    // while updateAccepts is set). A query or creation records its operand
    // records (output, Q, K, V, mask), the scale and the permutations decoded from
    // their codes (empty: absent). The run computes softmax(scale * Q' K' + mask) V' on
    // the host in double precision over the four-axis records of the memories.
    struct AttentionCall {
        std::vector<dnn::DnnShapeDescriptor> shapes;  // queries only
        float scale = 1.0f;                           // creations only
        bool maskAbsent = false;                      // creations only
        std::vector<int32_t> permQ, permK, permV;
    };
    std::vector<AttentionCall> attentionQueries;
    std::vector<AttentionCall> attentionCreations;
    // ---- LSTM (supported with lstmSupported). Queries and creations are recorded;
    // the run computes nothing (the tests check the calls, not values).
    struct LstmQuery {
        // Y, Y_h, Y_c, X, W, R, B, sequence_lens, initial_h, initial_c, P.
        std::vector<dnn::DnnShapeDescriptor> shapes;
        bool defaultActivations = false;
        int32_t direction = 0, inputForget = 0, layout = 0;
        float clip = 0.0f;
    };
    struct LstmCreation {
        // Whether each memory (Y, Y_h, Y_c, X, W, R, B, initial_h, initial_c) was empty.
        std::vector<bool> empty;
        int32_t direction = 0;
    };
    std::vector<LstmQuery> lstmQueries;
    std::vector<LstmCreation> lstmCreations;
    // Per updateLstmHandle call: whether the offered handle was live.
    std::vector<bool> lstmUpdateOffers;

private:
    dnn::DnnHandleRef createDeconvolutionHandle(DeconvolutionCall call, dnn::DnnMemoryRef output,
                                                dnn::DnnMemoryRef input, dnn::DnnMemoryRef weight,
                                                dnn::DnnMemoryRef bias);

public:
    // ---- normalization over axes, per-channel scale and root-mean-square
    // normalization (supported with operatorsSupported; updates re-bind a live handle
    // while updateAccepts is set). Runs compute in double on the memories' values
    // over the axes of the four-axis record that the bits name (1 x ... 8 w).
    struct AxisOperatorCall {
        // Query: the descriptors in the order received; creation: the records of the
        // memories passed (absent for an empty memory).
        std::vector<dnn::DnnShapeDescriptor> shapes;
        int32_t bits = 0;  // axis bits (normalization, scale) or mask (RMS)
        int32_t mode = 0;  // normalization mode
        float epsilon = 0.0f;
    };
    std::vector<AxisOperatorCall> normalizationQueries, normalizationCreations;
    std::vector<AxisOperatorCall> scaleQueries, scaleCreations;
    std::vector<AxisOperatorCall> rmsCreations;
    // The record of the input memory (the output's when the input is empty) at each
    // run of these groups.
    std::vector<dnn::DimXYZW> axisOperatorRunShapes;

    // ---- random numbers. A handle draws from its own std::mt19937 started from the
    // creation's seed: uniform values low + (high - low) * u, normal values mean +
    // scale * n in double precision, so the values differ from the engine's CPU
    // sequence as a device's would.
    std::vector<FakeRandomCall> randomQueries, randomCreations;

private:
    dnn::DnnHandleRef randomCreate(FakeRandomCall call, dnn::DnnMemoryRef destination);
    // The shared update of these groups: re-binds the memories of a live handle.
    bool rebindAxisOperator(OperatorKind kind, const dnn::DnnHandleRef& handle,
                            std::vector<dnn::DnnMemoryRef> memories, const char* what);
    // The memory's record as a descriptor; the absent record for an empty memory.
    dnn::DnnShapeDescriptor describe(const dnn::DnnMemoryRef& memory, const char* what) const;
    // The depth/space group's shared creation, update and run.
    dnn::DnnHandleRef depthSpaceCreate(OperatorKind kind, DepthSpaceCall call,
                                       dnn::DnnMemoryRef output, dnn::DnnMemoryRef input);
    bool depthSpaceUpdate(OperatorKind kind, const dnn::DnnHandleRef& handle,
                          dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, const char* what);
    void depthSpaceRun(OperatorKind kind, const dnn::DnnHandleRef& handle, const char* what);

    // The body of each per-operator operation, after the stub has counted the call.
#define NODRA_FAKE_DECLARE_ON_HOST(X, group, kind, result, name, params, args, answer) \
    result name##OnHost params;
    NODRA_DNN_ACCELERATOR_OPS(NODRA_FAKE_DECLARE_ON_HOST, ~)
#undef NODRA_FAKE_DECLARE_ON_HOST
};

// An instance whose accelerator wrapper holds the module (the wrapper shares it, so
// the module lives as long as the caller's reference or the instance).
std::shared_ptr<NodraInstance> makeInstanceWithAccelerator(
    std::shared_ptr<dnn::DnnAcceleratorModule> module, uint32_t threadNum = 1);

}  // namespace nodra::test
