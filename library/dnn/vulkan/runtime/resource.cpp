/*
 * Finds the Vulkan devices, describes them to the host and opens logical devices on demand,
 * through one process-wide resource. The constructor normally gets the list from a child process
 * and leaves the loader closed; initialize later opens the loader, creates the instance and lists
 * the devices again with real handles. openDevice then finds a record by its key and creates its
 * logical device on first use. releaseVulkan undoes the instance and devices but keeps the
 * records, and a later initialize starts over. The specs point into strings held by deviceKeys and
 * displayNames, so those sets must outlive them.
 */
#include "dnn/vulkan/runtime/resource.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

#include <glslang/Public/ShaderLang.h>

#include "dnn/child_program.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/queue_thread.h"
#include "util/library_path.h"

namespace nodra::dnn::vulkan {

namespace {

constexpr char kLoaderName[] = "libvulkan.so.1";
constexpr char kValidationLayer[] = "VK_LAYER_KHRONOS_validation";
constexpr char kInteropDisplayName[] = "Vulkan accelerator (interop)";
// The program that lists the devices for a process that has not used Vulkan yet,
// built beside the plug-in.
constexpr char kListerName[] = "nodra_vulkan_list";
constexpr size_t kMaxListingBytes = size_t{1} << 20;
// Set in the lister itself: its resource lists in its own process.
bool listsInProcess = false;

// Writes every validation message of error severity and stops the process: a test
// that provokes one must fail where it happened.
VKAPI_ATTR VkBool32 VKAPI_CALL reportValidationMessage(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // Warnings arrive here as well, since messengerInfo subscribes to them, but they are dropped.
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0) {
        std::fprintf(stderr, "%s\n", data != nullptr && data->pMessage ? data->pMessage : "");
        std::fflush(stderr);
        std::abort();
    }
    // VK_FALSE tells the layer to let the Vulkan call that raised the message go on.
    return VK_FALSE;
}

// Used twice: chained to the instance's creation, and for the messenger that lives as long as the
// instance.
VkDebugUtilsMessengerCreateInfoEXT messengerInfo() {
    VkDebugUtilsMessengerCreateInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = reportValidationMessage;
    return info;
}

bool hasExtension(const std::set<std::string>& set, const char* name) {
    return set.count(name) != 0;
}

// Stores bare pointers to both strings, the display text as an integer. Callers therefore pass
// elements of deviceKeys and displayNames, whose addresses stay put when more are inserted; a
// temporary string here would leave the spec dangling.
std::shared_ptr<_DnnAcceleratorSpec> makeSpec(const std::string& key, uint32_t flags,
                                              const std::string& displayText) {
    auto spec = std::make_shared<_DnnAcceleratorSpec>();
    spec->name = key.c_str();
    spec->flags = flags;
    spec->value = reinterpret_cast<uint64_t>(displayText.c_str());
    return spec;
}

}  // namespace

// Joins the UUID bytes in lower-case hexadecimal without leading zeros, then adds the precision:
// the bytes 0x0A, 0x00, 0xFF contribute "a0ff". Without a UUID the key is the bare device name,
// with no precision suffix. The key is what openDevice compares, so both listings, in the child
// and in this process, must build it here.
std::string makeDeviceKey(const char* deviceName, const uint8_t* uuid, bool fp16) {
    if (uuid == nullptr) return deviceName;
    std::string key;
    // Room for two digits and the terminator, the most one byte can need.
    char digits[4];
    for (uint32_t i = 0; i < VK_UUID_SIZE; ++i) {
        std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(uuid[i]));
        key += digits;
    }
    key += fp16 ? ":FP16" : ":FP32";
    return key;
}

std::string makeDeviceDisplayName(const char* deviceName, bool fp16) {
    return std::string(deviceName) + (fp16 ? " (FP16)" : " (FP32)");
}

// Matches a case-sensitive part of the name, so text before or after the software renderer's name
// does not matter.
bool isListedDeviceName(const std::string& deviceName, bool allowSoftwareDevice) {
    if (allowSoftwareDevice) return true;
    for (const char* software : {"DUMMY", "Microsoft Direct3D", "llvmpipe", "SwiftShader"}) {
        if (deviceName.find(software) != std::string::npos) return false;
    }
    return true;
}

