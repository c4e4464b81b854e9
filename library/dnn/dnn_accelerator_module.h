// The contract between the engine and an accelerator plug-in. A plug-in export
// creates one module object per device; the engine then reaches the device only
// through the virtual operations below. Engine and plug-ins are built with the same
// compiler, so this header is the binary interface: keep the order of the operations.
//
// Ownership: every object a module creates (buffer, memory, operator handle) is owned
// by the module in a list of its own and handed out as a std::weak_ptr; the engine
// passes it back by value and asks the module to destroy it. Destroying the module
// destroys everything still in its lists, so the engine's weak pointers expire.
//
// Failures: device errors are raised as NodraDnnError (or NodraUnsupportedDnnLayer
// for an operator the module cannot run), out of memory as NodraMemoryInsufficient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "util/dim_xyzw.h"
#include "util/exceptions.h"

namespace nodra::dnn {

using core::DimXYZW;

// Opaque identities. Each plug-in derives its own classes from them (as a non-virtual
// base) and casts received pointers back with a static down-cast; the engine never
// calls anything on them.
class DnnBufferInterface {};  // a block of device storage of some byte length
class DnnMemoryInterface {};  // a typed four-axis tensor view placed on a buffer
class DnnHandleInterface {};  // one prepared operator invocation, run many times
class DnnActivationArgsInterface {};  // the kind and parameters of one activation

using DnnBufferRef = std::weak_ptr<DnnBufferInterface>;
using DnnMemoryRef = std::weak_ptr<DnnMemoryInterface>;
using DnnHandleRef = std::weak_ptr<DnnHandleInterface>;
using DnnActivationArgsRef = std::weak_ptr<DnnActivationArgsInterface>;

// One operand as the support queries of the operator groups receive it: the absent
// flag (1: an optional operand is missing, every other field 0) and its shape.
struct DnnShapeDescriptor {
    uint8_t absent;
    DimXYZW dims;
};

// An absent optional operand: flag 1, every other field 0.
inline DnnShapeDescriptor absentDescriptor() { return DnnShapeDescriptor{1, {0, 0, 0, 0, 0, 0}}; }

// Operation codes of the element-wise operator group.
constexpr int32_t kDnnEltwiseProd = 0;
constexpr int32_t kDnnEltwiseSum = 1;
constexpr int32_t kDnnEltwiseMax = 2;
constexpr int32_t kDnnEltwiseDiv = 3;
constexpr int32_t kDnnEltwiseSub = 4;
constexpr int32_t kDnnEltwiseMin = 5;
constexpr int32_t kDnnEltwiseExp = 6;
constexpr int32_t kDnnEltwiseLog = 7;
constexpr int32_t kDnnEltwiseSqrt = 8;
constexpr int32_t kDnnEltwiseCos = 9;
constexpr int32_t kDnnEltwiseSin = 10;
constexpr int32_t kDnnEltwiseAbs = 11;
constexpr int32_t kDnnEltwisePow = 12;
constexpr int32_t kDnnEltwiseNeg = 13;
constexpr int32_t kDnnEltwiseLess = 14;
constexpr int32_t kDnnEltwiseGreater = 15;
constexpr int32_t kDnnEltwiseEqual = 16;
constexpr int32_t kDnnEltwiseGreaterEqual = 17;
constexpr int32_t kDnnEltwiseLessEqual = 18;

// The device record a module is created with.
struct _DnnAcceleratorSpec {
    const char* name;
    uint32_t flags;  // kDnnSpecFlagFp16: the device stores and computes in half precision
    uint64_t value;
};
constexpr uint32_t kDnnSpecFlagFp16 = 2;

// A caller-owned record naming a graphics API object (kind 21: Vulkan).
struct GraphicsInteropDescriptor {
    int32_t kind;
    void* record;
};

class DnnAcceleratorModule {
public:
    virtual ~DnnAcceleratorModule() = default;

    // The record given at construction; the same on every call.
    virtual std::weak_ptr<_DnnAcceleratorSpec> getDeviceSpec() = 0;
    // Passed by the engine's wrapper when it takes the module over: whether layer
    // timings are collected, and bit 3 (value 8) of the host's memory mode.
    virtual void setProfileMode(bool enabled) {}
    virtual void setMemoryMode(bool enabled) {}

    // Buffer-type table read by the blob optimizer: entry count, buffer type of entry
    // i, reuse type of entry i (0: match buffers by byte size, 1: by exact shape). An
    // entry outside the table raises NodraInternalLogicError "Unexpected buffer type.".
    virtual int queryStatus() = 0;
    virtual intptr_t getBufferHandle(int i) = 0;
    virtual intptr_t getMemoryHandle(int i) = 0;

    // True asks the views for delayed-allocation buffers.
    virtual bool queryOption() { return false; }

    virtual DnnBufferRef createBufferWithShape(DimXYZW shape) { return {}; }
    // Storage of at least `bytes` bytes.
    virtual DnnBufferRef createBuffer(size_t bytes) = 0;
    // A buffer whose storage comes later.
    virtual DnnBufferRef createDelayedAllocBuffer() { return {}; }
    // An expired buffer raises NodraInternalLogicError "Buffer is already destroyed.".
    virtual void destroyBuffer(DnnBufferRef buffer) = 0;

    // A memory of that shape over the buffer, starting at element `offset`.
    virtual DnnMemoryRef createMemory(DnnBufferRef buffer, DimXYZW shape, size_t offset) = 0;
    // State of a buffer; 1 refuses refitting the buffer to another shape.
    virtual int32_t queryMemoryHandle(DnnBufferRef buffer) = 0;
    // An expired memory raises NodraInternalLogicError "Memory is already destroyed.".
    virtual void destroyMemory(DnnMemoryRef memory) = 0;

