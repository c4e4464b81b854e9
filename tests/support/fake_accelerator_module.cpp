#include "support/fake_accelerator_module.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "support/grid_sample_reference.h"
#include "util/exceptions.h"
#include "util/half.h"

namespace nodra::test {

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

struct FakeAcceleratorModule::Buffer : dnn::DnnBufferInterface {
    std::vector<uint8_t> bytes;
    bool delayed = false;  // storage grows to fit the memories made over it
};

struct FakeAcceleratorModule::Memory : dnn::DnnMemoryInterface {
    std::weak_ptr<Buffer> buffer;
    dnn::DimXYZW shape{};
    size_t offset = 0;       // in elements
    size_t elementSize = 4;  // 2 on a half-precision device
    size_t count() const { return shape.count > 0 ? static_cast<size_t>(shape.count) : 0; }
};

struct FakeAcceleratorModule::Handle : dnn::DnnHandleInterface {
    bool activation = false;
    // Eltwise operation code, -2 for Expand, -1 for any other handle.
    int32_t operation = -1;
    bool convolution = false;
    // Cast target of a cast handle, -1 for any other handle.
    int32_t castTarget = -1;
    dnn::DnnMemoryRef output;
    dnn::DnnMemoryRef input;  // activation: empty = in place on output
    std::vector<dnn::DnnMemoryRef> inputs;  // Eltwise and Expand operands
    ActivationArgs args;
    // Convolutions.
    FakeConvolutionCall convCall;
    dnn::DnnMemoryRef weight;
    dnn::DnnMemoryRef bias;
    // Set for a pooling handle (which uses output and input).
    bool pooling = false;
    FakePoolingCall poolingCall{};
    // Gemm: input is A; b and c the other operands.
    bool gemm = false;
    dnn::DnnMemoryRef b;
    dnn::DnnMemoryRef c;
    float alpha = 1.0f;
    float beta = 0.0f;
    bool transA = false;
    bool transB = false;
    bool reduce = false;
    ReduceArgs reduceArgs;
    // The operator groups' handles (softmax, transpose, where).
    OperatorKind kind = OperatorKind::None;
    std::vector<dnn::DnnMemoryRef> memories;  // output first, then the inputs in order
    FakeOperatorCall call;
    // Set for a data-movement handle: its call and memories (outputs, then inputs).
    std::shared_ptr<FakeDataMovementCall> move;
    // Concat: memories holds the output, then the inputs.
    bool concat = false;
    uint8_t concatAxis = 0;
    // Random numbers: the creation and the handle's own generator.
    FakeRandomCall random;
    std::mt19937 engine;
};

struct FakeAcceleratorModule::ArgsObject : dnn::DnnActivationArgsInterface {
    ActivationArgs args;
};

namespace {

constexpr int32_t kExpandOperation = -2;

bool sameRef(const dnn::DnnMemoryRef& a, const dnn::DnnMemoryRef& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

float applyOperation(int32_t operation, float a, float b) {
    switch (operation) {
        case 0: return a * b;
        case 1: return a + b;
        case 2: return std::max(a, b);
        case 3: return a / b;
        case 4: return a - b;
        case 5: return std::min(a, b);
        case 12: return std::pow(a, b);
        case 14: return a < b ? 1.0f : 0.0f;
        case 15: return a > b ? 1.0f : 0.0f;
        case 16: return a == b ? 1.0f : 0.0f;
        case 17: return a >= b ? 1.0f : 0.0f;
        case 18: return a <= b ? 1.0f : 0.0f;
        default: throw FakeModuleMisuse("runEltwise: operation code the layer never sends");
    }
}

// The one-input codes: 6 exp, 7 log, 8 sqrt, 9 cos, 10 sin, 11 abs, 13 neg.
bool isUnaryOperation(int32_t operation) {
    return (operation >= 6 && operation <= 11) || operation == 13;
}

float applyUnary(int32_t operation, float a) {
    switch (operation) {
        case 6: return std::exp(a);
        case 7: return std::log(a);
        case 8: return std::sqrt(a);
        case 9: return std::cos(a);
        case 10: return std::sin(a);
        case 11: return std::fabs(a);
        case 13: return -a;
        default: throw FakeModuleMisuse("runEltwise: operation code the layer never sends");
    }
}

}  // namespace

std::shared_ptr<FakeAcceleratorModule> FakeAcceleratorModule::create() {
    return std::make_shared<FakeAcceleratorModule>(Options());
}

FakeAcceleratorModule::FakeAcceleratorModule() : FakeAcceleratorModule(Options()) {}

std::shared_ptr<FakeAcceleratorModule> FakeAcceleratorModule::create(Options options) {
    return std::make_shared<FakeAcceleratorModule>(std::move(options));
}

FakeAcceleratorModule::FakeAcceleratorModule(Options options)
    : options_(std::move(options)),
      spec_(std::make_shared<dnn::_DnnAcceleratorSpec>(
          dnn::_DnnAcceleratorSpec{"FakeAccelerator", 0, 0})) {
    setFp16(options_.fp16);
}

FakeAcceleratorModule::~FakeAcceleratorModule() = default;

void FakeAcceleratorModule::setFp16(bool fp16) {
    options_.fp16 = fp16;
    spec_->flags = fp16 ? (spec_->flags | dnn::kDnnSpecFlagFp16)
                        : (spec_->flags & ~dnn::kDnnSpecFlagFp16);
}

int FakeAcceleratorModule::calls(FakeOp op) const {
    auto found = calls_.find(op);
    return found == calls_.end() ? 0 : found->second;
}

void FakeAcceleratorModule::failNext(FakeOp op, std::function<void()> raise, int skip,
                                     int times) {
    faults_[op] = Fault{std::move(raise), skip, times};
}

void FakeAcceleratorModule::enter(FakeOp op) {
    ++calls_[op];
    auto found = faults_.find(op);
    if (found == faults_.end()) return;
    Fault& fault = found->second;
    if (fault.skip > 0) {
        --fault.skip;
        return;
    }
    std::function<void()> raise = fault.raise;
    if (--fault.times <= 0) faults_.erase(found);
    raise();
    throw FakeModuleMisuse("injected fault did not throw");
}

std::shared_ptr<FakeAcceleratorModule::Memory> FakeAcceleratorModule::lockMemory(
    const dnn::DnnMemoryRef& memory, const char* what) const {
    std::shared_ptr<dnn::DnnMemoryInterface> locked = memory.lock();
    if (!locked) throw FakeModuleMisuse(std::string(what) + ": memory expired or empty");
    auto found = memories_.find(locked.get());
    if (found == memories_.end()) {
        throw FakeModuleMisuse(std::string(what) + ": memory of another module");
    }
    return found->second;
}

uint8_t* FakeAcceleratorModule::elements(const Memory& memory, size_t first,
                                         size_t count) const {
    std::shared_ptr<Buffer> buffer = memory.buffer.lock();
    if (!buffer) throw FakeModuleMisuse("memory used after its buffer was destroyed");
    const size_t begin = (memory.offset + first) * memory.elementSize;
    const size_t bytes = count * memory.elementSize;
    if (begin > buffer->bytes.size() || bytes > buffer->bytes.size() - begin) {
        throw FakeModuleMisuse("memory access past the end of its buffer");
    }
    return buffer->bytes.data() + begin;
}

void FakeAcceleratorModule::store(const Memory& memory, size_t first, const float* values,
                                  size_t count) {
    uint8_t* target = elements(memory, first, count);
    if (count == 0) return;
    if (memory.elementSize == 2) {
        std::vector<uint16_t> halves(count);
        util::convertFloatToHalf(halves.data(), values, count);
        std::memcpy(target, halves.data(), count * 2);
    } else {
        std::memcpy(target, values, count * 4);
    }
}

void FakeAcceleratorModule::load(const Memory& memory, size_t first, float* values,
                                 size_t count) const {
    const uint8_t* source = elements(memory, first, count);
    if (count == 0) return;
    if (memory.elementSize == 2) {
        std::vector<uint16_t> halves(count);
        std::memcpy(halves.data(), source, count * 2);
        util::convertHalfToFloat(values, halves.data(), count);
    } else {
        std::memcpy(values, source, count * 4);
    }
}

uint64_t FakeAcceleratorModule::bufferBytes(const dnn::DnnBufferRef& buffer) const {
    std::shared_ptr<dnn::DnnBufferInterface> locked = buffer.lock();
    if (!locked) throw FakeModuleMisuse("bufferBytes: buffer expired or empty");
    auto found = buffers_.find(locked.get());
    if (found == buffers_.end()) throw FakeModuleMisuse("bufferBytes: buffer of another module");
    return found->second->bytes.size();
}

std::vector<float> FakeAcceleratorModule::readMemory(const dnn::DnnMemoryRef& memory) const {
    std::shared_ptr<Memory> m = lockMemory(memory, "readMemory");
    std::vector<float> values(m->count());
    load(*m, 0, values.data(), values.size());
    return values;
}

void FakeAcceleratorModule::writeMemory(const dnn::DnnMemoryRef& memory,
                                        const std::vector<float>& values) {
    std::shared_ptr<Memory> m = lockMemory(memory, "writeMemory");
    store(*m, 0, values.data(), std::min(values.size(), m->count()));
}

bool FakeAcceleratorModule::sameStorage(const dnn::DnnMemoryRef& a,
                                        const dnn::DnnMemoryRef& b) const {
    std::shared_ptr<Memory> ma = lockMemory(a, "sameStorage");
    std::shared_ptr<Memory> mb = lockMemory(b, "sameStorage");
    return ma->buffer.lock() == mb->buffer.lock() && ma->offset == mb->offset;
}

dnn::DnnHandleRef FakeAcceleratorModule::createHandle() {
    enter(FakeOp::createHandle);
    auto handle = std::make_shared<Handle>();
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

std::weak_ptr<dnn::_DnnAcceleratorSpec> FakeAcceleratorModule::getDeviceSpec() {
    enter(FakeOp::getDeviceSpec);
    return spec_;
}

int FakeAcceleratorModule::queryStatus() {
    enter(FakeOp::queryStatus);
    return static_cast<int>(options_.bufferTypes.size());
}

intptr_t FakeAcceleratorModule::getBufferHandle(int i) {
    enter(FakeOp::getBufferHandle);
    if (i < 0 || static_cast<size_t>(i) >= options_.bufferTypes.size()) {
        throw NodraInternalLogicError("Unexpected buffer type.");
    }
    return options_.bufferTypes[i].first;
}

intptr_t FakeAcceleratorModule::getMemoryHandle(int i) {
    enter(FakeOp::getMemoryHandle);
    if (i < 0 || static_cast<size_t>(i) >= options_.bufferTypes.size()) {
        throw NodraInternalLogicError("Unexpected buffer type.");
    }
    return options_.bufferTypes[i].second;
}

bool FakeAcceleratorModule::queryOption() {
    enter(FakeOp::queryOption);
    return options_.delayedAllocation;
}

dnn::DnnBufferRef FakeAcceleratorModule::createBufferWithShape(dnn::DimXYZW shape) {
    enter(FakeOp::createBufferWithShape);
    if (!options_.shapeBuffers) throw NodraInternalLogicError("Unsupported buffer allocation.");
    auto buffer = std::make_shared<Buffer>();
    const size_t elementSize = options_.fp16 ? 2 : 4;
    buffer->bytes.assign(static_cast<size_t>(std::max(shape.count, 0)) * elementSize, 0);
    buffers_[buffer.get()] = buffer;
    return std::shared_ptr<dnn::DnnBufferInterface>(buffer);
}

dnn::DnnBufferRef FakeAcceleratorModule::createBuffer(size_t bytes) {
    enter(FakeOp::createBuffer);
    createdBufferSizes_.push_back(bytes);
    auto buffer = std::make_shared<Buffer>();
    buffer->bytes.assign(bytes, 0);
    buffers_[buffer.get()] = buffer;
    return std::shared_ptr<dnn::DnnBufferInterface>(buffer);
}

dnn::DnnBufferRef FakeAcceleratorModule::createDelayedAllocBuffer() {
    enter(FakeOp::createDelayedAllocBuffer);
    if (options_.delayedBufferEmpty) return {};
    auto buffer = std::make_shared<Buffer>();
    buffer->delayed = true;
    buffers_[buffer.get()] = buffer;
    return std::shared_ptr<dnn::DnnBufferInterface>(buffer);
}

void FakeAcceleratorModule::destroyBuffer(dnn::DnnBufferRef buffer) {
    enter(FakeOp::destroyBuffer);
    std::shared_ptr<dnn::DnnBufferInterface> locked = buffer.lock();
    if (!locked) throw NodraInternalLogicError("Buffer is already destroyed.");
    buffers_.erase(locked.get());
}

dnn::DnnMemoryRef FakeAcceleratorModule::createMemory(dnn::DnnBufferRef buffer,
                                                      dnn::DimXYZW shape, size_t offset) {
    enter(FakeOp::createMemory);
    createdMemories_.push_back(MemoryRequest{shape, offset});
    std::shared_ptr<dnn::DnnBufferInterface> locked = buffer.lock();
    if (!locked) throw FakeModuleMisuse("createMemory: buffer expired or empty");
    auto found = buffers_.find(locked.get());
    if (found == buffers_.end()) throw FakeModuleMisuse("createMemory: buffer of another module");
    auto memory = std::make_shared<Memory>();
    memory->buffer = found->second;
    memory->shape = shape;
    memory->offset = offset;
    memory->elementSize = options_.fp16 ? 2 : 4;
    const size_t needed = (offset + memory->count()) * memory->elementSize;
    if (found->second->delayed && found->second->bytes.size() < needed) {
        found->second->bytes.resize(needed, 0);
    }
    if (needed > found->second->bytes.size()) {
        throw FakeModuleMisuse("createMemory: memory reaches past the end of its buffer");
    }
    memories_[memory.get()] = memory;
    return std::shared_ptr<dnn::DnnMemoryInterface>(memory);
}

int32_t FakeAcceleratorModule::queryMemoryHandle(dnn::DnnBufferRef buffer) {
    enter(FakeOp::queryMemoryHandle);
    return options_.bufferState;
}

void FakeAcceleratorModule::destroyMemory(dnn::DnnMemoryRef memory) {
    enter(FakeOp::destroyMemory);
    std::shared_ptr<dnn::DnnMemoryInterface> locked = memory.lock();
    if (!locked) throw NodraInternalLogicError("Memory is already destroyed.");
    memories_.erase(locked.get());
}

void FakeAcceleratorModule::loadMemoryFromImage(dnn::DnnMemoryRef memory,
                                                const dnn::GraphicsInteropDescriptor* image) {
    enter(FakeOp::loadMemoryFromImage);
    if (image == nullptr || image->kind != kFakeImageKind || image->record == nullptr) return;
    const auto* values = static_cast<const std::vector<float>*>(image->record);
    std::shared_ptr<Memory> m = lockMemory(memory, "loadMemoryFromImage");
    store(*m, 0, values->data(), std::min(values->size(), m->count()));
}

void FakeAcceleratorModule::uploadMemory(dnn::DnnMemoryRef memory, const float* source,
                                         size_t count) {
    enter(FakeOp::uploadMemory);
    std::shared_ptr<Memory> m = lockMemory(memory, "uploadMemory");
    if (count > m->count()) throw FakeModuleMisuse("uploadMemory: more values than the memory");
    store(*m, 0, source, count);
}

void FakeAcceleratorModule::dumpMemoryToImage(const dnn::GraphicsInteropDescriptor* image,
                                              dnn::DnnMemoryRef memory) {
    enter(FakeOp::dumpMemoryToImage);
    if (image == nullptr || image->kind != kFakeImageKind || image->record == nullptr) return;
    auto* values = static_cast<std::vector<float>*>(image->record);
    *values = readMemory(memory);
}

void FakeAcceleratorModule::downloadMemory(float* destination, dnn::DnnMemoryRef memory,
                                           size_t count) {
    enter(FakeOp::downloadMemory);
    std::shared_ptr<Memory> m = lockMemory(memory, "downloadMemory");
    if (count > m->count()) {
        throw FakeModuleMisuse("downloadMemory: more values than the memory");
    }
    load(*m, 0, destination, count);
}

void FakeAcceleratorModule::transferMemory(dnn::DnnMemoryRef destination,
                                           dnn::DnnMemoryRef source, size_t sourceOffset) {
    enter(FakeOp::transferMemory);
    std::shared_ptr<Memory> dst = lockMemory(destination, "transferMemory");
    std::shared_ptr<Memory> src = lockMemory(source, "transferMemory");
    const size_t count = dst->count();
    if (sourceOffset > src->count() || count > src->count() - sourceOffset) {
        throw FakeModuleMisuse("transferMemory: source range past the source memory");
    }
    std::vector<float> values(count);
    load(*src, sourceOffset, values.data(), count);
    store(*dst, 0, values.data(), count);
}

void FakeAcceleratorModule::uploadMemoryDirect(dnn::DnnMemoryRef memory, const float* source,
                                               size_t count) {
    enter(FakeOp::uploadMemoryDirect);
    std::shared_ptr<Memory> m = lockMemory(memory, "uploadMemoryDirect");
    if (count > m->count()) {
        throw FakeModuleMisuse("uploadMemoryDirect: more values than the memory");
    }
    store(*m, 0, source, count);
}

bool FakeAcceleratorModule::canAllocateMemory(dnn::DimXYZW shape, int flag) {
    enter(FakeOp::canAllocateMemory);
    return options_.canAllocateMemory;
}

dnn::DimXYZW FakeAcceleratorModule::getMemoryShape(dnn::DnnMemoryRef memory) {
    enter(FakeOp::getMemoryShape);
    return lockMemory(memory, "getMemoryShape")->shape;
}

bool FakeAcceleratorModule::canShareMemory(dnn::DnnMemoryRef memory) {
    enter(FakeOp::canShareMemory);
    return options_.canShareMemory;
}

void FakeAcceleratorModule::shareMemory(dnn::DnnMemoryRef destination,
                                        dnn::DnnMemoryRef source) {
    enter(FakeOp::shareMemory);
    if (!options_.canShareMemory) return;
    std::shared_ptr<Memory> dst = lockMemory(destination, "shareMemory");
    std::shared_ptr<Memory> src = lockMemory(source, "shareMemory");
    if (dst->count() > src->count()) {
        throw FakeModuleMisuse("shareMemory: destination larger than the source");
    }
    dst->buffer = src->buffer;
    dst->offset = src->offset;
    dst->elementSize = src->elementSize;
}

bool FakeAcceleratorModule::canShareMemoryRange(dnn::DnnMemoryRef memory) {
    enter(FakeOp::canShareMemoryRange);
    return options_.canShareMemoryRange;
}

void FakeAcceleratorModule::shareMemoryRange(dnn::DnnMemoryRef destination,
                                             dnn::DnnMemoryRef source) {
    // The destination was made over the source's buffer at its offset already.
    enter(FakeOp::shareMemoryRange);
}

uint64_t FakeAcceleratorModule::getMemoryAlignment() {
    enter(FakeOp::getMemoryAlignment);
    return options_.alignment;
}

bool FakeAcceleratorModule::queryCapability() {
    enter(FakeOp::queryCapability);
    return options_.capability;
}

void FakeAcceleratorModule::destroyHandle(dnn::DnnHandleRef handle) {
    enter(FakeOp::destroyHandle);
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    if (!locked) throw NodraInternalLogicError("Handle is already destroyed.");
    handles_.erase(locked.get());
}

std::shared_ptr<FakeAcceleratorModule::Handle> FakeAcceleratorModule::lockHandle(
    const dnn::DnnHandleRef& handle, const char* what) const {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    if (!locked) throw FakeModuleMisuse(std::string(what) + ": handle expired or empty");
    auto found = handles_.find(locked.get());
    if (found == handles_.end()) {
        throw FakeModuleMisuse(std::string(what) + ": handle of another module");
    }
    return found->second;
}

int32_t FakeAcceleratorModule::handleOperation(const dnn::DnnHandleRef& handle) const {
    return lockHandle(handle, "handleOperation")->operation;
}

dnn::DnnHandleRef FakeAcceleratorModule::makeOperatorHandle(int32_t operation,
                                                            dnn::DnnMemoryRef output,
                                                            std::vector<dnn::DnnMemoryRef> inputs) {
    if (options_.declineHandles) return {};
    lockMemory(output, "create handle");
    for (const dnn::DnnMemoryRef& input : inputs) lockMemory(input, "create handle");
    auto handle = std::make_shared<Handle>();
    handle->operation = operation;
    handle->output = std::move(output);
    handle->inputs = std::move(inputs);
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

void FakeAcceleratorModule::computeBroadcast(const Handle& handle) {
    std::shared_ptr<Memory> out = lockMemory(handle.output, "run");
    const dnn::DimXYZW o = out->shape;
    std::vector<float> result(out->count());
    for (size_t k = 0; k < handle.inputs.size(); ++k) {
        std::shared_ptr<Memory> in = lockMemory(handle.inputs[k], "run");
        const dnn::DimXYZW s = in->shape;
        auto fits = [](int32_t from, int32_t to) { return from == to || from == 1; };
        if (!fits(s.x, o.x) || !fits(s.y, o.y) || !fits(s.z, o.z) || !fits(s.w, o.w)) {
            throw FakeModuleMisuse("run: an input record that does not broadcast to the output");
        }
        std::vector<float> values(in->count());
        load(*in, 0, values.data(), values.size());
        size_t i = 0;
        for (int32_t w = 0; w < o.w; ++w) {
            for (int32_t z = 0; z < o.z; ++z) {
                for (int32_t y = 0; y < o.y; ++y) {
                    for (int32_t x = 0; x < o.x; ++x, ++i) {
                        const size_t at =
                            ((static_cast<size_t>(s.w == 1 ? 0 : w) * s.z + (s.z == 1 ? 0 : z)) *
                                 s.y +
                             (s.y == 1 ? 0 : y)) *
                                s.x +
                            (s.x == 1 ? 0 : x);
                        const float v = values[at];
                        result[i] = (k == 0 || handle.operation == kExpandOperation)
                                        ? v
                                        : applyOperation(handle.operation, result[i], v);
                    }
                }
            }
        }
    }
    if (handle.inputs.size() == 1 && isUnaryOperation(handle.operation)) {
        for (float& v : result) v = applyUnary(handle.operation, v);
    }
    store(*out, 0, result.data(), result.size());
}

void FakeAcceleratorModule::runEltwiseOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = lockHandle(handle, "runEltwise");
    if (h->operation < 0) throw FakeModuleMisuse("runEltwise: not an Eltwise handle");
    computeBroadcast(*h);
}

bool FakeAcceleratorModule::updateEltwiseHandleOnHost(dnn::DnnHandleRef handle,
                                                      dnn::DnnMemoryRef output, uint32_t inputCount,
                                                      const dnn::DnnMemoryRef* inputs) {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    if (!locked) return false;
    std::shared_ptr<Handle> h = lockHandle(handle, "updateEltwiseHandle");
    if (h->operation < 0 || !sameRef(h->output, output) || h->inputs.size() != inputCount) {
        return false;
    }
    for (uint32_t i = 0; i < inputCount; ++i) {
        if (!sameRef(h->inputs[i], inputs[i])) return false;
    }
    return true;
}

dnn::DnnHandleRef FakeAcceleratorModule::createEltwiseHandleOnHost(dnn::DnnMemoryRef output,
                                                                   uint32_t inputCount,
                                                                   const dnn::DnnMemoryRef* inputs,
                                                                   int32_t operation) {
    return makeOperatorHandle(operation, std::move(output),
                              std::vector<dnn::DnnMemoryRef>(inputs, inputs + inputCount));
}

bool FakeAcceleratorModule::isEltwiseSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                     uint32_t inputCount,
                                                     const dnn::DnnShapeDescriptor* inputs,
                                                     int32_t operation) {
    eltwiseQueries_.push_back(
        {*output, std::vector<dnn::DnnShapeDescriptor>(inputs, inputs + inputCount), operation});
    return options_.eltwiseSupported;
}

void FakeAcceleratorModule::runExpandOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = lockHandle(handle, "runExpand");
    if (h->operation != kExpandOperation) throw FakeModuleMisuse("runExpand: not an Expand handle");
    computeBroadcast(*h);
}

bool FakeAcceleratorModule::updateExpandHandleOnHost(dnn::DnnHandleRef handle,
                                                     dnn::DnnMemoryRef output,
                                                     dnn::DnnMemoryRef input) {
    if (handle.expired()) return false;
    std::shared_ptr<Handle> h = lockHandle(handle, "updateExpandHandle");
    return h->operation == kExpandOperation && sameRef(h->output, output) &&
           h->inputs.size() == 1 && sameRef(h->inputs[0], input);
}

dnn::DnnHandleRef FakeAcceleratorModule::createExpandHandleOnHost(dnn::DnnMemoryRef output,
                                                                  dnn::DnnMemoryRef input) {
    return makeOperatorHandle(kExpandOperation, std::move(output), {std::move(input)});
}

bool FakeAcceleratorModule::isExpandSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    const dnn::DnnShapeDescriptor* input) {
    return options_.expandSupported;
}

