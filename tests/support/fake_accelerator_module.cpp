#include "support/fake_accelerator_module.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/exceptions.h"
#include "util/half.h"

namespace nodra::testing {

using Util::Exceptions::NodraInternalLogicError;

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
    // Set for a pooling handle.
    bool pooling = false;
    FakePoolingCall poolingCall{};
    dnn::DnnMemoryRef output;
    dnn::DnnMemoryRef input;
};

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
        Util::convertFloatToHalf(halves.data(), values, count);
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
        Util::convertHalfToFloat(values, halves.data(), count);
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
    enter(FakeOp::CreateHandle);
    auto handle = std::make_shared<Handle>();
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

std::weak_ptr<dnn::_DnnAcceleratorSpec> FakeAcceleratorModule::getDeviceSpec() {
    enter(FakeOp::GetDeviceSpec);
    return spec_;
}

int FakeAcceleratorModule::queryStatus() {
    enter(FakeOp::QueryStatus);
    return static_cast<int>(options_.bufferTypes.size());
}

intptr_t FakeAcceleratorModule::getBufferHandle(int i) {
    enter(FakeOp::GetBufferHandle);
    if (i < 0 || static_cast<size_t>(i) >= options_.bufferTypes.size()) {
        throw NodraInternalLogicError("Unexpected buffer type.");
    }
    return options_.bufferTypes[i].first;
}

intptr_t FakeAcceleratorModule::getMemoryHandle(int i) {
    enter(FakeOp::GetMemoryHandle);
    if (i < 0 || static_cast<size_t>(i) >= options_.bufferTypes.size()) {
        throw NodraInternalLogicError("Unexpected buffer type.");
    }
    return options_.bufferTypes[i].second;
}

bool FakeAcceleratorModule::queryOption() {
    enter(FakeOp::QueryOption);
    return options_.delayedAllocation;
}

dnn::DnnBufferRef FakeAcceleratorModule::createBufferWithShape(dnn::DimXYZW shape) {
    enter(FakeOp::CreateBufferWithShape);
    if (!options_.shapeBuffers) throw NodraInternalLogicError("Unsupported buffer allocation.");
    auto buffer = std::make_shared<Buffer>();
    const size_t elementSize = options_.fp16 ? 2 : 4;
    buffer->bytes.assign(static_cast<size_t>(std::max(shape.count, 0)) * elementSize, 0);
    buffers_[buffer.get()] = buffer;
    return std::shared_ptr<dnn::DnnBufferInterface>(buffer);
}

dnn::DnnBufferRef FakeAcceleratorModule::createBuffer(size_t bytes) {
    enter(FakeOp::CreateBuffer);
    createdBufferSizes_.push_back(bytes);
    auto buffer = std::make_shared<Buffer>();
    buffer->bytes.assign(bytes, 0);
    buffers_[buffer.get()] = buffer;
    return std::shared_ptr<dnn::DnnBufferInterface>(buffer);
}

dnn::DnnBufferRef FakeAcceleratorModule::createDelayedAllocBuffer() {
    enter(FakeOp::CreateDelayedAllocBuffer);
    if (options_.delayedBufferEmpty) return {};
    auto buffer = std::make_shared<Buffer>();
    buffer->delayed = true;
    buffers_[buffer.get()] = buffer;
    return std::shared_ptr<dnn::DnnBufferInterface>(buffer);
}

void FakeAcceleratorModule::destroyBuffer(dnn::DnnBufferRef buffer) {
    enter(FakeOp::DestroyBuffer);
    std::shared_ptr<dnn::DnnBufferInterface> locked = buffer.lock();
    if (!locked) throw NodraInternalLogicError("Buffer is already destroyed.");
    buffers_.erase(locked.get());
}

dnn::DnnMemoryRef FakeAcceleratorModule::createMemory(dnn::DnnBufferRef buffer,
                                                      dnn::DimXYZW shape, size_t offset) {
    enter(FakeOp::CreateMemory);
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
    enter(FakeOp::QueryMemoryHandle);
    return options_.bufferState;
}

void FakeAcceleratorModule::destroyMemory(dnn::DnnMemoryRef memory) {
    enter(FakeOp::DestroyMemory);
    std::shared_ptr<dnn::DnnMemoryInterface> locked = memory.lock();
    if (!locked) throw NodraInternalLogicError("Memory is already destroyed.");
    memories_.erase(locked.get());
}

void FakeAcceleratorModule::loadMemoryFromImage(dnn::DnnMemoryRef memory,
                                                const dnn::GraphicsInteropDescriptor* image) {
    enter(FakeOp::LoadMemoryFromImage);
    if (image == nullptr || image->kind != kFakeImageKind || image->record == nullptr) return;
    const auto* values = static_cast<const std::vector<float>*>(image->record);
    std::shared_ptr<Memory> m = lockMemory(memory, "loadMemoryFromImage");
    store(*m, 0, values->data(), std::min(values->size(), m->count()));
}

void FakeAcceleratorModule::uploadMemory(dnn::DnnMemoryRef memory, const float* source,
                                         size_t count) {
    enter(FakeOp::UploadMemory);
    std::shared_ptr<Memory> m = lockMemory(memory, "uploadMemory");
    if (count > m->count()) throw FakeModuleMisuse("uploadMemory: more values than the memory");
    store(*m, 0, source, count);
}

