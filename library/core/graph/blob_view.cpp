#include "core/graph/blob_view.h"

#include <atomic>
#include <cstring>
#include <sstream>

#include "core/graph/cpu_weight_buffer.h"
#include "core/graph/dnn_view.h"
#include "runtime/nodra_instance.h"
#include "util/cache_warm.h"
#include "util/concat_message.h"
#include "util/cpu_info.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::blob {

using util::datatypeByteSize;
using util::exceptions::NodraInternalLogicError;

using util::hexAddress;

namespace {

// Element count of a shape for a fit test; an unsettled shape fits nowhere.
bool settledCount(const Shape& shape, uint64_t& count) {
    if (shape.isUnsettled()) return false;
    count = shape.elementCount();
    return true;
}

uint64_t checkedBytes(uint64_t count, uint64_t elementSize) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, elementSize, &bytes)) {
        throw util::exceptions::NodraMemoryInsufficient("blob byte size does not fit");
    }
    return bytes;
}

unsigned char* advance(void* base, uint64_t elements, int32_t datatype) {
    return static_cast<unsigned char*>(base) + checkedBytes(elements, datatypeByteSize(datatype));
}

}  // namespace

std::string viewStateName(int32_t state) {
    switch (state) {
        case VIEW_NONE:
            return "NONE";
        case VIEW_MAIN:
            return "MAIN";
        case VIEW_REPLICA:
            return "REPLICA";
        case VIEW_READONLY:
            return "READONLY";
        default:
            return "";
    }
}

std::shared_ptr<dnn::DnnAcceleratorModule> lockAcceleratorModule(
    const std::weak_ptr<NodraInstance>& instance) {
    std::shared_ptr<NodraInstance> locked = instance.lock();
    if (!locked || !locked->useAccelerator()) return {};
    return locked->getAcceleratorWrapper().lock();
}

// ---------------------------------------------------------------------------------
// View

