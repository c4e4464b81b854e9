/*
 * Keeps a blob's values in accelerator memory and moves them to and from the host. A view combines
 * a buffer, a memory object laid over it and an element offset; views can share buffer and memory,
 * and the names listed on the buffer as owners or referrers decide whether storage may be reused
 * or must be replaced. Operations that fill a view first enter the main state with the new shape,
 * because ensureMemory sizes storage from the current state and getMemoryForWrite refuses other
 * states. Uploads then meet in uploadFrom, downloads in View::copyBetweenCpuAndDnn, and replicas
 * are marked as such only after the copy has succeeded.
 */
#include "core/graph/dnn_view.h"

#include <algorithm>

#include "runtime/nodra_instance.h"
#include "core/graph/cpu_weight_buffer.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::blob {

using util::datatypeByteSize;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

namespace {

// Count and rank take part too, so equal extents with a different rank still call for a new memory
// object.
bool sameDims(const dnn::DimXYZW& a, const dnn::DimXYZW& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w && a.count == b.count &&
           a.rank == b.rank;
}

// Whole elements that fit, so 10 bytes at size 4 hold 2. Dividing the bytes avoids the overflow
// that multiplying an element count could cause, and a type of size 0 holds nothing.
uint64_t capacity(uint64_t bytes, uint32_t elementSize) {
    return elementSize == 0 ? 0 : bytes / elementSize;
}

}  // namespace

// ---------------------------------------------------------------------------------
// DnnMemoryHolder

DnnMemoryHolder::DnnMemoryHolder(std::weak_ptr<dnn::DnnAcceleratorModule> module,
                                 dnn::DnnMemoryRef memory, dnn::DimXYZW dims)
    : module_(std::move(module)), memory_(std::move(memory)), dims_(dims) {}

DnnMemoryHolder::~DnnMemoryHolder() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = module_.lock();
    // The locked pointer keeps the module alive during the call below; if module or memory is
    // already gone, there is nothing to destroy.
    if (!module || memory_.expired()) return;
    try {
        module->destroyMemory(memory_);
    } catch (...) {
        // The module frees its objects with itself; a destructor must not throw.
    }
}

// ---------------------------------------------------------------------------------
// DnnView

DnnView::DnnView(std::weak_ptr<NodraInstance> instance, const std::string& name)
    : View(std::move(instance), name), module_(lockAcceleratorModule(this->instance())) {
    // Both settings are read once here. storageType() depends on the precision flag, so it must be
    // known before the view first enters a state.
    delayedAllocation_ = module_ ? module_->queryOption() : false;
    std::shared_ptr<NodraInstance> owner = this->instance().lock();
    halfPrecision_ = owner ? owner->isAcceleratorFp16() : false;
}

DnnView::DnnView(std::weak_ptr<NodraInstance> instance, const std::string& name, WithoutModule)
    : View(std::move(instance), name) {}

DnnView::~DnnView() = default;

bool DnnView::canEnterState(int32_t, int32_t, const Shape& shape) const {
    return shape.isUnsettled() || shape.elementCount() >= 1;
}

// Uses the type of the current state, so 6 elements take 12 bytes as float16 and 24 as float32.
uint64_t DnnView::getByteSize() const {
    if (state() == VIEW_NONE) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(shape().elementCount(), uint64_t{datatypeByteSize(datatype())},
                               &bytes)) {
        throw util::exceptions::NodraMemoryInsufficient("blob byte size does not fit");
    }
    return bytes;
}

void DnnView::releaseMemory() {
    // The memory object lies over the buffer, so this view lets go of it first. Other views that
    // share either one keep it alive.
    memory_.reset();
    if (buffer_) buffer_->removeView(name());
    buffer_.reset();
    offset_ = 0;
}

// Needs buffer_ to be set already. The offset counts elements from the start of that buffer.
std::shared_ptr<DnnMemoryHolder> DnnView::makeMemory(uint64_t offset, const Shape& shape) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = requireModule(module_);
    const dnn::DimXYZW dims = shape.toDimXYZW();
    dnn::DnnMemoryRef memory = module->createMemory(buffer_->getHandle(), dims, offset);
    try {
        return std::make_shared<DnnMemoryHolder>(module, std::move(memory), dims);
    } catch (...) {
        // When make_shared cannot allocate, the reference has not been moved yet and no holder
        // owns it, so it must be destroyed here or it would stay in the module.
        if (!memory.expired()) module->destroyMemory(memory);
        throw;
    }
}