void FakeAcceleratorModule::dumpMemoryToImage(const dnn::GraphicsInteropDescriptor* image,
                                              dnn::DnnMemoryRef memory) {
    enter(FakeOp::DumpMemoryToImage);
    if (image == nullptr || image->kind != kFakeImageKind || image->record == nullptr) return;
    auto* values = static_cast<std::vector<float>*>(image->record);
    *values = readMemory(memory);
}

void FakeAcceleratorModule::downloadMemory(float* destination, dnn::DnnMemoryRef memory,
                                           size_t count) {
    enter(FakeOp::DownloadMemory);
    std::shared_ptr<Memory> m = lockMemory(memory, "downloadMemory");
    if (count > m->count()) {
        throw FakeModuleMisuse("downloadMemory: more values than the memory");
    }
    load(*m, 0, destination, count);
}

void FakeAcceleratorModule::transferMemory(dnn::DnnMemoryRef destination,
                                           dnn::DnnMemoryRef source, size_t sourceOffset) {
    enter(FakeOp::TransferMemory);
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
    enter(FakeOp::UploadMemoryDirect);
    std::shared_ptr<Memory> m = lockMemory(memory, "uploadMemoryDirect");
    if (count > m->count()) {
        throw FakeModuleMisuse("uploadMemoryDirect: more values than the memory");
    }
    store(*m, 0, source, count);
}

bool FakeAcceleratorModule::canAllocateMemory(dnn::DimXYZW shape, int flag) {
    enter(FakeOp::CanAllocateMemory);
    return options_.canAllocateMemory;
}

dnn::DimXYZW FakeAcceleratorModule::getMemoryShape(dnn::DnnMemoryRef memory) {
    enter(FakeOp::GetMemoryShape);
    return lockMemory(memory, "getMemoryShape")->shape;
}

bool FakeAcceleratorModule::canShareMemory(dnn::DnnMemoryRef memory) {
    enter(FakeOp::CanShareMemory);
    return options_.canShareMemory;
}

void FakeAcceleratorModule::shareMemory(dnn::DnnMemoryRef destination,
                                        dnn::DnnMemoryRef source) {
    enter(FakeOp::ShareMemory);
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
    enter(FakeOp::CanShareMemoryRange);
    return options_.canShareMemoryRange;
}

void FakeAcceleratorModule::shareMemoryRange(dnn::DnnMemoryRef destination,
                                             dnn::DnnMemoryRef source) {
    // The destination was made over the source's buffer at its offset already.
    enter(FakeOp::ShareMemoryRange);
}

uint64_t FakeAcceleratorModule::getMemoryAlignment() {
    enter(FakeOp::GetMemoryAlignment);
    return options_.alignment;
}

bool FakeAcceleratorModule::queryCapability() {
    enter(FakeOp::QueryCapability);
    return options_.capability;
}

void FakeAcceleratorModule::destroyHandle(dnn::DnnHandleRef handle) {
    enter(FakeOp::DestroyHandle);
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    if (!locked) throw NodraInternalLogicError("Handle is already destroyed.");
    handles_.erase(locked.get());
}

void FakeAcceleratorModule::beginCompute() { enter(FakeOp::BeginCompute); }

void FakeAcceleratorModule::endCompute() { enter(FakeOp::EndCompute); }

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

bool FakeAcceleratorModule::isPoolingSupported(const dnn::DnnShapeDescriptor& output,
                                               const dnn::DnnShapeDescriptor& input,
                                               int32_t mode, int32_t kernelH, int32_t kernelW,
                                               const int32_t* padsH, const int32_t* padsW,
                                               int32_t strideH, int32_t strideW,
                                               bool countIncludePad) {
    enter(FakeOp::IsPoolingSupported);
    poolingQueries_.push_back(poolingCall(output.dims, input.dims, mode, kernelH, kernelW, padsH,
                                          padsW, strideH, strideW, countIncludePad));
    return options_.poolingSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createPoolingHandle(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, int32_t mode, int32_t kernelH,
    int32_t kernelW, const int32_t* padsH, const int32_t* padsW, int32_t strideH,
    int32_t strideW, bool countIncludePad) {
    enter(FakeOp::CreatePoolingHandle);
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

bool FakeAcceleratorModule::updatePoolingHandle(dnn::DnnHandleRef handle,
                                                dnn::DnnMemoryRef output,
                                                dnn::DnnMemoryRef input) {
    enter(FakeOp::UpdatePoolingHandle);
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

void FakeAcceleratorModule::runPooling(dnn::DnnHandleRef handle) {
    enter(FakeOp::RunPooling);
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

std::shared_ptr<NodraInstance> makeInstanceWithAccelerator(
    std::shared_ptr<dnn::DnnAcceleratorModule> module, uint32_t threadNum) {
    auto instance = std::make_shared<NodraInstance>(threadNum);
    instance->setAcceleratorWrapper(std::make_shared<DnnAcceleratorWrapper>(std::move(module)));
    return instance;
}

}  // namespace nodra::testing
