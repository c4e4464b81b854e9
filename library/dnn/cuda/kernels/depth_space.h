// Launchers of the depth-space family (depth_space_items.h), in both element types.
// launchDepthSpaceForward: n output elements in the order kDepthToSpaceCrd,
// kDepthToSpaceDcr or kSpaceToDepth, block size bs >= 1, extents that satisfy the
// operation (DepthToSpace: C_in = C_out * bs^2, H and W times bs). Reversal: n
// elements of sequences of `batch` entries of `inner` elements per time step, one
// length per entry (at most the time steps). Input and output must not overlap.
#pragma once

#include "dnn/cuda/kernels/depth_space_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchDepthSpaceForward(int32_t order, uint64_t n, const float* input, float* output,
                                    const uint4* inExtents, const uint4* outExtents, int32_t bs);
cudaError_t launchDepthSpaceForward(int32_t order, uint64_t n, const __half* input, __half* output,
                                    const uint4* inExtents, const uint4* outExtents, int32_t bs);
cudaError_t launchReverseBySequenceForward(float* output, const float* input, uint64_t n,
                                           const int32_t* lengths, uint32_t batch, uint32_t inner);
cudaError_t launchReverseBySequenceForward(__half* output, const __half* input, uint64_t n,
                                           const int32_t* lengths, uint32_t batch, uint32_t inner);

}  // namespace nodra::dnn::cuda::kernels
