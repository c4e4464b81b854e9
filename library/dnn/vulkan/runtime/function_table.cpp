/*
 * Fills a table of Vulkan entry points in two stages. loadGlobalFunctions runs first, stores the
 * loader's lookup function and fetches the commands that work without an instance;
 * loadInstanceFunctions then uses that stored function to fetch the rest for a created instance.
 */
#include "dnn/vulkan/runtime/function_table.h"

#include <cstring>
#include <initializer_list>

namespace nodra::dnn::vulkan {

void loadGlobalFunctions(VulkanFunctionTable& table, PFN_vkGetInstanceProcAddr getProcAddr) {
    table.vkGetInstanceProcAddr = getProcAddr;
    // The null is already stored, so a later loadInstanceFunctions also returns without loading
    // anything.
    if (getProcAddr == nullptr) return;
    table.vkCreateInstance =
        reinterpret_cast<PFN_vkCreateInstance>(getProcAddr(nullptr, "vkCreateInstance"));
    table.vkEnumerateInstanceExtensionProperties =
        reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
            getProcAddr(nullptr, "vkEnumerateInstanceExtensionProperties"));
    table.vkEnumerateInstanceLayerProperties =
        reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(
            getProcAddr(nullptr, "vkEnumerateInstanceLayerProperties"));
    // Stays null on a Vulkan 1.0 loader, which lacks this command, so test it before calling.
    table.vkEnumerateInstanceVersion = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        getProcAddr(nullptr, "vkEnumerateInstanceVersion"));
}

namespace {

// Names the entries the second stage must leave alone: looked up with a real instance, global
// commands can come back null and would overwrite working pointers.
bool isGlobalCommand(const char* name) {
    for (const char* global :
         {"vkGetInstanceProcAddr", "vkCreateInstance", "vkEnumerateInstanceExtensionProperties",
          "vkEnumerateInstanceLayerProperties", "vkEnumerateInstanceVersion"}) {
        if (std::strcmp(name, global) == 0) return true;
    }
    return false;
}

}  // namespace

void loadInstanceFunctions(VulkanFunctionTable& table, VkInstance instance) {
    const PFN_vkGetInstanceProcAddr getProcAddr = table.vkGetInstanceProcAddr;
    if (getProcAddr == nullptr) return;
#define NODRA_VK_LOAD_ENTRY(name) \
    if (!isGlobalCommand(#name))  \
        table.name = reinterpret_cast<PFN_##name>(getProcAddr(instance, #name));
// Copies an alias only into an empty target, so a pointer loaded under the target's own name takes
// precedence.
#define NODRA_VK_FILL_ALIAS(alias, target)                 \
    if (table.alias != nullptr && table.target == nullptr) \
        table.target = reinterpret_cast<PFN_##target>(reinterpret_cast<void*>(table.alias));
    NODRA_VK_COMMANDS(NODRA_VK_LOAD_ENTRY, NODRA_VK_FILL_ALIAS)
#undef NODRA_VK_LOAD_ENTRY
#undef NODRA_VK_FILL_ALIAS
#ifdef NODRA_VK_COOPERATIVE_MATRIX_BLOCK
    table.vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR =
        reinterpret_cast<PFN_vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR>(
            getProcAddr(instance, "vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR"));
#endif
}

}  // namespace nodra::dnn::vulkan
