/*
 * Builds and records a single compute dispatch for root mean square normalization over the axes of
 * a mask. The shape is first folded into alternating groups of kept and reduced axes, and that
 * layout together with the GPU family selects one of two shader templates. In the cooperative
 * template the invocations of a work group merge partial results, with merging code generated here
 * from the subgroup operations the device supports; the per-output template spreads its
 * invocations over the kept extents. Shapes and sizes are written into the shader text, which also
 * serves as the pipeline cache key, while epsilon travels as a push constant.
 */
#include "dnn/vulkan/ops/rms_norm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

constexpr uint32_t kBasic = VK_SUBGROUP_FEATURE_BASIC_BIT;
constexpr uint32_t kArithmetic = VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
constexpr uint32_t kShuffle = VK_SUBGROUP_FEATURE_SHUFFLE_BIT;

// Comparing with n / 2 keeps p from passing n or overflowing: both 100 and 64 give 64. Zero gives
// 1.
uint32_t largestPowerOfTwoWithin(uint32_t n) {
    uint32_t p = 1;
    while (p <= n / 2) p *= 2;
    return p;
}

// Placed where the accumulator is complete. After subgroup arithmetic or shuffles every invocation
// runs REDUCE_OUTPUT, after a tree only invocation 0 does, so a template must not count on either.
const char* const kOutputBlock = "#ifdef REDUCE_OUTPUT\n    REDUCE_OUTPUT\n#endif\n";

// REDUCE_COMBINE for the built-in combinators; bitwise ones on the float's bits.
const char* const kCombineDefinitions =
    "#if REDUCE_COMBINATOR == 0\n#define REDUCE_COMBINE(A, V) A += V\n"
    "#elif REDUCE_COMBINATOR == 1\n#define REDUCE_COMBINE(A, V) A *= V\n"
    "#elif REDUCE_COMBINATOR == 2\n#define REDUCE_COMBINE(A, V) A = min(A, V)\n"
    "#elif REDUCE_COMBINATOR == 3\n#define REDUCE_COMBINE(A, V) A = max(A, V)\n"
    "#elif REDUCE_COMBINATOR == 4\n#define REDUCE_COMBINE(A, V) "
    "A = uintBitsToFloat(floatBitsToUint(A) & floatBitsToUint(V))\n"
    "#elif REDUCE_COMBINATOR == 5\n#define REDUCE_COMBINE(A, V) "
    "A = uintBitsToFloat(floatBitsToUint(A) | floatBitsToUint(V))\n"
    "#elif REDUCE_COMBINATOR == 6\n#define REDUCE_COMBINE(A, V) "
    "A = uintBitsToFloat(floatBitsToUint(A) ^ floatBitsToUint(V))\n"
    "#endif\n";

// One subgroup call for the built-in combinators (bitwise ones on the float's bits).
const char* const kArithmeticHead =
    "#if REDUCE_COMBINATOR != 0x7fffffff\n"
    "#if REDUCE_COMBINATOR == 0\n    REDUCE_ACCUMULATOR = subgroupAdd(REDUCE_ACCUMULATOR);\n"
    "#elif REDUCE_COMBINATOR == 1\n    REDUCE_ACCUMULATOR = subgroupMul(REDUCE_ACCUMULATOR);\n"
    "#elif REDUCE_COMBINATOR == 2\n    REDUCE_ACCUMULATOR = subgroupMin(REDUCE_ACCUMULATOR);\n"
    "#elif REDUCE_COMBINATOR == 3\n    REDUCE_ACCUMULATOR = subgroupMax(REDUCE_ACCUMULATOR);\n"
    "#elif REDUCE_COMBINATOR == 4\n    REDUCE_ACCUMULATOR = "
    "uintBitsToFloat(subgroupAnd(floatBitsToUint(REDUCE_ACCUMULATOR)));\n"
    "#elif REDUCE_COMBINATOR == 5\n    REDUCE_ACCUMULATOR = "
    "uintBitsToFloat(subgroupOr(floatBitsToUint(REDUCE_ACCUMULATOR)));\n"
    "#elif REDUCE_COMBINATOR == 6\n    REDUCE_ACCUMULATOR = "
    "uintBitsToFloat(subgroupXor(floatBitsToUint(REDUCE_ACCUMULATOR)));\n"
    "#endif\n";