void FakeAcceleratorModule::beginCompute() { enter(FakeOp::beginCompute); }

// ---- convolution

namespace {

std::vector<int32_t> listOf(const int32_t* values, int count) {
    if (values == nullptr) throw FakeModuleMisuse("convolution: null parameter list");
    return std::vector<int32_t>(values, values + count);
}

FakeConvolutionCall makeCall(int spatial, const int32_t* padsBegin, const int32_t* padsEnd,
                             const int32_t* strides, const int32_t* dilations, int32_t group,
                             const dnn::DnnActivationArgsRef& args) {
    FakeConvolutionCall call;
    call.spatial = spatial;
    call.padsBegin = listOf(padsBegin, spatial);
    call.padsEnd = listOf(padsEnd, spatial);
    call.strides = listOf(strides, spatial);
    call.dilations = listOf(dilations, spatial);
    call.group = group;
    call.hasArgs = !args.expired();
    return call;
}

}  // namespace

FakeAcceleratorModule::ActivationArgs FakeAcceleratorModule::convolutionArgs(
    const dnn::DnnActivationArgsRef& args, const char* what) const {
    if (args.expired()) return {};
    std::shared_ptr<ArgsObject> object = findArgs(args);
    if (!object) throw FakeModuleMisuse(std::string(what) + ": unknown argument object");
    return object->args;
}

bool FakeAcceleratorModule::answerConvolutionQuery(FakeConvolutionCall call) {
    convQueries_.push_back(std::move(call));
    return options_.convolution;
}

dnn::DnnHandleRef FakeAcceleratorModule::makeConvolutionHandle(const FakeConvolutionCall& call,
                                                               dnn::DnnMemoryRef output,
                                                               dnn::DnnMemoryRef input,
                                                               dnn::DnnMemoryRef weight,
                                                               dnn::DnnMemoryRef bias,
                                                               dnn::DnnActivationArgsRef args) {
    lockMemory(output, "createConvolutionHandle(output)");
    lockMemory(input, "createConvolutionHandle(input)");
    lockMemory(weight, "createConvolutionHandle(weight)");
    const bool biasEmpty = bias.expired();
    if (!biasEmpty) lockMemory(bias, "createConvolutionHandle(bias)");
    auto handle = std::make_shared<Handle>();
    handle->convolution = true;
    handle->convCall = call;
    handle->convCall.biasMemoryEmpty = biasEmpty;
    handle->output = output;
    handle->input = input;
    handle->weight = weight;
    handle->bias = bias;
    handle->args = convolutionArgs(args, "createConvolutionHandle");
    convCreations_.push_back(handle->convCall);
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::isConvolution2dSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* weight, const dnn::DnnShapeDescriptor* bias,
    const int32_t* padsBegin, const int32_t* padsEnd, const int32_t* strides,
    const int32_t* dilations, int32_t group, dnn::DnnActivationArgsRef args) {
    FakeConvolutionCall call = makeCall(2, padsBegin, padsEnd, strides, dilations, group, args);
    call.output = *output;
    call.input = *input;
    call.weight = *weight;
    call.bias = *bias;
    return answerConvolutionQuery(std::move(call));
}

bool FakeAcceleratorModule::isConvolution1dSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* weight, const dnn::DnnShapeDescriptor* bias, int32_t padBegin,
    int32_t padEnd, int32_t stride, int32_t dilation, int32_t group,
    dnn::DnnActivationArgsRef args) {
    FakeConvolutionCall call = makeCall(1, &padBegin, &padEnd, &stride, &dilation, group, args);
    call.output = *output;
    call.input = *input;
    call.weight = *weight;
    call.bias = *bias;
    return answerConvolutionQuery(std::move(call));
}

bool FakeAcceleratorModule::isConvolution3dSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* weight, const dnn::DnnShapeDescriptor* bias, int32_t inputDim0,
    int32_t inputDim1, int32_t outputChannels, const int32_t* padsBegin, const int32_t* padsEnd,
    const int32_t* strides, const int32_t* dilations, int32_t group,
    dnn::DnnActivationArgsRef args) {
    FakeConvolutionCall call = makeCall(3, padsBegin, padsEnd, strides, dilations, group, args);
    call.output = *output;
    call.input = *input;
    call.weight = *weight;
    call.bias = *bias;
    call.inputDim0 = inputDim0;
    call.inputDim1 = inputDim1;
    call.outputChannels = outputChannels;
    return answerConvolutionQuery(std::move(call));
}

dnn::DnnHandleRef FakeAcceleratorModule::createConvolution2dHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef weight,
    dnn::DnnMemoryRef bias, const int32_t* padsBegin, const int32_t* padsEnd,
    const int32_t* strides, const int32_t* dilations, int32_t group,
    dnn::DnnActivationArgsRef args) {
    return makeConvolutionHandle(
        makeCall(2, padsBegin, padsEnd, strides, dilations, group, args), output, input, weight,
        bias, args);
}

dnn::DnnHandleRef FakeAcceleratorModule::createConvolution1dHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef weight,
    dnn::DnnMemoryRef bias, int32_t padBegin, int32_t padEnd, int32_t stride, int32_t dilation,
    int32_t group, dnn::DnnActivationArgsRef args) {
    return makeConvolutionHandle(
        makeCall(1, &padBegin, &padEnd, &stride, &dilation, group, args), output, input, weight,
        bias, args);
}

dnn::DnnHandleRef FakeAcceleratorModule::createConvolution3dHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef weight,
    dnn::DnnMemoryRef bias, int32_t inputDim0, int32_t inputDim1, int32_t outputChannels,
    const int32_t* padsBegin, const int32_t* padsEnd, const int32_t* strides,
    const int32_t* dilations, int32_t group, dnn::DnnActivationArgsRef args) {
    FakeConvolutionCall call = makeCall(3, padsBegin, padsEnd, strides, dilations, group, args);
    call.inputDim0 = inputDim0;
    call.inputDim1 = inputDim1;
    call.outputChannels = outputChannels;
    return makeConvolutionHandle(call, output, input, weight, bias, args);
}

bool FakeAcceleratorModule::updateConvolutionHandleOnHost(
    dnn::DnnHandleRef handle, dnn::DnnMemoryRef output, dnn::DnnMemoryRef input,
    dnn::DnnMemoryRef weight, dnn::DnnMemoryRef bias, dnn::DnnActivationArgsRef args) {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    auto found = locked ? handles_.find(locked.get()) : handles_.end();
    const bool live = found != handles_.end() && found->second->convolution;
    convUpdates_.push_back(live);
    if (!live || !options_.updateConvolution) return false;
    Handle& h = *found->second;
    h.output = output;
    h.input = input;
    h.weight = weight;
    h.bias = bias;
    h.args = convolutionArgs(args, "updateConvolutionHandle");
    return true;
}

void FakeAcceleratorModule::runConvolutionOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    auto found = locked ? handles_.find(locked.get()) : handles_.end();
    if (found == handles_.end() || !found->second->convolution) {
        throw FakeModuleMisuse("runConvolution: not a live convolution handle");
    }
    const Handle& h = *found->second;
    const FakeConvolutionCall& c = h.convCall;
    std::shared_ptr<Memory> out = lockMemory(h.output, "runConvolution(output)");
    std::shared_ptr<Memory> in = lockMemory(h.input, "runConvolution(input)");
    std::shared_ptr<Memory> w = lockMemory(h.weight, "runConvolution(weight)");
    std::shared_ptr<Memory> b = h.bias.expired() ? nullptr : lockMemory(h.bias, "runConvolution");

    // Three spatial axes, the missing leading ones of extent 1.
    const dnn::DimXYZW& is = in->shape;
    const dnn::DimXYZW& ws = w->shape;
    const dnn::DimXYZW& os = out->shape;
    int64_t n = 0, ch = 0, m = 0;
    int64_t inSp[3] = {1, 1, 1}, kSp[3] = {1, 1, 1}, outSp[3] = {1, 1, 1};
    if (c.spatial == 1) {
        n = is.z, ch = is.y, m = ws.z;
        inSp[2] = is.x, kSp[2] = ws.x, outSp[2] = os.x;
    } else if (c.spatial == 2) {
        n = is.w, ch = is.z, m = ws.w;
        inSp[1] = is.y, inSp[2] = is.x, kSp[1] = ws.y, kSp[2] = ws.x;
        outSp[1] = os.y, outSp[2] = os.x;
    } else {
        n = c.inputDim0, ch = c.inputDim1, m = c.outputChannels;
        inSp[0] = is.z, inSp[1] = is.y, inSp[2] = is.x;
        kSp[0] = ws.z, kSp[1] = ws.y, kSp[2] = ws.x;
        outSp[0] = os.z, outSp[1] = os.y, outSp[2] = os.x;
    }
    int64_t pad[3] = {0, 0, 0}, stride[3] = {1, 1, 1}, dil[3] = {1, 1, 1};
    for (int i = 0; i < c.spatial; ++i) {
        const int axis = 3 - c.spatial + i;
        pad[axis] = c.padsBegin[i];
        stride[axis] = c.strides[i];
        dil[axis] = c.dilations[i];
    }
    if (c.group < 1 || ch % c.group != 0 || m % c.group != 0) {
        throw FakeModuleMisuse("runConvolution: bad group");
    }
    const int64_t cg = ch / c.group, mg = m / c.group;
    std::vector<float> x(in->count()), k(w->count()), bias(b ? b->count() : 0), y(out->count());
    load(*in, 0, x.data(), x.size());
    load(*w, 0, k.data(), k.size());
    if (b) load(*b, 0, bias.data(), bias.size());
    const int64_t inPlane = inSp[0] * inSp[1] * inSp[2];
    const int64_t kPlane = kSp[0] * kSp[1] * kSp[2];
    const int64_t outPlane = outSp[0] * outSp[1] * outSp[2];
    if (static_cast<int64_t>(x.size()) != n * ch * inPlane ||
        static_cast<int64_t>(k.size()) != m * cg * kPlane ||
        static_cast<int64_t>(y.size()) != n * m * outPlane) {
        throw FakeModuleMisuse("runConvolution: memory sizes do not match");
    }
    for (int64_t bi = 0; bi < n; ++bi) {
        for (int64_t oc = 0; oc < m; ++oc) {
            const int64_t g = oc / mg;
            for (int64_t o = 0; o < outPlane; ++o) {
                const int64_t o0 = o / (outSp[1] * outSp[2]);
                const int64_t o1 = (o / outSp[2]) % outSp[1];
                const int64_t o2 = o % outSp[2];
                double sum = b ? bias[static_cast<size_t>(oc)] : 0.0;
                for (int64_t ic = 0; ic < cg; ++ic) {
                    for (int64_t kk = 0; kk < kPlane; ++kk) {
                        const int64_t k0 = kk / (kSp[1] * kSp[2]);
                        const int64_t k1 = (kk / kSp[2]) % kSp[1];
                        const int64_t k2 = kk % kSp[2];
                        const int64_t i0 = o0 * stride[0] - pad[0] + k0 * dil[0];
                        const int64_t i1 = o1 * stride[1] - pad[1] + k1 * dil[1];
                        const int64_t i2 = o2 * stride[2] - pad[2] + k2 * dil[2];
                        if (i0 < 0 || i0 >= inSp[0] || i1 < 0 || i1 >= inSp[1] || i2 < 0 ||
                            i2 >= inSp[2]) {
                            continue;
                        }
                        const int64_t xi =
                            ((bi * ch + g * cg + ic) * inSp[0] + i0) * inSp[1] * inSp[2] +
                            i1 * inSp[2] + i2;
                        sum += static_cast<double>(x[static_cast<size_t>(xi)]) *
                               k[static_cast<size_t>((oc * cg + ic) * kPlane + kk)];
                    }
                }
                y[static_cast<size_t>((bi * m + oc) * outPlane + o)] = static_cast<float>(sum);
            }
        }
    }
    if (!h.args.kind.empty()) applyActivation(h.args, os, y);
    store(*out, 0, y.data(), y.size());
}

void FakeAcceleratorModule::endCompute() { enter(FakeOp::endCompute); }

// ---- activations

dnn::DnnActivationArgsRef FakeAcceleratorModule::makeArgs(std::string kind,
                                                          std::vector<float> params,
                                                          dnn::DnnMemoryRef first,
                                                          dnn::DnnMemoryRef second) {
    auto object = std::make_shared<ArgsObject>();
    activationKinds_.push_back(kind);
    object->args = ActivationArgs{std::move(kind), std::move(params), std::move(first),
                                  std::move(second)};
    activationArgs_[object.get()] = object;
    return std::shared_ptr<dnn::DnnActivationArgsInterface>(object);
}

std::shared_ptr<FakeAcceleratorModule::ArgsObject> FakeAcceleratorModule::findArgs(
    const dnn::DnnActivationArgsRef& args) const {
    std::shared_ptr<dnn::DnnActivationArgsInterface> locked = args.lock();
    if (!locked) return nullptr;
    auto found = activationArgs_.find(locked.get());
    return found == activationArgs_.end() ? nullptr : found->second;
}

std::shared_ptr<FakeAcceleratorModule::Handle> FakeAcceleratorModule::findHandle(
    const dnn::DnnHandleRef& handle) const {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    if (!locked) return nullptr;
    auto found = handles_.find(locked.get());
    return found == handles_.end() ? nullptr : found->second;
}

