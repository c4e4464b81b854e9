/*
 * Normalizes rows of a tensor on Vulkan for two operators, layer and instance normalization, which
 * differ in how a row is cut from the shape and how Scale and Bias are indexed. The support checks
 * look at shapes alone. The create functions turn a shape into row length, row count and channel
 * count, and both pass these to recordRowNormalization. That function picks a work-group size,
 * numbers the bindings, looks up a pipeline by key and records one dispatch into a handle. Binding
 * numbers, key text and the order of the binding list depend on the same set of present operands
 * and have to change together.
 */
#include "dnn/vulkan/ops/layer_norm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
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
using util::exceptions::NodraUnsupportedDnnLayer;

// The axis code names the outermost axis that still belongs to a row, so the row length is the
// product of x up to that axis. With x=8, y=4, z=2, w=3 and code 2 the length is 32 and the count
// 192 / 32 = 6.
LayerNormRows layerNormRowsOf(const DimXYZW& d, uint32_t axisCode) {
    // The first factor is widened so that the whole product is computed in 64 bits; four int
    // dimensions could overflow 32.
    const uint64_t total = uint64_t(d.x) * d.y * d.z * d.w;
    uint64_t length = 0;
    switch (axisCode) {
        case 1:
            length = uint64_t(d.x);
            break;
        case 2:
            length = uint64_t(d.x) * d.y;
            break;
        case 4:
            length = uint64_t(d.x) * d.y * d.z;
            break;
        case 8:
            length = total;
            break;
        default:
            return {0, 0};
    }
    // An empty axis gives length 0, and the test keeps it from becoming a division by zero.
    // Callers treat length 0 as not supported, the same as an unknown code.
    return {uint32_t(length), length == 0 ? 0 : uint32_t(total / length)};
}

// A larger group sums a row with more invocations, yet it needs enough elements per invocation to
// pay off. With subgroups of 16, a row of 512 gets one subgroup of 16, and a row of 10 gets 10
// invocations. A row of 600 goes past 32 * 16, so it starts from (600 + 15) / 16 = 38 and is
// rounded down to 32.
LayerNormWorkGroup layerNormWorkGroupOf(int32_t gpuFamily, uint32_t subgroupSize,
                                        uint32_t subgroupOps, uint32_t maxWidth, uint32_t length) {
    // Both a known subgroup size and the arithmetic bit are required, since the size is used as a
    // divisor further down.
    const bool subgroups = !isAdrenoGpu(gpuFamily) && subgroupSize > 0 &&
                           (subgroupOps & VK_SUBGROUP_FEATURE_ARITHMETIC_BIT) != 0;
    // One subgroup for rows of up to 32 per invocation, else about 16 per invocation.
    if (subgroups && length <= 32 * subgroupSize) return {std::min(subgroupSize, length), true};
    // Mali stays at 64 invocations even where the device allows a wider group: a row of 4096 asks
    // for 256 and gets 64 there.
    const uint32_t cap = isMaliGpu(gpuFamily) ? std::min(64u, maxWidth) : maxWidth;
    uint32_t size = std::max(std::min((length + 15) / 16, cap), 1u);
    // Whole subgroups only: the partial sums are combined subgroup by subgroup.
    if (subgroups && size > subgroupSize) size = std::min(size, cap) / subgroupSize * subgroupSize;
    // When the cap is no larger than one subgroup, the size is left unrounded, because rounding
    // down could give 0.
    return {size, subgroups};
}

// Shape test for createVulkanLayerNormHandle, to be asked before any memory is bound. Bias, Mean
// and InvStdDev are not among its arguments, so a true result says nothing about their sizes.
template <typename T>
bool isVulkanLayerNormSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                                const DnnShapeDescriptor& input, const DnnShapeDescriptor& scale,
                                uint32_t axisCode) {
    if (output.absent != 0 || input.absent != 0 || scale.absent != 0) return false;
    const DimXYZW& d = input.dims;
    if (d.count <= 0 || d.x <= 0 || d.y <= 0 || d.z <= 0 || d.w <= 0) return false;
    const LayerNormRows rows = layerNormRowsOf(d, axisCode);
    // Scale is indexed by position in the row, so it needs at least rows.length values; more are
    // accepted. The count is clamped at 0 before widening, as a negative one would turn into a
    // huge unsigned number and pass.
    if (rows.length == 0 || uint64_t(std::max(scale.dims.count, 0)) < rows.length) return false;
    return !module.exceedsStorageBufferRange({uint32_t(output.dims.count), uint32_t(d.count)});
}

