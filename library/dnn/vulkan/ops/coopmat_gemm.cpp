/*
 * Multiplies batches of matrices with the device's cooperative matrices, from operands of two
 * bytes per element into a padded four-byte result. A product passes an acceptance test, becomes a
 * plan of tile sizes and padded shapes, and gets temporary buffers laid out for the context's
 * scratch memory. The plan turns into up to four dispatches: padded copies of the operands that
 * need one, the kernel, and a postprocess that writes the output with beta and C. The handle
 * records them at its first run and again when that recording is no longer current. Temporaries
 * must be reserved before they are bound, and bound before recording.
 */
#include "dnn/vulkan/ops/coopmat_gemm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/dispatch.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/pipeline.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

namespace {

// A step of 0 leaves x as it is; otherwise x goes up to the next multiple, so roundUp(100, 32) is
// 128 and roundUp(128, 32) stays 128.
uint64_t roundUp(uint64_t x, uint64_t m) { return m == 0 ? x : (x + m - 1) / m * m; }
// Unlike roundUp this divides by m unconditionally, so m must not be 0. ceilDiv(300, 128) is 3.
uint64_t ceilDiv(uint64_t x, uint64_t m) { return (x + m - 1) / m; }

// Null when the option disables the feature, when no entry was selected, or when the index lies
// outside the property list. The pointer refers into the context's own list and is valid as long
// as that list is not changed.
const VkCooperativeMatrixPropertiesKHR* selectedEntry(const VulkanContext& context) {
    if (context.options.test(OPTION_DISABLE_COOPMAT) || !context.cooperativeMatrixIndex ||
        *context.cooperativeMatrixIndex >= context.cooperativeMatrixProperties.size())
        return nullptr;
    return &context.cooperativeMatrixProperties[*context.cooperativeMatrixIndex];
}

// The shared-memory kernel works on tiles of 128 by 128, and this asks for matrix sides that are
// multiples of 8. It is only the first condition: the family rules decide further, and the plan
// also checks the subgroup size.
bool sharedMemoryCandidate(const VulkanContext& context, uint32_t lM, uint32_t lN) {
    return !context.options.test(OPTION_COOPMAT_DISABLE_SHMEM) && lM % 8 == 0 && lN % 8 == 0;
}

// The shared-memory rule of the AMD families (both the acceptance and the plan).
bool amdSharedMemoryRule(uint64_t m, uint64_t n, uint64_t k, uint32_t kTile, int transCase) {
    // Indexed by the transposition case: 0 for none, 1 for B alone, 2 for A alone, 3 for both. The
    // 0 for case 2 has no effect, because that case is refused before the table is read.
    static const uint64_t kMinTiles[4] = {2, 3, 0, 8};
    // With m = n = 256 there are 2 x 2 = 4 tiles, enough for cases 0 and 1 but not for case 3,
    // which needs 8. The depth is compared after padding, so with kTile 16 a k of 113 already
    // counts as 128.
    return transCase != 2 && ceilDiv(n, 128) * ceilDiv(m, 128) >= kMinTiles[transCase] &&
           roundUp(k, kTile) >= 128;
}

}  // namespace

bool isCooperativeMatrixGemmAccepted(const VulkanContext& context, const DimXYZW& output,
                                     const DimXYZW& a, const DimXYZW& b, bool transA, bool transB) {
    const VkCooperativeMatrixPropertiesKHR* entry = selectedEntry(context);
    // Vectors are turned down here, before any family rule, and OPTION_COOPMAT_DONT_REJECT does
    // not bring them back.
    if (a.x == 1 || a.y == 1 || b.x == 1 || b.y == 1 || entry == nullptr) return false;
    const uint64_t m = uint64_t(output.y), n = uint64_t(output.x);
    // K is taken from B here, while createCooperativeMatrixGemmHandle takes it from A. The two
    // agree when the shapes form a valid product.
    const uint64_t k = uint64_t(transB ? b.x : b.y);
    const uint32_t lM = entry->MSize, lN = entry->NSize, lK = entry->KSize;
    const uint32_t kTile = std::max(16u, lK);
    bool candidate = sharedMemoryCandidate(context, lM, lN);
    // Encodes the transpositions as the index of the rule tables: 0 none, 1 B, 2 A, 3 both. The
    // plan uses the same code.
    const int transCase = 2 * int(transA) + int(transB);
    bool accepted = false;
    const int32_t family = context.gpuFamily;
    if (isIntelGpu(family)) {
        candidate = false;
        // Both sides must reach 84, or 91 when B alone is transposed; a product with A alone
        // transposed is refused at any size.
        const uint64_t t = transCase == 1 ? 91 : 84;
        accepted = transCase != 2 && m >= t && n >= t;
    } else if (isNvidiaGpu(family)) {
        // The candidate flag stays set for this family, so the size test below reckons with 128
        // tiles even where the plan may later settle on the smaller ones.
        accepted = m >= 320 && n >= 320;
    } else if (isAmdGpu(family)) {
        static const uint64_t kTileRule[4] = {32, 32, 4, 32};
        // Two chances: the shared-memory rule with its 128 tiles first, then a count of 64 tiles
        // for the tile kernel. At m = n = 384 the second gives 6 x 6 = 36, which meets the 32 of
        // case 0. Clearing the flag makes the size test use the tile kernel's padding.
        if (!(candidate && amdSharedMemoryRule(m, n, k, kTile, transCase))) {
            candidate = false;
            accepted =
                ceilDiv(n, 64) * ceilDiv(m, 64) >= kTileRule[transCase] && roundUp(k, lK) >= 128;
        } else {
            accepted = true;
        }
        // These family codes are refused even where the tile rules passed.
        // OPTION_COOPMAT_DONT_REJECT still overrides this, as it does every family rule.
        if (family == 0x300010 || family == 0x300021 || family == 0x300022) accepted = false;
    } else {
        // A family without a rule of its own stays unaccepted, so it gets through only with
        // OPTION_COOPMAT_DONT_REJECT.
        candidate = false;
    }
    if (!accepted && !context.options.test(OPTION_COOPMAT_DONT_REJECT)) return false;
    // Padding steps for estimating the buffer sizes before a plan exists. With lM = lN = 8 both
    // steps are 32, so a 100 x 100 result counts as 128 x 128 elements, or 65536 bytes per matrix.
    uint64_t tm = 4 * uint64_t(lM), tn = 4 * uint64_t(lN), tk = lK;
    if (candidate) tm = std::max<uint64_t>(tm, 128), tn = std::max<uint64_t>(tn, 128), tk = kTile;
    // Each buffer is bound whole as one storage buffer, so each has to fit the device's binding
    // range by itself; their sum is limited later, in reserveCooperativeMatrixScratch. The option
    // that skips the family rules does not skip this test.
    const uint64_t range = context.properties.properties.limits.maxStorageBufferRange;
    const uint64_t result =
        4 * uint64_t(output.z) * uint64_t(output.w) * roundUp(n, tn) * roundUp(m, tm);
    const uint64_t aBytes = 2 * uint64_t(a.z) * uint64_t(a.w) * roundUp(k, tk) * roundUp(m, tm);
    const uint64_t bBytes = 2 * uint64_t(b.z) * uint64_t(b.w) * roundUp(k, tk) * roundUp(n, tn);
    return result <= range && aBytes <= range && bBytes <= range;
}

