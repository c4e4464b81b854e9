// Launchers of the scatter family (scatter_items.h), in both element types: n update
// elements combined into the output (which holds the data already) by the reduction
// (0 store, 1 add, 2 multiply; another value stores). On the device, adds and
// multiplies of updates that meet on one output element are atomic (the multiply a
// compare-and-swap loop), in an unspecified order; with reduction 0 one of them
// survives. The host launchers apply the updates in order. Updates and indices must
// not overlap the output.
#pragma once

#include "dnn/cuda/kernels/launch.h"
#include "dnn/cuda/kernels/scatter_items.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchScatterElementsForward(uint64_t n, float* output, const float* updates,
                                         const float* indices, const AxisElementRecords* r,
                                         int32_t reduction);
cudaError_t launchScatterElementsForward(uint64_t n, __half* output, const __half* updates,
                                         const __half* indices, const AxisElementRecords* r,
                                         int32_t reduction);
cudaError_t launchScatterNDForward(uint64_t n, float* output, const float* updates,
                                   const float* indices, const ScatterNDRecords* r,
                                   int32_t reduction);
cudaError_t launchScatterNDForward(uint64_t n, __half* output, const __half* updates,
                                   const __half* indices, const ScatterNDRecords* r,
                                   int32_t reduction);

}  // namespace nodra::dnn::cuda::kernels
