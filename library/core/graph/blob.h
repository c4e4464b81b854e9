// A named value of the graph: a tensor with an element type and a Shape, or a
// sequence of tensor blobs. A blob holds no data itself; it embeds three views (host,
// accelerator, sequence) and keeps them consistent: which view holds the current
// data, whether the other side holds an up-to-date copy (the version pair), and which
// data other blobs share. Misuse raises NodraInternalLogicError with the text
// "Blob(" + name + "): " + message.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/blob_view.h"
#include "core/graph/dnn_view.h"
#include "core/graph/sequence_view.h"
#include "util/shape.h"
#include "core/base/tensor.h"
#include "core/base/tensor_source.h"

namespace nodra::core {

class Blob {
public:
    // The graph role record, filled by the graph builder.
    struct Flags {
        uint8_t graphInput = 0;
        uint8_t graphOutput = 0;
        uint8_t initializer = 0;
        // The host reads it after runs (named or read by its blob index): its data
        // stays after its last reader, as a graph output's does.
        uint8_t keptAfterRun = 0;
        std::set<std::string> readers;  // names of the layers that read the blob
        std::string writer;             // name of the layer that writes it
    };

    using Window = std::shared_ptr<util::protobuf_model::BlobDataSourceView>;

    Blob(const std::string& name, std::weak_ptr<NodraInstance> instance);
    // The views are copied (they share their buffers), the name is copied, every
    // other field is moved.
    Blob(Blob&& other);
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    ~Blob();

    const std::string& getName() const { return name_; }

    // Attributes.
    int32_t getDatatype() const { return datatype_; }
    void setDatatype(int32_t datatype) { datatype_ = datatype; }
    bool isBool() const;
    bool isFloatingPoint() const;
    bool isInteger() const;
    // A sequence raises NodraDataHidden "blob is sequence".
    const Shape& getShape() const;
    bool isEmpty() const;
    bool isUnsettled() const;
    dnn::DnnShapeDescriptor getSettledDims() const;
    static dnn::DnnShapeDescriptor dimsOf(const Shape& shape);
    // Changes whenever the shape does, drawn from one counter for every blob, so two
    // equal stamps of a blob mean its shape has not changed in between (a shape set to
    // an equal one keeps its stamp). Lets a layer see in one comparison that a blob
    // still has the shape it recorded.
    uint64_t getShapeStamp() const { return shapeStamp_; }
    void setConstant(bool constant = true) { constant_ = constant; }
    bool isConstant() const { return constant_; }
    bool isComputedConstant() const { return computed_; }
    void clearComputed() { computed_ = false; }
    bool isSequence() const { return seqInUse(); }
    bool hasCpuData() const { return cpuView_.isInUse(); }
    bool hasDnnData() const { return dnnInUse(); }
    bool isDnnReplica() const { return dnnState() == blob::VIEW_REPLICA; }
    bool isInUse() const { return hasCpuData() || hasDnnData() || isSequence(); }
    bool isAllocated() const;
    bool hasStaticData() const;
    bool isRemoved() const;
    blob::CpuView& getCpuView() { return cpuView_; }
    blob::DnnView& getDnnView() { return dnnView(); }
    blob::SequenceView& getSequenceView() { return seqView(); }
    const blob::CpuView& getCpuView() const { return cpuView_; }
    const blob::DnnView& getDnnView() const { return dnnView(); }
    const blob::SequenceView& getSequenceView() const { return seqView(); }
    std::weak_ptr<NodraInstance> getInstance() const { return instance_; }
    Flags& getFlags() { return flags_; }
    const Flags& getFlags() const { return flags_; }
    std::set<std::string> getReferrerBlobNames() const;
    static bool sharesMainBuffer(const Blob& a, const Blob& b);

    // The version after a write: one more, and 1 where that would overflow.
    static int32_t nextVersion(int32_t version);
    int32_t getVersion() const { return version_; }
    int32_t getReplicaVersion() const { return replicaVersion_; }
    bool isReadOnCpu() const { return readOnCpu_; }
    bool isReadOnDnn() const { return readOnDnn_; }
    const std::string& getAliasSource() const { return aliasSource_; }
    const std::set<std::string>& getContainingSequences() const { return containingSequences_; }

