// Softmax and log-softmax along one axis of the four-axis view on the Vulkan module.
// Each row goes through two dispatches: a statistics pass writes the row maximum and
// the inverse exponential sum into an intermediate buffer placed in the context's
// scratch memory, and a body pass computes every output element from them. The
// command buffer is recorded at the first run (and again after the scratch memory
// was replaced); a tensor larger than one storage-buffer binding is processed in
// chunks of whole outer slices, all in that one command buffer.
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// Outer count, row length and element stride of a row for an axis mask; with
// `legacy` everything from the axis inwards is one row. All 1 for an unknown mask.
struct SoftmaxRows {
    uint32_t outer, target, inner;
};
SoftmaxRows softmaxRowsOf(const DimXYZW& shape, int32_t axisMask, bool legacy);

// A non-empty output, mode 0 or 1, an axis mask 1, 2, 4 or 8, an input of the
// output's size (or none), and one outer slice within one storage-buffer binding.
template <typename T>
bool isVulkanSoftmaxSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                              const DnnShapeDescriptor& input, int32_t mode, int32_t axisMask,
                              bool legacy);
// Records nothing: the handle is prepared by its first run.
template <typename T>
DnnHandleRef createVulkanSoftmaxHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                       DnnMemoryRef input, int32_t mode, int32_t axisMask,
                                       bool legacy);
template <typename T>
void runVulkanSoftmax(VulkanModule<T>& module, DnnHandleRef handle);
// Whether the handle holds a complete recording for the current scratch memory.
template <typename T>
bool isVulkanSoftmaxPrepared(const VulkanModule<T>& module, DnnHandleRef handle);

// Test seam: with chunk >= 0 the next preparations throw NodraDnnError after
// recording that chunk's statistics pass; -1 turns it off.
void setSoftmaxPreparationFault(int32_t chunk);

}  // namespace nodra::dnn::vulkan
