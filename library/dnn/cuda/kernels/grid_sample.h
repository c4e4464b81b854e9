// Launcher of the grid-sample family (grid_sample_items.h), in both element types:
// `spatialRank` 2 or 3 spatial axes of extents given outermost first for the output
// and the input, the attributes as the ONNX operator's codes (mode 2 samples nearest
// in 3-D). Another rank launches nothing; n = 0 returns success.
#pragma once

#include "dnn/cuda/kernels/grid_sample_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchGridSampleForward(float* output, const float* input, const float* grid, int n,
                                    int c, int spatialRank, const int* outputSpatial,
                                    const int* inputSpatial, int alignCorners, int mode,
                                    int paddingMode);
cudaError_t launchGridSampleForward(__half* output, const __half* input, const __half* grid, int n,
                                    int c, int spatialRank, const int* outputSpatial,
                                    const int* inputSpatial, int alignCorners, int mode,
                                    int paddingMode);

// The output elements of a launch: N * C * the output's spatial extents.
inline uint64_t gridSampleCount(int n, int c, int spatialRank, const int* outputSpatial) {
    uint64_t count = uint64_t(n) * uint64_t(c);
    for (int k = 0; k < spatialRank; ++k) count *= uint64_t(outputSpatial[k]);
    return count;
}

}  // namespace nodra::dnn::cuda::kernels