CooperativeMatrixGemmPlan planCooperativeMatrixGemm(const VulkanContext& context,
                                                    const DimXYZW& output, const DimXYZW& a,
                                                    const DimXYZW& b, bool transA, bool transB,
                                                    uint32_t m, uint32_t n, uint32_t k) {
    // Throws without a selected entry, so callers should have passed
    // isCooperativeMatrixGemmAccepted, which returns false in that case.
    const VkCooperativeMatrixPropertiesKHR* entry = selectedEntry(context);
    if (entry == nullptr)
        throw util::exceptions::NodraDnnError(
            "Vulkan Error. Failed to query the sizes of cooperative matrices.");
    CooperativeMatrixGemmPlan p;
    p.lM = entry->MSize, p.lN = entry->NSize, p.lK = entry->KSize;
    const uint32_t kTile = std::max(16u, p.lK);
    const uint32_t s = context.subgroupProperties.subgroupSize;
    // The subgroup bounds match the sizes sharedMemorySubgroupGrid is laid out for; outside 8 to
    // 64 the plan falls back to the tile kernel.
    const bool candidate = sharedMemoryCandidate(context, p.lM, p.lN) && s >= 8 && s <= 64;
    DimXYZW left = a, right = b;
    // A batch of rows that is one M x K matrix reads as that matrix.
    if (!transA && a.rank > 2) {
        // For rank 4 and up, x * y * z must equal k and w must equal m; for rank 3, x * y and z.
        // With k = 64 and m = 100, a shape of x = 64, y = 1, z = 1, w = 100 becomes one matrix of
        // 100 rows. Otherwise it would count as 100 matrices of one row, each padded on its own.
        const bool flat = a.rank >= 4 ? uint64_t(a.x) * a.y * a.z == k && uint32_t(a.w) == m
                                      : uint64_t(a.x) * a.y == k && uint32_t(a.z) == m;
        if (flat) left.x = int32_t(k), left.y = int32_t(m), left.z = 1, left.w = 1;
    }
    p.transA = transA, p.transB = transB;
    const int transCase = 2 * int(transA) + int(transB);
    const int32_t family = context.gpuFamily;
    // Narrows to 32 bits after rounding in 64, for the row lengths and tile sizes that go into
    // push constants and shader text.
    const auto up = [](uint64_t x, uint64_t step) { return uint32_t(roundUp(x, step)); };
    p.tileM = p.lM, p.tileN = p.lN, p.tileK = p.lK;
    if (isIntelGpu(family)) {
        p.tileM = 2 * p.lM, p.tileN = 2 * p.lN;
        if (!transA && !transB) {
            // With neither operand transposed the kernel computes the transposed product instead,
            // from the identity (A B)^T = B^T A^T. The operands change places, both are read as
            // transposed, and the kernel stores its result transposed, which restores the output's
            // orientation. From here on the kernel's M is the output's width n and its N the
            // height m.
            p.swap = true;
            std::swap(left, right);
            p.transA = true, p.transB = true;
        }
    } else if (isNvidiaGpu(family)) {
        // Rounding 32 up to a multiple of the matrix side keeps a tile a whole number of
        // cooperative matrices, which the kernel text relies on when it divides tileM by lM. With
        // lM = 8 a tile is 4 matrices high.
        p.tileM = up(32, p.lM), p.tileN = up(32, p.lN);
        static const uint64_t low[4] = {28, 40, 36, 48}, high[4] = {40, 56, 56, 64},
                              kMin[4] = {256, 256, 384, 384};
        const uint64_t tiles = ceilDiv(n, 128) * ceilDiv(m, 128), kp = roundUp(k, p.lK);
        const uint64_t lo = low[transCase], hi = high[transCase], km = kMin[transCase];
        bool line = false;
        if (tiles >= lo) {
            // Between lo and hi tiles the depth required falls in a straight line from 1024 to km;
            // the comparison is multiplied out to stay in integers. In case 0 with m = n = 768
            // there are 36 tiles, so kp must reach 1024 - 768 * 8 / 12 = 512. From hi on, km alone
            // is enough, and below lo the rule fails.
            line = tiles < hi ? (hi - lo) * kp + (1024 - km) * (tiles - lo) >= (hi - lo) * 1024
                              : kp >= km;
        }
        // The last condition allows the 128 tiles at most twice the padded volume of the smaller
        // tiles. It has to run while tileM and tileN still hold the smaller sizes, which are
        // replaced further down.
        p.sharedMemory = candidate && line &&
                         roundUp(k, kTile) * tiles * 128 * 128 <=
                             2 * roundUp(m, p.tileM) * roundUp(n, p.tileN) * kp;
    } else if (isAmdGpu(family)) {
        p.tileM = up(64, p.lM), p.tileN = up(64, p.lN);
        p.sharedMemory = candidate && amdSharedMemoryRule(m, n, k, kTile, transCase);
    }
    // Overrides the family's tile sizes, so it must come after the family rules and before any
    // padded length is derived.
    if (p.sharedMemory) p.tileM = p.tileN = 128, p.tileK = kTile;
    if (p.swap) {
        // The result is held in the output's orientation in both branches. After a swap the
        // kernel's M runs along the output's width, so n is padded to tileM and m to tileN.
        p.resultRowLength = up(n, p.tileM), p.resultRows = up(m, p.tileN);
    } else {
        p.resultRowLength = up(n, p.tileN), p.resultRows = up(m, p.tileM);
    }
    // A transposed left operand has M along its rows and K down its columns, so the steps trade
    // places. A left operand of x = 60, y = 100 that is not transposed, with tileM 32 and tileK
    // 16, becomes rows of 64 elements and 128 rows.
    if (p.transA) {
        p.aRowLength = up(uint32_t(left.x), p.tileM), p.aRows = up(uint32_t(left.y), p.tileK);
    } else {
        p.aRowLength = up(uint32_t(left.x), p.tileK), p.aRows = up(uint32_t(left.y), p.tileM);
    }
    if (p.transB) {
        p.bRowLength = up(uint32_t(right.x), p.tileK), p.bRows = up(uint32_t(right.y), p.tileN);
    } else {
        p.bRowLength = up(uint32_t(right.x), p.tileN), p.bRows = up(uint32_t(right.y), p.tileK);
    }
    // Four bytes per element, twice the size of an operand's; widening the first factors keeps the
    // whole product in 64 bits.
    p.resultBytes = 4 * uint64_t(output.z) * uint64_t(output.w) * p.resultRows * p.resultRowLength;
    const auto padded = [](const DimXYZW& d, uint32_t rowLength, uint32_t rows) -> uint64_t {
        // Zero bytes means the operand already has the padded shape. No temporary is then created
        // for it, no copy is dispatched, and the kernel binds the caller's memory directly.
        if (uint32_t(d.x) == rowLength && uint32_t(d.y) == rows) return 0;
        return 2 * uint64_t(d.z) * uint64_t(d.w) * rows * rowLength;
    };
    p.aPaddedBytes = padded(left, p.aRowLength, p.aRows);
    p.bPaddedBytes = padded(right, p.bRowLength, p.bRows);
    p.aShape = left, p.bShape = right;
    return p;
}

