#include "dnn/vulkan/ops/gemm.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dnn/vulkan/ops/coopmat_gemm.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

namespace {

GpuVendor gemmVendorOf(const GemmDeviceLimits& limits) { return gpuVendorOf(limits.gpuFamily); }

// M, N and K as the selection reads them: M = dst.y, N = dst.x, K = A's inner axis.
struct GemmSizes {
    uint32_t m, n, k, batch;
};
GemmSizes gemmSizesOf(const DimXYZW& dst, const DimXYZW& a, bool transA) {
    return {static_cast<uint32_t>(dst.y), static_cast<uint32_t>(dst.x),
            static_cast<uint32_t>(transA ? a.y : a.x),
            static_cast<uint32_t>(dst.z) * static_cast<uint32_t>(dst.w)};
}

uint64_t gemmMaxCount(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b) {
    return std::max({static_cast<uint64_t>(std::max(dst.count, 0)),
                     static_cast<uint64_t>(std::max(a.count, 0)),
                     static_cast<uint64_t>(std::max(b.count, 0))});
}

bool gemmFitsStorageRange(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b,
                          const GemmDeviceLimits& limits) {
    return gemmMaxCount(dst, a, b) * limits.elementSize <= limits.storageRange;
}

bool gemvFitsStorageRange(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, bool transA,
                          bool transB, const GemmDeviceLimits& limits) {
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    if (s.m != 1) return false;
    if (gemmFitsStorageRange(dst, a, b, limits)) return true;
    const uint64_t row = uint64_t{transB ? s.k : static_cast<uint32_t>(b.x)} * limits.elementSize;
    const uint64_t align = std::max<uint64_t>(limits.offsetAlignment, 1);
    const uint64_t pad = row % align != 0 ? align - 1 : 0;
    return row + pad <= limits.storageRange;
}

bool isAdrenoGemmSuitable(const DimXYZW& dst, const DimXYZW& a, bool transA, bool transB,
                          const GemmDeviceLimits& limits) {
    const GpuVendor vendor = gemmVendorOf(limits);
    const uint32_t model = gpuGenerationOf(limits.gpuFamily);
    const bool fp16 = limits.elementSize == 2;
    const bool adreno = vendor == GpuVendor::Adreno && model >= 6;
    const bool intel = fp16 && vendor == GpuVendor::Intel;
    if (!adreno && !intel) return false;
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    if (s.m == 0 || s.n == 0 || s.k == 0) return false;
    const uint64_t largest = std::max({s.m, s.n, s.k});
    if (limits.offsetAlignment - 1 + uint64_t{limits.elementSize} * largest > limits.storageRange)
        return false;
    if (static_cast<uint32_t>(limits.gpuFamily) == 0x500007u) {
        const uint32_t tiles = ((s.m + 63) >> 6) * ((s.n + 31) >> 5) * s.batch;
        uint32_t t = s.m > 32 ? 20 : (64 / s.m) * 20;
        if (s.n <= 16) t *= 32 / s.n;
        if (s.k <= 128) t *= 2;
        if (s.n % 4 != 0) t *= 2;
        return tiles >= t;
    }
    if (intel) {
        const uint32_t q = (8 * s.n) / s.k;
        if (q < 2) return false;
        if (q < 20) {
            const uint32_t work = ((s.m + 63) >> 6) * ((s.n + 31) >> 5) * s.batch * s.k;
            uint32_t threshold = s.m % 64 == 0 ? 0x20000 : 0x24000;
            if (transA) threshold -= 0x4000;
            if (transB) threshold += 0x4000;
            if (work < threshold) return false;
        }
    }
    return true;
}

bool isBlockedGemmSuitable(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, bool transA,
                           bool transB, const GemmDeviceLimits& limits) {
    if (!gemmFitsStorageRange(dst, a, b, limits)) return false;
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    const uint32_t blocks = ((s.n + 31) >> 5) * ((s.m + 31) >> 5) * s.batch;
    if (blocks <= 16) return false;
    const GpuVendor vendor = gemmVendorOf(limits);
    if (vendor == GpuVendor::Nvidia) return s.m >= 32 && s.n >= 32;
    if (vendor != GpuVendor::Amd) return false;
    if (s.m % 32 == 0 && s.n % 32 == 0) return true;
    const bool aMisaligned = (transA ? s.m : s.k) % 32 != 0;
    const bool bMisaligned = (transB ? s.k : s.n) % 32 != 0;
    if (aMisaligned && bMisaligned) return false;
    return blocks > 256;
}

bool gemmIsScalarA(const DimXYZW& a, bool transB) { return a.x == 1 && a.y == 1 && !transB; }

bool gemmIsLargeK(const GemmSizes& s) {
    return s.batch == 1 && s.m <= 16 && s.n <= 16 && s.k >= 512;
}

// Whether a batch axis of an operand broadcasts onto dst's.
bool gemmBatchAxisFits(int32_t operand, int32_t dst) { return operand == 1 || operand == dst; }

bool gemmCountAgrees(const DimXYZW& d) {
    if (d.x <= 0 || d.y <= 0 || d.z <= 0 || d.w <= 0 || d.count <= 0) return false;
    const uint64_t product = uint64_t{static_cast<uint32_t>(d.x)} * static_cast<uint32_t>(d.y) *
                             static_cast<uint32_t>(d.z) * static_cast<uint32_t>(d.w);
    return product == static_cast<uint64_t>(d.count);
}

const char* const kGemmRowBlockShader = shaders::gemm_row_block;

// The bindings every product shader declares: [dst, A, B] and C when HAS_C is 1.
const char* const kGemmBindings = shaders::common_gemm_bindings;

// dst = alpha * a * B + beta * C with one value a per batch slice: every output
// value on its own, columns over x, the batch axes over y and z.
const char* const kGemmScalarAShader = shaders::gemm_scalar_a;

// One output row, B stored N x K: a work group per output value (column and batch
// slice) sums K products, in subgroups when USE_SUBGROUP is 1, else by halving a
// shared array (any group width).
const char* const kGemmGemvNShader = shaders::gemm_gemv_n;

// One output row, B stored K x N: a work group per 32 adjacent columns of one batch
// slice; its lanes of 32 invocations each sum one block of K, then the lanes' sums
// are halved together in shared memory.
const char* const kGemmGemvTShader = shaders::gemm_gemv_t;

// The shared-memory tiled product: a work group of WG x WG invocations computes a
// block of WB x WB outputs (WB = WG * TB) of one batch slice, staging 16 k of A and of
// B per step (one padding element per k row); invocation (x, y) owns TB rows from
// x * TB and TB columns from y * TB. Loads past M, N or K give 0.
const char* const kGemmBlock2dShader = shaders::gemm_block_2d;

// Split K for a small result (one slice, M and N at most 16): work group (g, mb)
// multiplies K range [g * kBlock, (g + 1) * kBlock) for rows mb * BM ... of every column
// and writes its partial tile, times alpha (plus beta * C in group 0), to the float
// partial-sum buffer; K goes through two shared tiles of S k values per step.
const char* const kGemmLargeKShader = shaders::gemm_large_k;

// The large-K reduction: every output value sums its partial tiles.
const char* const kGemmLargeKReductionShader = shaders::gemm_large_k_reduction;

uint32_t gemmCeilDiv(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The row-block size: 16 on Mali, 32 on AMD of model 0x21 and later, else 64; at
// most the device's work-group width, and no more than the rows need.
uint32_t gemmRowBlockSize(uint32_t m, const GemmDeviceLimits& limits) {
    const GpuVendor vendor = gemmVendorOf(limits);
    uint32_t block = 64;
    if (vendor == GpuVendor::Mali)
        block = 16;
    else if (vendor == GpuVendor::Amd && gpuGenerationOf(limits.gpuFamily) >= 0x21)
        block = 32;
    if (m <= 16)
        block = 16;
    else if (block > 16 && m <= 32)
        block = 32;
    block = std::min(block, limits.maxWorkGroupSize[0]);
    return block & ~15u;  // whole groups of 16 columns' k vectors
}

}  // namespace

const char* gemmKindName(GemmKind kind) {
    switch (kind) {
        case GemmKind::ScalarA:
            return "scalar-A";
        case GemmKind::GemvN:
            return "gemv_n";
        case GemmKind::GemvT:
            return "gemv_t";
        case GemmKind::LargeK:
            return "large-K";
        case GemmKind::CooperativeMatrix:
            return "cooperative matrix";
        case GemmKind::Adreno:
            return "Adreno";
        case GemmKind::Block2d:
            return "2-D block";
        case GemmKind::RowBlock:
            return "row block";
        case GemmKind::None:
            break;
    }
    return "none";
}

GemmDeviceLimits gemmLimitsOf(const VulkanContext& context, uint32_t elementSize) {
    const VkPhysicalDeviceLimits& device = context.properties.properties.limits;
    GemmDeviceLimits limits;
    limits.gpuFamily = context.gpuFamily;
    limits.deviceType = context.properties.properties.deviceType;
    limits.apiVersion = context.properties.properties.apiVersion;
    limits.storageRange = context.storageWindowBytes();
    limits.offsetAlignment = std::max<uint64_t>(device.minStorageBufferOffsetAlignment, 1);
    limits.maxWorkGroupInvocations = device.maxComputeWorkGroupInvocations;
    limits.maxSharedMemory = device.maxComputeSharedMemorySize;
    for (int i = 0; i < 3; ++i) {
        limits.maxWorkGroupSize[i] = device.maxComputeWorkGroupSize[i];
        limits.maxGroupCount[i] = device.maxComputeWorkGroupCount[i];
    }
    limits.elementSize = elementSize;
    const VkPhysicalDeviceSubgroupProperties& subgroups = context.subgroupProperties;
    const uint32_t operations = subgroups.supportedOperations & context.subgroupFeatureMask;
    constexpr uint32_t needed = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
    limits.subgroupSize = subgroups.subgroupSize;
    limits.subgroupArithmetic = subgroups.subgroupSize > 0 && (operations & needed) == needed &&
                                (subgroups.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0;
    return limits;
}

bool gemmShapesAgree(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, const DimXYZW* c,
                     bool transA, bool transB) {
    if (!gemmCountAgrees(dst) || !gemmCountAgrees(a) || !gemmCountAgrees(b)) return false;
    const int32_t m = dst.y, n = dst.x;
    const int32_t k = transA ? a.y : a.x;
    if ((transA ? a.x : a.y) != m) return false;
    if ((transB ? b.x : b.y) != k || (transB ? b.y : b.x) != n) return false;
    if (!gemmBatchAxisFits(a.z, dst.z) || !gemmBatchAxisFits(a.w, dst.w) ||
        !gemmBatchAxisFits(b.z, dst.z) || !gemmBatchAxisFits(b.w, dst.w))
        return false;
    if (c == nullptr) return true;
    // C has no batch offset: one matrix (or row, column, value) for every slice.
    return gemmCountAgrees(*c) && c->z == 1 && c->w == 1 && (c->x == 1 || c->x == n) &&
           (c->y == 1 || c->y == m);
}

GemmKind selectGemmKind(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, bool transA,
                        bool transB, const GemmDeviceLimits& limits) {
    if (gemmIsScalarA(a, transB)) return GemmKind::ScalarA;
    if (gemvFitsStorageRange(dst, a, b, transA, transB, limits))
        return transB ? GemmKind::GemvN : GemmKind::GemvT;
    if (gemmIsLargeK(gemmSizesOf(dst, a, transA))) return GemmKind::LargeK;
    if (isAdrenoGemmSuitable(dst, a, transA, transB, limits)) return GemmKind::Adreno;
    if (isBlockedGemmSuitable(dst, a, b, transA, transB, limits)) return GemmKind::Block2d;
    if (gemmFitsStorageRange(dst, a, b, limits)) return GemmKind::RowBlock;
    return GemmKind::None;
}

GemvWorkGroup gemvNWorkGroup(uint32_t k, const GemmDeviceLimits& limits) {
    const uint32_t widest = std::min(limits.maxWorkGroupSize[0], limits.maxWorkGroupInvocations);
    GemvWorkGroup group{std::min(gemmCeilDiv(k, 16), widest), false};
    if (gemmVendorOf(limits) == GpuVendor::Adreno) {
        if (static_cast<uint32_t>(limits.gpuFamily) == 0x500005u)
            group.size = std::min(group.size, 64u);
    } else if (limits.subgroupArithmetic) {
        group.subgroup = true;
        const uint32_t sg = limits.subgroupSize;
        if (uint64_t{k} <= uint64_t{32} * sg) {
            group.size = std::min({k, sg, widest});
        } else if (widest >= sg) {
            // Whole subgroups only: a partial subgroup that is not the group's only one
            // is not summed reliably by every driver.
            group.size = std::min(gemmCeilDiv(group.size, sg), widest / sg) * sg;
        }
    }
    group.size = std::min(group.size, k);
    return group;
}

uint32_t gemvTWorkGroup(const GemmDeviceLimits& limits) {
    uint32_t size = std::min({limits.maxWorkGroupSize[0], limits.maxWorkGroupInvocations, 1024u});
    if (gemmVendorOf(limits) == GpuVendor::Mali) size = std::min(size, 64u);
    return size & ~31u;
}

GemmBlock2dTile gemmBlock2dTile(const DimXYZW& dst, const GemmDeviceLimits& limits) {
    const auto m = static_cast<uint32_t>(dst.y), n = static_cast<uint32_t>(dst.x);
    const uint64_t blocks64 = uint64_t{(m + 63) >> 6} * ((n + 63) >> 6) *
                              static_cast<uint32_t>(dst.z) * static_cast<uint32_t>(dst.w);
    GemmBlock2dTile tile{8, 4};
    if (blocks64 >= 32 && m >= 64 && n >= 64 && limits.maxWorkGroupInvocations >= 256) {
        const GpuVendor vendor = gemmVendorOf(limits);
        const bool integrated = limits.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
        const bool smallTiles =
            integrated &&
            (vendor == GpuVendor::Intel ||
             (vendor == GpuVendor::Nvidia && limits.apiVersion == VK_MAKE_VERSION(1, 2, 0)));
        tile.tile = smallTiles ? 4 : 8;
        tile.workGroup = 64 / tile.tile;
    }
    const bool fits = tile.workGroup * tile.workGroup <= limits.maxWorkGroupInvocations &&
                      tile.workGroup <= limits.maxWorkGroupSize[0] &&
                      tile.workGroup <= limits.maxWorkGroupSize[1];
    return fits ? tile : GemmBlock2dTile{0, 0};
}

uint32_t scalarAWorkGroup(uint32_t n, const GemmDeviceLimits& limits) {
    const uint32_t widest = std::min(limits.maxWorkGroupSize[0], limits.maxWorkGroupInvocations);
    const uint32_t size = limits.subgroupSize > 0 ? limits.subgroupSize : widest;
    return std::min({size, widest, n});
}

GemmLargeKPlan gemmLargeKPlan(const DimXYZW& dst, const DimXYZW& a, bool transA,
                              const GemmDeviceLimits& limits) {
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    GemmLargeKPlan plan{};
    plan.blockN = std::min({s.n, 16u, limits.maxWorkGroupSize[0]});
    if (plan.blockN == 0) return GemmLargeKPlan{};
    plan.blockM = std::min(
        {s.m, 16u, limits.maxWorkGroupSize[1], limits.maxWorkGroupInvocations / plan.blockN});
    if (plan.blockM == 0) return GemmLargeKPlan{};
    plan.subBlockK = std::min(plan.blockM, plan.blockN);
    plan.mBlocks = gemmCeilDiv(s.m, plan.blockM);
    const uint32_t most = std::min(limits.maxGroupCount[0], 256u);
    plan.groups = std::max(1u, std::min(gemmCeilDiv(s.k, 128), most));
    plan.kBlock = gemmCeilDiv(s.k, plan.groups);
    plan.groups = gemmCeilDiv(s.k, plan.kBlock);  // no group without K
    return plan;
}

uint64_t gemmSharedMemoryBytes(GemmKind kind, const DimXYZW& dst, const DimXYZW& a, bool transA,
                               const GemmDeviceLimits& limits) {
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    switch (kind) {
        case GemmKind::LargeK: {
            const GemmLargeKPlan plan = gemmLargeKPlan(dst, a, transA, limits);
            return uint64_t{plan.blockM + plan.blockN} * plan.subBlockK * 4;
        }
        case GemmKind::GemvN:
            return uint64_t{gemvNWorkGroup(s.k, limits).size} * 4;
        case GemmKind::GemvT:
            return uint64_t{gemvTWorkGroup(limits)} * 4;
        case GemmKind::Block2d: {
            const GemmBlock2dTile tile = gemmBlock2dTile(dst, limits);
            return uint64_t{2} * 16 * (tile.workGroup * tile.tile + 1) * 4;
        }
        case GemmKind::RowBlock:
            return uint64_t{gemmRowBlockSize(s.m, limits)} * 16;
        default:
            return 0;
    }
}

GemmKind builtGemmKind(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, bool transA,
                       bool transB, const GemmDeviceLimits& limits) {
    // Every built kind binds its operands whole: the operands must fit one binding.
    if (!gemmFitsStorageRange(dst, a, b, limits)) return GemmKind::None;
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    auto sharedFits = [&](GemmKind kind) {
        return gemmSharedMemoryBytes(kind, dst, a, transA, limits) <= limits.maxSharedMemory;
    };
    const GemmKind chosen = selectGemmKind(dst, a, b, transA, transB, limits);
    bool groupsFit = false;
    switch (chosen) {
        case GemmKind::ScalarA:
            groupsFit = scalarAWorkGroup(s.n, limits) > 0;
            break;
        case GemmKind::GemvN:
            groupsFit = gemvNWorkGroup(s.k, limits).size > 0;
            break;
        case GemmKind::GemvT:
            groupsFit = gemvTWorkGroup(limits) > 0;
            break;
        case GemmKind::Block2d:
            groupsFit = gemmBlock2dTile(dst, limits).workGroup > 0;
            break;
        case GemmKind::LargeK:
            groupsFit = gemmLargeKPlan(dst, a, transA, limits).blockM > 0;
            break;
        default:  // the kinds not built yet: the row block computes their products
            break;
    }
    if (groupsFit && sharedFits(chosen)) return chosen;
    if (gemmRowBlockSize(s.m, limits) < 16 || !sharedFits(GemmKind::RowBlock))
        return GemmKind::None;
    return GemmKind::RowBlock;
}

std::string gemmRowBlockText(uint32_t rows, bool hasC, bool transA, bool transB,
                             const GemmDeviceLimits& limits) {
    std::string text = kGemmRowBlockShader;
    replaceAll(text, "$M_BLOCK_SIZE$", std::to_string(gemmRowBlockSize(rows, limits)));
    replaceAll(text, "$TRANS_A$", transA ? "1" : "0");
    replaceAll(text, "$TRANS_B$", transB ? "1" : "0");
    replaceAll(text, "$HAS_C$", hasC ? "1" : "0");
    replaceAll(text, "$GEMM_BINDINGS$", kGemmBindings);
    return text;
}

GemmRowBlockArguments gemmRowBlockArguments(const GemmShapes& shapes, bool hasC, float alpha,
                                            float beta, bool transA,
                                            const GemmDeviceLimits& limits) {
    const DimXYZW& dst = shapes.dst;
    const GemmSizes s = gemmSizesOf(dst, shapes.a, transA);
    const uint32_t block = gemmRowBlockSize(s.m, limits);
    GemmRowBlockArguments args{};
    args.m = s.m;
    args.n = s.n;
    args.k = s.k;
    args.aZ = static_cast<uint32_t>(shapes.a.z);
    args.aW = static_cast<uint32_t>(shapes.a.w);
    args.bZ = static_cast<uint32_t>(shapes.b.z);
    args.bW = static_cast<uint32_t>(shapes.b.w);
    args.dstZ = static_cast<uint32_t>(dst.z);
    args.dstW = static_cast<uint32_t>(dst.w);
    args.numNBlocks = (s.n + 15) >> 4;
    args.totalX = ((s.m + block - 1) / block) * args.numNBlocks;
    if (hasC) {
        // One value, one per column (a row), one per row (a column), or M x N.
        args.cRowStep = shapes.c.y == 1 ? 0 : static_cast<uint32_t>(shapes.c.x);
        args.cColumnStep = shapes.c.x == 1 ? 0 : 1;
    }
    args.alpha = alpha;
    args.beta = beta;
    return args;
}

GemmGrid gemmRowBlockGrid(const DimXYZW& dst, const GemmDeviceLimits& limits) {
    const auto m = static_cast<uint32_t>(dst.y), n = static_cast<uint32_t>(dst.x);
    const uint32_t block = gemmRowBlockSize(m, limits);
    const uint64_t totalX = uint64_t{(m + block - 1) / block} * ((n + 15) >> 4);
    return {static_cast<uint32_t>(std::min<uint64_t>(totalX, limits.maxGroupCount[0])),
            std::min(static_cast<uint32_t>(dst.z), limits.maxGroupCount[1]),
            std::min(static_cast<uint32_t>(dst.w), limits.maxGroupCount[2])};
}

bool innerProductGemmShapes(const DimXYZW& output, const DimXYZW& x, const DimXYZW& w,
                            const DimXYZW* bias, int32_t rankCode, GemmShapes& shapes) {
    int64_t k = 0;
    switch (rankCode) {
        case 1:
            k = 1;
            break;
        case 2:
            k = x.x;
            break;
        case 4:
            k = int64_t{x.x} * x.y;
            break;
        case 8:
            k = int64_t{x.x} * x.y * x.z;
            break;
        default:
            return false;
    }
    if (k <= 0 || x.count <= 0 || w.count <= 0 || x.count % k != 0 || w.count % k != 0)
        return false;
    const auto k32 = static_cast<int32_t>(k);
    const int32_t m = static_cast<int32_t>(x.count / k), n = static_cast<int32_t>(w.count / k);
    if (int64_t{output.count} != int64_t{m} * n) return false;
    if (bias != nullptr && bias->count != n) return false;
    shapes.dst = DimXYZW{n, m, 1, 1, output.count, 2};
    shapes.a = DimXYZW{k32, m, 1, 1, x.count, 2};
    shapes.b = DimXYZW{k32, n, 1, 1, w.count, 2};
    shapes.c = bias != nullptr ? DimXYZW{n, 1, 1, 1, n, 1} : DimXYZW{};
    return gemmShapesAgree(shapes.dst, shapes.a, shapes.b, bias != nullptr ? &shapes.c : nullptr,
                           false, true);
}

namespace {

// The live memory behind a reference; throws for an expired one.
template <typename T>
std::shared_ptr<VulkanMemory<T>> gemmOperandMemory(const DnnMemoryRef& memory) {
    auto held = VulkanModule<T>::lockVulkanMemory(memory);
    if (!held) throw NodraInternalLogicError("Memory is already destroyed.");
    return held;
}

uint32_t gemmFloatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// One recorded dispatch of a product: the shader text (type placeholders left for
// getShaderModule), its push constants as 32-bit words, and the grid.
struct GemmProgram {
    const char* name;
    std::string text;
    std::vector<uint32_t> arguments;
    GemmGrid grid;
};

// The program of a built kind; the shapes have passed gemmShapesAgree and the kind
// is builtGemmKind's for them.
GemmProgram gemmProgramOf(GemmKind kind, const GemmShapes& shapes, bool hasC, float alpha,
                          float beta, bool transA, bool transB, const GemmDeviceLimits& limits) {
    const DimXYZW& dst = shapes.dst;
    const GemmSizes s = gemmSizesOf(dst, shapes.a, transA);
    const auto z = static_cast<uint32_t>(dst.z), w = static_cast<uint32_t>(dst.w);
    // The batch axes of A, B and dst as every vector kind reads them.
    const std::vector<uint32_t> batch = {
        static_cast<uint32_t>(shapes.a.z), static_cast<uint32_t>(shapes.a.w),
        static_cast<uint32_t>(shapes.b.z), static_cast<uint32_t>(shapes.b.w), z};
    // With one output row C is one value or one per column.
    const uint32_t cColumnStep = hasC && shapes.c.x != 1 ? 1 : 0;
    const uint32_t gx = limits.maxGroupCount[0];
    GemmProgram program;
    std::vector<uint32_t>& args = program.arguments;
    switch (kind) {
        case GemmKind::ScalarA: {
            const uint32_t size = scalarAWorkGroup(s.n, limits);
            program.name = "gemm scalar A";
            program.text = kGemmScalarAShader;
            replaceAll(program.text, "$WORK_GROUP_SIZE$", std::to_string(size));
            args = {s.n};
            args.insert(args.end(), batch.begin(), batch.end());
            args.insert(args.end(), {w, cColumnStep});
            program.grid = {std::min(gemmCeilDiv(s.n, size), gx),
                            std::min(z, limits.maxGroupCount[1]),
                            std::min(w, limits.maxGroupCount[2])};
            break;
        }
        case GemmKind::GemvN: {
            const GemvWorkGroup group = gemvNWorkGroup(s.k, limits);
            program.name = "gemm gemv_n";
            program.text = kGemmGemvNShader;
            replaceAll(program.text, "$WORK_GROUP_SIZE$", std::to_string(group.size));
            replaceAll(program.text, "$USE_SUBGROUP$", group.subgroup ? "1" : "0");
            const uint32_t total = s.n * s.batch;
            args = {s.n, s.k, total};
            args.insert(args.end(), batch.begin(), batch.end());
            args.push_back(cColumnStep);
            program.grid = {std::min(total, gx), 1, 1};
            break;
        }
        case GemmKind::GemvT: {
            const uint32_t size = gemvTWorkGroup(limits);
            program.name = "gemm gemv_t";
            program.text = kGemmGemvTShader;
            replaceAll(program.text, "$WORK_GROUP_SIZE$", std::to_string(size));
            const uint32_t blocks = gemmCeilDiv(s.n, 32), total = blocks * s.batch;
            args = {s.n, s.k, gemmCeilDiv(s.k, size / 32), total, blocks};
            args.insert(args.end(), batch.begin(), batch.end());
            args.push_back(cColumnStep);
            program.grid = {std::min(total, gx), 1, 1};
            break;
        }
        case GemmKind::Block2d: {
            const GemmBlock2dTile tile = gemmBlock2dTile(dst, limits);
            const uint32_t block = tile.workGroup * tile.tile;
            program.name = "gemm 2-D block";
            program.text = kGemmBlock2dShader;
            replaceAll(program.text, "$WORK_GROUP_SIZE$", std::to_string(tile.workGroup));
            replaceAll(program.text, "$TILE$", std::to_string(tile.tile));
            replaceAll(program.text, "$TRANS_A$", transA ? "1" : "0");
            replaceAll(program.text, "$TRANS_B$", transB ? "1" : "0");
            const uint32_t mBlocks = gemmCeilDiv(s.m, block), nBlocks = gemmCeilDiv(s.n, block);
            const uint32_t total = mBlocks * nBlocks * s.batch;
            args = {s.m, s.n, s.k};
            args.insert(args.end(), batch.begin(), batch.end());
            // C(m, n) is C[m * rowStep + n * columnStep]: a value, a row, a column or M x N.
            const uint32_t cRowStep =
                hasC && shapes.c.y != 1 ? static_cast<uint32_t>(shapes.c.x) : 0;
            args.insert(args.end(), {mBlocks, nBlocks, total, cRowStep, cColumnStep});
            program.grid = {std::min(total, gx), 1, 1};
            break;
        }
        case GemmKind::RowBlock: {
            program.name = "gemm row block";
            program.text = gemmRowBlockText(s.m, hasC, transA, transB, limits);
            const GemmRowBlockArguments rowBlock =
                gemmRowBlockArguments(shapes, hasC, alpha, beta, transA, limits);
            args.resize(sizeof rowBlock / sizeof(uint32_t));
            std::memcpy(args.data(), &rowBlock, sizeof rowBlock);
            program.grid = gemmRowBlockGrid(dst, limits);
            return program;  // its scalars are in its own record
        }
        default:
            throw NodraDnnError("currently can't execute large gemm.");
    }
    replaceAll(program.text, "$HAS_C$", hasC ? "1" : "0");
    replaceAll(program.text, "$GEMM_BINDINGS$", kGemmBindings);
    args.insert(args.end(), {gemmFloatBits(alpha), gemmFloatBits(beta)});
    return program;
}

// A large-K product: recorded at its first run, not at creation (the partial-sum
// buffer, placed in the context's scratch memory, and both dispatches belong to the
// recording), and again when the scratch memory's generation moved on. The command
// buffer starts with the global barrier: other handles' temporaries share the
// memory. A recording that throws leaves the handle unrecorded, and the next run
// records afresh.
template <typename T>
class LargeKGemmHandle : public Handle<T> {
public:
    LargeKGemmHandle(VulkanContext& context, const GemmShapes& shapes, bool hasC, float alpha,
                     float beta, bool transA, bool transB)
        : context(context),
          shapes(shapes),
          hasC(hasC),
          alpha(alpha),
          beta(beta),
          transA(transA),
          transB(transB) {}
    ~LargeKGemmHandle() override { releaseRecording(); }

    // Hands the dispatches and the partial-sum buffer to the context's deferred lists.
    void releaseRecording() {
        recording.current = false;
        parts.clear();
        std::lock_guard<std::mutex> lock(*context.mutex);
        if (partial != VK_NULL_HANDLE) context.deferredBuffers.push_back(partial);
        partial = VK_NULL_HANDLE;
    }

    void record();

    VulkanContext& context;
    const GemmShapes shapes;
    const bool hasC;
    const float alpha, beta;
    const bool transA, transB;
    ScratchRecording recording;
    // [0] the split dispatch (owns the command buffer), [1] the reduction.
    std::vector<std::shared_ptr<VulkanHandle<T>>> parts;
    VkBuffer partial = VK_NULL_HANDLE;
};

template <typename T>
void LargeKGemmHandle<T>::record() {
    releaseRecording();
    if (this->memories.size() < 3) throw NodraInternalLogicError("Memory is already destroyed.");
    const auto dstMemory = gemmOperandMemory<T>(this->memories[0]);
    const auto aMemory = gemmOperandMemory<T>(this->memories[1]);
    const auto bMemory = gemmOperandMemory<T>(this->memories[2]);
    const auto cMemory = hasC && this->memories.size() > 3
                             ? VulkanModule<T>::lockVulkanMemory(this->memories[3])
                             : nullptr;
    if (hasC && !cMemory) throw NodraInternalLogicError("Memory is already destroyed.");
    const GemmDeviceLimits limits = gemmLimitsOf(context, sizeof(T));
    const GemmSizes s = gemmSizesOf(shapes.dst, shapes.a, transA);
    const GemmLargeKPlan plan = gemmLargeKPlan(shapes.dst, shapes.a, transA, limits);
    if (plan.blockM == 0) throw NodraDnnError("currently can't execute large gemm.");
    if (gemmSharedMemoryBytes(GemmKind::LargeK, shapes.dst, shapes.a, transA, limits) >
        limits.maxSharedMemory)
        throw NodraDnnError("maxComputeSharedMemorySize is insufficient.");

    std::string text = kGemmLargeKShader;
    replaceAll(text, "$HAS_C$", hasC ? "1" : "0");
    replaceAll(text, "$TRANS_A$", transA ? "1" : "0");
    replaceAll(text, "$TRANS_B$", transB ? "1" : "0");
    replaceAll(text, "$BLOCK_SIZE_N$", std::to_string(plan.blockN));
    replaceAll(text, "$BLOCK_SIZE_M$", std::to_string(plan.blockM));
    replaceAll(text, "$SUB_BLOCK_SIZE_K$", std::to_string(plan.subBlockK));
    const VkShaderModule splitShader = getShaderModule<T>("gemm large K", context, text);
    const VkShaderModule reductionShader =
        getShaderModule<T>("gemm large K reduction", context, kGemmLargeKReductionShader);

    const uint32_t count = s.m * s.n;
    const VkDeviceSize partialBytes = VkDeviceSize{plan.groups} * count * sizeof(float);
    const VulkanResource& vk = *context.resource;
    createVkBuffer(context, &partial, partialBytes, 0, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                   VK_SHARING_MODE_EXCLUSIVE);
    VkMemoryRequirements requirements{};
    vk.vkGetBufferMemoryRequirements(context.device, partial, &requirements);
    if (context.workMemory == VK_NULL_HANDLE || context.workMemorySize < requirements.size)
        context.growScratchMemory(requirements.size);
    NODRA_VK_CHECK(vk.vkBindBufferMemory(context.device, partial, context.workMemory, 0));
    VkCommandBuffer commands = allocateAndBeginCommandBuffer(context, context.commandPool, true);
    try {
        constexpr uint32_t read = VK_ACCESS_SHADER_READ_BIT;
        constexpr uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        auto bytes = [](const std::shared_ptr<VulkanMemory<T>>& memory) {
            return VkDeviceSize{static_cast<uint32_t>(memory->elementCount())} * sizeof(T);
        };
        const VkBuffer aBuffer = aMemory->bufferForRead(commands, read, stage, false);
        const VkBuffer bBuffer = bMemory->bufferForRead(commands, read, stage, false);
        const VkBuffer cBuffer =
            cMemory ? cMemory->bufferForRead(commands, read, stage, false) : VK_NULL_HANDLE;
        const VkBuffer dBuffer = dstMemory->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage);
        std::vector<std::pair<VkBuffer, VkDeviceSize>> bindings = {
            {partial, partialBytes}, {aBuffer, bytes(aMemory)}, {bBuffer, bytes(bMemory)}};
        if (cMemory) bindings.emplace_back(cBuffer, bytes(cMemory));
        const uint32_t splitArgs[8] = {
            s.m,
            s.n,
            s.k,
            plan.kBlock,
            hasC && shapes.c.y != 1 ? static_cast<uint32_t>(shapes.c.x) : 0,
            hasC && shapes.c.x != 1 ? 1u : 0u,
            gemmFloatBits(alpha),
            gemmFloatBits(beta)};
        parts.push_back(
            makeStorageBufferHandle<T>(context, splitShader, bindings, sizeof splitArgs));
        parts[0]->commandBuffer = commands;  // freed with the recording from here on
        const uint32_t reductionArgs[2] = {count, plan.groups};
        parts.push_back(makeStorageBufferHandle<T>(
            context, reductionShader, {{dBuffer, bytes(dstMemory)}, {partial, partialBytes}},
            sizeof reductionArgs));
        // The previous run's reduction reads the buffer this split writes.
        recordBufferBarrier(context, commands, partial, stage, stage, VK_ACCESS_MEMORY_READ_BIT,
                            VK_ACCESS_MEMORY_WRITE_BIT, VK_WHOLE_SIZE, 0);
        vk.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, parts[0]->pipeline);
        vk.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE,
                                   parts[0]->pipelineLayout, 0, 1, &parts[0]->descriptorSet, 0,
                                   nullptr);
        vk.vkCmdPushConstants(commands, parts[0]->pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                              sizeof splitArgs, splitArgs);
        vk.vkCmdDispatch(commands, plan.groups, plan.mBlocks, 1);
        recordBufferBarrierAfterWrite(context, commands, partial, stage, stage, read, VK_WHOLE_SIZE,
                                      0);
        vk.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, parts[1]->pipeline);
        vk.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE,
                                   parts[1]->pipelineLayout, 0, 1, &parts[1]->descriptorSet, 0,
                                   nullptr);
        vk.vkCmdPushConstants(commands, parts[1]->pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                              sizeof reductionArgs, reductionArgs);
        vk.vkCmdDispatch(commands, gemmCeilDiv(count, 64), 1, 1);
        NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
    } catch (...) {
        if (parts.empty()) {
            std::lock_guard<std::mutex> lock(*context.mutex);
            context.deferredCommandBuffers.push_back(commands);
        }
        throw;
    }
    this->captureOutputState(dstMemory);
    recording.complete(context);
}

