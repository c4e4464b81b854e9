// Layer and instance normalization on the Vulkan module: rows normalized in one pass
// (layer_norm.comp, one work group per row at a time). Layer normalization takes rows
// of the trailing one to four axes of the x, y, z, w view, times Scale plus the
// optional Bias by position, with the optional per-row Mean and inverse standard
// deviation; instance normalization takes the planes of an [N, C, L] or [N, C, H, W]
// tensor, times Scale plus the optional Bias of the plane's channel. Row sizes are push
// constants: handles with the same operands present and work-group size share a
// pipeline.
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// Row length and row count for an axis code (1 x, 2 y, 4 z, 8 w); 0 and 0 for any
// other code.
struct LayerNormRows {
    uint32_t length, count;
};
LayerNormRows layerNormRowsOf(const DimXYZW& shape, uint32_t axisCode);

// Work-group size for rows of `length` and whether the work-group sum uses subgroup
// arithmetic (never on Adreno; only when the device reports it, after the test mask).
struct LayerNormWorkGroup {
    uint32_t size;
    bool subgroups;
};
LayerNormWorkGroup layerNormWorkGroupOf(int32_t gpuFamily, uint32_t subgroupSize,
                                        uint32_t subgroupOps, uint32_t maxWidth, uint32_t length);

// A known axis code, a non-empty input within one storage buffer, Scale of one row.
template <typename T>
bool isVulkanLayerNormSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                                const DnnShapeDescriptor& input, const DnnShapeDescriptor& scale,
                                uint32_t axisCode);

template <typename T>
DnnHandleRef createVulkanLayerNormHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                         DnnMemoryRef mean, DnnMemoryRef invStdDev,
                                         DnnMemoryRef input, DnnMemoryRef scale, DnnMemoryRef bias,
                                         uint32_t axisCode, float epsilon);

// Ranks 3 and 4 within one storage buffer, Scale of one value per channel.
template <typename T>
bool isVulkanInstanceNormSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                                   const DnnShapeDescriptor& input, const DnnShapeDescriptor& scale,
                                   const DnnShapeDescriptor& bias);

// Another rank: NodraUnsupportedDnnLayer "Dimension of destination tensors should be 3
// or 4 but <rank> is input." (the layer then runs on the CPU).
template <typename T>
DnnHandleRef createVulkanInstanceNormHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                            DnnMemoryRef input, DnnMemoryRef scale,
                                            DnnMemoryRef bias, float epsilon);

}  // namespace nodra::dnn::vulkan