namespace {

uint64_t nextViewId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

View::View(std::weak_ptr<NodraInstance> instance, const std::string& name)
    : instance_(std::move(instance)), name_(name + "#" + hexAddress(this)), id_(nextViewId()) {}

View::~View() = default;

bool View::canEnterState(int32_t, int32_t, const Shape&) const { return true; }

void View::enter(int32_t state, int32_t datatype, const Shape& shape) {
    if (!canEnterState(state, datatype, shape)) {
        throw NodraInternalLogicError("unsupported view state");
    }
    datatype_ = datatype;
    shape_ = shape;
    state_ = state;
    besideWriterId_ = 0;
}

const std::string& View::sourceNameOf(const View& source) {
    return source.state_ == VIEW_MAIN ? source.name_ : source.source_;
}

uint64_t View::sourceIdOf(const View& source) {
    return source.state_ == VIEW_MAIN ? source.id_ : source.sourceId_;
}

void View::enterMain(int32_t datatype, const Shape& shape) {
    enter(VIEW_MAIN, datatype, shape);
    source_.clear();
    sourceId_ = 0;
}

void View::enterReadonly(int32_t datatype, const Shape& shape) {
    enter(VIEW_READONLY, datatype, shape);
    source_.clear();
    sourceId_ = 0;
}

// The source's name is assigned into source_'s own storage (kept by clearState): a
// view made again over the same source each run copies it without allocating. enter
// changes neither name, so the reference stays valid when the source is this view.
void View::enterReadonly(int32_t datatype, const Shape& shape, const View& source) {
    const std::string& sourceName = sourceNameOf(source);
    const uint64_t sourceId = sourceIdOf(source);
    enter(VIEW_READONLY, datatype, shape);
    source_ = sourceName;
    sourceId_ = sourceId;
}

void View::enterReplica(int32_t datatype, const Shape& shape, const View& source) {
    const std::string& sourceName = sourceNameOf(source);
    const uint64_t sourceId = sourceIdOf(source);
    enter(VIEW_REPLICA, datatype, shape);
    source_ = sourceName;
    sourceId_ = sourceId;
}

void View::clearState() {
    datatype_ = 0;
    // A view given up after its last reader takes a shape again in the next run.
    shape_.clear();
    state_ = VIEW_NONE;
    source_.clear();
    sourceId_ = 0;
    besideWriterId_ = 0;
}

void View::createReadonlyViewOfBlob(View& source) {
    // The source's shape is read in place; a copy only where the source is this view,
    // whose shape the call replaces.
    if (&source == this) {
        const Shape shape = source.shape();
        createReadonlyView(source, shape);
        return;
    }
    createReadonlyView(source, source.shape());
}

void View::promoteToMain() {
    if (state_ != VIEW_REPLICA) {
        throw NodraInternalLogicError("cannot convert main state from any state except replica");
    }
    enterMain(datatype_, shape_);
}

std::string View::toString() const {
    std::ostringstream out;
    out << "id:" << name_ << " state:" << viewStateName(state_);
    if (state_ != VIEW_NONE) {
        out << " shape:";
        Shape::print(out, shape_);
        out << " datatype:" << util::datatypeName(datatype_);
    }
    return out.str();
}

bool View::isCoherent() const {
    switch (state_) {
        case VIEW_MAIN: {
            const Buffer* buffer = getBuffer();
            return buffer != nullptr &&
                   (buffer->lastWriterId() == id_ ||
                    (besideWriterId_ != 0 && buffer->lastWriterId() == besideWriterId_));
        }
        case VIEW_REPLICA:
            return true;
        case VIEW_READONLY: {
            const Buffer* buffer = getBuffer();
            if (buffer == nullptr) return false;
            if (CpuWeightBuffer::of(buffer) != nullptr) return true;
            const uint64_t writer = buffer->lastWriterId();
            return writer == sourceId_ || writer == id_;
        }
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------
// CpuView

CpuView::CpuView(std::weak_ptr<NodraInstance> instance, const std::string& name)
    : View(std::move(instance), name) {}

CpuView::~CpuView() = default;

int32_t CpuView::storageType(int32_t datatype) {
    if (datatype == util::kDatatypeFloat16 && util::CPUInfo::getInstance().NEON_FP16) {
        return datatype;
    }
    return util::kDatatypeFloat32;
}

uint64_t CpuView::getByteSize() const {
    if (state() == VIEW_NONE) return 0;
    return checkedBytes(shape().elementCount(), datatypeByteSize(datatype()));
}

Buffer* CpuView::getBuffer() const {
    if (ownBuffer_) return ownBuffer_.get();
    return readonlyBuffer_.get();
}

void CpuView::invalidateConversions() {
    for (auto& entry : conversions_) entry.second.valid = false;
    tensors_.clear();
}

void CpuView::invalidateConversionsKeeping(int32_t datatype) {
    for (auto& entry : conversions_) entry.second.valid = false;
    for (auto it = tensors_.begin(); it != tensors_.end();) {
        it = it->first == datatype ? std::next(it) : tensors_.erase(it);
    }
}

void CpuView::releaseBuffers() {
    spare_.reset();
    // The view's entries go with the view (entry_, spareTensor_) for its next buffer.
    for (Buffer* buffer : {static_cast<Buffer*>(ownBuffer_.get()), readonlyBuffer_.get()}) {
        if (buffer == nullptr) continue;
        Buffer::ViewEntry entry = buffer->takeView(name());
        if (!entry.empty()) entry_.node = std::move(entry);
    }
    ownBuffer_.reset();
    readonlyBuffer_.reset();
    offset_ = 0;
    conversions_.clear();
    for (auto it = tensors_.begin(); it != tensors_.end(); ++it) {
        if (it->second && it->second.use_count() == 1) {
            spareTensor_.node = tensors_.extract(it);
            break;
        }
    }
    tensors_.clear();
}

void CpuView::installBuffer(std::shared_ptr<CpuBuffer> buffer, bool asOwner, uint64_t offset) {
    releaseBuffers();
    ownBuffer_ = std::move(buffer);
    if (asOwner) {
        ownBuffer_->addOwner(name(), entry_.node);
    } else {
        ownBuffer_->addReferrer(name(), entry_.node);
    }
    offset_ = offset;
}

void CpuView::installReadonlyBuffer(std::shared_ptr<Buffer> buffer, uint64_t offset) {
    releaseBuffers();
    readonlyBuffer_ = std::move(buffer);
    readonlyBuffer_->addReferrer(name(), entry_.node);
    offset_ = offset;
}

void CpuView::ensureBuffer() {
    try {
        const uint64_t needed = getByteSize();
        // A view at an offset inside another blob's buffer (shareBufferAt) held it
        // for one shape and type: any other takes storage of its own.
        const bool renew = !ownBuffer_ || offset_ != 0 || ownBuffer_->byteSize() < needed ||
                           (ownBuffer_->ownerCount() != 1 && ownBuffer_->referrerCount() != 0);
        if (renew) {
            // The spare serves a size up to half its own; a copied view may hold it
            // too, and then it is left to the copy.
            std::shared_ptr<CpuBuffer> buffer = std::move(spare_);
            if (!buffer || buffer.use_count() != 1 || buffer->byteSize() < needed ||
                buffer->byteSize() / 2 > needed) {
                buffer = std::make_shared<CpuBuffer>(needed);
            }
            installBuffer(std::move(buffer), true, 0);
            return;
        }
    } catch (...) {
        reset();
        throw;
    }
    std::shared_ptr<CpuBuffer> keep = ownBuffer_;
    releaseBuffers();
    installBuffer(std::move(keep), true, 0);
}

void CpuView::checkShareable(const Buffer& buffer, int32_t datatype, const Shape& shape) const {
    // A shared buffer must hold the view's data: the writers get tensors over it.
    uint64_t count = 0;
    if (!settledCount(shape, count)) return;
    if (buffer.byteSize() < checkedBytes(count, datatypeByteSize(datatype))) {
        throw NodraInternalLogicError("overflow buffer");
    }
}

void CpuView::setShape(int32_t datatype, const Shape& shape) {
    if (state() == VIEW_READONLY) releaseBuffers();
    enterMain(storageType(datatype), shape);
    ensureBuffer();
}

std::shared_ptr<core::Tensor> CpuView::getTensorForWrite(int32_t datatype) {
    if (state() != VIEW_MAIN) throw NodraInternalLogicError("cannot get data for non main view");
    if (datatype != this->datatype()) {
        enterMain(datatype, shape());
        ensureBuffer();
    }
    if (!ownBuffer_) ensureBuffer();  // a MAIN view always writes its own storage
    if (ownBuffer_->ownerCount() > 1 && ownBuffer_->referrerCount() >= 1) {
        // Copy on write: the writer fills the new buffer, the old contents stay with
        // the other views.
        releaseBuffers();
        ensureBuffer();
    }
    // The tensor handed out last time, when nobody else holds it and it still
    // describes the same storage, shape, type and context, serves again: each run
    // writes most blobs with unchanged shapes, and a new one costs allocations. Its
    // map entry stays while the other tensors go, so the map allocates nothing
    // either (nor rebalances, as taking the node out and back in did).
    invalidateConversionsKeeping(datatype);
    // At an offset inside a buffer whose other data another view wrote
    // (shareBufferAt): that view stays the buffer's writer, this one beside it.
    if (offset_ != 0 && ownBuffer_->lastWriterId() != 0 && ownBuffer_->lastWriterId() != id()) {
        writeBeside(*ownBuffer_);
    } else {
        recordAsWriter(*ownBuffer_);
    }
    void* data = advance(ownBuffer_->getData(), offset_, this->datatype());
    core::KernelContext context = kernelContextOf(instance());
    auto found = tensors_.find(datatype);
    auto reusable = [&](const std::shared_ptr<core::Tensor>& previous) {
        return previous.use_count() == 1 && previous->getMutableData() == data &&
               previous->getData() == data && previous->getDatatype() == datatype &&
               previous->getShape() == shape() && previous->getOwner().sameAs(context);
    };
    if (found != tensors_.end() && reusable(found->second)) return found->second;
    // The tensor the view handed out before its buffers went (resetKeepingStorage).
    if (found == tensors_.end()) {
        if (std::shared_ptr<core::Tensor> spare = takeSpareTensor(datatype, data, context)) {
            return spare;
        }
    }
    auto tensor = std::make_shared<core::Tensor>(data, shape(), datatype, std::move(context));
    if (found == tensors_.end()) return tensors_.emplace(datatype, std::move(tensor)).first->second;
    found->second = std::move(tensor);
    return found->second;
}

void CpuView::warmCaches() const noexcept {
    util::prefetchObject(this);
    shape().warmCaches();
    // The run compares the view's identity with its buffer's last writer.
    util::prefetchObject(ownBuffer_.get());
    if (readonlyBuffer_) util::prefetchBytes(readonlyBuffer_.get(), sizeof(Buffer));
    for (const auto& entry : tensors_) {
        if (!entry.second) continue;
        util::prefetchObject(entry.second.get());
        entry.second->getShape().warmCaches();
    }
}

std::shared_ptr<core::Tensor> CpuView::tensorFor(int32_t datatype, void* data) {
    auto found = tensors_.find(datatype);
    if (found != tensors_.end()) return found->second;
    core::KernelContext context = kernelContextOf(instance());
    if (std::shared_ptr<core::Tensor> spare = takeSpareTensor(datatype, data, context)) {
        return spare;
    }
    auto tensor = std::make_shared<core::Tensor>(data, shape(), datatype, std::move(context));
    tensors_.emplace(datatype, tensor);
    return tensor;
}

std::shared_ptr<core::Tensor> CpuView::takeSpareTensor(int32_t datatype, void* data,
                                                       const core::KernelContext& context) {
    TensorMap::node_type& spare = spareTensor_.node;
    if (spare.empty() || !spare.mapped() || spare.mapped().use_count() != 1) return nullptr;
    // Nobody else can reach it: re-pointing it is the same as making a new one, and
    // its shape storage takes a shape of the rank it had without allocating.
    spare.mapped()->rebind(data, shape(), datatype, context);
    spare.key() = datatype;
    return tensors_.insert(std::move(spare)).position->second;
}

std::shared_ptr<core::Tensor> CpuView::convertInto(int32_t datatype, const void* source) {
    Conversion& entry = conversions_[datatype];
    if (!entry.valid) {
        const uint64_t needed =
            checkedBytes(shape().elementCount(), datatypeByteSize(datatype));
        if (!entry.buffer || entry.buffer->byteSize() < needed) {
            std::shared_ptr<NodraInstance> owner = instance().lock();
            entry.buffer = std::make_shared<CpuBuffer>(
                needed, owner ? owner->getMemoryManager() : nullptr);
        }
        void* target = nullptr;
        try {
            target = entry.buffer->getData();
        } catch (...) {
            // A planner chunk that never got memory must not stay registered.
            entry.buffer.reset();
            throw;
        }
        util::convertDataType(target, needed, datatype, source, getByteSize(), this->datatype(),
                              lockThreadPool(instance()));
        entry.valid = true;
    }
    return tensorFor(datatype, entry.buffer->getData());
}

std::shared_ptr<core::Tensor> CpuView::getTensorForRead(int32_t datatype) {
    if (state() == VIEW_NONE) throw NodraInternalLogicError("cannot get data for none view");
    if (ownBuffer_) {
        void* data = advance(ownBuffer_->getData(), offset_, this->datatype());
        if (datatype == this->datatype()) return tensorFor(datatype, data);
        return convertInto(datatype, data);
    }
    if (auto* weights = CpuWeightBuffer::of(readonlyBuffer_.get())) {
        void* data = advance(const_cast<void*>(weights->getData()), offset_, this->datatype());
        if (datatype == weights->storedType()) return tensorFor(datatype, data);
        return convertInto(datatype, data);
    }
    // In use but without storage: nothing to read.
    throw NodraInternalLogicError("cannot get data for none view");
}

bool CpuView::fitShape(const Shape& shape) {
    if (state() != VIEW_MAIN || !ownBuffer_ || offset_ != 0) return false;
    uint64_t count = 0;
    if (!settledCount(shape, count)) return false;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, uint64_t{datatypeByteSize(datatype())}, &bytes)) {
        return false;
    }
    if (ownBuffer_->byteSize() < bytes) return false;
    enterMain(datatype(), shape);
    // Tensors and conversions handed out so far carry the old shape.
    invalidateConversions();
    return true;
}

void CpuView::reset() {
    clearState();
    releaseBuffers();
}

void CpuView::resetKeepingStorage() {
    // Held by this view alone, as its one owner (a view holding a buffer as referrer
    // is counted among the referrers). The buffer keeps this view's name among its
    // owners, and the view the node of its last written tensor: no other view can
    // reach the spare, and taking it back then allocates neither.
    std::shared_ptr<CpuBuffer> keep;
    TensorMap::node_type tensor;
    if (ownBuffer_ && ownBuffer_.use_count() == 1 && ownBuffer_->ownerCount() == 1 &&
        ownBuffer_->referrerCount() == 0) {
        keep = std::move(ownBuffer_);
        tensor = tensors_.extract(datatype());
    }
    reset();
    spare_ = std::move(keep);
    if (!tensor.empty()) spareTensor_.node = std::move(tensor);
}

void CpuView::invalidateCache() {
    invalidateConversions();
    for (auto& entry : conversions_) {
        if (entry.second.buffer) entry.second.buffer->releaseData();
    }
}

void CpuView::shareBuffer(const std::shared_ptr<Buffer>& buffer, int32_t datatype,
                          const Shape& shape) {
    auto cpu = std::dynamic_pointer_cast<CpuBuffer>(buffer);
    if (!cpu) throw NodraInternalLogicError("cannot share buffer with non cpu buffer");
    const int32_t type = storageType(datatype);
    checkShareable(*cpu, type, shape);
    enterMain(type, shape);
    installBuffer(std::move(cpu), true, 0);
}

void CpuView::shareBufferAt(const std::shared_ptr<CpuBuffer>& buffer, int32_t datatype,
                            const Shape& shape, uint64_t elementOffset) {
    if (!buffer) throw NodraInternalLogicError("cannot share buffer with non cpu buffer");
    const int32_t type = storageType(datatype);
    uint64_t count = 0;
    uint64_t end = 0;
    uint64_t bytes = 0;
    if (!settledCount(shape, count) || __builtin_add_overflow(elementOffset, count, &end) ||
        __builtin_mul_overflow(end, uint64_t{datatypeByteSize(type)}, &bytes) ||
        bytes > buffer->byteSize()) {
        throw NodraInternalLogicError("overflow buffer");
    }
    enterMain(type, shape);
    installBuffer(buffer, true, elementOffset);
}

void CpuView::shareView(View& source, const Shape& shape) {
    if (source.state() != VIEW_MAIN) {
        throw NodraInternalLogicError("cannot share buffer with non main view");
    }
    auto* cpuSource = dynamic_cast<CpuView*>(&source);
    if (cpuSource == nullptr) throw NodraInternalLogicError("cannot share buffer with non cpu view");
    if (!cpuSource->ownBuffer_) {
        throw NodraInternalLogicError("cannot share buffer with non cpu buffer");
    }
    std::shared_ptr<CpuBuffer> buffer = cpuSource->ownBuffer_;
    checkShareable(*buffer, source.datatype(), shape);
    enterMain(source.datatype(), shape);
    installBuffer(std::move(buffer), true, 0);
}

void CpuView::createReadonlyView(View& source, const Shape& shape) {
    if (!source.isInUse()) {
        throw NodraInternalLogicError("cannot create readonly view from non main view");
    }
    if (source.shape().elementCount() != shape.elementCount()) {
        throw NodraInternalLogicError("cannot share buffer with different length");
    }
    auto* cpuSource = dynamic_cast<CpuView*>(&source);
    if (cpuSource == nullptr) {
        throw NodraInternalLogicError("cannot create readonly view with non cpu view");
    }
    std::shared_ptr<CpuBuffer> own = cpuSource->ownBuffer_;
    std::shared_ptr<Buffer> readonly = cpuSource->readonlyBuffer_;
    const uint64_t offset = cpuSource->offset_;
    enterReadonly(source.datatype(), shape, source);
    if (own) {
        installBuffer(std::move(own), false, offset);
    } else if (readonly) {
        installReadonlyBuffer(std::move(readonly), offset);
    } else {
        releaseBuffers();
    }
}

void CpuView::createReadonlyOffsetView(View& source, const Shape& shape, uint64_t offset) {
    if (!source.isInUse()) {
        throw NodraInternalLogicError("cannot create readonly offset view from non main view");
    }
    uint64_t end = 0;
    if (__builtin_add_overflow(offset, shape.elementCount(), &end) ||
        source.shape().elementCount() < end) {
        throw NodraInternalLogicError("overflow buffer");
    }
    auto* cpuSource = dynamic_cast<CpuView*>(&source);
    if (cpuSource == nullptr) {
        throw NodraInternalLogicError("cannot create readonly view with non cpu view");
    }
    std::shared_ptr<CpuBuffer> own = cpuSource->ownBuffer_;
    std::shared_ptr<Buffer> readonly = cpuSource->readonlyBuffer_;
    const uint64_t first = cpuSource->offset_ + offset;
    enterReadonly(source.datatype(), shape, source);
    if (own) {
        installBuffer(std::move(own), false, first);
    } else if (readonly) {
        installReadonlyBuffer(std::move(readonly), first);
    } else {
        releaseBuffers();
    }
}

void CpuView::transfer(View& source) {
    if (!source.isInUse()) throw NodraInternalLogicError("cannot transfer with non main view");
    auto* cpuSource = dynamic_cast<CpuView*>(&source);
    if (cpuSource == nullptr) {
        if (dynamic_cast<DnnView*>(&source) == nullptr) {
            throw NodraInternalLogicError("cannot transfer with cpu view");
        }
        enterMain(util::kDatatypeFloat32, source.shape());
        ensureBuffer();
        try {
            copyBetweenCpuAndDnn(source);
        } catch (...) {
            reset();
            throw;
        }
    } else {
        const bool wasReadonly = source.state() == VIEW_READONLY;
        std::shared_ptr<CpuBuffer> own = cpuSource->ownBuffer_;
        std::shared_ptr<Buffer> readonly = cpuSource->readonlyBuffer_;
        const uint64_t sourceOffset = cpuSource->offset_;
        enterMain(source.datatype(), source.shape());
        if (own && wasReadonly) {
            // The source shows part of someone else's buffer: copy its own elements.
            releaseBuffers();
            ensureBuffer();
            const uint64_t skip = checkedBytes(sourceOffset, datatypeByteSize(datatype()));
            const uint64_t available = own->byteSize() > skip ? own->byteSize() - skip : 0;
            ownBuffer_->copyFromBytes(advance(own->getData(), sourceOffset, datatype()),
                                      std::min(available, getByteSize()));
        } else if (own) {
            if (cpuSource != this) {
                releaseBuffers();
                ownBuffer_ = own;
            }
            ensureBuffer();
            // A buffer shared by several owners and read by others is not taken over;
            // the data then moves into the fresh buffer.
            if (ownBuffer_ != own) ownBuffer_->copyFrom(*own);
        } else {
            releaseBuffers();
            ensureBuffer();
            if (auto* weights = CpuWeightBuffer::of(readonly.get())) {
                const uint64_t skip = checkedBytes(sourceOffset, datatypeByteSize(datatype()));
                const uint64_t total = weights->elementByteSize();
                const uint64_t available = total > skip ? total - skip : 0;
                const void* data = weights->getData();
                ownBuffer_->copyFromBytes(static_cast<const unsigned char*>(data) + skip,
                                          std::min(available, getByteSize()));
            }
        }
        recordAsWriter(*ownBuffer_);
    }
    if (&source != this) source.reset();
}

void CpuView::replicate(View& source) {
    if (!source.isInUse()) {
        throw NodraInternalLogicError("cannot replication with non main view");
    }
    if (dynamic_cast<DnnView*>(&source) == nullptr) {
        throw NodraInternalLogicError("cannot replication with cpu view");
    }
    enterMain(util::kDatatypeFloat32, source.shape());
    ensureBuffer();
    try {
        copyBetweenCpuAndDnn(source);
    } catch (...) {
        reset();
        throw;
    }
    enterReplica(util::kDatatypeFloat32, source.shape(), source);
}

void CpuView::setWeightData(std::shared_ptr<util::protobuf_model::BlobDataSourceView> window,
                            int32_t format, int32_t sourceType, const Shape& shape) {
    const int32_t type = storageType(sourceType);
    const bool keep = type == sourceType;
    const uint64_t count = shape.elementCount();
    auto buffer = std::make_shared<CpuWeightBuffer>(std::move(window), format, sourceType, count,
                                                    keep);
    enterReadonly(type, shape);
    invalidateConversions();
    installReadonlyBuffer(std::move(buffer), 0);
}

void CpuView::setPackedWeights(std::shared_ptr<util::protobuf_model::BlobDataSourceView> window) {
    const Shape current = shape();
    const uint64_t count = current.elementCount();
    auto buffer = std::make_shared<CpuWeightBuffer>(std::move(window), kWeightFormatInPlace,
                                                    util::kDatatypeFloat32, count, true);
    enterReadonly(util::kDatatypeFloat32, current);
    installReadonlyBuffer(std::move(buffer), 0);
}

std::vector<std::shared_ptr<CpuBuffer>> CpuView::allocatedConversions() const {
    std::vector<std::shared_ptr<CpuBuffer>> buffers;
    for (const auto& entry : conversions_) {
        if (entry.second.buffer && entry.second.buffer->isAllocated()) {
            buffers.push_back(entry.second.buffer);
        }
    }
    return buffers;
}

void CpuView::releaseWeightConversions() {
    // An in-place weight buffer holds no converted copy (isInPlace), so the view's
    // conversions are all there is to give up: without any, nothing is to be asked
    // of the buffer (this runs for every constant after its last reader, every run).
    if (conversions_.empty()) return;
    auto* weights = CpuWeightBuffer::of(readonlyBuffer_.get());
    if (weights == nullptr || !weights->isInPlace()) return;
    weights->releaseConverted();
    conversions_.clear();
}

bool CpuView::releaseWeightReadCopies() {
    auto* weights = CpuWeightBuffer::of(readonlyBuffer_.get());
    if (weights == nullptr || !weights->releaseReadCopy()) return false;
    conversions_.clear();
    // They point into the block just freed; the next read makes them anew.
    tensors_.clear();
    return true;
}

std::string CpuView::toString() const {
    std::string text = "CpuView<" + View::toString();
    if (ownBuffer_) text += " buf:" + ownBuffer_->toString();
    if (readonlyBuffer_) text += " buf:" + readonlyBuffer_->toString();
    return text + ">";
}

}  // namespace nodra::core::blob