void DnnView::ensureMemory() {
    try {
        const uint64_t needed = getByteSize();
        // Storage stays if it is large enough and either has one owner or no referrers: a need of
        // 48 bytes keeps a 64-byte buffer, a need of 80 replaces it. Replacing does not carry the
        // old values over, so callers must fill the memory afterwards.
        if (buffer_ && memory_ && buffer_->byteSize() >= needed &&
            (buffer_->ownerCount() == 1 || buffer_->referrerCount() == 0)) {
            // The storage can stay; a memory object of another shape is remade over it.
            if (!sameDims(memory_->dims(), shape().toDimXYZW())) {
                memory_ = makeMemory(offset_, shape());
            }
            return;
        }
        releaseMemory();
        std::shared_ptr<dnn::DnnAcceleratorModule> module = requireModule(module_);
        buffer_ = delayedAllocation_ ? DnnBuffer::createDelayedAllocBuffer(needed, module)
                                     : DnnBuffer::createWithLength(needed, module);
        offset_ = 0;
        memory_ = makeMemory(0, shape());
        // The name is listed only once the memory object exists.
        buffer_->addOwner(name());
    } catch (...) {
        // Without this the view would keep a shape in its state with no usable memory behind it.
        reset();
        throw;
    }
}

void DnnView::referTo(const std::shared_ptr<DnnBuffer>& buffer) {
    // An owner entry left behind would still count in ownerCount, which ensureMemory and
    // getMemoryForWrite use to decide whether to replace storage.
    buffer->removeView(name());
    buffer->addReferrer(name());
}

void DnnView::setShape(int32_t, const Shape& shape) {
    // A readonly view shows another view's buffer. Letting go of it first makes ensureMemory
    // create new storage, so later writes do not reach the source.
    if (state() == VIEW_READONLY) releaseMemory();
    enterMain(storageType(), shape);
    ensureMemory();
}

dnn::DnnMemoryRef DnnView::getMemoryForWrite() {
    if (state() != VIEW_MAIN) {
        throw NodraInternalLogicError("cannot get dnn memory for non main view");
    }
    // With two owners and one referrer the writer moves to new memory and the others keep the old
    // values. With two owners and no referrer, or a single owner, it writes in place and every
    // sharer sees the result.
    if (!buffer_ || !memory_ ||
        (buffer_->ownerCount() > 1 && buffer_->referrerCount() >= 1)) {
        // Copy on write without copying: the writer fills the new memory.
        releaseMemory();
        ensureMemory();
    }
    recordAsWriter(*buffer_);
    return memory_->memory();
}

dnn::DnnMemoryRef DnnView::getMemoryForRead() const {
    if (state() == VIEW_NONE) {
        throw NodraInternalLogicError("cannot get dnn memory for none view");
    }
    // A view that has a state but no memory yields an empty reference instead of an exception.
    if (!memory_) return {};
    return memory_->memory();
}

dnn::DimXYZW DnnView::getMemoryShape() const {
    if (!memory_) return dnn::DimXYZW{0, 0, 0, 0, 0, 0};
    std::shared_ptr<dnn::DnnAcceleratorModule> module = memory_->module().lock();
    if (!module) return dnn::DimXYZW{0, 0, 0, 0, 0, 0};
    return module->getMemoryShape(memory_->memory());
}

int32_t DnnView::queryBufferState() const { return buffer_ ? buffer_->queryState() : 0; }

bool DnnView::fitShape(const Shape& shape) {
    if (state() != VIEW_MAIN || !buffer_) return false;
    if (buffer_->queryState() == 1) return false;
    if (shape.isUnsettled() || shape.isEmpty()) return false;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(shape.elementCount(), uint64_t{datatypeByteSize(datatype())},
                               &bytes)) {
        return false;
    }
    // Only a strictly smaller shape is taken: over a 64-byte buffer 48 bytes succeed, while 64
    // return false and leave the view as it was.
    if (!(bytes < buffer_->byteSize())) return false;
    // The new memory object is made before any member changes, so an exception here leaves the old
    // memory and shape in force.
    std::shared_ptr<DnnMemoryHolder> memory = makeMemory(offset_, shape);
    memory_ = std::move(memory);
    enterMain(datatype(), shape);
    return true;
}

void DnnView::shareBuffer(const std::shared_ptr<Buffer>& buffer, int32_t, const Shape& shape) {
    auto dnnBuffer = std::dynamic_pointer_cast<DnnBuffer>(buffer);
    if (!dnnBuffer) throw NodraInternalLogicError("cannot share buffer with non dnn buffer");
    enterMain(storageType(), shape);
    releaseMemory();  // the previous buffer no longer lists this view
    buffer_ = std::move(dnnBuffer);
    offset_ = 0;
    try {
        memory_ = makeMemory(0, shape);
    } catch (...) {
        reset();
        throw;
    }
    buffer_->addOwner(name());
}

