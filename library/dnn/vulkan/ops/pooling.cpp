/*
 * Turns a pooling request into one compute dispatch, or into a reduction when the window spans the
 * input. The support query judges descriptors, while creation works on locked memories, tests the
 * window again and throws on a bad one. What changes the shader text goes into the pipeline key
 * and what only changes numbers goes into the push constants; the two must stay in step with the
 * shader's placeholders and constant block.
 */
#include "dnn/vulkan/ops/pooling.h"

#include "dnn/vulkan/ops/reduce.h"

#include <string>
#include <utility>
#include <vector>

#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;

namespace {

// Planes of a view: everything outside its two innermost axes.
int64_t poolingPlanesOf(const DimXYZW& d) {
    // Non-positive extents give 0 instead of a division by zero. The product is taken in 64 bits;
    // 480 elements with x = 8 and y = 6 give 10 planes.
    return d.x > 0 && d.y > 0 ? d.count / (int64_t(d.x) * d.y) : 0;
}

// Shared by the query and by creation, so both accept the same windows. Strides must be positive
// and pads must not be negative, since they are later cast to unsigned constants.
bool poolingWindowValid(const PoolingWindow& w) {
    return (w.mode == 0 || w.mode == 1) && w.kernelH > 0 && w.kernelW > 0 && w.strideH > 0 &&
           w.strideW > 0 && w.padsH[0] >= 0 && w.padsH[1] >= 0 && w.padsW[0] >= 0 &&
           w.padsW[1] >= 0;
}

const char* const kPoolingShader = shaders::pooling;

// A window over the whole input without padding: the x extent of a one-dimensional
// (rank 3) input, x and y otherwise.
bool isGlobalPooling(const DimXYZW& s, const PoolingWindow& w) {
    // Without padding, the counting flag cannot change an average, and only one window position
    // fits, so neither the flag nor the strides need to reach the reduction.
    const bool wholeX = w.kernelW == s.x && w.padsW[0] == 0 && w.padsW[1] == 0;
    // In a rank 3 input the y axis is not pooled, so the window height is ignored.
    if (s.rank == 3) return wholeX;
    return wholeX && w.kernelH == s.y && w.padsH[0] == 0 && w.padsH[1] == 0;
}

}  // namespace

template <typename T>
bool isVulkanPoolingSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                              const DnnShapeDescriptor& input, const PoolingWindow& window) {
    if (!poolingWindowValid(window) || output.absent != 0 || input.absent != 0) return false;
    const DimXYZW& d = output.dims;
    const DimXYZW& s = input.dims;
    if (d.count <= 0 || s.count <= 0) return false;
    // The division in poolingPlanesOf truncates, so multiplying back rejects an output count that
    // is no whole number of planes. It also rejects a plane count of 0, because the count is
    // positive here.
    if (poolingPlanesOf(d) != poolingPlanesOf(s) || poolingPlanesOf(d) * d.x * d.y != d.count)
        return false;
    return !module.exceedsStorageBufferRange({uint32_t(d.count), uint32_t(s.count)});
}

