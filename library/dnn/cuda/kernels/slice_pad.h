// Launchers of the slice and pad family (slice_pad_items.h), in both element types, n
// the output's element count. The pad launchers read the begin pads (and the fill
// value) from the given device memories at each launch; `rank` is the number of
// padded axes (at most 4), the extents records are innermost first. Input and
// output must not overlap.
#pragma once

#include "dnn/cuda/kernels/launch.h"
#include "dnn/cuda/kernels/slice_pad_items.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchSliceForward(uint64_t n, const float* input, float* output,
                               const uint4* inStrides, const uint4* outStrides, const int4* starts,
                               const int4* steps);
cudaError_t launchSliceForward(uint64_t n, const __half* input, __half* output,
                               const uint4* inStrides, const uint4* outStrides, const int4* starts,
                               const int4* steps);
// mode: kPadConstant, kPadReflect or kPadEdge (constant is read in constant mode only).
cudaError_t launchPadForward(int32_t mode, uint64_t n, const float* input, float* output,
                             const float* pads, const float* constant, const int4* inExtents,
                             const int4* outExtents, int32_t rank);
cudaError_t launchPadForward(int32_t mode, uint64_t n, const __half* input, __half* output,
                             const __half* pads, const __half* constant, const int4* inExtents,
                             const int4* outExtents, int32_t rank);

}  // namespace nodra::dnn::cuda::kernels