void DnnView::shareView(View& source, const Shape& shape) {
    auto* dnnSource = dynamic_cast<DnnView*>(&source);
    if (dnnSource == nullptr) throw NodraInternalLogicError("cannot share buffer with non dnn view");
    if (!dnnSource->buffer_ || !dnnSource->memory_) {
        throw NodraInternalLogicError("cannot share buffer with non main view");
    }
    // These copies are taken before releaseMemory, which would clear the very same members if the
    // source were this view.
    std::shared_ptr<DnnMemoryHolder> memory = dnnSource->memory_;
    std::shared_ptr<DnnBuffer> buffer = dnnSource->buffer_;
    const uint64_t offset = dnnSource->offset_;
    enterMain(source.datatype(), shape);
    releaseMemory();
    // The source's memory object is shared as it is; no new one is created for the given shape.
    memory_ = std::move(memory);
    buffer_ = std::move(buffer);
    offset_ = offset;
    buffer_->addOwner(name());
}

// Takes one of three routes. An equal shape shares the source's memory object; a different shape
// gets its own memory object over the same buffer; and if the module cannot share the memory, the
// view becomes a main view with a copy. A 2x6 source seen as 3x4 passes the length check with 12
// elements each but cannot take the first route.
void DnnView::createReadonlyView(View& source, const Shape& shape) {
    if (source.shape().elementCount() != shape.elementCount()) {
        throw NodraInternalLogicError("cannot share buffer with different length");
    }
    auto* dnnSource = dynamic_cast<DnnView*>(&source);
    if (dnnSource == nullptr) throw NodraInternalLogicError("cannot share buffer with non dnn view");
    if (!dnnSource->buffer_ || !dnnSource->memory_) {
        throw NodraInternalLogicError("cannot create readonly view from non main view");
    }
    std::shared_ptr<DnnMemoryHolder> sourceMemory = dnnSource->memory_;
    std::shared_ptr<DnnBuffer> sourceBuffer = dnnSource->buffer_;
    const uint64_t sourceOffset = dnnSource->offset_;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = requireModule(module_);

    if (source.shape() == shape) {
        enterReadonly(source.datatype(), shape, source);
        releaseMemory();
        memory_ = std::move(sourceMemory);
        buffer_ = std::move(sourceBuffer);
        offset_ = sourceOffset;
        referTo(buffer_);
        return;
    }
    if (!module->canShareMemory(sourceMemory->memory())) {
        // A MAIN copy in storage of its own.
        const bool wasReadonly = state() == VIEW_READONLY;
        enterMain(source.datatype(), shape);
        if (wasReadonly || (buffer_ && buffer_->queryState() == 1)) releaseMemory();
        ensureMemory();
        module->transferMemory(memory_->memory(), sourceMemory->memory(), 0);
        recordAsWriter(*buffer_);
        return;
    }
    // Copied before enterReadonly replaces it, so that the test below can tell whether the
    // existing memory object still matches.
    const Shape previous = this->shape();
    enterReadonly(source.datatype(), shape, source);
    if (buffer_ == sourceBuffer) {
        // Repeating the same request over the same buffer keeps the memory object; a changed shape
        // or offset remakes it without giving up the buffer.
        if (!(memory_ && previous == shape && offset_ == sourceOffset)) {
            offset_ = sourceOffset;
            memory_ = makeMemory(offset_, shape);
        }
    } else {
        releaseMemory();
        buffer_ = std::move(sourceBuffer);
        offset_ = sourceOffset;
        memory_ = makeMemory(offset_, shape);
    }
    referTo(buffer_);
    module->shareMemory(memory_->memory(), sourceMemory->memory());
}