// Takes the context's mutex, so a caller must not hold it. Calling it twice is harmless, since
// each released entry is set to null and null entries are skipped.
void releaseCooperativeMatrixBuffers(VulkanContext& context, CooperativeMatrixBuffers& buffers) {
    std::lock_guard<std::mutex> lock(*context.mutex);
    for (VkBuffer* buffer : {&buffers.resultBuffer, &buffers.aBuffer, &buffers.bBuffer}) {
        if (*buffer == VK_NULL_HANDLE) continue;
        // A bound buffer may still be named by recorded commands, so it is queued on the context
        // instead of being destroyed here. An unbound one has not been used by a recording and
        // goes at once.
        if (buffers.bound)
            context.deferredBuffers.push_back(*buffer);
        else
            context.resource->vkDestroyBuffer(context.device, *buffer, nullptr);
        *buffer = VK_NULL_HANDLE;
    }
    buffers.bound = false;
}

void createCooperativeMatrixBuffers(VulkanContext& context, const CooperativeMatrixGemmPlan& plan,
                                    CooperativeMatrixBuffers& buffers) {
    // Overwrites the old handles without releasing them, so the caller must release earlier
    // buffers first.
    buffers = CooperativeMatrixBuffers{};
    struct Slot {
        uint64_t bytes;
        VkBuffer* buffer;
        uint64_t* offset;
    } const slots[] = {{plan.resultBytes, &buffers.resultBuffer, &buffers.resultOffset},
                       {plan.aPaddedBytes, &buffers.aBuffer, &buffers.aOffset},
                       {plan.bPaddedBytes, &buffers.bBuffer, &buffers.bOffset}};
    // The buffers are laid out one after another, each at the next multiple of its alignment.
    // Sizes of 1000 and 500 with alignment 256 give offsets 0 and 1024 and a total of 1524.
    uint64_t end = 0;
    buffers.memoryTypeBits = ~0u;
    try {
        for (const Slot& slot : slots) {
            if (slot.bytes == 0) continue;
            createVkBuffer(context, slot.buffer, slot.bytes, 0, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                           VK_SHARING_MODE_EXCLUSIVE);
            VkMemoryRequirements requirements{};
            context.resource->vkGetBufferMemoryRequirements(context.device, *slot.buffer,
                                                            &requirements);
            *slot.offset = roundUp(end, std::max<uint64_t>(requirements.alignment, 1));
            end = *slot.offset + requirements.size;
            // All temporaries share one allocation, so the usable memory types are those that
            // every one of them allows.
            buffers.memoryTypeBits &= requirements.memoryTypeBits;
        }
    } catch (...) {
        // Buffers made before the failure are still unbound, so they are destroyed here and the
        // caller gets an empty set along with the exception.
        releaseCooperativeMatrixBuffers(context, buffers);
        throw;
    }
    buffers.scratchBytes = end;
}

