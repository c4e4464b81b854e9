/*
 * Reduces a four-axis view over any set of its axes, or finds the index of an extreme along one
 * axis. Plain reductions are planned first by device-independent arithmetic on shape, mask and
 * device limits, then recorded as a single dispatch. Arg-reductions choose their own work group
 * and may need several dispatches in one command buffer, because an input larger than one buffer
 * binding is cut into chunks. Both kinds return the same handle class, by which they can be
 * recognised later.
 */
#include "dnn/vulkan/ops/reduce.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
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

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

namespace {

// The first mode number that is not a plain reduction: 8 and 9 are the arg-reductions, which the
// support query also accepts.
constexpr uint32_t kReduceModes = 8;  // ReduceMin (0) to ReduceL2 (7)
constexpr uint32_t kArithmeticClustered =
    VK_SUBGROUP_FEATURE_ARITHMETIC_BIT | VK_SUBGROUP_FEATURE_CLUSTERED_BIT;

// The largest power of two not above v (1 for v <= 1).
uint32_t powerOfTwoBelow(uint32_t v) {
    // Comparing with v / 2 avoids doubling past 32 bits for a large v. For v = 100, p stops at 64.
    uint32_t p = 1;
    while (p <= v / 2) p *= 2;
    return p;
}

// Index a matches bit a of an axis mask, with x, the innermost axis, first.
std::array<uint32_t, 4> axisExtents(const DimXYZW& d) {
    return {uint32_t(d.x), uint32_t(d.y), uint32_t(d.z), uint32_t(d.w)};
}

// The width is the smaller of two limits because the plain reduction puts all its invocations in
// the x dimension of the group. Subgroup operations count only if the context's feature mask keeps
// them.
ReduceDevice reduceDeviceOf(const VulkanContext& context) {
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    return {context.gpuFamily,
            std::min(limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupInvocations),
            context.subgroupProperties.subgroupSize,
            context.subgroupProperties.supportedOperations & context.subgroupFeatureMask,
            limits.maxComputeWorkGroupCount[0]};
}

// The handle of one reduction (a class of its own for isVulkanReduceHandle).
template <typename T>
class ReduceHandle : public MultiDispatchHandle<T> {
public:
    using MultiDispatchHandle<T>::MultiDispatchHandle;
};

}  // namespace

// The GPU family is tested before the reported abilities, so an excluded family gets the version
// without subgroups whatever it reports. A size of 0 is refused because planReduce divides by it.
bool reduceUsesSubgroups(const ReduceDevice& device) {
    if (isMaliGpu(device.gpuFamily)) return false;
    if (isIntelGpu(device.gpuFamily) && gpuGenerationOf(device.gpuFamily) >= 2) return false;
    return device.subgroupSize > 0 &&
           (device.subgroupOps & kArithmeticClustered) == kArithmeticClustered;
}