void DnnView::createReadonlyOffsetView(View& source, const Shape& shape, uint64_t offset) {
    uint64_t end = 0;
    // With 10 source elements, offset 6 and 4 elements end at 10 and fit, while offset 7 ends at
    // 11 and throws. The overflow test stops a huge offset from wrapping to a small end.
    if (__builtin_add_overflow(offset, shape.elementCount(), &end) ||
        source.shape().elementCount() < end) {
        throw NodraInternalLogicError("overflow buffer");
    }
    auto* dnnSource = dynamic_cast<DnnView*>(&source);
    if (dnnSource == nullptr) throw NodraInternalLogicError("cannot share buffer with non dnn view");
    if (!dnnSource->buffer_ || !dnnSource->memory_) {
        throw NodraInternalLogicError("cannot create readonly offset view from non main view");
    }
    std::shared_ptr<DnnMemoryHolder> sourceMemory = dnnSource->memory_;
    std::shared_ptr<DnnBuffer> sourceBuffer = dnnSource->buffer_;
    // Offsets add up over nested views: a source that starts at element 8, viewed from offset 6,
    // gives element 14 of the buffer.
    const uint64_t first = dnnSource->offset_ + offset;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = requireModule(module_);

    if (module->canShareMemoryRange(sourceMemory->memory())) {
        enterReadonly(source.datatype(), shape, source);
        releaseMemory();
        buffer_ = std::move(sourceBuffer);
        offset_ = first;
        memory_ = makeMemory(offset_, shape);
        module->shareMemoryRange(memory_->memory(), sourceMemory->memory());
        referTo(buffer_);
        return;
    }
    const bool wasReadonly = state() == VIEW_READONLY;
    enterMain(source.datatype(), shape);
    if (wasReadonly || (buffer_ && buffer_->queryState() == 1)) releaseMemory();
    ensureMemory();
    // The plain offset is right here, unlike first above, because the source's memory object
    // already begins at the source's own offset.
    module->transferMemory(memory_->memory(), sourceMemory->memory(), offset);
    recordAsWriter(*buffer_);
}

void DnnView::copyInto(View& source, bool direct) {
    try {
        if (direct) {
            // The unchecked cast relies on direct being true only when the call comes from
            // replicateDirect, whose source is a CpuView.
            uploadCpuToDnn(static_cast<CpuView&>(source));
        } else {
            copyBetweenCpuAndDnn(source);
        }
    } catch (...) {
        // After a failed copy the memory may hold no valid values, so the view gives it up instead
        // of showing it.
        reset();
        throw;
    }
}

void DnnView::replicate(View& source) {
    if (dynamic_cast<CpuView*>(&source) == nullptr) {
        throw NodraInternalLogicError("cannot replication with dnn view");
    }
    const Shape shape = source.shape();
    enterMain(storageType(), shape);
    ensureMemory();
    copyInto(source, false);
    // The view is a main view during the upload because getMemoryForWrite demands it, and becomes
    // a replica only when its values match the source.
    enterReplica(storageType(), shape, source);
}

void DnnView::replicateDirect(CpuView& source) {
    const Shape shape = source.shape();
    enterMain(storageType(), shape);
    ensureMemory();
    copyInto(source, true);
    enterReplica(storageType(), shape, source);
}

// Moves the data here and leaves the source empty. Host data is uploaded, a readonly accelerator
// source is copied because its storage belongs to another view, and other accelerator sources hand
// over their memory without a copy.
void DnnView::transfer(View& source) {
    if (dynamic_cast<CpuView*>(&source) != nullptr) {
        enterMain(storageType(), source.shape());
        ensureMemory();
        copyInto(source, false);
    } else {
        auto* dnnSource = dynamic_cast<DnnView*>(&source);
        if (dnnSource == nullptr) throw NodraInternalLogicError("cannot transfer with dnn view");
        if (dnnSource != this) {
            if (!dnnSource->buffer_ || !dnnSource->memory_) {
                throw NodraInternalLogicError("cannot transfer with non main view");
            }
            const bool sourceReadonly = source.state() == VIEW_READONLY;
            std::shared_ptr<DnnMemoryHolder> memory = dnnSource->memory_;
            std::shared_ptr<DnnBuffer> buffer = dnnSource->buffer_;
            const uint64_t offset = dnnSource->offset_;
            enterMain(storageType(), source.shape());
            if (sourceReadonly) {
                // Forces new storage even if the old buffer would fit, since this view may already
                // share the source's buffer and would then copy it onto itself.
                releaseMemory();
                ensureMemory();
                requireModule(module_)->transferMemory(memory_->memory(), memory->memory(), 0);
            } else {
                releaseMemory();
                memory_ = std::move(memory);
                buffer_ = std::move(buffer);
                offset_ = offset;
                buffer_->addOwner(name());
            }
        } else {
            enterMain(storageType(), source.shape());
            if (!buffer_ || !memory_) ensureMemory();
        }
        recordAsWriter(*buffer_);
    }
    // Comes last, so the source gives up its entry only after this view holds the data. A transfer
    // to itself must skip it or the data would be lost.
    if (&source != this) source.reset();
}

void DnnView::reset() {
    clearState();
    releaseMemory();
}

