// Failing Vulkan results as engine errors. Every Vulkan call whose result matters
// goes through checkVulkanError with the source location of the call.
#pragma once

#include <string>

#include "dnn/vulkan/runtime/api.h"

namespace nodra::dnn::vulkan {

// The enumerator name of a result followed by its value in parentheses, e.g.
// "VK_ERROR_DEVICE_LOST(-4)"; "UNKNOWN_VK_ERROR(<value>)" for a value it does not know.
std::string vkResultName(VkResult code);

// Returns for VK_SUCCESS; otherwise throws with the text
// "Vulkan Error (<file>:<line>): <vkResultName>": NodraMemoryInsufficient for the
// out-of-host, out-of-device and out-of-pool memory results, NodraDnnError for
// every other result, positive ones included.
void checkVulkanError(VkResult code, const char* file, int line);

}  // namespace nodra::dnn::vulkan

#define NODRA_VK_CHECK(call) ::nodra::dnn::vulkan::checkVulkanError((call), __FILE__, __LINE__)