// A pure function of its arguments. The mask may only have bits 0 to 3, and the extents should be
// positive, so that there is at least one output.
ReducePlan planReduce(const DimXYZW& shape, uint32_t mask, const ReduceDevice& device) {
    const std::array<uint32_t, 4> ext = axisExtents(shape);
    ReducePlan plan{};
    plan.axisSize = 1;
    plan.outputs = 1;
    // Each extent multiplies one of the two products. Extents 8, 6, 10, 1 with mask 3 give an axis
    // size of 48 and 10 outputs.
    for (int a = 0; a < 4; ++a) (((mask >> a) & 1) ? plan.axisSize : plan.outputs) *= ext[a];
    plan.innerStride = plan.outputs;
    if (mask != 0) {
        plan.innerStride = 1;
        // The distance between neighbouring elements of one reduction: the product of the extents
        // below the lowest reduced axis. With extents 8, 6, 10, 1 and mask 4 it is 48. The loop
        // ends because the mask has a bit set.
        for (int a = 0; ((mask >> a) & 1) == 0; ++a) plan.innerStride *= ext[a];
    }
    plan.subgroups = reduceUsesSubgroups(device);
    const uint32_t q =
        isMaliGpu(device.gpuFamily) ? std::min(device.maxWidth, 64u) : device.maxWidth;
    // A quarter of the axis, and the number of 2048-element blocks in it, both rounded up: 5000
    // gives 1250 and 3.
    const uint32_t a = (plan.axisSize + 3) >> 2;
    const uint32_t b = (plan.axisSize + 2047) >> 11;
    uint32_t s = 1, u = 1;
    if (plan.innerStride < 64) {
        // The reduced elements of one output lie close together: wide rows.
        s = powerOfTwoBelow(std::min(a, q));
        // The rows take what the lanes leave free. An axis of 48 with q = 256 gives 8 lanes by 32
        // rows.
        u = powerOfTwoBelow(q / s);
    } else {
        // Neighbouring outputs lie side by side: at least 4 rows, more lanes for long axes
        // (one doubling per 2048 elements).
        u = 16;
        // A subgroup size of 32 starts with 4 lanes; the floor of 1 covers a size of 4, where 8 >>
        // 4 is 0. After the growth loop, an axis too short for its lanes trades them for rows
        // while outputs are plentiful: axis 8 with 1000 outputs goes from 4 by 16 to 2 by 32. Rows
        // are then halved until the group fits q.
        s = std::max((plan.subgroups ? 2 * device.subgroupSize : q) >> 4, 1u);
        // An axis of 100000 gives b = 49. With q = 256 and a start of 4 lanes by 16 rows, the
        // lanes grow to 16; the next doubling would need 512 invocations, so the rows drop to 8
        // and the plan ends at 32 by 8.
        while (2 * s <= b) {
            if (2 * s * u > q) {
                if (u == 4) break;
                u /= 2;
            }
            s *= 2;
        }
        while (a < s && 32 * u <= plan.outputs) s /= 2, u *= 2;
        while (s * u > q && u > 1) u /= 2;
    }
    plan.lanes = s;
    plan.rows = u;
    // Rounds up, so a last group may have rows without an output: 10 outputs in rows of 32 still
    // take one group.
    plan.groupsWanted = (plan.outputs - 1 + u) / u;
    plan.groups = std::min(plan.groupsWanted, device.maxGroupCount);
    plan.cluster = 1;
    // Divides the lanes by the subgroup size until the rest fits in one subgroup, as a cluster
    // must: 64 lanes with subgroups of 16 leave 4, and 32 lanes with subgroups of 32 stay 32.
    if (plan.subgroups) {
        plan.cluster = s;
        while (plan.cluster > device.subgroupSize) plan.cluster /= device.subgroupSize;
    }
    return plan;
}

template <typename T>
bool isVulkanReduceSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                             const DnnShapeDescriptor& input, int32_t mode, uint32_t mask) {
    // A mask above 15 would name an axis outside the four-axis view.
    if (mode < 0 || uint32_t(mode) >= kReduceModes + 2 || mask > 15) return false;
    if (output.absent != 0 || input.absent != 0) return false;
    const DimXYZW& s = input.dims;
    if (s.count <= 0 || output.dims.count <= 0 || s.x <= 0 || s.y <= 0 || s.z <= 0 || s.w <= 0)
        return false;
    // Arg-reduce splits a large input into chunks of whole slices.
    if (uint32_t(mode) >= kReduceModes) return true;
    return !module.exceedsStorageBufferRange({uint32_t(s.count)});
}