void DnnView::uploadCpuToDnn(CpuView& source) { uploadFrom(source, true); }

void DnnView::uploadFrom(CpuView& cpu, bool direct) {
    const uint64_t n = shape().elementCount();
    // The space on each side is judged by its own element size: 6 elements need 24 bytes as
    // float32 on the host but only 12 in a float16 buffer.
    const uint64_t cpuBytes = cpu.getReadonlyBuffer()
                                  ? cpu.getByteSize()
                                  : (cpu.getBuffer() ? cpu.getBuffer()->byteSize() : 0);
    const uint64_t dnnBytes = buffer_ ? buffer_->byteSize() : 0;
    // The host data is read as a tensor of the CPU view's shape: never more than that.
    if (capacity(cpuBytes, datatypeByteSize(cpu.datatype())) < n ||
        capacity(dnnBytes, datatypeByteSize(storageType())) < n ||
        (cpu.state() != VIEW_NONE && cpu.shape().elementCount() < n)) {
        throw NodraInternalLogicError("insufficient buffer size (DNN <- CPU)");
    }
    // Fetched before the destination is touched, so a failed read leaves the accelerator memory
    // alone. The tensor must outlive the upload, which reads through its pointer.
    std::shared_ptr<core::Tensor> data = cpu.getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<dnn::DnnAcceleratorModule> module =
        requireModule(lockAcceleratorModule(instance()));
    // May replace both memory_ and buffer_ when the storage is shared, so the reference must be
    // taken here and not kept from earlier.
    dnn::DnnMemoryRef memory = getMemoryForWrite();
    if (direct) {
        module->uploadMemoryDirect(memory, data->getDataAs<float>(), n);
    } else {
        module->uploadMemory(memory, data->getDataAs<float>(), n);
    }
    recordAsWriter(*buffer_);
}

std::string DnnView::toString() const {
    std::string text = "DnnView<" + View::toString();
    if (buffer_) text += buffer_->toString();
    return text + ">";
}

// ---------------------------------------------------------------------------------
// Copies between host and accelerator

void View::copyBetweenCpuAndDnn(View& other) {
    // The object called on is the destination and the argument is the source; their dynamic types
    // select download or upload.
    auto* cpuDestination = dynamic_cast<CpuView*>(this);
    auto* dnnSource = dynamic_cast<DnnView*>(&other);
    if (cpuDestination != nullptr && dnnSource != nullptr) {
        CpuView& cpu = *cpuDestination;
        DnnView& dnn = *dnnSource;
        // The download writes float32 values straight into the host block, with no step that could
        // convert them to another type.
        if (cpu.datatype() != util::kDatatypeFloat32) {
            throw NodraInternalLogicError("Cpu buffer type is not supported");
        }
        const uint64_t n = cpu.shape().elementCount();
        const uint64_t dnnBytes = dnn.getBuffer() ? dnn.getBuffer()->byteSize() : 0;
        const uint64_t cpuBytes = cpu.getBuffer() ? cpu.getBuffer()->byteSize() : 0;
        if (capacity(dnnBytes, datatypeByteSize(dnn.datatype())) < n || cpuBytes / 4 < n) {
            throw NodraInternalLogicError("insufficient buffer size (CPU <- DNN)");
        }
        const std::shared_ptr<CpuBuffer>& own = cpu.getOwnBuffer();
        if (!own) throw NodraInternalLogicError("Cpu buffer is empty.");
        std::shared_ptr<dnn::DnnAcceleratorModule> module =
            requireModule(lockAcceleratorModule(dnn.instance()));
        // Module errors reach the caller as logic errors with the original text kept; other
        // exceptions pass unchanged. Either way the CPU view is not recorded as writer.
        try {
            module->downloadMemory(static_cast<float*>(own->getData()), dnn.getMemoryForRead(), n);
        } catch (const NodraDnnError& e) {
            throw NodraInternalLogicError(std::string("cannot read dnn buffer. detail: ") +
                                          e.text());
        }
        cpu.recordAsWriter(*own);
        return;
    }
    auto* dnnDestination = dynamic_cast<DnnView*>(this);
    auto* cpuSource = dynamic_cast<CpuView*>(&other);
    if (dnnDestination != nullptr && cpuSource != nullptr) {
        dnnDestination->uploadFrom(*cpuSource, false);
        return;
    }
    // Reached when both views are on the same side; between accelerator views, transfer shares or
    // copies the memory itself.
    throw NodraInternalLogicError("unsupported transfer view type");
}

}  // namespace nodra::core::blob
