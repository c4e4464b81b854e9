// The device-side tensor of the plug-in: a four-axis array of T (float, or IEEE half
// in unsigned short) that can hold its contents in two layouts at once, each in its
// own VkBuffer: plain (x innermost, then y, z, w) and Pack4 (channels z grouped by
// four, the padding lanes 0). Conversion shaders bring a stale layout up to date only
// when a reader asks for it; the last recorded use of each buffer decides which
// barrier the next reader needs. Host transfers, device copies, sharing the state of
// a memory on the same buffer and reshaping live here as well.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/runtime/api.h"
#include "dnn/vulkan/runtime/pipeline.h"

namespace nodra::dnn::vulkan {

class VulkanBuffer;
class VulkanContext;
template <typename T>
struct ImageTransferState;

// The access bits that count as a pending write.
constexpr uint32_t VULKAN_WRITE_ACCESS_BITS = 0xA455540;

// Work-group size, group count and global size of a one-dimensional dispatch over n
// items (n > 0) on a device with the given limits.
struct DispatchSize {
    uint32_t workGroupSize;
    uint32_t groupCount;
    uint32_t globalSize;
};
DispatchSize dispatchSizeFor(uint32_t n, uint32_t maxWorkGroupSize, uint32_t maxGroupCount,
                             bool mali);

// The "To Pack4" (or "From Pack4") conversion text for a shape and dispatch size,
// before the element-type replacement.
std::string pack4ConversionText(bool toPack4, const DimXYZW& shape, const DispatchSize& size);

template <typename T>
class VulkanMemory : public DnnMemoryInterface {
public:
    struct LayoutCopy {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        uint32_t lastAccess = 0;
        uint32_t lastStage = 0;
        bool valid = false;
    };

    // Throws NodraInternalLogicError when the backing buffer is gone or smaller than
    // the shape's elements.
    VulkanMemory(const DimXYZW& shape, std::weak_ptr<VulkanBuffer> backing, VulkanContext* context);
    virtual ~VulkanMemory();
    VulkanMemory(const VulkanMemory&) = delete;
    VulkanMemory& operator=(const VulkanMemory&) = delete;

    VkBuffer bufferForWrite(uint32_t access, uint32_t stage);
    VkBuffer pack4BufferForWrite(uint32_t access, uint32_t stage);
    VkBuffer bufferForRead(VkCommandBuffer commands, uint32_t access, uint32_t stage, bool force);
    VkBuffer pack4BufferForRead(VkCommandBuffer commands, uint32_t access, uint32_t stage,
                                bool force);
    uint32_t pack4ElementCount() const;
    const DimXYZW& getShape() const { return shape_; }
    // New dimensions of the same element count. Contents only in Pack4 are converted to
    // plain first; the Pack4 buffer and both conversions are rebuilt for the new
    // dimensions on their next use.
    void setShape(const DimXYZW& shape);
    uint32_t currentAccessMask() const { return pack4.valid ? pack4.lastAccess : plain.lastAccess; }
    uint32_t currentStageMask() const { return pack4.valid ? pack4.lastStage : plain.lastStage; }
    std::weak_ptr<VulkanBuffer> backingBuffer() const { return backing_; }
    int32_t elementCount() const { return elementCount_; }
    VulkanContext* context() const { return context_; }

    // Host transfers of elementCount() floats (converted to and from half for T =
    // unsigned short). download returns once the data has arrived.
    void upload(const float* source);
    void download(float* destination);
    // elementCount() elements of `source` from element `offset` on; throws
    // NodraInternalLogicError when the source holds fewer.
    void copyFrom(VulkanMemory& source, uint64_t offset);
    // This memory takes over the plain-layout state of `source`, which lies on the same
    // buffer; one on another buffer gets a copy of its data instead.
    void shareFrom(VulkanMemory& source);

    LayoutCopy plain;
    LayoutCopy pack4;
    VkBuffer stagingBuffer = VK_NULL_HANDLE;
    VkDeviceMemory stagingMemory = VK_NULL_HANDLE;
    VkCommandBuffer uploadCommands = VK_NULL_HANDLE;
    VkCommandBuffer downloadCommands = VK_NULL_HANDLE;
    VkCommandBuffer copyCommands = VK_NULL_HANDLE;
    VkCommandBuffer reshapeCommands = VK_NULL_HANDLE;
    std::shared_ptr<VulkanHandle<T>> toPack4;
    std::shared_ptr<VulkanHandle<T>> fromPack4;
    // Pipelines and last calls of the image interop transfers (image_interop.cpp).
    std::shared_ptr<ImageTransferState<T>> imageTransfers;
    bool unified = false;
    bool reRecord = false;
    bool keepStaging = false;

private:
    enum class Layouts : uint8_t { None, Plain, Pack4Only };
    Layouts validLayouts() const;
    VkDeviceSize plainBytes() const;
    VkDeviceSize pack4Bytes() const;
    void barrierBeforeRead(VkCommandBuffer commands, LayoutCopy& copy, uint32_t access,
                           uint32_t stage, bool force);
    void ensurePlainBuffer();
    void ensurePack4Buffer();
    void ensureStaging();
    // Hands `commands` to the context's plain-pool list (when set) and clears it.
    void retireCommands(VkCommandBuffer& commands);
    void waitForQueue();
    void recordWriteAfterAnyUse(VkCommandBuffer commands, VkBuffer target);
    void submit(VkCommandBuffer commands, bool wait);
    // Maps `memory` over the transfer size and converts between floats and T.
    void writeHost(VkDeviceMemory memory, const float* source);
    void readHost(VkDeviceMemory memory, float* destination);

    int32_t elementCount_;
    DimXYZW shape_;
    std::weak_ptr<VulkanBuffer> backing_;
    VulkanContext* context_;
    bool ownsPlain_ = false;
    // The valid layouts the download command buffer was recorded for.
    Layouts downloadRecordedFor_ = Layouts::None;
};

extern template class VulkanMemory<float>;
extern template class VulkanMemory<unsigned short>;

}  // namespace nodra::dnn::vulkan