bool reserveCooperativeMatrixScratch(VulkanContext& context, const CooperativeMatrixGemmPlan& plan,
                                     CooperativeMatrixBuffers& buffers) {
    // A limit of 0 means no cap. The plain sum of bytes rejects hopeless sizes before any buffer
    // is created; the second test repeats the check with the sizes and alignments the driver
    // reports.
    const uint64_t limit = context.stagingMaxSize;
    if (limit != 0 && limit < plan.resultBytes + plan.aPaddedBytes + plan.bPaddedBytes)
        return false;
    createCooperativeMatrixBuffers(context, plan, buffers);
    if (limit != 0 && buffers.scratchBytes > limit) {
        releaseCooperativeMatrixBuffers(context, buffers);
        return false;
    }
    // Asks for at least 128 MiB, cut back to the cap. With a cap of 64 MiB and a need of 10 MiB
    // the request is 64 MiB. The cut cannot go below the need, because a need above the cap has
    // already returned false.
    buffers.scratchBytes = std::max<uint64_t>(buffers.scratchBytes, 0x8000000);
    if (limit != 0) buffers.scratchBytes = std::min(buffers.scratchBytes, limit);
    return true;
}

namespace {

const char* flag(bool value) { return value ? "1" : "0"; }

// The shared-memory kernel's work group in subgroups: 256 invocations for subgroup
// sizes 8 to 64.
struct SubgroupGrid {
    uint32_t width, height;
};
SubgroupGrid sharedMemorySubgroupGrid(uint32_t s) {
    // Width and height by subgroup size: 4 x 8 for 8, 4 x 4 for 16, 4 x 2 for 32 and 2 x 2 for 64.
    // Each product times the subgroup size is 256, for example 32 * 8.
    return {s == 32 ? 4 : s < 32 ? 4 : 128 / s, s == 32 ? 2 : s < 32 ? 64 / s : 2};
}

void fillKernelFlags(std::string& text, const CooperativeMatrixKernelFlags& f) {
    // The head goes in first so that the replacements after it also reach any placeholder it
    // contains.
    replaceAll(text, "$COOPMAT_GEMM_HEAD$", shaders::common_coopmat_gemm_head);
    replaceAll(text, "$NEED_DISPATCH_X_LOOP$", flag(f.loopX));
    replaceAll(text, "$NEED_DISPATCH_Y_LOOP$", flag(f.loopY));
    replaceAll(text, "$NEED_DISPATCH_Z_LOOP$", flag(f.loopZ));
    replaceAll(text, "$DST_ZW_EQ_ONE$", flag(f.oneBatch));
    replaceAll(text, "$ALPHA_NOT_EQ_ONE$", flag(f.scaleByAlpha));
    replaceAll(text, "$TRANS_DST$", flag(f.transposedStore));
}

}  // namespace

// The finished text is also part of the pipeline's cache key, so two texts that differ in a flag
// or in the work-group size get separate pipelines.
std::string cooperativeMatrixPrepareText(uint32_t workGroupSize, bool loopX, bool loopY) {
    std::string text = shaders::coopmat_gemm_prepare;
    replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(workGroupSize));
    replaceAll(text, "$NEED_DISPATCH_X_LOOP$", flag(loopX));
    replaceAll(text, "$NEED_DISPATCH_Y_LOOP$", flag(loopY));
    return text;
}

std::string cooperativeMatrixKernelText(const CooperativeMatrixGemmPlan& plan,
                                        const CooperativeMatrixKernelFlags& flags,
                                        uint32_t subgroupSize) {
    // The two kernels learn their shapes differently: the shared-memory text gets tiles and
    // transpositions as text, while the tile text gets its accumulator counts here and its
    // transpositions through specialization constants.
    std::string text = plan.sharedMemory ? shaders::coopmat_gemm_shmem : shaders::coopmat_gemm_tile;
    fillKernelFlags(text, flags);
    if (plan.sharedMemory) {
        const uint32_t s = subgroupSize;
        const SubgroupGrid grid = sharedMemorySubgroupGrid(s);
        const uint32_t width = grid.width, height = grid.height;
        replaceAll(text, "$TILE_M$", std::to_string(plan.tileM));
        replaceAll(text, "$TILE_N$", std::to_string(plan.tileN));
        replaceAll(text, "$TILE_K$", std::to_string(plan.tileK));
        replaceAll(text, "$TRANS_A$", flag(plan.transA));
        replaceAll(text, "$TRANS_B$", flag(plan.transB));
        replaceAll(text, "$SUBGROUP_SIZE$", std::to_string(s));
        replaceAll(text, "$WORKGROUP_WIDTH_IN_SUBGROUPS$", std::to_string(width));
        replaceAll(text, "$WORKGROUP_HEIGHT_IN_SUBGROUPS$", std::to_string(height));
    } else {
        // Must agree with kernelWorkGroup, which reports the same size in the dispatch.
        replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(std::min(subgroupSize, 32u)));
        // The number of cooperative matrices that make up one tile, for example 32 / 8 = 4. The
        // maximum keeps a plan with zero sides from dividing by zero.
        replaceAll(text, "$ACC_ROWS$", std::to_string(plan.tileM / std::max(plan.lM, 1u)));
        replaceAll(text, "$ACC_COLS$", std::to_string(plan.tileN / std::max(plan.lN, 1u)));
    }
    return text;
}

