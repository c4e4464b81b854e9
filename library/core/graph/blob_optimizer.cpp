#include "core/graph/blob_optimizer.h"

#include <algorithm>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::graph {

using blob::VIEW_MAIN;
using blob::VIEW_READONLY;
using util::exceptions::NodraInternalLogicError;

namespace {

constexpr uint64_t kLargeSlot = uint64_t{1} << 28;  // 256 MiB
// A released blob of at most this size keeps its buffer aside for its next write,
// up to kSpareBudget bytes a run: an allocation and a free per blob and run saved
// on small models (vad_lstm's 8 KiB blobs), against memory held while it is dead.
constexpr uint64_t kSpareBlobBytes = uint64_t{64} << 10;
constexpr uint64_t kSpareBudget = uint64_t{1} << 20;

// The buffer object a view shows, under shared ownership.
std::shared_ptr<blob::Buffer> heldBuffer(const blob::View& view) {
    if (const auto* cpu = dynamic_cast<const blob::CpuView*>(&view)) {
        if (cpu->getOwnBuffer()) return cpu->getOwnBuffer();
        return cpu->getReadonlyBuffer();
    }
    if (const auto* dnn = dynamic_cast<const blob::DnnView*>(&view)) return dnn->getDnnBuffer();
    return nullptr;
}

// MAIN or READONLY, and nobody else is registered with the buffer.
bool holdsAlone(const blob::View& view) {
    if (view.state() != VIEW_MAIN && view.state() != VIEW_READONLY) return false;
    const blob::Buffer* buffer = view.getBuffer();
    return buffer == nullptr || buffer->ownerCount() + buffer->referrerCount() <= 1;
}

bool isReuseType(intptr_t type) { return type == 0 || type == 1; }

// Bytes the host view of the blob needs for its current shape; empty when the shape
// is unsettled or its size does not fit.
std::optional<uint64_t> hostBytes(const Blob& blob) {
    const Shape& shape = blob.getShape();
    if (shape.isUnsettled()) return std::nullopt;
    uint64_t bytes = 0;
    const uint64_t size = util::datatypeByteSize(blob::CpuView::storageType(blob.getDatatype()));
    if (__builtin_mul_overflow(shape.elementCount(), size, &bytes)) return std::nullopt;
    return bytes;
}

std::optional<uint64_t> deviceBytes(const Blob& blob) {
    const Shape& shape = blob.getShape();
    if (shape.isUnsettled() || shape.isEmpty()) return std::nullopt;
    uint64_t bytes = 0;
    const uint64_t size = util::datatypeByteSize(blob.getDnnView().storageType());
    if (__builtin_mul_overflow(shape.elementCount(), size, &bytes)) return std::nullopt;
    return bytes;
}

// A slot buffer is handed only to a blob it can serve: a variable tensor of this run
// whose current shape fits the buffer. A blob that no longer fits (its shape grew
// since the watched run) keeps storage of its own.
bool mayTakeSlotBuffer(const Blob& blob) {
    const auto& flags = blob.getFlags();
    return !blob.isSequence() && !blob.isConstant() && !flags.graphInput && !flags.initializer;
}

// The blob a view name belongs to: "<blob>_cpu#<hex>" or "<blob>_dnn#<hex>".
std::string blobNameOfView(const std::string& viewName) {
    const size_t hash = viewName.rfind('#');
    if (hash == std::string::npos || hash < 4) return {};
    const std::string suffix = viewName.substr(hash - 4, 4);
    if (suffix != "_cpu" && suffix != "_dnn") return {};
    return viewName.substr(0, hash - 4);
}

}  // namespace