// The combining steps of a work group of `wg` (>= 2) invocations without subgroup
// arithmetic. The trees begin with a synchronisation too, so that a template may run
// the code in a loop: no invocation overwrites the array before all have read it.
std::string combiningSteps(SubgroupReduceTechnique technique, uint32_t wg) {
    std::string code;
    if (technique == SubgroupReduceTechnique::Shuffle) {
        // Each invocation exchanges with the partner whose id differs in one bit, so after the
        // last step all hold the full result. With wg = 4, invocation 1 combines with 3 (distance
        // 2), then with 0 (distance 1), which has already taken in 2.
        for (uint32_t d = wg / 2; d >= 1; d /= 2) {
            code +=
                "{\n    REDUCE_COMBINE(REDUCE_ACCUMULATOR, "
                "subgroupShuffleXor(REDUCE_ACCUMULATOR, " +
                std::to_string(d) + "u));\n";
            if (d == 1) code += kOutputBlock;
            code += "}\n";
        }
        return code;
    }
    // The subgroup barrier and subgroup id suffice only while the whole work group lies in one
    // subgroup, which fillSubgroupReduce ensures by limiting wg; otherwise shared memory needs the
    // work-group barrier.
    const bool inSubgroup = technique == SubgroupReduceTechnique::SubgroupTree;
    const std::string sync =
        inSubgroup ? "    subgroupBarrier();\n" : "    barrier();\n    memoryBarrierShared();\n";
    const std::string index = inSubgroup ? "gl_SubgroupInvocationID" : "gl_LocalInvocationID.x";
    code += "{\n" + sync + "    s[" + index + "] = REDUCE_ACCUMULATOR;\n}\n";
    // Halves the active invocations each round: with wg = 8, ids 0 to 3 take in 4 to 7, then 0 and
    // 1 take in 2 and 3. wg must be a power of two: with 6 the distances would be 3 and 1, and
    // s[2] would be lost. For wg = 2 the loop does not run.
    for (uint32_t d = wg / 2; d >= 2; d /= 2) {
        const std::string step = std::to_string(d) + "u";
        code += "{\n" + sync + "    if (" + index + " < " + step +
                ") {\n        REDUCE_COMBINE(REDUCE_ACCUMULATOR, s[" + index + " + " + step +
                "]);\n        s[" + index + "] = REDUCE_ACCUMULATOR;\n    }\n}\n";
    }
    // Distance 1 stands apart because only invocation 0 holds the result and may output it. The
    // second synchronisation makes its write to s[0] visible before the others read it back under
    // REDUCE_BROADCAST.
    code += "{\n" + sync + "    if (" + index +
            " == 0u) {\n        REDUCE_COMBINE(REDUCE_ACCUMULATOR, s[1]);\n" + kOutputBlock +
            "#ifdef REDUCE_BROADCAST\n        s[0] = REDUCE_ACCUMULATOR;\n#endif\n    }\n" + sync +
            "#ifdef REDUCE_BROADCAST\n    REDUCE_ACCUMULATOR = s[0];\n#endif\n}\n";
    return code;
}

}  // namespace

// Prefers the fewest steps: one arithmetic call, then shuffles without shared memory, then a tree.
// Without the basic bit the other bits are ignored, since subgroup ids and barriers depend on it.
SubgroupReduceTechnique subgroupReduceTechniqueOf(uint32_t operations) {
    if ((operations & kBasic) == 0) return SubgroupReduceTechnique::WorkGroupTree;
    if ((operations & kArithmetic) != 0) return SubgroupReduceTechnique::Arithmetic;
    if ((operations & kShuffle) != 0) return SubgroupReduceTechnique::Shuffle;
    return SubgroupReduceTechnique::SubgroupTree;
}

