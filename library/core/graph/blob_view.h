// Views: how a blob reaches its data in one kind of storage. Every blob embeds one
// CpuView (host memory), one DnnView (accelerator memory, dnn_view.h) and one
// SequenceView (a list of element blobs, sequence_view.h). A view is NONE (holds
// nothing), MAIN (holds the authoritative data, may be written), REPLICA (a copy of
// the other storage kind's MAIN view) or READONLY (shows data owned elsewhere).
//
// A view's name is the name given at construction + "#" + the view object's address
// in hexadecimal; buffers record their owners, referrers and last writer by it. The
// last writer is also recorded by the view's identity, a number given at
// construction (and kept by a copy, like the name), which the coherence test compares.
// Every refusal is a NodraInternalLogicError with a fixed text, raised before the
// view changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob_buffer.h"
#include "util/shape.h"
#include "core/base/tensor.h"

namespace nodra {
class NodraInstance;
}

namespace nodra::util::protobuf_model {
class BlobDataSourceView;
}

namespace nodra::core::blob {

enum ViewState : int32_t {
    VIEW_NONE = 0,
    VIEW_MAIN = 1,
    VIEW_REPLICA = 2,
    VIEW_READONLY = 3,
};

// "NONE", "MAIN", "REPLICA", "READONLY"; the empty text for any other value.
std::string viewStateName(int32_t state);

// The instance's accelerator module when the instance is alive and uses one; empty
// otherwise. Locked afresh for every use.
std::shared_ptr<dnn::DnnAcceleratorModule> lockAcceleratorModule(
    const std::weak_ptr<NodraInstance>& instance);

class View {
public:
    View(std::weak_ptr<NodraInstance> instance, const std::string& name);
    // Member-wise: the copy keeps the name and the buffer references and is not
    // registered with the buffers.
    View(const View&) = default;
    View& operator=(const View&) = delete;

    virtual bool canEnterState(int32_t state, int32_t datatype, const Shape& shape) const;
    virtual ~View();
    // Copies the other storage kind's data into this view, which becomes its REPLICA.
    virtual void replicate(View& source) = 0;
    // Moves the source's data into this view (MAIN); the source is reset.
    virtual void transfer(View& source) = 0;
    virtual void shareBuffer(const std::shared_ptr<Buffer>& buffer, int32_t datatype,
                             const Shape& shape) = 0;
    // Both views become owners of the source's buffer.
    virtual void shareView(View& source, const Shape& shape) = 0;
    // MAIN with storage for that type and shape (contents undefined).
    virtual void setShape(int32_t datatype, const Shape& shape) = 0;
    virtual void createReadonlyView(View& source, const Shape& shape) = 0;
    // createReadonlyView with the source's own shape.
    virtual void createReadonlyViewOfBlob(View& source);
    virtual void createReadonlyOffsetView(View& source, const Shape& shape, uint64_t offset) = 0;
    virtual void reset() = 0;
    virtual Buffer* getBuffer() const = 0;
    virtual std::string toString() const;
    virtual uint64_t getByteSize() const = 0;
    // REPLICA -> MAIN.
    virtual void promoteToMain();
    // Takes the shape inside the storage it has, without copying or allocating.
    virtual bool fitShape(const Shape& shape) = 0;
    virtual void invalidateCache() {}

    // Whether the data in the view's buffer is still the view's own.
    bool isCoherent() const;
    // Records this view as the buffer's last writer.
    void recordAsWriter(Buffer& buffer) const { buffer.setLastWriter(name_, id_); }
    // A writer of a region of a buffer another view's data fills the rest of: the
    // buffer keeps that view as its last writer (which stays coherent), and this view
    // is coherent while that writer stays the last.
    void writeBeside(const Buffer& buffer) { besideWriterId_ = buffer.lastWriterId(); }

    int32_t state() const { return state_; }
    bool isInUse() const { return state_ == VIEW_MAIN || state_ == VIEW_READONLY; }
    const Shape& shape() const { return shape_; }
    int32_t datatype() const { return datatype_; }
    const std::string& source() const { return source_; }
    const std::string& name() const { return name_; }
    uint64_t id() const { return id_; }
    const std::weak_ptr<NodraInstance>& instance() const { return instance_; }

    // Host <-> accelerator copy into this view from `other` (a CpuView and a DnnView).
    void copyBetweenCpuAndDnn(View& other);

protected:
    void enterMain(int32_t datatype, const Shape& shape);
    void enterReadonly(int32_t datatype, const Shape& shape);
    void enterReadonly(int32_t datatype, const Shape& shape, const View& source);
    void enterReplica(int32_t datatype, const Shape& shape, const View& source);
    void clearState();

private:
    void enter(int32_t state, int32_t datatype, const Shape& shape);
    static const std::string& sourceNameOf(const View& source);
    static uint64_t sourceIdOf(const View& source);

    int32_t state_ = VIEW_NONE;
    Shape shape_;
    int32_t datatype_ = 0;
    std::string source_;
    uint64_t sourceId_ = 0;
    std::weak_ptr<NodraInstance> instance_;
    std::string name_;
    uint64_t id_;
    uint64_t besideWriterId_ = 0;  // writeBeside()
};

class CpuWeightBuffer;

class CpuView : public View {
public:
    CpuView(std::weak_ptr<NodraInstance> instance, const std::string& name);
    CpuView(const CpuView&) = default;
    ~CpuView() override;

