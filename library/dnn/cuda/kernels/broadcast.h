// Launchers of the broadcast family (broadcast_items.h), in both element types.
// launchBroadcast takes the source first and four flags innermost first (set where
// the output's extent differs from the source's, which is then 1); launchExpandForward
// takes the output first and finds the repeated axes from the source's extents.
// Output and source must not overlap.
#pragma once

#include "dnn/cuda/kernels/broadcast_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchBroadcast(uint64_t n, const float* source, float* output, const uint4* extents,
                            const bool* flags);
cudaError_t launchBroadcast(uint64_t n, const __half* source, __half* output, const uint4* extents,
                            const bool* flags);
cudaError_t launchExpandForward(uint64_t n, float* output, const float* source,
                                const uint4* outputExtents, const uint4* sourceExtents);
cudaError_t launchExpandForward(uint64_t n, __half* output, const __half* source,
                                const uint4* outputExtents, const uint4* sourceExtents);

}  // namespace nodra::dnn::cuda::kernels