uint32_t fillSubgroupReduce(std::string& text, const SubgroupReduceDevice& device, uint32_t maxSize,
                            uint32_t minimum) {
    // Arithmetic and shuffles only with the basic operations and a known subgroup size,
    // which keep the work group within one subgroup.
    const uint32_t ops =
        (device.operations & kBasic) != 0 && device.subgroupSize > 0 ? device.operations : 0;
    const bool basic = (ops & kBasic) != 0, arithmetic = (ops & kArithmetic) != 0;
    const bool shuffle = (ops & kShuffle) != 0;
    std::string extensions;
    if (basic) extensions += "#extension GL_KHR_shader_subgroup_basic : enable\n";
    if (arithmetic) extensions += "#extension GL_KHR_shader_subgroup_arithmetic : enable\n";
    if (shuffle) extensions += "#extension GL_KHR_shader_subgroup_shuffle : enable\n";

    // Picks the smallest power of two that reaches `minimum`, or the largest the device allows: a
    // limit of 1024 and a minimum of 48 give 64. With subgroups the result may then drop below the
    // minimum, for example to 32 for a subgroup size of 32, or 16 on Intel.
    uint32_t wg = largestPowerOfTwoWithin(std::max(maxSize, 1u));
    while (wg / 2 >= std::max(minimum, 1u)) wg /= 2;
    // The work group within one subgroup: the steps below need no work-group barrier.
    if (wg > 1 && basic)
        wg = std::min(wg,
                      std::max(device.intel ? device.subgroupSize / 2 : device.subgroupSize, 1u));
    std::string code;
    // A lone invocation already holds the whole result, so there is nothing to combine and only
    // the output step remains.
    if (wg == 1) {
        code = std::string("{\n") + kOutputBlock + "}\n";
    } else if (arithmetic) {
        // The steps under "#else" serve only a template's own combinator.
        code = std::string(kArithmeticHead) + kOutputBlock + "#else\n" +
               combiningSteps(subgroupReduceTechniqueOf(ops & ~kArithmetic), wg) + "#endif\n";
    } else {
        // The built-in combinators need a REDUCE_COMBINE macro here, as no single subgroup call
        // does the work. It is undefined afterwards so that the code can appear again in the same
        // shader; a template's own macro is left alone.
        code = std::string(kCombineDefinitions) +
               combiningSteps(subgroupReduceTechniqueOf(ops), wg) +
               "#if REDUCE_COMBINATOR != 0x7fffffff\n#undef REDUCE_COMBINE\n#endif\n";
    }
    replaceAll(text, "$SUBGROUP_EXTENSION$", extensions);
    replaceAll(text, "$SUBGROUP_REDUCE$", code);
    // Shuffles are the only fallback that does without the array; with arithmetic alone, the steps
    // for a template's own combinator still use it. The inserted text carries $WORK_GROUP_SIZE$,
    // so the caller must replace that placeholder after this call.
    replaceAll(text, "$SUBGROUP_SHARED$", shuffle ? "" : "shared float s[$WORK_GROUP_SIZE$];");
    // Must be the same id that combiningSteps uses as its array index.
    replaceAll(text, "$SUBGROUP_INVOCATION_ID$",
               basic ? "gl_SubgroupInvocationID" : "gl_LocalInvocationID.x");
    return wg;
}