dnn::DnnActivationArgsRef FakeAcceleratorModule::createReluArgsOnHost() { return makeArgs("Relu"); }
dnn::DnnActivationArgsRef FakeAcceleratorModule::createLeakyReluArgsOnHost(float alpha) {
    return makeArgs("LeakyRelu", {alpha});
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createParameterizedReluArgsOnHost(
    dnn::DnnMemoryRef slope) {
    return makeArgs("ParameterizedRelu", {}, slope);
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createSeluArgsOnHost(float alpha, float gamma) {
    return makeArgs("Selu", {alpha, gamma});
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createEluArgsOnHost(float alpha) {
    return makeArgs("Elu", {alpha});
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createCeluArgsOnHost(float alpha) {
    return makeArgs("Celu", {alpha});
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createThresholdedReluArgsOnHost(float alpha) {
    return makeArgs("ThresholdedRelu", {alpha});
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createGeluArgsOnHost() { return makeArgs("Gelu"); }
dnn::DnnActivationArgsRef FakeAcceleratorModule::createTanHArgsOnHost() { return makeArgs("TanH"); }
dnn::DnnActivationArgsRef FakeAcceleratorModule::createSigmoidArgsOnHost() {
    return makeArgs("Sigmoid");
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createErfArgsOnHost() { return makeArgs("Erf"); }
dnn::DnnActivationArgsRef FakeAcceleratorModule::createSoftplusArgsOnHost() {
    return makeArgs("Softplus");
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createClipArgsOnHost(dnn::DnnMemoryRef min,
                                                                      dnn::DnnMemoryRef max) {
    return makeArgs("Clip", {}, min, max);
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createHardSigmoidArgsOnHost(float alpha,
                                                                             float beta) {
    return makeArgs("HardSigmoid", {alpha, beta});
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createSoftsignArgsOnHost() {
    return makeArgs("Softsign");
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createHardSwishArgsOnHost() {
    return makeArgs("HardSwish");
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createSwishArgsOnHost() {
    return makeArgs("Swish");
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createMishArgsOnHost() { return makeArgs("Mish"); }

void FakeAcceleratorModule::releaseActivationArgsOnHost(dnn::DnnActivationArgsRef args) {
    std::shared_ptr<dnn::DnnActivationArgsInterface> locked = args.lock();
    if (!locked || activationArgs_.erase(locked.get()) == 0) {
        throw FakeModuleMisuse("releaseActivationArgs: argument object expired or foreign");
    }
}

bool FakeAcceleratorModule::isActivationSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                        const dnn::DnnShapeDescriptor* input,
                                                        dnn::DnnActivationArgsRef args) {
    if (output == nullptr || input == nullptr) {
        throw FakeModuleMisuse("isActivationSupported: missing record");
    }
    return options_.activations && findArgs(args) != nullptr;
}

dnn::DnnHandleRef FakeAcceleratorModule::createActivationHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnActivationArgsRef args) {
    std::shared_ptr<ArgsObject> object = findArgs(args);
    if (!object) throw FakeModuleMisuse("createActivationHandle: unknown argument object");
    lockMemory(output, "createActivationHandle");
    if (!input.expired()) lockMemory(input, "createActivationHandle");
    auto handle = std::make_shared<Handle>();
    handle->activation = true;
    handle->output = output;
    handle->input = input;
    handle->args = object->args;
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::updateActivationHandleOnHost(dnn::DnnHandleRef handle,
                                                         dnn::DnnMemoryRef output,
                                                         dnn::DnnMemoryRef input,
                                                         dnn::DnnActivationArgsRef args) {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->activation || !options_.updateActivationHandles) return false;
    std::shared_ptr<ArgsObject> object = findArgs(args);
    if (!object) throw FakeModuleMisuse("updateActivationHandle: unknown argument object");
    lockMemory(output, "updateActivationHandle");
    if (!input.expired()) lockMemory(input, "updateActivationHandle");
    h->output = output;
    h->input = input;
    h->args = object->args;
    return true;
}

FakeAcceleratorModule::ActivationArgs FakeAcceleratorModule::handleActivation(
    const dnn::DnnHandleRef& handle) const {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->activation) throw FakeModuleMisuse("not a live activation handle");
    return h->args;
}

bool FakeAcceleratorModule::handleInPlace(const dnn::DnnHandleRef& handle) const {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->activation) throw FakeModuleMisuse("not a live activation handle");
    return h->input.expired();
}

namespace {

double activate(const FakeAcceleratorModule::ActivationArgs& a, double x, double p0,
                double p1) {
    const std::string& k = a.kind;
    if (k == "Relu") return x > 0 ? x : 0.0;
    if (k == "LeakyRelu" || k == "ParameterizedRelu") return x < 0 ? x * p0 : x;
    if (k == "Selu") return x >= 0 ? x * p1 : p0 * p1 * (std::exp(x) - 1.0);
    if (k == "Elu") return x >= 0 ? x : p0 * (std::exp(x) - 1.0);
    if (k == "Celu") return std::max(0.0, x) + std::min(0.0, p0 * (std::exp(x / p0) - 1.0));
    if (k == "ThresholdedRelu") return x > p0 ? x : 0.0;
    if (k == "Gelu") return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    if (k == "TanH") return std::tanh(x);
    if (k == "Sigmoid") return 1.0 / (1.0 + std::exp(-x));
    if (k == "Erf") return std::erf(x);
    if (k == "Softplus") return x >= 80 ? x : std::log1p(std::exp(x));
    if (k == "Clip") return std::min(std::max(x, p0), p1);
    if (k == "HardSigmoid") return std::max(0.0, std::min(1.0, p0 * x + p1));
    if (k == "Softsign") return x / (std::fabs(x) + 1.0);
    if (k == "HardSwish") return x * std::max(0.0, std::min(1.0, x / 6.0 + 0.5));
    if (k == "Swish") return x / (1.0 + std::exp(-x));
    if (k == "Mish") return x * std::tanh(std::log1p(std::exp(x)));
    throw FakeModuleMisuse("runActivation: unknown kind " + k);
}

}  // namespace

void FakeAcceleratorModule::applyActivation(const ActivationArgs& a, const dnn::DimXYZW& shape,
                                            std::vector<float>& values) const {
    double p0 = a.params.size() > 0 ? a.params[0] : 0.0;
    double p1 = a.params.size() > 1 ? a.params[1] : 0.0;
    std::vector<float> slope;
    dnn::DimXYZW slopeShape{};
    if (a.kind == "Clip") {
        p0 = -INFINITY;
        p1 = INFINITY;
        if (!a.first.expired()) p0 = readMemory(a.first).at(0);
        if (!a.second.expired()) p1 = readMemory(a.second).at(0);
    } else if (a.kind == "ParameterizedRelu") {
        slope = readMemory(a.first);
        slopeShape = lockMemory(a.first, "applyActivation")->shape;
    }
    const dnn::DimXYZW& d = shape;
    const size_t count = values.size();
    for (size_t i = 0; i < count; ++i) {
        double q0 = p0;
        if (!slope.empty()) {
            // Broadcast of the slope onto the output, axis by axis of the records.
            const size_t x = i % d.x, y = i / d.x % d.y, z = i / d.x / d.y % d.z,
                         w = i / d.x / d.y / d.z;
            const auto at = [](size_t index, int32_t size) {
                return size == 1 ? size_t{0} : index;
            };
            const size_t j =
                ((at(w, slopeShape.w) * slopeShape.z + at(z, slopeShape.z)) * slopeShape.y +
                 at(y, slopeShape.y)) * slopeShape.x + at(x, slopeShape.x);
            q0 = slope.at(j);
        }
        values[i] = static_cast<float>(activate(a, values[i], q0, p1));
    }
}

void FakeAcceleratorModule::runActivationOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->activation) throw FakeModuleMisuse("runActivation: not an activation handle");
    std::shared_ptr<Memory> out = lockMemory(h->output, "runActivation");
    std::shared_ptr<Memory> in = h->input.expired() ? out : lockMemory(h->input, "runActivation");
    const size_t count = out->count();
    if (in->count() != count) throw FakeModuleMisuse("runActivation: element counts differ");
    std::vector<float> values(count);
    load(*in, 0, values.data(), count);

    applyActivation(h->args, out->shape, values);
    store(*out, 0, values.data(), count);
}

namespace {

FakePoolingCall poolingCall(const dnn::DimXYZW& output, const dnn::DimXYZW& input, int32_t mode,
                            int32_t kernelH, int32_t kernelW, const int32_t* padsH,
                            const int32_t* padsW, int32_t strideH, int32_t strideW,
                            bool countIncludePad) {
    if (padsH == nullptr || padsW == nullptr) {
        throw FakeModuleMisuse("pooling: pads pointer is null");
    }
    return FakePoolingCall{output,  input,    mode,     kernelH, kernelW, {padsH[0], padsH[1]},
                           {padsW[0], padsW[1]}, strideH, strideW, countIncludePad};
}

}  // namespace

bool FakeAcceleratorModule::isPoolingSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                     const dnn::DnnShapeDescriptor* input,
                                                     int32_t mode, int32_t kernelH, int32_t kernelW,
                                                     const int32_t* padsH, const int32_t* padsW,
                                                     int32_t strideH, int32_t strideW,
                                                     bool countIncludePad) {
    if (output == nullptr || input == nullptr) {
        throw FakeModuleMisuse("isPoolingSupported: shape descriptor is null");
    }
    poolingQueries_.push_back(poolingCall(output->dims, input->dims, mode, kernelH, kernelW, padsH,
                                          padsW, strideH, strideW, countIncludePad));
    return options_.poolingSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createPoolingHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, int32_t mode, int32_t kernelH,
    int32_t kernelW, const int32_t* padsH, const int32_t* padsW, int32_t strideH, int32_t strideW,
    bool countIncludePad) {
    std::shared_ptr<Memory> out = lockMemory(output, "createPoolingHandle");
    std::shared_ptr<Memory> in = lockMemory(input, "createPoolingHandle");
    auto handle = std::make_shared<Handle>();
    handle->pooling = true;
    handle->poolingCall = poolingCall(out->shape, in->shape, mode, kernelH, kernelW, padsH,
                                      padsW, strideH, strideW, countIncludePad);
    handle->output = output;
    handle->input = input;
    poolingCreations_.push_back(handle->poolingCall);
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::updatePoolingHandleOnHost(dnn::DnnHandleRef handle,
                                                      dnn::DnnMemoryRef output,
                                                      dnn::DnnMemoryRef input) {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    if (!locked || !options_.poolingUpdates) return false;
    auto found = handles_.find(locked.get());
    if (found == handles_.end() || !found->second->pooling) return false;
    lockMemory(output, "updatePoolingHandle");
    lockMemory(input, "updatePoolingHandle");
    found->second->output = output;
    found->second->input = input;
    return true;
}

void FakeAcceleratorModule::runPoolingOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    if (!locked) throw NodraInternalLogicError("Handle is already destroyed.");
    auto found = handles_.find(locked.get());
    if (found == handles_.end() || !found->second->pooling) {
        throw FakeModuleMisuse("runPooling: not a pooling handle of this module");
    }
    const Handle& h = *found->second;
    const FakePoolingCall& p = h.poolingCall;
    std::shared_ptr<Memory> out = lockMemory(h.output, "runPooling");
    std::shared_ptr<Memory> in = lockMemory(h.input, "runPooling");
    const dnn::DimXYZW is = in->shape;
    const dnn::DimXYZW os = out->shape;
    const int64_t planes = static_cast<int64_t>(is.z) * is.w;
    if (planes != static_cast<int64_t>(os.z) * os.w) {
        throw FakeModuleMisuse("runPooling: input and output planes differ");
    }
    std::vector<float> src(in->count());
    load(*in, 0, src.data(), src.size());
    std::vector<float> dst(out->count());
    for (int64_t plane = 0; plane < planes; ++plane) {
        for (int64_t oy = 0; oy < os.y; ++oy) {
            for (int64_t ox = 0; ox < os.x; ++ox) {
                const int64_t y0 = oy * p.strideH - p.padsH[0];
                const int64_t x0 = ox * p.strideW - p.padsW[0];
                float best = -std::numeric_limits<float>::infinity();
                double sum = 0.0;
                int64_t count = 0;
                for (int64_t y = y0; y < y0 + p.kernelH; ++y) {
                    for (int64_t x = x0; x < x0 + p.kernelW; ++x) {
                        const bool inside = y >= 0 && y < is.y && x >= 0 && x < is.x;
                        const bool padded = y < is.y + p.padsH[1] && x < is.x + p.padsW[1];
                        if (inside) {
                            const float v = src[static_cast<size_t>((plane * is.y + y) * is.x + x)];
                            best = std::max(best, v);
                            sum += v;
                            ++count;
                        } else if (padded && p.countIncludePad) {
                            ++count;
                        }
                    }
                }
                const float value = p.mode == 0 ? best
                                    : count > 0 ? static_cast<float>(sum / count)
                                                : 0.0f;
                dst[static_cast<size_t>((plane * os.y + oy) * os.x + ox)] = value;
            }
        }
    }
    store(*out, 0, dst.data(), dst.size());
}

// ---- reduce

bool FakeAcceleratorModule::isReduceSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    const dnn::DnnShapeDescriptor* input,
                                                    int32_t operation, bool keepdims,
                                                    uint32_t axisMask) {
    if (output == nullptr || input == nullptr) {
        throw FakeModuleMisuse("isReduceSupported: missing record");
    }
    reduceQueries_.push_back({output->dims, input->dims, operation, keepdims, axisMask});
    return options_.reduces;
}

dnn::DnnHandleRef FakeAcceleratorModule::makeReduceHandle(dnn::DnnMemoryRef output,
                                                          dnn::DnnMemoryRef input,
                                                          const ReduceArgs& args) {
    lockMemory(output, "createReduceHandle");
    lockMemory(input, "createReduceHandle");
    auto handle = std::make_shared<Handle>();
    handle->reduce = true;
    handle->output = output;
    handle->input = input;
    handle->reduceArgs = args;
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

dnn::DnnHandleRef FakeAcceleratorModule::createReduceHandleOnHost(dnn::DnnMemoryRef output,
                                                                  dnn::DnnMemoryRef input,
                                                                  int32_t operation, bool keepdims,
                                                                  uint32_t axisMask) {
    ReduceArgs args;
    args.operation = operation;
    args.keepdims = keepdims;
    args.axisMask = axisMask;
    return makeReduceHandle(output, input, args);
}

dnn::DnnHandleRef FakeAcceleratorModule::createReduceArgHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, int32_t operation, uint32_t axisBit,
    bool keepdims, bool selectLastIndex) {
    ReduceArgs args;
    args.arg = true;
    args.operation = operation;
    args.keepdims = keepdims;
    args.axisBit = axisBit;
    args.selectLastIndex = selectLastIndex;
    return makeReduceHandle(output, input, args);
}

bool FakeAcceleratorModule::updateReduceHandleOnHost(dnn::DnnHandleRef handle,
                                                     dnn::DnnMemoryRef output,
                                                     dnn::DnnMemoryRef input) {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->reduce || !options_.updateReduceHandles) return false;
    lockMemory(output, "updateReduceHandle");
    lockMemory(input, "updateReduceHandle");
    h->output = output;
    h->input = input;
    return true;
}

FakeAcceleratorModule::ReduceArgs FakeAcceleratorModule::handleReduce(
    const dnn::DnnHandleRef& handle) const {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->reduce) throw FakeModuleMisuse("not a live reduce handle");
    return h->reduceArgs;
}

void FakeAcceleratorModule::runReduceOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->reduce) throw FakeModuleMisuse("runReduce: not a reduce handle");
    std::shared_ptr<Memory> out = lockMemory(h->output, "runReduce");
    std::shared_ptr<Memory> in = lockMemory(h->input, "runReduce");
    const ReduceArgs& a = h->reduceArgs;
    const dnn::DimXYZW& d = in->shape;
    const size_t size[4] = {size_t(d.x), size_t(d.y), size_t(d.z), size_t(d.w)};
    const uint32_t mask = a.arg ? a.axisBit : a.axisMask;
    if (mask == 0 || mask > 15 || (a.arg && (mask & (mask - 1)) != 0)) {
        throw FakeModuleMisuse("runReduce: bad axis bits");
    }
    // Kept axes, outermost first, give the output order; the reduced ones the inner.
    size_t keptCount = 1;
    size_t reducedCount = 1;
    for (int i = 0; i < 4; ++i) ((mask >> i) & 1u ? reducedCount : keptCount) *= size[i];
    if (out->count() != keptCount) throw FakeModuleMisuse("runReduce: output count mismatch");
    std::vector<float> values(in->count());
    load(*in, 0, values.data(), values.size());
    std::vector<float> result(keptCount);
    for (size_t o = 0; o < keptCount; ++o) {
        size_t coord[4];
        size_t rest = o;
        for (int i = 0; i < 4; ++i) {  // x varies fastest among the kept axes
            if ((mask >> i) & 1u) continue;
            coord[i] = rest % size[i];
            rest /= size[i];
        }
        std::vector<double> xs;
        for (size_t r = 0; r < reducedCount; ++r) {
            size_t left = r;
            for (int i = 0; i < 4; ++i) {
                if (!((mask >> i) & 1u)) continue;
                coord[i] = left % size[i];
                left /= size[i];
            }
            xs.push_back(values[((coord[3] * size[2] + coord[2]) * size[1] + coord[1]) *
                                    size[0] + coord[0]]);
        }
        double v = 0.0;
        const int32_t op = a.operation;
        if (op == 8 || op == 9) {
            size_t best = 0;
            for (size_t p = 1; p < xs.size(); ++p) {
                const bool better = op == 9 ? xs[p] > xs[best] : xs[p] < xs[best];
                if (better || (a.selectLastIndex && xs[p] == xs[best])) best = p;
            }
            v = static_cast<double>(best);
        } else if (op == 0 || op == 1) {
            v = xs[0];
            for (double x : xs) v = op == 0 ? std::min(v, x) : std::max(v, x);
        } else if (op == 3) {
            v = 1.0;
            for (double x : xs) v *= x;
        } else if (op == 11) {
            double m = -INFINITY;
            for (double x : xs) m = std::max(m, x);
            for (double x : xs) v += std::exp(x - m);
            v = std::log(v) + m;
        } else {
            for (double x : xs) v += op == 5 || op == 7 ? x * x : op == 6 ? std::fabs(x) : x;
            if (op == 2) v /= static_cast<double>(xs.size());
            if (op == 7) v = std::sqrt(v);
            if (op == 10) v = std::log(v);
            if (op < 0 || op > 11) throw FakeModuleMisuse("runReduce: unknown operation");
        }
        result[o] = static_cast<float>(v);
    }
    store(*out, 0, result.data(), keptCount);
}

// ---- Gemm

void FakeAcceleratorModule::reshapeMemory(dnn::DnnMemoryRef memory, dnn::DimXYZW shape,
                                          bool flag) {
    enter(FakeOp::reshapeMemory);
    std::shared_ptr<Memory> m = lockMemory(memory, "reshapeMemory");
    const int64_t count = int64_t{shape.x} * shape.y * shape.z * shape.w;
    if (count != m->shape.count || shape.count != m->shape.count) {
        throw NodraInternalLogicError("Fake. Memory size mismatch.");
    }
    gemmEvents.emplace_back("reshape", shape);
    memoryReshapes_.push_back({shape, flag});
    m->shape = shape;
}

bool FakeAcceleratorModule::isGemmSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                  const dnn::DnnShapeDescriptor* a,
                                                  const dnn::DnnShapeDescriptor* b,
                                                  const dnn::DnnShapeDescriptor* c, float alpha,
                                                  float beta, bool transA, bool transB) {
    if (!output || !a || !b || !c) throw FakeModuleMisuse("isGemmSupported: missing record");
    gemmEvents.emplace_back("supported", dnn::DimXYZW{});
    gemmQueries.push_back(GemmQuery{*output, *a, *b, *c, alpha, beta, transA, transB});
    return options_.gemm;
}

