// Blob memory planning of a Graph. While a graph runs, the optimizer gives up the
// data of a blob after its last consumer, lets the output of an in-place layer take
// over its input's buffer, and plans buffer reuse: one run is watched by a
// ReuseMapBuilder, which groups blobs whose lifetimes do not overlap into reuse slots;
// from the next run on every slot is backed by one buffer that all its blobs share.
// Host buffers are grouped by byte size, accelerator buffers by the reuse type the
// module reports for their buffer type (0: byte size, 1: exact shape).
//
//   idle --prepareRun--> watching --prepareRun--> planned
//   resetPlan, or a changed graph-input shape seen by prepareRun: back to idle
//
// Without the reuse-in-place flag the optimizer stays idle and only releases data;
// a small released blob keeps its buffer aside, without data, for its next write.
//
// In every mode, on the host only (no accelerator module), a layer whose output
// begins with an input's data (LayerBase::getPrefixInput: a Concat over an axis with
// only 1s before it) lets its output take over that input's buffer when nothing
// reads the input afterwards: the input is then in place and only the other inputs
// are copied. A chain of such layers (DenseNet's blocks, each Concat extending the
// last) grows one buffer: the producer of a chain's blob gives it a buffer as large
// as the chain's last output, so that every later link fits. Where such a layer has
// two inputs and the second one's producer writes nothing else for anyone but it (a
// dense block's growth convolution), that producer writes its output straight into
// its place after the first input in the grown buffer, when the link is to be taken
// in place: the Concat then finds both inputs where they belong and copies nothing.
// It works on the blobs of its own graph, on the graph's thread, and takes no lock.
#pragma once

#include <boost/variant.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph/graph_managers.h"
#include "core/graph/graph_parameter.h"
#include "util/shape.h"

namespace nodra {
class NodraInstance;
}

namespace nodra::core::blob {
class Buffer;
class CpuView;
class DnnView;
class View;
}  // namespace nodra::core::blob

namespace nodra::core::graph {

class BlobOptimizer {
public:
    struct ReuseSlot {
        // A byte count (host slots, device reuse type 0) or an exact shape (device
        // reuse type 1). A slot read as the other alternative raises boost::bad_get.
        using Key = boost::variant<uint64_t, Shape>;

        // Device slots: the shape of the blob that opened the slot.
        std::shared_ptr<Shape> shape;
        Key key = uint64_t{0};
        std::set<std::string> names;
        // Made when the plan is applied.
        std::shared_ptr<blob::Buffer> buffer;
    };
    using SlotPtr = std::shared_ptr<ReuseSlot>;
    using SlotList = std::vector<SlotPtr>;

    // Pairs (buffer type, reuse type) as the accelerator module reports them; each
    // side is unique (an insertion that repeats either side is dropped).
    class BufferTypeTable {
    public:
        bool insert(intptr_t bufferType, intptr_t reuseType);
        std::optional<intptr_t> reuseTypeOf(intptr_t bufferType) const;
        std::optional<intptr_t> bufferTypeOf(intptr_t reuseType) const;
        size_t size() const { return pairs_.size(); }

    private:
        std::vector<std::pair<intptr_t, intptr_t>> pairs_;
    };

    // Watches one run: which buffers the outputs get and when blobs are released.
    class ReuseMapBuilder {
    public:
        ReuseMapBuilder(BlobManager* blobs, const BufferTypeTable* table);
        ReuseMapBuilder(const ReuseMapBuilder&) = delete;
        ReuseMapBuilder& operator=(const ReuseMapBuilder&) = delete;
        virtual ~ReuseMapBuilder();

        // An output whose host view is MAIN: it takes the best-fitting free slot, or
        // joins the slot of the buffer it shares with an earlier output.
        void observeHostOutput(Blob& blob, blob::CpuView& view);
        // The same for an output whose accelerator view is MAIN. A buffer type missing
        // from the table raises NodraInternalLogicError "Unexpected buffer type.".
        void observeDeviceOutput(Blob& blob, blob::DnnView& view);
        // A blob gives up its data: the slot of its buffer becomes free, or a new free
        // slot is opened for the buffer.
        void observeRelease(Blob& blob);

