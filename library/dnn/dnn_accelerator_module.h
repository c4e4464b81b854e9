// The contract between the engine and an accelerator plug-in. A plug-in export
// creates one module object per device; the engine then reaches the device only
// through the virtual operations below. Engine and plug-ins are built with the same
// compiler, so this header is the binary interface: keep the order of the operations
// (the per-operator ones are listed in accelerator_ops.def).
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
#include <string>
#include <utility>
#include <vector>

#include "dnn/accelerator_ops.h"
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
constexpr int32_t kDnnEltwiseReciprocal = 19;  // 1 / x, one input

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
    // The types the operation list names, for modules declared in other namespaces.
    using DnnShapeDescriptor = dnn::DnnShapeDescriptor;
    using DnnMemoryRef = dnn::DnnMemoryRef;
    using DnnHandleRef = dnn::DnnHandleRef;
    using DnnActivationArgsRef = dnn::DnnActivationArgsRef;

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
    // The route the module took for a live handle of an operator with several (the
    // graph summary's layer log shows it as "path:<route>"); empty for no route to name.
    virtual std::string describeHandle(DnnHandleRef handle) { return {}; }
    // Bracket the accelerator layers of one top-level graph run.
    virtual void beginCompute() {}
    virtual void endCompute() {}

    // The per-operator groups, in slot order, each operation with the answer of a
    // module that does not have the operator: a support query answers false, a
    // creation an empty handle, an update false, a run does nothing
    // (accelerator_ops.def, which also explains each group's arguments).
    NODRA_DNN_ACCELERATOR_OPS(NODRA_DNN_DECLARE_VIRTUAL, ~)
};
static_assert(0 NODRA_DNN_ACCELERATOR_OPS(NODRA_DNN_COUNT_MEMBER, DnnAcceleratorModule) ==
                  kDnnAcceleratorOpCount,
              "the interface declares every operation of accelerator_ops.def");

}  // namespace nodra::dnn
