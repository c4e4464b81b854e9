// The eleven C exports of libnodra_vulkan.so (the only names it exports, see
// nodra_vulkan.map), each a thin shell over runtime/plugin.h.
#include "dnn/dnn_accelerator_exports.h"
#include "dnn/vulkan/runtime/plugin.h"

// C linkage keeps the names unmangled, so a host can look them up by their plain text.
#define NODRA_VK_EXPORT extern "C" __attribute__((visibility("default")))

namespace vulkan = nodra::dnn::vulkan;
using nodra::dnn::_DnnAcceleratorSpec;
using nodra::dnn::DnnAcceleratorModule;
using nodra::dnn::GraphicsInteropDescriptor;

// Nothing is caught here, so an exception from createModule travels on to the caller.
NODRA_VK_EXPORT DnnAcceleratorModule* createDnnAcceleratorInstance(const char* deviceName) {
    return vulkan::createModule(deviceName);
}

NODRA_VK_EXPORT DnnAcceleratorModule* createDnnAcceleratorInstanceWithGraphicsInterop(
    const GraphicsInteropDescriptor* desc) {
    return vulkan::createInteropModule(desc);
}

// Takes a module from either create function, so that it is destroyed by the library that made it.
NODRA_VK_EXPORT void destroyDnnAcceleratorInstance(DnnAcceleratorModule* module) {
    vulkan::destroyModule(module);
}

// With a null pointer the call does nothing, as in the other getters below.
NODRA_VK_EXPORT void getAcceleratorCount(int32_t* count) {
    if (count != nullptr) *count = vulkan::acceleratorCount();
}

// Only spec is tested here; index is passed on as given.
NODRA_VK_EXPORT void getAcceleratorSpec(_DnnAcceleratorSpec* spec, int16_t index) {
    if (spec != nullptr) vulkan::acceleratorSpec(spec, index);
}

// The caller receives a pointer to the constant's text, not a copy, and must not free it.
NODRA_VK_EXPORT void getAcceleratorProviderName(const char** name) {
    if (name != nullptr) *name = vulkan::kProviderName;
}

NODRA_VK_EXPORT void getAcceleratorProviderID(int32_t* id) {
    if (id != nullptr) *id = vulkan::kProviderId;
}

NODRA_VK_EXPORT void getAcceleratorProviderType(int32_t* type) {
    if (type != nullptr) *type = vulkan::kProviderType;
}

NODRA_VK_EXPORT void setAcceleratorCachePath(const wchar_t* path) { vulkan::setCachePath(path); }

NODRA_VK_EXPORT void releaseResources() { vulkan::releaseAll(); }

// This plug-in reports failures as exceptions only, never as error text.
NODRA_VK_EXPORT void checkAcceleratorError(const char** errorText) {
    // Null, rather than an empty string, stands for no error text.
    if (errorText != nullptr) *errorText = nullptr;
}