template <typename T>
DnnHandleRef createVulkanReduceHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                      DnnMemoryRef input, int32_t mode, uint32_t mask) {
    VulkanContext& context = module.context();
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    const auto src = VulkanModule<T>::lockVulkanMemory(input);
    if (!dst || !src) throw NodraInternalLogicError("Memory is already destroyed.");
    // Narrower than the support query: modes 8 and 9 belong to createVulkanReduceArgHandle and
    // throw here.
    if (mode < 0 || uint32_t(mode) >= kReduceModes || mask > 15 || src->elementCount() <= 0)
        throw NodraInternalLogicError("Vulkan. Reduce mode, axes or input not supported.");
    const DimXYZW& shape = src->getShape();
    const ReduceDevice device = reduceDeviceOf(context);
    const ReducePlan plan = planReduce(shape, mask, device);
    // Only the element count is compared, so the output may keep the reduced axes as ones or drop
    // them.
    if (uint64_t(dst->elementCount()) < plan.outputs)
        throw NodraInternalLogicError("Vulkan. Reduce output smaller than its outputs.");
    const bool loop = plan.groups < plan.groupsWanted;
    const bool useMax = mode == 0 && isAdrenoGpu(context.gpuFamily);
    // Holds the plan's numbers but not the shape, which goes into the push constants, so inputs of
    // different shapes with the same plan share a pipeline.
    const std::string key =
        "Reduce " + std::to_string(mode) + "," + std::to_string(plan.lanes) + "," +
        std::to_string(plan.rows) + "," +
        (plan.subgroups ? std::to_string(device.subgroupSize) + "," + std::to_string(plan.cluster)
                        : std::string("0")) +
        "," + (useMax ? "1" : "0") + (loop ? "1" : "0");
    const auto text = [&]() {
        std::string shader = shaders::reduce;
        replaceAll(shader, "$WORK_GROUP_SIZE$", std::to_string(plan.lanes * plan.rows));
        replaceAll(shader, "$USE_SUBGROUP$", plan.subgroups ? "1" : "0");
        // The leading dollar sign keeps this placeholder from matching inside the work-group and
        // subgroup ones, so the order of the replacements does not matter.
        replaceAll(shader, "$GROUP_SIZE$", std::to_string(plan.lanes));
        replaceAll(shader, "$GROUP_COUNT$", std::to_string(plan.rows));
        replaceAll(shader, "$SUBGROUP_SIZE$", std::to_string(std::max(device.subgroupSize, 1u)));
        replaceAll(shader, "$CLUSTER_SIZE$", std::to_string(plan.cluster));
        replaceAll(shader, "$NEED_DISPATCH_X_LOOP$", loop ? "1" : "0");
        replaceAll(shader, "$MODE$", std::to_string(mode));
        replaceAll(shader, "$USEMAX$", useMax ? "1" : "0");
        return shader;
    };
    // Push constants: n, A, G0, the bits of 1 / A, then per axis the divisor and extent
    // of the kept coordinates, those of the reduced ones, and the element stride.
    const std::array<uint32_t, 4> ext = axisExtents(shape);
    // 24 words are 96 bytes, within the 128 bytes that Vulkan guarantees. Slots left at 1 are
    // neutral: a divisor and an extent of 1 always yield coordinate 0.
    std::vector<uint32_t> constants(24, 1);
    constants[0] = plan.outputs;
    constants[1] = plan.axisSize;
    constants[2] = plan.groupsWanted;
    // Divided in double precision and rounded once, then copied bit by bit into the unsigned list.
    const float inverse = static_cast<float>(1.0 / double(plan.axisSize));
    std::memcpy(&constants[3], &inverse, sizeof(inverse));
    uint32_t keptDiv = 1, reducedDiv = 1, stride = 1;
    // Extents 8, 6, 10, 1 with mask 2 give kept divisors 1, 8, 80 for x, z, w and strides 1, 8,
    // 48, 480. Output 13 then has x = 13 % 8 = 5 and z = 13 / 8 = 1, so its elements start at 5 +
    // 48 = 53.
    for (int a = 0; a < 4; ++a) {
        const bool reduced = ((mask >> a) & 1) != 0;
        uint32_t& div = reduced ? reducedDiv : keptDiv;
        // Words 4 to 11 hold divisors and extents of kept axes, 12 to 19 those of reduced axes,
        // and 20 to 23 the strides.
        constants[4 + (reduced ? 8 : 0) + a] = div;
        constants[8 + (reduced ? 8 : 0) + a] = ext[a];
        constants[20 + a] = stride;
        div *= ext[a];
        stride *= ext[a];
    }
    std::vector<CachedPipeline> fresh;
    const auto pipeline =
        lookupPipeline(module, key, text, 2, uint32_t(constants.size() * 4), fresh);
    return recordOneDispatch<T>(module, std::make_shared<ReduceHandle<T>>(&context), pipeline,
                                fresh, std::move(output), std::move(input), plan.outputs, constants,
                                plan.groups);
}