// Packs the sort criteria into one number, the weightiest highest: device type, vendor, index,
// precision. A discrete GPU of the first vendor at index 1 with FP16 gets 0 + 0 + 16 + 1 = 17,
// right after its FP32 record at 16; an integrated GPU of vendor 0x8086 at index 0 with FP32 gets
// 0x10000 + 0x2000 = 0x12000.
uint32_t deviceOrderKey(uint32_t deviceType, uint32_t vendorID, int32_t index, bool fp16) {
    uint32_t key = deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 0
                   : deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 0x10000
                                                                          : 0x20000;
    key += vendorID == 0x10DE   ? 0
           : vendorID == 0x1002 ? 0x1000
           : vendorID == 0x8086 ? 0x2000
                                : 0x3000;
    // The mask holds this part to 16 * 255 = 0xFF0, below the vendor step of 0x1000, so a large
    // index cannot change the vendor or type order.
    key += 16 * (static_cast<uint32_t>(index) & 0xFF);
    return key + (fp16 ? 1 : 0);
}

bool offersHalfPrecision(bool shaderFloat16, bool storageBuffer16BitAccess,
                         bool shaderSubgroupExtendedTypes) {
    return shaderFloat16 && storageBuffer16BitAccess && shaderSubgroupExtendedTypes;
}

// "/a" and "/a/" both give "/a/vk". An empty path stays empty, which setCacheDirectory takes as no
// directory to create.
std::string cacheDirectoryFor(const std::string& path) {
    if (path.empty()) return {};
    return path.back() == '/' ? path + "vk" : path + "/vk";
}

bool createDirectories(const std::string& path) {
    if (path.empty()) return false;
    auto make = [](const std::string& directory) {
        if (directory.empty()) return true;
        errno = 0;
        // An existing entry counts as success, so parents that are already there do not stop the
        // walk.
        return ::mkdir(directory.c_str(), 0777) == 0 || errno == EEXIST;
    };
    // Makes the parents from the top down: "/a/b/vk" creates "/a", then "/a/b", and the return
    // line makes the last part. The search starts at 1 to pass over a leading slash.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (!make(path.substr(0, slash))) return false;
    }
    // With a trailing slash the loop has already made the last directory.
    return path.back() == '/' || make(path);
}

// Just the exact text "1" switches on; an unset variable, "true" or "01" counts as off.
bool environmentSwitch(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Picks the first family with compute support, whether or not it also does graphics. Family 0 is
// the answer when none reports compute.
uint32_t computeQueueFamily(const VulkanFunctionTable& vk, VkPhysicalDevice physicalDevice) {
    uint32_t count = 0;
    vk.vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vk.vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, families.data());
    for (uint32_t i = 0; i < count; ++i) {
        if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0) return i;
    }
    return 0;
}

// ---- the resource

namespace {

// Live resources (constructed with the loader present).
int liveResourceCount = 0;

}  // namespace

int VulkanResource::writeListing(int fd) {
    // Must precede getInstance, whose constructor reads it: otherwise the lister would try to
    // start a lister of its own.
    listsInProcess = true;
    const std::shared_ptr<VulkanResource> resource = getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    // Zero for success, in the manner of a process exit status.
    return writeAnswer(fd, resource->listingAnswer()) ? 0 : 1;
}

// The child's answer (dnn/child_program.h): a loader flag, then per record its key,
// display text, flags, device type, vendor, index, version and extensions.
std::string VulkanResource::listingAnswer() {
    std::string out;
    putAnswerNumber(out, openLoader() ? 1 : 0);
    // Without a loader the answer is the flag alone, which listInChild reads as kNoLoader.
    if (loaderModule == nullptr) return out;
    // Returns at once when the constructor has already created the instance; after a failed
    // creation it tries again.
    startVulkan();
    // The order of the fields is the format: listInChild reads them back in the same sequence, so
    // a change here needs the same change there. The physical device handle is left out because it
    // means nothing in another process.
    for (const VulkanDeviceRecord& record : devices) {
        putAnswerText(out, record.spec->name);
        putAnswerText(out, reinterpret_cast<const char*>(record.spec->value));
        for (uint32_t value : {record.spec->flags, record.deviceType, record.vendorID,
                               static_cast<uint32_t>(record.index), record.apiVersion})
            putAnswerNumber(out, value);
        putAnswerNumber(out, static_cast<uint32_t>(record.extensions.size()));
        for (const std::string& extension : record.extensions) putAnswerText(out, extension);
    }
    return out;
}