// Records a large-K handle that is not (or no longer) recorded, then submits it.
template <typename T>
void runLargeKGemm(LargeKGemmHandle<T>& handle, bool profile) {
    if (!handle.recording.valid(handle.context)) {
        try {
            handle.record();
        } catch (...) {
            handle.releaseRecording();
            throw;
        }
    }
    if (const auto output = VulkanModule<T>::lockVulkanMemory(handle.memories.front()))
        handle.restoreOutputState(output);
    handle.context.queueThread->submit(handle.parts.front()->commandBuffer, profile, false);
}

// Records the product of the memories read with the given matrix shapes (the
// memories' own shapes for Gemm, the flattened ones for the inner product) with the
// kind builtGemmKind names, binds [dst, A, B, C] and hands the handle to the module.
template <typename T>
DnnHandleRef makeGemmHandle(VulkanModule<T>& module, const DnnMemoryRef& output,
                            const DnnMemoryRef& a, const DnnMemoryRef& b, const DnnMemoryRef& c,
                            const GemmShapes& shapes, float alpha, float beta, bool transA,
                            bool transB) {
    VulkanContext& context = module.context();
    const auto dstMemory = gemmOperandMemory<T>(output);
    const auto aMemory = gemmOperandMemory<T>(a);
    const auto bMemory = gemmOperandMemory<T>(b);
    // An expired or empty C is no C.
    const auto cMemory = VulkanModule<T>::lockVulkanMemory(c);
    const DimXYZW* cShape = cMemory ? &shapes.c : nullptr;
    const DimXYZW& dst = shapes.dst;
    // Every read stays inside its binding: the shapes describe the memories' counts.
    if (!gemmShapesAgree(dst, shapes.a, shapes.b, cShape, transA, transB) ||
        dst.count != dstMemory->elementCount() || shapes.a.count != aMemory->elementCount() ||
        shapes.b.count != bMemory->elementCount() ||
        (cMemory && shapes.c.count != cMemory->elementCount()))
        throw NodraDnnError("Vulkan. Gemm operand shapes do not agree.");
    if (cooperativeMatrixGemmChosen(context, sizeof(T) == 2, kGlslangHasCooperativeMatrix, dst,
                                    shapes.a, shapes.b, transA, transB)) {
        const DnnHandleRef made =
            createCooperativeMatrixGemmHandle<T>(module, {output, a, b, c}, dst, shapes.a, shapes.b,
                                                 cShape, alpha, beta, transA, transB);
        if (!made.expired()) return made;  // else the reservation refused: the next kind
    }
    const GemmDeviceLimits limits = gemmLimitsOf(context, sizeof(T));
    const GemmKind kind = builtGemmKind(dst, shapes.a, shapes.b, transA, transB, limits);
    if (kind == GemmKind::None) {
        // The operands fit and the groups are wide enough: only shared memory is short.
        const bool sharedShort = gemmFitsStorageRange(dst, shapes.a, shapes.b, limits) &&
                                 gemmRowBlockSize(static_cast<uint32_t>(dst.y), limits) >= 16;
        throw NodraDnnError(sharedShort ? "maxComputeSharedMemorySize is insufficient."
                                        : "currently can't execute large gemm.");
    }
    if (kind == GemmKind::LargeK) {
        // Recorded at the first run.
        auto handle = std::make_shared<LargeKGemmHandle<T>>(context, shapes, cMemory != nullptr,
                                                            alpha, beta, transA, transB);
        handle->bindMemories({output, a, b, c}, nullptr);
        return module.adoptHandle(handle);
    }
    const GemmProgram program =
        gemmProgramOf(kind, shapes, cMemory != nullptr, alpha, beta, transA, transB, limits);
    const auto pushBytes = static_cast<uint32_t>(program.arguments.size() * sizeof(uint32_t));

    const VkShaderModule shader = getShaderModule<T>(program.name, context, program.text);
    VkCommandBuffer commands = allocateAndBeginCommandBuffer(context, context.commandPool, false);
    std::shared_ptr<VulkanHandle<T>> handle;
    try {
        constexpr uint32_t read = VK_ACCESS_SHADER_READ_BIT;
        constexpr uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        auto bytes = [](const std::shared_ptr<VulkanMemory<T>>& memory) {
            return VkDeviceSize{static_cast<uint32_t>(memory->elementCount())} * sizeof(T);
        };
        // Reads first: they record the conversions and barriers the dispatch needs.
        const VkBuffer aBuffer = aMemory->bufferForRead(commands, read, stage, false);
        const VkBuffer bBuffer = bMemory->bufferForRead(commands, read, stage, false);
        const VkBuffer cBuffer =
            cMemory ? cMemory->bufferForRead(commands, read, stage, false) : VK_NULL_HANDLE;
        const VkBuffer dBuffer = dstMemory->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage);
        std::vector<std::pair<VkBuffer, VkDeviceSize>> bindings = {
            {dBuffer, bytes(dstMemory)}, {aBuffer, bytes(aMemory)}, {bBuffer, bytes(bMemory)}};
        if (cMemory) bindings.emplace_back(cBuffer, bytes(cMemory));
        handle = makeStorageBufferHandle<T>(context, shader, bindings, pushBytes);
    } catch (...) {
        std::lock_guard<std::mutex> lock(*context.mutex);
        context.deferredCommandBuffers.push_back(commands);
        throw;
    }
    handle->commandBuffer = commands;
    const VulkanResource& vk = *context.resource;
    vk.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, handle->pipeline);
    vk.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, handle->pipelineLayout, 0,
                               1, &handle->descriptorSet, 0, nullptr);
    vk.vkCmdPushConstants(commands, handle->pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                          pushBytes, program.arguments.data());
    vk.vkCmdDispatch(commands, program.grid.x, program.grid.y, program.grid.z);
    NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
    handle->bindMemories({output, a, b, c}, nullptr);
    handle->captureOutputState(dstMemory);
    return module.adoptHandle(handle);
}

}  // namespace