        // All host slots: the free ones, then the ones in use, each in order.
        SlotList takeHostSlots();
        // All device slots of a reuse type (0 or 1), free ones first.
        SlotList takeDeviceSlots(int reuseType);

        // Inspection.
        const SlotList& hostFreeSlots() const { return hostFree_; }
        size_t hostSlotsInUse() const { return hostInUse_.size(); }
        const SlotList& deviceFreeSlots(int reuseType) const;

    private:
        // A slot in use, found by its buffer: the id as the views see it and a weak
        // reference, so that a freed buffer whose address is taken again by a new
        // buffer is never mistaken for it.
        struct InUse {
            std::string id;
            std::weak_ptr<blob::Buffer> buffer;
            SlotPtr slot;
        };
        using InUseList = std::vector<InUse>;

        static InUseList::iterator findInUse(InUseList& list, const blob::Buffer& buffer);
        intptr_t reuseTypeOf(const blob::DnnView& view) const;
        // The name of the blob a released buffer belongs to; empty when unknown.
        std::string releasedBlobName(const Blob& blob, const blob::View& view,
                                     const std::unordered_map<std::string, std::string>& views)
            const;

        BlobManager* blobs_;
        SlotList hostFree_;
        InUseList hostInUse_;
        std::unordered_map<intptr_t, SlotList> deviceFree_;
        std::unordered_map<intptr_t, InUseList> deviceInUse_;
        std::unordered_map<std::string, std::string> hostViewNames_;
        std::unordered_map<std::string, std::string> deviceViewNames_;
        const BufferTypeTable* table_;
    };

    BlobOptimizer(std::weak_ptr<NodraInstance> instance, std::shared_ptr<GraphParameter> parameter,
                  BlobManager* blobs, LayerManager* layers);
    BlobOptimizer(const BlobOptimizer&) = delete;
    BlobOptimizer& operator=(const BlobOptimizer&) = delete;
    virtual ~BlobOptimizer();

    // Before the layers of every run: drops the plan when a graph-input shape changed,
    // starts watching (idle) or applies the watched run's slots (watching).
    void prepareRun();
    // Back to idle. Buffers already handed to blobs stay with them until the next
    // run starts watching (they no longer follow a plan then).
    void resetPlan();
    // In-place takeover before the layer runs.
    void beforeLayer(const std::shared_ptr<LayerBase>& layer);
    // Observation and release after the layer ran and its executed flag was set.
    void afterLayer(const std::shared_ptr<LayerBase>& layer);

    // Whether the blob's data may be given up after `layer`.
    bool isLastUse(const std::shared_ptr<Blob>& blob, const LayerBase& layer) const;
    // Whether a consumer other than `layer` (and `also`) has not run yet in this run. A
    // name this graph has no layer for (a layer of a nested subgraph) counts as pending.
    bool hasPendingConsumer(const std::set<std::string>& consumers, const LayerBase& layer,
                            const LayerBase* also = nullptr) const;
    // Whether `output` may take over the buffer of `input` before `layer` runs.
    bool canShareInPlace(const Blob& input, const Blob& output, const LayerBase& layer) const;
    // Whether `output`, whose data begins with all of `input`'s, may take over the
    // host buffer of `input` before `layer` runs (the buffer is large enough, nothing
    // reads `input` after `layer`, neither blob is a graph output or a constant).
    // `reader`, a layer that runs before `layer` and writes no part of `input`, may
    // still read it.
    bool canExtendInPlace(const Blob& input, const Blob& output, const LayerBase& layer,
                          const LayerBase* reader = nullptr) const;
    // Makes the buffers of the device slots of a reuse type and hands them out.
    void applyDeviceSlots(int reuseType);