// Rebuilds the records from the lister's answer and tells three cases apart: a list, a lister that
// found no loader, and a failure after which the caller lists in this process. The records carry
// no Vulkan handles; those come when startVulkan lists again.
VulkanResource::ChildListing VulkanResource::listInChild() {
    // The lister lies beside the plug-in; without it (a test program linking the
    // plug-in's classes) the list is made in this process.
    if (util::libraryDirectory().empty()) return ChildListing::kFailed;
    const std::optional<std::string> answer = runChildForAnswer(
        (util::libraryDirectory() / kListerName).string(), kListerName, kMaxListingBytes);
    if (!answer) return ChildListing::kFailed;
    AnswerReader reader{*answer};
    // A zero that was really read means no loader; a zero from an answer that ended too early is a
    // failure.
    if (reader.number() == 0) return reader.ok ? ChildListing::kNoLoader : ChildListing::kFailed;
    // Collected apart from devices, so an answer that breaks off midway leaves the member list
    // untouched.
    std::vector<VulkanDeviceRecord> records;
    while (reader.ok && reader.at < answer->size()) {
        // The spec needs the address of the stored string, so the text goes into the set first; a
        // key already present gives back the existing element.
        const std::string& key = *deviceKeys.insert(reader.text()).first;
        const std::string& display = *displayNames.insert(reader.text()).first;
        VulkanDeviceRecord record;
        const uint32_t flags = reader.number();
        record.spec = makeSpec(key, flags, display);
        record.deviceType = reader.number();
        record.vendorID = reader.number();
        record.index = static_cast<int32_t>(reader.number());
        record.apiVersion = reader.number();
        // Testing reader.ok as well ends the loop at the first failed read, however large the
        // count is.
        for (uint32_t n = reader.number(); reader.ok && n > 0; --n)
            record.extensions.insert(reader.text());
        records.push_back(std::move(record));
    }
    if (!reader.ok) return ChildListing::kFailed;
    devices = std::move(records);
    interopSpec = makeSpec(*deviceKeys.emplace("").first, 0,
                           *displayNames.emplace(kInteropDisplayName).first);
    return ChildListing::kListed;
}

std::shared_ptr<VulkanResource> VulkanResource::getInstance() {
    static std::mutex creation;
    // Never destroyed: at process exit the resource only forgets its Vulkan objects
    // (the driver may already be gone), and the pointer keeps them reachable.
    static auto* holder = new std::shared_ptr<VulkanResource>();
    // Held during construction, so two first callers cannot build two resources. If the
    // constructor throws, the holder stays empty and the next call tries again.
    std::lock_guard<std::mutex> lock(creation);
    if (!*holder) *holder = std::shared_ptr<VulkanResource>(new VulkanResource());
    return *holder;
}

VulkanResource::VulkanResource()
    : allowSoftwareDevice(environmentSwitch("NODRA_VK_ALLOW_SOFTWARE_DEVICE")),
      validation(environmentSwitch("NODRA_VK_VALIDATION")),
      queueTimeout(parseQueueTimeout(std::getenv("NODRA_VK_QUEUE_TIMEOUT"))),
      queueSpinPhase(parseQueueSpin(std::getenv("NODRA_VK_QUEUE_SPIN_MS"))) {
    // The list is made in a child process, so that the drivers the listing loads
    // (a software one brings its shader compiler, which stays mapped once loaded:
    // tens of megabytes) never enter a process that uses no Vulkan module. The
    // first module's initialize opens the loader here.
    switch (listsInProcess ? ChildListing::kFailed : listInChild()) {
        case ChildListing::kListed:
            // Counts as live although the loader is still closed here; releaseGlslang and the
            // destructor rely on this count.
            counted_ = true;
            ++liveResourceCount;
            return;
        case ChildListing::kNoLoader:
            // Left uncounted, with an empty device list.
            return;
        case ChildListing::kFailed:
            break;
    }
    // No child could list: the list is made here, and the instance kept.
    if (!openLoader()) return;
    try {
        initialize();
    } catch (...) {
        // An exception leaving a constructor skips the destructor, so glslang and the loader
        // handle are released by hand.
        if (glslangInitialized) glslang::FinalizeProcess();
        ::dlclose(loaderModule);
        throw;
    }
    counted_ = true;
    ++liveResourceCount;
}

