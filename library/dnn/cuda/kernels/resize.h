// The launcher of the resize family (resize_items.h), in both element types: n output
// elements of mode kResizeNearest or kResizeLinear and a coordinate mode 0 to 4
// (other codes launch nothing and return cudaErrorInvalidValue). Input, scales and
// output are NCHW; the output must not overlap the others.
#pragma once

#include "dnn/cuda/kernels/launch.h"
#include "dnn/cuda/kernels/resize_items.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchResizeForward(uint64_t n, const float* input, const float* scales, float* output,
                                const ResizeRecords* r, int32_t mode, int32_t coordinate);
cudaError_t launchResizeForward(uint64_t n, const __half* input, const __half* scales,
                                __half* output, const ResizeRecords* r, int32_t mode,
                                int32_t coordinate);

}  // namespace nodra::dnn::cuda::kernels