    // Inspection.
    bool isPlanned() const { return planned_ != 0; }
    bool isWatching() const { return builder_ != nullptr; }
    const std::shared_ptr<ReuseMapBuilder>& getBuilder() const { return builder_; }
    const SlotList& getHostSlots() const { return hostSlots_; }
    const SlotList& getDeviceSlots(int reuseType) const;
    const BufferTypeTable& getBufferTypes() const { return bufferTypes_; }

private:
    // Per graph input: its shape, or the element shapes of a sequence.
    using InputRecord = std::vector<Shape>;

    std::vector<InputRecord> recordInputs() const;
    bool inputsChanged() const;
    void releaseBlob(const std::string& name);
    void releaseBlob(Blob& blob);
    // A constant no later layer reads keeps only the view its readers used, and gives
    // up its weight copies.
    void releaseConstant(Blob& blob);
    // This graph's own blob of that name (one lookup), or null.
    Blob* ownBlob(const std::string& name) const;
    // Whether a blob before blobs[i] in the list has the name of blobs[i] (not null).
    static bool namedBefore(const BlobList& blobs, size_t i);
    // The blobs of a dropped plan give up the slot buffers they still share, so that
    // the watched run sees each blob with storage of its own, as in a first run.
    void detachStaleSlots();
    bool isGraphOutput(const Blob& blob) const;
    bool isOuterScope(const Blob& blob) const;
    // Every other owner of the input's buffer is harmless to overwrite through the
    // output: a blob of the same planned slot as input and output, or a blob whose
    // data this run no longer needs.
    // With `laterLinks`, also the output of a prefix takeover that has not run yet in
    // this run (isUnwrittenLink).
    bool otherOwnersAllow(const Blob& input, const Blob& output, const LayerBase& layer,
                          bool laterLinks = false) const;
    // The host view of a blob whose layer extends a prefix input (getPrefixInput), or of
    // a link's tail (placeInSuffix), whose layer has not run yet in this run: it decides
    // again before it writes.
    bool isUnwrittenLink(const std::string& viewName) const;
    bool ownerAllows(const std::string& viewName, const Blob& input, const Blob& output,
                     const LayerBase& layer) const;
    // The chains of prefix takeovers: for every producer of a blob that a layer may
    // extend, that blob and the last output of its chain. Found once per plan.
    void findPrefixChains();
    void reservePrefixCapacity(const LayerBase& layer);
    void extendInPlace(LayerBase& layer);
    // The producer of a chain link's second input: its output goes into the link's
    // grown buffer right after the first input, where the link's output will hold it,
    // when nothing else reads it and the link may extend its first input in place.
    void placeInSuffix(LayerBase& layer);
    bool canPlaceInSuffix(const Blob& tail, LayerBase& link, LayerBase& layer) const;

    std::weak_ptr<NodraInstance> instance_;
    std::shared_ptr<GraphParameter> parameter_;
    std::vector<InputRecord> savedInputs_;
    BlobManager* blobs_;
    LayerManager* layers_;
    std::shared_ptr<ReuseMapBuilder> builder_;
    uint8_t planned_ = 0;
    SlotList hostSlots_;
    std::unordered_map<intptr_t, SlotList> deviceSlots_;
    BufferTypeTable bufferTypes_;
    // Slots of dropped plans whose buffers blobs may still hold.
    SlotList staleSlots_;
    // Bytes of buffers released blobs kept aside in this run (releaseBlob).
    uint64_t spareBytes_ = 0;
    // While planned: the slot each slot buffer belongs to.
    std::unordered_map<const blob::Buffer*, const ReuseSlot*> slotOfBuffer_;
    struct PrefixReserve {
        std::weak_ptr<Blob> blob;
        std::weak_ptr<Blob> chainEnd;
    };
    std::unordered_map<const LayerBase*, std::vector<PrefixReserve>> prefixReserves_;
    // Per producer of a link's second input (found with the chains): that input and
    // the link.
    struct SuffixLink {
        std::weak_ptr<Blob> tail;
        LayerBase* link;
    };
    std::unordered_map<const LayerBase*, SuffixLink> suffixLinks_;
    bool prefixChainsFound_ = false;