dnn::DnnHandleRef FakeAcceleratorModule::createGemmHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef a, dnn::DnnMemoryRef b, dnn::DnnMemoryRef c,
    float alpha, float beta, bool transA, bool transB) {
    gemmEvents.emplace_back("create", dnn::DimXYZW{});
    auto handle = std::make_shared<Handle>();
    handle->gemm = true;
    handle->alpha = alpha;
    handle->beta = beta;
    handle->transA = transA;
    handle->transB = transB;
    lockMemory(output, "createGemmHandle");
    lockMemory(a, "createGemmHandle");
    lockMemory(b, "createGemmHandle");
    if (!c.expired()) lockMemory(c, "createGemmHandle");
    handle->output = output;
    handle->input = a;
    handle->b = b;
    handle->c = c;
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::updateGemmHandleOnHost(dnn::DnnHandleRef handle,
                                                   dnn::DnnMemoryRef output, dnn::DnnMemoryRef a,
                                                   dnn::DnnMemoryRef b, dnn::DnnMemoryRef c) {
    gemmEvents.emplace_back("update", dnn::DimXYZW{});
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->gemm || !options_.updateGemmHandles) return false;
    lockMemory(output, "updateGemmHandle");
    lockMemory(a, "updateGemmHandle");
    lockMemory(b, "updateGemmHandle");
    if (!c.expired()) lockMemory(c, "updateGemmHandle");
    h->output = output;
    h->input = a;
    h->b = b;
    h->c = c;
    return true;
}

void FakeAcceleratorModule::runGemmOnHost(dnn::DnnHandleRef handle) {
    gemmEvents.emplace_back("run", dnn::DimXYZW{});
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->gemm) throw FakeModuleMisuse("runGemm: not a Gemm handle");
    std::shared_ptr<Memory> y = lockMemory(h->output, "runGemm");
    std::shared_ptr<Memory> a = lockMemory(h->input, "runGemm");
    std::shared_ptr<Memory> b = lockMemory(h->b, "runGemm");
    std::shared_ptr<Memory> c = h->c.expired() ? nullptr : lockMemory(h->c, "runGemm");
    gemmRuns.push_back(GemmRun{y->shape, a->shape, b->shape, c ? c->shape : dnn::DimXYZW{},
                               h->alpha, h->beta, h->transA, h->transB});
    const dnn::DimXYZW& o = y->shape;
    const int32_t M = o.y, N = o.x;
    const int32_t K = h->transA ? a->shape.y : a->shape.x;
    if ((h->transA ? a->shape.x : a->shape.y) != M || (h->transB ? b->shape.y : b->shape.x) != N ||
        (h->transB ? b->shape.x : b->shape.y) != K) {
        throw FakeModuleMisuse("runGemm: the records do not make a product");
    }
    const std::vector<float> av = readMemory(h->input), bv = readMemory(h->b);
    const std::vector<float> cv = c ? readMemory(h->c) : std::vector<float>();
    std::vector<float> out(y->count());
    const auto at = [](int32_t index, int32_t size) { return size == 1 ? 0 : index; };
    for (int32_t w = 0; w < o.w; ++w) {
        for (int32_t z = 0; z < o.z; ++z) {
            const auto base = [&](const dnn::DimXYZW& r) {
                return (static_cast<size_t>(at(w, r.w)) * r.z + at(z, r.z)) * r.y * r.x;
            };
            for (int32_t i = 0; i < M; ++i) {
                for (int32_t j = 0; j < N; ++j) {
                    double sum = 0.0;
                    for (int32_t k = 0; k < K; ++k) {
                        const size_t ai = h->transA ? static_cast<size_t>(k) * M + i
                                                    : static_cast<size_t>(i) * K + k;
                        const size_t bi = h->transB ? static_cast<size_t>(j) * K + k
                                                    : static_cast<size_t>(k) * N + j;
                        sum += static_cast<double>(av.at(base(a->shape) + ai)) *
                               bv.at(base(b->shape) + bi);
                    }
                    double value = h->alpha * sum;
                    if (c) {
                        const dnn::DimXYZW& r = c->shape;
                        value += h->beta * cv.at(base(r) + static_cast<size_t>(at(i, r.y)) * r.x +
                                                 at(j, r.x));
                    }
                    out[(static_cast<size_t>(w) * o.z + z) * M * N + static_cast<size_t>(i) * N +
                        j] = static_cast<float>(value);
                }
            }
        }
    }
    store(*y, 0, out.data(), out.size());
}

bool FakeAcceleratorModule::isMatMulFlattenSupportedOnHost() { return options_.matMulFlatten; }

// ---- data movement

namespace {

// The four extents w, z, y, x of a record.
std::vector<int64_t> extents(const dnn::DimXYZW& s) { return {s.w, s.z, s.y, s.x}; }

// The position of an axis bit in w, z, y, x order; FakeModuleMisuse for no bit.
size_t axisPosition(int32_t axis, const char* what) {
    switch (axis) {
        case 1: return 3;
        case 2: return 2;
        case 4: return 1;
        case 8: return 0;
        default: throw FakeModuleMisuse(std::string(what) + ": no axis bit");
    }
}

int64_t productOf(const std::vector<int64_t>& v, size_t begin, size_t end) {
    int64_t p = 1;
    for (size_t i = begin; i < end; ++i) p *= v[i];
    return p;
}

// An index value of the device as a position along an extent; misuse outside it.
int64_t devicePosition(float value, int64_t extent, const char* what) {
    auto v = static_cast<int64_t>(value);
    if (v < 0) v += extent;
    if (v < 0 || v >= extent) throw FakeModuleMisuse(std::string(what) + ": index out of range");
    return v;
}

}  // namespace

bool FakeAcceleratorModule::dataMovementQuery(FakeDataMovementCall call) {
    dataMovementQueries_.push_back(std::move(call));
    return options_.dataMovementSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::dataMovementCreate(
    FakeDataMovementCall call, std::vector<dnn::DnnMemoryRef> memories) {
    call.shapes.clear();
    for (const dnn::DnnMemoryRef& memory : memories) {
        call.shapes.push_back(lockMemory(memory, "create handle")->shape);
    }
    auto handle = std::make_shared<Handle>();
    handle->move = std::make_shared<FakeDataMovementCall>(call);
    handle->memories = std::move(memories);
    handles_[handle.get()] = handle;
    dataMovementCreations_.push_back(std::move(call));
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::dataMovementUpdate(const char* kind, const dnn::DnnHandleRef& handle,
                                               std::vector<dnn::DnnMemoryRef> memories) {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->move || h->move->kind != kind || !options_.dataMovementUpdates) return false;
    if (memories.size() != h->memories.size()) return false;
    for (const dnn::DnnMemoryRef& memory : memories) lockMemory(memory, "update handle");
    h->memories = std::move(memories);
    return true;
}

void FakeAcceleratorModule::dataMovementRun(const char* kind, const dnn::DnnHandleRef& handle) {
    if (handle.expired()) throw NodraInternalLogicError("Handle is already destroyed.");
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->move || h->move->kind != kind) {
        throw FakeModuleMisuse(std::string("run") + kind + ": not a handle of that kind");
    }
    const FakeDataMovementCall& call = *h->move;
    std::vector<std::shared_ptr<Memory>> m;
    std::vector<std::vector<float>> values;
    for (const dnn::DnnMemoryRef& memory : h->memories) {
        m.push_back(lockMemory(memory, kind));
        values.emplace_back(m.back()->count());
        load(*m.back(), 0, values.back().data(), values.back().size());
    }
    const std::string k = kind;
    if (k == "Gather") {
        // memories: output, data, indices
        const std::vector<int64_t> D = extents(m[1]->shape);
        const size_t p = axisPosition(call.axis, kind);
        const int64_t outer = productOf(D, 0, p), d = D[p], inner = productOf(D, p + 1, 4);
        const auto n = static_cast<int64_t>(values[2].size());
        if (outer * n * inner != static_cast<int64_t>(values[0].size())) {
            throw FakeModuleMisuse("runGather: output size does not match");
        }
        for (int64_t o = 0; o < outer; ++o) {
            for (int64_t b = 0; b < n; ++b) {
                const int64_t s = devicePosition(values[2][b], d, kind);
                for (int64_t i = 0; i < inner; ++i) {
                    values[0][(o * n + b) * inner + i] = values[1][(o * d + s) * inner + i];
                }
            }
        }
    } else if (k == "GatherElements") {
        const std::vector<int64_t> D = extents(m[1]->shape);
        const std::vector<int64_t> I = extents(m[2]->shape);
        const size_t p = axisPosition(call.axis, kind);
        if (values[0].size() != values[2].size()) {
            throw FakeModuleMisuse("runGatherElements: output and indices differ");
        }
        for (int64_t e = 0; e < static_cast<int64_t>(values[2].size()); ++e) {
            int64_t rest = e;
            int64_t c[4];
            for (int j = 3; j >= 0; --j) {
                c[j] = rest % I[j];
                rest /= I[j];
            }
            c[p] = devicePosition(values[2][e], D[p], kind);
            int64_t offset = 0;
            for (int j = 0; j < 4; ++j) {
                if (c[j] >= D[j]) throw FakeModuleMisuse("runGatherElements: outside the data");
                offset = offset * D[j] + c[j];
            }
            values[0][e] = values[1][offset];
        }
    } else if (k == "GatherND") {
        const dnn::DimXYZW ds = m[1]->shape;
        const std::vector<int64_t> all = extents(ds);
        const std::vector<int64_t> D(all.end() - std::max(ds.rank, 1), all.end());
        const auto rd = static_cast<int64_t>(D.size());
        const int64_t b = rd - static_cast<int64_t>(4 - axisPosition(call.axis, kind));
        const int64_t tupleLength = m[2]->shape.x;
        if (b < 0 || tupleLength <= 0 || b + tupleLength > rd) {
            throw FakeModuleMisuse("runGatherND: tuple does not fit the data");
        }
        const int64_t batches = productOf(D, 0, static_cast<size_t>(b));
        const int64_t tuples = static_cast<int64_t>(values[2].size()) / tupleLength;
        const int64_t slice = productOf(D, static_cast<size_t>(b + tupleLength), D.size());
        const int64_t batchStride = productOf(D, static_cast<size_t>(b), D.size());
        if (tuples % batches != 0 || tuples * slice != static_cast<int64_t>(values[0].size())) {
            throw FakeModuleMisuse("runGatherND: output size does not match");
        }
        for (int64_t t = 0; t < tuples; ++t) {
            int64_t offset = t / (tuples / batches) * batchStride;
            for (int64_t j = 0; j < tupleLength; ++j) {
                const int64_t extent = D[static_cast<size_t>(b + j)];
                offset += devicePosition(values[2][t * tupleLength + j], extent, kind) *
                          productOf(D, static_cast<size_t>(b + j + 1), D.size());
            }
            for (int64_t i = 0; i < slice; ++i) values[0][t * slice + i] = values[1][offset + i];
        }
    } else if (k == "ScatterND") {
        // memories: output, data, updates, indices; starts: k, tuple count, slice size.
        const dnn::DimXYZW os = m[0]->shape;
        const std::vector<int64_t> all = extents(os);
        const std::vector<int64_t> D(all.end() - std::max(os.rank, 1), all.end());
        const int64_t tupleLength = call.starts.at(0);
        const int64_t tuples = call.starts.at(1);
        const int64_t slice = call.starts.at(2);
        if (tupleLength * tuples != static_cast<int64_t>(values[3].size()) ||
            tuples * slice != static_cast<int64_t>(values[2].size()) ||
            values[1].size() != values[0].size()) {
            throw FakeModuleMisuse("runScatterND: sizes do not match");
        }
        values[0] = values[1];
        for (int64_t t = 0; t < tuples; ++t) {
            int64_t offset = 0;
            for (int64_t j = 0; j < tupleLength; ++j) {
                const auto a = static_cast<size_t>(j);
                offset += devicePosition(values[3][t * tupleLength + j], D[a], kind) *
                          productOf(D, a + 1, D.size());
            }
            for (int64_t i = 0; i < slice; ++i) {
                float& o = values[0][offset + i];
                const float u = values[2][t * slice + i];
                o = call.axis == 1 ? u + o : call.axis == 2 ? u * o : u;
            }
        }
    } else if (k == "Slice") {
        const std::vector<int64_t> I = extents(m[1]->shape);
        const std::vector<int64_t> O = extents(m[0]->shape);
        const size_t first = 4 - call.starts.size();
        for (int64_t e = 0; e < static_cast<int64_t>(values[0].size()); ++e) {
            int64_t rest = e;
            int64_t c[4];
            for (int j = 3; j >= 0; --j) {
                c[j] = rest % O[j];
                rest /= O[j];
                if (static_cast<size_t>(j) >= first) {
                    c[j] = call.starts[j - first] + c[j] * call.steps[j - first];
                }
            }
            int64_t offset = 0;
            for (int j = 0; j < 4; ++j) {
                if (c[j] < 0 || c[j] >= I[j]) throw FakeModuleMisuse("runSlice: outside the input");
                offset = offset * I[j] + c[j];
            }
            values[0][e] = values[1][offset];
        }
    } else if (k == "Pad") {
        // memories: output, input, pads, value. Output position c of an axis reads
        // input position c - begin when that lies in the kept run [lo, hi]; outside it
        // the fill, the nearest kept element or the mirror image within the run.
        const std::vector<int64_t> O = extents(m[0]->shape);
        const std::vector<int64_t> I = extents(m[1]->shape);
        const auto rank = static_cast<size_t>(std::max(m[1]->shape.rank, 1));
        if (values[2].size() != 2 * rank || values[3].empty()) {
            throw FakeModuleMisuse("runPad: pads or value do not fit the input");
        }
        int64_t begin[4] = {0, 0, 0, 0}, end[4] = {0, 0, 0, 0};
        for (size_t j = 0; j < rank; ++j) {
            begin[4 - rank + j] = static_cast<int64_t>(values[2][j]);
            end[4 - rank + j] = static_cast<int64_t>(values[2][rank + j]);
        }
        for (int64_t e = 0; e < static_cast<int64_t>(values[0].size()); ++e) {
            int64_t rest = e;
            int64_t offset = 0;
            bool fill = false;
            int64_t c[4];
            for (int j = 3; j >= 0; --j) {
                c[j] = rest % O[j];
                rest /= O[j];
            }
            for (int j = 0; j < 4; ++j) {
                const int64_t lo = std::max<int64_t>(-begin[j], 0);
                const int64_t hi = I[j] - 1 - std::max<int64_t>(-end[j], 0);
                int64_t t = c[j] - begin[j];
                if (t < lo || t > hi) {
                    if (call.axis == 0) {
                        fill = true;
                    } else if (call.axis == 2) {
                        t = t < lo ? lo : hi;
                    } else {
                        const int64_t period = 2 * (hi - lo);
                        if (period == 0) throw FakeModuleMisuse("runPad: nothing to reflect");
                        int64_t u = ((t - lo) % period + period) % period;
                        t = lo + (u <= hi - lo ? u : period - u);
                    }
                }
                if (t < 0 || t >= I[j]) {
                    if (fill) break;
                    throw FakeModuleMisuse("runPad: outside the input");
                }
                offset = offset * I[j] + t;
            }
            values[0][e] = fill ? values[3][0] : values[1][offset];
        }
    } else if (k == "Split") {
        const size_t outputs = values.size() - 1;
        const std::vector<int64_t> D = extents(m[outputs]->shape);
        const size_t p = axisPosition(call.axis, kind);
        const int64_t outer = productOf(D, 0, p), d = D[p], inner = productOf(D, p + 1, 4);
        int64_t o = 0;
        for (size_t q = 0; q < outputs; ++q) {
            const int64_t l = static_cast<int64_t>(values[q].size()) / (outer * inner);
            if (o + l > d) throw FakeModuleMisuse("runSplit: pieces exceed the input");
            for (int64_t block = 0; block < outer; ++block) {
                for (int64_t i = 0; i < l * inner; ++i) {
                    values[q][block * l * inner + i] = values[outputs][(block * d + o) * inner + i];
                }
            }
            o += l;
        }
        for (size_t q = 0; q < outputs; ++q) store(*m[q], 0, values[q].data(), values[q].size());
        return;
    }
    store(*m[0], 0, values[0].data(), values[0].size());
}

bool FakeAcceleratorModule::isGatherSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    const dnn::DnnShapeDescriptor* data,
                                                    const dnn::DnnShapeDescriptor* indices,
                                                    int32_t axis) {
    return dataMovementQuery({"Gather", {output->dims, data->dims, indices->dims}, axis, {}, {}}) &&
           axis != 0;
}
dnn::DnnHandleRef FakeAcceleratorModule::createGatherHandleOnHost(dnn::DnnMemoryRef output,
                                                                  dnn::DnnMemoryRef data,
                                                                  dnn::DnnMemoryRef indices,
                                                                  int32_t axis) {
    return dataMovementCreate({"Gather", {}, axis, {}, {}}, {output, data, indices});
}
bool FakeAcceleratorModule::updateGatherHandleOnHost(dnn::DnnHandleRef handle,
                                                     dnn::DnnMemoryRef output,
                                                     dnn::DnnMemoryRef data,
                                                     dnn::DnnMemoryRef indices) {
    return dataMovementUpdate("Gather", handle, {output, data, indices});
}
void FakeAcceleratorModule::runGatherOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("Gather", handle);
}

bool FakeAcceleratorModule::isGatherElementsSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                            const dnn::DnnShapeDescriptor* data,
                                                            const dnn::DnnShapeDescriptor* indices,
                                                            int32_t axis) {
    return dataMovementQuery(
               {"GatherElements", {output->dims, data->dims, indices->dims}, axis, {}, {}}) &&
           axis != 0;
}
dnn::DnnHandleRef FakeAcceleratorModule::createGatherElementsHandleOnHost(dnn::DnnMemoryRef output,
                                                                          dnn::DnnMemoryRef data,
                                                                          dnn::DnnMemoryRef indices,
                                                                          int32_t axis) {
    return dataMovementCreate({"GatherElements", {}, axis, {}, {}}, {output, data, indices});
}
bool FakeAcceleratorModule::updateGatherElementsHandleOnHost(dnn::DnnHandleRef handle,
                                                             dnn::DnnMemoryRef output,
                                                             dnn::DnnMemoryRef data,
                                                             dnn::DnnMemoryRef indices) {
    return dataMovementUpdate("GatherElements", handle, {output, data, indices});
}
void FakeAcceleratorModule::runGatherElementsOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("GatherElements", handle);
}

bool FakeAcceleratorModule::isScatterNDSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                       const dnn::DnnShapeDescriptor* data,
                                                       const dnn::DnnShapeDescriptor* updates,
                                                       const dnn::DnnShapeDescriptor* indices,
                                                       int32_t reduction, int32_t k,
                                                       int32_t tupleCount, int32_t sliceSize) {
    return dataMovementQuery({"ScatterND",
                              {output->dims, data->dims, updates->dims, indices->dims},
                              reduction,
                              {k, tupleCount, sliceSize},
                              {}});
}
dnn::DnnHandleRef FakeAcceleratorModule::createScatterNDHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef data, dnn::DnnMemoryRef updates,
    dnn::DnnMemoryRef indices, int32_t reduction, int32_t k, int32_t tupleCount,
    int32_t sliceSize) {
    return dataMovementCreate({"ScatterND", {}, reduction, {k, tupleCount, sliceSize}, {}},
                              {output, data, updates, indices});
}
bool FakeAcceleratorModule::updateScatterNDHandleOnHost(dnn::DnnHandleRef handle,
                                                        dnn::DnnMemoryRef output,
                                                        dnn::DnnMemoryRef data,
                                                        dnn::DnnMemoryRef updates,
                                                        dnn::DnnMemoryRef indices) {
    return dataMovementUpdate("ScatterND", handle, {output, data, updates, indices});
}
void FakeAcceleratorModule::runScatterNDOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("ScatterND", handle);
}

