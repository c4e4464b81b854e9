// The GridSample handle: the ONNX GridSample layer on the grid-sample kernels
// (kernels/grid_sample.h) in two and three spatial dimensions, the attributes and
// extents fixed at creation; the input and the grid are read in NCHW order, the
// output is written so. Three-dimensional cubic sampling is refused (the layer then
// runs on the CPU).
#pragma once

#include <cstdint>
#include <vector>

#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// Whether the kernels sample this: two spatial axes in every mode, three in every
// mode but cubic (2).
bool isGridSampleSupportedBy(int32_t spatialRank, int32_t mode);

// Bound memories: output, input, grid.
class GridSampleHandle final : public Handle {
public:
    int32_t channels = 0, batch = 0;
    uint32_t spatialRank = 0;
    std::vector<int32_t> outputSpatial, inputSpatial;  // outermost first
    int32_t alignCorners = 0, mode = 0, paddingMode = 0;
};

}  // namespace nodra::dnn::cuda
