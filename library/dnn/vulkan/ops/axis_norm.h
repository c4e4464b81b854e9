// Lp (L1, L2) and mean-variance normalization over the axes of a mask on the Vulkan
// module. A prepare dispatch reduces every slice (the elements that share their kept
// coordinates) to (coef, origin, bias) in a coefficient buffer placed in the context's
// scratch memory; a body dispatch writes (x - origin) * coef + bias for every element. The
// axes fold as for root-mean-square normalization (rmsNormLayoutOf); the prepare
// shader combines through the work-group reduction generator (fillSubgroupReduce).
// The command buffer is recorded at the first run, and again once the scratch memory
// was replaced.
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// Mode 0 (L1), 1 (L2) or 2 (mean-variance), a non-empty operand of the output's size
// within one storage-buffer binding.
template <typename T>
bool isVulkanAxisNormSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                               const DnnShapeDescriptor& input, int32_t mode);
// Records nothing. NodraInternalLogicError for an expired output; NodraUnsupportedDnnLayer
// for an operand the query refuses.
template <typename T>
DnnHandleRef createVulkanAxisNormHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                        DnnMemoryRef input, uint32_t axisMask, int32_t mode);
// Records when the handle holds no recording for the current scratch memory, then
// submits. An expired input makes it normalize the output in place.
template <typename T>
void runVulkanAxisNorm(VulkanModule<T>& module, DnnHandleRef handle);
// How many times the handle has recorded its command buffer.
template <typename T>
uint32_t vulkanAxisNormRecordings(DnnHandleRef handle);

}  // namespace nodra::dnn::vulkan