bool FakeAcceleratorModule::isGatherNDSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                      const dnn::DnnShapeDescriptor* data,
                                                      const dnn::DnnShapeDescriptor* indices,
                                                      int32_t axis) {
    return dataMovementQuery(
               {"GatherND", {output->dims, data->dims, indices->dims}, axis, {}, {}}) &&
           axis != 0;
}
dnn::DnnHandleRef FakeAcceleratorModule::createGatherNDHandleOnHost(dnn::DnnMemoryRef output,
                                                                    dnn::DnnMemoryRef data,
                                                                    dnn::DnnMemoryRef indices,
                                                                    int32_t axis) {
    return dataMovementCreate({"GatherND", {}, axis, {}, {}}, {output, data, indices});
}
bool FakeAcceleratorModule::updateGatherNDHandleOnHost(dnn::DnnHandleRef handle,
                                                       dnn::DnnMemoryRef output,
                                                       dnn::DnnMemoryRef data,
                                                       dnn::DnnMemoryRef indices) {
    return dataMovementUpdate("GatherND", handle, {output, data, indices});
}
void FakeAcceleratorModule::runGatherNDOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("GatherND", handle);
}

bool FakeAcceleratorModule::isSliceSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                   const dnn::DnnShapeDescriptor* input,
                                                   const int32_t* starts, const int32_t* steps) {
    const auto n = static_cast<size_t>(std::max(input->dims.rank, 1));
    return dataMovementQuery({"Slice",
                              {output->dims, input->dims},
                              0,
                              std::vector<int32_t>(starts, starts + n),
                              std::vector<int32_t>(steps, steps + n)});
}
dnn::DnnHandleRef FakeAcceleratorModule::createSliceHandleOnHost(dnn::DnnMemoryRef output,
                                                                 dnn::DnnMemoryRef input,
                                                                 const int32_t* starts,
                                                                 const int32_t* steps) {
    const auto n =
        static_cast<size_t>(std::max(lockMemory(input, "createSliceHandle")->shape.rank, 1));
    return dataMovementCreate({"Slice", {}, 0, std::vector<int32_t>(starts, starts + n),
                               std::vector<int32_t>(steps, steps + n)},
                              {output, input});
}
bool FakeAcceleratorModule::updateSliceHandleOnHost(dnn::DnnHandleRef handle,
                                                    dnn::DnnMemoryRef output,
                                                    dnn::DnnMemoryRef input) {
    return dataMovementUpdate("Slice", handle, {output, input});
}
void FakeAcceleratorModule::runSliceOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("Slice", handle);
}

bool FakeAcceleratorModule::isPadSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                 const dnn::DnnShapeDescriptor* input,
                                                 const dnn::DnnShapeDescriptor* pads,
                                                 const dnn::DnnShapeDescriptor* value,
                                                 int32_t mode) {
    return dataMovementQuery(
        {"Pad", {output->dims, input->dims, pads->dims, value->dims}, mode, {}, {}});
}
dnn::DnnHandleRef FakeAcceleratorModule::createPadHandleOnHost(dnn::DnnMemoryRef output,
                                                               dnn::DnnMemoryRef input,
                                                               dnn::DnnMemoryRef pads,
                                                               dnn::DnnMemoryRef value,
                                                               int32_t mode) {
    return dataMovementCreate({"Pad", {}, mode, {}, {}}, {output, input, pads, value});
}
bool FakeAcceleratorModule::updatePadHandleOnHost(dnn::DnnHandleRef handle,
                                                  dnn::DnnMemoryRef output, dnn::DnnMemoryRef input,
                                                  dnn::DnnMemoryRef pads, dnn::DnnMemoryRef value) {
    return dataMovementUpdate("Pad", handle, {output, input, pads, value});
}
void FakeAcceleratorModule::runPadOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("Pad", handle);
}

bool FakeAcceleratorModule::isSplitSupportedOnHost(uint32_t count,
                                                   const dnn::DnnShapeDescriptor* outputs,
                                                   const dnn::DnnShapeDescriptor* input,
                                                   int32_t axis) {
    FakeDataMovementCall call{"Split", {}, axis, {}, {}};
    for (uint32_t i = 0; i < count; ++i) call.shapes.push_back(outputs[i].dims);
    call.shapes.push_back(input->dims);
    return dataMovementQuery(std::move(call)) && axis != 0;
}
dnn::DnnHandleRef FakeAcceleratorModule::createSplitHandleOnHost(uint32_t count,
                                                                 const dnn::DnnMemoryRef* outputs,
                                                                 dnn::DnnMemoryRef input,
                                                                 int32_t axis) {
    std::vector<dnn::DnnMemoryRef> memories(outputs, outputs + count);
    memories.push_back(input);
    return dataMovementCreate({"Split", {}, axis, {}, {}}, std::move(memories));
}
bool FakeAcceleratorModule::updateSplitHandleOnHost(dnn::DnnHandleRef handle, uint32_t count,
                                                    const dnn::DnnMemoryRef* outputs,
                                                    dnn::DnnMemoryRef input) {
    std::vector<dnn::DnnMemoryRef> memories(outputs, outputs + count);
    memories.push_back(input);
    return dataMovementUpdate("Split", handle, std::move(memories));
}
void FakeAcceleratorModule::runSplitOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("Split", handle);
}

// ---- operator groups

namespace {

// The record's extents, outermost first: w, z, y, x.
std::array<int64_t, 4> extentsOf(const dnn::DimXYZW& shape) {
    return {shape.w, shape.z, shape.y, shape.x};
}

// Index into extentsOf of the axis an axis mask names.
int recordIndex(int32_t mask) {
    switch (mask) {
        case 1: return 3;
        case 2: return 2;
        case 4: return 1;
        case 8: return 0;
        default: throw NodraDnnError("Unexpected axis mask.");
    }
}

}  // namespace

dnn::DnnHandleRef FakeAcceleratorModule::makeOperatorHandle(OperatorKind kind,
                                                            std::vector<dnn::DnnMemoryRef> memories,
                                                            const FakeOperatorCall& call) {
    auto handle = std::make_shared<Handle>();
    handle->kind = kind;
    handle->memories = std::move(memories);
    handle->call = call;
    handles_[handle.get()] = handle;
    lastCreate_ = call;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

std::shared_ptr<FakeAcceleratorModule::Handle> FakeAcceleratorModule::operatorHandle(
    const dnn::DnnHandleRef& handle, OperatorKind kind, const char* what) const {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    if (!locked) return nullptr;
    auto found = handles_.find(locked.get());
    if (found == handles_.end()) {
        throw FakeModuleMisuse(std::string(what) + ": a handle of another module");
    }
    return found->second->kind == kind ? found->second : nullptr;
}

bool FakeAcceleratorModule::isSoftmaxSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                     const dnn::DnnShapeDescriptor* input,
                                                     int32_t mode, int32_t axisMask, bool legacy) {
    lastQuery_ = FakeOperatorCall{{*output, *input}, mode, axisMask, legacy, {}, false};
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createSoftmaxHandleOnHost(dnn::DnnMemoryRef output,
                                                                   dnn::DnnMemoryRef input,
                                                                   int32_t mode, int32_t axisMask,
                                                                   bool legacy) {
    const bool absent = input.expired();
    return makeOperatorHandle(OperatorKind::Softmax, {output, input},
                              FakeOperatorCall{{}, mode, axisMask, legacy, {}, absent});
}

bool FakeAcceleratorModule::updateSoftmaxHandleOnHost(dnn::DnnHandleRef handle,
                                                      dnn::DnnMemoryRef output,
                                                      dnn::DnnMemoryRef input) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Softmax, "updateSoftmaxHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, input};
    return true;
}

void FakeAcceleratorModule::runSoftmaxOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Softmax, "runSoftmax");
    if (!h) throw FakeModuleMisuse("runSoftmax: no softmax handle");
    const dnn::DnnMemoryRef& output = h->memories[0];
    const dnn::DnnMemoryRef& input = h->memories[1].expired() ? output : h->memories[1];
    std::vector<float> values = readMemory(input);
    const std::array<int64_t, 4> extents = extentsOf(lockMemory(input, "runSoftmax")->shape);
    const int axis = recordIndex(h->call.axisMask);
    int64_t outer = 1;
    int64_t length = 1;
    int64_t inner = 1;
    for (int i = 0; i < 4; ++i) {
        if (i < axis) {
            outer *= extents[i];
        } else if (i == axis || h->call.legacy) {
            length *= extents[i];
        } else {
            inner *= extents[i];
        }
    }
    for (int64_t o = 0; o < outer; ++o) {
        for (int64_t i = 0; i < inner; ++i) {
            float* base = values.data() + o * length * inner + i;
            double maximum = -std::numeric_limits<double>::infinity();
            for (int64_t a = 0; a < length; ++a) {
                maximum = std::max<double>(maximum, base[a * inner]);
            }
            double sum = 0.0;
            for (int64_t a = 0; a < length; ++a) sum += std::exp(base[a * inner] - maximum);
            for (int64_t a = 0; a < length; ++a) {
                const double shifted = base[a * inner] - maximum;
                base[a * inner] = static_cast<float>(h->call.mode == 1 ? shifted - std::log(sum)
                                                                       : std::exp(shifted) / sum);
            }
        }
    }
    writeMemory(output, values);
}

bool FakeAcceleratorModule::isTransposeSupportedOnHost(const dnn::DnnShapeDescriptor* destination,
                                                       const dnn::DnnShapeDescriptor* source,
                                                       const int32_t* masks, int32_t maskCount) {
    lastQuery_ = FakeOperatorCall{{*destination, *source},
                                  0,
                                  0,
                                  false,
                                  std::vector<int32_t>(masks, masks + maskCount),
                                  false};
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createTransposeHandleOnHost(dnn::DnnMemoryRef destination,
                                                                     dnn::DnnMemoryRef source,
                                                                     const int32_t* masks,
                                                                     int32_t maskCount) {
    if (maskCount < 1 || maskCount > 4) throw FakeModuleMisuse("createTransposeHandle: rank");
    return makeOperatorHandle(
        OperatorKind::Transpose, {destination, source},
        FakeOperatorCall{{}, 0, 0, false, std::vector<int32_t>(masks, masks + maskCount), false});
}

bool FakeAcceleratorModule::updateTransposeHandleOnHost(dnn::DnnHandleRef handle,
                                                        dnn::DnnMemoryRef destination,
                                                        dnn::DnnMemoryRef source) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Transpose, "updateTransposeHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {destination, source};
    return true;
}

void FakeAcceleratorModule::runTransposeOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Transpose, "runTranspose");
    if (!h) throw FakeModuleMisuse("runTranspose: no transpose handle");
    const std::vector<float> source = readMemory(h->memories[1]);
    const std::array<int64_t, 4> extents =
        extentsOf(lockMemory(h->memories[1], "runTranspose")->shape);
    std::array<int64_t, 4> strides{};
    strides[3] = 1;
    for (int i = 2; i >= 0; --i) strides[i] = strides[i + 1] * extents[i + 1];
    const std::vector<int32_t>& masks = h->call.masks;
    const size_t n = masks.size();
    std::vector<int64_t> outExtents(n);
    std::vector<int64_t> sourceStrides(n);
    for (size_t k = 0; k < n; ++k) {
        outExtents[k] = extents[recordIndex(masks[k])];
        sourceStrides[k] = strides[recordIndex(masks[k])];
    }
    std::vector<float> out(source.size());
    std::vector<int64_t> index(n, 0);
    for (size_t position = 0; position < out.size(); ++position) {
        int64_t offset = 0;
        for (size_t k = 0; k < n; ++k) offset += index[k] * sourceStrides[k];
        out[position] = source[static_cast<size_t>(offset)];
        for (size_t k = n; k-- > 0;) {
            if (++index[k] < outExtents[k]) break;
            index[k] = 0;
        }
    }
    writeMemory(h->memories[0], out);
}

bool FakeAcceleratorModule::isWhereSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                   const dnn::DnnShapeDescriptor* condition,
                                                   const dnn::DnnShapeDescriptor* x,
                                                   const dnn::DnnShapeDescriptor* y) {
    lastQuery_ = FakeOperatorCall{{*output, *condition, *x, *y}, 0, 0, false, {}, false};
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createWhereHandleOnHost(dnn::DnnMemoryRef output,
                                                                 dnn::DnnMemoryRef condition,
                                                                 dnn::DnnMemoryRef x,
                                                                 dnn::DnnMemoryRef y) {
    return makeOperatorHandle(OperatorKind::Where, {output, condition, x, y}, FakeOperatorCall{});
}

bool FakeAcceleratorModule::updateWhereHandleOnHost(dnn::DnnHandleRef handle,
                                                    dnn::DnnMemoryRef output,
                                                    dnn::DnnMemoryRef condition,
                                                    dnn::DnnMemoryRef x, dnn::DnnMemoryRef y) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Where, "updateWhereHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, condition, x, y};
    return true;
}

void FakeAcceleratorModule::runWhereOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Where, "runWhere");
    if (!h) throw FakeModuleMisuse("runWhere: no where handle");
    const std::array<int64_t, 4> outExtents =
        extentsOf(lockMemory(h->memories[0], "runWhere")->shape);
    std::array<std::vector<float>, 3> values;
    std::array<std::array<int64_t, 4>, 3> extents;
    for (size_t i = 0; i < 3; ++i) {
        values[i] = readMemory(h->memories[i + 1]);
        extents[i] = extentsOf(lockMemory(h->memories[i + 1], "runWhere")->shape);
    }
    // Each input read with broadcasting over the four record axes.
    auto at = [&](size_t input, const std::array<int64_t, 4>& index) {
        int64_t offset = 0;
        for (int axis = 0; axis < 4; ++axis) {
            const int64_t extent = extents[input][axis];
            offset = offset * extent + (extent == 1 ? 0 : index[axis]);
        }
        return values[input][static_cast<size_t>(offset)];
    };
    std::vector<float> out;
    std::array<int64_t, 4> index{};
    for (index[0] = 0; index[0] < outExtents[0]; ++index[0]) {
        for (index[1] = 0; index[1] < outExtents[1]; ++index[1]) {
            for (index[2] = 0; index[2] < outExtents[2]; ++index[2]) {
                for (index[3] = 0; index[3] < outExtents[3]; ++index[3]) {
                    out.push_back(at(0, index) > 0.5f ? at(1, index) : at(2, index));
                }
            }
        }
    }
    writeMemory(h->memories[0], out);
}

bool FakeAcceleratorModule::isCastSupportedOnHost(const dnn::DnnShapeDescriptor*,
                                                  const dnn::DnnShapeDescriptor*,
                                                  int32_t targetType) {
    castQueries_.push_back(targetType);
    if (!options_.cast) return false;
    return options_.castTargets.empty() || options_.castTargets.count(targetType) > 0;
}

dnn::DnnHandleRef FakeAcceleratorModule::createCastHandleOnHost(dnn::DnnMemoryRef output,
                                                                dnn::DnnMemoryRef input,
                                                                int32_t targetType) {
    lockMemory(output, "createCastHandle");
    lockMemory(input, "createCastHandle");
    auto handle = std::make_shared<Handle>();
    handle->castTarget = targetType;
    handle->output = std::move(output);
    handle->input = std::move(input);
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::updateCastHandleOnHost(dnn::DnnHandleRef handle,
                                                   dnn::DnnMemoryRef output,
                                                   dnn::DnnMemoryRef input) {
    if (handle.expired() || !options_.updateCastHandles) return false;
    std::shared_ptr<Handle> h = lockHandle(handle, "updateCastHandle");
    if (h->castTarget < 0) return false;
    h->output = std::move(output);
    h->input = std::move(input);
    return true;
}

void FakeAcceleratorModule::runCastOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = lockHandle(handle, "runCast");
    if (h->castTarget < 0) throw FakeModuleMisuse("runCast: not a cast handle");
    std::shared_ptr<Memory> out = lockMemory(h->output, "runCast output");
    std::vector<float> values = readMemory(h->input);
    values.resize(out->count());
    for (float& v : values) {
        if (h->castTarget == 9) {
            v = v != 0.0f ? 1.0f : 0.0f;
        } else {
            v = std::isfinite(v) ? std::trunc(v) : 0.0f;
        }
    }
    store(*out, 0, values.data(), values.size());
}

// ---- concat

bool FakeAcceleratorModule::isConcatSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    uint32_t count,
                                                    const dnn::DnnShapeDescriptor* inputs,
                                                    uint8_t axisCode) {
    ConcatCall call{output->dims, {}, axisCode};
    for (uint32_t i = 0; i < count; ++i) call.inputs.push_back(inputs[i].dims);
    concatQueries.push_back(call);
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createConcatHandleOnHost(dnn::DnnMemoryRef output,
                                                                  uint32_t count,
                                                                  const dnn::DnnMemoryRef* inputs,
                                                                  uint8_t axisCode) {
    auto handle = std::make_shared<Handle>();
    handle->concat = true;
    handle->concatAxis = axisCode;
    handle->memories.push_back(output);
    ConcatCall call{lockMemory(output, "createConcatHandle")->shape, {}, axisCode};
    for (uint32_t i = 0; i < count; ++i) {
        handle->memories.push_back(inputs[i]);
        call.inputs.push_back(lockMemory(inputs[i], "createConcatHandle")->shape);
    }
    concatCreations.push_back(call);
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::updateConcatHandleOnHost(dnn::DnnHandleRef handle,
                                                     dnn::DnnMemoryRef output, uint32_t count,
                                                     const dnn::DnnMemoryRef* inputs) {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->concat || !options_.updateAccepts) return false;
    h->memories = {output};
    for (uint32_t i = 0; i < count; ++i) h->memories.push_back(inputs[i]);
    return true;
}

void FakeAcceleratorModule::runConcatOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->concat) throw FakeModuleMisuse("runConcat: no concat handle");
    const dnn::DimXYZW outShape = lockMemory(h->memories[0], "runConcat")->shape;
    const std::array<int64_t, 4> out = extentsOf(outShape);
    const int axis = recordIndex(h->concatAxis);
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= out[i];
    for (int i = axis + 1; i < 4; ++i) inner *= out[i];
    ConcatCall seen{outShape, {}, h->concatAxis};
    std::vector<float> result;
    std::vector<std::vector<float>> values;
    std::vector<int64_t> blocks;
    for (size_t i = 1; i < h->memories.size(); ++i) {
        const dnn::DimXYZW shape = lockMemory(h->memories[i], "runConcat")->shape;
        seen.inputs.push_back(shape);
        values.push_back(readMemory(h->memories[i]));
        blocks.push_back(extentsOf(shape)[axis] * inner);
    }
    for (int64_t o = 0; o < outer; ++o) {
        for (size_t i = 0; i < values.size(); ++i) {
            if (static_cast<int64_t>(values[i].size()) < (o + 1) * blocks[i]) {
                throw FakeModuleMisuse("runConcat: input smaller than its blocks");
            }
            result.insert(result.end(), values[i].begin() + o * blocks[i],
                          values[i].begin() + (o + 1) * blocks[i]);
        }
    }
    if (static_cast<int64_t>(result.size()) != outShape.count) {
        throw FakeModuleMisuse("runConcat: inputs do not fill the output");
    }
    concatRuns.push_back(seen);
    writeMemory(h->memories[0], result);
}