std::string cooperativeMatrixPostprocessText(uint32_t workGroupSize,
                                             const CooperativeMatrixPostprocessFlags& flags) {
    std::string text = shaders::coopmat_gemm_postprocess;
    replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(workGroupSize));
    replaceAll(text, "$NEED_DISPATCH_X_LOOP$", flag(flags.loopX));
    replaceAll(text, "$NEED_DISPATCH_Y_LOOP$", flag(flags.loopY));
    replaceAll(text, "$HAS_C$", flag(flags.hasC));
    replaceAll(text, "$C_X_EQ_ONE$", flag(flags.cXIsOne));
    replaceAll(text, "$C_Y_EQ_ONE$", flag(flags.cYIsOne));
    // Fixed at 0 because the postprocess reads the result temporary and writes the output, which
    // are separate buffers.
    replaceAll(text, "$IS_INPLACE$", "0");
    replaceAll(text, "$BETA_NOT_EQ_ONE$", flag(flags.scaleByBeta));
    return text;
}

bool cooperativeMatrixGemmChosen(const VulkanContext& context, bool halfModule,
                                 bool compilerSupports, const DimXYZW& output, const DimXYZW& a,
                                 const DimXYZW& b, bool transA, bool transB) {
    return halfModule && compilerSupports &&
           isCooperativeMatrixGemmAccepted(context, output, a, b, transA, transB);
}

namespace {

uint32_t coopmatFloatBits(float value) {
    uint32_t bits;
    // Copies the bits unchanged, because push constants are kept as a list of uint32_t; 1.0f
    // becomes 0x3f800000.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The padded copy of one operand: row length and rows of the copy, the operand's own.
CooperativeMatrixDispatch prepareDispatch(CooperativeMatrixStage stage,
                                          CooperativeMatrixBinding target,
                                          CooperativeMatrixBinding source, const DimXYZW& shape,
                                          uint32_t rowLength, uint32_t rows, uint32_t workGroup,
                                          const uint32_t* maxGroups) {
    const uint64_t xy = uint64_t(rowLength) * rows, zw = uint64_t(shape.z) * uint64_t(shape.w);
    // A padded matrix of 128 x 64 has 8192 elements, which makes 128 groups of 64. Where the count
    // exceeds the device's limit the dispatch is cut to the limit and the loop flag is set, so
    // that the shader loops over the rest. The matrices along y are handled the same way.
    const uint64_t groups = ceilDiv(xy, workGroup);
    return {stage,
            {target, source},
            {uint32_t(xy), uint32_t(zw), rowLength, uint32_t(shape.x), uint32_t(shape.y)},
            {uint32_t(std::min<uint64_t>(groups, maxGroups[0])),
             uint32_t(std::min<uint64_t>(zw, maxGroups[1])), 1},
            {groups > maxGroups[0], zw > maxGroups[1], false},
            workGroup};
}

uint32_t linearWorkGroup(const VulkanContext& context) {
    return std::min(64u, context.properties.properties.limits.maxComputeWorkGroupSize[0]);
}

uint32_t kernelWorkGroup(const VulkanContext& context, const CooperativeMatrixGemmPlan& plan) {
    const uint32_t s = context.subgroupProperties.subgroupSize;
    // Both branches have to give the size written into the kernel text: the smaller of the
    // subgroup size and 32, or the full grid of subgroups.
    if (!plan.sharedMemory) return std::min(s, 32u);
    const SubgroupGrid grid = sharedMemorySubgroupGrid(s);
    return s * grid.width * grid.height;
}

}  // namespace

std::vector<CooperativeMatrixDispatch> cooperativeMatrixGemmDispatches(
    const VulkanContext& context, const CooperativeMatrixGemmPlan& plan, const DimXYZW& output,
    const DimXYZW* c, float alpha, float beta) {
    using B = CooperativeMatrixBinding;
    const uint32_t* maxGroups = context.properties.properties.limits.maxComputeWorkGroupCount;
    const uint32_t linear = linearWorkGroup(context);
    // The memories the kernel's operands come from (exchanged with the operands).
    const B leftSource = plan.swap ? B::B : B::A, rightSource = plan.swap ? B::A : B::B;
    // Order matters: copies first, then the kernel that reads them, then the postprocess that
    // reads the kernel's result. Every dispatch names the buffer it writes as its first binding,
    // which the recording relies on for its barriers.
    std::vector<CooperativeMatrixDispatch> dispatches;
    if (plan.aPaddedBytes != 0)
        dispatches.push_back(prepareDispatch(CooperativeMatrixStage::PrepareLeft, B::PaddedLeft,
                                             leftSource, plan.aShape, plan.aRowLength, plan.aRows,
                                             linear, maxGroups));
    if (plan.bPaddedBytes != 0)
        dispatches.push_back(prepareDispatch(CooperativeMatrixStage::PrepareRight, B::PaddedRight,
                                             rightSource, plan.bShape, plan.bRowLength, plan.bRows,
                                             linear, maxGroups));
    // The kernel's M, N and padded K as it reads its operands.
    const uint32_t mTiles = (plan.transA ? plan.aRowLength : plan.aRows) / plan.tileM;
    // M and N are read from the padded operands, not from the output, so they are right after a
    // swap too. With 100 rows padded to 128 and tileM 32 there are 4 tiles along M.
    const uint32_t nTiles = (plan.transB ? plan.bRows : plan.bRowLength) / plan.tileN;
    const uint32_t paddedK = plan.transA ? plan.aRows : plan.aRowLength;
    const uint64_t zw = uint64_t(output.z) * uint64_t(output.w);
    // One work group computes one tile: x runs over N, y over M and z over the matrices of the
    // batch. The thirteen push constants must match the size and order kernelPipeline and the
    // shader expect; the shapes of both operands go along so that the shader can broadcast their
    // batches.
    CooperativeMatrixDispatch kernel{
        CooperativeMatrixStage::Kernel,
        {B::Result, plan.aPaddedBytes != 0 ? B::PaddedLeft : leftSource,
         plan.bPaddedBytes != 0 ? B::PaddedRight : rightSource},
        {mTiles, nTiles, uint32_t(zw), paddedK / plan.lK, uint32_t(plan.aShape.z),
         uint32_t(plan.aShape.w), uint32_t(plan.bShape.z), uint32_t(plan.bShape.w),
         uint32_t(output.z), uint32_t(output.w), plan.aRowLength, plan.bRowLength,
         coopmatFloatBits(alpha)},
        {std::min(nTiles, maxGroups[0]), std::min(mTiles, maxGroups[1]),
         uint32_t(std::min<uint64_t>(zw, maxGroups[2]))},
        {nTiles > maxGroups[0], mTiles > maxGroups[1], zw > maxGroups[2]},
        kernelWorkGroup(context, plan)};
    dispatches.push_back(kernel);
    // Counts the output's own elements, without padding. The padded row length goes along so that
    // the shader can find each element in the result.
    const uint64_t xy = uint64_t(output.x) * uint64_t(output.y), groups = ceilDiv(xy, linear);
    CooperativeMatrixDispatch post{
        CooperativeMatrixStage::Postprocess,
        {B::Output, B::Result},
        {uint32_t(xy), uint32_t(zw), uint32_t(output.x), plan.resultRowLength, plan.resultRows,
         c ? uint32_t(c->x) : 0u, c ? uint32_t(c->y) : 0u, coopmatFloatBits(beta)},
        {uint32_t(std::min<uint64_t>(groups, maxGroups[0])),
         uint32_t(std::min<uint64_t>(zw, maxGroups[1])), 1},
        {groups > maxGroups[0], zw > maxGroups[1], false},
        linear};
    // C comes last so that the output and result keep bindings 0 and 1 whether or not it is
    // present. Without it, its sizes are pushed as 0.
    if (c) post.bindings.push_back(B::C);
    dispatches.push_back(post);
    return dispatches;
}

namespace {

// The handle: the plan and the temporaries made at its creation (the reservation
// succeeded), bound into the scratch memory by the first recording; every later
// recording makes and binds them anew (a bound buffer cannot be bound again).
template <typename T>
class CooperativeMatrixGemmHandle : public ScratchRecordedHandle<T> {
public:
    CooperativeMatrixGemmHandle(VulkanContext* context, const CooperativeMatrixGemmPlan& plan_,
                                const DimXYZW& output_, const DimXYZW* c_, float alpha_,
                                float beta_)
        : ScratchRecordedHandle<T>(context),
          plan(plan_),
          output(output_),
          c(c_ ? std::optional<DimXYZW>(*c_) : std::nullopt),
          alpha(alpha_),
          beta(beta_) {}
    // Uses the raw context pointer, so the context must outlive the handle.
    ~CooperativeMatrixGemmHandle() override { releaseTemporaries(); }
    void releaseTemporaries() { releaseCooperativeMatrixBuffers(*this->context, buffers); }

