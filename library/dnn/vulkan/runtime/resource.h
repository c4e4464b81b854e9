// The process-wide Vulkan state of the plug-in: the loader (libvulkan.so.1, opened
// with dlopen), the instance, the function table every Vulkan call goes through,
// the device records offered to the engine with the logical device of each once a
// module uses it, the SPIR-V cache directory and glslang's process state. The
// devices are listed by a short-lived program beside the plug-in (nodra_vulkan_list):
// the loader, and with it every driver, is opened in this process by the first
// module's initialize, so a process that uses no Vulkan module never maps them.
//
// Settings, read once when the resource is built:
//   NODRA_VK_ALLOW_SOFTWARE_DEVICE=1  lists software devices (llvmpipe and the like),
//                                     which are left out by default as slower than
//                                     the CPU road;
//   NODRA_VK_VALIDATION=1             enables VK_LAYER_KHRONOS_validation with
//                                     synchronisation validation; every message of
//                                     error severity is written to stderr and aborts;
//   NODRA_VK_QUEUE_TIMEOUT=N          how long, in whole seconds from 1 to 3600 (else
//                                     30), a caller waits for the queue thread without
//                                     the thread making progress before it gives up
//                                     with NodraDnnError (parseQueueTimeout);
//   NODRA_VK_QUEUE_SPIN_MS=N          how long, in whole milliseconds from 0 to 1000
//                                     (else 1000), a waiting caller yields its core
//                                     before it sleeps (parseQueueSpin); 0 where the
//                                     driver compiles on the callers' cores
//                                     (the Vulkan ctests: dnn.vulkan.vulkan_gemm).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/runtime/function_table.h"

namespace nodra::dnn::vulkan {

// One offered device and precision. The FP32 and FP16 records of one GPU are
// separate records with separate logical devices.
struct VulkanDeviceRecord {
    std::shared_ptr<_DnnAcceleratorSpec> spec;
    std::set<std::string> extensions;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;  // made on the first module of the record
    uint32_t deviceType = 0;
    uint32_t vendorID = 0;
    int32_t index = 0;        // position in vkEnumeratePhysicalDevices' list
    uint32_t apiVersion = 0;  // min(instance, device) version
};

// ---- the rules of the device list, free of any device

// The record key: the 16 UUID bytes, each in lower-case hexadecimal without leading
// zeros, then ":FP32" or ":FP16"; the bare device name when `uuid` is null (the
// device's ID properties could not be read).
std::string makeDeviceKey(const char* deviceName, const uint8_t* uuid, bool fp16);
// The device name followed by " (FP32)" or " (FP16)".
std::string makeDeviceDisplayName(const char* deviceName, bool fp16);
// False for a device name that contains (case-sensitively) "DUMMY", "Microsoft
// Direct3D", "llvmpipe" or "SwiftShader", unless software devices are allowed.
bool isListedDeviceName(const std::string& deviceName, bool allowSoftwareDevice);
// Sort key of the list: discrete GPUs, then integrated ones, then the rest; within
// a type NVIDIA, AMD, Intel, others; then enumeration order; FP32 before FP16.
uint32_t deviceOrderKey(uint32_t deviceType, uint32_t vendorID, int32_t index, bool fp16);
// A GPU gets an FP16 record when all three half-precision features are reported.
bool offersHalfPrecision(bool shaderFloat16, bool storageBuffer16BitAccess,
                         bool shaderSubgroupExtendedTypes);
// The SPIR-V cache directory for a cache path: empty for an empty path, else
// path + "vk" when the path ends with '/', path + "/vk" otherwise.
std::string cacheDirectoryFor(const std::string& path);
// Creates every missing directory of `path` ('/' separated); false on the first
// failure other than "exists", or for an empty path.
bool createDirectories(const std::string& path);
// Whether the environment variable `name` is set to exactly "1".
bool environmentSwitch(const char* name);

class VulkanResource : public VulkanFunctionTable {
public:
    // The process-wide resource, built on first use. A construction that throws
    // leaves nothing behind and the next call tries again.
    static std::shared_ptr<VulkanResource> getInstance();
    // The lister program's work: lists the devices in this process and writes the
    // records to `fd`; 0 once written.
    static int writeListing(int fd);

    ~VulkanResource();
    VulkanResource(const VulkanResource&) = delete;
    VulkanResource& operator=(const VulkanResource&) = delete;

    // Brings glslang, the loader and the instance back after the construction or
    // releaseResources (or retries a failed instance creation), listing the devices
    // again; otherwise does nothing. Caller holds `mutex`.
    void initialize();
    // The record with key `key`, its logical device created on first use; an empty
    // record (null spec) when none matches or the key is null. Caller holds `mutex`.
    VulkanDeviceRecord& openDevice(const char* key);
    // The first record whose logical device is `device`; an empty record otherwise.
    const VulkanDeviceRecord& findDeviceRecord(VkDevice device) const;
    std::shared_ptr<_DnnAcceleratorSpec> getSpec(int16_t index) const;
    std::shared_ptr<_DnnAcceleratorSpec> getInteropSpec() const { return interopSpec; }
    // The two steps of releaseResources. Caller holds `mutex`.
    void releaseGlslang();
    // Destroys every record's logical device and the instance; the records stay
    // listed without devices until the next initialize rebuilds the list.
    void releaseVulkan();
    void setCacheDirectory(const std::string& path);

    // One mutex per VkQueue, shared by every context that submits to that queue:
    // Vulkan requires external synchronisation of a queue.
    std::shared_ptr<std::mutex> queueMutex(VkQueue queue);

    uint32_t apiVersion = VK_API_VERSION_1_0;
    std::mutex mutex;  // serialises the exports that create, destroy or release
    std::shared_ptr<_DnnAcceleratorSpec> interopSpec;
    VkInstance instance = VK_NULL_HANDLE;
    void* loaderModule = nullptr;
    std::set<std::string> instanceExtensions;
    std::set<std::string> displayNames;  // pools: specs point into them
    std::set<std::string> deviceKeys;
    std::vector<VulkanDeviceRecord> devices;
    std::string cacheDirectory;
    bool glslangInitialized = false;
    const bool allowSoftwareDevice;
    const bool validation;
    const std::chrono::seconds queueTimeout;
    const std::chrono::milliseconds queueSpinPhase;

private:
    VulkanResource();
    // Opens the loader and resolves its global commands unless it is open; false
    // when it cannot be opened.
    bool openLoader();
    // The instance and the list, the loader opened first; nothing when there is an
    // instance.
    void startVulkan();
    enum class ChildListing { kListed, kNoLoader, kFailed };
    // Lists the devices in the lister program, which opens the loader and sends the
    // records back through a pipe; kFailed when no lister is beside the plug-in or
    // none answered.
    ChildListing listInChild();
    // The child's part: the records (or the absence of a loader), serialised.
    std::string listingAnswer();
    bool createInstance();
    void listDevices();
    void fillExtensions(VulkanDeviceRecord& record);
    void createDevice(VulkanDeviceRecord& record);

    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    bool counted_ = false;  // in liveResourceCount (the loader was found)
    std::mutex queueMutexesGuard_;
    std::map<VkQueue, std::weak_ptr<std::mutex>> queueMutexes_;
};

// The index of the first queue family with the compute bit; 0 when none reports it.
uint32_t computeQueueFamily(const VulkanFunctionTable& vk, VkPhysicalDevice physicalDevice);

}  // namespace nodra::dnn::vulkan