// Folds the four axes into at most four groups, each purely kept or purely reduced, with the
// element stride of each. For x, y, z, w = 8, 4, 3, 2 and mask 3, dst is {1, 6, 1, 1}, axis {32,
// 1, 1, 1} and stride {1, 32, 0, 0}; with mask 2 they are {8, 1, 6, 1}, {1, 4, 1, 1} and {1, 8,
// 32, 0}.
RmsNormLayout rmsNormLayoutOf(const DimXYZW& shape, uint32_t mask) {
    const uint32_t extents[4] = {uint32_t(shape.x), uint32_t(shape.y), uint32_t(shape.z),
                                 uint32_t(shape.w)};
    RmsNormLayout l{};
    const auto kept = [&](int d) { return (mask >> d & 1u) != 0 ? 1u : extents[d]; };
    const auto reduced = [&](int d) { return (mask >> d & 1u) != 0 ? extents[d] : 1u; };
    int g = 0;
    l.dst[0] = kept(0), l.axis[0] = reduced(0), l.stride[0] = 1;
    for (int d = 1; d < 4; ++d) {
        // A product of 1 on either side means the group stays of one kind, so neighbours merge
        // without changing the element order. Axes of extent 1 merge into any group.
        if (l.dst[g] * kept(d) == 1 || l.axis[g] * reduced(d) == 1) {
            l.dst[g] *= kept(d);
            l.axis[g] *= reduced(d);
        } else {
            // A new group starts after all elements spanned by the groups below it.
            l.stride[g + 1] = l.stride[g] * l.dst[g] * l.axis[g];
            ++g;
            l.dst[g] = kept(d), l.axis[g] = reduced(d);
        }
    }
    for (int rest = g + 1; rest < 4; ++rest) l.dst[rest] = 1, l.axis[rest] = 1, l.stride[rest] = 0;
    return l;
}

// A reduced first group means that the elements of one reduction lie next to each other, at stride
// 1. It also implies dst[0] == 1, which the cooperative dispatch relies on when it leaves that
// extent out.
bool rmsNormIsCooperative(int32_t gpuFamily, const RmsNormLayout& layout) {
    if (isMaliGpu(gpuFamily) || (isIntelGpu(gpuFamily) && gpuFamily != 0x100001)) return false;
    return layout.axis[0] > 1;
}

// Hands out the invocation budget from the first extent on, so the product of the local sizes
// stays within maxWidth. Extents 100 and 20 with a width of 64 give local sizes 64 and 1 and 2 x
// 20 groups. dst[3] takes no part and reaches the shader only through the text.
RmsNormDispatch rmsNormPerOutputDispatchOf(const RmsNormLayout& layout, uint32_t maxWidth,
                                           const uint32_t maxGroups[3]) {
    RmsNormDispatch d{};
    uint32_t room = std::max(maxWidth, 1u);
    for (int a = 0; a < 3; ++a) {
        d.local[a] = std::max(std::min(layout.dst[a], room), 1u);
        // Cannot reach zero, since the local size is at most the room left.
        room /= d.local[a];
        const uint32_t wanted = (layout.dst[a] + d.local[a] - 1) / d.local[a];
        // The count may be cut below what the outputs need; the shader text receives the cut value
        // as its global size.
        d.groups[a] = std::min(wanted, maxGroups[a]);
    }
    return d;
}

namespace {

// The shape placeholders both variants share.
void fillLayout(std::string& text, const RmsNormLayout& l) {
    static const char* const kAxes = "XYZW";
    for (int g = 0; g < 4; ++g) {
        const std::string axis(1, kAxes[g]);
        replaceAll(text, "$DST_SHAPE_" + axis + "$", std::to_string(l.dst[g]));
        replaceAll(text, "$AXIS_SHAPE_" + axis + "$", std::to_string(l.axis[g]));
        // The first group has no stride placeholder because its stride is 1.
        if (g > 0) replaceAll(text, "$DATA_STRIDE_" + axis + "$", std::to_string(l.stride[g]));
    }
}

}  // namespace