// ---- module slots

template <typename T>
bool VulkanModule<T>::isGemmSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* a,
                                      const DnnShapeDescriptor* b, const DnnShapeDescriptor* c,
                                      float alpha, float beta, bool transA, bool transB) {
    if (output == nullptr || a == nullptr || b == nullptr) return false;
    const bool hasC = c != nullptr && c->absent == 0;
    if (!gemmShapesAgree(output->dims, a->dims, b->dims, hasC ? &c->dims : nullptr, transA, transB))
        return false;
    return builtGemmKind(output->dims, a->dims, b->dims, transA, transB,
                         gemmLimitsOf(context_, sizeof(T))) != GemmKind::None;
}

template <typename T>
DnnHandleRef VulkanModule<T>::createGemmHandle(DnnMemoryRef output, DnnMemoryRef a, DnnMemoryRef b,
                                               DnnMemoryRef c, float alpha, float beta, bool transA,
                                               bool transB) {
    GemmShapes shapes;
    shapes.dst = liveMemory(output)->getShape();
    shapes.a = liveMemory(a)->getShape();
    shapes.b = liveMemory(b)->getShape();
    if (const auto cMemory = lockVulkanMemory(c)) shapes.c = cMemory->getShape();
    return makeGemmHandle<T>(*this, output, a, b, c, shapes, alpha, beta, transA, transB);
}

