// Launchers of the copy family: Memcpy copies n elements bit for bit (NaN payloads,
// signed zeros and denormals unchanged); Half2Float widens n half values exactly.
// Source and destination must not overlap.
#pragma once

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchMemcpy(uint64_t n, const float* source, float* destination);
cudaError_t launchMemcpy(uint64_t n, const __half* source, __half* destination);
cudaError_t launchHalf2Float(uint64_t n, const __half* source, float* destination);

}  // namespace nodra::dnn::cuda::kernels
