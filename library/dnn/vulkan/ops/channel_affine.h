// Per-channel affine operators on the Vulkan module: batch normalization
// (dst = (src - mean[c]) * factor[c] + bias[c]) and Scale (dst = src * scale[c] +
// bias[c]), in place when no input memory is given. The channel axis is named by a
// mask of the four-axis view: 1 x, 2 y, 4 z, 8 w.
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// Channel count and elements per channel step of `shape` for a channel mask; both 0
// for a mask other than 1, 2, 4 and 8.
struct ChannelGeometry {
    uint32_t channels;
    uint32_t step;
    bool wraps;  // false for the outermost axis: the quotient is the channel
};
ChannelGeometry channelGeometryOf(const DimXYZW& shape, int32_t mask);

// Whether the operator can run: a known mask, a non-empty output, an input of the
// output's size (or none), one parameter value per channel (mean absent for Scale,
// bias optional) and every operand within one storage buffer.
template <typename T>
bool isVulkanChannelAffineSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                                    const DnnShapeDescriptor* input, const DnnShapeDescriptor* mean,
                                    const DnnShapeDescriptor& factor,
                                    const DnnShapeDescriptor* bias, int32_t mask);

// `mean` empty: Scale. Memories are kept as output, input, [mean,] factor, bias.
template <typename T>
DnnHandleRef createVulkanChannelAffineHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                             DnnMemoryRef input, DnnMemoryRef mean,
                                             DnnMemoryRef factor, DnnMemoryRef bias, int32_t mask,
                                             bool withMean);

}  // namespace nodra::dnn::vulkan