VulkanResource::~VulkanResource() {
    // Reached only if the process-wide holder is released: Vulkan objects still
    // alive are forgotten, not destroyed, as at process exit.
    std::lock_guard<std::mutex> lock(mutex);
    // Undoes the increment just for a resource that made it.
    if (counted_) --liveResourceCount;
}

// Opens the loader once and fills in the functions that work without an instance. Later calls
// return true at once, so startVulkan and listingAnswer can call it without checking first.
bool VulkanResource::openLoader() {
    if (loaderModule != nullptr) return true;
    loaderModule = ::dlopen(kLoaderName, RTLD_NOW | RTLD_LOCAL);
    if (loaderModule == nullptr) return false;
    loadGlobalFunctions(*this, reinterpret_cast<PFN_vkGetInstanceProcAddr>(
                                   ::dlsym(loaderModule, "vkGetInstanceProcAddr")));
    // A Vulkan 1.0 loader has no vkEnumerateInstanceVersion, so 1.0 stands unless the function
    // exists and reports more.
    apiVersion = VK_API_VERSION_1_0;
    if (vkEnumerateInstanceVersion != nullptr) vkEnumerateInstanceVersion(&apiVersion);
    return true;
}

// Can be called repeatedly: glslang and the instance have their own checks, so after
// releaseGlslang or releaseVulkan just the released part is built again.
void VulkanResource::initialize() {
    if (!glslangInitialized) {
        glslang::InitializeProcess();
        glslangInitialized = true;
    }
    startVulkan();
}

// Brings up the instance and what depends on it, in a fixed order: the instance, its functions,
// the messenger, then the devices. Does nothing when an instance exists or no loader can be
// opened.
void VulkanResource::startVulkan() {
    if (instance != VK_NULL_HANDLE || !openLoader() || vkCreateInstance == nullptr) return;
    if (!createInstance()) {
        // The old records name physical devices of a destroyed instance.
        devices.clear();
        return;
    }
    // Has to come before listDevices, which calls functions that are loaded for this instance.
    loadInstanceFunctions(*this, instance);
    if (validation && vkCreateDebugUtilsMessengerEXT != nullptr) {
        const VkDebugUtilsMessengerCreateInfoEXT info = messengerInfo();
        vkCreateDebugUtilsMessengerEXT(instance, &info, nullptr, &messenger_);
    }
    // Replaces the records that came from the child with ones holding handles of this instance.
    // The keys are built the same way, so a key handed out earlier still finds its device if that
    // is present.
    listDevices();
    interopSpec = makeSpec(*deviceKeys.emplace("").first, 0,
                           *displayNames.emplace(kInteropDisplayName).first);
}

bool VulkanResource::createInstance() {
    // Emptied first because the instance may be created again after a release.
    instanceExtensions.clear();
    uint32_t count = 0;
    // The usual Vulkan pair of calls, first for the count and then for the entries. A failure in
    // either leaves the set empty, and the optional extension below is then not requested.
    if (vkEnumerateInstanceExtensionProperties != nullptr &&
        vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) == VK_SUCCESS &&
        count > 0) {
        std::vector<VkExtensionProperties> properties(count);
        if (vkEnumerateInstanceExtensionProperties(nullptr, &count, properties.data()) ==
            VK_SUCCESS) {
            for (uint32_t i = 0; i < count; ++i)
                instanceExtensions.insert(properties[i].extensionName);
        }
    }

    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "Nodra";
    // Asks for the version the loader reported; listDevices caps each device's version at the same
    // value.
    application.apiVersion = apiVersion;

    std::vector<const char*> extensions;
    if (hasExtension(instanceExtensions, "VK_KHR_get_physical_device_properties2"))
        extensions.push_back("VK_KHR_get_physical_device_properties2");
    std::vector<const char*> layers;

    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;

    VkDebugUtilsMessengerCreateInfoEXT messenger = messengerInfo();
    const VkValidationFeatureEnableEXT enables[] = {
        VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT features{};
    features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = enables;
    if (validation) {
        // The layer is requested without looking for it: where it is not installed,
        // vkCreateInstance fails and startVulkan leaves the device list empty.
        layers.push_back(kValidationLayer);
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
        // The messenger in the chain covers the creation and destruction of the instance itself,
        // when the one made in startVulkan does not exist. The structures chained here must live
        // until vkCreateInstance returns.
        features.pNext = &messenger;
        info.pNext = &features;
    }
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkInstance created = VK_NULL_HANDLE;
    // The handle goes to a local first, so a failure leaves the member null and a later
    // startVulkan can try again.
    if (vkCreateInstance(&info, nullptr, &created) != VK_SUCCESS) return false;
    instance = created;
    return true;
}

