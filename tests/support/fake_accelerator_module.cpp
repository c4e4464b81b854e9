// The fake accelerator module's buffers, memories, transfers and bookkeeping, and the
// stubs of the per-operator operations: each counts the call, raises a fault when one
// is due and hands over to the operation's host body (tests/support/fake/, one file
// per operator group).
#include "support/fake_accelerator_module.h"

#include <algorithm>
#include <cstring>

#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Keeps device buffers as host byte vectors and lets memories view them by element offset. Three
// maps own the buffers, memories and handles, while callers get weak references that expire once
// the matching destroy call erases the entry. Interface operations pass through enter first, which
// counts the call and may throw, so a failing operation leaves the device state untouched.
// Transfers resolve a reference with lockMemory and then use store or load, which convert between
// float and the memory's element size after elements has checked the range. The macro at the end
// gives the per-operator operations the same entry step.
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
    // Needs spec_ to exist already: it copies the option into the flags of the device record.
    setFp16(options_.fp16);
}

FakeAcceleratorModule::~FakeAcceleratorModule() = default;

// Memories fix their element size when they are created, so switching later affects only new ones;
// existing ones keep reading and writing in their old format.
void FakeAcceleratorModule::setFp16(bool fp16) {
    options_.fp16 = fp16;
    // Only the fp16 bit changes; other flags in the record survive.
    spec_->flags =
        fp16 ? (spec_->flags | dnn::kDnnSpecFlagFp16) : (spec_->flags & ~dnn::kDnnSpecFlagFp16);
}

int FakeAcceleratorModule::calls(FakeOp op) const {
    auto found = calls_.find(op);
    // An operation without an entry has not been called since the last reset.
    return found == calls_.end() ? 0 : found->second;
}

void FakeAcceleratorModule::failNext(FakeOp op, std::function<void()> raise, int skip, int times) {
    // Replaces a fault still pending for the same operation, including its remaining skip and
    // times counts.
    faults_[op] = Fault{std::move(raise), skip, times};
}

// Example with skip 1 and times 2: the first call goes through, the second and third throw, the
// fourth goes through again.
void FakeAcceleratorModule::enter(FakeOp op) {
    // Counted before the fault check, so failed calls are included.
    ++calls_[op];
    auto found = faults_.find(op);
    if (found == faults_.end()) return;
    Fault& fault = found->second;
    if (fault.skip > 0) {
        --fault.skip;
        return;
    }
    // Copied because the erase below destroys the stored fault together with its function.
    std::function<void()> raise = fault.raise;
    // The entry is removed before raising, since control does not come back here after a throw.
    if (--fault.times <= 0) faults_.erase(found);
    raise();
    // A callback that returns normally would let the operation look successful, so that is
    // reported as misuse.
    throw FakeModuleMisuse("injected fault did not throw");
}

// Turns a caller's weak reference into the module's own record. The returned pointer keeps that
// record alive for the rest of the operation; what names the operation in the error text.
std::shared_ptr<FakeAcceleratorModule::Memory> FakeAcceleratorModule::lockMemory(
    const dnn::DnnMemoryRef& memory, const char* what) const {
    std::shared_ptr<dnn::DnnMemoryInterface> locked = memory.lock();
    if (!locked) throw FakeModuleMisuse(std::string(what) + ": memory expired or empty");
    // The lookup by address tells this module's memories from live ones belonging to another
    // module.
    auto found = memories_.find(locked.get());
    if (found == memories_.end()) {
        throw FakeModuleMisuse(std::string(what) + ": memory of another module");
    }
    return found->second;
}

uint8_t* FakeAcceleratorModule::elements(const Memory& memory, size_t first, size_t count) const {
    // A memory does not keep its buffer alive, so use after destroyBuffer shows up here.
    std::shared_ptr<Buffer> buffer = memory.buffer.lock();
    if (!buffer) throw FakeModuleMisuse("memory used after its buffer was destroyed");
    // Offsets count elements, not bytes: offset 2 and first 1 with 4-byte elements begin at byte
    // 12.
    const size_t begin = (memory.offset + first) * memory.elementSize;
    const size_t bytes = count * memory.elementSize;
    // Compares against the bytes left instead of adding begin and bytes, a sum that could wrap. In
    // a 16-byte buffer with begin at 12, one float fits and two throw.
    if (begin > buffer->bytes.size() || bytes > buffer->bytes.size() - begin) {
        throw FakeModuleMisuse("memory access past the end of its buffer");
    }
    return buffer->bytes.data() + begin;
}

void FakeAcceleratorModule::store(const Memory& memory, size_t first, const float* values,
                                  size_t count) {
    // The range is checked before the early return, so even an empty store needs a live buffer and
    // a valid start.
    uint8_t* target = elements(memory, first, count);
    if (count == 0) return;
    // Half-precision memories hold rounded values: 0.1 reads back as about 0.09998, so tests on
    // them need a tolerance.
    if (memory.elementSize == 2) {
        std::vector<uint16_t> halves(count);
        util::convertFloatToHalf(halves.data(), values, count);
        std::memcpy(target, halves.data(), count * 2);
    } else {
        std::memcpy(target, values, count * 4);
    }
}