    virtual void loadMemoryFromImage(DnnMemoryRef memory, const GraphicsInteropDescriptor* image) {}
    // Host float32 values into the memory, converted to the device's element type.
    virtual void uploadMemory(DnnMemoryRef memory, const float* source, size_t count) = 0;
    virtual void dumpMemoryToImage(const GraphicsInteropDescriptor* image, DnnMemoryRef memory) {}
    // The memory's values as host float32, waiting for the device.
    virtual void downloadMemory(float* destination, DnnMemoryRef memory, size_t count) = 0;
    // Device copy of the destination's element count from the source, starting at
    // element `sourceOffset` of the source.
    virtual void transferMemory(DnnMemoryRef destination, DnnMemoryRef source,
                                size_t sourceOffset) = 0;
    virtual void uploadMemoryDirect(DnnMemoryRef memory, const float* source, size_t count) {
        uploadMemory(std::move(memory), source, count);
    }

    // Gives the memory another shape record of the same element count, without moving
    // data (a layer re-describes its operands for one operator and restores them
    // afterwards). A module raises NodraInternalLogicError when the counts differ;
    // the flag (true while a re-described shape is set, false when the real one is
    // restored) has no effect. A module that cannot re-describe memories refuses, so
    // the layer falls back to the CPU instead of running on the old record.
    virtual void reshapeMemory(DnnMemoryRef memory, DimXYZW shape, bool flag) {
        throw util::exceptions::NodraUnsupportedDnnLayer("reshapeMemory",
                                                         "The module cannot reshape memories.");
    }

    virtual bool canAllocateMemory(DimXYZW shape, int flag) = 0;
    // The shape record given at creation.
    virtual DimXYZW getMemoryShape(DnnMemoryRef memory) = 0;
    // Whether another memory can show this memory's storage (shareMemory).
    virtual bool canShareMemory(DnnMemoryRef memory) { return false; }
    virtual void shareMemory(DnnMemoryRef destination, DnnMemoryRef source) {}
    virtual bool canShareMemoryRange(DnnMemoryRef memory) { return false; }
    virtual void shareMemoryRange(DnnMemoryRef destination, DnnMemoryRef source) {}
    // Alignment of memories in elements.
    virtual uint64_t getMemoryAlignment() { return 8; }
    virtual bool queryCapability() { return true; }

    // An expired handle raises NodraInternalLogicError "Handle is already destroyed.".
    virtual void destroyHandle(DnnHandleRef handle) = 0;
    // Bracket the accelerator layers of one top-level graph run.
    virtual void beginCompute() {}
    virtual void endCompute() {}