// Fills devices with an FP32 record per accepted device, and an FP16 one where half precision is
// offered, then sorts them. The position after sorting is the index getSpec takes.
void VulkanResource::listDevices() {
    devices.clear();
    uint32_t n = 0;
    // A failure to count is treated as having no devices, while a failure to fetch the handles
    // goes through the error check.
    if (vkEnumeratePhysicalDevices(instance, &n, nullptr) != VK_SUCCESS) n = 0;
    std::vector<VkPhysicalDevice> handles(n);
    if (n > 0) NODRA_VK_CHECK(vkEnumeratePhysicalDevices(instance, &n, handles.data()));
    handles.resize(n);

    for (uint32_t i = 0; i < n; ++i) {
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(handles[i], &properties);
        // Device and loader must both support a version: a 1.3 device under a 1.1 loader counts as
        // 1.1, so its UUID is read but its half-precision features are not queried.
        const uint32_t version = std::min(properties.apiVersion, apiVersion);

        VkPhysicalDeviceIDProperties id{};
        id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
        bool idRead = false;
        if (vkGetPhysicalDeviceProperties2 != nullptr && version >= VK_API_VERSION_1_1) {
            VkPhysicalDeviceProperties2 properties2{};
            properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            properties2.pNext = &id;
            vkGetPhysicalDeviceProperties2(handles[i], &properties2);
            idRead = true;
        }
        if (!isListedDeviceName(properties.deviceName, allowSoftwareDevice)) continue;

        // The chain runs features, float16, storage, subgroup. The structures start zeroed, so
        // when the query below is skipped the three flags stay false and no FP16 record is made.
        VkPhysicalDeviceShaderSubgroupExtendedTypesFeatures subgroup{};
        subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_SUBGROUP_EXTENDED_TYPES_FEATURES;
        VkPhysicalDevice16BitStorageFeatures storage{};
        storage.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
        storage.pNext = &subgroup;
        VkPhysicalDeviceShaderFloat16Int8Features float16{};
        float16.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES;
        float16.pNext = &storage;
        VkPhysicalDeviceFeatures2 features{};
        features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        features.pNext = &float16;
        if (vkGetPhysicalDeviceFeatures2 != nullptr && version >= VK_API_VERSION_1_2)
            vkGetPhysicalDeviceFeatures2(handles[i], &features);

        const uint8_t* uuid = idRead ? id.deviceUUID : nullptr;
        // FP32 comes first and needs no feature, so the break for FP16 still leaves a device with
        // its FP32 record.
        for (bool fp16 : {false, true}) {
            if (fp16 &&
                !offersHalfPrecision(float16.shaderFloat16, storage.storageBuffer16BitAccess,
                                     subgroup.shaderSubgroupExtendedTypes))
                break;
            const std::string& key =
                *deviceKeys.insert(makeDeviceKey(properties.deviceName, uuid, fp16)).first;
            const std::string& display =
                *displayNames.insert(makeDeviceDisplayName(properties.deviceName, fp16)).first;
            VulkanDeviceRecord record;
            record.spec = makeSpec(key, fp16 ? kDnnSpecFlagFp16 : 0, display);
            record.physicalDevice = handles[i];
            record.deviceType = properties.deviceType;
            record.vendorID = properties.vendorID;
            // The place in the driver's enumeration, not in the sorted list; devices skipped by
            // name leave gaps.
            record.index = static_cast<int32_t>(i);
            record.apiVersion = version;
            fillExtensions(record);
            devices.push_back(std::move(record));
        }
    }
    std::sort(devices.begin(), devices.end(),
              [](const VulkanDeviceRecord& a, const VulkanDeviceRecord& b) {
                  return deviceOrderKey(a.deviceType, a.vendorID, a.index,
                                        (a.spec->flags & kDnnSpecFlagFp16) != 0) <
                         deviceOrderKey(b.deviceType, b.vendorID, b.index,
                                        (b.spec->flags & kDnnSpecFlagFp16) != 0);
              });
}

