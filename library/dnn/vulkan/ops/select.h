// Cast (values rewritten to what an integer or bool target type holds, stored again
// in the device's element type) and Where (condition ? x : y with broadcasting) on
// the Vulkan module. Both share one pipeline per form through the module's map (sizes
// as push constants); a cast splits a tensor past one storage-buffer window into
// chunks, Where is one dispatch over whole buffers.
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
// The text of a cast whose element count comes as a push constant.
std::string castShaderText(const std::string& conversion, bool inPlace, uint32_t workGroupSize,
                           bool loop);
template <typename T>
DnnHandleRef createVulkanCastHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                    DnnMemoryRef input, int32_t targetType);

// The text of a Where whose sizes and strides come as push constants.
std::string whereShaderText(uint32_t workGroupSize);
template <typename T>
DnnHandleRef createVulkanWhereHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                     DnnMemoryRef condition, DnnMemoryRef x, DnnMemoryRef y);

}  // namespace nodra::dnn::vulkan