    const CooperativeMatrixGemmPlan plan;
    const DimXYZW output;
    // A copy of the shape, since the caller's pointer need not outlive the creation call. An empty
    // value means a product without C.
    const std::optional<DimXYZW> c;
    const float alpha, beta;
    CooperativeMatrixBuffers buffers;
};

template <typename T>
std::shared_ptr<CooperativeMatrixGemmHandle<T>> coopmatHandleOf(const DnnHandleRef& handle) {
    // An expired reference gives null, and so does a handle of another kind. The static cast is
    // unchecked, so the handle must belong to a module of the same T.
    return std::dynamic_pointer_cast<CooperativeMatrixGemmHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
}

// The kernel's pipeline, specialized with the matrix shape (constants 0 to 2) and the
// transpositions the tile kernel reads (3 and 4); from the module's cache, from `fresh`,
// or compiled and appended to `fresh`.
template <typename T>
std::shared_ptr<VulkanShaderSpecificHandle> kernelPipeline(VulkanModule<T>& module,
                                                           const CooperativeMatrixGemmPlan& plan,
                                                           const std::string& text,
                                                           std::vector<CachedPipeline>& fresh) {
    // The matrix shape and, for the tile kernel, the transpositions are not in the text but in
    // specialization constants. Without them in the key, two plans with equal text would share a
    // wrongly specialized pipeline.
    const std::string key = "coopmat gemm kernel " + std::to_string(plan.lM) + " " +
                            std::to_string(plan.lN) + " " + std::to_string(plan.lK) + " " +
                            flag(plan.transA) + flag(plan.transB) + " " + text;
    const auto found = module.shaderCache.find(key);
    if (found != module.shaderCache.end()) return found->second;
    for (const CachedPipeline& made : fresh)
        if (made.key == key) return made.entry;
    VulkanContext& context = module.context();
    auto entry = std::make_shared<VulkanShaderSpecificHandle>(&context);
    // Kept in the local list until the whole recording succeeds; if a step below throws, the
    // module's cache has not received a half-built entry.
    fresh.push_back({entry, key});
    entry->shaderModule = getShaderModule<T>("coopmat gemm kernel", context, text);
    createDescriptorSetLayout(context, &entry->descriptorSetLayout, 3,
                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT);
    // Thirteen values, the length of the kernel's push constant list in
    // cooperativeMatrixGemmDispatches; both must change together.
    createPipelineLayout(context, &entry->pipelineLayout, &entry->descriptorSetLayout,
                         13 * sizeof(uint32_t));
    SpecializationConstants constants;
    const uint32_t values[5] = {plan.lM, plan.lN, plan.lK, VkBool32(plan.transA),
                                VkBool32(plan.transB)};
    // Each constant takes 4 bytes, the booleans included, since Vulkan passes a boolean
    // specialization constant as a VkBool32.
    for (uint32_t i = 0; i < 5; ++i) constants.setValue(constants.addEntry(4), &values[i], 4);
    VkSpecializationInfo info{};
    constants.getInfo(&info);
    createComputePipeline(context, &entry->pipeline, entry->shaderModule, entry->pipelineLayout,
                          &info, "main", VK_SHADER_STAGE_COMPUTE_BIT);
    return entry;
}

template <typename T>
void recordCooperativeMatrixGemm(VulkanModule<T>& module, CooperativeMatrixGemmHandle<T>& h) {
    if (h.recordingCurrent()) return;
    h.releaseRecording();
    VulkanContext& context = module.context();
    std::shared_ptr<VulkanMemory<T>> held[4];
    // The memories come in the order output, A, B and, if used, C. The locked pointers keep them
    // alive until the recording is complete.
    for (size_t i = 0; i < 4 && i < h.memories.size(); ++i)
        held[i] = VulkanModule<T>::lockVulkanMemory(h.memories[i]);
    if (!held[0] || !held[1] || !held[2] || (h.c && !held[3]))
        throw util::exceptions::NodraInternalLogicError("Memory is already destroyed.");
    try {
        // The first recording finds the unbound buffers made at creation and uses them. Later ones
        // find them bound, and a retry after a failure finds none; both reserve a new set from the
        // same plan.
        if (h.buffers.bound || h.buffers.resultBuffer == VK_NULL_HANDLE) {
            releaseCooperativeMatrixBuffers(context, h.buffers);
            if (!reserveCooperativeMatrixScratch(context, h.plan, h.buffers))
                throw util::exceptions::NodraDnnError("currently can't execute large gemm.");
        }
        // Grows the shared memory only when it is missing or too small, and before binding, since
        // the buffers are bound into whatever allocation is current.
        if (context.workMemory == VK_NULL_HANDLE || context.workMemorySize < h.buffers.scratchBytes)
            context.growScratchMemory(h.buffers.scratchBytes, h.buffers.memoryTypeBits);
        // The same order in which createCooperativeMatrixBuffers laid the buffers out, with
        // operands that need no copy left out.
        std::vector<VkBuffer> temporaries;
        for (VkBuffer buffer : {h.buffers.resultBuffer, h.buffers.aBuffer, h.buffers.bBuffer})
            if (buffer != VK_NULL_HANDLE) temporaries.push_back(buffer);
        context.bindToScratch(temporaries);
        // From now on a release defers the buffers instead of destroying them, and the next
        // recording has to make new ones.
        h.buffers.bound = true;
    } catch (...) {
        h.releaseTemporaries();
        throw;
    }

    const std::vector<CooperativeMatrixDispatch> dispatches = cooperativeMatrixGemmDispatches(
        context, h.plan, h.output, h.c ? &*h.c : nullptr, h.alpha, h.beta);
    const uint64_t zw = uint64_t(h.output.z) * uint64_t(h.output.w);
    std::vector<CachedPipeline> fresh;
    // Every run starts with the global barrier: other handles' temporaries share the
    // scratch memory, and the previous run's postprocess reads the result this one writes.
    h.commandBuffer = allocateAndBeginCommandBuffer(context, context.commandPool, true);
    const VkCommandBuffer commands = h.commandBuffer;
    constexpr uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    for (const CooperativeMatrixDispatch& d : dispatches) {
        std::shared_ptr<VulkanShaderSpecificHandle> pipeline;
        const uint32_t pushBytes = uint32_t(d.pushConstants.size() * sizeof(uint32_t));
        const auto bindings = uint32_t(d.bindings.size());
        if (d.stage == CooperativeMatrixStage::Kernel) {
            CooperativeMatrixKernelFlags flags;
            flags.loopX = d.loop[0], flags.loopY = d.loop[1], flags.loopZ = d.loop[2];
            // These choices depend on shape and scale, so a plain product of one matrix with alpha
            // 1 gets a kernel without batch handling or scaling.
            flags.oneBatch = zw == 1, flags.scaleByAlpha = h.alpha != 1.0f;
            flags.transposedStore = h.plan.swap;
            pipeline = kernelPipeline(
                module, h.plan,
                cooperativeMatrixKernelText(h.plan, flags, context.subgroupProperties.subgroupSize),
                fresh);
        } else if (d.stage == CooperativeMatrixStage::Postprocess) {
            CooperativeMatrixPostprocessFlags flags;
            flags.loopX = d.loop[0], flags.loopY = d.loop[1], flags.hasC = h.c.has_value();
            flags.cXIsOne = h.c && h.c->x == 1, flags.cYIsOne = h.c && h.c->y == 1;
            flags.scaleByBeta = h.beta != 1.0f;
            const std::string text = cooperativeMatrixPostprocessText(d.workGroupSize, flags);
            // Whether C is present is part of the text and so of the key, which keeps the layouts
            // with two and three bindings apart.
            pipeline = lookupPipeline(
                module, "coopmat gemm postprocess " + text, [&] { return text; }, bindings,
                pushBytes, fresh);
        } else {
            const std::string text =
                cooperativeMatrixPrepareText(d.workGroupSize, d.loop[0], d.loop[1]);
            // The copies of both operands have the same text and key when their loop flags agree;
            // shapes differ only in the push constants.
            pipeline = lookupPipeline(
                module, "coopmat gemm prepare " + text, [&] { return text; }, bindings, pushBytes,
                fresh);
        }
        std::vector<BufferBinding> resolved;
        for (CooperativeMatrixBinding b : d.bindings) {
            switch (b) {
                case CooperativeMatrixBinding::Output:
                    resolved.push_back(computeWriteBinding(*held[0]));
                    break;
                case CooperativeMatrixBinding::A:
                case CooperativeMatrixBinding::B:
                case CooperativeMatrixBinding::C:
                    // Uses the enumerator's value as the index into the held memories, so A, B and
                    // C must keep the values 1, 2 and 3.
                    resolved.push_back(computeReadBinding(*held[size_t(b)], commands));
                    break;
                case CooperativeMatrixBinding::Result:
                    resolved.push_back({h.buffers.resultBuffer, 0, h.plan.resultBytes});
                    break;
                case CooperativeMatrixBinding::PaddedLeft:
                    resolved.push_back({h.buffers.aBuffer, 0, h.plan.aPaddedBytes});
                    break;
                case CooperativeMatrixBinding::PaddedRight:
                    resolved.push_back({h.buffers.bBuffer, 0, h.plan.bPaddedBytes});
                    break;
            }
        }
        const VkDescriptorSet set = h.addPart(pipeline, bindings).descriptorSet;
        recordCachedDispatch(context, commands, *pipeline, set, resolved, d.pushConstants,
                             d.groups[0], d.groups[1], d.groups[2]);
        // What a temporary received is read by a later dispatch of this recording.
        if (d.stage != CooperativeMatrixStage::Postprocess)
            recordBufferBarrierAfterWrite(context, commands, resolved[0].buffer, stage, stage,
                                          VK_ACCESS_SHADER_READ_BIT, VK_WHOLE_SIZE, 0);
    }
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(commands));
    // The pipelines enter the module's cache only after the command buffer has ended without an
    // error.
    commitPipelines(module, fresh);
    h.captureOutputState(held[0]);
    // Current only once the recording is complete: a failure leaves the handle to record
    // again at the next run.
    h.markRecorded();
}

// The run with its recording brought up to date (a lambda of internal linkage); a
// failed recording also releases the temporaries.
template <typename T>
void runRecorded(VulkanModule<T>& module, CooperativeMatrixGemmHandle<T>& handle) {
    runScratchRecorded<T>(module, handle, [&] {
        try {
            recordCooperativeMatrixGemm(module, handle);
        } catch (...) {
            // Covers failures after the temporaries were bound, such as a shader that does not
            // compile. The reservation's own failures were already released, and releasing again
            // does nothing.
            handle.releaseTemporaries();
            throw;
        }
    });
}

}  // namespace