// Failure is not reported: the set stays empty, and createDevice then simply requests no optional
// extension.
void VulkanResource::fillExtensions(VulkanDeviceRecord& record) {
    record.extensions.clear();
    if (vkEnumerateDeviceExtensionProperties == nullptr) return;
    uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(record.physicalDevice, nullptr, &count, nullptr) !=
            VK_SUCCESS ||
        count == 0)
        return;
    std::vector<VkExtensionProperties> properties(count);
    if (vkEnumerateDeviceExtensionProperties(record.physicalDevice, nullptr, &count,
                                             properties.data()) != VK_SUCCESS)
        return;
    for (uint32_t i = 0; i < count; ++i) record.extensions.insert(properties[i].extensionName);
}

// Returns the record for a key, with its logical device open, or an empty record when there is no
// match. The reference points into devices, so it must not be kept across a new listing.
VulkanDeviceRecord& VulkanResource::openDevice(const char* key) {
    static VulkanDeviceRecord empty;
    // Reset on each call because the reference is not const: a caller may have written to the
    // empty record it got before.
    empty = VulkanDeviceRecord();
    if (key == nullptr || instance == VK_NULL_HANDLE) return empty;
    const size_t length = std::strlen(key);
    for (VulkanDeviceRecord& record : devices) {
        if (std::strlen(record.spec->name) != length ||
            std::memcmp(record.spec->name, key, length) != 0)
            continue;
        // Created on first use and then shared until releaseVulkan. The FP32 and FP16 records of
        // one GPU each get their own logical device.
        if (record.device == VK_NULL_HANDLE) createDevice(record);
        return record;
    }
    return empty;
}

// Creates the logical device in three steps: ask what the device supports, copy the few features
// wanted into fresh structures, and add the wanted extensions that the device lists.
void VulkanResource::createDevice(VulkanDeviceRecord& record) {
    const bool coopmat = hasExtension(record.extensions, VK_KHR_COOPERATIVE_MATRIX_EXTENSION_NAME);
    // A device with cooperative matrices gets the half-precision setup even for its FP32 record.
    const bool halfPrecision = coopmat || (record.spec->flags & kDnnSpecFlagFp16) != 0;

    // What the device reports; only reported features are enabled, and the 1.1 and
    // 1.2 feature records exist only on devices of 1.2 or later.
    VkPhysicalDeviceCooperativeMatrixFeaturesKHR coopmatReported{};
    coopmatReported.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR;
    VkPhysicalDeviceVulkan12Features reported12{};
    reported12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    // The cooperative matrix structure belongs to the extension, so it is chained just where the
    // device lists that extension.
    reported12.pNext = coopmat ? &coopmatReported : nullptr;
    VkPhysicalDeviceVulkan11Features reported11{};
    reported11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    reported11.pNext = &reported12;
    VkPhysicalDeviceFeatures2 reported{};
    reported.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    reported.pNext = &reported11;
    // When this is false the reported structures stay zeroed and nothing is chained to the
    // creation info, so the device is created without optional features.
    const bool featureRecords = halfPrecision && record.apiVersion >= VK_API_VERSION_1_2 &&
                                vkGetPhysicalDeviceFeatures2 != nullptr;
    if (featureRecords) vkGetPhysicalDeviceFeatures2(record.physicalDevice, &reported);

    // Separate from the reported structures on purpose: passing those on would enable every
    // feature the driver reported in them.
    VkPhysicalDeviceCooperativeMatrixFeaturesKHR coopmatFeatures{};
    coopmatFeatures.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR;
    coopmatFeatures.cooperativeMatrix = coopmatReported.cooperativeMatrix;
    VkPhysicalDeviceVulkan12Features features12{};
    features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    features12.shaderFloat16 = reported12.shaderFloat16;
    features12.shaderSubgroupExtendedTypes = reported12.shaderSubgroupExtendedTypes;
    VkPhysicalDeviceVulkan11Features features11{};
    features11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    features11.storageBuffer16BitAccess = reported11.storageBuffer16BitAccess;
    features11.pNext = &features12;

    std::vector<const char*> extensions;
    // Device creation fails on an extension the device does not list, so a missing one is left out
    // without an error.
    auto want = [&](const char* name) {
        if (hasExtension(record.extensions, name)) extensions.push_back(name);
    };
    if (halfPrecision) {
        want("VK_KHR_shader_float16_int8");
        want("VK_KHR_16bit_storage");
        want("VK_KHR_shader_subgroup_extended_types");
    }
    if (coopmat) {
        want(VK_KHR_COOPERATIVE_MATRIX_EXTENSION_NAME);
        features12.vulkanMemoryModel = reported12.vulkanMemoryModel;
        features12.vulkanMemoryModelDeviceScope = reported12.vulkanMemoryModelDeviceScope;
        // Ends the chain features11, features12, coopmatFeatures; the last link is added when the
        // device reports the feature and not merely the extension.
        if (coopmatFeatures.cooperativeMatrix) features12.pNext = &coopmatFeatures;
    }
    want("VK_EXT_memory_budget");

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = computeQueueFamily(*this, record.physicalDevice);
    // With a single queue, 0 is the one valid queue index on this device.
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;

    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.pNext = featureRecords ? &features11 : nullptr;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkDevice device = VK_NULL_HANDLE;
    NODRA_VK_CHECK(vkCreateDevice(record.physicalDevice, &info, nullptr, &device));
    // Set after the checked creation, so a failure leaves the record unopened.
    record.device = device;
}