namespace {

// Rows of `rows.length` elements; Scale and Bias indexed by position, or with a channel
// count by the row's channel. The memory list is the operator's own order.
struct RowNormalization {
    // Also separates the pipelines of the two operators in the cache: the key has no field for
    // $SCALE_PER_ROW$, so two jobs with the same prefix must agree on whether channels is 0.
    const char* keyPrefix;
    LayerNormRows rows;
    uint32_t channels;  // 0: per position
    float epsilon;
};

// Records the single dispatch shared by both operators. Output, input and Scale must be alive;
// Bias, Mean and InvStdDev may be missing, and a missing one changes the shader text, the binding
// numbers and the pipeline key.
template <typename T>
DnnHandleRef recordRowNormalization(VulkanModule<T>& module, const RowNormalization& job,
                                    const DnnMemoryRef& output, const DnnMemoryRef& mean,
                                    const DnnMemoryRef& invStdDev, const DnnMemoryRef& input,
                                    const DnnMemoryRef& scale, const DnnMemoryRef& bias,
                                    const std::vector<DnnMemoryRef>& memories) {
    VulkanContext& context = module.context();
    // The locked pointers are held until the function returns, so the memories stay alive while
    // their buffers are being bound.
    const auto y = VulkanModule<T>::lockVulkanMemory(output);
    const auto x = VulkanModule<T>::lockVulkanMemory(input);
    const auto s = VulkanModule<T>::lockVulkanMemory(scale);
    if (!y || !x || !s) throw NodraInternalLogicError("Memory is already destroyed.");
    const auto b = VulkanModule<T>::lockVulkanMemory(bias);
    const auto m = VulkanModule<T>::lockVulkanMemory(mean);
    const auto r = VulkanModule<T>::lockVulkanMemory(invStdDev);
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    // The reported subgroup operations are masked with subgroupFeatureMask, so clearing a bit
    // there switches to the variant without subgroups.
    const LayerNormWorkGroup group = layerNormWorkGroupOf(
        context.gpuFamily, context.subgroupProperties.subgroupSize,
        context.subgroupProperties.supportedOperations & context.subgroupFeatureMask,
        limits.maxComputeWorkGroupSize[0], job.rows.length);
    // Optional operands take the bindings after Scale in the order Bias, Mean, InvStdDev.
    int32_t next = 3;
    // Numbers are handed out without gaps. With Mean and InvStdDev but no Bias, Bias gets -1, Mean
    // 3, InvStdDev 4, and bindingCount ends at 5.
    const int32_t biasBinding = b ? next++ : -1;
    const int32_t meanBinding = m ? next++ : -1;
    const int32_t invBinding = r ? next++ : -1;
    const auto bindingCount = uint32_t(next);
    // The key has to tell apart whatever the shader text varies on, or a cached pipeline of
    // another variant would be used. Subgroups, no Bias, both statistics and size 16 give
    // "LayerNormalization 101116,-1,3,4". Row length and count are left out because they travel as
    // push constants.
    const std::string key = std::string(job.keyPrefix) + (group.subgroups ? "1" : "0") +
                            (b ? "1" : "0") + (m ? "1" : "0") + (r ? "1" : "0") +
                            std::to_string(group.size) + "," + std::to_string(biasBinding) + "," +
                            std::to_string(meanBinding) + "," + std::to_string(invBinding);
    const auto text = [&]() {
        std::string shader = shaders::layer_norm;
        replaceAll(shader, "$WORK_GROUP_SIZE$", std::to_string(group.size));
        replaceAll(shader, "$HAS_BIAS$", b ? "1" : "0");
        replaceAll(shader, "$USE_SUBGROUP$", group.subgroups ? "1" : "0");
        replaceAll(shader, "$OUTPUT_MEAN$", m ? "1" : "0");
        replaceAll(shader, "$OUTPUT_INV_STD_DEV$", r ? "1" : "0");
        replaceAll(shader, "$BIAS_BINDING$", std::to_string(biasBinding));
        replaceAll(shader, "$MEAN_BINDING$", std::to_string(meanBinding));
        replaceAll(shader, "$INV_STD_DEV_BINDING$", std::to_string(invBinding));
        replaceAll(shader, "$SCALE_PER_ROW$", job.channels != 0 ? "1" : "0");
        return shader;
    };
    std::vector<CachedPipeline> fresh;
    // The 4 * 4 bytes are the four 32-bit push constants given to recordCachedDispatch below;
    // adding one there means raising this size too.
    const auto pipeline = lookupPipeline(module, key, text, bindingCount, 4 * 4, fresh);
    const auto handle = std::make_shared<MultiDispatchHandle<T>>(&context);
    const VkDescriptorSet set = handle->addPart(pipeline, bindingCount).descriptorSet;
    // The command buffer has to be begun before the bindings are built, since read passes it to
    // computeReadBinding.
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    const auto read = [&](const std::shared_ptr<VulkanMemory<T>>& memory) {
        return computeReadBinding(*memory, handle->commandBuffer);
    };
    const auto write = [](const std::shared_ptr<VulkanMemory<T>>& memory) {
        return computeWriteBinding(*memory);
    };
    // Positions in this list are the shader's binding numbers: output 0, input 1, Scale 2, then
    // the optional ones in the order in which next was counted up.
    std::vector<BufferBinding> bindings = {write(y), read(x), read(s)};
    if (b) bindings.push_back(read(b));
    if (m) bindings.push_back(write(m));
    if (r) bindings.push_back(write(r));
    uint32_t epsilonBits = 0;
    // Push constants are passed as 32-bit words, so the float's bits are copied unchanged; 1.0f
    // becomes 0x3F800000. A conversion to integer would turn a small epsilon into 0.
    std::memcpy(&epsilonBits, &job.epsilon, sizeof(job.epsilon));
    // One work group per row, up to the device's group limit. With 100000 rows and a limit of
    // 65535, 65535 groups are started and the shader still receives the full row count. Channels 0
    // is sent as 1; the per-position mode is told by $SCALE_PER_ROW$ instead.
    recordCachedDispatch(context, handle->commandBuffer, *pipeline, set, bindings,
                         {job.rows.count, job.rows.length, epsilonBits, std::max(job.channels, 1u)},
                         std::min(job.rows.count, limits.maxComputeWorkGroupCount[0]));
    return finishMultiDispatchHandle(module, handle, fresh, memories, y);
}

// Planes of a rank-3 [N, C, L] or rank-4 [N, C, H, W] view, and its channels.
struct InstancePlanes {
    LayerNormRows rows;
    // Rows run through the channels of one batch entry before the next entry starts, so with 3
    // channels row 4 lies in entry 1, channel 1.
    uint32_t channels;
};
// The view keeps the innermost axis in x, so the channel axis is y at rank 3 and z at rank 4. A
// rank-4 view with x=5, y=6, z=3, w=2 gives rows of 30, 6 rows and 3 channels. Any rank other than
// 3 is taken as 4, so callers check the rank first.
InstancePlanes instancePlanesOf(const DimXYZW& d) {
    if (d.rank == 3) return {{uint32_t(d.x), uint32_t(d.y) * uint32_t(d.z)}, uint32_t(d.y)};
    return {{uint32_t(d.x) * uint32_t(d.y), uint32_t(d.z) * uint32_t(d.w)}, uint32_t(d.z)};
}

}  // namespace