// ---- instance normalization

bool FakeAcceleratorModule::isInstanceNormalizationSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* scale, const dnn::DnnShapeDescriptor* bias, float epsilon) {
    lastQuery_ =
        FakeOperatorCall{{*output, *input, *scale, *bias}, 0, 0, false, {}, false, epsilon};
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createInstanceNormalizationHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef scale,
    dnn::DnnMemoryRef bias, float epsilon) {
    return makeOperatorHandle(OperatorKind::InstanceNormalization, {output, input, scale, bias},
                              FakeOperatorCall{{}, 0, 0, false, {}, false, epsilon});
}

bool FakeAcceleratorModule::updateInstanceNormalizationHandleOnHost(dnn::DnnHandleRef handle,
                                                                    dnn::DnnMemoryRef output,
                                                                    dnn::DnnMemoryRef input,
                                                                    dnn::DnnMemoryRef scale,
                                                                    dnn::DnnMemoryRef bias) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::InstanceNormalization,
                                               "updateInstanceNormalizationHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, input, scale, bias};
    return true;
}

void FakeAcceleratorModule::runInstanceNormalizationOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::InstanceNormalization,
                                               "runInstanceNormalization");
    if (!h) throw FakeModuleMisuse("runInstanceNormalization: no instance normalization handle");
    const dnn::DimXYZW shape = lockMemory(h->memories[1], "runInstanceNormalization")->shape;
    instanceNormalizationRunShapes.push_back(shape);
    const std::vector<float> x = readMemory(h->memories[1]);
    const std::vector<float> scale = readMemory(h->memories[2]);
    const std::vector<float> bias = readMemory(h->memories[3]);
    // [N, C, ...]: the record is aligned to the innermost axis, so C sits at z for
    // rank 4, y for rank 3 and x for rank 2; the plane is what follows it.
    const size_t channels = static_cast<size_t>(
        shape.rank >= 4 ? shape.z : shape.rank == 3 ? shape.y : shape.x);
    const size_t plane = shape.rank >= 4   ? static_cast<size_t>(shape.y) * shape.x
                         : shape.rank == 3 ? static_cast<size_t>(shape.x)
                                           : 1;
    if (plane == 0 || x.size() % plane != 0 || scale.size() < channels ||
        bias.size() < channels) {
        throw FakeModuleMisuse("runInstanceNormalization: inconsistent memories");
    }
    std::vector<float> y(x.size());
    for (size_t a = 0; a < x.size() / plane; ++a) {
        const size_t c = a % channels;
        double mean = 0.0;
        for (size_t i = 0; i < plane; ++i) mean += x[a * plane + i];
        mean /= static_cast<double>(plane);
        double variance = 0.0;
        for (size_t i = 0; i < plane; ++i) {
            const double d = x[a * plane + i] - mean;
            variance += d * d;
        }
        variance /= static_cast<double>(plane);
        const double k = scale[c] / std::sqrt(variance + h->call.epsilon);
        for (size_t i = 0; i < plane; ++i) {
            y[a * plane + i] = static_cast<float>((x[a * plane + i] - mean) * k + bias[c]);
        }
    }
    writeMemory(h->memories[0], y);
}

// ---- layer normalization

bool FakeAcceleratorModule::isLayerNormalizationSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* mean,
    const dnn::DnnShapeDescriptor* invStdDev, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* scale, const dnn::DnnShapeDescriptor* bias, uint8_t axisCode,
    float epsilon, int32_t stashType) {
    lastQuery_ = FakeOperatorCall{{*output, *mean, *invStdDev, *input, *scale, *bias},
                                  stashType,
                                  axisCode,
                                  false,
                                  {},
                                  false,
                                  epsilon};
    return options_.operatorsSupported && axisCode != 0;
}

dnn::DnnHandleRef FakeAcceleratorModule::createLayerNormalizationHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef mean, dnn::DnnMemoryRef invStdDev,
    dnn::DnnMemoryRef input, dnn::DnnMemoryRef scale, dnn::DnnMemoryRef bias, uint8_t axisCode,
    float epsilon, int32_t stashType) {
    return makeOperatorHandle(OperatorKind::LayerNormalization,
                              {output, mean, invStdDev, input, scale, bias},
                              FakeOperatorCall{{}, stashType, axisCode, false, {},
                                               bias.expired(), epsilon});
}

bool FakeAcceleratorModule::updateLayerNormalizationHandleOnHost(
    dnn::DnnHandleRef handle, dnn::DnnMemoryRef output, dnn::DnnMemoryRef mean,
    dnn::DnnMemoryRef invStdDev, dnn::DnnMemoryRef input, dnn::DnnMemoryRef scale,
    dnn::DnnMemoryRef bias) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::LayerNormalization,
                                               "updateLayerNormalizationHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, mean, invStdDev, input, scale, bias};
    return true;
}

void FakeAcceleratorModule::runLayerNormalizationOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::LayerNormalization,
                                               "runLayerNormalization");
    if (!h) throw FakeModuleMisuse("runLayerNormalization: no layer normalization handle");
    const dnn::DimXYZW shape = lockMemory(h->memories[3], "runLayerNormalization")->shape;
    const std::vector<float> x = readMemory(h->memories[3]);
    const std::vector<float> scale = readMemory(h->memories[4]);
    const std::vector<float> bias =
        h->memories[5].expired() ? std::vector<float>() : readMemory(h->memories[5]);
    const int32_t extents[4] = {shape.x, shape.y, shape.z, shape.w};
    size_t n = 1;
    int axes = 0;
    switch (h->call.axisMask) {
        case 1: axes = 1; break;
        case 2: axes = 2; break;
        case 4: axes = 3; break;
        case 8: axes = 4; break;
        default: throw FakeModuleMisuse("runLayerNormalization: bad axis code");
    }
    for (int a = 0; a < axes; ++a) n *= static_cast<size_t>(extents[a]);
    if (n == 0 || x.size() % n != 0 || scale.size() < n || (!bias.empty() && bias.size() < n)) {
        throw FakeModuleMisuse("runLayerNormalization: inconsistent memories");
    }
    std::vector<float> y(x.size());
    std::vector<float> means;
    std::vector<float> inverses;
    for (size_t r = 0; r < x.size() / n; ++r) {
        double mean = 0.0;
        for (size_t i = 0; i < n; ++i) mean += x[r * n + i];
        mean /= static_cast<double>(n);
        double variance = 0.0;
        for (size_t i = 0; i < n; ++i) variance += (x[r * n + i] - mean) * (x[r * n + i] - mean);
        variance /= static_cast<double>(n);
        const double inv = 1.0 / std::sqrt(variance + h->call.epsilon);
        for (size_t i = 0; i < n; ++i) {
            y[r * n + i] = static_cast<float>((x[r * n + i] - mean) * inv * scale[i] +
                                              (bias.empty() ? 0.0 : bias[i]));
        }
        means.push_back(static_cast<float>(mean));
        inverses.push_back(static_cast<float>(inv));
    }
    writeMemory(h->memories[0], y);
    if (!h->memories[1].expired()) writeMemory(h->memories[1], means);
    if (!h->memories[2].expired()) writeMemory(h->memories[2], inverses);
}

// ---- resize

bool FakeAcceleratorModule::isResizeSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    const dnn::DnnShapeDescriptor* input,
                                                    const dnn::DnnShapeDescriptor* scale,
                                                    int32_t mode, int32_t nearestMode,
                                                    int32_t coordinateMode) {
    resizeQueries_.push_back(
        {output->dims, input->dims, scale->dims, mode, nearestMode, coordinateMode});
    return options_.resizeSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createResizeHandleOnHost(dnn::DnnMemoryRef,
                                                                  dnn::DnnMemoryRef,
                                                                  dnn::DnnMemoryRef, int32_t,
                                                                  int32_t, int32_t) {
    return {};
}

bool FakeAcceleratorModule::updateResizeHandleOnHost(dnn::DnnHandleRef, dnn::DnnMemoryRef,
                                                     dnn::DnnMemoryRef, dnn::DnnMemoryRef) {
    return false;
}

void FakeAcceleratorModule::runResizeOnHost(dnn::DnnHandleRef) {
    throw FakeModuleMisuse("runResize: the fake makes no resize handle");
}

std::shared_ptr<NodraInstance> makeInstanceWithAccelerator(
    std::shared_ptr<dnn::DnnAcceleratorModule> module, uint32_t threadNum) {
    auto instance = std::make_shared<NodraInstance>(threadNum);
    instance->setAcceleratorWrapper(std::make_shared<DnnAcceleratorWrapper>(std::move(module)));
    return instance;
}


// ---- batch normalization and inner product

dnn::DnnShapeDescriptor FakeAcceleratorModule::describe(const dnn::DnnMemoryRef& memory,
                                                        const char* what) const {
    if (memory.expired()) return dnn::DnnShapeDescriptor{1, {0, 0, 0, 0, 0, 0}};
    return dnn::DnnShapeDescriptor{0, lockMemory(memory, what)->shape};
}

bool FakeAcceleratorModule::isBatchNormalizationSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* mean, const dnn::DnnShapeDescriptor* factor,
    const dnn::DnnShapeDescriptor* bias, int32_t rankCode) {
    if (!output || !input || !mean || !factor || !bias) {
        throw FakeModuleMisuse("isBatchNormalizationSupported: missing record");
    }
    batchNormalizationQueries.push_back({*output, *input, *mean, *factor, *bias, rankCode});
    return options_.batchNormalization && rankCode != 0;
}

dnn::DnnHandleRef FakeAcceleratorModule::createBatchNormalizationHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef mean,
    dnn::DnnMemoryRef factor, dnn::DnnMemoryRef bias, int32_t rankCode) {
    const char* what = "createBatchNormalizationHandle";
    BatchNormalizationCall call{describe(output, what), describe(input, what),
                                describe(mean, what),   describe(factor, what),
                                describe(bias, what),   rankCode};
    if (call.output.absent || call.mean.absent || call.factor.absent) {
        throw FakeModuleMisuse("createBatchNormalizationHandle: a required memory is empty");
    }
    batchNormalizationCreations.push_back(call);
    FakeOperatorCall record;
    record.mode = rankCode;
    record.inputAbsent = input.expired();
    return makeOperatorHandle(OperatorKind::BatchNormalization,
                              {output, input, mean, factor, bias}, record);
}

bool FakeAcceleratorModule::updateBatchNormalizationHandleOnHost(
    dnn::DnnHandleRef handle, dnn::DnnMemoryRef output, dnn::DnnMemoryRef input,
    dnn::DnnMemoryRef mean, dnn::DnnMemoryRef factor, dnn::DnnMemoryRef bias) {
    const char* what = "updateBatchNormalizationHandle";
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::BatchNormalization, what);
    BatchNormalizationCall call{describe(output, what), describe(input, what),
                                describe(mean, what),   describe(factor, what),
                                describe(bias, what),   0,
                                h != nullptr};
    batchNormalizationUpdates.push_back(call);
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, input, mean, factor, bias};
    h->call.inputAbsent = input.expired();
    return true;
}

void FakeAcceleratorModule::runBatchNormalizationOnHost(dnn::DnnHandleRef handle) {
    const char* what = "runBatchNormalization";
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::BatchNormalization, what);
    if (!h) throw FakeModuleMisuse("runBatchNormalization: no batch normalization handle");
    const dnn::DnnMemoryRef& output = h->memories[0];
    const dnn::DnnMemoryRef& input = h->memories[1].expired() ? output : h->memories[1];
    const dnn::DimXYZW shape = lockMemory(input, what)->shape;
    const std::vector<float> x = readMemory(input);
    const std::vector<float> mean = readMemory(h->memories[2]);
    const std::vector<float> factor = readMemory(h->memories[3]);
    const std::vector<float> bias =
        h->memories[4].expired() ? std::vector<float>() : readMemory(h->memories[4]);
    size_t inner = 1;
    switch (h->call.mode) {
        case 1: inner = 1; break;
        case 2: inner = static_cast<size_t>(shape.x); break;
        case 4: inner = static_cast<size_t>(shape.x) * shape.y; break;
        case 8: inner = static_cast<size_t>(shape.x) * shape.y * shape.z; break;
        default: throw FakeModuleMisuse("runBatchNormalization: bad rank code");
    }
    const size_t channels = factor.size();
    if (channels == 0 || inner == 0 || x.size() % (channels * inner) != 0 ||
        mean.size() != channels || (!bias.empty() && bias.size() != channels) ||
        lockMemory(output, what)->count() != x.size()) {
        throw FakeModuleMisuse("runBatchNormalization: inconsistent memories");
    }
    std::vector<float> y(x.size());
    for (size_t r = 0; r < x.size() / inner; ++r) {
        const size_t c = r % channels;
        const double b = bias.empty() ? 0.0 : bias[c];
        for (size_t i = 0; i < inner; ++i) {
            const double v = x[r * inner + i];
            y[r * inner + i] = static_cast<float>(factor[c] * (v - mean[c]) + b);
        }
    }
    writeMemory(output, y);
}

bool FakeAcceleratorModule::isInnerProductSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                          const dnn::DnnShapeDescriptor* x,
                                                          const dnn::DnnShapeDescriptor* w,
                                                          const dnn::DnnShapeDescriptor* bias,
                                                          int32_t rankCode) {
    if (!output || !x || !w || !bias) {
        throw FakeModuleMisuse("isInnerProductSupported: missing record");
    }
    innerProductQueries.push_back({*output, *x, *w, *bias, rankCode});
    return options_.innerProduct;
}

dnn::DnnHandleRef FakeAcceleratorModule::createInnerProductHandleOnHost(dnn::DnnMemoryRef output,
                                                                        dnn::DnnMemoryRef x,
                                                                        dnn::DnnMemoryRef w,
                                                                        dnn::DnnMemoryRef bias,
                                                                        int32_t rankCode) {
    const char* what = "createInnerProductHandle";
    InnerProductCall call{describe(output, what), describe(x, what), describe(w, what),
                          describe(bias, what), rankCode};
    if (call.output.absent || call.x.absent || call.w.absent) {
        throw FakeModuleMisuse("createInnerProductHandle: a required memory is empty");
    }
    innerProductCreations.push_back(call);
    FakeOperatorCall record;
    record.mode = rankCode;
    return makeOperatorHandle(OperatorKind::InnerProduct, {output, x, w, bias}, record);
}

bool FakeAcceleratorModule::updateInnerProductHandleOnHost(dnn::DnnHandleRef handle,
                                                           dnn::DnnMemoryRef output,
                                                           dnn::DnnMemoryRef x, dnn::DnnMemoryRef w,
                                                           dnn::DnnMemoryRef bias) {
    const char* what = "updateInnerProductHandle";
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::InnerProduct, what);
    InnerProductCall call{describe(output, what), describe(x, what), describe(w, what),
                          describe(bias, what), 0, h != nullptr};
    innerProductUpdates.push_back(call);
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, x, w, bias};
    return true;
}

void FakeAcceleratorModule::runInnerProductOnHost(dnn::DnnHandleRef handle) {
    const char* what = "runInnerProduct";
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::InnerProduct, what);
    if (!h) throw FakeModuleMisuse("runInnerProduct: no inner product handle");
    const dnn::DimXYZW xShape = lockMemory(h->memories[1], what)->shape;
    const dnn::DimXYZW wShape = lockMemory(h->memories[2], what)->shape;
    const std::vector<float> x = readMemory(h->memories[1]);
    const std::vector<float> w = readMemory(h->memories[2]);
    const std::vector<float> bias =
        h->memories[3].expired() ? std::vector<float>() : readMemory(h->memories[3]);
    size_t rows = 1;
    switch (h->call.mode) {
        case 1: rows = 1; break;
        case 2: rows = static_cast<size_t>(xShape.y); break;
        case 4: rows = static_cast<size_t>(xShape.z); break;
        case 8: rows = static_cast<size_t>(xShape.w); break;
        default: throw FakeModuleMisuse("runInnerProduct: bad rank code");
    }
    const size_t outputs = static_cast<size_t>(wShape.y);
    const size_t inner = rows == 0 ? 0 : x.size() / rows;
    if (rows == 0 || inner * rows != x.size() || static_cast<size_t>(wShape.x) != inner ||
        w.size() != outputs * inner || (!bias.empty() && bias.size() != outputs) ||
        lockMemory(h->memories[0], what)->count() != rows * outputs) {
        throw FakeModuleMisuse("runInnerProduct: inconsistent memories");
    }
    std::vector<float> y(rows * outputs);
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < outputs; ++j) {
            double sum = bias.empty() ? 0.0 : bias[j];
            for (size_t k = 0; k < inner; ++k) {
                sum += static_cast<double>(x[i * inner + k]) * w[j * inner + k];
            }
            y[i * outputs + j] = static_cast<float>(sum);
        }
    }
    writeMemory(h->memories[0], y);
}

// ---- depth to space and space to depth

bool FakeAcceleratorModule::isDepthToSpaceSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                          const dnn::DnnShapeDescriptor* input,
                                                          int32_t blocksize, int32_t dcr) {
    depthSpaceQueries.push_back({false, output->dims, input->dims, blocksize, dcr});
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createDepthToSpaceHandleOnHost(dnn::DnnMemoryRef output,
                                                                        dnn::DnnMemoryRef input,
                                                                        int32_t blocksize,
                                                                        int32_t dcr) {
    return depthSpaceCreate(OperatorKind::DepthToSpace, {false, {}, {}, blocksize, dcr}, output,
                            input);
}

bool FakeAcceleratorModule::updateDepthToSpaceHandleOnHost(dnn::DnnHandleRef handle,
                                                           dnn::DnnMemoryRef output,
                                                           dnn::DnnMemoryRef input) {
    return depthSpaceUpdate(OperatorKind::DepthToSpace, handle, output, input,
                            "updateDepthToSpaceHandle");
}

void FakeAcceleratorModule::runDepthToSpaceOnHost(dnn::DnnHandleRef handle) {
    depthSpaceRun(OperatorKind::DepthToSpace, handle, "runDepthToSpace");
}

bool FakeAcceleratorModule::isSpaceToDepthSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                          const dnn::DnnShapeDescriptor* input,
                                                          int32_t blocksize) {
    depthSpaceQueries.push_back({true, output->dims, input->dims, blocksize, 0});
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createSpaceToDepthHandleOnHost(dnn::DnnMemoryRef output,
                                                                        dnn::DnnMemoryRef input,
                                                                        int32_t blocksize) {
    return depthSpaceCreate(OperatorKind::SpaceToDepth, {true, {}, {}, blocksize, 0}, output,
                            input);
}

bool FakeAcceleratorModule::updateSpaceToDepthHandleOnHost(dnn::DnnHandleRef handle,
                                                           dnn::DnnMemoryRef output,
                                                           dnn::DnnMemoryRef input) {
    return depthSpaceUpdate(OperatorKind::SpaceToDepth, handle, output, input,
                            "updateSpaceToDepthHandle");
}

void FakeAcceleratorModule::runSpaceToDepthOnHost(dnn::DnnHandleRef handle) {
    depthSpaceRun(OperatorKind::SpaceToDepth, handle, "runSpaceToDepth");
}

dnn::DnnHandleRef FakeAcceleratorModule::depthSpaceCreate(OperatorKind kind, DepthSpaceCall call,
                                                          dnn::DnnMemoryRef output,
                                                          dnn::DnnMemoryRef input) {
    call.output = lockMemory(output, "createDepthSpaceHandle")->shape;
    call.input = lockMemory(input, "createDepthSpaceHandle")->shape;
    if (call.blocksize < 1) throw FakeModuleMisuse("createDepthSpaceHandle: block size");
    depthSpaceCreations.push_back(call);
    FakeOperatorCall record;
    // SpaceToDepth is the inverse of the DCR order.
    record.mode = kind == OperatorKind::SpaceToDepth ? 1 : call.dcr;
    record.axisMask = call.blocksize;
    return makeOperatorHandle(kind, {output, input}, record);
}

bool FakeAcceleratorModule::depthSpaceUpdate(OperatorKind kind, const dnn::DnnHandleRef& handle,
                                             dnn::DnnMemoryRef output, dnn::DnnMemoryRef input,
                                             const char* what) {
    std::shared_ptr<Handle> h = operatorHandle(handle, kind, what);
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, input};
    return true;
}

