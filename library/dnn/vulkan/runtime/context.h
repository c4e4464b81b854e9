// The per-module state of one Vulkan device: command pools, pipeline cache, device
// and memory properties, the cooperative-matrix configuration, the option bits read
// from the environment, the GPU family code, the deferred-release lists guarded by
// the context mutex, and the queue thread. It also holds the device-memory
// allocator every buffer of the plug-in goes through.
//
// Settings, read when a context is built:
//   NODRA_VK_STAGING_MAX_SIZE     staging limit: a number with one suffix k, m or g
//                                 ("64m", "1G"); anything else means no limit;
//   NODRA_DISABLE_XMX, NODRA_VK_DISABLE_COOPMAT, NODRA_VK_COOPMAT_DONT_REJECT,
//   NODRA_VK_COOPMAT_DISABLE_SHMEM  option bits, set only by the value "1".
#pragma once

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dnn/vulkan/runtime/queue_thread.h"
#include "dnn/vulkan/runtime/resource.h"

namespace nodra::dnn::vulkan {

// Memory-property preference lists of VulkanContext::allocateMemory, tried in order;
// 0 accepts any memory type.
inline const std::vector<int> DEVICE_MEMORY_PROPERTIES = {0x1, 0x0};
inline const std::vector<int> HOST_VISIBLE_MEMORY_PROPERTIES = {0xB, 0xA, 0x2};
inline const std::vector<int> STAGING_MEMORY_PROPERTIES = {0xA, 0x2};
inline const std::vector<int> WORK_MEMORY_PROPERTIES = {0x1, 0x0};

constexpr size_t OPTION_DISABLE_COOPMAT = 0;
constexpr size_t OPTION_COOPMAT_DONT_REJECT = 1;
constexpr size_t OPTION_COOPMAT_DISABLE_SHMEM = 2;

// NODRA_VK_STAGING_MAX_SIZE's value in bytes; 0 (no limit) for an empty or
// malformed text.
uint64_t parseStagingMaxSize(const std::string& text);
// The option bits from the environment.
std::bitset<3> readOptionBits();
// The GPU family code of a vendor and device id (vendor in the high part, generation
// in the low part; -1 for an unknown vendor).
int32_t classifyGpuFamily(uint32_t vendorID, uint32_t deviceID);

// The vendor part of a GPU family code: the bits above its 20 generation bits. An
// unknown family (-1) matches no vendor.
enum class GpuVendor : uint32_t {
    Intel = 0x100000,
    Nvidia = 0x200000,
    Amd = 0x300000,
    Mali = 0x400000,
    Adreno = 0x500000,
    Imagination = 0x600000,
    Samsung = 0x700000,
};
constexpr uint32_t kGpuGenerationBits = 20;
constexpr GpuVendor gpuVendorOf(int32_t family) {
    return static_cast<GpuVendor>(static_cast<uint32_t>(family) >> kGpuGenerationBits
                                                                       << kGpuGenerationBits);
}
// The generation part (the low 20 bits) of a GPU family code.
constexpr uint32_t gpuGenerationOf(int32_t family) {
    return static_cast<uint32_t>(family) & ((1u << kGpuGenerationBits) - 1);
}
constexpr bool isIntelGpu(int32_t family) { return gpuVendorOf(family) == GpuVendor::Intel; }
constexpr bool isNvidiaGpu(int32_t family) { return gpuVendorOf(family) == GpuVendor::Nvidia; }
constexpr bool isAmdGpu(int32_t family) { return gpuVendorOf(family) == GpuVendor::Amd; }
constexpr bool isMaliGpu(int32_t family) { return gpuVendorOf(family) == GpuVendor::Mali; }
constexpr bool isAdrenoGpu(int32_t family) { return gpuVendorOf(family) == GpuVendor::Adreno; }
constexpr bool isImaginationGpu(int32_t family) {
    return gpuVendorOf(family) == GpuVendor::Imagination;
}
constexpr bool isSamsungGpu(int32_t family) { return gpuVendorOf(family) == GpuVendor::Samsung; }

// The memory type for an allocation: the first type, for the first property set of
// `properties` that one satisfies, that lies in `memoryTypeBits`, whose heap can
// hold `size` plus the reserve of a device-local heap (an eighth of the heap, at most
// 512 MiB) and, with `budget`, whose budget can. Empty when none can.
std::optional<uint32_t> chooseMemoryType(const VkPhysicalDeviceMemoryProperties& memory,
                                         const VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                         VkDeviceSize size, uint32_t memoryTypeBits,
                                         const std::vector<int>& properties);
// "Vulkan Error - memory allocation failed (request_size=N, flags=[0x0001, 0x0000])".
std::string allocationFailureText(VkDeviceSize size, const std::vector<int>& properties);

class VulkanContext {
public:
    // `queue` null: the context submits to queue 0 of the device's first compute
    // family; otherwise to the host's queue.
    VulkanContext(VkPhysicalDevice physicalDevice, VkDevice device_, VkQueue queue,
                  QueueThreadSettings queueSettings = {});
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    // Allocates at least `size` bytes (rounded up to nonCoherentAtomSize) from a
    // memory type of `memoryTypeBits` chosen by chooseMemoryType; throws
    // NodraMemoryInsufficient with allocationFailureText when none can hold it.
    // Returns the memory type index.
    uint32_t allocateMemory(VkDeviceMemory* out, VkDeviceSize size, uint32_t memoryTypeBits,
                            const std::vector<int>& properties);
    void updateMemoryProperties();
    // Replaces the scratch memory by one of `size` bytes of a type in `memoryTypeBits`
    // (contents not kept): the old one goes to the deferred list once the queue is
    // idle. The generation advances first, so after a failed allocation
    // (NodraMemoryInsufficient, no scratch memory left) every holder records again.
    void growScratchMemory(VkDeviceSize size, uint32_t memoryTypeBits = ~0u);
    // Binds `buffers` at consecutive aligned offsets from 0 of the scratch memory, or
    // of the attention scratch memory (the score tensors of attention), which first
    // grows as growScratchMemory does (on the same generation counter) when it is
    // smaller. Returns the bytes they cover.
    uint64_t bindToScratch(const std::vector<VkBuffer>& buffers, bool attention = false);
    // Stops the queue thread and destroys the objects the context owns; the device
    // itself belongs to its record or to the host.
    void releaseDeviceObjects();

