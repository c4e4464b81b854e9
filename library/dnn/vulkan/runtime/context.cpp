/*
 * Sets up, serves and tears down the Vulkan state of one device. The constructor creates the pools
 * and the pipeline cache, then queries properties, options and memory types, and starts the queue
 * thread last, because that thread receives the half-built context. Device memory comes from
 * allocateMemory(), which lets chooseMemoryType() pick a type and moves on to another when the
 * driver refuses. The two scratch memories are replaced as a whole rather than extended, and each
 * replacement advances the generation counter that recorded handles compare against. Retired
 * objects wait in deferred lists until freeDeferredObjects() destroys them, either at an idle
 * point or during teardown.
 */
#include "dnn/vulkan/runtime/context.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "dnn/vulkan/runtime/error.h"
#include "util/exceptions.h"

namespace nodra::dnn::vulkan {

// Exactly one character must follow the digits: "64m" gives 64 << 20 = 67108864, while "64",
// "64mb" and "64x" all give 0. A leading minus is refused up front because strtoull would accept
// it and wrap the value around.
uint64_t parseStagingMaxSize(const std::string& text) {
    if (text.empty() || text[0] == '-') return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // The test for the terminator at end[0] has to come before end[1] is read; for a bare number
    // end[1] would lie past the end of the string.
    if (end == nullptr || end[0] == '\0' || end[1] != '\0') return 0;
    switch (end[0]) {
        case 'k':
        case 'K':
            return static_cast<uint64_t>(value) << 10;
        case 'm':
        case 'M':
            return static_cast<uint64_t>(value) << 20;
        case 'g':
        case 'G':
            return static_cast<uint64_t>(value) << 30;
        default:
            return 0;
    }
}

// The first two variables set the same bit, so either one alone turns cooperative matrices off and
// the constructor then skips the probe.
std::bitset<3> readOptionBits() {
    std::bitset<3> bits;
    if (environmentSwitch("NODRA_DISABLE_XMX")) bits.set(OPTION_DISABLE_COOPMAT);
    if (environmentSwitch("NODRA_VK_DISABLE_COOPMAT")) bits.set(OPTION_DISABLE_COOPMAT);
    if (environmentSwitch("NODRA_VK_COOPMAT_DONT_REJECT")) bits.set(OPTION_COOPMAT_DONT_REJECT);
    if (environmentSwitch("NODRA_VK_COOPMAT_DISABLE_SHMEM")) bits.set(OPTION_COOPMAT_DISABLE_SHMEM);
    return bits;
}

namespace {

bool inList(uint32_t value, std::initializer_list<uint32_t> list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Matches masked device ids against fixed lists, so one entry covers a block of ids. A listed
// vendor whose id matches no entry gets all 20 generation bits set, as in 0x1FFFFF, which keeps
// the vendor checks of the header working. For example vendor 0x8086 with device 0x9A49 masks to
// 0x9A00 and yields 0x100002.
int32_t classifyGpuFamily(uint32_t vendorID, uint32_t deviceID) {
    const uint32_t ff00 = deviceID & 0xFF00;
    // Blocks of 16 ids are needed for vendor 0x1002, since 0x15B0 and 0x15D0 share the same 0xFF00
    // block but belong to different generations.
    const uint32_t fff0 = deviceID & 0xFFF0;
    switch (vendorID) {
        case 0x8086:
            if (inList(ff00, {0x0100, 0x0400, 0x0A00, 0x0C00, 0x0D00, 0x0F00, 0x1600, 0x1900,
                              0x1A00, 0x2200, 0x3100, 0x3E00, 0x4500, 0x4E00, 0x5900, 0x5A00,
                              0x8700, 0x8A00, 0x9B00}))
                return 0x100001;
            if (inList(ff00, {0x0B00, 0x4600, 0x4900, 0x4C00, 0x5600, 0x6400, 0x7D00, 0x9A00,
                              0xA700, 0xE200}))
                return 0x100002;
            return 0x1FFFFF;
        case 0x10DE:
            return 0x2FFFFF;
        case 0x1002:
            if ((deviceID & 0xF000) == 0x6000 || inList(fff0, {0x15D0, 0x1630})) return 0x300010;
            if (inList(fff0, {0x7310, 0x7340, 0x7360})) return 0x300021;
            if (inList(fff0, {0x13C0, 0x1640, 0x1680, 0x73A0, 0x73B0, 0x73D0, 0x73E0, 0x73F0,
                              0x7420, 0x7430}))
                return 0x300022;
            if (inList(fff0, {0x1500, 0x1580, 0x15B0, 0x7440, 0x7450, 0x7480})) return 0x300023;
            if (inList(fff0, {0x7550, 0x7590})) return 0x300024;
            return 0x3FFFFF;
        case 0x13B5: {
            // Here the top four bits decide by range: 0 to 8 give 0x400010, 9 to 0xC give
            // 0x400020, and 0xD to 0xF give 0x400030. An id of 0xA8670000 therefore lands in the
            // middle group.
            const uint32_t high = deviceID & 0xF0000000u;
            if (high < 0x90000000u) return 0x400010;
            if (high < 0xD0000000u) return 0x400020;
            return 0x400030;
        }
        case 0x5143: {
            // Older ids are told apart by their top byte, but the 0x4305 and 0x4405 ids need the
            // upper 16 bits, because the top byte alone is not what is listed for them.
            const uint32_t ff = deviceID & 0xFF000000u;
            if (ff == 0x05000000u) return 0x500005;
            if (ff == 0x06000000u) return 0x500006;
            if (ff == 0x07000000u || (deviceID & 0xFFFF0000u) == 0x43050000u) return 0x500007;
            if ((deviceID & 0xFFFF0000u) == 0x44050000u) return 0x500008;
            return 0x5FFFFF;
        }
        case 0x1010:
            return 0x6FFFFF;
        case 0x144D:
            return 0x7FFFFF;
        default:
            // With the vendor mask applied, -1 becomes 0xFFF00000, which equals no GpuVendor
            // value, so every isXxxGpu() test answers false.
            return -1;
    }
}

std::optional<uint32_t> chooseMemoryType(const VkPhysicalDeviceMemoryProperties& memory,
                                         const VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                         VkDeviceSize size, uint32_t memoryTypeBits,
                                         const std::vector<int>& properties) {
    // The property sets form the outer loop, so a later memory type that meets the preferred set
    // wins over an earlier type that meets only a fallback set. With {0x1, 0x0} a non-device-local
    // type is considered only after every device-local one was passed over.
    for (int want : properties) {
        const auto flags = static_cast<VkMemoryPropertyFlags>(want);
        for (uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
            if ((memoryTypeBits & (1u << i)) == 0) continue;
            // All wanted bits must be present, and extra ones do no harm; a wanted value of 0
            // passes for every type.
            if ((memory.memoryTypes[i].propertyFlags & flags) != flags) continue;
            const uint32_t h = memory.memoryTypes[i].heapIndex;
            if (h >= memory.memoryHeapCount) continue;
            const VkMemoryHeap& heap = memory.memoryHeaps[h];
            // The reserve keeps part of a device-local heap unclaimed. A 2 GiB heap reserves 256
            // MiB and so takes at most 1.75 GiB in one request; an 8 GiB heap would reserve 1 GiB
            // but is capped at 512 MiB.
            const VkDeviceSize reserve = (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0
                                             ? std::min<VkDeviceSize>(heap.size >> 3, 0x20000000)
                                             : 0;
            // need = reserve + size, compared without overflow.
            if (size > heap.size || reserve > heap.size - size) continue;
            if (budget != nullptr) {
                // Usage can exceed the budget, and the unsigned difference would then wrap to a
                // huge value, so that case counts as nothing free.
                const VkDeviceSize free = budget->heapBudget[h] > budget->heapUsage[h]
                                              ? budget->heapBudget[h] - budget->heapUsage[h]
                                              : 0;
                if (size > free || reserve > free - size) continue;
            }
            return i;
        }
    }
    return std::nullopt;
}

std::string allocationFailureText(VkDeviceSize size, const std::vector<int>& properties) {
    std::string text = "Vulkan Error - memory allocation failed (request_size=" +
                       std::to_string(static_cast<uint64_t>(size)) + ", flags=[";
    // The longest piece is ", 0x" plus eight hex digits, 12 characters and the terminator, which
    // fits in 16.
    char value[16];
    for (size_t i = 0; i < properties.size(); ++i) {
        std::snprintf(value, sizeof value, "%s0x%04x", i == 0 ? "" : ", ",
                      static_cast<unsigned>(properties[i]));
        text += value;
    }
    return text + "])";
}

VulkanContext::VulkanContext(VkPhysicalDevice physicalDevice_, VkDevice device_, VkQueue queue,
                             QueueThreadSettings queueSettings)
    : physicalDevice(physicalDevice_), mutex(std::make_unique<std::mutex>()) {
    resource = VulkanResource::getInstance();
    const VulkanResource& vk = *resource;
    VkPhysicalDeviceProperties plain{};
    vk.vkGetPhysicalDeviceProperties(physicalDevice, &plain);
    // Takes the lower of the two versions and clears the low 12 bits, the patch number, so 1.3.250
    // is kept as 1.3.0 and compares cleanly with constants such as VK_API_VERSION_1_1.
    apiVersion = std::min(vk.apiVersion, plain.apiVersion) & 0xFFFFF000u;
    if (device_ == VK_NULL_HANDLE)
        throw util::exceptions::NodraInternalLogicError(
            "unexpected VulkanContext::VulkanContext() parameter : `device_` requires valid "
            "VkDevice.");
    device = device_;
    queueFamily = computeQueueFamily(vk, physicalDevice);

    // A destructor does not run for an object whose constructor throws, so the handler below must
    // release whatever was created up to that point. This works because the handles start as
    // VK_NULL_HANDLE and are tested before they are destroyed.
    try {
        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool.queueFamilyIndex = queueFamily;
        NODRA_VK_CHECK(vk.vkCreateCommandPool(device, &pool, nullptr, &commandPool));
        // Only the second pool carries the transient flag. Command buffers must go back to the
        // pool they came from, which is why there are two deferred command-buffer lists.
        pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        NODRA_VK_CHECK(vk.vkCreateCommandPool(device, &pool, nullptr, &transientCommandPool));
        VkPipelineCacheCreateInfo cache{};
        cache.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        NODRA_VK_CHECK(vk.vkCreatePipelineCache(device, &cache, nullptr, &pipelineCache));

        PFN_vkGetPhysicalDeviceProperties2 properties2 = vk.vkGetPhysicalDeviceProperties2
                                                             ? vk.vkGetPhysicalDeviceProperties2
                                                             : vk.vkGetPhysicalDeviceProperties2KHR;
        if (apiVersion >= VK_API_VERSION_1_1 && properties2 != nullptr) {
            properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            // The chain points at a member of this object, so the pointer stays good for the
            // context's lifetime; copying is deleted, so no copy can end up pointing into another
            // context.
            properties.pNext = &subgroupProperties;
            subgroupProperties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
            properties2(physicalDevice, &properties);
        } else {
            // On this path subgroupProperties stays zeroed, so no subgroup operations are reported
            // as supported.
            properties.properties = plain;
        }

        const char* staging = std::getenv("NODRA_VK_STAGING_MAX_SIZE");
        stagingMaxSize = parseStagingMaxSize(staging == nullptr ? "" : staging);
        options = readOptionBits();
        if (!options.test(OPTION_DISABLE_COOPMAT)) probeCooperativeMatrix();

        // Must be set before updateMemoryProperties() runs, which reads it to decide whether to
        // chain the budget structure into the query.
        memoryBudgetEnabled =
            vk.findDeviceRecord(device).extensions.count("VK_EXT_memory_budget") != 0;
        gpuFamily =
            classifyGpuFamily(properties.properties.vendorID, properties.properties.deviceID);
        updateMemoryProperties();
        queueThread = std::make_unique<VulkanQueueThread>(this, queue, std::move(queueSettings));
    } catch (...) {
        releaseDeviceObjects();
        throw;
    }
}

VulkanContext::~VulkanContext() { releaseDeviceObjects(); }

// Looks for one usable matrix configuration and leaves cooperativeMatrixIndex empty if an entry
// point, the extension or a match is lacking. The reported configurations are kept even when none
// of them matches.
void VulkanContext::probeCooperativeMatrix() {
    const VulkanResource& vk = *resource;
    if (vk.vkEnumerateDeviceExtensionProperties == nullptr ||
        vk.vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR == nullptr)
        return;
    uint32_t n = 0;
    if (vk.vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &n, nullptr) != VK_SUCCESS)
        return;
    std::vector<VkExtensionProperties> extensions(n);
    if (vk.vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &n, extensions.data()) !=
            VK_SUCCESS ||
        n == 0)
        return;
    // The search stops at n and not at the vector's end, since the second call may write fewer
    // entries than the first one announced.
    const bool present =
        std::any_of(extensions.begin(), extensions.begin() + n, [](const VkExtensionProperties& e) {
            return std::string(e.extensionName) == VK_KHR_COOPERATIVE_MATRIX_EXTENSION_NAME;
        });
    if (!present) return;
    uint32_t m = 0;
    NODRA_VK_CHECK(
        vk.vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR(physicalDevice, &m, nullptr));
    if (m == 0) return;
    VkCooperativeMatrixPropertiesKHR blank{};
    blank.sType = VK_STRUCTURE_TYPE_COOPERATIVE_MATRIX_PROPERTIES_KHR;
    // Vulkan requires sType to be set in each element before the call fills the array, hence the
    // prepared blank. The resize afterwards drops elements the driver did not write.
    cooperativeMatrixProperties.assign(m, blank);
    NODRA_VK_CHECK(vk.vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR(
        physicalDevice, &m, cooperativeMatrixProperties.data()));
    cooperativeMatrixProperties.resize(m);
    for (size_t i = 0; i < cooperativeMatrixProperties.size(); ++i) {
        const VkCooperativeMatrixPropertiesKHR& p = cooperativeMatrixProperties[i];
        // The first configuration with 16-bit float A and B, 32-bit float C and result, no
        // saturation and subgroup scope is taken; its position in the driver's list decides
        // between several matches.
        if (p.AType == VK_COMPONENT_TYPE_FLOAT16_KHR && p.BType == VK_COMPONENT_TYPE_FLOAT16_KHR &&
            p.CType == VK_COMPONENT_TYPE_FLOAT32_KHR &&
            p.ResultType == VK_COMPONENT_TYPE_FLOAT32_KHR && p.saturatingAccumulation == VK_FALSE &&
            p.scope == VK_SCOPE_SUBGROUP_KHR) {
            cooperativeMatrixIndex = i;
            return;
        }
    }
}

// Refreshes the memory types and heaps and, when enabled, the budget figures. Budgets change as
// memory is used, so allocateMemory() calls this again before it relies on them.
void VulkanContext::updateMemoryProperties() {
    const VulkanResource& vk = *resource;
    PFN_vkGetPhysicalDeviceMemoryProperties2 query =
        vk.vkGetPhysicalDeviceMemoryProperties2 ? vk.vkGetPhysicalDeviceMemoryProperties2
                                                : vk.vkGetPhysicalDeviceMemoryProperties2KHR;
    if (query == nullptr) {
        vk.vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memoryProperties.memoryProperties);
        return;
    }
    memoryProperties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    memoryProperties.pNext = nullptr;
    if (memoryBudgetEnabled) {
        memoryBudget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
        memoryBudget.pNext = nullptr;
        memoryProperties.pNext = &memoryBudget;
    }
    query(physicalDevice, &memoryProperties);
}

uint32_t VulkanContext::allocateMemory(VkDeviceMemory* out, VkDeviceSize size,
                                       uint32_t memoryTypeBits, const std::vector<int>& list) {
    // Integrated GPUs skip the budget test and are judged by heap size alone.
    const bool useBudget = memoryBudgetEnabled && properties.properties.deviceType !=
                                                      VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    if (useBudget) updateMemoryProperties();
    // The lower bound of 1 keeps the rounding below from dividing by zero.
    const VkDeviceSize atom =
        std::max<VkDeviceSize>(properties.properties.limits.nonCoherentAtomSize, 1);
    *out = VK_NULL_HANDLE;
    // A size so large that rounding it up would overflow skips the search and ends in the same
    // exception as a failed one.
    if (size <= ~VkDeviceSize{0} - atom) {
        // With an atom of 64, a request for 100 bytes becomes (100 + 63) / 64 * 64 = 128.
        const VkDeviceSize allocSize = (size + atom - 1) / atom * atom;
        // A type whose allocation fails is passed over: the next type may still fit.
        uint32_t bits = memoryTypeBits;
        while (std::optional<uint32_t> type =
                   chooseMemoryType(memoryProperties.memoryProperties,
                                    useBudget ? &memoryBudget : nullptr, allocSize, bits, list)) {
            VkMemoryAllocateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            info.allocationSize = allocSize;
            info.memoryTypeIndex = *type;
            if (resource->vkAllocateMemory(device, &info, nullptr, out) == VK_SUCCESS) return *type;
            *out = VK_NULL_HANDLE;
            // Clearing the bit makes the loop finite: every refusal removes one type, and once no
            // bit is left chooseMemoryType() returns empty.
            bits &= ~(1u << *type);
        }
    }
    throw util::exceptions::NodraMemoryInsufficient(allocationFailureText(size, list));
}

// Replaces the work memory without comparing sizes, even when the present one is already larger,
// so callers must check first to avoid needless re-recording.
void VulkanContext::growScratchMemory(VkDeviceSize size, uint32_t memoryTypeBits) {
    replaceScratch(workMemory, workMemorySize, size, memoryTypeBits);
}

// Lays the buffers out first, grows the memory if needed and binds last, because a Vulkan buffer
// can be bound only once and must get the final memory. Every call starts again at offset 0, so
// separate calls overlap and nothing in scratch memory can be expected to survive another user.
uint64_t VulkanContext::bindToScratch(const std::vector<VkBuffer>& buffers, bool attention) {
    const VulkanResource& vk = *resource;
    std::vector<VkDeviceSize> offsets;
    uint64_t total = 0;
    uint32_t typeBits = ~0u;
    for (VkBuffer buffer : buffers) {
        VkMemoryRequirements requirements{};
        vk.vkGetBufferMemoryRequirements(device, buffer, &requirements);
        const uint64_t alignment = std::max<uint64_t>(requirements.alignment, 1);
        // Rounds the running total up to the buffer's alignment. Two buffers of 100 and 50 bytes
        // aligned to 64 get offsets 0 and 128 and cover 178 bytes.
        offsets.push_back((total + alignment - 1) / alignment * alignment);
        total = offsets.back() + requirements.size;
        typeBits &= requirements.memoryTypeBits;
    }
    // These are references, so the bind loop below sees the new memory handle after
    // replaceScratch() has swapped it.
    VkDeviceMemory& memory = attention ? attentionMemory : workMemory;
    uint64_t& memorySize = attention ? attentionMemorySize : workMemorySize;
    if (memorySize < total) replaceScratch(memory, memorySize, total, typeBits);
    for (size_t i = 0; i < buffers.size(); ++i)
        NODRA_VK_CHECK(vk.vkBindBufferMemory(device, buffers[i], memory, offsets[i]));
    return total;
}

void VulkanContext::replaceScratch(VkDeviceMemory& memory, uint64_t& memorySize, VkDeviceSize size,
                                   uint32_t memoryTypeBits) {
    ++scratchGeneration;
    if (memory != VK_NULL_HANDLE) {
        {
            // The lock covers only the push and ends with this block, so the mutex is not held
            // during the wait for the queue.
            std::lock_guard<std::mutex> lock(*mutex);
            deferredMemories.push_back(memory);
        }
        // Clearing handle and size before the allocation means a throw leaves an empty scratch
        // memory, and the next bindToScratch() with anything to bind tries again.
        memory = VK_NULL_HANDLE;
        memorySize = 0;
        queueThread->waitIdle();
    }
    if (failScratchAllocation)
        throw util::exceptions::NodraMemoryInsufficient(
            allocationFailureText(size, WORK_MEMORY_PROPERTIES));
    allocateMemory(&memory, size, memoryTypeBits, WORK_MEMORY_PROPERTIES);
    // Reached only on success. It records the requested size, not the rounded one, so the stored
    // value never overstates the allocation.
    memorySize = size;
}

uint64_t VulkanContext::freeDeferredObjects() {
    const VulkanResource& vk = *resource;
    // Counted before the lists are emptied below.
    uint64_t freed = deferredMemories.size() + deferredBuffers.size() +
                     deferredCommandBuffers.size() + deferredTransientCommandBuffers.size() +
                     deferredPipelines.size() + deferredPipelineLayouts.size() +
                     deferredDescriptorSetLayouts.size() + deferredDescriptorPools.size();
    for (VkPipeline pipeline : deferredPipelines) vk.vkDestroyPipeline(device, pipeline, nullptr);
    deferredPipelines.clear();
    for (VkPipelineLayout layout : deferredPipelineLayouts)
        vk.vkDestroyPipelineLayout(device, layout, nullptr);
    deferredPipelineLayouts.clear();
    for (VkDescriptorSetLayout layout : deferredDescriptorSetLayouts)
        vk.vkDestroyDescriptorSetLayout(device, layout, nullptr);
    deferredDescriptorSetLayouts.clear();
    for (VkDescriptorPool pool : deferredDescriptorPools)
        vk.vkDestroyDescriptorPool(device, pool, nullptr);
    deferredDescriptorPools.clear();
    // Vulkan lets memory be freed while buffers are still bound to it, provided those buffers are
    // not used again, so destroying the buffers afterwards is in order.
    for (VkDeviceMemory memory : deferredMemories) vk.vkFreeMemory(device, memory, nullptr);
    deferredMemories.clear();
    for (VkBuffer buffer : deferredBuffers) vk.vkDestroyBuffer(device, buffer, nullptr);
    deferredBuffers.clear();
    // vkFreeCommandBuffers requires a count above zero, so an empty list must skip the call.
    if (!deferredCommandBuffers.empty())
        vk.vkFreeCommandBuffers(device, commandPool,
                                static_cast<uint32_t>(deferredCommandBuffers.size()),
                                deferredCommandBuffers.data());
    deferredCommandBuffers.clear();
    if (!deferredTransientCommandBuffers.empty())
        vk.vkFreeCommandBuffers(device, transientCommandPool,
                                static_cast<uint32_t>(deferredTransientCommandBuffers.size()),
                                deferredTransientCommandBuffers.data());
    deferredTransientCommandBuffers.clear();
    return freed;
}

// One single memory type has to carry all three flags; device-local and host-cached types that
// exist side by side do not count.
bool VulkanContext::isUnifiedMemory() const {
    if (treatAsNonUnified) return false;
    constexpr VkMemoryPropertyFlags unified = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                              VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    const VkPhysicalDeviceMemoryProperties& memory = memoryProperties.memoryProperties;
    for (uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if ((memory.memoryTypes[i].propertyFlags & unified) == unified) return true;
    }
    return false;
}

// Stops the thread first, so that it no longer works with the objects destroyed below. Handles are
// nulled and lists cleared along the way, so the destructor can follow an explicit call without
// destroying anything twice.
void VulkanContext::releaseDeviceObjects() {
    if (queueThread) queueThread->stop();
    if (device == VK_NULL_HANDLE || !resource) return;
    const VulkanResource& vk = *resource;
    if (pipelineCache != VK_NULL_HANDLE) vk.vkDestroyPipelineCache(device, pipelineCache, nullptr);
    pipelineCache = VK_NULL_HANDLE;
    for (VkDeviceMemory* memory : {&workMemory, &attentionMemory}) {
        if (*memory != VK_NULL_HANDLE) vk.vkFreeMemory(device, *memory, nullptr);
        *memory = VK_NULL_HANDLE;
    }
    // Has to precede the pools: the deferred command buffers are returned to them here, and
    // destroying a pool frees the command buffers it still holds.
    freeDeferredObjects();
    for (VkCommandPool* pool : {&transientCommandPool, &commandPool}) {
        if (*pool != VK_NULL_HANDLE) vk.vkDestroyCommandPool(device, *pool, nullptr);
        *pool = VK_NULL_HANDLE;
    }
    for (auto& entry : shaderModules) vk.vkDestroyShaderModule(device, entry.second, nullptr);
    shaderModules.clear();
}

}  // namespace nodra::dnn::vulkan