template <typename T>
bool VulkanModule<T>::updateGemmHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef a,
                                       DnnMemoryRef b, DnnMemoryRef c) {
    return rebindHandle(std::move(handle),
                        {std::move(output), std::move(a), std::move(b), std::move(c)});
}

template <typename T>
void VulkanModule<T>::runGemm(DnnHandleRef handle) {
    const auto largeK = std::dynamic_pointer_cast<LargeKGemmHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
    if (largeK) {
        runLargeKGemm(*largeK, profileMode);
        return;
    }
    if (runCooperativeMatrixGemm(*this, handle)) return;
    runHandle(std::move(handle));
}

template <typename T>
bool VulkanModule<T>::isMatMulFlattenSupported() {
    return false;
}

template <typename T>
bool VulkanModule<T>::isInnerProductSupported(const DnnShapeDescriptor* output,
                                              const DnnShapeDescriptor* x,
                                              const DnnShapeDescriptor* w,
                                              const DnnShapeDescriptor* bias, int32_t rankCode) {
    if (output == nullptr || x == nullptr || w == nullptr) return false;
    const bool hasBias = bias != nullptr && bias->absent == 0;
    GemmShapes shapes;
    if (!innerProductGemmShapes(output->dims, x->dims, w->dims, hasBias ? &bias->dims : nullptr,
                                rankCode, shapes))
        return false;
    return builtGemmKind(shapes.dst, shapes.a, shapes.b, false, true,
                         gemmLimitsOf(context_, sizeof(T))) != GemmKind::None;
}