    // The element type a host view stores for t: t for float16 where the processor
    // computes in half precision (never on x86), else float32.
    static int32_t storageType(int32_t datatype);

    void replicate(View& source) override;
    void transfer(View& source) override;
    void shareBuffer(const std::shared_ptr<Buffer>& buffer, int32_t datatype,
                     const Shape& shape) override;
    void shareView(View& source, const Shape& shape) override;
    // MAIN over the elements of the buffer from `elementOffset` on (in elements of
    // the stored type), as one of its owners: a producer writes its output straight
    // into its place inside a larger blob's buffer. Any later change of shape or type
    // gives the view storage of its own at offset 0 (the offset was for this shape).
    void shareBufferAt(const std::shared_ptr<CpuBuffer>& buffer, int32_t datatype,
                       const Shape& shape, uint64_t elementOffset);
    void setShape(int32_t datatype, const Shape& shape) override;
    void createReadonlyView(View& source, const Shape& shape) override;
    void createReadonlyOffsetView(View& source, const Shape& shape, uint64_t offset) override;
    void reset() override;
    // reset(), but the view's own buffer, when nothing else holds it, stays aside
    // (holding no data the view shows) for the view's next buffer: a blob given up
    // after its last reader is written again by the next run, and taking its buffer
    // back costs no allocation. Any other buffer the view takes first drops it.
    void resetKeepingStorage();
    Buffer* getBuffer() const override;
    std::string toString() const override;
    uint64_t getByteSize() const override;
    bool fitShape(const Shape& shape) override;
    void invalidateCache() override;
    // Prefetch hints for the view, its shape, storage objects and cached tensors.
    void warmCaches() const noexcept;

    // The writable tensor of a MAIN view in type t (the view switches to t).
    std::shared_ptr<core::Tensor> getTensorForWrite(int32_t datatype);
    // The data in type t, converted through the conversion cache when t is not the
    // stored type. Repeated reads between two writes return the same object.
    std::shared_ptr<core::Tensor> getTensorForRead(int32_t datatype);
    // READONLY over the model's weights, converted on first access.
    void setWeightData(std::shared_ptr<util::protobuf_model::BlobDataSourceView> window,
                       int32_t format, int32_t sourceType, const Shape& shape);
    // READONLY over packed float32 weights used in place.
    void setPackedWeights(std::shared_ptr<util::protobuf_model::BlobDataSourceView> window);
    void releaseWeightConversions();
    // Model weights whose reader keeps its own copy: CpuWeightBuffer::releaseReadCopy,
    // with the conversions and tensors made from them; the next read makes them again.
    // False when the view holds no such weights (its data is then kept).
    bool releaseWeightReadCopies();
    const std::shared_ptr<Buffer>& getReadonlyBuffer() const { return readonlyBuffer_; }
    const std::shared_ptr<CpuBuffer>& getOwnBuffer() const { return ownBuffer_; }
    // The conversion buffers (the data in other element types) that hold memory now.
    std::vector<std::shared_ptr<CpuBuffer>> allocatedConversions() const;
    uint64_t elementOffset() const { return offset_; }

private:
    struct Conversion {
        std::shared_ptr<CpuBuffer> buffer;
        bool valid = false;
    };

    void releaseBuffers();
    void installBuffer(std::shared_ptr<CpuBuffer> buffer, bool asOwner, uint64_t offset);
    void installReadonlyBuffer(std::shared_ptr<Buffer> buffer, uint64_t offset);
    void ensureBuffer();
    void invalidateConversions();
    // The same but the tensor of that type stays (a writer may hand it out again).
    void invalidateConversionsKeeping(int32_t datatype);
    std::shared_ptr<core::Tensor> tensorFor(int32_t datatype, void* data);
    // The spare tensor re-pointed at data with the view's shape, type t and the
    // context, entered in the tensor map under t; null when there is none or another
    // holder still has it. The caller has no entry for t in the map.
    std::shared_ptr<core::Tensor> takeSpareTensor(int32_t datatype, void* data,
                                                  const core::KernelContext& context);
    std::shared_ptr<core::Tensor> convertInto(int32_t datatype, const void* source);
    void checkShareable(const Buffer& buffer, int32_t datatype, const Shape& shape) const;

    using TensorMap = std::map<int32_t, std::shared_ptr<core::Tensor>>;

    std::shared_ptr<CpuBuffer> ownBuffer_;
    // The buffer kept by resetKeepingStorage, held by nobody else; it still names
    // this view as its owner.
    std::shared_ptr<CpuBuffer> spare_;
    std::shared_ptr<Buffer> readonlyBuffer_;
    uint64_t offset_ = 0;
    std::map<int32_t, Conversion> conversions_;
    TensorMap tensors_;
    // A node the view keeps for its next use; a copy of the view starts without one
    // (the copy has the view's name, not its own entries).
    template <typename Node>
    struct Kept {
        Kept() = default;
        Kept(const Kept&) {}
        Node node;
    };
    // The node of a tensor the view handed out before its buffers went (held by
    // nobody else since): the next tensor the view hands out is this one re-pointed
    // (takeSpareTensor). A read-only view made again over the same source each run,
    // or a blob written again after its release, then makes no tensor.
    Kept<TensorMap::node_type> spareTensor_;
    // The view's entry in the owner or referrer set of the buffer it left last
    // (Buffer::takeView), put into the next buffer's set as it is.
    Kept<Buffer::ViewEntry> entry_;
};

}  // namespace nodra::core::blob