// Takes the rows from the input's shape and lets Scale and Bias be indexed by position, which
// channels 0 stands for.
template <typename T>
DnnHandleRef createVulkanLayerNormHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                         DnnMemoryRef mean, DnnMemoryRef invStdDev,
                                         DnnMemoryRef input, DnnMemoryRef scale, DnnMemoryRef bias,
                                         uint32_t axisCode, float epsilon) {
    const auto x = VulkanModule<T>::lockVulkanMemory(input);
    if (!x) throw NodraInternalLogicError("Memory is already destroyed.");
    const LayerNormRows rows = layerNormRowsOf(x->getShape(), axisCode);
    if (rows.length == 0)
        throw NodraInternalLogicError("Vulkan. Layer normalization axis or input not supported.");
    // The list holds the references of optional operands too, so positions in it stay the same
    // whether or not they are present.
    return recordRowNormalization(module, {"LayerNormalization ", rows, 0, epsilon}, output, mean,
                                  invStdDev, input, scale, bias,
                                  {output, mean, invStdDev, input, scale, bias});
}

// Shape test for createVulkanInstanceNormHandle. The rank is tested before instancePlanesOf is
// called, which relies on it.
template <typename T>
bool isVulkanInstanceNormSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                                   const DnnShapeDescriptor& input, const DnnShapeDescriptor& scale,
                                   const DnnShapeDescriptor& bias) {
    if (output.absent != 0 || input.absent != 0 || scale.absent != 0) return false;
    const DimXYZW& d = input.dims;
    if ((d.rank != 3 && d.rank != 4) || d.count <= 0 || d.x <= 0 || d.y <= 0 || d.z <= 0 ||
        d.w <= 0)
        return false;
    const InstancePlanes planes = instancePlanesOf(d);
    if (uint64_t(std::max(scale.dims.count, 0)) < planes.channels) return false;
    // Bias is optional, so its size counts only when it is present; then it needs one value per
    // channel, like Scale.
    if (bias.absent == 0 && uint64_t(std::max(bias.dims.count, 0)) < planes.channels) return false;
    return !module.exceedsStorageBufferRange({uint32_t(output.dims.count), uint32_t(d.count)});
}