void FakeAcceleratorModule::depthSpaceRun(OperatorKind kind, const dnn::DnnHandleRef& handle,
                                          const char* what) {
    std::shared_ptr<Handle> h = operatorHandle(handle, kind, what);
    if (!h) throw FakeModuleMisuse(std::string(what) + ": no handle of the operator");
    const int64_t b = h->call.axisMask;
    const bool dcr = h->call.mode != 0;
    const std::vector<float> source = readMemory(h->memories[1]);
    const std::array<int64_t, 4> in = extentsOf(lockMemory(h->memories[1], what)->shape);
    const std::array<int64_t, 4> out = extentsOf(lockMemory(h->memories[0], what)->shape);
    std::vector<float> result(static_cast<size_t>(out[0] * out[1] * out[2] * out[3]));
    if (static_cast<int64_t>(source.size()) != in[0] * in[1] * in[2] * in[3] ||
        result.size() != source.size()) {
        throw FakeModuleMisuse(std::string(what) + ": records of different sizes");
    }
    // Walk the [N, C, H, W] side with the channel blocks (the input of DepthToSpace,
    // the output of SpaceToDepth) and map each element to the spatial side.
    const std::array<int64_t, 4>& deep = kind == OperatorKind::DepthToSpace ? in : out;
    const int64_t channels = deep[1] / (b * b);
    const int64_t height = deep[2];
    const int64_t width = deep[3];
    for (int64_t n = 0; n < deep[0]; ++n) {
        for (int64_t k = 0; k < deep[1]; ++k) {
            // Block offsets (i, j) and spatial-side channel c of deep channel k.
            const int64_t c = dcr ? k % channels : k / (b * b);
            const int64_t block = dcr ? k / channels : k % (b * b);
            const int64_t i = block / b;
            const int64_t j = block % b;
            for (int64_t y = 0; y < height; ++y) {
                for (int64_t x = 0; x < width; ++x) {
                    const size_t deepIndex =
                        static_cast<size_t>(((n * deep[1] + k) * height + y) * width + x);
                    const size_t flatIndex = static_cast<size_t>(
                        ((n * channels + c) * height * b + y * b + i) * width * b + x * b + j);
                    if (kind == OperatorKind::DepthToSpace) {
                        result[flatIndex] = source[deepIndex];
                    } else {
                        result[deepIndex] = source[flatIndex];
                    }
                }
            }
        }
    }
    writeMemory(h->memories[0], result);
}

// ---- grid sample

bool FakeAcceleratorModule::isGridSampleSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                        const dnn::DnnShapeDescriptor* input,
                                                        const dnn::DnnShapeDescriptor* grid,
                                                        int32_t n, int32_t c, int32_t spatialRank,
                                                        int32_t alignCorners, int32_t mode,
                                                        int32_t paddingMode) {
    if (!output || !input || !grid) throw FakeModuleMisuse("isGridSampleSupported: no record");
    gridSampleQueries.push_back({n, c, spatialRank, alignCorners, mode, paddingMode, {}, {}});
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createGridSampleHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef grid, int32_t n, int32_t c,
    int32_t spatialRank, const int32_t* outputDims, const int32_t* inputDims, int32_t alignCorners,
    int32_t mode, int32_t paddingMode) {
    if (spatialRank < 1 || spatialRank > 3 || !outputDims || !inputDims) {
        throw FakeModuleMisuse("createGridSampleHandle: spatial extents");
    }
    GridSampleCall call{n, c, spatialRank, alignCorners, mode, paddingMode, {}, {}};
    call.outputDims.assign(outputDims, outputDims + spatialRank);
    call.inputDims.assign(inputDims, inputDims + spatialRank);
    gridSampleCreations.push_back(call);
    FakeOperatorCall record;
    record.mode = mode;
    record.axisMask = paddingMode;
    record.legacy = alignCorners != 0;
    record.masks = {n, c};
    record.masks.insert(record.masks.end(), call.inputDims.begin(), call.inputDims.end());
    record.masks.insert(record.masks.end(), call.outputDims.begin(), call.outputDims.end());
    return makeOperatorHandle(OperatorKind::GridSample, {output, input, grid}, record);
}

bool FakeAcceleratorModule::updateGridSampleHandleOnHost(dnn::DnnHandleRef handle,
                                                         dnn::DnnMemoryRef output,
                                                         dnn::DnnMemoryRef input,
                                                         dnn::DnnMemoryRef grid) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::GridSample, "updateGridSampleHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, input, grid};
    return true;
}

void FakeAcceleratorModule::runGridSampleOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::GridSample, "runGridSample");
    if (!h) throw FakeModuleMisuse("runGridSample: no grid-sample handle");
    const std::vector<int32_t>& m = h->call.masks;
    const size_t rank = (m.size() - 2) / 2;
    GridSampleShape shape;
    shape.n = m[0];
    shape.c = m[1];
    shape.in.assign(m.begin() + 2, m.begin() + 2 + static_cast<std::ptrdiff_t>(rank));
    shape.out.assign(m.begin() + 2 + static_cast<std::ptrdiff_t>(rank), m.end());
    const std::vector<float> xf = readMemory(h->memories[1]);
    const std::vector<float> gf = readMemory(h->memories[2]);
    int64_t inCount = shape.n * shape.c;
    int64_t outPositions = shape.n;
    for (size_t k = 0; k < rank; ++k) {
        inCount *= shape.in[k];
        outPositions *= shape.out[k];
    }
    if (static_cast<int64_t>(xf.size()) != inCount ||
        static_cast<int64_t>(gf.size()) != outPositions * static_cast<int64_t>(rank) ||
        static_cast<int64_t>(lockMemory(h->memories[0], "runGridSample")->count()) !=
            outPositions * shape.c) {
        throw FakeModuleMisuse("runGridSample: memories differ from the extents");
    }
    const std::vector<double> y = gridSampleReference(
        std::vector<double>(xf.begin(), xf.end()), std::vector<double>(gf.begin(), gf.end()), shape,
        h->call.mode, h->call.axisMask, h->call.legacy);
    writeMemory(h->memories[0], std::vector<float>(y.begin(), y.end()));
}

// ---- deconvolution

bool FakeAcceleratorModule::isDeconvolution2dSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* weight, const dnn::DnnShapeDescriptor* bias,
    const int32_t* padsBegin, const int32_t* padsEnd, const int32_t* outputPadding,
    const int32_t* strides, int32_t group) {
    if (!output || !input || !weight || !bias || !padsBegin || !padsEnd || !outputPadding ||
        !strides) {
        throw FakeModuleMisuse("isDeconvolution2dSupported: null argument");
    }
    DeconvolutionCall call;
    call.spatial = 2;
    call.output = *output;
    call.input = *input;
    call.weight = *weight;
    call.bias = *bias;
    call.padsBegin.assign(padsBegin, padsBegin + 2);
    call.padsEnd.assign(padsEnd, padsEnd + 2);
    call.outputPadding.assign(outputPadding, outputPadding + 2);
    call.strides.assign(strides, strides + 2);
    call.group = group;
    deconvolutionQueries.push_back(call);
    return options_.operatorsSupported;
}

bool FakeAcceleratorModule::isDeconvolution1dSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* weight, const dnn::DnnShapeDescriptor* bias, int32_t padBegin,
    int32_t padEnd, int32_t outputPadding, int32_t stride, int32_t group) {
    if (!output || !input || !weight || !bias) {
        throw FakeModuleMisuse("isDeconvolution1dSupported: no record");
    }
    DeconvolutionCall call;
    call.spatial = 1;
    call.output = *output;
    call.input = *input;
    call.weight = *weight;
    call.bias = *bias;
    call.padsBegin = {padBegin};
    call.padsEnd = {padEnd};
    call.outputPadding = {outputPadding};
    call.strides = {stride};
    call.group = group;
    deconvolutionQueries.push_back(call);
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createDeconvolutionHandle(DeconvolutionCall call,
                                                                   dnn::DnnMemoryRef output,
                                                                   dnn::DnnMemoryRef input,
                                                                   dnn::DnnMemoryRef weight,
                                                                   dnn::DnnMemoryRef bias) {
    call.output = describe(output, "createDeconvolutionHandle(output)");
    call.input = describe(input, "createDeconvolutionHandle(input)");
    call.weight = describe(weight, "createDeconvolutionHandle(weight)");
    call.bias = describe(bias, "createDeconvolutionHandle(bias)");
    deconvolutionCreations.push_back(call);
    FakeOperatorCall record;
    record.mode = call.spatial;
    record.axisMask = call.group;
    record.masks = call.padsBegin;
    record.masks.insert(record.masks.end(), call.outputPadding.begin(), call.outputPadding.end());
    record.masks.insert(record.masks.end(), call.strides.begin(), call.strides.end());
    return makeOperatorHandle(OperatorKind::Deconvolution, {output, input, weight, bias}, record);
}

dnn::DnnHandleRef FakeAcceleratorModule::createDeconvolution2dHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef weight,
    dnn::DnnMemoryRef bias, int32_t padBeginH, int32_t padBeginW, int32_t outputPaddingH,
    int32_t outputPaddingW, int32_t strideH, int32_t strideW, int32_t group) {
    DeconvolutionCall call;
    call.spatial = 2;
    call.padsBegin = {padBeginH, padBeginW};
    call.outputPadding = {outputPaddingH, outputPaddingW};
    call.strides = {strideH, strideW};
    call.group = group;
    return createDeconvolutionHandle(std::move(call), output, input, weight, bias);
}

dnn::DnnHandleRef FakeAcceleratorModule::createDeconvolution1dHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef weight,
    dnn::DnnMemoryRef bias, int32_t padBegin, int32_t outputPadding, int32_t stride,
    int32_t group) {
    DeconvolutionCall call;
    call.spatial = 1;
    call.padsBegin = {padBegin};
    call.outputPadding = {outputPadding};
    call.strides = {stride};
    call.group = group;
    return createDeconvolutionHandle(std::move(call), output, input, weight, bias);
}

bool FakeAcceleratorModule::updateDeconvolutionHandleOnHost(dnn::DnnHandleRef handle,
                                                            dnn::DnnMemoryRef output,
                                                            dnn::DnnMemoryRef input,
                                                            dnn::DnnMemoryRef weight,
                                                            dnn::DnnMemoryRef bias) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Deconvolution, "updateDeconvolutionHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, input, weight, bias};
    ++deconvolutionUpdates;
    return true;
}

void FakeAcceleratorModule::runDeconvolutionOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Deconvolution, "runDeconvolution");
    if (!h) throw FakeModuleMisuse("runDeconvolution: no deconvolution handle");
    const int spatial = h->call.mode;
    const int32_t group = h->call.axisMask;
    const std::vector<int32_t>& m = h->call.masks;  // pads, output padding, strides
    const dnn::DimXYZW is = lockMemory(h->memories[1], "runDeconvolution(input)")->shape;
    const dnn::DimXYZW ws = lockMemory(h->memories[2], "runDeconvolution(weight)")->shape;
    const dnn::DimXYZW os = lockMemory(h->memories[0], "runDeconvolution(output)")->shape;
    // Two spatial axes, the missing leading one of extent 1.
    int64_t n = 0, ch = 0, mg = 0, inSp[2] = {1, 1}, kSp[2] = {1, 1}, outSp[2] = {1, 1};
    int64_t pad[2] = {0, 0}, stride[2] = {1, 1};
    if (spatial == 1) {
        n = is.z, ch = is.y, mg = ws.y;
        inSp[1] = is.x, kSp[1] = ws.x, outSp[1] = os.x;
        pad[1] = m[0], stride[1] = m[2];
    } else {
        n = is.w, ch = is.z, mg = ws.z;
        inSp[0] = is.y, inSp[1] = is.x, kSp[0] = ws.y, kSp[1] = ws.x;
        outSp[0] = os.y, outSp[1] = os.x;
        pad[0] = m[0], pad[1] = m[1], stride[0] = m[4], stride[1] = m[5];
    }
    if (group < 1 || ch % group != 0) throw FakeModuleMisuse("runDeconvolution: bad group");
    const int64_t cg = ch / group, cout = mg * group;
    const std::vector<float> x = readMemory(h->memories[1]);
    const std::vector<float> w = readMemory(h->memories[2]);
    const std::vector<float> b =
        h->memories[3].expired() ? std::vector<float>() : readMemory(h->memories[3]);
    const int64_t inPlane = inSp[0] * inSp[1], kPlane = kSp[0] * kSp[1];
    const int64_t outPlane = outSp[0] * outSp[1];
    if (static_cast<int64_t>(x.size()) != n * ch * inPlane ||
        static_cast<int64_t>(w.size()) != ch * mg * kPlane ||
        (!b.empty() && static_cast<int64_t>(b.size()) != cout) ||
        static_cast<int64_t>(lockMemory(h->memories[0], "runDeconvolution")->count()) !=
            n * cout * outPlane) {
        throw FakeModuleMisuse("runDeconvolution: memory sizes do not match");
    }
    std::vector<double> y(static_cast<size_t>(n * cout * outPlane), 0.0);
    for (int64_t bi = 0; bi < n; ++bi) {
        for (int64_t co = 0; co < cout; ++co) {
            double* out = &y[static_cast<size_t>((bi * cout + co) * outPlane)];
            if (!b.empty()) std::fill(out, out + outPlane, double(b[static_cast<size_t>(co)]));
            const int64_t g = co / mg, mm = co % mg;
            for (int64_t ci = g * cg; ci < (g + 1) * cg; ++ci) {
                for (int64_t i = 0; i < inPlane; ++i) {
                    const int64_t i0 = i / inSp[1], i1 = i % inSp[1];
                    for (int64_t k = 0; k < kPlane; ++k) {
                        const int64_t o0 = i0 * stride[0] + k / kSp[1] - pad[0];
                        const int64_t o1 = i1 * stride[1] + k % kSp[1] - pad[1];
                        if (o0 < 0 || o0 >= outSp[0] || o1 < 0 || o1 >= outSp[1]) continue;
                        out[o0 * outSp[1] + o1] +=
                            double(x[static_cast<size_t>((bi * ch + ci) * inPlane + i)]) *
                            w[static_cast<size_t>((ci * mg + mm) * kPlane + k)];
                    }
                }
            }
        }
    }
    writeMemory(h->memories[0], std::vector<float>(y.begin(), y.end()));
}

}  // namespace nodra::test

// ---- attention

namespace nodra::test {

namespace {

// Entry codes back to axes: code 1 is the last of n axes, 2 the one before, 4 and 8
// the two before that; anything else is not an axis the fake can read.
std::vector<int32_t> fakeDecodePermutation(const uint8_t* codes, int32_t length) {
    std::vector<int32_t> perm;
    if (!codes) return perm;
    for (int32_t i = 0; i < length; ++i) {
        const int32_t back = codes[i] == 1   ? 1
                             : codes[i] == 2 ? 2
                             : codes[i] == 4 ? 3
                             : codes[i] == 8 ? 4
                                             : 0;
        if (back == 0) throw FakeModuleMisuse("attention: permutation code");
        perm.push_back(length - back);
    }
    return perm;
}

// A four-axis view of a record: (w, z, y, x).
std::vector<int64_t> fakeFourAxes(const dnn::DimXYZW& d) { return {d.w, d.z, d.y, d.x}; }

}  // namespace

bool FakeAcceleratorModule::isAttentionSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                       const dnn::DnnShapeDescriptor* q,
                                                       const dnn::DnnShapeDescriptor* k,
                                                       const dnn::DnnShapeDescriptor* v,
                                                       const dnn::DnnShapeDescriptor* mask) {
    if (!output || !q || !k || !v || !mask)
        throw FakeModuleMisuse("isAttentionSupported: no record");
    AttentionCall call;
    call.shapes = {*output, *q, *k, *v, *mask};
    attentionQueries.push_back(call);
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createAttentionHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef q, dnn::DnnMemoryRef k, dnn::DnnMemoryRef v,
    dnn::DnnMemoryRef mask, float scale) {
    return createTransposeAttentionHandleOnHost(output, q, k, v, mask, scale, nullptr, 0, nullptr,
                                                0, nullptr, 0);
}

bool FakeAcceleratorModule::updateAttentionHandleOnHost(dnn::DnnHandleRef handle,
                                                        dnn::DnnMemoryRef output,
                                                        dnn::DnnMemoryRef q, dnn::DnnMemoryRef k,
                                                        dnn::DnnMemoryRef v,
                                                        dnn::DnnMemoryRef mask) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Attention, "updateAttentionHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, q, k, v, mask};
    return true;
}

bool FakeAcceleratorModule::isTransposeAttentionSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* q,
    const dnn::DnnShapeDescriptor* k, const dnn::DnnShapeDescriptor* v,
    const dnn::DnnShapeDescriptor* mask, const uint8_t* permQ, int32_t permQLength,
    const uint8_t* permK, int32_t permKLength, const uint8_t* permV, int32_t permVLength) {
    if (!output || !q || !k || !v || !mask) {
        throw FakeModuleMisuse("isTransposeAttentionSupported: no record");
    }
    AttentionCall call;
    call.shapes = {*output, *q, *k, *v, *mask};
    call.permQ = fakeDecodePermutation(permQ, permQLength);
    call.permK = fakeDecodePermutation(permK, permKLength);
    call.permV = fakeDecodePermutation(permV, permVLength);
    attentionQueries.push_back(call);
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createTransposeAttentionHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef q, dnn::DnnMemoryRef k, dnn::DnnMemoryRef v,
    dnn::DnnMemoryRef mask, float scale, const uint8_t* permQ, int32_t permQLength,
    const uint8_t* permK, int32_t permKLength, const uint8_t* permV, int32_t permVLength) {
    AttentionCall call;
    call.scale = scale;
    call.maskAbsent = mask.expired();
    call.permQ = fakeDecodePermutation(permQ, permQLength);
    call.permK = fakeDecodePermutation(permK, permKLength);
    call.permV = fakeDecodePermutation(permV, permVLength);
    attentionCreations.push_back(call);
    FakeOperatorCall record;
    record.epsilon = scale;
    // Each permutation as its length (-1 when absent) and its axes.
    for (const std::vector<int32_t>* perm : {&call.permQ, &call.permK, &call.permV}) {
        record.masks.push_back(perm->empty() ? -1 : static_cast<int32_t>(perm->size()));
        record.masks.insert(record.masks.end(), perm->begin(), perm->end());
    }
    return makeOperatorHandle(OperatorKind::Attention, {output, q, k, v, mask}, record);
}