template <typename T>
DnnHandleRef VulkanModule<T>::createInnerProductHandle(DnnMemoryRef output, DnnMemoryRef x,
                                                       DnnMemoryRef w, DnnMemoryRef bias,
                                                       int32_t rankCode) {
    const auto biasMemory = lockVulkanMemory(bias);
    const DimXYZW biasShape = biasMemory ? biasMemory->getShape() : DimXYZW{};
    GemmShapes shapes;
    if (!innerProductGemmShapes(liveMemory(output)->getShape(), liveMemory(x)->getShape(),
                                liveMemory(w)->getShape(), biasMemory ? &biasShape : nullptr,
                                rankCode, shapes))
        throw NodraDnnError("Vulkan. Inner product operand shapes do not agree.");
    return makeGemmHandle<T>(*this, output, x, w, bias, shapes, 1.0f, 1.0f, false, true);
}

template <typename T>
bool VulkanModule<T>::updateInnerProductHandle(DnnHandleRef handle, DnnMemoryRef output,
                                               DnnMemoryRef x, DnnMemoryRef w, DnnMemoryRef bias) {
    return updateGemmHandle(std::move(handle), std::move(output), std::move(x), std::move(w),
                            std::move(bias));
}

template <typename T>
void VulkanModule<T>::runInnerProduct(DnnHandleRef handle) {
    runGemm(std::move(handle));
}