const VulkanDeviceRecord& VulkanResource::findDeviceRecord(VkDevice device) const {
    static const VulkanDeviceRecord empty;
    // Records not yet opened hold a null device too, so without this test a null argument would
    // match the first of them.
    if (device == VK_NULL_HANDLE) return empty;
    for (const VulkanDeviceRecord& record : devices) {
        if (record.device == device) return record;
    }
    return empty;
}

// A null pointer for a negative index or one past the end. The spec is shared, so it outlives a
// new listing that replaces the record.
std::shared_ptr<_DnnAcceleratorSpec> VulkanResource::getSpec(int16_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= devices.size()) return {};
    return devices[static_cast<size_t>(index)].spec;
}

void VulkanResource::releaseGlslang() {
    if (liveResourceCount > 0 && glslangInitialized) {
        glslang::FinalizeProcess();
        // Clearing the flag lets initialize start glslang again and keeps a second release from
        // finalising it twice.
        glslangInitialized = false;
    }
}

// Destroys the children before the instance, as Vulkan requires; the messenger goes after the
// devices so that it still hears messages from their destruction. The loader stays open and the
// records stay in the list, so getSpec goes on answering.
void VulkanResource::releaseVulkan() {
    if (loaderModule == nullptr || instance == VK_NULL_HANDLE) return;
    for (VulkanDeviceRecord& record : devices) {
        if (record.device == VK_NULL_HANDLE) continue;
        vkDestroyDevice(record.device, nullptr);
        // Marks the record as unopened, so that findDeviceRecord no longer matches the destroyed
        // handle.
        record.device = VK_NULL_HANDLE;
    }
    if (messenger_ != VK_NULL_HANDLE && vkDestroyDebugUtilsMessengerEXT != nullptr)
        vkDestroyDebugUtilsMessengerEXT(instance, messenger_, nullptr);
    messenger_ = VK_NULL_HANDLE;
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
}

void VulkanResource::setCacheDirectory(const std::string& path) {
    cacheDirectory = cacheDirectoryFor(path);
    // The path is remembered whether or not the directory could be made.
    if (!cacheDirectory.empty()) createDirectories(cacheDirectory);
}

// Gives users of the same VkQueue the same mutex, as Vulkan leaves synchronising a queue to the
// application. The map holds weak pointers: the mutex lives as long as some user keeps it, and the
// next request after that fills the expired slot with a new one.
std::shared_ptr<std::mutex> VulkanResource::queueMutex(VkQueue queue) {
    std::lock_guard<std::mutex> lock(queueMutexesGuard_);
    std::weak_ptr<std::mutex>& slot = queueMutexes_[queue];
    std::shared_ptr<std::mutex> shared = slot.lock();
    if (!shared) {
        shared = std::make_shared<std::mutex>();
        slot = shared;
    }
    return shared;
}

}  // namespace nodra::dnn::vulkan
