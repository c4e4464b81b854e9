#include "dnn/vulkan/ops/coopmat_gemm.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/pipeline.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

namespace {

uint64_t roundUp(uint64_t x, uint64_t m) { return m == 0 ? x : (x + m - 1) / m * m; }
uint64_t ceilDiv(uint64_t x, uint64_t m) { return (x + m - 1) / m; }

const VkCooperativeMatrixPropertiesKHR* selectedEntry(const VulkanContext& context) {
    if (context.options.test(OPTION_DISABLE_COOPMAT) || !context.cooperativeMatrixIndex ||
        *context.cooperativeMatrixIndex >= context.cooperativeMatrixProperties.size())
        return nullptr;
    return &context.cooperativeMatrixProperties[*context.cooperativeMatrixIndex];
}

bool sharedMemoryCandidate(const VulkanContext& context, uint32_t lM, uint32_t lN) {
    return !context.options.test(OPTION_COOPMAT_DISABLE_SHMEM) && lM % 8 == 0 && lN % 8 == 0;
}

// The shared-memory rule of the AMD families (both the acceptance and the plan).
bool amdSharedMemoryRule(uint64_t m, uint64_t n, uint64_t k, uint32_t kTile, int transCase) {
    static const uint64_t kMinTiles[4] = {2, 3, 0, 8};
    return transCase != 2 && ceilDiv(n, 128) * ceilDiv(m, 128) >= kMinTiles[transCase] &&
           roundUp(k, kTile) >= 128;
}

}  // namespace

bool isCooperativeMatrixGemmAccepted(const VulkanContext& context, const DimXYZW& output,
                                     const DimXYZW& a, const DimXYZW& b, bool transA, bool transB) {
    const VkCooperativeMatrixPropertiesKHR* entry = selectedEntry(context);
    if (a.x == 1 || a.y == 1 || b.x == 1 || b.y == 1 || entry == nullptr) return false;
    const uint64_t m = uint64_t(output.y), n = uint64_t(output.x);
    const uint64_t k = uint64_t(transB ? b.x : b.y);
    const uint32_t lM = entry->MSize, lN = entry->NSize, lK = entry->KSize;
    const uint32_t kTile = std::max(16u, lK);
    bool candidate = sharedMemoryCandidate(context, lM, lN);
    const int transCase = 2 * int(transA) + int(transB);
    bool accepted = false;
    const int32_t family = context.gpuFamily;
    if (isIntelGpu(family)) {
        candidate = false;
        const uint64_t t = transCase == 1 ? 91 : 84;
        accepted = transCase != 2 && m >= t && n >= t;
    } else if (isNvidiaGpu(family)) {
        accepted = m >= 320 && n >= 320;
    } else if (isAmdGpu(family)) {
        static const uint64_t kTileRule[4] = {32, 32, 4, 32};
        if (!(candidate && amdSharedMemoryRule(m, n, k, kTile, transCase))) {
            candidate = false;
            accepted =
                ceilDiv(n, 64) * ceilDiv(m, 64) >= kTileRule[transCase] && roundUp(k, lK) >= 128;
        } else {
            accepted = true;
        }
        if (family == 0x300010 || family == 0x300021 || family == 0x300022) accepted = false;
    } else {
        candidate = false;
    }
    if (!accepted && !context.options.test(OPTION_COOPMAT_DONT_REJECT)) return false;
    uint64_t tm = 4 * uint64_t(lM), tn = 4 * uint64_t(lN), tk = lK;
    if (candidate) tm = std::max<uint64_t>(tm, 128), tn = std::max<uint64_t>(tn, 128), tk = kTile;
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
    const VkCooperativeMatrixPropertiesKHR* entry = selectedEntry(context);
    if (entry == nullptr)
        throw util::exceptions::NodraDnnError(
            "Vulkan Error. Failed to query the sizes of cooperative matrices.");
    CooperativeMatrixGemmPlan p;
    p.lM = entry->MSize, p.lN = entry->NSize, p.lK = entry->KSize;
    const uint32_t kTile = std::max(16u, p.lK);
    const uint32_t s = context.subgroupProperties.subgroupSize;
    const bool candidate = sharedMemoryCandidate(context, p.lM, p.lN) && s >= 8 && s <= 64;
    DimXYZW left = a, right = b;
    // A batch of rows that is one M x K matrix reads as that matrix.
    if (!transA && a.rank > 2) {
        const bool flat = a.rank >= 4 ? uint64_t(a.x) * a.y * a.z == k && uint32_t(a.w) == m
                                      : uint64_t(a.x) * a.y == k && uint32_t(a.z) == m;
        if (flat) left.x = int32_t(k), left.y = int32_t(m), left.z = 1, left.w = 1;
    }
    p.transA = transA, p.transB = transB;
    const int transCase = 2 * int(transA) + int(transB);
    const int32_t family = context.gpuFamily;
    const auto up = [](uint64_t x, uint64_t step) { return uint32_t(roundUp(x, step)); };
    p.tileM = p.lM, p.tileN = p.lN, p.tileK = p.lK;
    if (isIntelGpu(family)) {
        p.tileM = 2 * p.lM, p.tileN = 2 * p.lN;
        if (!transA && !transB) {
            p.swap = true;
            std::swap(left, right);
            p.transA = true, p.transB = true;
        }
    } else if (isNvidiaGpu(family)) {
        p.tileM = up(32, p.lM), p.tileN = up(32, p.lN);
        static const uint64_t low[4] = {28, 40, 36, 48}, high[4] = {40, 56, 56, 64},
                              kMin[4] = {256, 256, 384, 384};
        const uint64_t tiles = ceilDiv(n, 128) * ceilDiv(m, 128), kp = roundUp(k, p.lK);
        const uint64_t lo = low[transCase], hi = high[transCase], km = kMin[transCase];
        bool line = false;
        if (tiles >= lo) {
            line = tiles < hi ? (hi - lo) * kp + (1024 - km) * (tiles - lo) >= (hi - lo) * 1024
                              : kp >= km;
        }
        p.sharedMemory = candidate && line &&
                         roundUp(k, kTile) * tiles * 128 * 128 <=
                             2 * roundUp(m, p.tileM) * roundUp(n, p.tileN) * kp;
    } else if (isAmdGpu(family)) {
        p.tileM = up(64, p.lM), p.tileN = up(64, p.lN);
        p.sharedMemory = candidate && amdSharedMemoryRule(m, n, k, kTile, transCase);
    }
    if (p.sharedMemory) p.tileM = p.tileN = 128, p.tileK = kTile;
    if (p.swap) {
        p.resultRowLength = up(n, p.tileM), p.resultRows = up(m, p.tileN);
    } else {
        p.resultRowLength = up(n, p.tileN), p.resultRows = up(m, p.tileM);
    }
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
    p.resultBytes = 4 * uint64_t(output.z) * uint64_t(output.w) * p.resultRows * p.resultRowLength;
    const auto padded = [](const DimXYZW& d, uint32_t rowLength, uint32_t rows) -> uint64_t {
        if (uint32_t(d.x) == rowLength && uint32_t(d.y) == rows) return 0;
        return 2 * uint64_t(d.z) * uint64_t(d.w) * rows * rowLength;
    };
    p.aPaddedBytes = padded(left, p.aRowLength, p.aRows);
    p.bPaddedBytes = padded(right, p.bRowLength, p.bRows);
    p.aShape = left, p.bShape = right;
    return p;
}

