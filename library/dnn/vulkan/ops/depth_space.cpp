/*
 * Checks and records depth-to-space and space-to-depth moves, each as a single compute dispatch
 * over the destination's elements. The support queries and the recording share isDepthSpaceMove,
 * so both apply the same shape rule. The queries work on shape descriptors, return false on a
 * mismatch and also test the storage buffer range, while recording works on locked memories and
 * throws. The two directions run the same code and are told apart by the mode string, from which
 * recordDepthSpace derives the side that holds the channel blocks.
 */
#include "dnn/vulkan/ops/depth_space.h"

#include <memory>
#include <string>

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

// One dispatch of depth_space.comp in `mode` (MODE_DCR, MODE_CRD, MODE_SPACE_TO_DEPTH).
template <typename T>
DnnHandleRef recordDepthSpace(VulkanModule<T>& module, const char* layer, const char* path,
                              const char* mode, DnnMemoryRef output, DnnMemoryRef input,
                              int32_t b) {
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    const auto src = VulkanModule<T>::lockVulkanMemory(input);
    if (!dst || !src) throw NodraInternalLogicError("Memory is already destroyed.");
    const DimXYZW& d = dst->getShape();
    const DimXYZW& s = src->getShape();
    // The direction follows from the mode text, so a new mode string that also moves space to
    // depth has to be added to this comparison.
    const bool toDepth = std::string(mode) == "MODE_SPACE_TO_DEPTH";
    if (!isDepthSpaceMove(d, s, b, toDepth))
        throw NodraUnsupportedDnnLayer(layer, "Vulkan. The block size does not fit the shapes.");
    VulkanContext& context = module.context();
    const auto n = uint32_t(dst->elementCount());
    const DispatchSize size = linearDispatchOf(context, n);
    std::vector<CachedPipeline> fresh;
    // Mode and work-group size are written into the shader, so each pair of them needs its own
    // pipeline. Shapes and block size travel as push constants and leave the pipeline reusable.
    const auto pipeline = lookupTemplatePipeline(
        module, "depth space", shaders::depth_space,
        {{"$MODE$", mode}, {"$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize)}}, 2, 9, fresh);
    // These nine words must stay in step with the 9 given to the lookup above. The w extents are
    // not pushed, since the shape check has already made them equal.
    return recordOneDispatch<T>(module, std::make_shared<DataMovementHandle<T>>(&context, path),
                                pipeline, fresh, std::move(output), std::move(input), n,
                                {n, size.globalSize, uint32_t(d.x), uint32_t(d.y), uint32_t(d.z),
                                 uint32_t(s.x), uint32_t(s.y), uint32_t(s.z), uint32_t(b)},
                                size.groupCount);
}

template <typename T>
bool depthSpaceFits(const VulkanModule<T>& module, const DnnShapeDescriptor* output,
                    const DnnShapeDescriptor* input, int32_t b, bool toDepth) {
    if (output == nullptr || input == nullptr || output->absent != 0 || input->absent != 0)
        return false;
    if (!isDepthSpaceMove(output->dims, input->dims, b, toDepth)) return false;
    // The shape check has to come first: it guarantees equal, positive counts before they are cast
    // to unsigned.
    return !module.exceedsStorageBufferRange(
        {uint32_t(output->dims.count), uint32_t(input->dims.count)});
}

}  // namespace

// With b = 2, a deep side of (3, 5, 8, 1) pairs with a flat side of (6, 10, 2, 1), both 120
// elements. A deep z of 6 is refused because 6 % 4 is 2. Requiring b >= 1 also keeps the modulo
// below from dividing by zero.
bool isDepthSpaceMove(const DimXYZW& output, const DimXYZW& input, int32_t b, bool toDepth) {
    if (b < 1 || output.rank != 4 || input.rank != 4 || input.count <= 0) return false;
    if (output.count != input.count || output.w != input.w) return false;
    // The side with the channel blocks and the spatial side.
    const DimXYZW& deep = toDepth ? output : input;
    const DimXYZW& flat = toDepth ? input : output;
    // Squared in 64 bits, because b = 46341 would already overflow int32_t.
    const int64_t bb = int64_t(b) * b;
    return deep.z % bb == 0 && flat.z == deep.z / bb && flat.x == int64_t(deep.x) * b &&
           flat.y == int64_t(deep.y) * b;
}

template <typename T>
bool VulkanModule<T>::isDepthToSpaceSupported(const DnnShapeDescriptor* output,
                                              const DnnShapeDescriptor* input, int32_t blocksize,
                                              int32_t dcr) {
    return (dcr == 0 || dcr == 1) && depthSpaceFits(*this, output, input, blocksize, false);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createDepthToSpaceHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                       int32_t blocksize, int32_t dcr) {
    // Any nonzero dcr selects the DCR order here, whereas the support query accepts only 0 and 1.
    return recordDepthSpace(
        *this, "DepthToSpace", dcr != 0 ? "depth to space dcr" : "depth to space crd",
        dcr != 0 ? "MODE_DCR" : "MODE_CRD", std::move(output), std::move(input), blocksize);
}

template <typename T>
bool VulkanModule<T>::isSpaceToDepthSupported(const DnnShapeDescriptor* output,
                                              const DnnShapeDescriptor* input, int32_t blocksize) {
    return depthSpaceFits(*this, output, input, blocksize, true);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createSpaceToDepthHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                       int32_t blocksize) {
    return recordDepthSpace(*this, "SpaceToDepth", "space to depth", "MODE_SPACE_TO_DEPTH",
                            std::move(output), std::move(input), blocksize);
}

// The method bodies live in this source file, so other translation units can link only against the
// element types instantiated here.
#define NODRA_VK_DEPTH_SPACE(T)                                                                 \
    template bool VulkanModule<T>::isDepthToSpaceSupported(                                     \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, int32_t);                \
    template DnnHandleRef VulkanModule<T>::createDepthToSpaceHandle(DnnMemoryRef, DnnMemoryRef, \
                                                                    int32_t, int32_t);          \
    template bool VulkanModule<T>::isSpaceToDepthSupported(const DnnShapeDescriptor*,           \
                                                           const DnnShapeDescriptor*, int32_t); \
    template DnnHandleRef VulkanModule<T>::createSpaceToDepthHandle(DnnMemoryRef, DnnMemoryRef, \
                                                                    int32_t);
NODRA_VK_DEPTH_SPACE(float)
NODRA_VK_DEPTH_SPACE(unsigned short)
#undef NODRA_VK_DEPTH_SPACE

}  // namespace nodra::dnn::vulkan
