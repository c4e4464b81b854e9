// Gather (one axis) and GatherND on the Vulkan module, one dispatch each. Index values
// live in device memories of the module's element type and are truncated toward zero,
// so in half precision they are exact only up to 2048: the half module keeps a gather
// whose indexed extent is larger on the CPU. An index outside its axis is wrapped into
// it, so no index reads outside the data.
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

template <typename T>
bool isVulkanGatherSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                             const DnnShapeDescriptor& data, const DnnShapeDescriptor& indices,
                             int32_t axis);
template <typename T>
DnnHandleRef createVulkanGatherHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                      DnnMemoryRef data, DnnMemoryRef indices, int32_t axis);

// `axis`: the bit of the first indexed data axis (the axes before it are batch axes);
// the indices' innermost extent is the tuple length.
template <typename T>
bool isVulkanGatherNDSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                               const DnnShapeDescriptor& data, const DnnShapeDescriptor& indices,
                               int32_t axis);
template <typename T>
DnnHandleRef createVulkanGatherNDHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                        DnnMemoryRef data, DnnMemoryRef indices, int32_t axis);

}  // namespace nodra::dnn::vulkan
