// Concat (sources placed one after another along an axis of the destination) and
// Split (the mirror: consecutive pieces of one source into several destinations) on
// the Vulkan module. One command buffer per handle holds a copy dispatch per piece;
// the pieces share one pipeline per work-group size.
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// The pieces and the whole agree outside the axis, the pieces' extents along it add
// up to the whole's, nothing is empty, the axis mask is 1, 2, 4 or 8 and the whole
// fits one storage buffer.
template <typename T>
bool isVulkanConcatSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& whole,
                             uint32_t count, const DnnShapeDescriptor* pieces, int32_t axisMask);

template <typename T>
DnnHandleRef createVulkanConcatHandle(VulkanModule<T>& module, DnnMemoryRef output, uint32_t count,
                                      const DnnMemoryRef* inputs, int32_t axisMask);
// Memories kept as outputs then input.
template <typename T>
DnnHandleRef createVulkanSplitHandle(VulkanModule<T>& module, uint32_t count,
                                     const DnnMemoryRef* outputs, DnnMemoryRef input,
                                     int32_t axisMask);
// Restores every output's layout state and queues the command buffer.
template <typename T>
void runVulkanSplit(VulkanModule<T>& module, DnnHandleRef handle);

}  // namespace nodra::dnn::vulkan
