// The Vulkan devices of this machine as the plug-in should list them, read with a
// Vulkan instance of the test's own (the loader opened here, not the plug-in's), so
// that expected keys and names come from each device's own properties whatever the
// plug-in filters. Only for programs linked with the plug-in core (NODRA_WITH_VULKAN).
#pragma once

#include <dlfcn.h>

#include <string>
#include <vector>

#include "dnn/vulkan/runtime/resource.h"

namespace nodra::test {

// Keeps the software driver and the validation layer loaded for the whole process:
// the loader unloads them with the last instance, and allocations they keep would
// then reach LeakSanitizer without a library name to suppress them by.
inline bool pinVulkanLibraries() {
    for (const char* name : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"})
        dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return true;
}
inline const bool vulkanLibrariesPinned = pinVulkanLibraries();

struct VulkanDeviceFacts {
    std::string deviceName;
    std::string fp32Key;
    std::string fp16Key;
};

// Every physical device with its expected keys; empty when there is no loader or
// no instance could be made.
inline std::vector<VulkanDeviceFacts> vulkanDeviceFacts() {
    std::vector<VulkanDeviceFacts> facts;
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (loader == nullptr) return facts;
    auto getProcAddr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    auto createInstance =
        reinterpret_cast<PFN_vkCreateInstance>(getProcAddr(nullptr, "vkCreateInstance"));
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    VkInstance instance = VK_NULL_HANDLE;
    if (createInstance == nullptr || createInstance(&info, nullptr, &instance) != VK_SUCCESS) {
        dlclose(loader);
        return facts;
    }
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        getProcAddr(instance, "vkEnumeratePhysicalDevices"));
    auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
        getProcAddr(instance, "vkGetPhysicalDeviceProperties2"));
    auto destroy =
        reinterpret_cast<PFN_vkDestroyInstance>(getProcAddr(instance, "vkDestroyInstance"));
    uint32_t count = 0;
    enumerate(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    enumerate(instance, &count, devices.data());
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceIDProperties id{};
        id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
        VkPhysicalDeviceProperties2 properties{};
        properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        properties.pNext = &id;
        properties2(device, &properties);
        const char* name = properties.properties.deviceName;
        facts.push_back({name, dnn::vulkan::makeDeviceKey(name, id.deviceUUID, false),
                         dnn::vulkan::makeDeviceKey(name, id.deviceUUID, true)});
    }
    destroy(instance, nullptr);
    dlclose(loader);
    return facts;
}

}  // namespace nodra::test
