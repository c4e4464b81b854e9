/*
 * Keeps the host, accelerator and sequence views of a graph value in step while layers read,
 * write, share and reset it. A write moves the data to the side being written, raises version_ and
 * sets replicaVersion_ to -1; a read on the other side copies the data over when the two numbers
 * differ and then makes them equal. Sharing calls point a view at another blob's buffer and drop
 * or invalidate what the blob held before. After its data is set, finishUpdate() checks that the
 * view states fit together and marks the blob computed, which hasStaticData() and isRemoved() rely
 * on later.
 */
#include "core/graph/blob.h"

#include <atomic>
#include <limits>

#include "runtime/nodra_instance.h"
#include "util/cache_warm.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

using blob::VIEW_MAIN;
using blob::VIEW_NONE;
using blob::VIEW_READONLY;
using blob::VIEW_REPLICA;
using util::exceptions::NodraDataHidden;
using util::exceptions::NodraInternalLogicError;

namespace {

// Blobs of several graphs may change shape on several threads at once.
uint64_t nextShapeStamp() {
    // Relaxed order is enough because the stamps need only be distinct; no other data is published
    // through the counter. The first stamp handed out is 1.
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// cpuView_ is declared before instance_, so it takes its copy of the weak pointer before the
// parameter is moved from.
Blob::Blob(const std::string& name, std::weak_ptr<NodraInstance> instance)
    : cpuView_(instance, name + "_cpu"),
      shapeStamp_(nextShapeStamp()),
      instance_(std::move(instance)),
      name_(name) {
    // The accelerator view takes the module the instance has now.
    if (blob::lockAcceleratorModule(instance_)) {
        dnnView_ = std::make_unique<blob::DnnView>(instance_, name_ + "_dnn");
    }
}

// An accelerator or sequence view that the other blob never made stays unmade here, so its state
// still reads as VIEW_NONE.
Blob::Blob(Blob&& other)
    : cpuView_(other.cpuView_),
      dnnView_(other.dnnView_ ? std::make_unique<blob::DnnView>(*other.dnnView_) : nullptr),
      seqView_(other.seqView_ ? std::make_unique<blob::SequenceView>(*other.seqView_) : nullptr),
      shape_(std::move(other.shape_)),
      shapeStamp_(other.shapeStamp_),
      datatype_(other.datatype_),
      aliasSource_(std::move(other.aliasSource_)),
      containingSequences_(std::move(other.containingSequences_)),
      instance_(std::move(other.instance_)),
      replicaVersion_(other.replicaVersion_),
      version_(other.version_),
      constant_(other.constant_),
      computed_(other.computed_),
      readOnCpu_(other.readOnCpu_),
      readOnDnn_(other.readOnDnn_),
      flags_(std::move(other.flags_)),
      name_(other.name_) {
    // What is left of the other's shape is not the shape its stamp stood for.
    other.shapeStamp_ = nextShapeStamp();
}

// Elements record the names of the sequences that hold them, so a sequence that owns its list
// takes its name out of them before it goes. A read-only sequence view added no names and has none
// to remove.
Blob::~Blob() {
    if (seqState() == VIEW_MAIN) leaveSequences();
}

blob::DnnView& Blob::dnnView() const {
    if (!dnnView_) {
        // Reached when the constructor found no accelerator module. The tag picks the constructor
        // for a view without one.
        dnnView_ = std::make_unique<blob::DnnView>(instance_, name_ + "_dnn",
                                                   blob::DnnView::WithoutModule{});
    }
    return *dnnView_;
}

blob::SequenceView& Blob::seqView() const {
    if (!seqView_) seqView_ = std::make_unique<blob::SequenceView>(instance_, name_ + "_sq");
    return *seqView_;
}

void Blob::fail(const std::string& message) const {
    throw NodraInternalLogicError("Blob(" + name_ + "): " + message);
}

void Blob::hidden() const { throw NodraDataHidden("Blob(" + name_ + "): blob is sequence"); }

// The sum is taken in 64 bits so that it cannot overflow: 2147483647 gives 2147483648, which is
// out of range and becomes 1. The result is never negative, so a replicaVersion_ of -1 cannot
// match a version made here and always means that no copy is up to date.
int32_t Blob::nextVersion(int32_t version) {
    const int64_t next = int64_t{version} + 1;
    if (next < 0 || next > std::numeric_limits<int32_t>::max()) return 1;
    return static_cast<int32_t>(next);
}

// Reads the element list from the sequence view, so it has to run before that view is reset. An
// element listed twice is harmless, as the second erase finds nothing.
void Blob::leaveSequences() {
    for (const std::shared_ptr<Blob>& element : seqView().getBlobs()) {
        if (element) element->containingSequences_.erase(name_);
    }
}

// ---------------------------------------------------------------------------------
// Attributes

bool Blob::isBool() const { return datatype_ == 9; }

bool Blob::isFloatingPoint() const {
    return datatype_ == 1 || datatype_ == 10 || datatype_ == 11 || datatype_ == 16;
}

bool Blob::isInteger() const {
    return (datatype_ >= 2 && datatype_ <= 7) || datatype_ == 12 || datatype_ == 13;
}

const Shape& Blob::getShape() const {
    if (isSequence()) throw NodraDataHidden("blob is sequence");
    return shape_;
}

bool Blob::isEmpty() const { return getShape().isEmpty(); }

// A sequence is unsettled while it has no list of element shapes at all; a list of length zero
// counts as settled.
bool Blob::isUnsettled() const {
    if (isSequence()) return seqView().getElementShapes() == nullptr;
    return shape_.isUnsettled();
}

dnn::DnnShapeDescriptor Blob::getSettledDims() const {
    const Shape& shape = getShape();
    if (shape.isUnsettled()) throw NodraInternalLogicError("shape is unsettled");
    return dimsOf(shape);
}

dnn::DnnShapeDescriptor Blob::dimsOf(const Shape& shape) {
    return dnn::DnnShapeDescriptor{0, shape.toDimXYZW()};
}

// A sequence counts as allocated when each element is; one without elements therefore returns
// true, and a null element makes it false.
bool Blob::isAllocated() const {
    if (isSequence()) {
        for (const std::shared_ptr<Blob>& element : seqView().getBlobs()) {
            if (!element || !element->isAllocated()) return false;
        }
        return true;
    }
    return cpuView_.state() != VIEW_NONE || dnnState() != VIEW_NONE;
}

// Tells whether the values can be read without running the writer again: the blob must be constant
// or computed, and some view must hold data. Once the instance is gone the answer is false,
// whatever the views say.
bool Blob::hasStaticData() const {
    if (instance_.expired()) return false;
    if (seqState() != VIEW_NONE) {
        for (const std::shared_ptr<Blob>& element : seqView().getBlobs()) {
            if (!element || !element->hasStaticData()) return false;
        }
        return true;
    }
    if (!constant_ && !computed_) return false;
    if (cpuView_.state() != VIEW_NONE || dnnState() != VIEW_NONE) return true;
    // A tensor of no element holds all its values without storage.
    return !shape_.isUnsettled() && shape_.isEmpty();
}

// True for a blob that was computed but whose data has since gone. For example, after reset() a
// computed blob of shape [2, 3] has no view left and counts as removed, while one of shape [0, 3]
// does not, since it needs no storage. A view that is no longer coherent with its buffer counts as
// removed in both cases. A sequence is removed as soon as one element is.
bool Blob::isRemoved() const {
    if (isSequence()) {
        for (const std::shared_ptr<Blob>& element : seqView().getBlobs()) {
            if (element && element->isRemoved()) return true;
        }
        return false;
    }
    const bool stale = (cpuView_.state() != VIEW_NONE && !cpuView_.isCoherent()) ||
                       (dnnState() != VIEW_NONE && !dnnView().isCoherent());
    const bool settledEmpty = !shape_.isUnsettled() && shape_.isEmpty();
    return computed_ && (stale || !(settledEmpty || hasStaticData()));
}

std::set<std::string> Blob::getReferrerBlobNames() const {
    std::set<std::string> names;
    auto collect = [&names](const blob::Buffer* buffer) {
        if (buffer == nullptr) return;
        for (const std::string& view : buffer->referrers()) {
            // View names are the blob name plus a suffix such as "_cpu" or "_dnn". Cutting at the
            // last underscore keeps those inside the blob name: "conv_1_cpu" gives "conv_1".
            const size_t cut = view.rfind('_');
            names.insert(cut == std::string::npos ? view : view.substr(0, cut));
        }
    };
    if (cpuView_.state() != VIEW_NONE) collect(cpuView_.getBuffer());
    if (dnnState() != VIEW_NONE) collect(dnnView().getBuffer());
    names.insert(containingSequences_.begin(), containingSequences_.end());
    // The blob's own views may be among the referrers, and a blob is not its own referrer.
    names.erase(name_);
    return names;
}

// Compares buffers on the same side only, and only where both blobs hold them as main views. A
// read-only view of the same buffer gives false.
bool Blob::sharesMainBuffer(const Blob& a, const Blob& b) {
    if (a.cpuView_.state() == VIEW_MAIN && b.cpuView_.state() == VIEW_MAIN) {
        const blob::Buffer* x = a.cpuView_.getBuffer();
        const blob::Buffer* y = b.cpuView_.getBuffer();
        if (x != nullptr && y != nullptr && x->id() == y->id()) return true;
    }
    if (a.dnnState() == VIEW_MAIN && b.dnnState() == VIEW_MAIN) {
        const blob::Buffer* x = a.dnnView().getBuffer();
        const blob::Buffer* y = b.dnnView().getBuffer();
        if (x != nullptr && y != nullptr && x->id() == y->id()) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------
// Shape and reset

void Blob::setShape(const Shape& shape) {
    if (isSequence()) fail("blob is sequence.");
    // A new shape makes the old values meaningless, so the constant and computed marks, the alias
    // name and the replica version all go. A view is reset only when it cannot fit the new shape.
    // An equal shape skips all this and keeps data, marks and stamp.
    if (shape != shape_) {
        if (dnnView_ && !dnnView_->fitShape(shape)) dnnView_->reset();
        if (!cpuView_.fitShape(shape)) cpuView_.reset();
        constant_ = false;
        replicaVersion_ = -1;
        aliasSource_.clear();
        computed_ = false;
        replaceShape(shape);
        return;
    }
    shape_ = shape;
}

void Blob::replaceShape(const Shape& shape) {
    shape_ = shape;
    shapeStamp_ = nextShapeStamp();
}

void Blob::clearShape(const Shape& shape) {
    if (!shape.isEmpty()) fail("Non empty shapes was passed.");
    if (isSequence()) fail("blob is sequence");
    // The explicit reset drops the data even when the shape equals the current one, a case in
    // which setShape() would leave the views alone.
    reset();
    setShape(shape);
    resetDnnView();
    cpuView_.reset();
}

// A sequence loses its whole view and keeps shape_ as it was. A tensor gets a default Shape with a
// new stamp, while its views are not touched.
void Blob::unsettleShape() {
    if (isSequence()) {
        if (seqState() == VIEW_MAIN) leaveSequences();
        resetSeqView();
        return;
    }
    replaceShape(Shape());
}

// With keepReplicas, a view in replica state survives for reuse. Its contents no longer match
// anything, so the callers that pass true also set replicaVersion_ to -1, which forces a fresh
// copy before the next read.
void Blob::resetViews(bool keepReplicas) {
    if (seqState() == VIEW_MAIN) {
        leaveSequences();
        resetSeqView();
    } else if (seqState() == VIEW_READONLY) {
        resetSeqView();
    }
    if (!(keepReplicas && dnnState() == VIEW_REPLICA)) resetDnnView();
    if (!(keepReplicas && cpuView_.state() == VIEW_REPLICA)) cpuView_.reset();
}

// Shape, type, version_ and computed_ stay as they are. A computed_ left true with no data behind
// it is what lets isRemoved() notice that the values were dropped.
void Blob::reset() {
    resetViews(false);
    constant_ = false;
    replicaVersion_ = -1;
    aliasSource_.clear();
}

void Blob::resetKeepingStorage() {
    // Only a tensor whose host view is the main one has a buffer worth keeping; any other state
    // gets the full reset.
    if (seqState() != VIEW_NONE || cpuView_.state() != VIEW_MAIN) {
        reset();
        return;
    }
    resetDnnView();
    cpuView_.resetKeepingStorage();
    constant_ = false;
    replicaVersion_ = -1;
    aliasSource_.clear();
}

void Blob::invalidateCache() {
    cpuView_.invalidateCache();
    if (dnnView_) dnnView_->invalidateCache();
    if (seqView_) seqView_->invalidateCache();
}

void Blob::releaseWeightCopies() {
    if (cpuView_.state() != VIEW_NONE) cpuView_.releaseWeightConversions();
}

bool Blob::releaseCopiesForOwnForm() {
    // Readers are a set of layer names, so one layer that reads the blob through two inputs counts
    // once. Zero or one reader passes the test.
    if (flags_.readers.size() > 1 || cpuView_.state() != VIEW_READONLY) return false;
    return cpuView_.releaseWeightReadCopies();
}

void Blob::dropReadonlyViews() {
    // A blob that holds its own tensor data returns here untouched. Sequences are dropped whether
    // their view is main or read-only.
    if (!(isSequence() || cpuView_.state() == VIEW_READONLY || dnnState() == VIEW_READONLY)) {
        return;
    }
    resetViews(true);
    constant_ = false;
    replicaVersion_ = -1;
}

// ---------------------------------------------------------------------------------
// Data access

std::shared_ptr<core::ConstTensor> Blob::getTensorForRead(int32_t datatype) {
    if (seqState() != VIEW_NONE) hidden();
    // A tensor of no element has no storage: a tensor without data describes it.
    if (shape_.isEmpty()) {
        return std::make_shared<core::ConstTensor>(nullptr, shape_, datatype,
                                                   kernelContextOf(instance_));
    }
    // Copies only when the accelerator holds the data and the host copy is missing or old. After
    // an accelerator write that makes version_ 3, replicaVersion_ is -1, so the first host read
    // copies and sets it to 3. A second read finds 3 and 3 and skips the copy, until the next
    // write makes version_ 4.
    if (dnnInUse() && (cpuView_.state() != VIEW_REPLICA || replicaVersion_ != version_)) {
        cpuView_.replicate(dnnView());
        replicaVersion_ = version_;
    }
    // Stays set until finishUpdate() clears it. Reads of an empty tensor return earlier and are
    // not recorded.
    readOnCpu_ = true;
    return cpuView_.getTensorForRead(datatype);
}

std::shared_ptr<core::Tensor> Blob::getTensorForWrite(int32_t datatype) {
    if (constant_) fail("Cannot update const blob.");
    if (seqState() != VIEW_NONE) hidden();
    // Taken before the calls below can change the state: they may turn the host view into the main
    // one, and the alias name must be cleared in just that case.
    const bool wasMain = cpuView_.state() == VIEW_MAIN;
    if (dnnInUse()) {
        try {
            cpuView_.transfer(dnnView());
        } catch (const NodraInternalLogicError&) {
            // When the accelerator data cannot be moved over, it is dropped and the host view is
            // set up anew with the requested type. The old values are lost on this path, so a
            // caller must not count on reading them back through the returned tensor.
            resetDnnView();
            cpuView_.setShape(datatype, shape_);
        }
    } else if (!wasMain) {
        cpuView_.setShape(datatype, shape_);
    }
    if (!wasMain) aliasSource_.clear();
    replicaVersion_ = -1;
    bumpVersion();
    return cpuView_.getTensorForWrite(datatype);
}

dnn::DnnMemoryRef Blob::getDnnMemoryForRead() {
    if (seqState() != VIEW_NONE) hidden();
    if (cpuView_.isInUse() && (dnnState() != VIEW_REPLICA || replicaVersion_ != version_)) {
        // A constant goes through replicateDirect() instead of the ordinary copy; both leave an
        // accelerator replica at the current version.
        if (constant_) {
            dnnView().replicateDirect(cpuView_);
        } else {
            dnnView().replicate(cpuView_);
        }
        replicaVersion_ = version_;
    }
    // Neither side had data to offer. Unlike the host read, there is no special case for an empty
    // shape, so an empty blob without views ends here.
    if (dnnState() == VIEW_NONE) fail("cannot get data from empty blob");
    readOnDnn_ = true;
    return dnnView().getMemoryForRead();
}

dnn::DnnMemoryRef Blob::getDnnMemoryForWrite() {
    if (constant_) fail("Cannot update const blob.");
    if (seqState() != VIEW_NONE) hidden();
    const bool wasMain = dnnState() == VIEW_MAIN;
    // Unlike the host write, a failed transfer is not caught here and reaches the caller.
    if (cpuView_.isInUse()) {
        dnnView().transfer(cpuView_);
    } else if (!wasMain) {
        dnnView().setShape(datatype_, shape_);
    }
    if (!wasMain) aliasSource_.clear();
    replicaVersion_ = -1;
    bumpVersion();
    return dnnView().getMemoryForWrite();
}

void Blob::setWeightData(Window window, int32_t format) {
    if (constant_) fail("Cannot update const blob.");
    if (seqState() != VIEW_NONE) hidden();
    // Accelerator data would otherwise still count as current and be copied over the new weights
    // at the next host read.
    if (dnnInUse()) resetDnnView();
    aliasSource_.clear();
    cpuView_.setWeightData(std::move(window), format, datatype_, shape_);
    replicaVersion_ = -1;
    bumpVersion();
}

void Blob::dumpToGraphicsImage(const dnn::GraphicsInteropDescriptor* destination) {
    if (isSequence()) fail("Blob is sequence");
    // The module is locked first and held for the whole call. Without one the method fails before
    // getDnnMemoryForWrite() has moved data or raised the version.
    std::shared_ptr<dnn::DnnAcceleratorModule> module = blob::lockAcceleratorModule(instance_);
    if (!module) fail("no accelerator module");
    dnn::DnnMemoryRef memory = getDnnMemoryForWrite();
    module->dumpMemoryToImage(destination, memory);
}

void Blob::warmCaches() const noexcept {
    util::prefetchObject(this);
    shape_.warmCaches();
    cpuView_.warmCaches();
}

// Called once the blob's data is in place. It checks the views by state, in the order read-only
// host, read-only accelerator, sequence, accelerator main, host main, and throws on the first
// mismatch. Empty tensors skip the checks because they need no storage.
void Blob::finishUpdate() {
    if (isUnsettled()) fail("blob shape is unsettled.");
    const bool sequence = isSequence();
    if (sequence || !shape_.isEmpty()) {
        const int32_t cpu = cpuView_.state();
        const int32_t dnn = dnnState();
        const int32_t seq = seqState();
        // At most one side may be main, as two mains would leave no way to tell which holds the
        // current values. A main view with a replica beside it is allowed.
        if ((cpu != VIEW_NONE && dnn != VIEW_NONE && seq != VIEW_NONE) ||
            (cpu == VIEW_MAIN && dnn == VIEW_MAIN)) {
            fail("Invalid internal view state.");
        }
        if (cpu == VIEW_READONLY) {
            const blob::Buffer* buffer = cpuView_.getBuffer();
            if (buffer == nullptr || buffer->referrerCount() == 0) {
                fail("Invalid internal blob rerence set");
            }
        } else if (dnn == VIEW_READONLY) {
            // Shown from another blob: nothing more to check.
        } else if (seq == VIEW_MAIN || seq == VIEW_READONLY) {
            const auto& elements = seqView().getBlobs();
            // The pointer can be followed because isUnsettled() has already turned away a sequence
            // without a shape list.
            const auto& shapes = *seqView().getElementShapes();
            if (elements.size() != shapes.size()) {
                throw NodraInternalLogicError("invalid internal sequence length.");
            }
            for (size_t i = 0; i < elements.size(); ++i) {
                if (!elements[i] || elements[i]->shape_ != shapes[i]) {
                    throw NodraInternalLogicError("invalid internal sequence element blob shape.");
                }
            }
        } else if (cpu != VIEW_MAIN) {
            // The host view holds nothing or a mere copy, so the accelerator must be the main
            // side.
            if (dnn != VIEW_MAIN) fail("Invalid blob backend.");
            if (dnnView().shape() != shape_) fail("Invalid internal blob shape.");
            // The shape recorded by the view is compared above; this compares what the memory
            // itself reports, axis by axis and by rank.
            const dnn::DimXYZW reported = dnnView().getMemoryShape();
            const dnn::DimXYZW expected = shape_.toDimXYZW();
            if (reported.x != expected.x || reported.y != expected.y ||
                reported.z != expected.z || reported.w != expected.w ||
                reported.rank != expected.rank) {
                fail("Invalid internal dnn shape.");
            }
            const blob::Buffer* buffer = dnnView().getBuffer();
            if (buffer == nullptr || buffer->ownerCount() == 0) {
                fail("Invalid internal blob owner set");
            }
        } else {
            if (cpuView_.shape() != shape_) fail("Invalid internal blob shape.");
            const blob::Buffer* buffer = cpuView_.getBuffer();
            if (buffer == nullptr || buffer->ownerCount() == 0) {
                fail("Invalid internal blob owner set");
            }
        }
    }
    // Reached only when no check has thrown, so a blob that fails keeps its earlier marks.
    // Clearing the read marks makes them tell which sides were read since this update.
    computed_ = true;
    readOnCpu_ = false;
    readOnDnn_ = false;
}

void Blob::keepOnlyCpu() {
    // Acts only when the host copy is up to date; otherwise the accelerator data stays, since
    // dropping it would lose the values. The accelerator view is reset before the promotion, so
    // there are never two main views.
    if (dnnInUse() && cpuView_.state() == VIEW_REPLICA && replicaVersion_ == version_) {
        resetDnnView();
        cpuView_.promoteToMain();
    }
}

void Blob::keepOnlyDnn() {
    if (cpuView_.state() == VIEW_NONE) return;
    // An up-to-date accelerator copy is promoted without converting anything. The other cases with
    // a host view go through transfer().
    if (cpuView_.isInUse() && dnnState() == VIEW_REPLICA && replicaVersion_ == version_) {
        cpuView_.reset();
        dnnView().promoteToMain();
        return;
    }
    dnnView().transfer(cpuView_);
}

// ---------------------------------------------------------------------------------
// Sharing and aliasing

void Blob::shareBuffer(const std::shared_ptr<blob::Buffer>& buffer) {
    // The dynamic type of the buffer decides which side takes it, and the opposite side is reset
    // so that its old data cannot pass for current. A null pointer matches neither cast and fails.
    if (std::dynamic_pointer_cast<blob::CpuBuffer>(buffer)) {
        resetDnnView();
        cpuView_.shareBuffer(buffer, datatype_, shape_);
    } else if (std::dynamic_pointer_cast<blob::DnnBuffer>(buffer)) {
        cpuView_.reset();
        dnnView().shareBuffer(buffer, datatype_, shape_);
    } else {
        fail("Cannot share buffer");
    }
    aliasSource_.clear();
}

void Blob::reuseBufferOf(Blob& source) {
    if (isSequence()) fail("Blob is sequence");
    // The two blobs end up on the same memory, so a write through this one would change the
    // constant's values.
    if (source.constant_) fail("Cannot reuse constant blob.");
    const bool cpuMain = source.cpuView_.state() == VIEW_MAIN;
    if (!cpuMain && source.dnnState() != VIEW_MAIN) fail("Invalid blob backend.");
    // A settled shape is kept, so this blob may look at the buffer with other dimensions than the
    // source.
    if (shape_.isUnsettled()) setShape(source.shape_);
    if (cpuMain) {
        if (dnnInUse()) resetDnnView();
        cpuView_.shareView(source.cpuView_, shape_);
    } else {
        if (cpuView_.isInUse()) cpuView_.reset();
        dnnView().shareView(source.dnnView(), shape_);
    }
    aliasSource_.clear();
}

void Blob::shareBufferAt(const Blob& holder, uint64_t elementOffset) {
    if (isSequence()) fail("Blob is sequence");
    const std::shared_ptr<blob::CpuBuffer>& buffer = holder.cpuView_.getOwnBuffer();
    // The holder must be the main user of a host buffer; a read-only view or accelerator data
    // cannot be shared this way.
    if (holder.cpuView_.state() != VIEW_MAIN || !buffer) fail("Cannot share buffer");
    resetDnnView();
    // The offset counts elements, not bytes: 6 with a 4-byte type starts 24 bytes into the buffer.
    cpuView_.shareBufferAt(buffer, datatype_, shape_, elementOffset);
    aliasSource_.clear();
}

// Shows the source's data under this blob's own shape, on whichever side the source holds it, and
// takes over its constant mark. A source without tensor data leaves only its name in aliasSource_.
void Blob::shareReadonly(Blob& source) {
    if (isSequence()) fail("Blob is sequence");
    replicaVersion_ = -1;
    constant_ = source.constant_;
    if (source.cpuView_.isInUse()) {
        // A replica view may stay for reuse; with replicaVersion_ at -1 it is refilled before it
        // is read.
        if (dnnState() != VIEW_REPLICA) resetDnnView();
        cpuView_.createReadonlyView(source.cpuView_, shape_);
    } else if (source.dnnInUse()) {
        if (cpuView_.state() != VIEW_REPLICA) cpuView_.reset();
        dnnView().createReadonlyView(source.dnnView(), shape_);
    }
    aliasSource_ = source.name_;
}

void Blob::shareReadonlyAt(Blob& source, uint64_t offset) {
    if (isSequence()) fail("Blob is sequence");
    replicaVersion_ = -1;
    constant_ = source.constant_;
    if (source.cpuView_.isInUse()) {
        if (dnnState() != VIEW_REPLICA) resetDnnView();
        cpuView_.createReadonlyOffsetView(source.cpuView_, shape_, offset);
    } else if (source.dnnInUse()) {
        if (cpuView_.state() != VIEW_REPLICA) cpuView_.reset();
        dnnView().createReadonlyOffsetView(source.dnnView(), shape_, offset);
    }
    aliasSource_ = source.name_;
}

void Blob::aliasBlob(Blob& source) {
    resetViews(true);
    constant_ = false;
    replicaVersion_ = -1;
    aliasSource_.clear();
    constant_ = source.constant_;
    // Uses replaceShape() because setShape() would clear the constant mark just taken from the
    // source.
    replaceShape(source.shape_);
    // A type that was already set wins over the source's; only the unset value 0 is filled in.
    if (datatype_ == 0) datatype_ = source.datatype_;
    if (source.cpuView_.isInUse()) {
        cpuView_.createReadonlyViewOfBlob(source.cpuView_);
    } else if (source.dnnInUse()) {
        dnnView().createReadonlyViewOfBlob(source.dnnView());
    } else if (source.seqInUse()) {
        seqView().createReadonlyViewOfBlob(source.seqView());
    }
    aliasSource_ = source.name_;
}

// ---------------------------------------------------------------------------------
// Sequences

void Blob::beginSequence() {
    // Old elements lose this blob's name here, before a new list is started.
    resetViews(false);
    constant_ = false;
    replicaVersion_ = -1;
    aliasSource_.clear();
}

void Blob::makeSequence() {
    beginSequence();
    seqView().setShape(datatype_, shape_);
}

void Blob::makeSequenceWithShapes(const std::vector<Shape>& shapes) {
    beginSequence();
    seqView().setElementShapes(datatype_, shape_, shapes);
}

void Blob::clearSequence() {
    if (!isSequence()) fail("blob is not sequence");
    // Rebuilds the view instead of emptying the list, so the old elements are also told that they
    // left.
    makeSequenceWithShapes({});
}

void Blob::appendSequenceBlob(const std::shared_ptr<Blob>& element) {
    if (!isSequence()) fail("Blos is not sequence");
    // Null and nested sequences are refused together, which keeps sequences one level deep.
    if (!element || element->isSequence()) fail("Sequence cannot be contained in sequence");
    if (element->datatype_ != datatype_) fail("Blobs in sequence must have same datatype.");
    seqView().getBlobsForWrite().push_back(element);
    // This back link is what getReferrerBlobNames() reports for the element and what
    // leaveSequences() later removes. The element's shape is not compared here; finishUpdate()
    // checks it against the view's shape list.
    element->containingSequences_.insert(name_);
}

// The returned vector is a copy, so changing it does not change the sequence, but the blobs in it
// are the shared elements themselves.
std::vector<std::shared_ptr<Blob>> Blob::getSequenceBlobs() const {
    if (!isSequence()) fail("blob is not sequence");
    return seqView().getBlobs();
}

std::vector<Shape> Blob::getSequenceShapes() const {
    if (!isSequence()) fail("Blob is not sequence");
    const std::shared_ptr<blob::SequenceView::ShapeList>& shapes = seqView().getElementShapes();
    if (!shapes) fail("Shape of sequence is unsettled");
    return *shapes;
}

TensorSource floatTensorSource(const std::weak_ptr<Blob>& blob) {
    // Captures the weak pointer, so a kernel that keeps the source does not keep the blob alive.
    // The lock holds the blob during the read, which may copy data from the accelerator and throws
    // if the blob has become a sequence.
    return [blob]() -> std::shared_ptr<ConstTensor> {
        const std::shared_ptr<Blob> held = blob.lock();
        if (!held) return nullptr;
        return held->getTensorForRead(util::kDatatypeFloat32);
    };
}

std::shared_ptr<Blob> makeBlob(const std::string& name, std::weak_ptr<NodraInstance> instance) {
    return std::make_shared<Blob>(name, std::move(instance));
}

}  // namespace nodra::core