void releaseCooperativeMatrixBuffers(VulkanContext& context, CooperativeMatrixBuffers& buffers) {
    std::lock_guard<std::mutex> lock(*context.mutex);
    for (VkBuffer* buffer : {&buffers.resultBuffer, &buffers.aBuffer, &buffers.bBuffer}) {
        if (*buffer == VK_NULL_HANDLE) continue;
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
    buffers = CooperativeMatrixBuffers{};
    struct Slot {
        uint64_t bytes;
        VkBuffer* buffer;
        uint64_t* offset;
    } const slots[] = {{plan.resultBytes, &buffers.resultBuffer, &buffers.resultOffset},
                       {plan.aPaddedBytes, &buffers.aBuffer, &buffers.aOffset},
                       {plan.bPaddedBytes, &buffers.bBuffer, &buffers.bOffset}};
    uint64_t end = 0;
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
            buffers.memoryTypeBits |= requirements.memoryTypeBits;
        }
    } catch (...) {
        releaseCooperativeMatrixBuffers(context, buffers);
        throw;
    }
    buffers.scratchBytes = end;
}

bool reserveCooperativeMatrixScratch(VulkanContext& context, const CooperativeMatrixGemmPlan& plan,
                                     CooperativeMatrixBuffers& buffers) {
    const uint64_t limit = context.stagingMaxSize;
    if (limit != 0 && limit < plan.resultBytes + plan.aPaddedBytes + plan.bPaddedBytes)
        return false;
    createCooperativeMatrixBuffers(context, plan, buffers);
    if (limit != 0 && buffers.scratchBytes > limit) {
        releaseCooperativeMatrixBuffers(context, buffers);
        return false;
    }
    buffers.scratchBytes = std::max<uint64_t>(buffers.scratchBytes, 0x8000000);
    if (limit != 0) buffers.scratchBytes = std::min(buffers.scratchBytes, limit);
    return true;
}

namespace {

const char* flag(bool value) { return value ? "1" : "0"; }

void fillKernelFlags(std::string& text, const CooperativeMatrixKernelFlags& f) {
    replaceAll(text, "$COOPMAT_GEMM_HEAD$", shaders::common_coopmat_gemm_head);
    replaceAll(text, "$NEED_DISPATCH_X_LOOP$", flag(f.loopX));
    replaceAll(text, "$NEED_DISPATCH_Y_LOOP$", flag(f.loopY));
    replaceAll(text, "$NEED_DISPATCH_Z_LOOP$", flag(f.loopZ));
    replaceAll(text, "$DST_ZW_EQ_ONE$", flag(f.oneBatch));
    replaceAll(text, "$ALPHA_NOT_EQ_ONE$", flag(f.scaleByAlpha));
    replaceAll(text, "$TRANS_DST$", flag(f.transposedStore));
}

}  // namespace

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
    std::string text = plan.sharedMemory ? shaders::coopmat_gemm_shmem : shaders::coopmat_gemm_tile;
    fillKernelFlags(text, flags);
    if (plan.sharedMemory) {
        const uint32_t s = subgroupSize;
        const uint32_t width = s == 32 ? 4 : s < 32 ? 4 : 128 / s;
        const uint32_t height = s == 32 ? 2 : s < 32 ? 64 / s : 2;
        replaceAll(text, "$TILE_M$", std::to_string(plan.tileM));
        replaceAll(text, "$TILE_N$", std::to_string(plan.tileN));
        replaceAll(text, "$TILE_K$", std::to_string(plan.tileK));
        replaceAll(text, "$TRANS_A$", flag(plan.transA));
        replaceAll(text, "$TRANS_B$", flag(plan.transB));
        replaceAll(text, "$SUBGROUP_SIZE$", std::to_string(s));
        replaceAll(text, "$WORKGROUP_WIDTH_IN_SUBGROUPS$", std::to_string(width));
        replaceAll(text, "$WORKGROUP_HEIGHT_IN_SUBGROUPS$", std::to_string(height));
    } else {
        replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(std::min(subgroupSize, 32u)));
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

}  // namespace nodra::dnn::vulkan
