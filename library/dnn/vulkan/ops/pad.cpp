// Pad (constant, reflect, edge; negative pads crop) on the Vulkan module: one dispatch
// of pad.comp over the destination, which reads the begin pads from the pads memory
// when it runs. The slot bodies of the Pad group. The half module holds pads as half
// values, exact to 2048: it keeps tensors with a longer axis on the CPU.
#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/ops/data_movement.h"
#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

// Doubles as the mode check: a null result makes the support query answer false and makes creation
// throw. A name it does return is pasted into the shader text.
const char* padModeName(int32_t mode) {
    switch (mode) {
        case 0:
            return "PAD_CONSTANT";
        case 1:
            return "PAD_REFLECT";
        case 2:
            return "PAD_EDGE";
        default:
            return nullptr;
    }
}

// Feeds the half-precision limit only, where an axis of 2048 still passes and one of 2049 does
// not.
int32_t longestAxis(const DimXYZW& d) { return std::max({d.x, d.y, d.z, d.w}); }

}  // namespace

// Works on descriptors alone, so it can answer before any device memory exists. A null descriptor
// gives false, not an error.
template <typename T>
bool VulkanModule<T>::isPadSupported(const DnnShapeDescriptor* output,
                                     const DnnShapeDescriptor* input,
                                     const DnnShapeDescriptor* pads,
                                     const DnnShapeDescriptor* value, int32_t mode) {
    if (output == nullptr || input == nullptr || pads == nullptr || value == nullptr) return false;
    // At most 8 pads means a begin and an end value for each of four axes. The fill value needs at
    // least one element, because it is bound as a buffer like the other operands.
    if (padModeName(mode) == nullptr || output->dims.count <= 0 || input->dims.count <= 0 ||
        value->dims.count <= 0 || input->dims.rank > 4 || pads->dims.count > 8)
        return false;
    // Every begin pad lies within the longer of the two extents of its axis.
    if (std::is_same<T, unsigned short>::value &&
        std::max(longestAxis(output->dims), longestAxis(input->dims)) > 2048)
        return false;
    return fitsStorageBufferRange({output, input, pads, value});
}

// Records the dispatch for live memories. Mode and operand counts are tested again here and throw,
// so a call that skipped the support query still stops before any pipeline is looked up.
template <typename T>
DnnHandleRef VulkanModule<T>::createPadHandle(DnnMemoryRef output, DnnMemoryRef input,
                                              DnnMemoryRef pads, DnnMemoryRef value, int32_t mode) {
    // The locked pointers keep all four memories alive while shapes and counts are read.
    const auto dst = lockVulkanMemory(output), src = lockVulkanMemory(input);
    const auto amounts = lockVulkanMemory(pads), fill = lockVulkanMemory(value);
    if (!dst || !src || !amounts || !fill)
        throw NodraInternalLogicError("Memory is already destroyed.");
    const char* name = padModeName(mode);
    const DimXYZW& d = dst->getShape();
    const DimXYZW& s = src->getShape();
    if (name == nullptr || d.count <= 0 || s.count <= 0 || fill->elementCount() <= 0)
        throw NodraUnsupportedDnnLayer("Pad", "Vulkan. Pad mode or operands not supported.");
    const auto n = uint32_t(d.count);
    // The work-group size becomes part of the shader text, while the global size travels as a push
    // constant.
    const DispatchSize size = linearDispatchOf(context_, n);
    std::vector<CachedPipeline> fresh;
    // The 4 and the 11 must match the lists passed below: four operands, and 1 + 1 + 4 + 4 + 1
    // constants. An operand or constant added there needs the number changed here too.
    const auto pipeline = lookupTemplatePipeline(
        *this, "pad", shaders::pad,
        {{"$MODE$", name}, {"$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize)}}, 4, 11,
        fresh);
    // The last constant is the number of begin pads, half of the pads memory: 6 values for three
    // padded axes give 3.
    return recordDataMovementDispatch(
        *this, "pad", pipeline, fresh, {output, input, pads, value},
        {n, size.globalSize, uint32_t(d.x), uint32_t(d.y), uint32_t(d.z), uint32_t(d.w),
         uint32_t(s.x), uint32_t(s.y), uint32_t(s.z), uint32_t(s.w),
         uint32_t(amounts->elementCount() / 2)},
        size.groupCount);
}

#define NODRA_VK_PAD(T)                                                                  \
    template bool VulkanModule<T>::isPadSupported(                                       \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, \
        const DnnShapeDescriptor*, int32_t);                                             \
    template DnnHandleRef VulkanModule<T>::createPadHandle(DnnMemoryRef, DnnMemoryRef,   \
                                                           DnnMemoryRef, DnnMemoryRef, int32_t);
// The template bodies live in this source file, so other units can link to these two element types
// only; unsigned short carries the half values.
NODRA_VK_PAD(float)
NODRA_VK_PAD(unsigned short)
#undef NODRA_VK_PAD

}  // namespace nodra::dnn::vulkan