template <typename T>
DnnHandleRef createVulkanPoolingHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                       DnnMemoryRef input, const PoolingWindow& window) {
    VulkanContext& context = module.context();
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    const auto src = VulkanModule<T>::lockVulkanMemory(input);
    if (!dst || !src) throw NodraInternalLogicError("Memory is already destroyed.");
    if (!poolingWindowValid(window) || dst->elementCount() <= 0 || src->elementCount() <= 0)
        throw NodraInternalLogicError("Vulkan. Pooling window or operands not supported.");
    // These references belong to the locked memories and stay valid after output and input are
    // moved away. For the reduction, mask 1 selects x and mask 3 selects x and y.
    const DimXYZW& d = dst->getShape();
    const DimXYZW& s = src->getShape();
    // Global pooling is a reduction: ReduceMax (1) or ReduceMean (2) over the window.
    if (isGlobalPooling(s, window))
        return createVulkanReduceHandle(module, std::move(output), std::move(input),
                                        window.mode == 0 ? 1 : 2, s.rank == 3 ? 1u : 3u);
    const auto n = uint32_t(dst->elementCount());
    // Work groups of at most 64 invocations; past the device's group count each
    // invocation loops over several outputs.
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    // The element count is at least 1 here, so the group is never empty. A small output shrinks
    // it: 10 outputs give one group of 10, and hence a pipeline of its own.
    const uint32_t workGroup = std::min({limits.maxComputeWorkGroupSize[0], 64u, n});
    // Rounds up without forming n + workGroup - 1, which could overflow 32 bits. With n = 1000 and
    // 64 per group this is 15 + 1 = 16 groups.
    const uint32_t needed = n / workGroup + (n % workGroup != 0);
    const uint32_t groups = std::min(needed, limits.maxComputeWorkGroupCount[0]);
    const bool loop = groups < needed;
    const char* mode = window.mode == 0 ? "OPMODE_MAX" : "OPMODE_AVG";
    // Has to name each value that the text below substitutes, or two handles could share a
    // pipeline built from the wrong shader. Maximum pooling in groups of 64 with both flags off
    // gives "Pooling OPMODE_MAX,64,00".
    const std::string key = std::string("Pooling ") + mode + "," + std::to_string(workGroup) + "," +
                            (window.countIncludePad ? "1" : "0") + (loop ? "1" : "0");
    // Passed as a callable, so the lookup decides whether the text is built at all.
    const auto text = [&]() {
        std::string shader = kPoolingShader;
        replaceAll(shader, "$WORK_GROUP_SIZE$", std::to_string(workGroup));
        replaceAll(shader, "$OP_MODE$", mode);
        replaceAll(shader, "$COUNT_INCLUDE_PAD$", window.countIncludePad ? "1" : "0");
        replaceAll(shader, "$NEED_DISPATCH_LOOP$", loop ? "1" : "0");
        return shader;
    };
    std::vector<CachedPipeline> fresh;
    // Two bindings, output and input, and 13 constants of 4 bytes each; the 13 must follow the
    // list below.
    const auto pipeline = lookupPipeline(module, key, text, 2, 13 * 4, fresh);
    // The order is positional: x comes before y, and both begin pads before both end pads, unlike
    // the window struct, which puts height first and keeps each axis's pads together.
    const std::vector<uint32_t> constants = {n,
                                             uint32_t(d.x),
                                             uint32_t(d.y),
                                             uint32_t(s.x),
                                             uint32_t(s.y),
                                             uint32_t(window.kernelW),
                                             uint32_t(window.kernelH),
                                             uint32_t(window.padsW[0]),
                                             uint32_t(window.padsH[0]),
                                             uint32_t(window.padsW[1]),
                                             uint32_t(window.padsH[1]),
                                             uint32_t(window.strideW),
                                             uint32_t(window.strideH)};
    return recordOneDispatch(module, std::make_shared<MultiDispatchHandle<T>>(&context), pipeline,
                             fresh, std::move(output), std::move(input), n, constants, groups);
}

template bool isVulkanPoolingSupported<float>(const VulkanModule<float>&, const DnnShapeDescriptor&,
                                              const DnnShapeDescriptor&, const PoolingWindow&);
template bool isVulkanPoolingSupported<unsigned short>(const VulkanModule<unsigned short>&,
                                                       const DnnShapeDescriptor&,
                                                       const DnnShapeDescriptor&,
                                                       const PoolingWindow&);
template DnnHandleRef createVulkanPoolingHandle<float>(VulkanModule<float>&, DnnMemoryRef,
                                                       DnnMemoryRef, const PoolingWindow&);
template DnnHandleRef createVulkanPoolingHandle<unsigned short>(VulkanModule<unsigned short>&,
                                                                DnnMemoryRef, DnnMemoryRef,
                                                                const PoolingWindow&);

}  // namespace nodra::dnn::vulkan
