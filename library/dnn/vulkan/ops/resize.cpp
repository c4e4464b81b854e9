// Resize (nearest and linear) on the Vulkan module: one dispatch of resize.comp over
// the output, reading the scale factors from the scales memory when it runs. The slot
// bodies of the Resize group. Nearest takes the rounding of Resize opset 10 and
// Upsample (no nearest_mode attribute), floor and ceil; round_prefer_floor and
// round_prefer_ceil stay on the CPU. Coordinate modes are half_pixel,
// pytorch_half_pixel, align_corners, asymmetric and tf_half_pixel_for_nn.
// The scales memory is either one factor per axis in the element type (a rank-1
// tensor of the graph) or, as a rank-2 n x 4 memory, the four bytes of each factor's
// float from the lowest (factors the layer computes, exact in the half module too).
#include <memory>
#include <string>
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

// The shader's macro of each code; null for a code it does not have.
const char* resizeNearestName(int32_t nearestMode) {
    switch (nearestMode) {
        case 0:
            return "NEAREST_SIMPLE";
        case 3:
            return "NEAREST_FLOOR";
        case 4:
            return "NEAREST_CEIL";
        default:
            return nullptr;
    }
}

const char* resizeCoordinateName(int32_t coordinateMode) {
    static const char* const names[] = {"HALF_PIXEL", "PYTORCH_HALF_PIXEL", "ALIGN_CORNERS",
                                        "ASYMMETRIC", "TF_HALF_PIXEL_FOR_NN"};
    return coordinateMode >= 0 && coordinateMode < 5 ? names[coordinateMode] : nullptr;
}

// Throws the reason a resize of these codes does not run here.
void checkResizeModes(int32_t mode, int32_t nearestMode, int32_t coordinateMode) {
    if (mode != 0 && mode != 1)
        throw NodraUnsupportedDnnLayer("Resize Layer", "Unsupported mode was passed.");
    if (mode == 0 && resizeNearestName(nearestMode) == nullptr)
        throw NodraUnsupportedDnnLayer("Resize Layer", "Unsupported nearest_mode was passed");
    if (resizeCoordinateName(coordinateMode) == nullptr)
        throw NodraUnsupportedDnnLayer("Resize Layer", "Unsupported transform_mode was passed.");
}

// Whether a scales memory of this shape holds each factor as four bytes.
bool holdsScaleBytes(const DimXYZW& s) { return s.rank == 2 && s.x == 4; }

// The number of factors a scales memory of this shape holds.
int32_t factorCount(const DimXYZW& s) { return holdsScaleBytes(s) ? s.y : s.count; }

}  // namespace

template <typename T>
bool VulkanModule<T>::isResizeSupported(const DnnShapeDescriptor* output,
                                        const DnnShapeDescriptor* input,
                                        const DnnShapeDescriptor* scale, int32_t mode,
                                        int32_t nearestMode, int32_t coordinateMode) {
    if (output == nullptr || input == nullptr || scale == nullptr) return false;
    try {
        checkResizeModes(mode, nearestMode, coordinateMode);
    } catch (const NodraUnsupportedDnnLayer&) {
        return false;
    }
    const DimXYZW& d = output->dims;
    if (d.count <= 0 || input->dims.count <= 0 || d.rank > 4 || input->dims.rank != d.rank ||
        factorCount(scale->dims) < 1 || factorCount(scale->dims) > 4)
        return false;
    return fitsStorageBufferRange({output, input, scale});
}

template <typename T>
DnnHandleRef VulkanModule<T>::createResizeHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                 DnnMemoryRef scale, int32_t mode,
                                                 int32_t nearestMode, int32_t coordinateMode) {
    checkResizeModes(mode, nearestMode, coordinateMode);
    const auto dst = lockVulkanMemory(output), src = lockVulkanMemory(input);
    const auto scales = lockVulkanMemory(scale);
    if (!dst || !src || !scales) throw NodraInternalLogicError("Memory is already destroyed.");
    const DimXYZW& d = dst->getShape();
    const DimXYZW& s = src->getShape();
    const bool bytes = holdsScaleBytes(scales->getShape());
    const int32_t factors = factorCount(scales->getShape());
    if (d.count <= 0 || s.count <= 0 || factors < 1)
        throw NodraUnsupportedDnnLayer("Resize Layer", "Vulkan. Empty operands.");
    const auto n = uint32_t(d.count);
    const DispatchSize size = linearDispatchOf(context_, n);
    const char* modeName = mode == 0 ? "RESIZE_NEAREST" : "RESIZE_LINEAR";
    const char* nearest = mode == 0 ? resizeNearestName(nearestMode) : "NEAREST_SIMPLE";
    std::vector<CachedPipeline> fresh;
    const auto pipeline =
        lookupTemplatePipeline(*this, "resize", shaders::resize,
                               {{"$MODE$", modeName},
                                {"$NEAREST$", nearest},
                                {"$COORDINATE$", resizeCoordinateName(coordinateMode)},
                                {"$SCALE_BYTES$", bytes ? "1" : "0"},
                                {"$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize)}},
                               3, 11, fresh);
    return recordDataMovementDispatch(
        *this, "resize", pipeline, fresh, {output, input, scale},
        {n, size.globalSize, uint32_t(d.x), uint32_t(d.y), uint32_t(d.z), uint32_t(d.w),
         uint32_t(s.x), uint32_t(s.y), uint32_t(s.z), uint32_t(s.w), uint32_t(factors)},
        size.groupCount);
}

#define NODRA_VK_RESIZE(T)                                                                        \
    template bool VulkanModule<T>::isResizeSupported(                                             \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, \
        int32_t, int32_t);                                                                        \
    template DnnHandleRef VulkanModule<T>::createResizeHandle(                                    \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t);
NODRA_VK_RESIZE(float)
NODRA_VK_RESIZE(unsigned short)
#undef NODRA_VK_RESIZE

}  // namespace nodra::dnn::vulkan