// Splits the view around one axis: extents 8, 6, 10, 1 with bit 2 give inner 8, length 6 and outer
// 10. A value other than 2, 4 or 8 selects x.
ArgReduceAxis argReduceAxisOf(const DimXYZW& shape, uint32_t axisBit) {
    const std::array<uint32_t, 4> ext = axisExtents(shape);
    const int axis = axisBit == 2 ? 1 : axisBit == 4 ? 2 : axisBit == 8 ? 3 : 0;
    ArgReduceAxis sizes{1, ext[axis], 1};
    for (int a = 0; a < axis; ++a) sizes.inner *= ext[a];
    for (int a = axis + 1; a < 4; ++a) sizes.outer *= ext[a];
    return sizes;
}

template <typename T>
DnnHandleRef createVulkanReduceArgHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                         DnnMemoryRef input, int32_t mode, uint32_t axisBit,
                                         bool selectLast) {
    VulkanContext& context = module.context();
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    const auto src = VulkanModule<T>::lockVulkanMemory(input);
    if (!dst || !src) throw NodraInternalLogicError("Memory is already destroyed.");
    if ((mode != 8 && mode != 9) || src->elementCount() <= 0)
        throw NodraInternalLogicError("Vulkan. Arg-reduce mode or input not supported.");
    const ArgReduceAxis axis = argReduceAxisOf(src->getShape(), axisBit);
    // A slice is the contiguous run that holds the whole axis for all inner positions. Slices do
    // not depend on each other, so the input may be cut between them but not within one.
    const uint64_t slice = uint64_t(axis.inner) * axis.length;
    if (uint64_t(dst->elementCount()) < uint64_t(axis.outer) * axis.inner)
        throw NodraInternalLogicError("Vulkan. Arg-reduce output smaller than its outputs.");
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const uint64_t e = sizeof(T);
    const uint64_t window = context.storageWindowBytes();
    const uint64_t alignment = limits.minStorageBufferOffsetAlignment;
    // The offset alignment in elements: 64 bytes are 16 floats or 32 halves. The floor of 1 keeps
    // the remainders below defined.
    const uint64_t alignElements = std::max<uint64_t>(alignment / e, 1);
    // Pad bytes: a later chunk's window starts up to one alignment before its slices.
    const uint64_t pad = (slice * e) % alignment != 0 && axis.outer != 1 ? alignment - 1 : 0;
    // The comparison guards the unsigned subtraction. With a window of 2^27 bytes, an alignment of
    // 64 and slices of 50 floats, the pad is 63, 33554416 elements fit and a chunk takes 671088
    // slices.
    const uint64_t fit = window > pad ? (window - pad) / e : 0;
    if (fit < slice) throw NodraDnnError("currently not supported.");
    const uint64_t slicesPerChunk = fit / slice;
    // Work group: one output by a row of at least 32 invocations along the axis when
    // the axis is innermost, else neighbouring outputs by 32 / X invocations.
    uint32_t base =
        std::min(limits.maxComputeWorkGroupInvocations / 2, limits.maxComputeWorkGroupSize[0]);
    if (!isMaliGpu(context.gpuFamily) && context.subgroupProperties.subgroupSize != 0)
        base = context.subgroupProperties.subgroupSize;
    uint32_t x = 1, y = std::max(32u, powerOfTwoBelow(base));
    if (axis.inner > 1) {
        // Each choice makes 32 invocations: 32 by 1 for a short axis, otherwise 2 by 16, 4 by 8 or
        // 8 by 4 as more neighbouring outputs become available.
        x = axis.length < 32 ? 32 : axis.inner == 2 ? 2 : axis.inner <= 32 ? 4 : 8;
        y = axis.length < 32 ? 1 : 32 / x;
    }
    // Applied last, so that it also limits the choices above; rounding the limit down keeps y a
    // power of two.
    y = std::min(y, powerOfTwoBelow(limits.maxComputeWorkGroupSize[1]));
    const auto handle = std::make_shared<ReduceHandle<T>>(&context);
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    // Takes the command buffer, so it has to come after recording has begun and before the first
    // dispatch that reads the input.
    const VkBuffer in =
        src->bufferForRead(handle->commandBuffer, VK_ACCESS_SHADER_READ_BIT, stage, false);
    const VkBuffer out = dst->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage);
    const uint64_t inBytes = uint64_t(src->elementCount()) * e;
    const uint64_t outBytes = uint64_t(dst->elementCount()) * e;
    std::vector<CachedPipeline> fresh;
    // A chunk holds at least one slice, so the loop advances. With 10 slices and 4 per chunk it
    // records 4, 4 and 2. The chunks produce separate outputs and do not read each other's
    // results, so no barrier stands between them.
    for (uint64_t done = 0; done < axis.outer; done += slicesPerChunk) {
        const uint64_t o0 = done * axis.inner, i0 = done * slice;
        // Binding offsets must be multiples of the device alignment, so the start is rounded down
        // and the remainder goes to the shader. With 16 floats per alignment, element 100 gives an
        // offset of 96 * 4 = 384 bytes and an adjustment of 4.
        const uint64_t dstAdjust = o0 % alignElements, srcAdjust = i0 % alignElements;
        const uint64_t dstStart = (o0 - dstAdjust) * e, srcStart = (i0 - srcAdjust) * e;
        const auto n = uint32_t(std::min<uint64_t>(axis.outer - done, slicesPerChunk) * axis.inner);
        const uint32_t wanted = (n + x - 1) / x;
        const uint32_t groups = std::min(wanted, limits.maxComputeWorkGroupCount[0]);
        const bool loop = groups < wanted;
        // Built for each chunk, because a smaller last chunk may need no dispatch loop and then
        // uses another pipeline.
        const std::string key = "reduce_arg " + std::to_string(x) + "," + std::to_string(y) + "," +
                                (mode == 8 ? "0" : "1") + (selectLast ? "1" : "0") +
                                (loop ? ",1" : "");
        const auto text = [&]() {
            std::string shader = shaders::reduce_arg;
            replaceAll(shader, "$LOCAL_SIZE_X$", std::to_string(x));
            replaceAll(shader, "$LOCAL_SIZE_Y$", std::to_string(y));
            replaceAll(shader, "$NEED_DISPATCH_LOOP$", loop ? "1" : "0");
            replaceAll(shader, "$MODE$", mode == 8 ? "0" : "1");
            replaceAll(shader, "$SELECT_LAST_INDEX$", selectLast ? "1" : "0");
            return shader;
        };
        const auto pipeline = lookupPipeline(module, key, text, 2, 6 * 4, fresh);
        // Each chunk binds other offsets, so it needs a descriptor set of its own; rewriting one
        // set would disturb dispatches already recorded with it.
        const VkDescriptorSet set = handle->addPart(pipeline, 2).descriptorSet;
        // The ranges are cut at the end of the buffers, which matters for the last chunk, where
        // less than a full window remains.
        recordCachedDispatch(
            context, handle->commandBuffer, *pipeline, set,
            {{out, dstStart, std::min(window, outBytes - dstStart)},
             {in, srcStart, std::min(window, inBytes - srcStart)}},
            {n, uint32_t(srcAdjust), uint32_t(dstAdjust), axis.length, axis.inner, axis.outer},
            groups);
    }
    return finishMultiDispatchHandle<T>(module, handle, fresh, {output, input}, dst);
}