    // What afterLayer needs of one blob of a layer, with every name resolved once:
    // the graph's own blob of its name and the layers other than the layer that read
    // it (releaseReaders_[readersBegin, readersEnd)).
    struct ReleaseCandidate {
        Blob* blob = nullptr;
        Blob* own = nullptr;
        uint32_t readersBegin = 0;
        uint32_t readersEnd = 0;
        // The size of the reader set the entry was made from: a reader added or taken
        // away without a graph edit (a nested graph's) makes the layer's checks go by
        // names until the lists are made again.
        size_t readerCount = 0;
        // A reader this graph has no layer for (a nested graph's): always pending.
        bool unknownReader = false;
        bool outerScope = false;
        // An input named by an earlier input of the layer: released once, by the first.
        bool repeated = false;
    };
    // A layer's inputs and its named outputs (releaseCandidates_ from candidatesBegin,
    // the inputs first), in the order afterLayer walks them, and the blob lists they
    // were made from (releaseSeen_ from seenBegin). All lists live in these few
    // arrays, made before the layers run: small blocks of their own, made among the
    // layers' buffers, would keep the heap from giving those back.
    struct ReleaseList {
        const LayerBase* layer = nullptr;
        uint32_t seenBegin = 0;
        uint32_t inputCount = 0;
        uint32_t outputCount = 0;
        uint32_t candidatesBegin = 0;
        uint32_t inputCandidates = 0;
        uint32_t outputCandidates = 0;
    };
    // The lists of all layers, made by prepareRun when none are current: after a
    // resetPlan (a folding pass, a blob kept after runs, a new input shape, the first
    // runs), after an edit of the graph (LayerManager::editCount) and after a run in
    // which a layer's list no longer matched it.
    void makeReleaseLists();
    void addReleaseList(const LayerBase& layer);
    ReleaseCandidate makeCandidate(Blob& blob, const LayerBase& layer);
    // The layer's list when it still matches the layer's blob lists and its blobs'
    // reader counts; null otherwise (the layer's checks then go by names).
    const ReleaseList* currentReleaseList(const LayerBase& layer) const;
    // The index of the layer's list; releaseLists_.size() when it has none.
    size_t findReleaseList(const LayerBase& layer) const;
    bool hasPending(const ReleaseCandidate& candidate) const {
        if (candidate.unknownReader) return true;
        for (uint32_t i = candidate.readersBegin; i < candidate.readersEnd; ++i) {
            if (!releaseReaders_[i]->isExecuted()) return true;
        }
        return false;
    }
    void releaseByLists(const ReleaseList& list);
    void releaseByNames(const LayerBase& layer);
    // In the order of the graph's layer list, which a run follows: the next layer's
    // list is at releaseCursor_ or a few entries after it (past folded layers).
    std::vector<ReleaseList> releaseLists_;
    mutable size_t releaseCursor_ = 0;
    std::vector<ReleaseCandidate> releaseCandidates_;
    std::vector<const LayerBase*> releaseReaders_;
    std::vector<const Blob*> releaseSeen_;
    bool releaseListsCurrent_ = false;
    // LayerManager::editCount() when the lists were made.
    uint64_t releaseListsEdits_ = 0;
};

// Best fit by absolute size difference over a free list: the first of equal
// candidates wins; a slot of 256 MiB or more is not offered to a request under a tenth
// of its size. Empty when nothing is found. A slot without a byte count raises
// boost::bad_get.
std::optional<size_t> chooseFreeSlot(const BlobOptimizer::SlotList& freeList, uint64_t size);

}  // namespace nodra::core::graph