    // Whether buffers of this context lie in host-visible device memory. Always false
    // once treatAsNonUnified is set.
    bool isUnifiedMemory() const;
    // Frees every object of the deferred lists; call with the mutex held and the queue
    // idle. Returns how many objects went.
    uint64_t freeDeferredObjects();

    std::shared_ptr<VulkanResource> resource;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkCommandPool transientCommandPool = VK_NULL_HANDLE;
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties2 properties{};
    VkPhysicalDeviceMemoryProperties2 memoryProperties{};
    VkPhysicalDeviceMemoryBudgetPropertiesEXT memoryBudget{};
    VkPhysicalDeviceSubgroupProperties subgroupProperties{};
    std::vector<VkCooperativeMatrixPropertiesKHR> cooperativeMatrixProperties;
    std::optional<size_t> cooperativeMatrixIndex;
    std::unique_ptr<std::mutex> mutex;  // guards command_buf and the deferred lists
    std::vector<VkCommandBuffer> command_buf;
    std::vector<VkCommandBuffer> deferredCommandBuffers;
    std::vector<VkCommandBuffer> deferredTransientCommandBuffers;
    std::vector<VkBuffer> deferredBuffers;
    std::vector<VkDeviceMemory> deferredMemories;
    // Pipeline objects of retired handles: freed with the buffers at an idle point.
    std::vector<VkPipeline> deferredPipelines;
    std::vector<VkPipelineLayout> deferredPipelineLayouts;
    std::vector<VkDescriptorSetLayout> deferredDescriptorSetLayouts;
    std::vector<VkDescriptorPool> deferredDescriptorPools;
    uint64_t stagingMaxSize = 0;
    // The scratch memory operators share for their temporaries (growScratchMemory).
    uint64_t workMemorySize = 0;
    VkDeviceMemory workMemory = VK_NULL_HANDLE;
    // Counts every replacement of the scratch memory, a failed one included. Handles
    // that bind buffers into it remember the generation they were recorded at and
    // record again when it differs: a size can come back on another memory.
    uint64_t scratchGeneration = 0;
    // Test seam, never set by the plug-in: the next scratch allocations fail.
    bool failScratchAllocation = false;
    // The second scratch memory (growAttentionMemory).
    VkDeviceMemory attentionMemory = VK_NULL_HANDLE;
    uint64_t attentionMemorySize = 0;
    std::unique_ptr<VulkanQueueThread> queueThread;
    std::atomic<int32_t> queueResult{0};
    std::map<std::string, VkShaderModule> shaderModules;
    bool memoryBudgetEnabled = false;
    uint32_t apiVersion = 0;
    int32_t gpuFamily = -1;
    std::bitset<3> options;
    // Test seam, never set by the plug-in: buffers made afterwards are treated as
    // device memory, so transfers take the staging path on a host-visible device.
    bool treatAsNonUnified = false;
    // Test seam, never set by the plug-in: subgroup operations the kernels may use,
    // as a mask over what the device reports (a test can only take bits away).
    uint32_t subgroupFeatureMask = ~0u;

    // The bytes one storage-buffer binding may cover, as operators plan their
    // windows: maxStorageBufferRange, at most 0x10000000 on an Adreno GPU.
    uint64_t storageWindowBytes() const {
        const uint64_t range = properties.properties.limits.maxStorageBufferRange;
        return isAdrenoGpu(gpuFamily) ? std::min<uint64_t>(range, 0x10000000) : range;
    }
    // Test seam, never called by the plug-in: lowers the storage-buffer range the
    // operators plan with, so that paths for tensors past one window run on a device
    // whose range is far larger. It only ever tightens what the device reports.
    void lowerStorageBufferRangeForTesting(uint32_t bytes) {
        uint32_t& range = properties.properties.limits.maxStorageBufferRange;
        range = std::min(range, bytes);
    }

private:
    void probeCooperativeMatrix();
    void replaceScratch(VkDeviceMemory& memory, uint64_t& memorySize, VkDeviceSize size,
                        uint32_t memoryTypeBits);
};

// The state of a handle's recording whose buffers lie in the context's scratch
// memory: it holds while the memory's generation stays the one it was made at.
struct ScratchRecording {
    bool current = false;
    uint64_t generation = 0;
    uint64_t recordings = 0;  // completed recordings
    bool valid(const VulkanContext& context) const {
        return current && generation == context.scratchGeneration;
    }
    // Only once the recording is complete: a failure before leaves the handle
    // unrecorded, and the next run records again.
    void complete(const VulkanContext& context) {
        current = true;
        generation = context.scratchGeneration;
        ++recordings;
    }
};

}  // namespace nodra::dnn::vulkan