template <typename T>
ScratchRecording largeKRecordingOf(const DnnHandleRef& handle) {
    const auto held = std::dynamic_pointer_cast<LargeKGemmHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
    if (!held) throw NodraInternalLogicError("Vulkan. Not a large-K handle.");
    return held->recording;
}

template ScratchRecording largeKRecordingOf<float>(const DnnHandleRef&);
template ScratchRecording largeKRecordingOf<unsigned short>(const DnnHandleRef&);

#define NODRA_VULKAN_GEMM_MEMBERS(T)                                                          \
    template bool VulkanModule<T>::isGemmSupported(                                           \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,      \
        const DnnShapeDescriptor*, float, float, bool, bool);                                 \
    template DnnHandleRef VulkanModule<T>::createGemmHandle(                                  \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, float, float, bool, bool);    \
    template bool VulkanModule<T>::updateGemmHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef, \
                                                    DnnMemoryRef, DnnMemoryRef);              \
    template void VulkanModule<T>::runGemm(DnnHandleRef);                                     \
    template bool VulkanModule<T>::isMatMulFlattenSupported();                                \
    template bool VulkanModule<T>::isInnerProductSupported(                                   \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,      \
        const DnnShapeDescriptor*, int32_t);                                                  \
    template DnnHandleRef VulkanModule<T>::createInnerProductHandle(                          \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t);                     \
    template bool VulkanModule<T>::updateInnerProductHandle(                                  \
        DnnHandleRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef);                \
    template void VulkanModule<T>::runInnerProduct(DnnHandleRef);

NODRA_VULKAN_GEMM_MEMBERS(float)
NODRA_VULKAN_GEMM_MEMBERS(unsigned short)
#undef NODRA_VULKAN_GEMM_MEMBERS

}  // namespace nodra::dnn::vulkan