std::optional<size_t> chooseFreeSlot(const BlobOptimizer::SlotList& freeList, uint64_t size) {
    std::optional<size_t> best;
    uint64_t bestDistance = 0;
    for (size_t i = 0; i < freeList.size(); ++i) {
        const uint64_t slotSize = boost::get<uint64_t>(freeList[i]->key);
        if (slotSize >= kLargeSlot &&
            static_cast<float>(size) / static_cast<float>(slotSize) < 0.1f) {
            continue;
        }
        const uint64_t distance = slotSize > size ? slotSize - size : size - slotSize;
        if (!best || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------
// BufferTypeTable

bool BlobOptimizer::BufferTypeTable::insert(intptr_t bufferType, intptr_t reuseType) {
    for (const auto& pair : pairs_) {
        if (pair.first == bufferType || pair.second == reuseType) return false;
    }
    pairs_.emplace_back(bufferType, reuseType);
    return true;
}

std::optional<intptr_t> BlobOptimizer::BufferTypeTable::reuseTypeOf(intptr_t bufferType) const {
    for (const auto& pair : pairs_) {
        if (pair.first == bufferType) return pair.second;
    }
    return std::nullopt;
}

std::optional<intptr_t> BlobOptimizer::BufferTypeTable::bufferTypeOf(intptr_t reuseType) const {
    for (const auto& pair : pairs_) {
        if (pair.second == reuseType) return pair.first;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------
// ReuseMapBuilder

BlobOptimizer::ReuseMapBuilder::ReuseMapBuilder(BlobManager* blobs, const BufferTypeTable* table)
    : blobs_(blobs), table_(table) {
    deviceFree_[0];
    deviceFree_[1];
    deviceInUse_[0];
    deviceInUse_[1];
    for (const auto& entry : blobs_->ownBlobs()) {
        const Blob& blob = *entry.second;
        hostViewNames_[blob.getCpuView().name()] = blob.getName();
        deviceViewNames_[blob.getDnnView().name()] = blob.getName();
    }
}

BlobOptimizer::ReuseMapBuilder::~ReuseMapBuilder() = default;

const BlobOptimizer::SlotList& BlobOptimizer::ReuseMapBuilder::deviceFreeSlots(
    int reuseType) const {
    return deviceFree_.at(reuseType);
}

BlobOptimizer::ReuseMapBuilder::InUseList::iterator BlobOptimizer::ReuseMapBuilder::findInUse(
    InUseList& list, const blob::Buffer& buffer) {
    return std::find_if(list.begin(), list.end(), [&buffer](const InUse& entry) {
        return entry.id == buffer.id() && entry.buffer.lock().get() == &buffer;
    });
}

intptr_t BlobOptimizer::ReuseMapBuilder::reuseTypeOf(const blob::DnnView& view) const {
    const std::optional<intptr_t> reuseType = table_->reuseTypeOf(view.queryBufferState());
    if (!reuseType) throw NodraInternalLogicError("Unexpected buffer type.");
    return *reuseType;
}

void BlobOptimizer::ReuseMapBuilder::observeHostOutput(Blob& blob, blob::CpuView& view) {
    std::shared_ptr<blob::Buffer> buffer = heldBuffer(view);
    if (!buffer) return;
    if (buffer->ownerCount() < 2) {
        const std::optional<size_t> chosen = chooseFreeSlot(hostFree_, buffer->byteSize());
        if (!chosen) return;
        SlotPtr slot = hostFree_[*chosen];
        uint64_t& bytes = boost::get<uint64_t>(slot->key);
        bytes = std::max(bytes, buffer->byteSize());
        slot->names.insert(blob.getName());
        hostInUse_.push_back(InUse{buffer->id(), buffer, slot});
        hostFree_.erase(hostFree_.begin() + static_cast<std::ptrdiff_t>(*chosen));
        return;
    }
    auto found = findInUse(hostInUse_, *buffer);
    if (found != hostInUse_.end()) found->slot->names.insert(blob.getName());
}

void BlobOptimizer::ReuseMapBuilder::observeDeviceOutput(Blob& blob, blob::DnnView& view) {
    const intptr_t reuseType = reuseTypeOf(view);
    if (!isReuseType(reuseType)) throw NodraInternalLogicError("Unexpected buffer reuse type.");
    InUseList& inUse = deviceInUse_.at(reuseType);
    std::shared_ptr<blob::Buffer> buffer = heldBuffer(view);
    if (!buffer) return;
    if (buffer->ownerCount() < 2) {
        SlotList& freeList = deviceFree_.at(reuseType);
        std::optional<size_t> chosen;
        if (reuseType == 0) {
            chosen = chooseFreeSlot(freeList, buffer->byteSize());
        } else {
            for (size_t i = 0; i < freeList.size(); ++i) {
                if (boost::get<Shape>(freeList[i]->key) == view.shape()) {
                    chosen = i;
                    break;
                }
            }
        }
        if (!chosen) return;
        SlotPtr slot = freeList[*chosen];
        if (reuseType == 0) {
            uint64_t& bytes = boost::get<uint64_t>(slot->key);
            bytes = std::max(bytes, buffer->byteSize());
        }
        slot->names.insert(blob.getName());
        inUse.push_back(InUse{buffer->id(), buffer, slot});
        freeList.erase(freeList.begin() + static_cast<std::ptrdiff_t>(*chosen));
        return;
    }
    auto found = findInUse(inUse, *buffer);
    if (found != inUse.end()) found->slot->names.insert(blob.getName());
}

std::string BlobOptimizer::ReuseMapBuilder::releasedBlobName(
    const Blob& blob, const blob::View& view,
    const std::unordered_map<std::string, std::string>& views) const {
    const blob::Buffer* buffer = view.getBuffer();
    if (buffer->ownerCount() != 0 || buffer->lastWriter().empty()) return blob.getName();
    // The data was written by another blob that no longer holds the buffer: the
    // slot belongs to that writer. A writer outside this graph names no blob here.
    auto found = views.find(buffer->lastWriter());
    if (found == views.end() || !blobs_->hasBlob(found->second)) return {};
    return found->second;
}

void BlobOptimizer::ReuseMapBuilder::observeRelease(Blob& blob) {
    const bool host = holdsAlone(blob.getCpuView());
    if (!host && !holdsAlone(blob.getDnnView())) return;
    const blob::View& view = host ? static_cast<const blob::View&>(blob.getCpuView())
                                  : static_cast<const blob::View&>(blob.getDnnView());
    std::shared_ptr<blob::Buffer> buffer = heldBuffer(view);
    if (!buffer) return;

    if (host) {
        auto found = findInUse(hostInUse_, *buffer);
        if (found != hostInUse_.end()) {
            SlotPtr slot = found->slot;
            hostInUse_.erase(found);
            hostFree_.push_back(std::move(slot));
            return;
        }
        const std::string name = releasedBlobName(blob, view, hostViewNames_);
        if (name.empty()) return;
        auto slot = std::make_shared<ReuseSlot>();
        slot->names.insert(name);
        slot->key = buffer->byteSize();
        hostFree_.push_back(std::move(slot));
        return;
    }

    const auto& dnn = static_cast<const blob::DnnView&>(view);
    const intptr_t reuseType = reuseTypeOf(dnn);
    if (!isReuseType(reuseType)) throw NodraInternalLogicError("Unknown dnn reuse type.");
    InUseList& inUse = deviceInUse_.at(reuseType);
    SlotList& freeList = deviceFree_.at(reuseType);
    auto found = findInUse(inUse, *buffer);
    if (found != inUse.end()) {
        SlotPtr slot = found->slot;
        inUse.erase(found);
        freeList.push_back(std::move(slot));
        return;
    }
    const std::string name = releasedBlobName(blob, view, deviceViewNames_);
    if (name.empty()) return;
    auto slot = std::make_shared<ReuseSlot>();
    slot->names.insert(name);
    if (reuseType == 1) {
        slot->key = dnn.shape();
    } else {
        slot->key = buffer->byteSize();
    }
    slot->shape = std::make_shared<Shape>(dnn.shape());
    freeList.push_back(std::move(slot));
}

BlobOptimizer::SlotList BlobOptimizer::ReuseMapBuilder::takeHostSlots() {
    SlotList slots = std::move(hostFree_);
    hostFree_.clear();
    for (InUse& entry : hostInUse_) slots.push_back(std::move(entry.slot));
    hostInUse_.clear();
    return slots;
}

BlobOptimizer::SlotList BlobOptimizer::ReuseMapBuilder::takeDeviceSlots(int reuseType) {
    SlotList& freeList = deviceFree_.at(reuseType);
    InUseList& inUse = deviceInUse_.at(reuseType);
    SlotList slots = std::move(freeList);
    freeList.clear();
    for (InUse& entry : inUse) slots.push_back(std::move(entry.slot));
    inUse.clear();
    return slots;
}

// ---------------------------------------------------------------------------------
// BlobOptimizer

BlobOptimizer::BlobOptimizer(std::weak_ptr<NodraInstance> instance,
                             std::shared_ptr<GraphParameter> parameter, BlobManager* blobs,
                             LayerManager* layers)
    : instance_(std::move(instance)),
      parameter_(std::move(parameter)),
      blobs_(blobs),
      layers_(layers) {
    deviceSlots_[0];
    deviceSlots_[1];
    // The lists' arrays are made here, with the graph, and later made again in their
    // storage: blocks of them made at the start of the first run lie among its
    // buffers and keep the heap from giving those back.
    makeReleaseLists();
}

BlobOptimizer::~BlobOptimizer() = default;

const BlobOptimizer::SlotList& BlobOptimizer::getDeviceSlots(int reuseType) const {
    return deviceSlots_.at(reuseType);
}

void BlobOptimizer::resetPlan() {
    planned_ = 0;
    builder_.reset();
    auto keep = [this](SlotList& slots) {
        for (SlotPtr& slot : slots) {
            if (slot->buffer) staleSlots_.push_back(std::move(slot));
        }
        slots.clear();
    };
    keep(hostSlots_);
    for (auto& entry : deviceSlots_) keep(entry.second);
    savedInputs_.clear();
    slotOfBuffer_.clear();
    prefixChainsFound_ = false;
    releaseListsCurrent_ = false;
}

std::vector<BlobOptimizer::InputRecord> BlobOptimizer::recordInputs() const {
    std::vector<InputRecord> records;
    for (const std::shared_ptr<Blob>& input : blobs_->getInputs()) {
        InputRecord record;
        if (input) {
            if (!input->isSequence()) {
                record.push_back(input->getShape());
            } else if (!input->isUnsettled()) {
                record = input->getSequenceShapes();
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

bool BlobOptimizer::inputsChanged() const {
    const std::vector<InputRecord> current = recordInputs();
    for (size_t i = 0; i < current.size(); ++i) {
        if (i >= savedInputs_.size() || current[i] != savedInputs_[i]) return true;
    }
    return false;
}

void BlobOptimizer::prepareRun() {
    spareBytes_ = 0;
    if ((planned_ || builder_) && inputsChanged()) resetPlan();
    if (!releaseListsCurrent_ || releaseListsEdits_ != layers_->editCount()) makeReleaseLists();
    releaseCursor_ = 0;
    if (!prefixChainsFound_) findPrefixChains();
    if (planned_ || !parameter_->reuseInPlace) return;

    if (!builder_) {
        if (std::shared_ptr<dnn::DnnAcceleratorModule> module =
                blob::lockAcceleratorModule(instance_)) {
            const int count = module->queryStatus();
            for (int i = 0; i < count; ++i) {
                bufferTypes_.insert(module->getBufferHandle(i), module->getMemoryHandle(i));
            }
        }
        detachStaleSlots();
        builder_ = std::make_shared<ReuseMapBuilder>(blobs_, &bufferTypes_);
        savedInputs_ = recordInputs();
        return;
    }

    planned_ = 1;
    hostSlots_ = builder_->takeHostSlots();
    deviceSlots_[0] = builder_->takeDeviceSlots(0);
    deviceSlots_[1] = builder_->takeDeviceSlots(1);
    builder_.reset();
    for (const SlotPtr& slot : hostSlots_) {
        const uint64_t bytes = boost::get<uint64_t>(slot->key);
        slot->buffer = std::make_shared<blob::CpuBuffer>(bytes);
        slotOfBuffer_[slot->buffer.get()] = slot.get();
        for (const std::string& name : slot->names) {
            if (!blobs_->hasBlob(name)) continue;
            std::shared_ptr<Blob> blob = blobs_->getBlob(name);
            if (!mayTakeSlotBuffer(*blob)) continue;
            const std::optional<uint64_t> needed = hostBytes(*blob);
            if (!needed || *needed > bytes) continue;
            blob->shareBuffer(slot->buffer);
        }
    }
    applyDeviceSlots(0);
    applyDeviceSlots(1);
}

void BlobOptimizer::detachStaleSlots() {
    // The blobs of this run are computed again: their old contents are not needed.
    for (const SlotPtr& slot : staleSlots_) {
        for (const std::string& name : slot->names) {
            if (!blobs_->hasBlob(name)) continue;
            std::shared_ptr<Blob> blob = blobs_->getBlob(name);
            if (!mayTakeSlotBuffer(*blob)) continue;
            if (blob->getCpuView().getBuffer() == slot->buffer.get() ||
                blob->getDnnView().getBuffer() == slot->buffer.get()) {
                blob->reset();
            }
        }
    }
    staleSlots_.clear();
}

void BlobOptimizer::applyDeviceSlots(int reuseType) {
    SlotList& slots = deviceSlots_.at(reuseType);
    if (slots.empty()) return;
    const std::optional<intptr_t> bufferType = bufferTypes_.bufferTypeOf(reuseType);
    if (!bufferType) return;
    for (const SlotPtr& slot : slots) {
        // Device slots exist only while a module does; without one the blobs keep
        // what they have.
        std::shared_ptr<dnn::DnnAcceleratorModule> module = blob::lockAcceleratorModule(instance_);
        if (!module) return;
        if (*bufferType == 0) {
            const uint64_t bytes = boost::get<uint64_t>(slot->key);
            slot->buffer = blob::DnnBuffer::createWithLength(bytes, module);
        } else if (*bufferType == 1) {
            slot->buffer = blob::DnnBuffer::createWithShape(boost::get<Shape>(slot->key), module);
        } else {
            throw NodraInternalLogicError("Unexpected buffer alloc type.");
        }
        slotOfBuffer_[slot->buffer.get()] = slot.get();
        for (const std::string& name : slot->names) {
            if (!blobs_->hasBlob(name)) continue;
            std::shared_ptr<Blob> blob = blobs_->getBlob(name);
            if (!mayTakeSlotBuffer(*blob)) continue;
            const std::optional<uint64_t> needed = deviceBytes(*blob);
            if (!needed) continue;
            if (*bufferType == 0 ? *needed > slot->buffer->byteSize()
                                 : blob->getShape() != boost::get<Shape>(slot->key)) {
                continue;
            }
            blob->shareBuffer(slot->buffer);
        }
    }
}

bool BlobOptimizer::isGraphOutput(const Blob& blob) const {
    for (const std::shared_ptr<Blob>& output : blobs_->getOutputs()) {
        if (output.get() == &blob) return true;
    }
    return false;
}

bool BlobOptimizer::isOuterScope(const Blob& blob) const {
    return blobs_->hasOuterScopeBlob(blob.getName());
}

bool BlobOptimizer::hasPendingConsumer(const std::set<std::string>& consumers,
                                       const LayerBase& layer, const LayerBase* also) const {
    for (const std::string& name : consumers) {
        if (name == layer.getName() || (also && name == also->getName())) continue;
        auto consumer = layers_->layersByName().find(name);
        if (consumer == layers_->layersByName().end() || !consumer->second->isExecuted()) {
            return true;
        }
    }
    return false;
}

bool BlobOptimizer::isLastUse(const std::shared_ptr<Blob>& blob, const LayerBase& layer) const {
    if (!blob) return false;
    const auto& flags = blob->getFlags();
    if (flags.graphInput || flags.initializer || flags.keptAfterRun || blob->isConstant()) {
        return false;
    }
    if (isOuterScope(*blob)) return false;
    if (hasPendingConsumer(flags.readers, layer)) return false;
    return !isGraphOutput(*blob);
}

Blob* BlobOptimizer::ownBlob(const std::string& name) const {
    auto found = blobs_->ownBlobs().find(name);
    return found == blobs_->ownBlobs().end() ? nullptr : found->second.get();
}

bool BlobOptimizer::namedBefore(const BlobList& blobs, size_t i) {
    for (size_t j = 0; j < i; ++j) {
        if (blobs[j] && blobs[j]->getName() == blobs[i]->getName()) return true;
    }
    return false;
}

void BlobOptimizer::releaseBlob(const std::string& name) {
    if (Blob* blob = ownBlob(name)) releaseBlob(*blob);
}

void BlobOptimizer::releaseBlob(Blob& blob) {
    if (parameter_->reuseInterstage || builder_) {
        // A watched run sees every buffer go, as the plan it records assumes.
        const blob::Buffer* buffer = blob.getCpuView().getBuffer();
        const uint64_t bytes = buffer ? buffer->byteSize() : 0;
        if (!builder_ && buffer && bytes <= kSpareBlobBytes &&
            spareBytes_ + bytes <= kSpareBudget && slotOfBuffer_.count(buffer) == 0) {
            spareBytes_ += bytes;
            blob.resetKeepingStorage();
        } else {
            blob.reset();
        }
    } else {
        blob.dropReadonlyViews();
        blob.invalidateCache();
    }
}

void BlobOptimizer::releaseConstant(Blob& blob) {
    if (blob.isReadOnDnn() && !blob.isReadOnCpu()) {
        blob.keepOnlyDnn();
    } else if (blob.isReadOnCpu() && !blob.isReadOnDnn()) {
        blob.keepOnlyCpu();
    }
    blob.releaseWeightCopies();
}

bool BlobOptimizer::ownerAllows(const std::string& viewName, const Blob& input,
                                const Blob& output, const LayerBase& layer) const {
    if (viewName == input.getCpuView().name() || viewName == input.getDnnView().name() ||
        viewName == output.getCpuView().name() || viewName == output.getDnnView().name()) {
        return true;
    }
    const std::string name = blobNameOfView(viewName);
    if (name.empty() || !blobs_->hasBlob(name)) return false;
    std::shared_ptr<Blob> owner = blobs_->getBlob(name);
    if (owner->getCpuView().name() != viewName && owner->getDnnView().name() != viewName) {
        return false;
    }
    // Dead for the rest of this run: written already and read by nobody any more.
    if (!isLastUse(owner, layer)) return false;
    const std::string& writer = owner->getFlags().writer;
    auto written = layers_->layersByName().find(writer);
    return !writer.empty() && written != layers_->layersByName().end() &&
           written->second->isExecuted();
}

bool BlobOptimizer::isUnwrittenLink(const std::string& viewName) const {
    Blob* owner = ownBlob(blobNameOfView(viewName));
    if (!owner || owner->getCpuView().name() != viewName) return false;
    auto writer = layers_->layersByName().find(owner->getFlags().writer);
    if (writer == layers_->layersByName().end() || writer->second->isExecuted()) return false;
    const BlobList& outputs = writer->second->getOutputs();
    if (outputs.size() != 1 || outputs.front().get() != owner) return false;
    if (writer->second->getPrefixInput()) return true;
    // A tail placed in the buffer in the last run (placeInSuffix), placed again or
    // given storage of its own before its producer writes.
    auto tail = suffixLinks_.find(writer->second.get());
    return tail != suffixLinks_.end() && tail->second.tail.lock().get() == owner;
}

bool BlobOptimizer::otherOwnersAllow(const Blob& input, const Blob& output, const LayerBase& layer,
                                     bool laterLinks) const {
    const blob::View& view = input.getCpuView().state() == VIEW_MAIN
                                 ? static_cast<const blob::View&>(input.getCpuView())
                                 : static_cast<const blob::View&>(input.getDnnView());
    const blob::Buffer* buffer = view.getBuffer();
    if (buffer == nullptr) return false;
    // A slot buffer of the plan: its blobs were planned together (in-place chains
    // and blobs of disjoint lifetimes), so the takeover stays inside the plan only
    // when the output belongs to the slot too.
    const ReuseSlot* slot = nullptr;
    auto planned = slotOfBuffer_.find(buffer);
    if (planned != slotOfBuffer_.end()) slot = planned->second;
    const bool outputInSlot = slot && slot->names.count(output.getName()) != 0;
    for (const std::string& owner : buffer->owners()) {
        if (outputInSlot && slot->names.count(blobNameOfView(owner)) != 0) continue;
        if (laterLinks && isUnwrittenLink(owner)) continue;
        if (!ownerAllows(owner, input, output, layer)) return false;
    }
    return true;
}

bool BlobOptimizer::canShareInPlace(const Blob& input, const Blob& output,
                                    const LayerBase& layer) const {
    // Blobs of enclosing graphs are read again by them: never written over here.
    if (isOuterScope(input) || !blobs_->hasBlob(input.getName())) return false;
    const auto& flags = input.getFlags();
    if (hasPendingConsumer(flags.readers, layer)) return false;
    if (flags.graphInput || flags.initializer || flags.keptAfterRun || input.isConstant()) {
        return false;
    }
    for (const std::shared_ptr<Blob>& graphOutput : blobs_->getOutputs()) {
        if (graphOutput && graphOutput->getName() == input.getName()) return false;
    }
    if (input.isSequence() || output.isSequence()) return false;
    if (input.getShape() != output.getShape()) return false;
    if (output.isInUse() && ((input.hasCpuData() && output.hasDnnData()) ||
                             (input.hasDnnData() && output.hasCpuData()))) {
        return false;
    }
    const bool cpuMain = input.getCpuView().state() == VIEW_MAIN;
    const bool dnnMain = input.getDnnView().state() == VIEW_MAIN;
    if (!cpuMain && !dnnMain) return false;

    size_t unexecuted = 0;
    for (const std::string& name : flags.readers) {
        auto reader = layers_->layersByName().find(name);
        if (reader == layers_->layersByName().end() || !reader->second->isExecuted()) {
            ++unexecuted;
        }
    }
    if (unexecuted != 1) return false;

    if (cpuMain) {
        const blob::Buffer* buffer = input.getCpuView().getBuffer();
        if (buffer == nullptr || buffer->referrerCount() != 0) return false;
    }
    if (dnnMain) {
        const blob::Buffer* buffer = input.getDnnView().getBuffer();
        if (buffer == nullptr || buffer->referrerCount() != 0) return false;
    }
    return otherOwnersAllow(input, output, layer);
}

void BlobOptimizer::findPrefixChains() {
    prefixChainsFound_ = true;
    prefixReserves_.clear();
    suffixLinks_.clear();
    if (blob::lockAcceleratorModule(instance_)) return;
    // Data the host reads after the run stays in a buffer of its own.
    auto kept = [this](const Blob& blob) {
        return blob.getFlags().keptAfterRun || isGraphOutput(blob) || isOuterScope(blob);
    };
    // The blob each layer may extend; a blob two layers would extend is left alone.
    std::unordered_map<std::string, LayerBase*> extender;
    std::set<std::string> contested;
    for (const std::shared_ptr<LayerBase>& layer : layers_->layers()) {
        const std::shared_ptr<Blob> input = layer->getPrefixInput();
        if (!input || layer->getOutputs().size() != 1 || !layer->getOutputs().front()) continue;
        if (kept(*input) || kept(*layer->getOutputs().front())) continue;
        if (!extender.emplace(input->getName(), layer.get()).second) {
            contested.insert(input->getName());
        }
    }
    for (const std::string& name : contested) extender.erase(name);
    for (const auto& link : extender) {
        Blob* blob = ownBlob(link.first);
        if (!blob) continue;
        auto writer = layers_->layersByName().find(blob->getFlags().writer);
        if (writer == layers_->layersByName().end()) continue;
        std::shared_ptr<Blob> end = link.second->getOutputs().front();
        for (size_t step = 0; step < extender.size(); ++step) {
            auto next = extender.find(end->getName());
            if (next == extender.end()) break;
            end = next->second->getOutputs().front();
        }
        prefixReserves_[writer->second.get()].push_back(
            PrefixReserve{blobs_->getBlob(link.first), end});
        // The link's second input, read by the link alone, written by a layer of
        // this graph.
        const BlobList& inputs = link.second->getInputs();
        if (inputs.size() != 2 || !inputs[0] || !inputs[1] || inputs[0]->getName() != link.first ||
            inputs[1]->getName() == link.first) {
            continue;
        }
        Blob* tail = ownBlob(inputs[1]->getName());
        if (!tail || kept(*tail) || tail->getFlags().readers.size() != 1 ||
            *tail->getFlags().readers.begin() != link.second->getName()) {
            continue;
        }
        auto producer = layers_->layersByName().find(tail->getFlags().writer);
        if (producer == layers_->layersByName().end() ||
            producer->second->getOutputs().size() != 1) {
            continue;
        }
        suffixLinks_[producer->second.get()] =
            SuffixLink{blobs_->getBlob(tail->getName()), link.second};
    }
}

bool BlobOptimizer::canPlaceInSuffix(const Blob& tail, LayerBase& link, LayerBase& layer) const {
    const std::shared_ptr<Blob> prefix = link.getPrefixInput();
    const BlobList& inputs = link.getInputs();
    const BlobList& outputs = link.getOutputs();
    if (!prefix || link.isExecuted() || inputs.size() != 2 || inputs[0] != prefix ||
        inputs[1].get() != &tail || outputs.size() != 1 || !outputs.front() ||
        layer.getOutputs().front().get() != &tail) {
        return false;
    }
    Blob* input = ownBlob(prefix->getName());
    if (!input) return false;
    // The first input is final for this run: its producer has run.
    auto written = layers_->layersByName().find(input->getFlags().writer);
    if (written == layers_->layersByName().end() || !written->second->isExecuted()) return false;
    const auto& flags = tail.getFlags();
    if (flags.graphInput || flags.initializer || flags.keptAfterRun || tail.isConstant() ||
        tail.isSequence() || tail.hasDnnData() || isOuterScope(tail) || isGraphOutput(tail) ||
        tail.getDatatype() != util::kDatatypeFloat32 || flags.readers.size() != 1 ||
        *flags.readers.begin() != link.getName()) {
        return false;
    }
    // The output is the first input's elements, then the tail's (only 1s before the
    // axis), and the shapes of the last run still hold them.
    const Blob& output = *outputs.front();
    const std::optional<uint64_t> head = hostBytes(*input);
    const std::optional<uint64_t> rest = hostBytes(tail);
    const std::optional<uint64_t> whole = hostBytes(output);
    if (!head || !rest || !whole || *rest == 0 || *head + *rest != *whole) return false;
    for (const auto& pair : layer.getInplaceBlobMap()) {
        if (pair.second.get() == &tail) return false;
    }
    // The producer may read the first input: it writes after its end.
    return canExtendInPlace(*input, output, link, &layer);
}

void BlobOptimizer::placeInSuffix(LayerBase& layer) {
    auto found = suffixLinks_.find(&layer);
    if (found == suffixLinks_.end()) return;
    const std::shared_ptr<Blob> tail = found->second.tail.lock();
    if (!tail) return;
    LayerBase& link = *found->second.link;
    if (!canPlaceInSuffix(*tail, link, layer)) {
        // A view left inside another buffer writes storage of its own.
        if (tail->getCpuView().elementOffset() != 0) tail->reset();
        return;
    }
    const Blob& input = *ownBlob(link.getPrefixInput()->getName());
    tail->shareBufferAt(input, input.getShape().elementCount());
}

void BlobOptimizer::reservePrefixCapacity(const LayerBase& layer) {
    auto found = prefixReserves_.find(&layer);
    if (found == prefixReserves_.end()) return;
    for (const PrefixReserve& reserve : found->second) {
        std::shared_ptr<Blob> blob = reserve.blob.lock();
        std::shared_ptr<Blob> end = reserve.chainEnd.lock();
        if (!blob || !end || !mayTakeSlotBuffer(*blob) || blob->hasDnnData()) continue;
        if (blob->getDatatype() != util::kDatatypeFloat32) continue;
        const std::optional<uint64_t> capacity = hostBytes(*end);
        const std::optional<uint64_t> own = hostBytes(*blob);
        if (!capacity || !own || *own == 0 || *capacity <= *own) continue;
        const blob::CpuView& view = blob->getCpuView();
        if (view.state() == VIEW_MAIN && view.getOwnBuffer() &&
            view.getOwnBuffer()->byteSize() >= *capacity) {
            continue;
        }
        blob->shareBuffer(std::make_shared<blob::CpuBuffer>(*capacity));
    }
}

bool BlobOptimizer::canExtendInPlace(const Blob& input, const Blob& output, const LayerBase& layer,
                                     const LayerBase* reader) const {
    if (blob::lockAcceleratorModule(instance_)) return false;
    if (!blobs_->hasBlob(input.getName()) || !blobs_->hasBlob(output.getName())) return false;
    for (const Blob* blob : {&input, &output}) {
        const auto& flags = blob->getFlags();
        if (isOuterScope(*blob) || flags.graphInput || flags.initializer || flags.keptAfterRun ||
            blob->isConstant() || blob->isSequence() || blob->hasDnnData() ||
            blob->getDatatype() != util::kDatatypeFloat32) {
            return false;
        }
        for (const std::shared_ptr<Blob>& graphOutput : blobs_->getOutputs()) {
            if (graphOutput && graphOutput->getName() == blob->getName()) return false;
        }
    }
    if (hasPendingConsumer(input.getFlags().readers, layer, reader)) return false;
    const blob::CpuView& view = input.getCpuView();
    if (view.state() != VIEW_MAIN || !view.getOwnBuffer() || view.elementOffset() != 0) {
        return false;
    }
    const blob::CpuBuffer& buffer = *view.getOwnBuffer();
    const std::optional<uint64_t> needed = hostBytes(output);
    if (buffer.referrerCount() != 0 || !needed || *needed > buffer.byteSize()) return false;
    // A later link of a chain that still holds the buffer from the last run decides
    // again before it writes (extendInPlace).
    return otherOwnersAllow(input, output, layer, true);
}

void BlobOptimizer::extendInPlace(LayerBase& layer) {
    const std::shared_ptr<Blob> prefix = layer.getPrefixInput();
    if (!prefix || layer.getOutputs().size() != 1 || !layer.getOutputs().front()) return;
    Blob* input = ownBlob(prefix->getName());
    Blob& output = *layer.getOutputs().front();
    if (input && canExtendInPlace(*input, output, layer)) {
        if (!Blob::sharesMainBuffer(*input, output)) output.reuseBufferOf(*input);
        return;
    }
    // Refused: an output still sharing its input's buffer, or a buffer outside the
    // plan (a link of the last run), writes storage of its own. A slot buffer of the
    // plan serves blobs of disjoint lifetimes and stays.
    const blob::Buffer* held = output.getCpuView().getBuffer();
    if (held && held->ownerCount() > 1 &&
        (slotOfBuffer_.count(held) == 0 || (input && Blob::sharesMainBuffer(*input, output)))) {
        output.reset();
    }
}

void BlobOptimizer::beforeLayer(const std::shared_ptr<LayerBase>& layer) {
    extendInPlace(*layer);
    reservePrefixCapacity(*layer);
    placeInSuffix(*layer);
    if (!parameter_->reuseInPlace || !parameter_->inPlaceOrder) return;
    const InplaceBlobMap pairs = layer->getInplaceBlobMap();
    if (pairs.empty()) return;
    layer->LayerBase::reshape();
    for (const auto& pair : pairs) {
        const std::shared_ptr<Blob>& input = pair.first;
        const std::shared_ptr<Blob>& output = pair.second;
        if (!input || !output) continue;
        if (canShareInPlace(*input, *output, *layer)) {
            output->reuseBufferOf(*blobs_->getBlob(input->getName()));
        } else if (Blob::sharesMainBuffer(*input, *output)) {
            output->reset();
        }
    }
}

void BlobOptimizer::afterLayer(const std::shared_ptr<LayerBase>& layer) {
    if (builder_) {
        for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
            if (!output) continue;
            // A tail written inside a chain's buffer (placeInSuffix) is no slot's: it
            // is placed again before every write.
            if (output->getCpuView().state() == VIEW_MAIN &&
                output->getCpuView().elementOffset() != 0) {
                continue;
            }
            if (output->getCpuView().state() == VIEW_MAIN) {
                builder_->observeHostOutput(*output, output->getCpuView());
            } else if (output->getDnnView().state() == VIEW_MAIN) {
                builder_->observeDeviceOutput(*output, output->getDnnView());
            }
        }
    }

    // The names behind the release checks are resolved once (makeReleaseLists): this
    // runs after every layer of every run, and a name looked up again costs a hash
    // of it and a walk of the map's nodes.
    if (const ReleaseList* list = currentReleaseList(*layer)) {
        releaseByLists(*list);
    } else {
        releaseListsCurrent_ = false;
        releaseByNames(*layer);
    }
}

void BlobOptimizer::releaseByNames(const LayerBase& layer) {
    // Each name once, found by a scan of the few inputs before it.
    const BlobList& inputs = layer.getInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::shared_ptr<Blob>& input = inputs[i];
        if (!input || namedBefore(inputs, i)) continue;
        if (!isLastUse(input, layer)) continue;
        if (builder_) builder_->observeRelease(*input);
        releaseBlob(input->getName());
    }

    for (const std::shared_ptr<Blob>& output : layer.getOutputs()) {
        if (!output || output->getName().empty()) continue;
        const auto& flags = output->getFlags();
        if (flags.graphInput || flags.initializer || flags.keptAfterRun || output->isConstant()) {
            continue;
        }
        if (isOuterScope(*output) || hasPendingConsumer(flags.readers, layer)) continue;
        if (isGraphOutput(*output)) continue;
        if (builder_) builder_->observeRelease(*output);
        releaseBlob(output->getName());
    }

    // Constants no later layer reads: each keeps only the view its readers used, and
    // gives up its weight copies.
    for (const std::shared_ptr<Blob>& input : layer.getInputs()) {
        if (!input || !input->isConstant() || isOuterScope(*input)) continue;
        if (hasPendingConsumer(input->getFlags().readers, layer)) continue;
        if (Blob* own = ownBlob(input->getName())) releaseConstant(*own);
    }
}

void BlobOptimizer::releaseByLists(const ReleaseList& list) {
    // The same checks, in the same order, as releaseByNames.
    const ReleaseCandidate* inputs = releaseCandidates_.data() + list.candidatesBegin;
    const ReleaseCandidate* outputs = inputs + list.inputCandidates;
    auto lastUse = [this](const ReleaseCandidate& candidate) {
        const Blob& blob = *candidate.blob;
        const auto& flags = blob.getFlags();
        if (flags.graphInput || flags.initializer || flags.keptAfterRun || blob.isConstant()) {
            return false;
        }
        return !candidate.outerScope && !hasPending(candidate) && !isGraphOutput(blob);
    };
    for (uint32_t i = 0; i < list.inputCandidates; ++i) {
        if (inputs[i].repeated || !lastUse(inputs[i])) continue;
        if (builder_) builder_->observeRelease(*inputs[i].blob);
        if (inputs[i].own) releaseBlob(*inputs[i].own);
    }
    for (uint32_t i = 0; i < list.outputCandidates; ++i) {
        if (!lastUse(outputs[i])) continue;
        if (builder_) builder_->observeRelease(*outputs[i].blob);
        if (outputs[i].own) releaseBlob(*outputs[i].own);
    }
    for (uint32_t i = 0; i < list.inputCandidates; ++i) {
        const ReleaseCandidate& candidate = inputs[i];
        if (!candidate.blob->isConstant() || candidate.outerScope || hasPending(candidate)) {
            continue;
        }
        if (candidate.own) releaseConstant(*candidate.own);
    }
}

BlobOptimizer::ReleaseCandidate BlobOptimizer::makeCandidate(Blob& blob, const LayerBase& layer) {
    ReleaseCandidate candidate;
    candidate.blob = &blob;
    candidate.own = ownBlob(blob.getName());
    candidate.outerScope = isOuterScope(blob);
    const std::set<std::string>& readers = blob.getFlags().readers;
    candidate.readerCount = readers.size();
    candidate.readersBegin = static_cast<uint32_t>(releaseReaders_.size());
    for (const std::string& name : readers) {
        if (name == layer.getName()) continue;
        auto reader = layers_->layersByName().find(name);
        if (reader == layers_->layersByName().end()) {
            candidate.unknownReader = true;
        } else {
            releaseReaders_.push_back(reader->second.get());
        }
    }
    candidate.readersEnd = static_cast<uint32_t>(releaseReaders_.size());
    return candidate;
}

void BlobOptimizer::addReleaseList(const LayerBase& layer) {
    const BlobList& inputs = layer.getInputs();
    const BlobList& outputs = layer.getOutputs();
    ReleaseList list;
    list.layer = &layer;
    list.seenBegin = static_cast<uint32_t>(releaseSeen_.size());
    list.inputCount = static_cast<uint32_t>(inputs.size());
    list.outputCount = static_cast<uint32_t>(outputs.size());
    for (const std::shared_ptr<Blob>& input : inputs) releaseSeen_.push_back(input.get());
    for (const std::shared_ptr<Blob>& output : outputs) releaseSeen_.push_back(output.get());
    list.candidatesBegin = static_cast<uint32_t>(releaseCandidates_.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i]) continue;
        ReleaseCandidate candidate = makeCandidate(*inputs[i], layer);
        candidate.repeated = namedBefore(inputs, i);
        releaseCandidates_.push_back(candidate);
        ++list.inputCandidates;
    }
    for (const std::shared_ptr<Blob>& output : outputs) {
        if (!output || output->getName().empty()) continue;
        releaseCandidates_.push_back(makeCandidate(*output, layer));
        ++list.outputCandidates;
    }
    releaseLists_.push_back(list);
}

void BlobOptimizer::makeReleaseLists() {
    releaseListsCurrent_ = true;
    releaseListsEdits_ = layers_->editCount();
    releaseLists_.clear();
    releaseCandidates_.clear();
    releaseReaders_.clear();
    releaseSeen_.clear();
    // Each array in one block of its final size.
    size_t lists = 0;
    size_t blobs = 0;
    size_t readers = 0;
    for (const std::shared_ptr<LayerBase>& layer : layers_->layers()) {
        ++lists;
        for (const BlobList* side : {&layer->getInputs(), &layer->getOutputs()}) {
            blobs += side->size();
            for (const std::shared_ptr<Blob>& blob : *side) {
                if (blob) readers += blob->getFlags().readers.size();
            }
        }
    }
    releaseLists_.reserve(lists);
    releaseCandidates_.reserve(blobs);
    releaseSeen_.reserve(blobs);
    releaseReaders_.reserve(readers);
    for (const std::shared_ptr<LayerBase>& layer : layers_->layers()) addReleaseList(*layer);
    releaseCursor_ = 0;
}

size_t BlobOptimizer::findReleaseList(const LayerBase& layer) const {
    // A run meets the lists in their order, past the folded layers' ones: the walk
    // from the cursor reads a cache line or two, where a search by address would read
    // several that the kernels have pushed out. A layer met out of order is found
    // by a walk of the rest and then of the lists before the cursor.
    const size_t count = releaseLists_.size();
    for (size_t i = releaseCursor_; i < count; ++i) {
        if (releaseLists_[i].layer == &layer) return i;
    }
    for (size_t i = 0; i < std::min(releaseCursor_, count); ++i) {
        if (releaseLists_[i].layer == &layer) return i;
    }
    return count;
}

const BlobOptimizer::ReleaseList* BlobOptimizer::currentReleaseList(const LayerBase& layer) const {
    const size_t index = findReleaseList(layer);
    if (index == releaseLists_.size()) return nullptr;
    releaseCursor_ = index + 1;
    const ReleaseList& list = releaseLists_[index];
    const BlobList& inputs = layer.getInputs();
    const BlobList& outputs = layer.getOutputs();
    if (list.inputCount != inputs.size() || list.outputCount != outputs.size()) return nullptr;
    const Blob* const* seen = releaseSeen_.data() + list.seenBegin;
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (seen[i] != inputs[i].get()) return nullptr;
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (seen[inputs.size() + i] != outputs[i].get()) return nullptr;
    }
    const uint32_t end = list.candidatesBegin + list.inputCandidates + list.outputCandidates;
    for (uint32_t i = list.candidatesBegin; i < end; ++i) {
        const ReleaseCandidate& candidate = releaseCandidates_[i];
        if (candidate.blob->getFlags().readers.size() != candidate.readerCount) return nullptr;
    }
    return &list;
}

}  // namespace nodra::core::graph
