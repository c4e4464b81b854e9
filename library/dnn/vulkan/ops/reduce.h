// ReduceMin, ReduceMax, ReduceMean, ReduceProd, ReduceSum, ReduceSumSquare, ReduceL1
// and ReduceL2 over any subset of the four axes of the x, y, z, w view on the Vulkan
// module: one dispatch of reduce.comp computes every output, recorded at creation.
// ArgMin and ArgMax along one axis run reduce_arg.comp, one dispatch per chunk.
// The work-group shape follows the memory layout (plan below); shapes and axes are
// push constants, so handles of one mode and work-group shape share a pipeline.
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// What the work-group plan reads of the device.
struct ReduceDevice {
    int32_t gpuFamily;
    uint32_t maxWidth;       // maxComputeWorkGroupSize[0] (and invocations)
    uint32_t subgroupSize;   // 0 when unknown
    uint32_t subgroupOps;    // supported subgroup operations, after the test mask
    uint32_t maxGroupCount;  // maxComputeWorkGroupCount[0]
};

// Whether the cross-lane combination uses subgroup operations: they need the
// arithmetic and the clustered bits; Mali and Intel devices after the first family
// reduce through shared memory.
bool reduceUsesSubgroups(const ReduceDevice& device);

// Sizes of one reduction: A reduced elements per output, N outputs, P the element
// distance along the first reduced axis; S lanes per output and U outputs per work
// group, G0 work groups wanted and G dispatched (the shader loops when G < G0), C the
// cluster size of the last subgroup step (1 without subgroups).
struct ReducePlan {
    uint32_t axisSize, outputs, innerStride;
    uint32_t lanes, rows, groupsWanted, groups, cluster;
    bool subgroups;
};
// mask: bit 0 x ... bit 3 w (0 to 15); `shape` non-empty.
ReducePlan planReduce(const DimXYZW& shape, uint32_t mask, const ReduceDevice& device);

// Modes 0 to 9 with a mask below 16 and non-empty operands; modes 0 to 7 with the input
// within one storage buffer.
template <typename T>
bool isVulkanReduceSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                             const DnnShapeDescriptor& input, int32_t mode, uint32_t mask);

template <typename T>
DnnHandleRef createVulkanReduceHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                      DnnMemoryRef input, int32_t mode, uint32_t mask);

// Sizes of an arg-reduce along the axis of `axisBit` (2 y, 4 z, 8 w, anything else x):
// D elements below the axis, L along it, O outer slices.
struct ArgReduceAxis {
    uint32_t inner, length, outer;
};
ArgReduceAxis argReduceAxisOf(const DimXYZW& shape, uint32_t axisBit);

// ArgMin (mode 8) or ArgMax (9), ties to the first position or with `selectLast` to the
// last. The output holds O x D indices, stored as values of the element type. A tensor
// past one storage-buffer window is split into chunks of whole slices, each bound as
// its own windows, all in one command buffer; NodraDnnError "currently not supported."
// when not even one slice fits into a window.
template <typename T>
DnnHandleRef createVulkanReduceArgHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                         DnnMemoryRef input, int32_t mode, uint32_t axisBit,
                                         bool selectLast);

// Whether a live handle was made by createVulkanReduceHandle (a test query: global
// pooling takes this route).
template <typename T>
bool isVulkanReduceHandle(const DnnHandleRef& handle);

}  // namespace nodra::dnn::vulkan
