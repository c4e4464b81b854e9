// Max and average pooling over the two innermost axes of the four-axis view on the
// Vulkan module (a one-dimensional pooling has a window height of 1). Shapes, window,
// pads and strides are push constants, so every pooling handle of a module with the
// same mode, work-group size, pad counting and loop flag shares one pipeline. A window
// over the whole input without padding runs as a reduction (ops/reduce.h).
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

struct PoolingWindow {
    int32_t mode;  // 0 max, 1 average
    int32_t kernelH, kernelW;
    int32_t padsH[2], padsW[2];
    int32_t strideH, strideW;
    bool countIncludePad;
};

// Mode 0 or 1, positive window and strides, pads >= 0, non-empty operands with the
// same number of planes, and both within one storage buffer.
template <typename T>
bool isVulkanPoolingSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                              const DnnShapeDescriptor& input, const PoolingWindow& window);

template <typename T>
DnnHandleRef createVulkanPoolingHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                       DnnMemoryRef input, const PoolingWindow& window);

}  // namespace nodra::dnn::vulkan