template <typename T>
DnnHandleRef createVulkanRmsNormHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                       DnnMemoryRef input, uint32_t mask, float epsilon) {
    VulkanContext& context = module.context();
    const auto y = VulkanModule<T>::lockVulkanMemory(output);
    const auto x = VulkanModule<T>::lockVulkanMemory(input);
    if (!y || !x) throw NodraInternalLogicError("Memory is already destroyed.");
    const DimXYZW& shape = x->getShape();
    // Every extent is checked besides the count, because the layout casts them to unsigned and a
    // negative one would turn into a huge size.
    if (shape.count <= 0 || shape.x <= 0 || shape.y <= 0 || shape.z <= 0 || shape.w <= 0)
        throw NodraUnsupportedDnnLayer("RootMeanSquareNormalization", "The input is empty.");
    const RmsNormLayout layout = rmsNormLayoutOf(shape, mask & 15u);
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const uint32_t cap = isMaliGpu(context.gpuFamily)
                             ? std::min(64u, limits.maxComputeWorkGroupSize[0])
                             : limits.maxComputeWorkGroupSize[0];
    const uint32_t* counts = limits.maxComputeWorkGroupCount;
    const bool cooperative = rmsNormIsCooperative(context.gpuFamily, layout);
    std::string text;
    RmsNormDispatch dispatch{};
    if (cooperative) {
        text = shaders::rms_norm_cooperative;
        const SubgroupReduceDevice device{
            context.subgroupProperties.subgroupSize,
            context.subgroupProperties.supportedOperations & context.subgroupFeatureMask,
            isIntelGpu(context.gpuFamily)};
        // Asks for enough invocations to cover the first reduced group, if the limits permit.
        const uint32_t wg = fillSubgroupReduce(text, device, cap, layout.axis[0]);
        // One work group per output along each of the three remaining kept extents, clamped to the
        // device's counts.
        dispatch = {{wg, 1, 1},
                    {std::min(layout.dst[1], counts[0]), std::min(layout.dst[2], counts[1]),
                     std::min(layout.dst[3], counts[2])}};
        replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(wg));
    } else {
        text = shaders::rms_norm_per_output;
        dispatch = rmsNormPerOutputDispatchOf(layout, cap, counts);
        replaceAll(text, "$WORK_GROUP_SIZE_X$", std::to_string(dispatch.local[0]));
        replaceAll(text, "$WORK_GROUP_SIZE_Y$", std::to_string(dispatch.local[1]));
        replaceAll(text, "$WORK_GROUP_SIZE_Z$", std::to_string(dispatch.local[2]));
    }
    replaceAll(text, "$GLOBAL_SIZE_X$", std::to_string(dispatch.groups[0]));
    replaceAll(text, "$GLOBAL_SIZE_Y$", std::to_string(dispatch.groups[1]));
    replaceAll(text, "$GLOBAL_SIZE_Z$", std::to_string(dispatch.groups[2]));
    fillLayout(text, layout);
    // The completed text names every value put into the template.
    const std::string key = "RootMeanSquareNormalization " + text;
    std::vector<CachedPipeline> fresh;
    const auto pipeline = lookupPipeline(
        module, key, [&]() { return text; }, 2, 4, fresh);
    const auto handle = std::make_shared<MultiDispatchHandle<T>>(&context);
    const VkDescriptorSet set = handle->addPart(pipeline, 2).descriptorSet;
    // Begun before the buffers are fetched, since bufferForRead takes the command buffer.
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const BufferBinding written{y->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage), 0,
                                uint64_t(y->elementCount()) * sizeof(T)};
    const BufferBinding read{
        x->bufferForRead(handle->commandBuffer, VK_ACCESS_SHADER_READ_BIT, stage, false), 0,
        uint64_t(x->elementCount()) * sizeof(T)};
    // Push constants are passed as 32-bit words, so the float's bits are copied unchanged, for the
    // half type too. As epsilon is not in the key, handles differing only in it share a pipeline.
    uint32_t epsilonBits = 0;
    std::memcpy(&epsilonBits, &epsilon, sizeof(epsilon));
    recordCachedDispatch(context, handle->commandBuffer, *pipeline, set, {written, read},
                         {epsilonBits}, dispatch.groups[0], dispatch.groups[1], dispatch.groups[2]);
    return finishMultiDispatchHandle(module, handle, fresh, {output, input}, y);
}

// The template body is defined here, so these two element types are the ones other sources can
// link against.
template DnnHandleRef createVulkanRmsNormHandle<float>(VulkanModule<float>&, DnnMemoryRef,
                                                       DnnMemoryRef, uint32_t, float);
template DnnHandleRef createVulkanRmsNormHandle<unsigned short>(VulkanModule<unsigned short>&,
                                                                DnnMemoryRef, DnnMemoryRef,
                                                                uint32_t, float);

}  // namespace nodra::dnn::vulkan