template <typename T>
DnnHandleRef createCooperativeMatrixGemmHandle(VulkanModule<T>& module,
                                               const std::vector<DnnMemoryRef>& memories,
                                               const DimXYZW& output, const DimXYZW& a,
                                               const DimXYZW& b, const DimXYZW* c, float alpha,
                                               float beta, bool transA, bool transB) {
    VulkanContext& context = module.context();
    // With A transposed its rows run along M, so K is its height; otherwise K is its width.
    const auto m = uint32_t(output.y), n = uint32_t(output.x), k = uint32_t(transA ? a.y : a.x);
    const CooperativeMatrixGemmPlan plan =
        planCooperativeMatrixGemm(context, output, a, b, transA, transB, m, n, k);
    auto handle =
        std::make_shared<CooperativeMatrixGemmHandle<T>>(&context, plan, output, c, alpha, beta);
    // An empty reference tells the caller that the temporaries do not fit the scratch limit, so it
    // can take another path. A failed reservation during a later recording throws instead.
    if (!reserveCooperativeMatrixScratch(context, plan, handle->buffers)) return DnnHandleRef{};
    handle->bindMemories(memories, nullptr);
    return module.adoptHandle(handle);
}

template <typename T>
bool runCooperativeMatrixGemm(VulkanModule<T>& module, const DnnHandleRef& handle) {
    const auto held = coopmatHandleOf<T>(handle);
    // False means the handle is of another kind or expired and nothing was run, so the caller can
    // try its other handle types.
    if (!held) return false;
    runRecorded(module, *held);
    return true;
}

template <typename T>
bool isCooperativeMatrixGemmHandle(const DnnHandleRef& handle) {
    return coopmatHandleOf<T>(handle) != nullptr;
}

// The template bodies are in this source file, so the module's element types must be instantiated
// here for other sources to link against them.
#define NODRA_VK_COOPMAT_GEMM(T)                                                            \
    template DnnHandleRef createCooperativeMatrixGemmHandle<T>(                             \
        VulkanModule<T>&, const std::vector<DnnMemoryRef>&, const DimXYZW&, const DimXYZW&, \
        const DimXYZW&, const DimXYZW*, float, float, bool, bool);                          \
    template bool runCooperativeMatrixGemm<T>(VulkanModule<T>&, const DnnHandleRef&);       \
    template bool isCooperativeMatrixGemmHandle<T>(const DnnHandleRef&);
NODRA_VK_COOPMAT_GEMM(float)
NODRA_VK_COOPMAT_GEMM(unsigned short)
#undef NODRA_VK_COOPMAT_GEMM

}  // namespace nodra::dnn::vulkan