bool FakeAcceleratorModule::updateTransposeAttentionHandleOnHost(
    dnn::DnnHandleRef handle, dnn::DnnMemoryRef output, dnn::DnnMemoryRef q, dnn::DnnMemoryRef k,
    dnn::DnnMemoryRef v, dnn::DnnMemoryRef mask) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Attention, "updateTransposeAttentionHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, q, k, v, mask};
    return true;
}

void FakeAcceleratorModule::runAttentionOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Attention, "runAttention");
    if (!h) throw FakeModuleMisuse("runAttention: no attention handle");
    // The operands as four-axis tensors, permuted as the creation said.
    struct Operand {
        std::vector<int64_t> dims, strides;
        std::vector<float> data;
        double at(const std::vector<int64_t>& index) const {
            int64_t offset = 0;
            for (size_t a = 0; a < 4; ++a) offset += (dims[a] == 1 ? 0 : index[a]) * strides[a];
            return data[static_cast<size_t>(offset)];
        }
    };
    size_t cursor = 0;
    const std::vector<int32_t>& codes = h->call.masks;
    auto operand = [&](size_t slot, bool permuted) {
        Operand o;
        const dnn::DimXYZW shape = lockMemory(h->memories[slot], "runAttention")->shape;
        const std::vector<int64_t> stored = fakeFourAxes(shape);
        const std::vector<int64_t> dense{stored[1] * stored[2] * stored[3], stored[2] * stored[3],
                                         stored[3], 1};
        std::vector<int64_t> order{0, 1, 2, 3};
        if (permuted) {
            const int32_t n = codes.at(cursor++);
            if (n > 0) {
                // A permutation of n <= 4 axes works on the last n of the four.
                for (int32_t i = 0; i < n; ++i) order[4 - n + i] = 4 - n + codes.at(cursor++);
            }
        }
        for (int64_t a : order) {
            o.dims.push_back(stored[static_cast<size_t>(a)]);
            o.strides.push_back(dense[static_cast<size_t>(a)]);
        }
        o.data = readMemory(h->memories[slot]);
        return o;
    };
    const Operand q = operand(1, true), k = operand(2, true), v = operand(3, true);
    const bool hasMask = !h->memories[4].expired();
    const Operand mask = hasMask ? operand(4, false) : Operand{};
    const dnn::DimXYZW outShape = lockMemory(h->memories[0], "runAttention")->shape;
    const std::vector<int64_t> out = fakeFourAxes(outShape);
    const int64_t lq = q.dims[2], d = q.dims[3], lk = k.dims[3], dv = v.dims[3];
    if (k.dims[2] != d || v.dims[2] != lk || out[2] != lq || out[3] != dv) {
        throw FakeModuleMisuse("runAttention: operands do not fit");
    }
    const double scale = h->call.epsilon;
    std::vector<float> y(static_cast<size_t>(out[0] * out[1] * lq * dv));
    std::vector<double> p(static_cast<size_t>(lk));
    for (int64_t b = 0; b < out[0]; ++b) {
        for (int64_t hd = 0; hd < out[1]; ++hd) {
            for (int64_t i = 0; i < lq; ++i) {
                double m = -INFINITY;
                for (int64_t j = 0; j < lk; ++j) {
                    double s = 0.0;
                    for (int64_t x = 0; x < d; ++x) s += q.at({b, hd, i, x}) * k.at({b, hd, x, j});
                    p[j] = scale * s + (hasMask ? mask.at({b, hd, i, j}) : 0.0);
                    m = std::max(m, p[j]);
                }
                double sum = 0.0;
                for (double& w : p) sum += (w = std::exp(w - m));
                for (int64_t c = 0; c < dv; ++c) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < lk; ++j) acc += p[j] / sum * v.at({b, hd, j, c});
                    y[static_cast<size_t>(((b * out[1] + hd) * lq + i) * dv + c)] =
                        static_cast<float>(acc);
                }
            }
        }
    }
    writeMemory(h->memories[0], y);
}

}  // namespace nodra::test

// ---- normalization over axes, per-channel scale, root-mean-square normalization

namespace nodra::test {

namespace {

// The four axes of a record, outermost first (w, z, y, x), and the bit of each.
struct RecordAxes {
    int64_t extent[4];
    static constexpr int32_t kBit[4] = {8, 4, 2, 1};

    explicit RecordAxes(const dnn::DimXYZW& shape) : extent{shape.w, shape.z, shape.y, shape.x} {}

    // The group of element i: its index with the coordinates of the bits' axes
    // dropped.
    int64_t groupOf(int64_t i, int32_t bits) const {
        int64_t group = 0;
        for (int a = 3, scale = 1; a >= 0; --a) {
            const int64_t coordinate = i % extent[a];
            i /= extent[a];
            if ((bits & kBit[a]) == 0) {
                group += coordinate * scale;
                scale *= static_cast<int32_t>(extent[a]);
            }
        }
        return group;
    }
    // The coordinate of element i along the axis of one bit.
    int64_t coordinateOf(int64_t i, int32_t bit) const {
        for (int a = 3; a >= 0; --a) {
            if (kBit[a] == bit) return i % extent[a];
            i /= extent[a];
        }
        return 0;
    }
};

// y = (x - shift) / divisor per group of the bits' axes; mode 0 L1, 1 L2, 2 mean and
// variance, 3 root mean square with epsilon. A divisor that is not positive gives 0.
std::vector<float> normalizeRecordGroups(const std::vector<float>& x, const dnn::DimXYZW& shape,
                                         int32_t bits, int32_t mode, double epsilon) {
    const RecordAxes axes(shape);
    std::map<int64_t, std::vector<int64_t>> groups;
    for (int64_t i = 0; i < static_cast<int64_t>(x.size()); ++i) {
        groups[axes.groupOf(i, bits)].push_back(i);
    }
    std::vector<float> y(x.size());
    for (const auto& entry : groups) {
        const std::vector<int64_t>& members = entry.second;
        const auto n = static_cast<double>(members.size());
        double sum = 0.0, absolute = 0.0, squares = 0.0;
        for (int64_t i : members) {
            sum += x[i];
            absolute += std::fabs(x[i]);
            squares += static_cast<double>(x[i]) * x[i];
        }
        double shift = 0.0, divisor = 0.0;
        if (mode == 0) divisor = absolute;
        if (mode == 1) divisor = std::sqrt(squares);
        if (mode == 2) {
            shift = sum / n;
            double deviations = 0.0;
            for (int64_t i : members) deviations += (x[i] - shift) * (x[i] - shift);
            divisor = std::sqrt(deviations / n);
        }
        if (mode == 3) divisor = std::sqrt(squares / n + epsilon);
        for (int64_t i : members) {
            y[i] = divisor > 0.0 ? static_cast<float>((x[i] - shift) / divisor) : 0.0f;
        }
    }
    return y;
}

}  // namespace

bool FakeAcceleratorModule::rebindAxisOperator(OperatorKind kind, const dnn::DnnHandleRef& handle,
                                               std::vector<dnn::DnnMemoryRef> memories,
                                               const char* what) {
    std::shared_ptr<Handle> h = operatorHandle(handle, kind, what);
    if (!h || !options_.updateAccepts) return false;
    h->memories = std::move(memories);
    return true;
}

bool FakeAcceleratorModule::isNormalizationSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                           const dnn::DnnShapeDescriptor* input,
                                                           int32_t axisBits, int32_t mode) {
    normalizationQueries.push_back({{*output, *input}, axisBits, mode, 0.0f});
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createNormalizationHandleOnHost(dnn::DnnMemoryRef output,
                                                                         dnn::DnnMemoryRef input,
                                                                         int32_t axisBits,
                                                                         int32_t mode) {
    normalizationCreations.push_back({{describe(output, "createNormalizationHandle"),
                                       describe(input, "createNormalizationHandle")},
                                      axisBits,
                                      mode,
                                      0.0f});
    FakeOperatorCall call;
    call.mode = mode;
    call.axisMask = axisBits;
    return makeOperatorHandle(OperatorKind::Normalization, {output, input}, call);
}

bool FakeAcceleratorModule::updateNormalizationHandleOnHost(dnn::DnnHandleRef handle,
                                                            dnn::DnnMemoryRef output,
                                                            dnn::DnnMemoryRef input) {
    return rebindAxisOperator(OperatorKind::Normalization, handle, {output, input},
                              "updateNormalizationHandle");
}

void FakeAcceleratorModule::runNormalizationOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Normalization, "runNormalization");
    if (!h) throw FakeModuleMisuse("runNormalization: no normalization handle");
    const dnn::DimXYZW shape = lockMemory(h->memories[1], "runNormalization")->shape;
    axisOperatorRunShapes.push_back(shape);
    writeMemory(h->memories[0], normalizeRecordGroups(readMemory(h->memories[1]), shape,
                                                      h->call.axisMask, h->call.mode, 0.0));
}

bool FakeAcceleratorModule::isScaleSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                   const dnn::DnnShapeDescriptor* input,
                                                   const dnn::DnnShapeDescriptor* scale,
                                                   int32_t axisMask,
                                                   const dnn::DnnShapeDescriptor* bias) {
    scaleQueries.push_back({{*output, *input, *scale, *bias}, axisMask, 0, 0.0f});
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createScaleHandleOnHost(dnn::DnnMemoryRef output,
                                                                 dnn::DnnMemoryRef input,
                                                                 dnn::DnnMemoryRef scale,
                                                                 int32_t axisMask,
                                                                 dnn::DnnMemoryRef bias) {
    const char* what = "createScaleHandle";
    scaleCreations.push_back({{describe(output, what), describe(input, what), describe(scale, what),
                               describe(bias, what)},
                              axisMask,
                              0,
                              0.0f});
    FakeOperatorCall call;
    call.axisMask = axisMask;
    return makeOperatorHandle(OperatorKind::Scale, {output, input, scale, bias}, call);
}

bool FakeAcceleratorModule::updateScaleHandleOnHost(dnn::DnnHandleRef handle,
                                                    dnn::DnnMemoryRef output,
                                                    dnn::DnnMemoryRef input,
                                                    dnn::DnnMemoryRef scale,
                                                    dnn::DnnMemoryRef bias) {
    return rebindAxisOperator(OperatorKind::Scale, handle, {output, input, scale, bias},
                              "updateScaleHandle");
}

void FakeAcceleratorModule::runScaleOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Scale, "runScale");
    if (!h) throw FakeModuleMisuse("runScale: no scale handle");
    // An empty input memory: in place on the output.
    const dnn::DnnMemoryRef& source = h->memories[1].expired() ? h->memories[0] : h->memories[1];
    const dnn::DimXYZW shape = lockMemory(source, "runScale")->shape;
    axisOperatorRunShapes.push_back(shape);
    const std::vector<float> x = readMemory(source);
    const std::vector<float> scale = readMemory(h->memories[2]);
    const std::vector<float> bias =
        h->memories[3].expired() ? std::vector<float>() : readMemory(h->memories[3]);
    const RecordAxes axes(shape);
    std::vector<float> y(x.size());
    for (int64_t i = 0; i < static_cast<int64_t>(x.size()); ++i) {
        const auto c = static_cast<size_t>(axes.coordinateOf(i, h->call.axisMask));
        if (c >= scale.size() || (!bias.empty() && c >= bias.size())) {
            throw FakeModuleMisuse("runScale: inconsistent memories");
        }
        const double value = static_cast<double>(x[i]) * scale[c] + (bias.empty() ? 0.0 : bias[c]);
        y[i] = static_cast<float>(value);
    }
    writeMemory(h->memories[0], y);
}

dnn::DnnHandleRef FakeAcceleratorModule::createRootMeanSquareNormalizationHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, uint32_t mask, float epsilon) {
    const char* what = "createRootMeanSquareNormalizationHandle";
    rmsCreations.push_back(
        {{describe(output, what), describe(input, what)}, static_cast<int32_t>(mask), 0, epsilon});
    FakeOperatorCall call;
    call.axisMask = static_cast<int32_t>(mask);
    call.epsilon = epsilon;
    return makeOperatorHandle(OperatorKind::RootMeanSquareNormalization, {output, input}, call);
}

bool FakeAcceleratorModule::updateRootMeanSquareNormalizationHandleOnHost(dnn::DnnHandleRef handle,
                                                                          dnn::DnnMemoryRef output,
                                                                          dnn::DnnMemoryRef input) {
    return rebindAxisOperator(OperatorKind::RootMeanSquareNormalization, handle, {output, input},
                              "updateRootMeanSquareNormalizationHandle");
}

void FakeAcceleratorModule::runRootMeanSquareNormalizationOnHost(dnn::DnnHandleRef handle) {
    const char* what = "runRootMeanSquareNormalization";
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::RootMeanSquareNormalization, what);
    if (!h) throw FakeModuleMisuse("runRootMeanSquareNormalization: no handle");
    const dnn::DimXYZW shape = lockMemory(h->memories[1], what)->shape;
    axisOperatorRunShapes.push_back(shape);
    // Bit 0 of the mask is the innermost axis: the record's bits read the same way.
    writeMemory(h->memories[0], normalizeRecordGroups(readMemory(h->memories[1]), shape,
                                                      h->call.axisMask & 15, 3, h->call.epsilon));
}

// ---- LSTM

bool FakeAcceleratorModule::isLstmSupportedOnHost(
    const dnn::DnnShapeDescriptor* y, const dnn::DnnShapeDescriptor* yH,
    const dnn::DnnShapeDescriptor* yC, const dnn::DnnShapeDescriptor* x,
    const dnn::DnnShapeDescriptor* w, const dnn::DnnShapeDescriptor* r,
    const dnn::DnnShapeDescriptor* b, const dnn::DnnShapeDescriptor* sequenceLens,
    const dnn::DnnShapeDescriptor* initialH, const dnn::DnnShapeDescriptor* initialC,
    const dnn::DnnShapeDescriptor* p, uint8_t defaultActivations, int32_t direction,
    int32_t inputForget, int32_t layout, float clip) {
    LstmQuery query;
    for (const dnn::DnnShapeDescriptor* d :
         {y, yH, yC, x, w, r, b, sequenceLens, initialH, initialC, p}) {
        if (!d) throw FakeModuleMisuse("isLstmSupported: no record");
        query.shapes.push_back(*d);
    }
    query.defaultActivations = defaultActivations != 0;
    query.direction = direction;
    query.inputForget = inputForget;
    query.layout = layout;
    query.clip = clip;
    lstmQueries.push_back(query);
    return options_.lstmSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createLstmHandleOnHost(
    dnn::DnnMemoryRef y, dnn::DnnMemoryRef yH, dnn::DnnMemoryRef yC, dnn::DnnMemoryRef x,
    dnn::DnnMemoryRef w, dnn::DnnMemoryRef r, dnn::DnnMemoryRef b, dnn::DnnMemoryRef initialH,
    dnn::DnnMemoryRef initialC, int32_t direction) {
    std::vector<dnn::DnnMemoryRef> memories = {y, yH, yC, x, w, r, b, initialH, initialC};
    LstmCreation creation;
    for (const dnn::DnnMemoryRef& m : memories) creation.empty.push_back(m.expired());
    creation.direction = direction;
    lstmCreations.push_back(creation);
    FakeOperatorCall record;
    record.mode = direction;
    return makeOperatorHandle(OperatorKind::Lstm, std::move(memories), record);
}

bool FakeAcceleratorModule::updateLstmHandleOnHost(dnn::DnnHandleRef handle, dnn::DnnMemoryRef y,
                                                   dnn::DnnMemoryRef yH, dnn::DnnMemoryRef yC,
                                                   dnn::DnnMemoryRef x, dnn::DnnMemoryRef w,
                                                   dnn::DnnMemoryRef r, dnn::DnnMemoryRef b,
                                                   dnn::DnnMemoryRef initialH,
                                                   dnn::DnnMemoryRef initialC) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Lstm, "updateLstmHandle");
    lstmUpdateOffers.push_back(h != nullptr);
    if (!h || !options_.updateAccepts) return false;
    h->memories = {y, yH, yC, x, w, r, b, initialH, initialC};
    return true;
}

void FakeAcceleratorModule::runLstmOnHost(dnn::DnnHandleRef handle) {
    if (!operatorHandle(handle, OperatorKind::Lstm, "runLstm")) {
        throw FakeModuleMisuse("runLstm: no LSTM handle");
    }
}

bool FakeAcceleratorModule::isRandomSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    int32_t distribution) {
    FakeRandomCall call;
    call.distribution = distribution;
    call.output = *output;
    randomQueries.push_back(call);
    return options_.randomDistributions.count(distribution) != 0;
}

dnn::DnnHandleRef FakeAcceleratorModule::randomCreate(FakeRandomCall call,
                                                      dnn::DnnMemoryRef destination) {
    call.output = describe(destination, "createRandomHandle");
    randomCreations.push_back(call);
    dnn::DnnHandleRef made = makeOperatorHandle(OperatorKind::Random, {destination}, {});
    std::shared_ptr<Handle> h = operatorHandle(made, OperatorKind::Random, "createRandomHandle");
    h->random = call;
    h->engine.seed(static_cast<uint32_t>(call.seed));
    return made;
}

dnn::DnnHandleRef FakeAcceleratorModule::createRandomUniformHandleOnHost(
    dnn::DnnMemoryRef destination, float low, float high, int32_t seed) {
    FakeRandomCall call;
    call.distribution = 0;
    call.first = low;
    call.second = high;
    call.seed = seed;
    return randomCreate(call, std::move(destination));
}

dnn::DnnHandleRef FakeAcceleratorModule::createRandomNormalHandleOnHost(
    dnn::DnnMemoryRef destination, float mean, float scale, int32_t seed) {
    FakeRandomCall call;
    call.distribution = 1;
    call.first = mean;
    call.second = scale;
    call.seed = seed;
    return randomCreate(call, std::move(destination));
}

bool FakeAcceleratorModule::updateRandomHandleOnHost(dnn::DnnHandleRef handle,
                                                     dnn::DnnMemoryRef destination) {
    return rebindAxisOperator(OperatorKind::Random, handle, {std::move(destination)},
                              "updateRandomHandle");
}

void FakeAcceleratorModule::runRandomOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Random, "runRandom");
    if (!h) throw FakeModuleMisuse("runRandom: no random handle");
    std::vector<float> values(lockMemory(h->memories[0], "runRandom")->count());
    const double first = h->random.first;
    const double second = h->random.second;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (float& value : values) {
        value = static_cast<float>(h->random.distribution == 0
                                       ? first + (second - first) * uniform(h->engine)
                                       : first + second * normal(h->engine));
    }
    writeMemory(h->memories[0], values);
}

// The counting and failure stubs of the per-operator operations.
#define NODRA_FAKE_STUB(X, group, kind, result, name, params, args, answer) \
    auto FakeAcceleratorModule::name params->result {                       \
        enter(FakeOp::name);                                                \
        return name##OnHost args;                                           \
    }
NODRA_DNN_ACCELERATOR_OPS(NODRA_FAKE_STUB, ~)
#undef NODRA_FAKE_STUB

}  // namespace nodra::test