// The mirror of store, with the same check ahead of the empty case; values always leave as
// float32.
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
    // The bytes held at this moment: a delayed buffer starts at 0 and grows as memories are
    // created over it.
    return found->second->bytes.size();
}

// Does not pass through enter, so inspecting a memory neither changes the call counts nor uses up
// a fault.
std::vector<float> FakeAcceleratorModule::readMemory(const dnn::DnnMemoryRef& memory) const {
    std::shared_ptr<Memory> m = lockMemory(memory, "readMemory");
    std::vector<float> values(m->count());
    load(*m, 0, values.data(), values.size());
    return values;
}

void FakeAcceleratorModule::writeMemory(const dnn::DnnMemoryRef& memory,
                                        const std::vector<float>& values) {
    std::shared_ptr<Memory> m = lockMemory(memory, "writeMemory");
    // Lengths may differ: six values into a memory of four store the first four, and two values
    // leave its last two elements as they were.
    store(*m, 0, values.data(), std::min(values.size(), m->count()));
}

bool FakeAcceleratorModule::sameStorage(const dnn::DnnMemoryRef& a,
                                        const dnn::DnnMemoryRef& b) const {
    std::shared_ptr<Memory> ma = lockMemory(a, "sameStorage");
    std::shared_ptr<Memory> mb = lockMemory(b, "sameStorage");
    // Shape and element size are not compared, so views of different length that start at the same
    // element match.
    return ma->buffer.lock() == mb->buffer.lock() && ma->offset == mb->offset;
}