// Takes the planes from the output's shape, not the input's.
template <typename T>
DnnHandleRef createVulkanInstanceNormHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                            DnnMemoryRef input, DnnMemoryRef scale,
                                            DnnMemoryRef bias, float epsilon) {
    const auto y = VulkanModule<T>::lockVulkanMemory(output);
    if (!y) throw NodraInternalLogicError("Memory is already destroyed.");
    const DimXYZW& d = y->getShape();
    if (d.rank != 3 && d.rank != 4)
        throw NodraUnsupportedDnnLayer("InstanceNormalization",
                                       "Dimension of destination tensors should be 3 or 4 but " +
                                           std::to_string(d.rank) + " is input.");
    const InstancePlanes planes = instancePlanesOf(d);
    // The two empty references take the places of Mean and InvStdDev, which this operator does not
    // produce. They are left out of the memory list, which keeps to this operator's four operands.
    return recordRowNormalization(
        module, {"InstanceNormalization ", planes.rows, planes.channels, epsilon}, output,
        DnnMemoryRef(), DnnMemoryRef(), input, scale, bias, {output, input, scale, bias});
}

// The templates are defined in this source file, so other translation units can link only to the
// element types instantiated here. A further type needs its own line below the macro.
#define NODRA_VK_LAYER_NORM(T)                                                                     \
    template bool isVulkanLayerNormSupported<T>(const VulkanModule<T>&, const DnnShapeDescriptor&, \
                                                const DnnShapeDescriptor&,                         \
                                                const DnnShapeDescriptor&, uint32_t);              \
    template DnnHandleRef createVulkanLayerNormHandle<T>(                                          \
        VulkanModule<T>&, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef,    \
        DnnMemoryRef, uint32_t, float);                                                            \
    template bool isVulkanInstanceNormSupported<T>(                                                \
        const VulkanModule<T>&, const DnnShapeDescriptor&, const DnnShapeDescriptor&,              \
        const DnnShapeDescriptor&, const DnnShapeDescriptor&);                                     \
    template DnnHandleRef createVulkanInstanceNormHandle<T>(                                       \
        VulkanModule<T>&, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, float);
NODRA_VK_LAYER_NORM(float)
NODRA_VK_LAYER_NORM(unsigned short)
#undef NODRA_VK_LAYER_NORM

}  // namespace nodra::dnn::vulkan
