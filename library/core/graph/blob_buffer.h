// Storage behind the views of a blob: host memory (CpuBuffer), an accelerator
// module's buffer object (DnnBuffer); the weights of a constant blob are
// CpuWeightBuffer (cpu_weight_buffer.h). Buffers are held by shared ownership and may
// serve several views of several blobs; each records by view name who holds it as
// storage (owners), who reads it through a read-only view (referrers) and who wrote
// it last. The views decide from these records whether a buffer may be written in
// place; the buffer never edits them itself.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "util/shape.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/memory_manager.h"

namespace nodra::core::blob {

// The module itself; NodraInternalLogicError "accelerator module is not available"
// when there is none.
const std::shared_ptr<dnn::DnnAcceleratorModule>& requireModule(
    const std::shared_ptr<dnn::DnnAcceleratorModule>& module);

class Buffer {
public:
    explicit Buffer(uint64_t byteSize);
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    virtual ~Buffer();

    // "bytes:<size> id:<id>", then " owners:<a,b>" and " referrers:<c>" when present;
    // each subclass wraps it in its own name.
    virtual std::string toString() const;

    // A view's entry in the owner or referrer set: its name in a set node.
    using ViewEntry = std::set<std::string>::node_type;

    void addOwner(const std::string& viewName) { owners_.insert(viewName); }
    void addReferrer(const std::string& viewName) { referrers_.insert(viewName); }
    // The same with an entry the view took out of a buffer before (takeView): the node
    // moves into this buffer's set, so a view that goes from buffer to buffer, or
    // leaves one and takes it again in the next run, allocates no entry. An empty
    // `kept` makes a new entry; `kept` is empty afterwards unless the name was
    // already there.
    void addOwner(const std::string& viewName, ViewEntry& kept) {
        insertInto(owners_, viewName, kept);
    }
    void addReferrer(const std::string& viewName, ViewEntry& kept) {
        insertInto(referrers_, viewName, kept);
    }
    void removeView(const std::string& viewName);
    // removeView, the view's entry handed back (empty when the buffer did not name it).
    ViewEntry takeView(const std::string& viewName);
    uint64_t ownerCount() const { return owners_.size(); }
    uint64_t referrerCount() const { return referrers_.size(); }
    const std::set<std::string>& owners() const { return owners_; }
    const std::set<std::string>& referrers() const { return referrers_; }
    // The writer by name only: no view's identity matches it.
    void setLastWriter(const std::string& viewName) {
        lastWriter_ = viewName;
        lastWriterId_ = 0;
    }
    // The writer by name and view identity (View::id, never 0). A view writes the same
    // buffers run after run: the name is copied only when the writer changes.
    void setLastWriter(const std::string& viewName, uint64_t viewId) {
        if (viewId == 0 || viewId != lastWriterId_) lastWriter_ = viewName;
        lastWriterId_ = viewId;
    }
    const std::string& lastWriter() const { return lastWriter_; }
    uint64_t lastWriterId() const { return lastWriterId_; }

    uint64_t byteSize() const { return byteSize_; }
    // The object's address in lower-case hexadecimal: unique among live buffers.
    const std::string& id() const { return id_; }
    // A CpuWeightBuffer (the model's weights, which no view writes): a flag, since
    // the views ask it of their buffers before and after every layer of a run.
    bool holdsModelWeights() const { return modelWeights_; }

protected:
    struct ModelWeights {};
    Buffer(uint64_t byteSize, ModelWeights);
    std::string baseText() const;

private:
    static void insertInto(std::set<std::string>& names, const std::string& viewName,
                           ViewEntry& kept);

    uint64_t byteSize_;
    std::string id_;
    std::set<std::string> owners_;
    std::set<std::string> referrers_;
    std::string lastWriter_;
    uint64_t lastWriterId_ = 0;
    bool modelWeights_ = false;
};

// Host memory, 64-byte aligned. Eager: the block is taken at construction
// (util::allocateRunBuffer). Planned:
// a chunk of the instance's memory planner, whose block is taken on first access and
// handed back by releaseData.
class CpuBuffer : public Buffer {
public:
    explicit CpuBuffer(uint64_t byteSize);
    // A null manager (an instance that is gone) makes an eager buffer.
    CpuBuffer(uint64_t byteSize, util::MemoryManager<unsigned char>* manager);
    ~CpuBuffer() override;

    std::string toString() const override;

    void* getData();
    bool isAllocated() const { return eager_ != nullptr || planned_ != nullptr; }
    bool isPlanned() const { return chunk_ != nullptr; }
    // Planned mode: hands the block back; the next getData takes a new one.
    void releaseData();
    // Copies min(both byte sizes) bytes from the other buffer (overlap allowed).
    void copyFrom(CpuBuffer& other);
    // Copies min(length, byte size) bytes.
    void copyFromBytes(const void* source, uint64_t length);

private:
    std::shared_ptr<void> eager_;
    std::shared_ptr<util::MemoryChunk<unsigned char>> chunk_;
    util::MemoryHandle<unsigned char> planned_;  // released before the chunk
};

// One buffer object of an accelerator module. The module owns the object; the
// buffer asks the module to destroy it when the buffer goes, unless it has expired.
class DnnBuffer : public Buffer {
public:
    // The length rounded up to a multiple of the module's alignment (in elements) x
    // the device's element size (2 on a half-precision device, else 4).
    static std::shared_ptr<DnnBuffer> createWithLength(
        uint64_t length, const std::shared_ptr<dnn::DnnAcceleratorModule>& module);
    // The same rounding; the module's delayed-allocation factory takes no length.
    static std::shared_ptr<DnnBuffer> createDelayedAllocBuffer(
        uint64_t length, const std::shared_ptr<dnn::DnnAcceleratorModule>& module);
    // Byte size: the shape's element count (the module decides the element width).
    static std::shared_ptr<DnnBuffer> createWithShape(
        const Shape& shape, const std::shared_ptr<dnn::DnnAcceleratorModule>& module);

    ~DnnBuffer() override;
    std::string toString() const override;

    dnn::DnnBufferRef getHandle() const { return handle_; }
    // The module's answer for this buffer (1: do not refit it to another shape);
    // 0 once the module is gone.
    int32_t queryState() const;

    // The rounded length createWithLength would use.
    static uint64_t roundedLength(uint64_t length, dnn::DnnAcceleratorModule& module);

private:
    DnnBuffer(uint64_t byteSize, std::weak_ptr<dnn::DnnAcceleratorModule> module,
              dnn::DnnBufferRef handle);
    // Hands the module's buffer back when the wrapper cannot be made.
    static std::shared_ptr<DnnBuffer> wrap(uint64_t byteSize,
                                           const std::shared_ptr<dnn::DnnAcceleratorModule>& module,
                                           dnn::DnnBufferRef handle);

    std::weak_ptr<dnn::DnnAcceleratorModule> module_;
    dnn::DnnBufferRef handle_;
};

}  // namespace nodra::core::blob