dnn::DnnHandleRef FakeAcceleratorModule::createHandle() {
    enter(FakeOp::createHandle);
    auto handle = std::make_shared<Handle>();
    // The module's map is the owner; the handle lives until destroyHandle erases it or the module
    // goes away.
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

std::weak_ptr<dnn::_DnnAcceleratorSpec> FakeAcceleratorModule::getDeviceSpec() {
    enter(FakeOp::getDeviceSpec);
    return spec_;
}

int FakeAcceleratorModule::queryStatus() {
    enter(FakeOp::queryStatus);
    // The number of configured types, which is also the bound for the index of the two queries
    // below.
    return static_cast<int>(options_.bufferTypes.size());
}

intptr_t FakeAcceleratorModule::getBufferHandle(int i) {
    enter(FakeOp::getBufferHandle);
    if (i < 0 || static_cast<size_t>(i) >= options_.bufferTypes.size()) {
        // Raises the engine's own error type instead of FakeModuleMisuse, as do the other refusals
        // that engine code is meant to meet.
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
    // The count is in elements, so 10 elements take 20 bytes with fp16 and 40 without. A negative
    // count is treated as 0.
    buffer->bytes.assign(static_cast<size_t>(std::max(shape.count, 0)) * elementSize, 0);
    buffers_[buffer.get()] = buffer;
    return std::shared_ptr<dnn::DnnBufferInterface>(buffer);
}

dnn::DnnBufferRef FakeAcceleratorModule::createBuffer(size_t bytes) {
    enter(FakeOp::createBuffer);
    // Noted as soon as the call gets past enter; a call stopped by an injected fault leaves no
    // entry.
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
    // Starts with no bytes; this mark is what allows createMemory to enlarge it.
    buffer->delayed = true;
    buffers_[buffer.get()] = buffer;
    return std::shared_ptr<dnn::DnnBufferInterface>(buffer);
}

void FakeAcceleratorModule::destroyBuffer(dnn::DnnBufferRef buffer) {
    enter(FakeOp::destroyBuffer);
    std::shared_ptr<dnn::DnnBufferInterface> locked = buffer.lock();
    if (!locked) throw NodraInternalLogicError("Buffer is already destroyed.");
    // Drops the owning reference. Memories over this buffer stay registered, but their next
    // element access throws.
    buffers_.erase(locked.get());
}

// Registers a view of shape elements starting offset elements into the buffer, without copying or
// clearing any data.
dnn::DnnMemoryRef FakeAcceleratorModule::createMemory(dnn::DnnBufferRef buffer, dnn::DimXYZW shape,
                                                      size_t offset) {
    enter(FakeOp::createMemory);
    // Recorded ahead of the checks, so requests that are then rejected appear in the list as well.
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
    // Measured from the start of the buffer: offset 4 plus 6 elements at 2 bytes each need 20
    // bytes.
    const size_t needed = (offset + memory->count()) * memory->elementSize;
    if (found->second->delayed && found->second->bytes.size() < needed) {
        // Growing may move the bytes, which earlier memories tolerate because elements works out
        // its pointer anew on each access. New bytes are zero and old contents stay.
        found->second->bytes.resize(needed, 0);
    }
    // An exact fit passes. A buffer that is not delayed never grows, so a larger request fails
    // here.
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
    // Only the view goes; the buffer and its contents remain until destroyBuffer.
    memories_.erase(locked.get());
}

void FakeAcceleratorModule::loadMemoryFromImage(dnn::DnnMemoryRef memory,
                                                const dnn::GraphicsInteropDescriptor* image) {
    enter(FakeOp::loadMemoryFromImage);
    // A descriptor of another kind is ignored without an error, though the call has been counted.
    // The kind must be checked before the cast below, since record carries no type of its own.
    if (image == nullptr || image->kind != kFakeImageKind || image->record == nullptr) return;
    const auto* values = static_cast<const std::vector<float>*>(image->record);
    std::shared_ptr<Memory> m = lockMemory(memory, "loadMemoryFromImage");
    // Clips to the shorter side, unlike uploadMemory, which rejects surplus values.
    store(*m, 0, values->data(), std::min(values->size(), m->count()));
}

void FakeAcceleratorModule::uploadMemory(dnn::DnnMemoryRef memory, const float* source,
                                         size_t count) {
    enter(FakeOp::uploadMemory);
    std::shared_ptr<Memory> m = lockMemory(memory, "uploadMemory");
    // Fewer values than the memory holds are fine: they fill its front and the rest keeps its
    // contents.
    if (count > m->count()) throw FakeModuleMisuse("uploadMemory: more values than the memory");
    store(*m, 0, source, count);
}

void FakeAcceleratorModule::dumpMemoryToImage(const dnn::GraphicsInteropDescriptor* image,
                                              dnn::DnnMemoryRef memory) {
    enter(FakeOp::dumpMemoryToImage);
    if (image == nullptr || image->kind != kFakeImageKind || image->record == nullptr) return;
    // The caller's vector is replaced as a whole and ends up with the memory's element count,
    // whatever its size was.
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

void FakeAcceleratorModule::transferMemory(dnn::DnnMemoryRef destination, dnn::DnnMemoryRef source,
                                           size_t sourceOffset) {
    enter(FakeOp::transferMemory);
    std::shared_ptr<Memory> dst = lockMemory(destination, "transferMemory");
    std::shared_ptr<Memory> src = lockMemory(source, "transferMemory");
    // The destination decides how much is copied; sourceOffset counts elements of the source
    // memory.
    const size_t count = dst->count();
    // With 10 source elements and 4 in the destination, offsets 0 to 6 pass and 7 throws. The
    // first test keeps the subtraction from wrapping.
    if (sourceOffset > src->count() || count > src->count() - sourceOffset) {
        throw FakeModuleMisuse("transferMemory: source range past the source memory");
    }
    // Passing through a float vector allows overlapping ranges and memories of different element
    // size.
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

void FakeAcceleratorModule::shareMemory(dnn::DnnMemoryRef destination, dnn::DnnMemoryRef source) {
    enter(FakeOp::shareMemory);
    // With sharing switched off the call is counted and changes nothing; the references are not
    // even checked.
    if (!options_.canShareMemory) return;
    std::shared_ptr<Memory> dst = lockMemory(destination, "shareMemory");
    std::shared_ptr<Memory> src = lockMemory(source, "shareMemory");
    if (dst->count() > src->count()) {
        throw FakeModuleMisuse("shareMemory: destination larger than the source");
    }
    // Points the destination at the source's storage while keeping its own shape. Its former
    // buffer is not released and still needs its own destroyBuffer.
    dst->buffer = src->buffer;
    dst->offset = src->offset;
    // Must follow the buffer, because the shared bytes are encoded in the source's element size.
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

// Stricter than operatorHandle: an expired reference throws instead of giving null. It does not
// look at the kind of handle, so callers must check that themselves.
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

// Begin and end are only counted; their pairing is not checked, so a test compares the two counts
// itself.
void FakeAcceleratorModule::beginCompute() { enter(FakeOp::beginCompute); }

void FakeAcceleratorModule::endCompute() { enter(FakeOp::endCompute); }

// The counting and failure stubs of the per-operator operations.
#define NODRA_FAKE_STUB(X, group, kind, result, name, params, args, answer) \
    auto FakeAcceleratorModule::name params->result {                       \
        enter(FakeOp::name);                                                \
        return name##OnHost args;                                           \
    }
// Expands to one method per listed operation. When enter throws, the OnHost body does not run, so
// a failed query or creation is counted but not recorded. An operation added to the list also
// needs an OnHost body, or the program does not link.
NODRA_DNN_ACCELERATOR_OPS(NODRA_FAKE_STUB, ~)
#undef NODRA_FAKE_STUB

}  // namespace nodra::test
