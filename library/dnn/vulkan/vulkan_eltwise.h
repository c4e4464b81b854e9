// The element-wise operation group of the Vulkan module: dst = op(src0, src1, ...)
// with broadcasting, as one dispatch whose sizes and source strides are written into
// the shader text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// What one element-wise shader is made for. `sources` holds the dimensions of every
// source (index 0 unused when in place); `single` marks sources of one element.
struct EltwiseShaderSpec {
    int32_t operation = 0;
    uint32_t count = 0;
    bool inPlace = false;
    bool broadcast = false;
    DimXYZW dst{};
    std::vector<DimXYZW> sources;
    std::vector<bool> single;
    uint32_t n = 0;
    uint32_t workGroupSize = 1;
    uint32_t globalSize = 1;
};

// The complete shader text (type placeholders left in).
std::string eltwiseShaderText(const EltwiseShaderSpec& spec);

bool isVulkanEltwiseSupported(uint64_t storageBufferRange, uint32_t elementSize,
                              const DnnShapeDescriptor& output, uint32_t count,
                              const DnnShapeDescriptor* inputs, int32_t operation);

template <typename T>
DnnHandleRef createVulkanEltwiseHandle(VulkanModule<T>& module, DnnMemoryRef output, uint32_t count,
                                       const DnnMemoryRef* inputs, int32_t operation);

}  // namespace nodra::dnn::vulkan
