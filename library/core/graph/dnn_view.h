// The accelerator view: data in a memory object of the accelerator module, over a
// DnnBuffer. It stores float16 on a half-precision device and float32 otherwise,
// whatever type the blob has; the module converts, the engine always exchanges
// float32 values with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/blob_view.h"

namespace nodra::core::blob {

// One memory object of the module, shared by every view that shows it; the last
// holder asks the module to destroy it (when module and memory are still alive).
class DnnMemoryHolder {
public:
    DnnMemoryHolder(std::weak_ptr<dnn::DnnAcceleratorModule> module, dnn::DnnMemoryRef memory,
                    dnn::DimXYZW dims);
    DnnMemoryHolder(const DnnMemoryHolder&) = delete;
    DnnMemoryHolder& operator=(const DnnMemoryHolder&) = delete;
    ~DnnMemoryHolder();

    const dnn::DnnMemoryRef& memory() const { return memory_; }
    const std::weak_ptr<dnn::DnnAcceleratorModule>& module() const { return module_; }
    // The shape the memory object was created with.
    const dnn::DimXYZW& dims() const { return dims_; }

private:
    std::weak_ptr<dnn::DnnAcceleratorModule> module_;
    dnn::DnnMemoryRef memory_;
    dnn::DimXYZW dims_;
};

class DnnView : public View {
public:
    DnnView(std::weak_ptr<NodraInstance> instance, const std::string& name);
    // A view without a module, as the constructor above makes it while the instance
    // has no accelerator module: a blob made then creates its view only when asked.
    struct WithoutModule {};
    DnnView(std::weak_ptr<NodraInstance> instance, const std::string& name, WithoutModule);
    DnnView(const DnnView&) = default;
    ~DnnView() override;

    // A settled shape without elements cannot live on the accelerator.
    bool canEnterState(int32_t state, int32_t datatype, const Shape& shape) const override;
    void replicate(View& source) override;
    void transfer(View& source) override;
    void shareBuffer(const std::shared_ptr<Buffer>& buffer, int32_t datatype,
                     const Shape& shape) override;
    void shareView(View& source, const Shape& shape) override;
    void setShape(int32_t datatype, const Shape& shape) override;
    void createReadonlyView(View& source, const Shape& shape) override;
    void createReadonlyOffsetView(View& source, const Shape& shape, uint64_t offset) override;
    void reset() override;
    Buffer* getBuffer() const override { return buffer_.get(); }
    std::string toString() const override;
    uint64_t getByteSize() const override;
    bool fitShape(const Shape& shape) override;

    dnn::DnnMemoryRef getMemoryForWrite();
    dnn::DnnMemoryRef getMemoryForRead() const;
    // The module's record of the memory; all zero without memory.
    dnn::DimXYZW getMemoryShape() const;
    int32_t queryBufferState() const;
    // As replicate, through the module's direct upload (constant blobs).
    void replicateDirect(CpuView& source);
    // Upload of the CPU view's data through uploadMemoryDirect.
    void uploadCpuToDnn(CpuView& source);

    // The element type this view stores: 10 on a half-precision device, else 1.
    int32_t storageType() const { return halfPrecision_ ? 10 : 1; }
    const std::shared_ptr<dnn::DnnAcceleratorModule>& module() const { return module_; }
    const std::shared_ptr<DnnBuffer>& getDnnBuffer() const { return buffer_; }
    uint64_t elementOffset() const { return offset_; }

private:
    friend class View;

    void releaseMemory();
    void ensureMemory();
    std::shared_ptr<DnnMemoryHolder> makeMemory(uint64_t offset, const Shape& shape);
    // Registers as referrer only (drops an owner entry left from before).
    void referTo(const std::shared_ptr<DnnBuffer>& buffer);
    void copyInto(View& source, bool direct);
    void uploadFrom(CpuView& source, bool direct);

    std::shared_ptr<dnn::DnnAcceleratorModule> module_;
    std::shared_ptr<DnnMemoryHolder> memory_;
    std::shared_ptr<DnnBuffer> buffer_;
    uint64_t offset_ = 0;
    bool delayedAllocation_ = false;
    bool halfPrecision_ = false;
};

}  // namespace nodra::core::blob