// A destroyed handle locks to null and gives false. T must be the element type of the module that
// made the handle, since the first cast is unchecked.
template <typename T>
bool isVulkanReduceHandle(const DnnHandleRef& handle) {
    return std::dynamic_pointer_cast<ReduceHandle<T>>(
               std::static_pointer_cast<Handle<T>>(handle.lock())) != nullptr;
}

#define NODRA_VK_REDUCE(T)                                                                      \
    template bool isVulkanReduceSupported<T>(const VulkanModule<T>&, const DnnShapeDescriptor&, \
                                             const DnnShapeDescriptor&, int32_t, uint32_t);     \
    template DnnHandleRef createVulkanReduceHandle<T>(VulkanModule<T>&, DnnMemoryRef,           \
                                                      DnnMemoryRef, int32_t, uint32_t);         \
    template bool isVulkanReduceHandle<T>(const DnnHandleRef&);                                 \
    template DnnHandleRef createVulkanReduceArgHandle<T>(VulkanModule<T>&, DnnMemoryRef,        \
                                                         DnnMemoryRef, int32_t, uint32_t, bool);
// Makes the templates above available to other units for floats and for halves stored as unsigned
// short.
NODRA_VK_REDUCE(float)
NODRA_VK_REDUCE(unsigned short)
#undef NODRA_VK_REDUCE

}  // namespace nodra::dnn::vulkan