    // Shape and reset.
    void setShape(const Shape& shape);
    void clearShape(const Shape& shape);
    void unsettleShape();
    void resetViews(bool keepReplicas);
    void reset();
    // reset(), but a host view that holds its own buffer alone keeps the buffer aside
    // (without data) for its next write (CpuView::resetKeepingStorage).
    void resetKeepingStorage();
    void invalidateCache();
    void releaseWeightCopies();
    // Called by a layer that has made its own form of this constant (packed weights)
    // and reads the blob no more unless it plans again: when the blob holds model
    // weights that can be read again from the model (CpuView::releaseWeightReadCopies)
    // and no other layer reads it, their copies in memory are given up. True when
    // they were.
    bool releaseCopiesForOwnForm();
    void dropReadonlyViews();

    // Data access.
    std::shared_ptr<core::ConstTensor> getTensorForRead(int32_t datatype);
    std::shared_ptr<core::Tensor> getTensorForWrite(int32_t datatype);
    dnn::DnnMemoryRef getDnnMemoryForRead();
    dnn::DnnMemoryRef getDnnMemoryForWrite();
    void setWeightData(Window window, int32_t format);
    void dumpToGraphicsImage(const dnn::GraphicsInteropDescriptor* destination);
    void finishUpdate();
    // Prefetch hints for what a layer's run reads of the blob (its object, shape
    // and CPU view); changes nothing.
    void warmCaches() const noexcept;
    void keepOnlyCpu();
    void keepOnlyDnn();

    // Sharing and aliasing.
    void shareBuffer(const std::shared_ptr<blob::Buffer>& buffer);
    void reuseBufferOf(Blob& source);
    // The host view over `holder`'s own host buffer from `elementOffset` elements on
    // (CpuView::shareBufferAt), with this blob's shape and type.
    void shareBufferAt(const Blob& holder, uint64_t elementOffset);
    void shareReadonly(Blob& source);
    void shareReadonlyAt(Blob& source, uint64_t offset);
    void aliasBlob(Blob& source);

    // Sequences.
    void makeSequence();
    void makeSequenceWithShapes(const std::vector<Shape>& shapes);
    void clearSequence();
    void appendSequenceBlob(const std::shared_ptr<Blob>& element);
    std::vector<std::shared_ptr<Blob>> getSequenceBlobs() const;
    std::vector<Shape> getSequenceShapes() const;

private:
    [[noreturn]] void fail(const std::string& message) const;
    [[noreturn]] void hidden() const;
    void bumpVersion() { version_ = nextVersion(version_); }
    void leaveSequences();
    void beginSequence();

    // The accelerator and sequence views exist once used: most blobs of a graph never
    // hold a sequence, and none has accelerator data without an accelerator module,
    // so a blob made without one creates its accelerator view only when asked. The
    // state of a view not made yet is VIEW_NONE. Made from const getters too: a blob
    // is used by one thread at a time (graph runs and network calls are serialised).
    blob::DnnView& dnnView() const;
    blob::SequenceView& seqView() const;
    int32_t dnnState() const { return dnnView_ ? dnnView_->state() : blob::VIEW_NONE; }
    int32_t seqState() const { return seqView_ ? seqView_->state() : blob::VIEW_NONE; }
    bool dnnInUse() const { return dnnView_ && dnnView_->isInUse(); }
    bool seqInUse() const { return seqView_ && seqView_->isInUse(); }
    void resetDnnView() {
        if (dnnView_) dnnView_->reset();
    }
    void resetSeqView() {
        if (seqView_) seqView_->reset();
    }

    blob::CpuView cpuView_;
    mutable std::unique_ptr<blob::DnnView> dnnView_;
    mutable std::unique_ptr<blob::SequenceView> seqView_;
    // Assigns shape_ and gives it a new stamp.
    void replaceShape(const Shape& shape);

    Shape shape_;
    uint64_t shapeStamp_;
    int32_t datatype_ = 0;
    std::string aliasSource_;
    std::set<std::string> containingSequences_;
    std::weak_ptr<NodraInstance> instance_;
    int32_t replicaVersion_ = -1;
    int32_t version_ = 0;
    bool constant_ = false;
    bool computed_ = false;
    bool readOnCpu_ = false;
    bool readOnDnn_ = false;
    Flags flags_;
    std::string name_;
};

// The blob's data as float32, read each time the source is called; null once the
// blob is gone. Kernels read computed parameters (bounds, slopes) through it.
TensorSource floatTensorSource(const std::weak_ptr<Blob>& blob);

// A new blob with that name bound to the instance, with no shape and no data: the
// internal blobs that fusion passes and layers make for derived parameters.
std::shared_ptr<Blob> makeBlob(const std::string& name, std::weak_ptr<NodraInstance> instance);

}  // namespace nodra::core