    // ---- activations
    // Argument objects: the activation's kind and parameters, owned by the module
    // until releaseActivationArgs. A module without the activation answers an empty
    // reference (and isActivationSupported false for it).
    virtual DnnActivationArgsRef createReluArgs() { return {}; }
    virtual DnnActivationArgsRef createLeakyReluArgs(float alpha) { return {}; }
    // slope: the slope's memory, empty when the slope has no static data.
    virtual DnnActivationArgsRef createParameterizedReluArgs(DnnMemoryRef slope) { return {}; }
    virtual DnnActivationArgsRef createSeluArgs(float alpha, float gamma) { return {}; }
    virtual DnnActivationArgsRef createEluArgs(float alpha) { return {}; }
    virtual DnnActivationArgsRef createCeluArgs(float alpha) { return {}; }
    virtual DnnActivationArgsRef createThresholdedReluArgs(float alpha) { return {}; }
    virtual DnnActivationArgsRef createGeluArgs() { return {}; }
    virtual DnnActivationArgsRef createTanHArgs() { return {}; }
    virtual DnnActivationArgsRef createSigmoidArgs() { return {}; }
    virtual DnnActivationArgsRef createErfArgs() { return {}; }
    virtual DnnActivationArgsRef createSoftplusArgs() { return {}; }
    // min, max: the bounds' memories, each empty when absent.
    virtual DnnActivationArgsRef createClipArgs(DnnMemoryRef min, DnnMemoryRef max) { return {}; }
    virtual DnnActivationArgsRef createHardSigmoidArgs(float alpha, float beta) { return {}; }
    virtual DnnActivationArgsRef createSoftsignArgs() { return {}; }
    virtual DnnActivationArgsRef createHardSwishArgs() { return {}; }
    virtual DnnActivationArgsRef createSwishArgs() { return {}; }
    virtual DnnActivationArgsRef createMishArgs() { return {}; }
    virtual void releaseActivationArgs(DnnActivationArgsRef args) {}
    // Whether the activation of `args` runs for these tensors (output first).
    virtual bool isActivationSupported(const DnnShapeDescriptor* output,
                                       const DnnShapeDescriptor* input,
                                       DnnActivationArgsRef args) {
        return false;
    }
    // A handle applying the activation of `args` to input (empty: in place on output).
    virtual DnnHandleRef createActivationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                DnnActivationArgsRef args) {
        return {};
    }
    // True when the existing handle now serves these memories and arguments; false for
    // an empty or expired handle.
    virtual bool updateActivationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                        DnnMemoryRef input, DnnActivationArgsRef args) {
        return false;
    }
    virtual void runActivation(DnnHandleRef handle) {}

    // ---- convolution
    // A handle convolves the input memory with the weight memory
    // [M, C/group, kernel...], adds the bias memory of M values (an empty reference:
    // no bias), applies the fused activation of `args` (empty: none) and writes the
    // output memory. Records and lists come in the order output, input, weight, bias;
    // pads, strides and dilations hold one int32 per spatial axis (the one-dimensional
    // forms take the values themselves). The three-dimensional forms also take input
    // dimensions 0 and 1 and the output channel count, which the folded four-axis
    // records do not keep. A module without convolutions declines every query.
    //
    // Runs the convolution of a handle made below.
    virtual void runConvolution(DnnHandleRef handle) {}
    // Rebinds an existing handle to new memories; false for an empty or expired
    // handle or when the handle cannot take them (the caller then creates one).
    virtual bool updateConvolutionHandle(DnnHandleRef handle, DnnMemoryRef output,
                                         DnnMemoryRef input, DnnMemoryRef weight,
                                         DnnMemoryRef bias, DnnActivationArgsRef args) {
        return false;
    }
    virtual DnnHandleRef createConvolution2dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                   DnnMemoryRef weight, DnnMemoryRef bias,
                                                   const int32_t* padsBegin,
                                                   const int32_t* padsEnd, const int32_t* strides,
                                                   const int32_t* dilations, int32_t group,
                                                   DnnActivationArgsRef args) {
        return {};
    }
    virtual bool isConvolution2dSupported(const DnnShapeDescriptor* output,
                                          const DnnShapeDescriptor* input,
                                          const DnnShapeDescriptor* weight,
                                          const DnnShapeDescriptor* bias, const int32_t* padsBegin,
                                          const int32_t* padsEnd, const int32_t* strides,
                                          const int32_t* dilations, int32_t group,
                                          DnnActivationArgsRef args) {
        return false;
    }
    virtual DnnHandleRef createConvolution1dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                   DnnMemoryRef weight, DnnMemoryRef bias,
                                                   int32_t padBegin, int32_t padEnd,
                                                   int32_t stride, int32_t dilation,
                                                   int32_t group, DnnActivationArgsRef args) {
        return {};
    }
    virtual bool isConvolution1dSupported(const DnnShapeDescriptor* output,
                                          const DnnShapeDescriptor* input,
                                          const DnnShapeDescriptor* weight,
                                          const DnnShapeDescriptor* bias, int32_t padBegin,
                                          int32_t padEnd, int32_t stride, int32_t dilation,
                                          int32_t group, DnnActivationArgsRef args) {
        return false;
    }
    virtual DnnHandleRef createConvolution3dHandle(
        DnnMemoryRef output, DnnMemoryRef input, DnnMemoryRef weight, DnnMemoryRef bias,
        int32_t inputDim0, int32_t inputDim1, int32_t outputChannels, const int32_t* padsBegin,
        const int32_t* padsEnd, const int32_t* strides, const int32_t* dilations, int32_t group,
        DnnActivationArgsRef args) {
        return {};
    }
    virtual bool isConvolution3dSupported(const DnnShapeDescriptor* output,
                                          const DnnShapeDescriptor* input,
                                          const DnnShapeDescriptor* weight,
                                          const DnnShapeDescriptor* bias, int32_t inputDim0,
                                          int32_t inputDim1, int32_t outputChannels,
                                          const int32_t* padsBegin, const int32_t* padsEnd,
                                          const int32_t* strides, const int32_t* dilations,
                                          int32_t group, DnnActivationArgsRef args) {
        return false;
    }

    // ---- pooling
    // Pooling over the two innermost axes (a one-dimensional pooling arrives with a
    // window height of 1). mode: 0 maximum, 1 average. padsH and padsW each point at
    // two int32 values, begin then end. A module without pooling answers false to the
    // support query, an empty handle to the creation and false to the update.
    virtual bool isPoolingSupported(const DnnShapeDescriptor* output,
                                    const DnnShapeDescriptor* input, int32_t mode,
                                    int32_t kernelH, int32_t kernelW, const int32_t* padsH,
                                    const int32_t* padsW, int32_t strideH, int32_t strideW,
                                    bool countIncludePad) {
        return false;
    }
    virtual DnnHandleRef createPoolingHandle(DnnMemoryRef output, DnnMemoryRef input,
                                             int32_t mode, int32_t kernelH, int32_t kernelW,
                                             const int32_t* padsH, const int32_t* padsW,
                                             int32_t strideH, int32_t strideW,
                                             bool countIncludePad) {
        return {};
    }
    // True when the handle is alive and now works on these memories; false when the
    // caller must create a new handle.
    virtual bool updatePoolingHandle(DnnHandleRef handle, DnnMemoryRef output,
                                     DnnMemoryRef input) {
        return false;
    }
    // Records the pooling of the handle on the device.
    virtual void runPooling(DnnHandleRef handle) {}
    // ---- data movement: gather family, slice, split
    // A module without an operator answers false to its support query, an empty
    // handle to the creation and false to the update. Axis arguments are axis bits:
    // 1 the innermost axis of the records, 2 the next, 4 the third, 8 the fourth.
    // Gather: output[.., i, ..] = data[.., indices[i], ..] along the axis bit.
    virtual bool isGatherSupported(const DnnShapeDescriptor* output,
                                   const DnnShapeDescriptor* data,
                                   const DnnShapeDescriptor* indices, int32_t axis) {
        return false;
    }
    virtual DnnHandleRef createGatherHandle(DnnMemoryRef output, DnnMemoryRef data,
                                            DnnMemoryRef indices, int32_t axis) {
        return {};
    }
    virtual bool updateGatherHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef data,
                                    DnnMemoryRef indices) {
        return false;
    }
    virtual void runGather(DnnHandleRef handle) {}
    // GatherElements: the output has the indices' shape; the coordinate along the
    // axis bit comes from the index at the same position.
    virtual bool isGatherElementsSupported(const DnnShapeDescriptor* output,
                                           const DnnShapeDescriptor* data,
                                           const DnnShapeDescriptor* indices, int32_t axis) {
        return false;
    }
    virtual DnnHandleRef createGatherElementsHandle(DnnMemoryRef output, DnnMemoryRef data,
                                                    DnnMemoryRef indices, int32_t axis) {
        return {};
    }
    virtual bool updateGatherElementsHandle(DnnHandleRef handle, DnnMemoryRef output,
                                            DnnMemoryRef data, DnnMemoryRef indices) {
        return false;
    }
    virtual void runGatherElements(DnnHandleRef handle) {}
    // GatherND: the axis bit marks the first indexed data axis (the axes before it
    // are batch axes); the innermost axis of the indices holds the tuple length.
    virtual bool isGatherNDSupported(const DnnShapeDescriptor* output,
                                     const DnnShapeDescriptor* data,
                                     const DnnShapeDescriptor* indices, int32_t axis) {
        return false;
    }
    virtual DnnHandleRef createGatherNDHandle(DnnMemoryRef output, DnnMemoryRef data,
                                              DnnMemoryRef indices, int32_t axis) {
        return {};
    }
    virtual bool updateGatherNDHandle(DnnHandleRef handle, DnnMemoryRef output,
                                      DnnMemoryRef data, DnnMemoryRef indices) {
        return false;
    }
    virtual void runGatherND(DnnHandleRef handle) {}
    // ScatterND: the output is data with the slices named by the index tuples
    // replaced by (reduction 0), added to (1) or multiplied with (2) the updates;
    // tupleCount tuples of k coordinates, each naming sliceSize elements.
    virtual bool isScatterNDSupported(const DnnShapeDescriptor* output,
                                      const DnnShapeDescriptor* data,
                                      const DnnShapeDescriptor* updates,
                                      const DnnShapeDescriptor* indices, int32_t reduction,
                                      int32_t k, int32_t tupleCount, int32_t sliceSize) {
        return false;
    }
    virtual DnnHandleRef createScatterNDHandle(DnnMemoryRef output, DnnMemoryRef data,
                                               DnnMemoryRef updates, DnnMemoryRef indices,
                                               int32_t reduction, int32_t k, int32_t tupleCount,
                                               int32_t sliceSize) {
        return {};
    }
    virtual bool updateScatterNDHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef data,
                                       DnnMemoryRef updates, DnnMemoryRef indices) {
        return false;
    }
    virtual void runScatterND(DnnHandleRef handle) {}
    // Slice: starts and steps point at one int32 per axis of the records (their
    // rank entries, outermost first); the output record gives the extents.
    virtual bool isSliceSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                                  const int32_t* starts, const int32_t* steps) {
        return false;
    }
    virtual DnnHandleRef createSliceHandle(DnnMemoryRef output, DnnMemoryRef input,
                                           const int32_t* starts, const int32_t* steps) {
        return {};
    }
    virtual bool updateSliceHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input) {
        return false;
    }
    virtual void runSlice(DnnHandleRef handle) {}
    // Split: `count` outputs take consecutive pieces of the input along the axis bit.
    virtual bool isSplitSupported(uint32_t count, const DnnShapeDescriptor* outputs,
                                  const DnnShapeDescriptor* input, int32_t axis) {
        return false;
    }
    virtual DnnHandleRef createSplitHandle(uint32_t count, const DnnMemoryRef* outputs,
                                           DnnMemoryRef input, int32_t axis) {
        return {};
    }
    virtual bool updateSplitHandle(DnnHandleRef handle, uint32_t count, const DnnMemoryRef* outputs,
                                   DnnMemoryRef input) {
        return false;
    }
    virtual void runSplit(DnnHandleRef handle) {}
    // Pad: the pads memory holds the begin pads of the input's axes, then the end pads
    // (negative: a crop), the value memory the constant fill; mode 0 constant,
    // 1 reflect, 2 edge.
    virtual bool isPadSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                                const DnnShapeDescriptor* pads, const DnnShapeDescriptor* value,
                                int32_t mode) {
        return false;
    }
    virtual DnnHandleRef createPadHandle(DnnMemoryRef output, DnnMemoryRef input, DnnMemoryRef pads,
                                         DnnMemoryRef value, int32_t mode) {
        return {};
    }
    virtual bool updatePadHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                 DnnMemoryRef pads, DnnMemoryRef value) {
        return false;
    }
    virtual void runPad(DnnHandleRef handle) {}

    // ---- Eltwise and Expand. The defaults are the answers of a module that does
    // not implement the operator: run does nothing, update answers false, create
    // gives an empty handle, the support query answers false.

    // Eltwise: element-wise operations of two or more inputs with broadcasting. The
    // operation codes: 0 Mul, 1 Add, 2 Max, 3 Div, 4 Sub, 5 Min, 12 Pow, 14 Less,
    // 15 Greater, 16 Equal, 17 GreaterOrEqual, 18 LessOrEqual.
    virtual void runEltwise(DnnHandleRef handle) {}
    // True when the handle is alive and now works on these memories.
    virtual bool updateEltwiseHandle(DnnHandleRef handle, DnnMemoryRef output,
                                     uint32_t inputCount, const DnnMemoryRef* inputs) {
        return false;
    }
    virtual DnnHandleRef createEltwiseHandle(DnnMemoryRef output, uint32_t inputCount,
                                             const DnnMemoryRef* inputs, int32_t operation) {
        return {};
    }

    // ---- Softmax, transpose and where. Each group has a support query, the creation
    // of a handle bound to memories, an update that rebinds an existing handle to new
    // memories (false when a new handle must be made: also for an empty, expired or
    // foreign handle) and a run of the handle on the memories it was last given. A
    // module that does not implement a group answers false to its query and to its
    // update, and creates empty handles.
    //
    // Axis masks name axes of the shape record: 1 x (innermost), 2 y, 4 z, 8 w.

    // Softmax (mode 0) or log-softmax (mode 1) along the masked axis; with `legacy`
    // the masked axis starts a flattened [outer, inner] view and the softmax runs
    // over everything from that axis on. An empty input memory means in place on
    // the output memory.
    virtual bool isSoftmaxSupported(DnnShapeDescriptor output, DnnShapeDescriptor input,
                                    int32_t mode, int32_t axisMask, bool legacy) {
        return false;
    }
    virtual DnnHandleRef createSoftmaxHandle(DnnMemoryRef output, DnnMemoryRef input,
                                             int32_t mode, int32_t axisMask, bool legacy) {
        return {};
    }
    virtual bool updateSoftmaxHandle(DnnHandleRef handle, DnnMemoryRef output,
                                     DnnMemoryRef input) {
        return false;
    }
    virtual void runSoftmax(DnnHandleRef handle) {}

    // Transpose: `masks` holds one entry per destination axis, outermost first, each
    // the mask of the source axis it takes.
    virtual bool isTransposeSupported(DnnShapeDescriptor destination, DnnShapeDescriptor source,
                                      const int32_t* masks, int32_t maskCount) {
        return false;
    }
    virtual DnnHandleRef createTransposeHandle(DnnMemoryRef destination, DnnMemoryRef source,
                                               const int32_t* masks, int32_t maskCount) {
        return {};
    }
    virtual bool updateTransposeHandle(DnnHandleRef handle, DnnMemoryRef destination,
                                       DnnMemoryRef source) {
        return false;
    }
    virtual void runTranspose(DnnHandleRef handle) {}

    // Where: output = condition ? x : y, the three inputs broadcast to the output.
    virtual bool isWhereSupported(DnnShapeDescriptor output, DnnShapeDescriptor condition,
                                  DnnShapeDescriptor x, DnnShapeDescriptor y) {
        return false;
    }
    virtual DnnHandleRef createWhereHandle(DnnMemoryRef output, DnnMemoryRef condition,
                                           DnnMemoryRef x, DnnMemoryRef y) {
        return {};
    }
    virtual bool updateWhereHandle(DnnHandleRef handle, DnnMemoryRef output,
                                   DnnMemoryRef condition, DnnMemoryRef x, DnnMemoryRef y) {
        return false;
    }
    virtual void runWhere(DnnHandleRef handle) {}
    virtual bool isEltwiseSupported(const DnnShapeDescriptor& output, uint32_t inputCount,
                                    const DnnShapeDescriptor* inputs, int32_t operation) {
        return false;
    }

    // Expand: the input repeated along its size-1 axes to the output's shape.
    virtual void runExpand(DnnHandleRef handle) {}
    virtual bool updateExpandHandle(DnnHandleRef handle, DnnMemoryRef output,
                                    DnnMemoryRef input) {
        return false;
    }
    virtual DnnHandleRef createExpandHandle(DnnMemoryRef output, DnnMemoryRef input) {
        return {};
    }
    virtual bool isExpandSupported(const DnnShapeDescriptor& output,
                                   const DnnShapeDescriptor& input) {
        return false;
    }

    // ---- Gemm
    // output = alpha * op(a) * op(b) + beta * c over the four-axis records: the two
    // innermost axes are the matrices (op transposes when the flag is set), the outer
    // ones batch with broadcasting; c is optional (absent descriptor, empty memory)
    // and broadcasts onto the output.
    virtual bool isGemmSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* a,
                                 const DnnShapeDescriptor* b, const DnnShapeDescriptor* c,
                                 float alpha, float beta, bool transA, bool transB) {
        return false;
    }
    virtual DnnHandleRef createGemmHandle(DnnMemoryRef output, DnnMemoryRef a, DnnMemoryRef b,
                                          DnnMemoryRef c, float alpha, float beta, bool transA,
                                          bool transB) {
        return {};
    }
    virtual bool updateGemmHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef a,
                                  DnnMemoryRef b, DnnMemoryRef c) {
        return false;
    }
    virtual void runGemm(DnnHandleRef handle) {}
    // True: the MatMul layer hands a constant B of a one-row product to the GEMM as a
    // transposed float32 copy.
    virtual bool isMatMulFlattenSupported() { return true; }
    // ---- reduce
    // Whether the reduction runs for these tensors (output first): operation codes 0
    // to 11 as the reduce layer numbers them, axis mask bit 0 for the innermost axis.
    virtual bool isReduceSupported(const DnnShapeDescriptor* output,
                                   const DnnShapeDescriptor* input, int32_t operation,
                                   bool keepdims, uint32_t axisMask) {
        return false;
    }
    virtual DnnHandleRef createReduceHandle(DnnMemoryRef output, DnnMemoryRef input,
                                            int32_t operation, bool keepdims,
                                            uint32_t axisMask) {
        return {};
    }
    // ArgMin (8) or ArgMax (9) along one axis: bit 1, 2, 4 or 8 for the innermost to
    // the fourth-innermost axis.
    virtual DnnHandleRef createReduceArgHandle(DnnMemoryRef output, DnnMemoryRef input,
                                               int32_t operation, uint32_t axisBit,
                                               bool keepdims, bool selectLastIndex) {
        return {};
    }
    // True when the existing handle now serves these memories; false for an empty or
    // expired handle.
    virtual bool updateReduceHandle(DnnHandleRef handle, DnnMemoryRef output,
                                    DnnMemoryRef input) {
        return false;
    }
    virtual void runReduce(DnnHandleRef handle) {}

    // Cast operator group: output = input converted to the target element type code
    // (and stored back in the device's element type).
    virtual bool isCastSupported(DnnShapeDescriptor output, DnnShapeDescriptor input,
                                 int32_t targetType) {
        return false;
    }
    virtual DnnHandleRef createCastHandle(DnnMemoryRef output, DnnMemoryRef input,
                                          int32_t targetType) {
        return {};
    }
    virtual bool updateCastHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input) {
        return false;
    }
    virtual void runCast(DnnHandleRef handle) {}
    // ---- concat
    // Joins `count` input memories in order along the axis whose bit `axisCode` sets
    // (1, 2, 4, 8 for the innermost to the fourth-innermost axis of the four-axis
    // view) into the output. Records and memories come output first.
    virtual bool isConcatSupported(DnnShapeDescriptor output, uint32_t count,
                                   const DnnShapeDescriptor* inputs, uint8_t axisCode) {
        return false;
    }
    virtual DnnHandleRef createConcatHandle(DnnMemoryRef output, uint32_t count,
                                            const DnnMemoryRef* inputs, uint8_t axisCode) {
        return {};
    }
    // True when the existing handle now serves these memories; false for an empty or
    // expired handle.
    virtual bool updateConcatHandle(DnnHandleRef handle, DnnMemoryRef output, uint32_t count,
                                    const DnnMemoryRef* inputs) {
        return false;
    }
    virtual void runConcat(DnnHandleRef handle) {}

    // ---- instance normalization
    // Every (batch, channel) plane of the input [N, C, s1, s2] normalized to zero
    // mean and unit variance (epsilon added to the variance), times Scale[c] plus
    // Bias[c]; the layer re-describes inputs of rank 5 and more to that folded
    // shape for the run (reshapeMemory) and restores them afterwards.
    virtual bool isInstanceNormalizationSupported(DnnShapeDescriptor output,
                                                  DnnShapeDescriptor input,
                                                  DnnShapeDescriptor scale,
                                                  DnnShapeDescriptor bias, float epsilon) {
        return false;
    }
    virtual DnnHandleRef createInstanceNormalizationHandle(DnnMemoryRef output,
                                                           DnnMemoryRef input, DnnMemoryRef scale,
                                                           DnnMemoryRef bias, float epsilon) {
        return {};
    }
    virtual bool updateInstanceNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                                   DnnMemoryRef input, DnnMemoryRef scale,
                                                   DnnMemoryRef bias) {
        return false;
    }
    virtual void runInstanceNormalization(DnnHandleRef handle) {}

    // ---- layer normalization
    // Rows of the input taken from the first normalized axis (axisCode: 1 x, 2 y,
    // 4 z, 8 w) to the innermost one, normalized, times Scale plus the optional Bias;
    // Mean and InvStdDev (optional) receive one value per row. Operands in the order
    // output, mean, inverse standard deviation, input, scale, bias; absent ones are
    // marked in the descriptors and passed as empty memories.
    virtual bool isLayerNormalizationSupported(DnnShapeDescriptor output, DnnShapeDescriptor mean,
                                               DnnShapeDescriptor invStdDev,
                                               DnnShapeDescriptor input, DnnShapeDescriptor scale,
                                               DnnShapeDescriptor bias, uint8_t axisCode,
                                               float epsilon, int32_t stashType) {
        return false;
    }
    virtual DnnHandleRef createLayerNormalizationHandle(DnnMemoryRef output, DnnMemoryRef mean,
                                                        DnnMemoryRef invStdDev, DnnMemoryRef input,
                                                        DnnMemoryRef scale, DnnMemoryRef bias,
                                                        uint8_t axisCode, float epsilon,
                                                        int32_t stashType) {
        return {};
    }
    virtual bool updateLayerNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                                DnnMemoryRef mean, DnnMemoryRef invStdDev,
                                                DnnMemoryRef input, DnnMemoryRef scale,
                                                DnnMemoryRef bias) {
        return false;
    }
    virtual void runLayerNormalization(DnnHandleRef handle) {}

    // ---- resize
    // Whether a nearest or linear resize runs for these records (output, input, and
    // the scale tensor of one entry per axis); the codes are those of the resize layer.
    virtual bool isResizeSupported(const DnnShapeDescriptor& output,
                                   const DnnShapeDescriptor& input,
                                   const DnnShapeDescriptor& scale, int32_t mode,
                                   int32_t nearestMode, int32_t coordinateMode) {
        return false;
    }
    virtual DnnHandleRef createResizeHandle(DnnMemoryRef output, DnnMemoryRef input,
                                            DnnMemoryRef scale, int32_t mode,
                                            int32_t nearestMode, int32_t coordinateMode) {
        return {};
    }
    // True when the existing handle now serves these memories.
    virtual bool updateResizeHandle(DnnHandleRef handle, DnnMemoryRef output,
                                    DnnMemoryRef input, DnnMemoryRef scale) {
        return false;
    }
    virtual void runResize(DnnHandleRef handle) {}

    // ---- batch normalization
    // output = factor[c] * (input - mean[c]) + bias[c] per channel c, with the factor
    // (scale over the standard deviation) already derived by the layer. The rank code
    // places the channel axis: 1, 2, 4 or 8 for inputs of rank 2, 3, 4 or 5 (0 for any
    // other rank). An empty input memory means in place on the output memory; an
    // empty bias memory (absent descriptor) adds nothing.
    virtual bool isBatchNormalizationSupported(const DnnShapeDescriptor* output,
                                               const DnnShapeDescriptor* input,
                                               const DnnShapeDescriptor* mean,
                                               const DnnShapeDescriptor* factor,
                                               const DnnShapeDescriptor* bias, int32_t rankCode) {
        return false;
    }
    virtual DnnHandleRef createBatchNormalizationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                        DnnMemoryRef mean, DnnMemoryRef factor,
                                                        DnnMemoryRef bias, int32_t rankCode) {
        return {};
    }
    // True when the existing handle now serves these memories; false for an empty or
    // expired handle.
    virtual bool updateBatchNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                                DnnMemoryRef input, DnnMemoryRef mean,
                                                DnnMemoryRef factor, DnnMemoryRef bias) {
        return false;
    }
    virtual void runBatchNormalization(DnnHandleRef handle) {}

    // ---- inner product
    // output [N, M] = reshape(x, [N, K]) * w^T (+ bias broadcast over the rows), w read
    // as [M, K]; the rank code is 1 << (rank of x - 1). An empty bias memory (absent
    // descriptor) adds nothing.
    virtual bool isInnerProductSupported(const DnnShapeDescriptor* output,
                                         const DnnShapeDescriptor* x,
                                         const DnnShapeDescriptor* w,
                                         const DnnShapeDescriptor* bias, int32_t rankCode) {
        return false;
    }
    virtual DnnHandleRef createInnerProductHandle(DnnMemoryRef output, DnnMemoryRef x,
                                                  DnnMemoryRef w, DnnMemoryRef bias,
                                                  int32_t rankCode) {
        return {};
    }
    // True when the existing handle now serves these memories; false for an empty or
    // expired handle.
    virtual bool updateInnerProductHandle(DnnHandleRef handle, DnnMemoryRef output,
                                          DnnMemoryRef x, DnnMemoryRef w, DnnMemoryRef bias) {
        return false;
    }
    virtual void runInnerProduct(DnnHandleRef handle) {}

    // ---- depth to space and space to depth
    // DepthToSpace: [N, C, H, W] -> [N, C / (b * b), H * b, W * b]; output element
    // (n, c, h * b + i, w * b + j) takes input channel (i * b + j) * C / (b * b) + c
    // with `dcr` 1, c * b * b + i * b + j with `dcr` 0. SpaceToDepth is the inverse of
    // the first order: [N, C, H, W] -> [N, C * b * b, H / b, W / b]. Records come
    // output first. A module without the operator answers false to the query and to
    // the update and creates empty handles.
    virtual bool isDepthToSpaceSupported(DnnShapeDescriptor output, DnnShapeDescriptor input,
                                         int32_t blocksize, int32_t dcr) {
        return false;
    }
    virtual DnnHandleRef createDepthToSpaceHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                  int32_t blocksize, int32_t dcr) {
        return {};
    }
    virtual bool updateDepthToSpaceHandle(DnnHandleRef handle, DnnMemoryRef output,
                                          DnnMemoryRef input) {
        return false;
    }
    virtual void runDepthToSpace(DnnHandleRef handle) {}
    virtual bool isSpaceToDepthSupported(DnnShapeDescriptor output, DnnShapeDescriptor input,
                                         int32_t blocksize) {
        return false;
    }
    virtual DnnHandleRef createSpaceToDepthHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                  int32_t blocksize) {
        return {};
    }
    virtual bool updateSpaceToDepthHandle(DnnHandleRef handle, DnnMemoryRef output,
                                          DnnMemoryRef input) {
        return false;
    }
    virtual void runSpaceToDepth(DnnHandleRef handle) {}

    // ---- grid sample
    // Output [N, C, spatial...] sampled from the input [N, C, spatial...] at the grid
    // [N, spatial out..., rank] of normalised coordinates (x, then y, then z) in [-1, 1].
    // mode: 0 linear, 1 nearest, 2 cubic; paddingMode: 0 zeros, 1 border, 2 reflection;
    // alignCorners 0 or 1. The creation receives the spatial extents of the output and
    // of the input (spatialRank entries each, outermost first). Records come output
    // first, then input and grid.
    virtual bool isGridSampleSupported(const DnnShapeDescriptor* output,
                                       const DnnShapeDescriptor* input,
                                       const DnnShapeDescriptor* grid, int32_t n, int32_t c,
                                       int32_t spatialRank, int32_t alignCorners, int32_t mode,
                                       int32_t paddingMode) {
        return false;
    }
    virtual DnnHandleRef createGridSampleHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                DnnMemoryRef grid, int32_t n, int32_t c,
                                                int32_t spatialRank, const int32_t* outputDims,
                                                const int32_t* inputDims, int32_t alignCorners,
                                                int32_t mode, int32_t paddingMode) {
        return {};
    }
    // True when the existing handle now serves these memories; false for an empty or
    // expired handle.
    virtual bool updateGridSampleHandle(DnnHandleRef handle, DnnMemoryRef output,
                                        DnnMemoryRef input, DnnMemoryRef grid) {
        return false;
    }
    virtual void runGridSample(DnnHandleRef handle) {}

    // ---- deconvolution (transposed convolution)
    // A handle computes the transposed convolution of the input memory with the weight
    // memory [C, M / group, kernel...], adds the bias memory of M values (an empty
    // reference: no bias) and writes the output memory. Records come output, input,
    // weight, bias (an absent bias: absentDescriptor()). The two-dimensional forms take
    // pads at the beginning, pads at the end, output padding and strides as the
    // addresses of two int32 values each (the creation only pads at the beginning,
    // output padding and strides, as values); the one-dimensional forms take the values
    // themselves. A module without deconvolutions declines every query.
    virtual bool isDeconvolution2dSupported(const DnnShapeDescriptor* output,
                                            const DnnShapeDescriptor* input,
                                            const DnnShapeDescriptor* weight,
                                            const DnnShapeDescriptor* bias,
                                            const int32_t* padsBegin, const int32_t* padsEnd,
                                            const int32_t* outputPadding, const int32_t* strides,
                                            int32_t group) {
        return false;
    }
    virtual bool isDeconvolution1dSupported(const DnnShapeDescriptor* output,
                                            const DnnShapeDescriptor* input,
                                            const DnnShapeDescriptor* weight,
                                            const DnnShapeDescriptor* bias, int32_t padBegin,
                                            int32_t padEnd, int32_t outputPadding, int32_t stride,
                                            int32_t group) {
        return false;
    }
    virtual DnnHandleRef createDeconvolution2dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                     DnnMemoryRef weight, DnnMemoryRef bias,
                                                     int32_t padBeginH, int32_t padBeginW,
                                                     int32_t outputPaddingH, int32_t outputPaddingW,
                                                     int32_t strideH, int32_t strideW,
                                                     int32_t group) {
        return {};
    }
    virtual DnnHandleRef createDeconvolution1dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                     DnnMemoryRef weight, DnnMemoryRef bias,
                                                     int32_t padBegin, int32_t outputPadding,
                                                     int32_t stride, int32_t group) {
        return {};
    }
    // Rebinds an existing handle to new memories; false for an empty or expired handle
    // or when the handle cannot take them (the caller then creates one).
    virtual bool updateDeconvolutionHandle(DnnHandleRef handle, DnnMemoryRef output,
                                           DnnMemoryRef input, DnnMemoryRef weight,
                                           DnnMemoryRef bias) {
        return false;
    }
    virtual void runDeconvolution(DnnHandleRef handle) {}
    // ---- attention
    // output = softmax(scale * (Q x K) + mask) x V over the last axis, with Q
    // [..., Lq, d], K [..., d, Lk], V [..., Lk, dv], the optional additive mask
    // (absent descriptor, empty memory) broadcast onto the scores [..., Lq, Lk], and
    // the output [..., Lq, dv]; leading axes broadcast. Records come output first,
    // then Q, K, V and the mask.
    virtual bool isAttentionSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* q,
                                      const DnnShapeDescriptor* k, const DnnShapeDescriptor* v,
                                      const DnnShapeDescriptor* mask) {
        return false;
    }
    virtual DnnHandleRef createAttentionHandle(DnnMemoryRef output, DnnMemoryRef q, DnnMemoryRef k,
                                               DnnMemoryRef v, DnnMemoryRef mask, float scale) {
        return {};
    }
    // True when the existing handle now serves these memories; false for an empty or
    // expired handle.
    virtual bool updateAttentionHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef q,
                                       DnnMemoryRef k, DnnMemoryRef v, DnnMemoryRef mask) {
        return false;
    }
    // Runs a handle of either attention creation.
    virtual void runAttention(DnnHandleRef handle) {}
    // The same with Q, K and V each read through an axis permutation (output axis i
    // takes stored axis perm[i]). A permutation comes as one code per entry (entry p
    // of n: p - n = -1 gives 1, -2 gives 2, -3 gives 4, -4 gives 8, anything else 0)
    // with its length; an absent one as null and 0. The output is [..., Lq, dv] of
    // the permuted operands.
    virtual bool isTransposeAttentionSupported(
        const DnnShapeDescriptor* output, const DnnShapeDescriptor* q, const DnnShapeDescriptor* k,
        const DnnShapeDescriptor* v, const DnnShapeDescriptor* mask, const uint8_t* permQ,
        int32_t permQLength, const uint8_t* permK, int32_t permKLength, const uint8_t* permV,
        int32_t permVLength) {
        return false;
    }
    virtual DnnHandleRef createTransposeAttentionHandle(DnnMemoryRef output, DnnMemoryRef q,
                                                        DnnMemoryRef k, DnnMemoryRef v,
                                                        DnnMemoryRef mask, float scale,
                                                        const uint8_t* permQ, int32_t permQLength,
                                                        const uint8_t* permK, int32_t permKLength,
                                                        const uint8_t* permV, int32_t permVLength) {
        return {};
    }
    virtual bool updateTransposeAttentionHandle(DnnHandleRef handle, DnnMemoryRef output,
                                                DnnMemoryRef q, DnnMemoryRef k, DnnMemoryRef v,
                                                DnnMemoryRef mask) {
        return false;
    }
    // ---- normalization over axes
    // Each group of input elements that differ only along the axes whose bits
    // `axisBits` sets (1 innermost, 2, 4, 8) is scaled by its statistics: mode 0
    // x / sum|x|, mode 1 x / sqrt(sum x*x), mode 2 (x - mean) / sqrt(variance); a
    // group whose statistic is not positive gives zeros. Records come output first.
    virtual bool isNormalizationSupported(DnnShapeDescriptor output, DnnShapeDescriptor input,
                                          int32_t axisBits, int32_t mode) {
        return false;
    }
    virtual DnnHandleRef createNormalizationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                   int32_t axisBits, int32_t mode) {
        return {};
    }
    virtual bool updateNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                           DnnMemoryRef input) {
        return false;
    }
    virtual void runNormalization(DnnHandleRef handle) {}

    // ---- per-channel scale
    // output = input * scale[c] (+ bias[c]) with c the position along the axis whose
    // bit `axisMask` sets (1 innermost, 2, 4, 8). An absent bias record and an empty
    // bias memory add nothing; an empty input memory means in place on the output.
    virtual bool isScaleSupported(DnnShapeDescriptor output, DnnShapeDescriptor input,
                                  DnnShapeDescriptor scale, int32_t axisMask,
                                  DnnShapeDescriptor bias) {
        return false;
    }
    virtual DnnHandleRef createScaleHandle(DnnMemoryRef output, DnnMemoryRef input,
                                           DnnMemoryRef scale, int32_t axisMask,
                                           DnnMemoryRef bias) {
        return {};
    }
    virtual bool updateScaleHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                   DnnMemoryRef scale, DnnMemoryRef bias) {
        return false;
    }
    virtual void runScale(DnnHandleRef handle) {}

    // ---- root-mean-square normalization
    // output = input / sqrt(mean(input^2 over the axes of `mask`) + epsilon); bit 0 of
    // the mask is the innermost axis of the four-axis record. Inputs of rank 5 and
    // more are re-described to a folded four-axis record (reshapeMemory) for the run.
    virtual DnnHandleRef createRootMeanSquareNormalizationHandle(DnnMemoryRef output,
                                                                 DnnMemoryRef input, uint32_t mask,
                                                                 float epsilon) {
        return {};
    }
    virtual bool updateRootMeanSquareNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                                         DnnMemoryRef input) {
        return false;
    }
    virtual void runRootMeanSquareNormalization(DnnHandleRef handle) {}
    // ---- LSTM
    // The support query receives the records of Y, Y_h, Y_c (outputs, absent when the
    // layer has none there), X, W, R, B, sequence_lens, initial_h, initial_c and P
    // (absent when missing), whether the activations are sigmoid, tanh, tanh in every
    // direction, direction (0 forward, 1 reverse, 2 bidirectional), input_forget,
    // layout and clip (> 0: on). A module computes with what it accepted here: the
    // handle calls carry only the memories (empty for a missing tensor) and the
    // direction; sequence_lens and P never reach a handle.
    virtual bool isLstmSupported(const DnnShapeDescriptor* y, const DnnShapeDescriptor* yH,
                                 const DnnShapeDescriptor* yC, const DnnShapeDescriptor* x,
                                 const DnnShapeDescriptor* w, const DnnShapeDescriptor* r,
                                 const DnnShapeDescriptor* b,
                                 const DnnShapeDescriptor* sequenceLens,
                                 const DnnShapeDescriptor* initialH,
                                 const DnnShapeDescriptor* initialC, const DnnShapeDescriptor* p,
                                 uint8_t defaultActivations, int32_t direction, int32_t inputForget,
                                 int32_t layout, float clip) {
        return false;
    }
    virtual DnnHandleRef createLstmHandle(DnnMemoryRef y, DnnMemoryRef yH, DnnMemoryRef yC,
                                          DnnMemoryRef x, DnnMemoryRef w, DnnMemoryRef r,
                                          DnnMemoryRef b, DnnMemoryRef initialH,
                                          DnnMemoryRef initialC, int32_t direction) {
        return {};
    }
    // True when the existing handle now serves these memories; false for an empty or
    // expired handle.
    virtual bool updateLstmHandle(DnnHandleRef handle, DnnMemoryRef y, DnnMemoryRef yH,
                                  DnnMemoryRef yC, DnnMemoryRef x, DnnMemoryRef w, DnnMemoryRef r,
                                  DnnMemoryRef b, DnnMemoryRef initialH, DnnMemoryRef initialC) {
        return false;
    }
    virtual void runLstm(DnnHandleRef handle) {}

    // ---- random numbers
    // Distribution codes: 0 uniform, 1 normal, 2 Bernoulli. A handle fills its
    // destination memory with numbers of its own generator, started from `seed` at
    // creation; every run draws new numbers. The values need not match the engine's
    // CPU sequence. A module without the operator declines every query.
    virtual bool isRandomSupported(DnnShapeDescriptor output, int32_t distribution) {
        return false;
    }
    // Uniform numbers in [low, high].
    virtual DnnHandleRef createRandomUniformHandle(DnnMemoryRef destination, float low, float high,
                                                   int32_t seed) {
        return {};
    }
    // Normal numbers of that mean and standard deviation.
    virtual DnnHandleRef createRandomNormalHandle(DnnMemoryRef destination, float mean, float scale,
                                                  int32_t seed) {
        return {};
    }
    // True when the existing handle is alive and now serves that destination; false
    // for an empty or expired handle.
    virtual bool updateRandomHandle(DnnHandleRef handle, DnnMemoryRef destination) { return false; }
    virtual void runRandom(DnnHandleRef handle) {}
};

}  // namespace nodra::dnn
