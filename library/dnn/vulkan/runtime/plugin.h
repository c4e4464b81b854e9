// What the plug-in's exports do, as functions of the plug-in core (the exports in
// runtime/exports.cpp forward to them).
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/runtime/api.h"

namespace nodra::dnn::vulkan {

constexpr int32_t kGraphicsInteropVulkan = 21;
constexpr char kProviderName[] = "VulkanDNN";
constexpr int32_t kProviderId = 6;
constexpr int32_t kProviderType = 2;

// The host's handles behind a graphics-interop descriptor of kind 21.
struct VulkanInteropHandles {
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkQueue queue;  // null: queue 0 of the device's first compute family
};

// A module on the record whose key is `key` (half-precision storage on an FP16
// record); null when no record matches or the key is null.
DnnAcceleratorModule* createModule(const char* key);
// A single-precision module on the host's device; null unless the descriptor is of
// kind 21 with a device, or when the resource cannot create its own instance (its
// table dispatches the host device's commands).
DnnAcceleratorModule* createInteropModule(const GraphicsInteropDescriptor* descriptor);
void destroyModule(DnnAcceleratorModule* module);
int32_t acceleratorCount();
// False (and *spec untouched) for an index outside the list.
bool acceleratorSpec(_DnnAcceleratorSpec* spec, int16_t index);
// The wide path converted to UTF-8 once; null is nothing to do.
void setCachePath(const wchar_t* path);
// Finalises glslang and destroys every logical device and the instance; the next
// createModule builds them again. Every module must be gone.
void releaseAll();

}  // namespace nodra::dnn::vulkan
