#include "core/graph/blob_buffer.h"

#include <cstring>
#include <sstream>

#include "util/aligned_buffer.h"
#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::core::blob {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraMemoryInsufficient;

using util::hexAddress;

namespace {

void appendNames(std::string& text, const char* label, const std::set<std::string>& names) {
    if (names.empty()) return;
    text += label;
    bool first = true;
    for (const std::string& name : names) {
        if (!first) text += ",";
        text += name;
        first = false;
    }
    text += ">";
}

}  // namespace

const std::shared_ptr<dnn::DnnAcceleratorModule>& requireModule(
    const std::shared_ptr<dnn::DnnAcceleratorModule>& module) {
    if (!module) throw NodraInternalLogicError("accelerator module is not available");
    return module;
}

// ---------------------------------------------------------------------------------
// Buffer

Buffer::Buffer(uint64_t byteSize) : byteSize_(byteSize), id_(hexAddress(this)) {}

Buffer::Buffer(uint64_t byteSize, ModelWeights) : Buffer(byteSize) { modelWeights_ = true; }

Buffer::~Buffer() = default;

void Buffer::removeView(const std::string& viewName) {
    owners_.erase(viewName);
    referrers_.erase(viewName);
}

Buffer::ViewEntry Buffer::takeView(const std::string& viewName) {
    ViewEntry entry = owners_.extract(viewName);
    if (entry.empty()) return referrers_.extract(viewName);
    referrers_.erase(viewName);
    return entry;
}

void Buffer::insertInto(std::set<std::string>& names, const std::string& viewName,
                        ViewEntry& kept) {
    if (kept.empty() || kept.value() != viewName) {
        names.insert(viewName);
        return;
    }
    auto placed = names.insert(std::move(kept));
    if (!placed.inserted) kept = std::move(placed.node);
}

std::string Buffer::baseText() const {
    std::string text = util::concatMessage("bytes:", byteSize_, " id:", id_);
    appendNames(text, " owners:<", owners_);
    appendNames(text, " referrers:<", referrers_);
    return text;
}

std::string Buffer::toString() const { return baseText(); }

// ---------------------------------------------------------------------------------
// CpuBuffer

CpuBuffer::CpuBuffer(uint64_t byteSize)
    : Buffer(byteSize), eager_(util::allocateRunBuffer(byteSize)) {}

CpuBuffer::CpuBuffer(uint64_t byteSize, util::MemoryManager<unsigned char>* manager)
    : Buffer(byteSize) {
    if (manager == nullptr) {
        eager_ = util::allocateRunBuffer(byteSize);
    } else {
        chunk_ = manager->createChunk();
    }
}

CpuBuffer::~CpuBuffer() {
    planned_.reset();
}

std::string CpuBuffer::toString() const { return "CpuBuffer<" + baseText() + ">"; }

void* CpuBuffer::getData() {
    if (!chunk_) return eager_.get();
    if (!planned_) planned_ = chunk_->allocate(byteSize());
    return planned_.get();
}

void CpuBuffer::releaseData() { planned_.reset(); }

void CpuBuffer::copyFrom(CpuBuffer& other) {
    const uint64_t length = std::min(byteSize(), other.byteSize());
    if (length == 0) return;
    const void* source = other.getData();
    std::memmove(getData(), source, length);
}

void CpuBuffer::copyFromBytes(const void* source, uint64_t length) {
    length = std::min(length, byteSize());
    if (length == 0) return;
    std::memmove(getData(), source, length);
}

// ---------------------------------------------------------------------------------
// DnnBuffer

DnnBuffer::DnnBuffer(uint64_t byteSize, std::weak_ptr<dnn::DnnAcceleratorModule> module,
                     dnn::DnnBufferRef handle)
    : Buffer(byteSize), module_(std::move(module)), handle_(std::move(handle)) {}

DnnBuffer::~DnnBuffer() {
    if (handle_.expired()) return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = module_.lock();
    if (!module) return;
    try {
        module->destroyBuffer(handle_);
    } catch (...) {
        // A destructor must not throw; the module keeps the object in its list and
        // frees it with itself.
    }
}

std::string DnnBuffer::toString() const { return "DnnBuffer<" + baseText() + ">"; }

int32_t DnnBuffer::queryState() const {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = module_.lock();
    if (!module) return 0;
    return module->queryMemoryHandle(handle_);
}

uint64_t DnnBuffer::roundedLength(uint64_t length, dnn::DnnAcceleratorModule& module) {
    bool fp16 = false;
    if (std::shared_ptr<dnn::_DnnAcceleratorSpec> spec = module.getDeviceSpec().lock()) {
        fp16 = (spec->flags & dnn::kDnnSpecFlagFp16) != 0;
    }
    uint64_t unit = 0;
    if (__builtin_mul_overflow(module.getMemoryAlignment(), uint64_t{fp16 ? 2u : 4u}, &unit)) {
        throw NodraMemoryInsufficient("accelerator buffer length does not fit");
    }
    if (unit <= 1) return length;
    const uint64_t remainder = length % unit;
    if (remainder == 0) return length;
    uint64_t rounded = 0;
    if (__builtin_add_overflow(length, unit - remainder, &rounded)) {
        throw NodraMemoryInsufficient("accelerator buffer length does not fit");
    }
    return rounded;
}

std::shared_ptr<DnnBuffer> DnnBuffer::createWithLength(
    uint64_t length, const std::shared_ptr<dnn::DnnAcceleratorModule>& module) {
    dnn::DnnAcceleratorModule& m = *requireModule(module);
    const uint64_t rounded = roundedLength(length, m);
    return wrap(rounded, module, m.createBuffer(rounded));
}

std::shared_ptr<DnnBuffer> DnnBuffer::createDelayedAllocBuffer(
    uint64_t length, const std::shared_ptr<dnn::DnnAcceleratorModule>& module) {
    dnn::DnnAcceleratorModule& m = *requireModule(module);
    const uint64_t rounded = roundedLength(length, m);
    return wrap(rounded, module, m.createDelayedAllocBuffer());
}

std::shared_ptr<DnnBuffer> DnnBuffer::createWithShape(
    const Shape& shape, const std::shared_ptr<dnn::DnnAcceleratorModule>& module) {
    dnn::DnnAcceleratorModule& m = *requireModule(module);
    const uint64_t count = shape.elementCount();
    return wrap(count, module, m.createBufferWithShape(shape.toDimXYZW()));
}

std::shared_ptr<DnnBuffer> DnnBuffer::wrap(uint64_t byteSize,
                                           const std::shared_ptr<dnn::DnnAcceleratorModule>& module,
                                           dnn::DnnBufferRef handle) {
    try {
        return std::shared_ptr<DnnBuffer>(new DnnBuffer(byteSize, module, handle));
    } catch (...) {
        if (!handle.expired()) module->destroyBuffer(handle);
        throw;
    }
}

}  // namespace nodra::core::blob
