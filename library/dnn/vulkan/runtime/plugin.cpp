#include "dnn/vulkan/runtime/plugin.h"

#include <mutex>
#include <string>

#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/resource.h"

namespace nodra::dnn::vulkan {

namespace {

// wchar_t holds UTF-32 code points on Linux.
std::string wideToUtf8(const wchar_t* path) {
    std::string text;
    for (const wchar_t* c = path; *c != L'\0'; ++c) {
        const auto code = static_cast<uint32_t>(*c);
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text += static_cast<char>(0xE0 | (code >> 12));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | ((code >> 18) & 0x07));
            text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return text;
}

}  // namespace

DnnAcceleratorModule* createModule(const char* key) {
    const std::shared_ptr<VulkanResource> resource = VulkanResource::getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->initialize();
    VulkanDeviceRecord& record = resource->openDevice(key);
    if (!record.spec) return nullptr;
    if ((record.spec->flags & kDnnSpecFlagFp16) != 0)
        return new VulkanModule<unsigned short>(record.spec, record.physicalDevice, record.device,
                                                VK_NULL_HANDLE);
    return new VulkanModule<float>(record.spec, record.physicalDevice, record.device,
                                   VK_NULL_HANDLE);
}

DnnAcceleratorModule* createInteropModule(const GraphicsInteropDescriptor* descriptor) {
    if (descriptor == nullptr || descriptor->kind != kGraphicsInteropVulkan ||
        descriptor->record == nullptr)
        return nullptr;
    const auto* handles = static_cast<const VulkanInteropHandles*>(descriptor->record);
    const std::shared_ptr<VulkanResource> resource = VulkanResource::getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    // Commands go through the table of the resource's own instance.
    resource->initialize();
    if (resource->instance == VK_NULL_HANDLE || handles->device == VK_NULL_HANDLE) return nullptr;
    return new VulkanModule<float>(resource->getInteropSpec(), handles->physicalDevice,
                                   handles->device, handles->queue);
}

void destroyModule(DnnAcceleratorModule* module) {
    if (module == nullptr) return;
    const std::shared_ptr<VulkanResource> resource = VulkanResource::getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    delete module;
}

int32_t acceleratorCount() {
    return static_cast<int32_t>(VulkanResource::getInstance()->devices.size());
}

bool acceleratorSpec(_DnnAcceleratorSpec* spec, int16_t index) {
    const std::shared_ptr<_DnnAcceleratorSpec> found =
        VulkanResource::getInstance()->getSpec(index);
    if (!found) return false;
    *spec = *found;
    return true;
}

void setCachePath(const wchar_t* path) {
    if (path == nullptr) return;
    const std::string utf8 = wideToUtf8(path);
    const std::shared_ptr<VulkanResource> resource = VulkanResource::getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->setCacheDirectory(utf8);
}

void releaseAll() {
    const std::shared_ptr<VulkanResource> resource = VulkanResource::getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->releaseGlslang();
    resource->releaseVulkan();
}

}  // namespace nodra::dnn::vulkan
