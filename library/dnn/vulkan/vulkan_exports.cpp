// The eleven C exports of libnodra_vulkan.so: thin shells over the process-wide
// VulkanResource. The exports that create, destroy or release hold the resource
// mutex; the listing exports read the device list without it.
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>

#include "dnn/dnn_accelerator_exports.h"
#include "dnn/vulkan/vulkan_module.h"
#include "dnn/vulkan/vulkan_resource.h"

using nodra::dnn::_DnnAcceleratorSpec;
using nodra::dnn::DnnAcceleratorModule;
using nodra::dnn::GraphicsInteropDescriptor;
using nodra::dnn::kDnnSpecFlagFp16;
using nodra::dnn::vulkan::VulkanDeviceRecord;
using nodra::dnn::vulkan::VulkanModule;
using nodra::dnn::vulkan::VulkanResource;

namespace {

// The interop export accepts this descriptor kind alone and answers null to the others.
constexpr int32_t kGraphicsInteropVulkan = 21;

// The host's handles behind a descriptor of kind 21.
struct VulkanInteropHandles {
    // The host's record is read through a plain pointer cast, so the order and types of these
    // three fields must stay exactly what the host stores.
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkQueue queue;
};

// The wide cache path as UTF-8 (the C library's conversion of each character).
std::string toUtf8(const wchar_t* path) {
    std::string text;
    char bytes[8];
    // Walks to the terminating zero, so the path must be terminated; an empty path gives an empty
    // string.
    for (const wchar_t* c = path; *c != L'\0'; ++c) {
        if (*c < 0x80) {
            text += static_cast<char>(*c);
            continue;
        }
        // Beyond ASCII the size of the code picks two, three or four bytes: the lead byte holds
        // the length mark and the top bits, each following byte six more bits under 0x80. U+00E9
        // takes two bytes: 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
        const uint32_t code = static_cast<uint32_t>(*c);
        if (code < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (code >> 6));
            bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
            text.append(bytes, 2);
        } else if (code < 0x10000) {
            // Three bytes hold 4 + 6 + 6 bits: U+20AC becomes E2 82 AC.
            bytes[0] = static_cast<char>(0xE0 | (code >> 12));
            bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
            text.append(bytes, 3);
        } else {
            // Four bytes hold 3 + 6 + 6 + 6 bits: U+1F600 becomes F0 9F 98 80.
            bytes[0] = static_cast<char>(0xF0 | ((code >> 18) & 0x07));
            bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
            text.append(bytes, 4);
        }
    }
    return text;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) DnnAcceleratorModule* createDnnAcceleratorInstance(
    const char* deviceName) {
    // The shared pointer is declared before the lock and so is released after it, which keeps the
    // mutex alive until the guard has unlocked it. The other locking exports keep this order too.
    const std::shared_ptr<VulkanResource> resource = VulkanResource::getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    // Called on every creation, before a device is looked up by name, so it has to tolerate being
    // run again.
    resource->initialize();
    VulkanDeviceRecord& record = resource->openDevice(deviceName);
    // openDevice returns a reference, so a record without a spec is how a failure shows here; the
    // caller gets null.
    if (!record.spec) return nullptr;
    // The fp16 flag selects the element type of device storage: unsigned short for half, else
    // float. The caller sees the common interface either way. The null queue says that no host
    // queue comes with the device.
    if ((record.spec->flags & kDnnSpecFlagFp16) != 0)
        return new VulkanModule<unsigned short>(record.spec, record.physicalDevice, record.device,
                                                VK_NULL_HANDLE);
    return new VulkanModule<float>(record.spec, record.physicalDevice, record.device,
                                   VK_NULL_HANDLE);
}

__attribute__((visibility("default"))) DnnAcceleratorModule*
createDnnAcceleratorInstanceWithGraphicsInterop(const GraphicsInteropDescriptor* desc) {
    // The kind is checked before the record is cast, because only this kind promises the layout
    // read below.
    if (desc == nullptr || desc->kind != kGraphicsInteropVulkan || desc->record == nullptr)
        return nullptr;
    const auto* handles = static_cast<const VulkanInteropHandles*>(desc->record);
    const std::shared_ptr<VulkanResource> resource = VulkanResource::getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    // The function table comes from the resource's own instance: without one the
    // host's device cannot be driven.
    if (resource->instance == VK_NULL_HANDLE || handles->device == VK_NULL_HANDLE) return nullptr;
    // The host's own device and queue go into the module, and the element type is float whatever
    // the device offers. The spec comes from the resource, since the record carries none.
    return new VulkanModule<float>(resource->getInteropSpec(), handles->physicalDevice,
                                   handles->device, handles->queue);
}

__attribute__((visibility("default"))) void destroyDnnAcceleratorInstance(
    DnnAcceleratorModule* module) {
    if (module == nullptr) return;
    const std::shared_ptr<VulkanResource> resource = VulkanResource::getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    // The module's destructor waits for its queue thread, so the mutex is held during that wait
    // and the other locking exports block until it ends.
    delete module;
}

__attribute__((visibility("default"))) void getAcceleratorCount(int32_t* count) {
    if (count == nullptr) return;
    *count = static_cast<int32_t>(VulkanResource::getInstance()->devices.size());
}

__attribute__((visibility("default"))) void getAcceleratorSpec(_DnnAcceleratorSpec* spec,
                                                               int16_t index) {
    if (spec == nullptr) return;
    const std::shared_ptr<_DnnAcceleratorSpec> found =
        VulkanResource::getInstance()->getSpec(index);
    // For an index without a spec the caller's structure stays as it was, so a caller that must
    // notice this should fill it beforehand.
    if (found) *spec = *found;
}

__attribute__((visibility("default"))) void getAcceleratorProviderName(const char** name) {
    // The text is a literal with static lifetime: the caller must not free it.
    if (name != nullptr) *name = "VulkanDNN";
}

__attribute__((visibility("default"))) void getAcceleratorProviderID(int32_t* id) {
    if (id != nullptr) *id = 6;
}

__attribute__((visibility("default"))) void getAcceleratorProviderType(int32_t* type) {
    if (type != nullptr) *type = 2;
}

__attribute__((visibility("default"))) void setAcceleratorCachePath(const wchar_t* path) {
    if (path == nullptr) return;
    // Converted before the mutex is taken, as the conversion touches no shared state.
    const std::string utf8 = toUtf8(path);
    const std::shared_ptr<VulkanResource> resource = VulkanResource::getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->setCacheDirectory(utf8);
}

__attribute__((visibility("default"))) void releaseResources() {
    const std::shared_ptr<VulkanResource> resource = VulkanResource::getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    // Both releases run under one lock, so no module can be created or destroyed between them.
    resource->releaseGlslang();
    resource->releaseVulkan();
}

__attribute__((visibility("default"))) void checkAcceleratorError(const char** errorText) {
    // No error text is ever reported through this export; the pointer is cleared so that the
    // caller doesn't read a stale one.
    if (errorText != nullptr) *errorText = nullptr;
}

}  // extern "C"
