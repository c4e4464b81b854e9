// Cast (values rewritten to what an integer or bool target type holds, stored again
// in the device's element type) and Where (condition ? x : y with broadcasting) on
// the Vulkan module, each one recorded dispatch.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// The conversion statement of a target element type code; empty for a code the
// operator does not offer.
std::string castConversion(int32_t targetType);
bool isVulkanCastSupported(int32_t targetType);
template <typename T>
DnnHandleRef createVulkanCastHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                    DnnMemoryRef input, int32_t targetType);

template <typename T>
DnnHandleRef createVulkanWhereHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                     DnnMemoryRef condition, DnnMemoryRef x, DnnMemoryRef y);

}  // namespace nodra::dnn::vulkan
