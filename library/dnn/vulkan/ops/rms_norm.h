// Root-mean-square normalization on the Vulkan module, Y = X / sqrt(mean(X^2 over the
// axes of a mask) + epsilon), and the generator of the work-group reduction code its
// cooperative shader uses. The axes are folded into at most four alternating groups of
// kept and reduced extents; when the innermost group is reduced one work group takes
// each kept position (rms_norm_cooperative.comp), otherwise one invocation does
// (rms_norm_per_output.comp). Shapes are decimal constants of the shader text.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// What the reduction generator reads of the device.
struct SubgroupReduceDevice {
    uint32_t subgroupSize;  // a power of two; 0 when unknown
    uint32_t operations;    // VK_SUBGROUP_FEATURE_* bits, after the test mask
    bool intel;             // reduces within half a subgroup
};

// The combining technique the operations allow: subgroup arithmetic, a butterfly of
// subgroup shuffles, a shared-memory tree synchronised within one subgroup, or one
// synchronised over the work group (also without the basic operations, which the
// others need). With arithmetic, the combinators 0 to 6 take one
// subgroup call and a template's own combinator the technique of the other bits.
enum class SubgroupReduceTechnique { Arithmetic, Shuffle, SubgroupTree, WorkGroupTree };
SubgroupReduceTechnique subgroupReduceTechniqueOf(uint32_t operations);

// Completes "$SUBGROUP_EXTENSION$", "$SUBGROUP_REDUCE$", "$SUBGROUP_SHARED$" and
// "$SUBGROUP_INVOCATION_ID$" in `text` and answers the work-group size the code needs:
// the smallest power of two not below `minimum`, at most the largest power of two
// within `maxSize`, and with basic subgroup operations (and a known subgroup size) at
// most one subgroup (half of one on Intel), so that the work group is one subgroup.
// Both sizes are at least 1. The template defines around the insertion point
// REDUCE_ACCUMULATOR (the float each invocation holds, which receives the result),
// REDUCE_COMBINATOR (0 add, 1 multiply, 2 min, 3 max, 4 and, 5 or, 6 xor of the bit
// patterns; 0x7fffffff: the template's own REDUCE_COMBINE(A, V)), optionally
// REDUCE_OUTPUT (a statement on the result) and REDUCE_BROADCAST (every invocation
// ends with the result). The shared array the tree techniques declare holds floats and
// is sized "$WORK_GROUP_SIZE$", which the caller replaces afterwards; each invocation
// starts its share of the data at the index "$SUBGROUP_INVOCATION_ID$" names.
uint32_t fillSubgroupReduce(std::string& text, const SubgroupReduceDevice& device, uint32_t maxSize,
                            uint32_t minimum);

// The folded view of a shape and axis mask (bit 0 x ... bit 3 w): per group, the kept
// extent (1 for a reduced group), the reduced extent (1 for a kept group) and the
// element distance between neighbouring positions (group 0: 1; unused groups 0).
struct RmsNormLayout {
    uint32_t dst[4], axis[4], stride[4];
};
RmsNormLayout rmsNormLayoutOf(const DimXYZW& shape, uint32_t mask);

// One work group per kept position when the innermost group is reduced, except on Mali
// devices and Intel devices after the first family.
bool rmsNormIsCooperative(int32_t gpuFamily, const RmsNormLayout& layout);

// Work-group and grid sizes in x, y, z: the cooperative variant's from the reduction
// generator's size over the reduced innermost extent, one group per kept position up to
// the group counts; the per-output variant's over the kept extents, within `maxWidth`.
struct RmsNormDispatch {
    uint32_t local[3], groups[3];
};
RmsNormDispatch rmsNormPerOutputDispatchOf(const RmsNormLayout& layout, uint32_t maxWidth,
                                           const uint32_t maxGroups[3]);

// NodraInternalLogicError for an expired operand; NodraUnsupportedDnnLayer for an empty
// input (the layer then computes it on the CPU).
template <typename T>
DnnHandleRef createVulkanRmsNormHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                       DnnMemoryRef input, uint32_t mask, float epsilon);

}  // namespace nodra::dnn::vulkan
