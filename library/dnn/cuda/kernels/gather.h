// Launchers of the gather family (gather_items.h), in both element types. n counts
// the items: (outer position, index) pairs for launchGatherForward, output elements
// for the others. Data, indices and output must not overlap.
#pragma once

#include "dnn/cuda/kernels/gather_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// Each item copies a whole run of counts->x elements, so n is counts->y * counts->z and the output
// holds n * counts->x elements. With counts {4, 3, 2}, n is 6, and item 5 (outer position 1, index
// 2) fills output elements 20 to 23.
cudaError_t launchGatherForward(uint64_t n, const float* data, float* output, const float* indices,
                                uint32_t axisLength, const uint3* dataStrides, const uint3* counts);
cudaError_t launchGatherForward(uint64_t n, const __half* data, __half* output,
                                const __half* indices, uint32_t axisLength,
                                const uint3* dataStrides, const uint3* counts);
// Only indices[0] is read, and it wraps onto the axis: -1 on an axis of length 5 selects position
// 4.
cudaError_t launchGatherForwardScalar(uint64_t n, const float* data, float* output,
                                      const float* indices, uint32_t axisLength,
                                      const uint3* dataStrides);
cudaError_t launchGatherForwardScalar(uint64_t n, const __half* data, __half* output,
                                      const __half* indices, uint32_t axisLength,
                                      const uint3* dataStrides);
// The indexed strides must hold 0 for the gathered axis, or the walked coordinate would be added
// on top of the index's own offset.
cudaError_t launchGatherElementsForward(uint64_t n, const float* data, float* output,
                                        const float* indices, const AxisElementRecords* r);
cudaError_t launchGatherElementsForward(uint64_t n, const __half* data, __half* output,
                                        const __half* indices, const AxisElementRecords* r);
// Coordinates do not wrap here: on an extent of 5, -5 reads position 0, while 5 or -6 leaves the
// output element unwritten, so its earlier content stays.
cudaError_t launchGatherNDForward(uint64_t n, const float* data, float* output,
                                  const float* indices, const GatherNDRecords* r);
cudaError_t launchGatherNDForward(uint64_t n, const __half* data, __half* output,
                                  const __half* indices, const GatherNDRecords* r);

}  // namespace nodra::dnn::cuda::kernels
