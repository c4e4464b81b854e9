// Test queries of the Vulkan module's two-dimensional transposed convolution
// (ops/deconvolution.cpp): the path a handle takes and how often a col2im handle
// recorded its command buffer.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

// "direct" or "col2im"; empty for an expired handle.
template <typename T>
std::string vulkanDeconvolutionPath(const DnnHandleRef& handle);

// The recordings of a col2im handle so far (0 for any other handle).
template <typename T>
uint32_t vulkanDeconvolutionRecordings(const DnnHandleRef& handle);

}  // namespace nodra::dnn::vulkan
