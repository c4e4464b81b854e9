// DepthToSpace (DCR and CRD orders) and SpaceToDepth on the Vulkan module: one copy
// dispatch (depth_space.comp) whose destination elements each read one source element.
// The slot bodies live in depth_space.cpp; the support queries refuse records whose
// extents the block size does not divide, or that do not fit one storage buffer.
#pragma once

#include <cstdint>

#include "util/dim_xyzw.h"

namespace nodra::dnn::vulkan {

// Whether `output` is the depth-to-space (or, with `toDepth`, the space-to-depth) result
// of `input` for block size b: rank 4, every extent divisible as the move needs.
bool isDepthSpaceMove(const core::DimXYZW& output, const core::DimXYZW& input, int32_t b,
                      bool toDepth);

}  // namespace nodra::dnn::vulkan
