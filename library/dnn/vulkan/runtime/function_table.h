// The table through which the plug-in calls every Vulkan command: one entry per
// command of the registry (generated list, vulkan_commands.h), named and typed after
// the command, plus the cooperative-matrix command when the headers lack it. Entries
// start null; a command the loader or driver lacks stays null.
#pragma once

#include "dnn/vulkan/runtime/api.h"
#include "vulkan_commands.h"

namespace nodra::dnn::vulkan {

struct VulkanFunctionTable {
#define NODRA_VK_DECLARE_ENTRY(name) PFN_##name name = nullptr;
#define NODRA_VK_NO_ALIAS(alias, target)
    NODRA_VK_COMMANDS(NODRA_VK_DECLARE_ENTRY, NODRA_VK_NO_ALIAS)
#ifdef NODRA_VK_COOPERATIVE_MATRIX_BLOCK
    PFN_vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR
        vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR = nullptr;
#endif
#undef NODRA_VK_DECLARE_ENTRY
#undef NODRA_VK_NO_ALIAS
};

// Resolves vkGetInstanceProcAddr's global commands (a null instance): vkCreateInstance
// and the instance-level enumerations.
void loadGlobalFunctions(VulkanFunctionTable& table, PFN_vkGetInstanceProcAddr getProcAddr);

// Resolves every other entry for `instance`, in table order, through
// vkGetInstanceProcAddr (device-level entries are the loader's dispatching entry
// points and serve every device of the instance). After an entry whose command is an
// alias of another entry, that other entry takes the same pointer when it is still
// null, so a promoted core command is reached through its extension name.
void loadInstanceFunctions(VulkanFunctionTable& table, VkInstance instance);

}  // namespace nodra::dnn::vulkan
