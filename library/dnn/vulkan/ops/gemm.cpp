/*
 * Computes dst = alpha * A * B + beta * C on the Vulkan module, for Gemm and, after flattening its
 * operands, for the inner product. selectGemmKind picks an algorithm from shapes and device
 * limits, and builtGemmKind falls back to the row block or to None when the choice cannot run.
 * makeGemmHandle then records most kinds at once, as one dispatch or a chain of chunks. The
 * large-K and Adreno kinds use temporaries in the context's shared scratch memory, so they record
 * at their first run and again once that memory has moved on. runGemm tells the handle classes
 * apart and submits their command buffers in order.
 */
#include "dnn/vulkan/ops/gemm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dnn/vulkan/ops/coopmat_gemm.h"
#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/dispatch.h"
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
    // batch is the number of matrix slices, z * w of dst.
    uint32_t m, n, k, batch;
};
// For dst x = 5, y = 3, z = 2, w = 4 and A stored with x = 7, y = 3, this gives m = 3, n = 5, k =
// 7 and batch = 8. With transA the same product has A stored as x = 3, y = 7, and K is read from
// y.
GemmSizes gemmSizesOf(const DimXYZW& dst, const DimXYZW& a, bool transA) {
    return {static_cast<uint32_t>(dst.y), static_cast<uint32_t>(dst.x),
            static_cast<uint32_t>(transA ? a.y : a.x),
            static_cast<uint32_t>(dst.z) * static_cast<uint32_t>(dst.w)};
}

// The element count of the largest operand, with negative counts taken as 0 so that the conversion
// to unsigned cannot turn them into huge values.
uint64_t gemmMaxCount(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b) {
    return std::max({static_cast<uint64_t>(std::max(dst.count, 0)),
                     static_cast<uint64_t>(std::max(a.count, 0)),
                     static_cast<uint64_t>(std::max(b.count, 0))});
}

// True when dst, A and B can each be bound whole. C is left out: it is one matrix that broadcasts
// to at most M x N, so it is no larger than dst.
bool gemmFitsStorageRange(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b,
                          const GemmDeviceLimits& limits) {
    return gemmMaxCount(dst, a, b) * limits.elementSize <= limits.storageRange;
}

// Whether a product with one output row can run as a vector kind, either whole or in chunks. The
// chunked case needs at least one stored row of B in a window, since B is cut between its rows.
bool gemvFitsStorageRange(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, bool transA,
                          bool transB, const GemmDeviceLimits& limits) {
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    if (s.m != 1) return false;
    if (gemmFitsStorageRange(dst, a, b, limits)) return true;
    const uint64_t row = uint64_t{transB ? s.k : static_cast<uint32_t>(b.x)} * limits.elementSize;
    const uint64_t align = std::max<uint64_t>(limits.offsetAlignment, 1);
    // A window must start at an aligned offset, so a row that starts off the alignment brings up
    // to align - 1 extra bytes with it. With N = 1000 floats and an alignment of 256, the row is
    // 4000 bytes, not a multiple of 256, and needs 4000 + 255 = 4255 bytes of range.
    const uint64_t pad = row % align != 0 ? align - 1 : 0;
    return row + pad <= limits.storageRange;
}

// Decides for the register-tiled kind, which is considered on Adreno from generation 6 on and, for
// two-byte elements, on Intel. Adreno families without a rule of their own below take it whenever
// the sizes are non-zero and the range suffices.
bool isAdrenoGemmSuitable(const DimXYZW& dst, const DimXYZW& a, bool transA, bool transB,
                          const GemmDeviceLimits& limits) {
    const GpuVendor vendor = gemmVendorOf(limits);
    const uint32_t model = gpuGenerationOf(limits.gpuFamily);
    const bool fp16 = limits.elementSize == 2;
    const bool adreno = vendor == GpuVendor::Adreno && model >= 6;
    const bool intel = fp16 && vendor == GpuVendor::Intel;
    if (!adreno && !intel) return false;
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    // Also guards the divisions by M, N and K further down.
    if (s.m == 0 || s.n == 0 || s.k == 0) return false;
    const uint64_t largest = std::max({s.m, s.n, s.k});
    // The longest row, plus the bytes a misaligned window start may add, must fit one binding, or
    // no split into chunks could work.
    if (limits.offsetAlignment - 1 + uint64_t{limits.elementSize} * largest > limits.storageRange)
        return false;
    if (static_cast<uint32_t>(limits.gpuFamily) == 0x500007u) {
        const uint32_t tiles = ((s.m + 63) >> 6) * ((s.n + 31) >> 5) * s.batch;
        // The work, counted in tiles of 64 rows by 32 columns over all slices, has to reach a
        // threshold that grows as the matrices get thin. For M = 16, N = 16 and K = 128 it is (64
        // / 16) * 20 = 80, doubled for N and doubled for K, so 320; a slice is one tile here, so
        // at least 320 slices are needed.
        uint32_t t = s.m > 32 ? 20 : (64 / s.m) * 20;
        if (s.n <= 16) t *= 32 / s.n;
        if (s.k <= 128) t *= 2;
        if (s.n % 4 != 0) t *= 2;
        return tiles >= t;
    }
    if (intel) {
        // q is N relative to K in eighths. Below 2 (N under a quarter of K) the kind is refused,
        // from 20 on it is accepted without looking at the amount of work.
        const uint32_t q = (8 * s.n) / s.k;
        if (q < 2) return false;
        if (q < 20) {
            // Work is tiles times K. For M = 1024, N = 256 and K = 512, q is 4 and the work 16 * 8
            // * 512 = 65536, below the threshold of 0x20000 = 131072; with two slices it reaches
            // the threshold and passes. A transposed A lowers the bar, a transposed B raises it.
            const uint32_t work = ((s.m + 63) >> 6) * ((s.n + 31) >> 5) * s.batch * s.k;
            uint32_t threshold = s.m % 64 == 0 ? 0x20000 : 0x24000;
            if (transA) threshold -= 0x4000;
            if (transB) threshold += 0x4000;
            if (work < threshold) return false;
        }
    }
    return true;
}

// Decides for the shared-memory tiled kind, which binds its operands whole and is chosen on Nvidia
// and AMD only.
bool isBlockedGemmSuitable(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, bool transA,
                           bool transB, const GemmDeviceLimits& limits) {
    if (!gemmFitsStorageRange(dst, a, b, limits)) return false;
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    // Counts blocks of 32 x 32 outputs over all slices. A single 128 x 128 result has 16 and is
    // refused, 160 x 128 has 20 and goes on to the vendor rules.
    const uint32_t blocks = ((s.n + 31) >> 5) * ((s.m + 31) >> 5) * s.batch;
    if (blocks <= 16) return false;
    const GpuVendor vendor = gemmVendorOf(limits);
    if (vendor == GpuVendor::Nvidia) return s.m >= 32 && s.n >= 32;
    if (vendor != GpuVendor::Amd) return false;
    if (s.m % 32 == 0 && s.n % 32 == 0) return true;
    // These look at the stored row length of each operand, which is A's x (M when transposed, else
    // K) and B's x (K when transposed, else N).
    const bool aMisaligned = (transA ? s.m : s.k) % 32 != 0;
    const bool bMisaligned = (transB ? s.k : s.n) % 32 != 0;
    if (aMisaligned && bMisaligned) return false;
    // With at most one operand misaligned, the kind is still taken for a result of more than 256
    // blocks.
    return blocks > 256;
}

// A is one value per slice, so M and K are both 1. A transposed B is left to the later kinds,
// because the scalar shader reads B as a row of N values.
bool gemmIsScalarA(const DimXYZW& a, bool transB) { return a.x == 1 && a.y == 1 && !transB; }

// A tiny result over a long K: one slice of at most 16 x 16 outputs. Parallel work then has to
// come from splitting K rather than from the outputs.
bool gemmIsLargeK(const GemmSizes& s) {
    return s.batch == 1 && s.m <= 16 && s.n <= 16 && s.k >= 512;
}

// Whether a batch axis of an operand broadcasts onto dst's.
bool gemmBatchAxisFits(int32_t operand, int32_t dst) { return operand == 1 || operand == dst; }

// Demands positive extents whose product is exactly the element count, since the offsets computed
// from the extents are later used to index the memory.
bool gemmCountAgrees(const DimXYZW& d) {
    if (d.x <= 0 || d.y <= 0 || d.z <= 0 || d.w <= 0 || d.count <= 0) return false;
    const uint64_t product = uint64_t{static_cast<uint32_t>(d.x)} * static_cast<uint32_t>(d.y) *
                             static_cast<uint32_t>(d.z) * static_cast<uint32_t>(d.w);
    return product == static_cast<uint64_t>(d.count);
}

// A template whose placeholders gemmRowBlockText fills in.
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

// The row-block size: 16 on Mali, 32 on AMD of model 0x21 and later, else 64; at
// most the device's work-group width, and no more than the rows need.
uint32_t gemmRowBlockSize(uint32_t m, const GemmDeviceLimits& limits) {
    const GpuVendor vendor = gemmVendorOf(limits);
    uint32_t block = 64;
    if (vendor == GpuVendor::Mali)
        block = 16;
    else if (vendor == GpuVendor::Amd && gpuGenerationOf(limits.gpuFamily) >= 0x21)
        block = 32;
    // Fewer rows than the block would leave invocations idle, so the block shrinks to the next of
    // 16 or 32 that covers M: M = 20 gives 32 where the vendor default is 64, but Mali stays at
    // 16.
    if (m <= 16)
        block = 16;
    else if (block > 16 && m <= 32)
        block = 32;
    block = std::min(block, limits.maxWorkGroupSize[0]);
    // A device limited to a width of 40 gets min(64, 40) rounded down to 32. A width below 16
    // gives 0, which builtGemmKind detects by testing for less than 16 before anything divides by
    // the block.
    return block & ~15u;  // whole groups of 16 columns' k vectors
}

}  // namespace

// Names a kind for the layer log and for vulkanGemmPath.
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

// Gathers the device properties that the selection reads into a plain struct, so the functions
// below need no context and give the same answer for the same limits.
GemmDeviceLimits gemmLimitsOf(const VulkanContext& context, uint32_t elementSize) {
    const VkPhysicalDeviceLimits& device = context.properties.properties.limits;
    GemmDeviceLimits limits;
    limits.gpuFamily = context.gpuFamily;
    limits.deviceType = context.properties.properties.deviceType;
    limits.apiVersion = context.properties.properties.apiVersion;
    // The window size comes from the context rather than straight from the device limits, so the
    // chunking follows the module's own notion of a window.
    limits.storageRange = context.storageWindowBytes();
    // At least 1, because the alignment is used as a divisor and as align - 1.
    limits.offsetAlignment = std::max<uint64_t>(device.minStorageBufferOffsetAlignment, 1);
    limits.maxWorkGroupInvocations = device.maxComputeWorkGroupInvocations;
    limits.maxSharedMemory = device.maxComputeSharedMemorySize;
    for (int i = 0; i < 3; ++i) {
        limits.maxWorkGroupSize[i] = device.maxComputeWorkGroupSize[i];
        limits.maxGroupCount[i] = device.maxComputeWorkGroupCount[i];
    }
    limits.elementSize = elementSize;
    limits.maxStorageBuffers = device.maxPerStageDescriptorStorageBuffers;
    const VkPhysicalDeviceSubgroupProperties& subgroups = context.subgroupProperties;
    // An operation counts only if the device reports it and the context's feature mask leaves it
    // enabled.
    const uint32_t operations = subgroups.supportedOperations & context.subgroupFeatureMask;
    constexpr uint32_t needed = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
    limits.subgroupSize = subgroups.subgroupSize;
    // Subgroup sums need a known subgroup size, basic and arithmetic operations, and support for
    // them in the compute stage; lacking one of these, the shaders sum through shared memory.
    limits.subgroupArithmetic = subgroups.subgroupSize > 0 && (operations & needed) == needed &&
                                (subgroups.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0;
    return limits;
}

// The gate in front of the kinds: later code takes its offsets and window sizes from these shapes
// without checking again. dst is M x N, op(A) is M x K and op(B) is K x N, so with transB the
// stored B has x = K and y = N.
bool gemmShapesAgree(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, const DimXYZW* c,
                     bool transA, bool transB) {
    if (!gemmCountAgrees(dst) || !gemmCountAgrees(a) || !gemmCountAgrees(b)) return false;
    const int32_t m = dst.y, n = dst.x;
    const int32_t k = transA ? a.y : a.x;
    if ((transA ? a.x : a.y) != m) return false;
    if ((transB ? b.x : b.y) != k || (transB ? b.y : b.x) != n) return false;
    // Each batch axis of A and B must be 1 or equal to dst's, and z and w are judged separately.
    // With dst z = 4 and w = 2, an A of z = 1 and w = 2 is valid, one of z = 2 is not.
    if (!gemmBatchAxisFits(a.z, dst.z) || !gemmBatchAxisFits(a.w, dst.w) ||
        !gemmBatchAxisFits(b.z, dst.z) || !gemmBatchAxisFits(b.w, dst.w))
        return false;
    if (c == nullptr) return true;
    // C has no batch offset: one matrix (or row, column, value) for every slice.
    return gemmCountAgrees(*c) && c->z == 1 && c->w == 1 && (c->x == 1 || c->x == n) &&
           (c->y == 1 || c->y == m);
}

// The order of the tests is part of the result. A scalar A also has one output row and would pass
// the vector test, and a one-row product with a long K would pass the large-K test, so the more
// special kinds come first. The row block is the general fallback when the operands fit whole, and
// None means that no kind can bind them.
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

// Chooses the group width for summing K products and whether subgroups do the summing. The
// starting point is one invocation per 16 values of k, limited by the device.
GemvWorkGroup gemvNWorkGroup(uint32_t k, const GemmDeviceLimits& limits) {
    const uint32_t widest = std::min(limits.maxWorkGroupSize[0], limits.maxWorkGroupInvocations);
    GemvWorkGroup group{std::min(gemmCeilDiv(k, 16), widest), false};
    if (gemmVendorOf(limits) == GpuVendor::Adreno) {
        // This one GPU family is held to 64 invocations. Adreno devices do not reach the subgroup
        // branch and sum through shared memory.
        if (static_cast<uint32_t>(limits.gpuFamily) == 0x500005u)
            group.size = std::min(group.size, 64u);
    } else if (limits.subgroupArithmetic) {
        group.subgroup = true;
        const uint32_t sg = limits.subgroupSize;
        // Up to 32 values per subgroup lane, one subgroup does the whole sum, with the group no
        // wider than K.
        if (uint64_t{k} <= uint64_t{32} * sg) {
            group.size = std::min({k, sg, widest});
        } else if (widest >= sg) {
            // Whole subgroups only: a partial subgroup that is not the group's only one
            // is not summed reliably by every driver.
            group.size = std::min(gemmCeilDiv(group.size, sg), widest / sg) * sg;
        }
    }
    // No invocation without a k value. K = 0 gives a size of 0, which builtGemmKind rejects.
    group.size = std::min(group.size, k);
    return group;
}

// The width is at most 1024 (64 on Mali) and a multiple of 32, since the group works in lanes of
// 32 invocations, one per column. A limit of 1000 gives 992; a limit below 32 gives 0, and
// builtGemmKind then drops the kind.
uint32_t gemvTWorkGroup(const GemmDeviceLimits& limits) {
    uint32_t size = std::min({limits.maxWorkGroupSize[0], limits.maxWorkGroupInvocations, 1024u});
    if (gemmVendorOf(limits) == GpuVendor::Mali) size = std::min(size, 64u);
    return size & ~31u;
}

// Picks the work-group edge and the tile edge whose product is the edge of the output block that
// one group computes.
GemmBlock2dTile gemmBlock2dTile(const DimXYZW& dst, const GemmDeviceLimits& limits) {
    const auto m = static_cast<uint32_t>(dst.y), n = static_cast<uint32_t>(dst.x);
    const uint64_t blocks64 = uint64_t{(m + 63) >> 6} * ((n + 63) >> 6) *
                              static_cast<uint32_t>(dst.z) * static_cast<uint32_t>(dst.w);
    // The default pair makes blocks of 32 x 32 outputs. Blocks of 64 x 64 are used once there are
    // at least 32 of them over all slices and the device allows 256 invocations, which is what the
    // 16 x 16 group of the small tile needs.
    GemmBlock2dTile tile{8, 4};
    if (blocks64 >= 32 && m >= 64 && n >= 64 && limits.maxWorkGroupInvocations >= 256) {
        const GpuVendor vendor = gemmVendorOf(limits);
        const bool integrated = limits.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
        // Small tiles of 4 mean a group edge of 16 instead of 8, so more invocations each hold
        // fewer accumulators.
        const bool smallTiles =
            integrated &&
            (vendor == GpuVendor::Intel ||
             (vendor == GpuVendor::Nvidia && limits.apiVersion == VK_MAKE_VERSION(1, 2, 0)));
        tile.tile = smallTiles ? 4 : 8;
        tile.workGroup = 64 / tile.tile;
    }
    // The group is square, so its edge must fit the limits in both x and y and its square the
    // invocation limit. A pair of zeros reports failure, and builtGemmKind tests for it before the
    // block size is used as a divisor.
    const bool fits = tile.workGroup * tile.workGroup <= limits.maxWorkGroupInvocations &&
                      tile.workGroup <= limits.maxWorkGroupSize[0] &&
                      tile.workGroup <= limits.maxWorkGroupSize[1];
    return fits ? tile : GemmBlock2dTile{0, 0};
}

// One subgroup wide when the subgroup size is known, otherwise as wide as the device allows, and
// not wider than the N columns there are to compute.
uint32_t scalarAWorkGroup(uint32_t n, const GemmDeviceLimits& limits) {
    const uint32_t widest = std::min(limits.maxWorkGroupSize[0], limits.maxWorkGroupInvocations);
    const uint32_t size = limits.subgroupSize > 0 ? limits.subgroupSize : widest;
    return std::min({size, widest, n});
}

// Divides a large-K product into K ranges and output tiles. It returns an empty plan, recognisable
// by blockM == 0, when the device limits or the sizes leave no tile.
GemmLargeKPlan gemmLargeKPlan(const DimXYZW& dst, const DimXYZW& a, bool transA,
                              const GemmDeviceLimits& limits) {
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    GemmLargeKPlan plan{};
    plan.blockN = std::min({s.n, 16u, limits.maxWorkGroupSize[0]});
    if (plan.blockN == 0) return GemmLargeKPlan{};
    // blockN and blockM are the x and y extents of the group, so their product must stay within
    // the invocation limit. With N = 16 and a limit of 128 invocations, blockM is 128 / 16 = 8,
    // and M = 16 rows take two row blocks. The check of blockN above keeps this division defined.
    plan.blockM = std::min(
        {s.m, 16u, limits.maxWorkGroupSize[1], limits.maxWorkGroupInvocations / plan.blockN});
    if (plan.blockM == 0) return GemmLargeKPlan{};
    plan.subBlockK = std::min(plan.blockM, plan.blockN);
    plan.mBlocks = gemmCeilDiv(s.m, plan.blockM);
    const uint32_t most = std::min(limits.maxGroupCount[0], 256u);
    // One group per 128 values of k, at most 256 groups or the device's count.
    plan.groups = std::max(1u, std::min(gemmCeilDiv(s.k, 128), most));
    plan.kBlock = gemmCeilDiv(s.k, plan.groups);
    // Rounding kBlock up can leave the last groups empty, so the count is taken again. For K =
    // 32800 the first count is capped at 256, kBlock becomes 129, and 255 groups already cover K.
    plan.groups = gemmCeilDiv(s.k, plan.kBlock);  // no group without K
    return plan;
}

// Cuts a one-row product into chunks whose windows of dst, A and B each fit a binding. It splits
// the outermost axis that is enough: w first, then z within one w-slice, then columns (or k for
// GemvT) within one slice, so that a chunk stays contiguous in each operand. An empty result means
// that even a single column or k value does not fit.
std::vector<GemmVectorChunk> gemmVectorChunks(GemmKind kind, const DimXYZW& dst, const DimXYZW& a,
                                              const DimXYZW& b, bool transA,
                                              const GemmDeviceLimits& limits) {
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    const auto dw = static_cast<uint32_t>(dst.w), dz = static_cast<uint32_t>(dst.z);
    // GemvT stores B as K x N, so its contiguous cuts run along k; the other two kinds store one
    // column of B after another and are cut along N.
    const uint32_t full = kind == GemmKind::GemvT ? s.k : s.n;
    // Operands that fit whole make a single chunk, and makeGemmHandle then binds them from offset
    // 0.
    if (gemmFitsStorageRange(dst, a, b, limits)) return {{0, dw, 0, dz, 0, full}};
    // Elements per chunk: the range less an alignment's slack.
    const uint64_t align = std::max<uint64_t>(limits.offsetAlignment, 1);
    if (limits.storageRange <= align) return {};
    // Worked example: with a range of 1024 bytes, an alignment of 16 and floats, cap is (1024 -
    // 15) / 4 = 252 elements.
    const uint64_t cap = (limits.storageRange - (align - 1)) / limits.elementSize;
    // Per operand (dst, A, B): elements of one slice and of one column or k value.
    const bool scalar = kind == GemmKind::ScalarA, byK = kind == GemmKind::GemvT;
    // dst holds N values per slice, A holds K (or one when scalar), and B holds K * N.
    const uint64_t perSlice[3] = {s.n, scalar ? 1 : s.k, uint64_t{scalar ? 1 : s.k} * s.n};
    // What one more column or k value adds to each operand; 0 marks an operand that does not grow
    // with the split. Cutting by k leaves dst at its full N, cutting by column leaves A at its
    // full K.
    const uint64_t perPart[3] = {byK ? 0u : 1u, byK ? 1u : 0u,
                                 byK ? s.n : (scalar ? 1 : uint64_t{s.k})};
    const DimXYZW* operands[3] = {&dst, &a, &b};
    uint32_t wc = dw, zc = dz, cc = full;
    // The largest count of units (of `unit` elements for an operand that grows with
    // them, `fixed` for one that does not) that fits; 0 when none does.
    auto most = [&](auto unitOf, auto fixedOf, uint64_t limit) {
        uint64_t n = limit;
        for (int i = 0; i < 3; ++i) {
            const uint64_t unit = unitOf(i), fixed = fixedOf(i);
            // A unit of 0 means that the operand has the same size whatever the count, so it
            // either fits as it is or makes the split impossible.
            if (unit == 0) {
                if (fixed > cap) return uint64_t{0};
            } else {
                n = std::min(n, cap / unit);
            }
        }
        return n;
    };
    auto zSlices = [&](int i) { return uint64_t{operands[i]->z == 1 ? 1u : dz}; };
    // A unit along w is a full w-slice with its z-slices. An operand broadcast along w is the same
    // for each of them and counts as fixed. With one w-slice there is nothing to split here, and n
    // = 0 moves on to z.
    uint64_t n =
        dw > 1 ? most([&](int i) { return operands[i]->w == 1 ? 0 : zSlices(i) * perSlice[i]; },
                      [&](int i) { return zSlices(i) * perSlice[i]; }, dw)
               : 0;
    if (n >= 1) {
        wc = static_cast<uint32_t>(n);
    } else {
        wc = 1;
        n = most([&](int i) { return operands[i]->z == 1 ? 0 : perSlice[i]; },
                 [&](int i) { return perSlice[i]; }, dz);
        // The test of dz matters: a single z-slice that fits would otherwise be taken here only
        // for zc = 1, which the branch below sets as well, together with the split of columns.
        if (n >= 1 && dz > 1) {
            zc = static_cast<uint32_t>(n);
        } else {
            zc = 1;
            // Continuing the example with GemvN, N = 20 and K = 32: B needs 640 elements per
            // slice, more than 252, and each column adds 32, so 252 / 32 = 7 columns fit and the
            // chunks are 7, 7 and 6 wide.
            n = most([&](int i) { return perPart[i]; }, [&](int i) { return perSlice[i]; }, full);
            if (n == 0) return {};
            cc = static_cast<uint32_t>(n);
        }
    }
    std::vector<GemmVectorChunk> chunks;
    // The last chunk along an axis is cut to what remains. The split axis runs innermost and
    // upwards, which GemvT depends on: the chunk with c0 = 0 overwrites dst and the later ones of
    // the same slice add to it.
    for (uint32_t w0 = 0; w0 < dw; w0 += wc)
        for (uint32_t z0 = 0; z0 < dz; z0 += zc)
            for (uint32_t c0 = 0; c0 < full; c0 += cc)
                chunks.push_back({w0, std::min(wc, dw - w0), z0, std::min(zc, dz - z0), c0,
                                  std::min(cc, full - c0)});
    return chunks;
}

// Works out how a large-K product binds A and B: whole when they fit, otherwise as one binding per
// row, and in pieces along k when even a row is too long. aRows or bRows of 0 means that the
// operand is bound whole.
GemmLargeKBindings gemmLargeKBindings(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b,
                                      bool transA, bool transB, const GemmDeviceLimits& limits) {
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    const GemmLargeKPlan plan = gemmLargeKPlan(dst, a, transA, limits);
    const uint64_t es = limits.elementSize, range = limits.storageRange;
    const uint64_t slack = std::max<uint64_t>(limits.offsetAlignment, 1) - 1;
    const GemmLargeKBindings refused{false, 0, 0, 0};
    GemmLargeKBindings bindings{true, 0, 0, plan.groups};
    // Binding by rows needs a stored row to run along k. That holds for an A that is not
    // transposed and for a transposed B; the other layouts are refused once they exceed a binding.
    if (static_cast<uint64_t>(a.count) * es > range) {
        if (transA) return refused;
        bindings.aRows = s.m;
    }
    if (static_cast<uint64_t>(b.count) * es > range) {
        if (!transB) return refused;
        bindings.bRows = s.n;
    }
    // The result is written by the reduction through one binding, so it cannot be split.
    if (static_cast<uint64_t>(dst.count) * es > range) return refused;
    const bool rows = bindings.aRows != 0 || bindings.bRows != 0;
    // A row may start off the alignment, hence the slack added to its length.
    if (rows && uint64_t{s.k} * es + slack > range) {
        // The k of whole work groups that fits one binding past its alignment slack.
        const uint64_t fit = range > slack ? (range - slack) / es : 0;
        // Pieces consist of whole work groups, so no group's k range straddles two dispatches. If
        // 10000 values fit and kBlock is 391, a piece holds 25 groups. Not even one group fitting
        // means refusal.
        bindings.pieceGroups =
            plan.kBlock == 0
                ? 0
                : static_cast<uint32_t>(std::min<uint64_t>(fit / plan.kBlock, plan.groups));
        if (bindings.pieceGroups == 0) return refused;
    }
    // Two bindings for the partial sums and C, then the rows of A and of B. With 16 rows each that
    // is 34 storage buffers in one stage, which a device may not allow.
    const uint64_t count =
        2 + uint64_t{std::max(bindings.aRows, 1u)} + std::max(bindings.bRows, 1u);
    if (rows && count > limits.maxStorageBuffers) return refused;
    return bindings;
}

// Generates the GLSL for operands bound by rows: a buffer block per row and a function that
// selects the block by row index. Rows live in separate descriptors, so a switch with constant
// cases picks the block. For aAdjust = {0, 3}, loadARow(1, k) reads opA1.data[3u + k].
std::string gemmLargeKRowBuffers(const std::vector<uint32_t>& aAdjust,
                                 const std::vector<uint32_t>& bAdjust) {
    std::string text;
    const auto rows = [&text](const char* name, const char* reader, const char* index,
                              uint32_t first, const std::vector<uint32_t>& adjust) {
        // An operand bound whole gets no text here.
        if (adjust.empty()) return;
        for (size_t i = 0; i < adjust.size(); ++i)
            text += "layout(std430, binding = " + std::to_string(first + i) +
                    ") readonly buffer Operand" + name + std::to_string(i) +
                    " { $FLOAT$ data[]; } op" + name + std::to_string(i) + ";\n";
        text += std::string("float ") + reader + "(uint " + index + ", uint k) {\n    switch (" +
                index + ") {\n";
        // The remainder of each window is written into the text as a constant, so a different set
        // of remainders makes a different shader.
        for (size_t i = 0; i < adjust.size(); ++i)
            text += "    case " + std::to_string(i) + "u: return float(op" + name +
                    std::to_string(i) + ".data[" + std::to_string(adjust[i]) + "u + k]);\n";
        text += "    }\n    return 0.0;\n}\n";
    };
    rows("A", "loadARow", "m", 1, aAdjust);
    // B's bindings follow A's. A occupies binding 1 even when bound whole, hence the minimum of 1:
    // with two rows of A, B starts at binding 3, with A whole it starts at 2. record() computes
    // its bBinding by the same rule.
    rows("B", "loadBRow", "n", 1 + std::max<uint32_t>(static_cast<uint32_t>(aAdjust.size()), 1),
         bAdjust);
    return text;
}

// Finds chunk sizes along w, z, rows, columns and k such that each operand's part, and each
// transposed copy, stays within a binding. It works by rounds: estimate the chunks from the
// operand sizes, compute the bytes they really need, and ask for more pieces of each operand that
// is still too big. A plan without ok set means that no split was found.
GemmAdrenoPlan gemmAdrenoPlan(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, bool transA,
                              bool transB, const GemmDeviceLimits& limits) {
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    const uint64_t es = limits.elementSize;
    GemmAdrenoPlan plan{};
    // A margin of 32 KiB below the binding range.
    if (limits.storageRange <= 0x8000 || s.m == 0 || s.n == 0 || s.k == 0) return plan;
    plan.range = limits.storageRange - 0x8000;
    plan.align = std::max<uint64_t>(limits.offsetAlignment, 1);
    // Rows are handled in blocks of 8 and columns in blocks of 4, so mChunk and nChunk count
    // blocks, not rows or columns.
    plan.mBlocks = gemmCeilDiv(s.m, 8);
    plan.nBlocks = gemmCeilDiv(s.n, 4);
    const uint64_t rowB = transB ? s.k : s.n;
    // Slack for a misaligned window start is needed only if something is split and B's stored rows
    // do not end on the alignment.
    if (gemmMaxCount(dst, a, b) * es > plan.range && (rowB * es) % plan.align != 0)
        plan.slack = plan.align - 1;
    const auto dw = static_cast<uint32_t>(dst.w), dz = static_cast<uint32_t>(dst.z);
    plan.wChunk = dw;
    plan.zChunk = dz;
    plan.mChunk = plan.mBlocks;
    plan.nChunk = plan.nBlocks;
    plan.kChunk = s.k;
    const DimXYZW* operands[3] = {&dst, &a, &b};
    // Additional pieces demanded per operand by earlier rounds. Together with the minimum taken on
    // each chunk, this lets chunks shrink from round to round but not grow back.
    uint64_t extra[3] = {0, 0, 0};
    for (int round = 0; round < 4096; ++round) {
        uint32_t askW = plan.wChunk, askZ = plan.zChunk;
        for (int i = 0; i < 3; ++i) {
            const DimXYZW& x = *operands[i];
            const auto xw = static_cast<uint32_t>(x.w), xz = static_cast<uint32_t>(x.z);
            // The bytes divided by the range, rounded up. The pieces are then sought along w, next
            // along z, and last along the stored rows. An operand of 3.5 ranges with w = 1 and z =
            // 6 needs 4 pieces, so z is cut into chunks of ceil(6 / 4) = 2 slices.
            const uint64_t pieces =
                (static_cast<uint64_t>(x.count) * es + plan.range - 1) / plan.range + extra[i];
            uint32_t w = xw, z = xz;
            if (xw >= pieces) {
                w = static_cast<uint32_t>((xw + pieces - 1) / pieces);
            } else {
                const uint64_t q = (pieces + xw - 1) / xw;
                w = 1;
                if (xz >= q) {
                    z = static_cast<uint32_t>((xz + q - 1) / q);
                } else {
                    // The stored rows: dst's row blocks, A's k values or row blocks, B's
                    // column blocks or k values.
                    const uint64_t q2 = (q + xz - 1) / xz;
                    z = 1;
                    // dst and an untransposed A are cut between row blocks, which is the default
                    // here. A transposed A and an untransposed B have k as their stored rows, and
                    // a transposed B has its columns as rows.
                    uint32_t* chunk = &plan.mChunk;
                    uint32_t quantity = plan.mBlocks;
                    if (i == 1 && transA) chunk = &plan.kChunk, quantity = s.k;
                    if (i == 2) {
                        chunk = transB ? &plan.nChunk : &plan.kChunk;
                        quantity = transB ? plan.nBlocks : s.k;
                    }
                    // Fewer rows than pieces cannot be split further, so the plan fails. Otherwise
                    // 10 row blocks in 4 pieces give chunks of 3 blocks, that is 24 rows.
                    if (quantity < q2) return GemmAdrenoPlan{};
                    *chunk = std::min(*chunk, static_cast<uint32_t>((quantity + q2 - 1) / q2));
                }
            }
            // A broadcast axis of an operand leaves dst's slices alone.
            if (i == 0 || xw != 1) askW = std::min(askW, w);
            // dst itself does count with an extent of 1, since its slices are the ones being
            // chunked.
            if (i == 0 || xz != 1) askZ = std::min(askZ, z);
        }
        plan.wChunk = askW;
        plan.zChunk = askZ;
        // Contiguous chunks: a split of rows, columns or k keeps one slice, a split of
        // z one w-slice.
        if (plan.mChunk < plan.mBlocks || plan.nChunk < plan.nBlocks || plan.kChunk < s.k)
            plan.wChunk = plan.zChunk = 1;
        if (plan.zChunk < dz) plan.wChunk = 1;
        // The last blocks may be partial, so the real rows and columns are capped at M and N.
        const uint64_t rows = std::min<uint64_t>(s.m, uint64_t{8} * plan.mChunk);
        const uint64_t cols = std::min<uint64_t>(s.n, uint64_t{4} * plan.nChunk);
        const uint64_t slices = uint64_t{plan.wChunk} * plan.zChunk;
        // Slices of an operand inside one chunk; a broadcast axis contributes one.
        auto operandSlices = [&](const DimXYZW& x) {
            return uint64_t{x.w == 1 ? 1u : plan.wChunk} * (x.z == 1 ? 1u : plan.zChunk);
        };
        uint64_t bytes[3];
        // Uses the full N although columns may be split, because the rows of dst are stored at
        // full width and the window spans them.
        bytes[0] = slices * s.n * rows * es;
        // A transposed A is read directly, K-rows of M values. Otherwise two buffers matter, the
        // source rows of full K and the transposed copy padded to whole blocks of 8, and the
        // larger one counts. B is treated the same way with blocks of 4.
        bytes[1] =
            operandSlices(a) * es *
            (transA ? uint64_t{s.m} * plan.kChunk
                    : std::max(uint64_t{s.k} * rows, uint64_t{8} * plan.mChunk * plan.kChunk));
        bytes[2] = operandSlices(b) * es *
                   (transB ? std::max(uint64_t{s.k} * cols, uint64_t{4} * plan.nChunk * plan.kChunk)
                           : uint64_t{plan.kChunk} * s.n);
        uint64_t largest = 0;
        for (int i = 0; i < 3; ++i) {
            // An operand over the limit gets one more piece in the next round.
            if (plan.slack + bytes[i] > plan.range) ++extra[i];
            largest = std::max(largest, bytes[i]);
        }
        if (plan.slack + largest <= plan.range) {
            plan.ok = true;
            return plan;
        }
    }
    // Reached only when the round limit runs out without a fitting split.
    return GemmAdrenoPlan{};
}

// The group is up to 8 wide, with its height filling the rest of q. A subgroup size of 32 gives 8
// x 4, which covers 8 * 4 = 32 columns and 4 * 8 = 32 rows of output.
GemmAdrenoGroup gemmAdrenoGroup(const GemmDeviceLimits& limits) {
    uint32_t q = std::min(limits.maxWorkGroupSize[0], limits.maxWorkGroupInvocations / 2);
    // A known subgroup size replaces the estimate of half the invocation limit, except on Mali.
    if (gemmVendorOf(limits) != GpuVendor::Mali && limits.subgroupSize != 0)
        q = limits.subgroupSize;
    const uint32_t x = std::max(std::min(q, 8u), 1u);
    return {x, std::max(std::min(q / x, limits.maxWorkGroupSize[1]), 1u)};
}

// The edge of the square group that transposes a tile, a power of two. The tile's area has to fit
// both the invocation limit and the shared memory, one element per invocation.
uint32_t gemmTransposeTile(const GemmDeviceLimits& limits) {
    const uint32_t t = std::min(limits.maxWorkGroupInvocations,
                                limits.maxSharedMemory / std::max(limits.elementSize, 1u));
    uint32_t log2 = 0;
    while ((uint64_t{2} << log2) <= t) ++log2;
    // log2 is the exponent of the largest power of two not above t, and half of it gives the edge.
    // With t = 1024 it is 10 and the tile 32; with t = 128 it is 7, halved to 3, and the tile is
    // 8. The result is at least 1, so it can serve as a divisor.
    return std::max<uint32_t>(
        std::min({limits.maxWorkGroupSize[0], limits.maxWorkGroupSize[1], 1u << (log2 / 2)}), 1);
}

// Builds the transpose shader. The flags come in the order of the names below: loops needed along
// x, y and z because the dispatch has fewer groups than the work, then clipping along x and y.
std::string gemmTransposeText(uint32_t tile, const bool (&flags)[5]) {
    std::string text = shaders::convolution_pointwise_transpose;
    replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(tile));
    // The order of this list is a contract with the flags array in recordTranspose.
    const char* names[5] = {"$NEED_DISPATCH_X_LOOP$", "$NEED_DISPATCH_Y_LOOP$",
                            "$NEED_DISPATCH_Z_LOOP$", "$NEED_CLIP_X$", "$NEED_CLIP_Y$"};
    for (int i = 0; i < 5; ++i) replaceAll(text, names[i], flags[i] ? "1" : "0");
    return text;
}

// Writes a variant's choices into the shader as constants. Each field used here also appears in
// the pipeline key built by AdrenoGemmHandle::record; a new field must be added in both places, or
// two different shaders would share one key.
std::string gemmAdrenoText(const GemmAdrenoVariant& v) {
    std::string text = shaders::gemm_adreno;
    replaceAll(text, "$WORK_GROUP_SIZE_X$", std::to_string(v.group.x));
    replaceAll(text, "$WORK_GROUP_SIZE_Y$", std::to_string(v.group.y));
    const std::pair<const char*, bool> flags[] = {{"$NEED_DISPATCH_X_LOOP$", v.loopX},
                                                  {"$NEED_DISPATCH_Y_LOOP$", v.loopY},
                                                  {"$NEED_DISPATCH_Z_LOOP$", v.loopZ},
                                                  {"$IN_PLACE$", v.inPlace},
                                                  {"$HAS_C$", v.hasC},
                                                  {"$M_REMAIN_NOT_EQ_ZERO$", v.edgeM},
                                                  {"$N_REMAIN_NOT_EQ_ZERO$", v.edgeN},
                                                  {"$ALPHA_NOT_EQ_ONE$", v.alphaNotOne},
                                                  {"$BETA_NOT_EQ_ONE$", v.betaNotOne},
                                                  {"$A_AS_VEC4$", v.aVec4},
                                                  {"$B_AS_VEC4$", v.bVec4},
                                                  {"$DST_AS_VEC4$", v.dstVec4}};
    for (const auto& flag : flags) replaceAll(text, flag.first, flag.second ? "1" : "0");
    // The type in which products are summed, chosen apart from the storage type.
    replaceAll(text, "$ACC_TYPE4$", v.halfAccumulation ? "f16vec4" : "vec4");
    replaceAll(text, "$ACC_TYPE$", v.halfAccumulation ? "float16_t" : "float");
    return text;
}

// Shared memory, in bytes, that a kind's shader declares for these sizes. It must follow the
// shaders' arrays, because builtGemmKind compares it with the device's limit to decide whether the
// kind can run.
uint64_t gemmSharedMemoryBytes(GemmKind kind, const DimXYZW& dst, const DimXYZW& a, bool transA,
                               const GemmDeviceLimits& limits) {
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    switch (kind) {
        case GemmKind::LargeK: {
            const GemmLargeKPlan plan = gemmLargeKPlan(dst, a, transA, limits);
            // Two tiles of floats, blockM x subBlockK for A and blockN x subBlockK for B. With 16
            // for each edge that is 32 * 16 * 4 = 2048 bytes.
            return uint64_t{plan.blockM + plan.blockN} * plan.subBlockK * 4;
        }
        case GemmKind::GemvN:
            return uint64_t{gemvNWorkGroup(s.k, limits).size} * 4;
        case GemmKind::GemvT:
            return uint64_t{gemvTWorkGroup(limits)} * 4;
        case GemmKind::Block2d: {
            const GemmBlock2dTile tile = gemmBlock2dTile(dst, limits);
            // A and B each stage 16 values of k for a block edge plus one padding element. A block
            // of 64 needs 2 * 16 * 65 * 4 = 8320 bytes.
            return uint64_t{2} * 16 * (tile.workGroup * tile.tile + 1) * 4;
        }
        case GemmKind::RowBlock:
            // Sixteen bytes per row of the block, so 1024 for a block of 64.
            return uint64_t{gemmRowBlockSize(s.m, limits)} * 16;
        // Kinds without an entry report 0 and so pass the comparison with the limit.
        default:
            return 0;
    }
}

GemmKind builtGemmKind(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, bool transA,
                       bool transB, const GemmDeviceLimits& limits) {
    // Narrows the preferred kind to one that can run here. Both the support query and
    // makeGemmHandle go through this function, so they agree on what is accepted.
    const GemmKind chosen = selectGemmKind(dst, a, b, transA, transB, limits);
    // The Adreno kind binds chunks of its operands; the others bind them whole.
    if (chosen == GemmKind::Adreno && gemmAdrenoPlan(dst, a, b, transA, transB, limits).ok)
        return GemmKind::Adreno;
    // The vector kinds bind chunks of their operands and large-K rows of them, the
    // others bind them whole.
    const bool fits = gemmFitsStorageRange(dst, a, b, limits);
    const bool vector =
        chosen == GemmKind::ScalarA || chosen == GemmKind::GemvN || chosen == GemmKind::GemvT;
    const bool chunked =
        (vector && !gemmVectorChunks(chosen, dst, a, b, transA, limits).empty()) ||
        (chosen == GemmKind::LargeK && gemmLargeKBindings(dst, a, b, transA, transB, limits).ok);
    // Neither whole nor in chunks: nothing can bind the operands, the row block included.
    if (!fits && !chunked) return GemmKind::None;
    const GemmSizes s = gemmSizesOf(dst, a, transA);
    auto sharedFits = [&](GemmKind kind) {
        return gemmSharedMemoryBytes(kind, dst, a, transA, limits) <= limits.maxSharedMemory;
    };
    // A planned group size of 0 means that the device's limits are too tight for the kind. For
    // kinds without a case of their own this stays false, which leads to the row block; an Adreno
    // choice whose plan failed ends up here too.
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
    // The fallback binds whole operands, so a vector or large-K kind that only fits in chunks
    // cannot use it. A row block under 16 means that the device's groups are too narrow.
    if (!fits || gemmRowBlockSize(s.m, limits) < 16 || !sharedFits(GemmKind::RowBlock))
        return GemmKind::None;
    return GemmKind::RowBlock;
}

// The completed text doubles as the pipeline key in makeGemmHandle, so the block size, the
// transposes and the presence of C separate pipelines by themselves.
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

// Fills the push-constant record of the row block. gemmProgramOf copies it word by word, so its
// fields have to be 32 bits wide and lie in the order the shader declares.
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
    // One group per row block and per 16 columns. For M = 100, N = 40 and a block of 64 that is 2
    // * 3 = 6 groups along x for each slice.
    args.totalX = ((s.m + block - 1) / block) * args.numNBlocks;
    if (hasC) {
        // One value, one per column (a row), one per row (a column), or M x N.
        args.cRowStep = shapes.c.y == 1 ? 0 : static_cast<uint32_t>(shapes.c.x);
        // Together the two steps address C as m * cRowStep + n * cColumnStep: 0 and 0 for one
        // value, 0 and 1 for a row, 1 and 0 for a column, N and 1 for a full matrix. Without C
        // both stay 0.
        args.cColumnStep = shapes.c.x == 1 ? 0 : 1;
    }
    args.alpha = alpha;
    args.beta = beta;
    return args;
}

// The number of groups to dispatch: blocks along x, dst's z along y and its w along z. The counts
// are capped at the device's limits, while the uncapped ones travel in the push constants as
// totalX, dstZ and dstW.
GemmGrid gemmRowBlockGrid(const DimXYZW& dst, const GemmDeviceLimits& limits) {
    const auto m = static_cast<uint32_t>(dst.y), n = static_cast<uint32_t>(dst.x);
    const uint32_t block = gemmRowBlockSize(m, limits);
    const uint64_t totalX = uint64_t{(m + block - 1) / block} * ((n + 15) >> 4);
    return {static_cast<uint32_t>(std::min<uint64_t>(totalX, limits.maxGroupCount[0])),
            std::min(static_cast<uint32_t>(dst.z), limits.maxGroupCount[1]),
            std::min(static_cast<uint32_t>(dst.w), limits.maxGroupCount[2])};
}

// Turns an inner product into a matrix product with M x K inputs and N x K weights, hence transB.
// The code is an axis bit: K is the product of the axes inside it. An input of x = 4, y = 3, z = 2
// with code 4 has K = 12 and M = 2; 60 weights then give N = 5, and the output must hold 10
// values.
bool innerProductGemmShapes(const DimXYZW& output, const DimXYZW& x, const DimXYZW& w,
                            const DimXYZW* bias, int32_t rankCode, GemmShapes& shapes) {
    int64_t k = 0;
    switch (rankCode) {
        case 1:
            // No axis lies inside x, so each input value is a row of its own.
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
    // K must divide both counts, or the flattened rows would not be whole.
    if (k <= 0 || x.count <= 0 || w.count <= 0 || x.count % k != 0 || w.count % k != 0)
        return false;
    const auto k32 = static_cast<int32_t>(k);
    const int32_t m = static_cast<int32_t>(x.count / k), n = static_cast<int32_t>(w.count / k);
    if (int64_t{output.count} != int64_t{m} * n) return false;
    // A bias has one value per output column, and becomes a C of one row that serves all M rows.
    if (bias != nullptr && bias->count != n) return false;
    shapes.dst = DimXYZW{n, m, 1, 1, output.count, 2};
    shapes.a = DimXYZW{k32, m, 1, 1, x.count, 2};
    shapes.b = DimXYZW{k32, n, 1, 1, w.count, 2};
    shapes.c = bias != nullptr ? DimXYZW{n, 1, 1, 1, n, 1} : DimXYZW{};
    // Checks the shapes just built by the same rules as a plain Gemm, with the transposes the
    // inner product uses.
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

// Push constants are passed as 32-bit words, so a float goes in by its bit pattern; copying the
// bytes avoids reading it through a pointer of another type. 1.0f becomes 0x3F800000.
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

// A window of an operand from element `start` on (of `count`): the byte offset
// rounded down to the alignment, the remainder in elements and the range, at most
// `range` bytes.
struct GemmWindow {
    VkDeviceSize offset, range;
    uint32_t adjust;
};
GemmWindow gemmWindowOf(uint64_t start, uint64_t count, uint64_t elementSize, uint64_t align,
                        uint64_t range) {
    // The alignment in elements, at least 1 for alignments smaller than an element. With start =
    // 100, four-byte elements and an alignment of 64 bytes it is 16, adjust is 4 and the offset 96
    // * 4 = 384 bytes; the shader adds the 4 elements back.
    const uint64_t alignElements = std::max<uint64_t>(align / elementSize, 1);
    const uint64_t adjust = start % alignElements;
    const VkDeviceSize offset = (start - adjust) * elementSize;
    // The window ends at the end of the operand or at the range limit, whichever comes first. It
    // can therefore reach past the chunk, whose own sizes limit what the shader reads.
    return {offset, std::min<VkDeviceSize>(range, count * elementSize - offset),
            static_cast<uint32_t>(adjust)};
}

// The program of a built kind; the shapes have passed gemmShapesAgree and the kind
// is builtGemmKind's for them. A vector kind's chunk (the whole product without one)
// reads its operands from the element offsets of `offsets`: A, B, dst and C.
GemmProgram gemmProgramOf(GemmKind kind, const GemmShapes& shapes, bool hasC, float alpha,
                          float beta, bool transA, bool transB, const GemmDeviceLimits& limits,
                          const GemmVectorChunk* chunk = nullptr,
                          const std::vector<uint32_t>& offsets = {0, 0, 0, 0}) {
    const DimXYZW& dst = shapes.dst;
    const GemmSizes s = gemmSizesOf(dst, shapes.a, transA);
    const GemmVectorChunk whole{0, static_cast<uint32_t>(dst.w),
                                0, static_cast<uint32_t>(dst.z),
                                0, kind == GemmKind::GemvT ? s.k : s.n};
    const GemmVectorChunk& part = chunk != nullptr ? *chunk : whole;
    const uint32_t z = part.zn, w = part.wn, cn = part.cn;
    // The batch axes of A, B and dst in the chunk as every vector kind reads them.
    const std::vector<uint32_t> batch = {shapes.a.z == 1 ? 1 : z, shapes.a.w == 1 ? 1 : w,
                                         shapes.b.z == 1 ? 1 : z, shapes.b.w == 1 ? 1 : w, z};
    // With one output row C is one value or one per column.
    const uint32_t cColumnStep = hasC && shapes.c.x != 1 ? 1 : 0;
    // Dispatches are capped at the device's group count, with the full total among the push
    // constants.
    const uint32_t gx = limits.maxGroupCount[0];
    GemmProgram program;
    std::vector<uint32_t>& args = program.arguments;
    switch (kind) {
        case GemmKind::ScalarA: {
            // The group size comes from the whole N, not from the chunk, so the chunks of one
            // product share a shader text and thus a pipeline.
            const uint32_t size = scalarAWorkGroup(s.n, limits);
            program.name = "gemm scalar A";
            program.text = kGemmScalarAShader;
            replaceAll(program.text, "$WORK_GROUP_SIZE$", std::to_string(size));
            // The words have to match the shader's push-constant block: first the sizes, then the
            // batch extents, with the offsets, alpha and beta added at the end of this function.
            args = {cn};
            args.insert(args.end(), batch.begin(), batch.end());
            args.insert(args.end(), {w, cColumnStep});
            program.grid = {std::min(gemmCeilDiv(cn, size), gx),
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
            // One group per output value, so total counts columns times slices of the chunk.
            const uint32_t total = cn * z * w;
            args = {cn, s.k, total};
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
            // One group per 32 columns and slice. N is not cut for this kind: cn is the chunk's
            // number of k values.
            const uint32_t blocks = gemmCeilDiv(s.n, 32), total = blocks * z * w;
            // A chunk past the first in k adds to dst instead of overwriting it, which is a
            // different shader text and so a second pipeline.
            replaceAll(program.text, "$IN_PLACE$", part.c0 > 0 ? "1" : "0");
            // The third word is the k values per lane: a group of 256 has 8 lanes, so 1000 values
            // of k give 125 to each.
            args = {s.n, cn, gemmCeilDiv(cn, size / 32), total, blocks};
            args.insert(args.end(), batch.begin(), batch.end());
            args.push_back(cColumnStep);
            program.grid = {std::min(total, gx), 1, 1};
            break;
        }
        case GemmKind::Block2d: {
            // builtGemmKind has made sure that this tile is not the zero pair, so the divisions by
            // block below are defined.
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
            // mBlocks and nBlocks go along with total because the grid is one-dimensional and a
            // group index alone does not say which block and slice it means.
            args.insert(args.end(), {mBlocks, nBlocks, total, cRowStep, cColumnStep});
            program.grid = {std::min(total, gx), 1, 1};
            break;
        }
        case GemmKind::RowBlock: {
            program.name = "gemm row block";
            program.text = gemmRowBlockText(s.m, hasC, transA, transB, limits);
            const GemmRowBlockArguments rowBlock =
                gemmRowBlockArguments(shapes, hasC, alpha, beta, transA, limits);
            // The record's size sets the number of words, so a field added to it travels without a
            // change here.
            args.resize(sizeof rowBlock / sizeof(uint32_t));
            std::memcpy(args.data(), &rowBlock, sizeof rowBlock);
            program.grid = gemmRowBlockGrid(dst, limits);
            return program;  // its scalars are in its own record
        }
        // The large-K and Adreno kinds build their programs in their own record functions and do
        // not come through here.
        default:
            throw NodraDnnError("currently can't execute large gemm.");
    }
    replaceAll(program.text, "$HAS_C$", hasC ? "1" : "0");
    replaceAll(program.text, "$GEMM_BINDINGS$", kGemmBindings);
    // The 2-D block binds whole operands and its shader takes no offsets.
    if (kind != GemmKind::Block2d) args.insert(args.end(), offsets.begin(), offsets.end());
    // Alpha and beta are the last two words of the kinds that reach this point.
    args.insert(args.end(), {gemmFloatBits(alpha), gemmFloatBits(beta)});
    return program;
}

// A product recorded when it is made (one dispatch per chunk), with its kind for the
// layer log.
template <typename T>
class RecordedGemmHandle : public MultiDispatchHandle<T> {
public:
    RecordedGemmHandle(VulkanContext* context, GemmKind kind)
        : MultiDispatchHandle<T>(context), kind(kind) {}
    // Read by vulkanGemmPath, which reports it by name.
    const GemmKind kind;
};

// The parameters of a product recorded at its first run, and the state of that
// recording (its temporaries lie in the scratch memory).
template <typename T>
class LazyGemmHandle : public Handle<T> {
public:
    // Copies the shapes and scalars, because recording happens later than creation. The context is
    // held by reference and has to outlive the handle.
    LazyGemmHandle(VulkanContext& context, const GemmShapes& shapes, bool hasC, float alpha,
                   float beta, bool transA, bool transB)
        : context(context),
          shapes(shapes),
          hasC(hasC),
          alpha(alpha),
          beta(beta),
          transA(transA),
          transB(transB) {}

    // The live memories dst, A, B and C (null without C); throws when one is gone.
    std::array<std::shared_ptr<VulkanMemory<T>>, 4> lockOperands() const {
        // The order of the memories is the one given to bindMemories: dst, A, B, C.
        if (this->memories.size() < 3)
            throw NodraInternalLogicError("Memory is already destroyed.");
        std::array<std::shared_ptr<VulkanMemory<T>>, 4> held = {
            gemmOperandMemory<T>(this->memories[0]), gemmOperandMemory<T>(this->memories[1]),
            gemmOperandMemory<T>(this->memories[2]), nullptr};
        if (hasC && this->memories.size() > 3)
            held[3] = VulkanModule<T>::lockVulkanMemory(this->memories[3]);
        // hasC was fixed at creation and shaped the recording, so a C that has expired since then
        // is an error and is not treated as absent.
        if (hasC && !held[3]) throw NodraInternalLogicError("Memory is already destroyed.");
        return held;
    }

    VulkanContext& context;
    const GemmShapes shapes;
    const bool hasC;
    const float alpha, beta;
    const bool transA, transB;
    // Tells whether the command buffers may be submitted as they are, or must be recorded again
    // because the scratch memory has changed.
    ScratchRecording recording;
};

// A large-K product: recorded at its first run, not at creation (the partial-sum
// buffer, placed in the context's scratch memory, and both dispatches belong to the
// recording), and again when the scratch memory's generation moved on. The command
// buffer starts with the global barrier: other handles' temporaries share the
// memory. A recording that throws leaves the handle unrecorded, and the next run
// records afresh.
template <typename T>
class LargeKGemmHandle : public LazyGemmHandle<T> {
public:
    using Base = LazyGemmHandle<T>;
    using Base::Base;
    using Base::alpha, Base::beta, Base::context, Base::hasC, Base::recording, Base::shapes,
        Base::transA, Base::transB;
    ~LargeKGemmHandle() override { releaseRecording(); }

    // Hands the dispatches and the partial-sum buffer to the context's deferred lists.
    void releaseRecording() {
        // Marked as not current first, so that the next run records afresh whatever happens
        // afterwards. The parts are dropped before the mutex is taken, which keeps their
        // destructors from running under it.
        recording.current = false;
        parts.clear();
        std::lock_guard<std::mutex> lock(*context.mutex);
        // An earlier submission may still be using the buffer, so it is queued for later
        // destruction instead of being destroyed on the spot.
        if (partial != VK_NULL_HANDLE) context.deferredBuffers.push_back(partial);
        partial = VK_NULL_HANDLE;
    }

    // Must run with the memories bound, and leaves recording complete only if it reaches its end.
    void record();

    // The split dispatches (one per piece of k; the first owns the command buffer,
    // on Adreno each its own), then the reduction.
    std::vector<std::shared_ptr<VulkanHandle<T>>> parts;
    // Holds one M x N tile of floats per work group of k; written by the split dispatches and read
    // by the reduction.
    VkBuffer partial = VK_NULL_HANDLE;
};

// Plans the split, places the partial-sum buffer in scratch memory, and records one split dispatch
// per piece of k followed by the reduction into dst. The plan and the bindings are worked out
// again from the stored shapes and the device limits, as creation kept only the shapes.
template <typename T>
void LargeKGemmHandle<T>::record() {
    releaseRecording();
    // Holding the locked memories keeps them alive until the recording is finished.
    const auto [dstMemory, aMemory, bMemory, cMemory] = this->lockOperands();
    const GemmDeviceLimits limits = gemmLimitsOf(context, sizeof(T));
    const GemmSizes s = gemmSizesOf(shapes.dst, shapes.a, transA);
    const GemmLargeKPlan plan = gemmLargeKPlan(shapes.dst, shapes.a, transA, limits);
    if (plan.blockM == 0) throw NodraDnnError("currently can't execute large gemm.");
    if (gemmSharedMemoryBytes(GemmKind::LargeK, shapes.dst, shapes.a, transA, limits) >
        limits.maxSharedMemory)
        throw NodraDnnError("maxComputeSharedMemorySize is insufficient.");

    // A or B past one binding is bound row by row, each row from its aligned offset;
    // rows longer than one binding in pieces along k, a dispatch per piece.
    const GemmLargeKBindings rowBindings =
        gemmLargeKBindings(shapes.dst, shapes.a, shapes.b, transA, transB, limits);
    if (!rowBindings.ok) throw NodraDnnError("currently can't execute large gemm.");
    constexpr uint64_t es = sizeof(T);
    const uint32_t pieces = rowBindings.pieces(plan);
    // Binding 0 is the partial sums, A starts at 1, then come B and C. With 16 rows of A and B
    // bound whole, A takes 1 to 16, B is 17 and C is 18.
    const uint32_t bBinding = 1 + std::max<uint32_t>(rowBindings.aRows, 1);
    const uint32_t cBinding = bBinding + std::max<uint32_t>(rowBindings.bRows, 1);
    // The rows of A and B from k0 of a piece, and the piece's split shader.
    const auto rowWindows = [&](uint32_t rows, const DimXYZW& shape, uint32_t k0) {
        std::vector<GemmWindow> windows;
        // Row i starts at element i * K of its operand, and a piece starts k0 further on. An
        // operand bound whole has no rows, so its list stays empty.
        for (uint32_t i = 0; i < rows; ++i)
            windows.push_back(gemmWindowOf(uint64_t{i} * s.k + k0,
                                           static_cast<uint64_t>(shape.count), es,
                                           limits.offsetAlignment, limits.storageRange));
        return windows;
    };
    const auto splitShaderOf = [&](const std::vector<GemmWindow>& aRows,
                                   const std::vector<GemmWindow>& bRows) {
        // The remainders end up in the shader text, so pieces whose rows fall differently on the
        // alignment get shader modules of their own.
        std::vector<uint32_t> aAdjust, bAdjust;
        for (const GemmWindow& window : aRows) aAdjust.push_back(window.adjust);
        for (const GemmWindow& window : bRows) bAdjust.push_back(window.adjust);
        std::string text = kGemmLargeKShader;
        replaceAll(text, "$A_ROWS$", std::to_string(rowBindings.aRows));
        replaceAll(text, "$B_ROWS$", std::to_string(rowBindings.bRows));
        replaceAll(text, "$B_BINDING$", std::to_string(bBinding));
        replaceAll(text, "$C_BINDING$", std::to_string(cBinding));
        replaceAll(text, "$ROW_BUFFERS$", gemmLargeKRowBuffers(aAdjust, bAdjust));
        replaceAll(text, "$HAS_C$", hasC ? "1" : "0");
        replaceAll(text, "$TRANS_A$", transA ? "1" : "0");
        replaceAll(text, "$TRANS_B$", transB ? "1" : "0");
        replaceAll(text, "$BLOCK_SIZE_N$", std::to_string(plan.blockN));
        replaceAll(text, "$BLOCK_SIZE_M$", std::to_string(plan.blockM));
        replaceAll(text, "$SUB_BLOCK_SIZE_K$", std::to_string(plan.subBlockK));
        return getShaderModule<T>("gemm large K", context, text);
    };
    const VkShaderModule reductionShader =
        getShaderModule<T>("gemm large K reduction", context, kGemmLargeKReductionShader);

    const uint32_t count = s.m * s.n;
    // A separate tile per group lets the groups run without synchronising with each other. The
    // values are floats even when the operands are stored in half precision. With 256 groups and a
    // 16 x 16 result the buffer takes 256 * 256 * 4 = 262144 bytes.
    const VkDeviceSize partialBytes = VkDeviceSize{plan.groups} * count * sizeof(float);
    const VulkanResource& vk = *context.resource;
    createVkBuffer(context, &partial, partialBytes, 0, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                   VK_SHARING_MODE_EXCLUSIVE);
    // The driver may need more memory than the buffer's nominal size, so the scratch memory is
    // grown to the reported requirement. This has to happen before the bind, which is fixed to
    // whatever memory the context holds at that moment.
    VkMemoryRequirements requirements{};
    vk.vkGetBufferMemoryRequirements(context.device, partial, &requirements);
    if (context.workMemory == VK_NULL_HANDLE || context.workMemorySize < requirements.size)
        context.growScratchMemory(requirements.size);
    // Bound at offset 0, where other handles put their temporaries too; the barrier at the start
    // of the command buffer keeps their uses apart.
    NODRA_VK_CHECK(vk.vkBindBufferMemory(context.device, partial, context.workMemory, 0));
    // A command buffer holds at most one dispatch on Adreno (every piece and the
    // reduction get their own), 32 elsewhere: single submissions stay short. `owned`
    // tells whether a part frees `commands` with the recording.
    const uint32_t dispatchesPerCommandBuffer = isAdrenoGpu(limits.gpuFamily) ? 1 : 32;
    uint32_t dispatches = 0;
    VkCommandBuffer commands = allocateAndBeginCommandBuffer(context, context.commandPool, true);
    bool owned = false;
    try {
        constexpr uint32_t read = VK_ACCESS_SHADER_READ_BIT;
        constexpr uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        auto bytes = [](const std::shared_ptr<VulkanMemory<T>>& memory) {
            return VkDeviceSize{static_cast<uint32_t>(memory->elementCount())} * sizeof(T);
        };
        // The operands are made readable once, in the first command buffer. The later ones are
        // submitted after it, so they need no transitions of their own.
        const VkBuffer aBuffer = aMemory->bufferForRead(commands, read, stage, false);
        const VkBuffer bBuffer = bMemory->bufferForRead(commands, read, stage, false);
        const VkBuffer cBuffer =
            cMemory ? cMemory->bufferForRead(commands, read, stage, false) : VK_NULL_HANDLE;
        const VkBuffer dBuffer = dstMemory->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage);
        // The previous run's reduction reads the buffer the pieces write.
        recordBufferBarrier(context, commands, partial, stage, stage, VK_ACCESS_MEMORY_READ_BIT,
                            VK_ACCESS_MEMORY_WRITE_BIT, VK_WHOLE_SIZE, 0);
        // Gives a part the command buffer of its dispatch, a new one after every
        // dispatchesPerCommandBuffer dispatches.
        const auto startDispatch = [&](const std::shared_ptr<VulkanHandle<T>>& part,
                                       bool scratchBarrier) {
            // Only the first dispatch of a command buffer goes further; the others share the one
            // that is open, and their parts keep a null command buffer. Off Adreno, 40 pieces and
            // the reduction are 41 dispatches: 32 in the first command buffer and 9 in the second.
            if (dispatches++ % dispatchesPerCommandBuffer != 0) return;
            if (owned) {
                NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
                owned = false;
                commands =
                    allocateAndBeginCommandBuffer(context, context.commandPool, scratchBarrier);
            }
            // From here on the part frees the command buffer, and the catch block below must not
            // do so as well.
            part->commandBuffer = commands;
            owned = true;
        };
        for (uint32_t p = 0; p < pieces; ++p) {
            // A piece covers pieceGroups work groups, the last one what is left: 256 groups in
            // pieces of 100 make 100, 100 and 56. kBase is the first k of the piece, where the row
            // windows start.
            const uint32_t groupBase = p * rowBindings.pieceGroups;
            const uint32_t pieceGroups = std::min(rowBindings.pieceGroups, plan.groups - groupBase);
            const uint32_t kBase = groupBase * plan.kBlock;
            const std::vector<GemmWindow> aRows = rowWindows(rowBindings.aRows, shapes.a, kBase);
            const std::vector<GemmWindow> bRows = rowWindows(rowBindings.bRows, shapes.b, kBase);
            // [buffer, offset, range] of every binding: the partial sums, A (whole or
            // its rows), B (likewise) and C.
            std::vector<BufferBinding> bound = {{partial, 0, partialBytes}};
            const auto bindOperand = [&](VkBuffer buffer, VkDeviceSize size,
                                         const std::vector<GemmWindow>& rows) {
                // One binding for a whole operand, otherwise one per row in ascending order,
                // matching the numbering that gemmLargeKRowBuffers gives the blocks.
                if (rows.empty()) bound.push_back({buffer, 0, size});
                for (const GemmWindow& row : rows) bound.push_back({buffer, row.offset, row.range});
            };
            bindOperand(aBuffer, bytes(aMemory), aRows);
            bindOperand(bBuffer, bytes(bMemory), bRows);
            if (cMemory) bound.push_back({cBuffer, 0, bytes(cMemory)});
            std::vector<std::pair<VkBuffer, VkDeviceSize>> bindings;
            for (const BufferBinding& binding : bound)
                bindings.emplace_back(binding.buffer, binding.range);
            // The fifth and sixth words are the row and column steps of C, 0 along an axis on
            // which C has one value. The last two tell the shader where in the whole product its
            // piece lies, so partial tiles land in their own place and beta * C is added by group
            // 0 alone.
            const uint32_t splitArgs[10] = {
                s.m,
                s.n,
                s.k,
                plan.kBlock,
                hasC && shapes.c.y != 1 ? static_cast<uint32_t>(shapes.c.x) : 0,
                hasC && shapes.c.x != 1 ? 1u : 0u,
                gemmFloatBits(alpha),
                gemmFloatBits(beta),
                groupBase,
                kBase};
            const std::shared_ptr<VulkanHandle<T>> part = makeStorageBufferHandle<T>(
                context, splitShaderOf(aRows, bRows), bindings, sizeof splitArgs);
            parts.push_back(part);
            // Asks for the scratch barrier in case this dispatch opens a new command buffer.
            startDispatch(part, true);
            // The windows of the row bindings start past offset 0.
            std::vector<VkDescriptorBufferInfo> infos(bound.size());
            std::vector<VkWriteDescriptorSet> writes(bound.size());
            for (uint32_t i = 0; i < bound.size(); ++i)
                setStorageBufferWrite(infos, writes, i, part->descriptorSet, bound[i].buffer,
                                      bound[i].range, bound[i].offset,
                                      VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
            // The grid is the piece's groups of k along x and the row blocks along y.
            recordDispatch(context, commands, part->pipeline, part->pipelineLayout,
                           part->descriptorSet, writes, pieceGroups, sizeof splitArgs, splitArgs,
                           plan.mBlocks);
        }
        // The reduction adds up the tiles of all groups, whichever piece wrote them, so it runs
        // once after the last piece.
        const uint32_t reductionArgs[2] = {count, plan.groups};
        const std::shared_ptr<VulkanHandle<T>> reduction = makeStorageBufferHandle<T>(
            context, reductionShader, {{dBuffer, bytes(dstMemory)}, {partial, partialBytes}},
            sizeof reductionArgs);
        parts.push_back(reduction);
        startDispatch(reduction, false);
        // The split dispatches must have finished writing before the reduction reads the sums.
        // When the reduction opens a command buffer of its own, this barrier stands in for the one
        // at the start.
        recordBufferBarrierAfterWrite(context, commands, partial, stage, stage, read, VK_WHOLE_SIZE,
                                      0);
        // One invocation per output value in groups of 64: at most 256 values, so at most 4
        // groups.
        recordDispatch(context, commands, reduction->pipeline, reduction->pipelineLayout,
                       reduction->descriptorSet, {}, gemmCeilDiv(count, 64), sizeof reductionArgs,
                       reductionArgs);
        NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
    } catch (...) {
        // A command buffer that no part owns yet would be lost here, so it goes to the deferred
        // list; owned ones are released with their parts.
        if (!owned) {
            std::lock_guard<std::mutex> lock(*context.mutex);
            context.deferredCommandBuffers.push_back(commands);
        }
        throw;
    }
    // Remembers the state in which the recorded commands leave dst, for runs that submit them
    // again without recording.
    this->captureOutputState(dstMemory);
    // Comes last, so that an exception anywhere above leaves the recording marked as incomplete.
    recording.complete(context);
}

// Records a large-K handle that is not (or no longer) recorded, then submits it.
template <typename T>
void runLargeKGemm(LargeKGemmHandle<T>& handle, bool profile) {
    // False before the first run and after the scratch memory has been replaced, since the
    // recorded buffers are bound to the old memory.
    if (!handle.recording.valid(handle.context)) {
        try {
            handle.record();
        } catch (...) {
            // Drops the parts recorded so far, so a failed attempt leaves nothing that a later run
            // could submit.
            handle.releaseRecording();
            throw;
        }
    }
    // Submitting an existing recording does not pass through bufferForWrite, so the output's
    // tracked state is set from what was captured while recording.
    if (const auto output = VulkanModule<T>::lockVulkanMemory(handle.memories.front()))
        handle.restoreOutputState(output);
    // Parts that share an earlier part's command buffer hold none themselves and are skipped, so
    // each command buffer is submitted once, in recording order.
    for (const auto& part : handle.parts)
        if (part->commandBuffer != VK_NULL_HANDLE)
            handle.context.queueThread->submit(part->commandBuffer, false, false);
    // Profiling measures the run itself, so it waits for the queue to finish.
    if (profile) handle.context.queueThread->waitIdle();
}

// ---- Adreno

// A product in chunks that each fit one binding (gemmAdrenoPlan): per chunk one
// command buffer with the transposes of A (when stored M x K) and of B (when stored
// N x K) into the scratch memory, then the register-tiled product; chunks of k after
// the first add to dst in place. Recorded at the first run and again when the
// scratch memory's generation moved on; every command buffer starts with the global
// barrier, since other handles' temporaries share the memory.
template <typename T>
class AdrenoGemmHandle : public LazyGemmHandle<T> {
public:
    using Base = LazyGemmHandle<T>;
    using Base::Base;
    using Base::alpha, Base::beta, Base::context, Base::hasC, Base::recording, Base::shapes,
        Base::transA, Base::transB;
    ~AdrenoGemmHandle() override { releaseRecording(); }

    // Hands the records (each product record owns its chunk's command buffer) and the
    // transposed operands to the context's deferred lists.
    void releaseRecording() {
        // Same order as for the large-K handle: mark as stale, drop the records outside the mutex,
        // then queue the temporaries for later destruction. commandBuffers holds plain copies of
        // handles owned by the product records, so clearing it frees nothing.
        recording.current = false;
        records.clear();
        pipelines.clear();
        commandBuffers.clear();
        std::lock_guard<std::mutex> lock(*context.mutex);
        for (VkBuffer* buffer : {&transposedA, &transposedB}) {
            if (*buffer != VK_NULL_HANDLE) context.deferredBuffers.push_back(*buffer);
            *buffer = VK_NULL_HANDLE;
        }
    }

    // Takes the module as well, because its pipelines are shared through the module's map.
    void record(VulkanModule<T>& module);

    // Transposes and products alike: each record owns the descriptor set of its dispatch, and
    // those of the products a command buffer too.
    std::vector<std::shared_ptr<VulkanHandle<T>>> records;
    // Keeps the shared pipelines alive for as long as the recorded commands refer to them.
    std::vector<std::shared_ptr<VulkanShaderSpecificHandle>> pipelines;
    std::vector<VkCommandBuffer> commandBuffers;  // one per chunk, in submission order
    // Null when the operand's stored layout is read directly: A when transposed, B when not.
    VkBuffer transposedA = VK_NULL_HANDLE, transposedB = VK_NULL_HANDLE;
};

// Walks the chunks of gemmAdrenoPlan in the order w, z, rows, columns, k and records a command
// buffer for each. k runs innermost and upwards because its first chunk overwrites dst and applies
// C, and the later ones add to what is there.
template <typename T>
void AdrenoGemmHandle<T>::record(VulkanModule<T>& module) {
    releaseRecording();
    const auto [dstMemory, aMemory, bMemory, cMemory] = this->lockOperands();
    const GemmDeviceLimits limits = gemmLimitsOf(context, sizeof(T));
    const DimXYZW &d = shapes.dst, &a = shapes.a, &b = shapes.b, &c = shapes.c;
    const GemmSizes s = gemmSizesOf(d, a, transA);
    const GemmAdrenoPlan plan = gemmAdrenoPlan(d, a, b, transA, transB, limits);
    // The plan was already good when the handle was chosen; this covers a context whose limits
    // give another answer by the time of recording.
    if (!plan.ok) throw NodraDnnError("Failed to calculate memory size for Gemm.");
    constexpr uint64_t es = sizeof(T);
    constexpr uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    constexpr uint32_t read = VK_ACCESS_SHADER_READ_BIT;
    const VulkanResource& vk = *context.resource;
    const auto u32 = [](int32_t v) { return static_cast<uint32_t>(v); };

    // The transposed operands at the start of the scratch memory.
    const auto sliceCount = [&](const DimXYZW& x) {
        // Slices of an operand in a full chunk; a broadcast axis has extent 1 and stays 1.
        return uint64_t{std::min(u32(x.z), plan.zChunk)} * std::min(u32(x.w), plan.wChunk);
    };
    // The transposed copies are sized for a full chunk and reused by each one. They are padded to
    // whole blocks of 8 rows or 4 columns, so the product can read full vectors at the edges.
    const VkDeviceSize bytesA =
        transA ? 0 : 8 * uint64_t{plan.mChunk} * plan.kChunk * sliceCount(a) * es;
    const VkDeviceSize bytesB =
        transB ? 4 * uint64_t{plan.nChunk} * plan.kChunk * sliceCount(b) * es : 0;
    VkMemoryRequirements reqA{}, reqB{};
    if (bytesA != 0) {
        createVkBuffer(context, &transposedA, bytesA, 0, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                       VK_SHARING_MODE_EXCLUSIVE);
        vk.vkGetBufferMemoryRequirements(context.device, transposedA, &reqA);
    }
    if (bytesB != 0) {
        createVkBuffer(context, &transposedB, bytesB, 0, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                       VK_SHARING_MODE_EXCLUSIVE);
        vk.vkGetBufferMemoryRequirements(context.device, transposedB, &reqB);
    }
    // Both copies share one piece of scratch memory, B's after A's at the next offset that B's
    // buffer accepts. If A needs 1000 bytes and B's alignment is 256, B starts at 1024. Without a
    // copy of A the size is 0 and B starts at 0.
    const VkDeviceSize offsetB =
        reqB.alignment > 1 ? (reqA.size + reqB.alignment - 1) / reqB.alignment * reqB.alignment
                           : reqA.size;
    if (bytesA + bytesB != 0) {
        const VkDeviceSize total = offsetB + reqB.size;
        // Grown once to the size of both copies before either is bound; growing between the two
        // binds would leave them in different memory.
        if (context.workMemory == VK_NULL_HANDLE || context.workMemorySize < total)
            context.growScratchMemory(total);
        if (transposedA != VK_NULL_HANDLE)
            NODRA_VK_CHECK(
                vk.vkBindBufferMemory(context.device, transposedA, context.workMemory, 0));
        if (transposedB != VK_NULL_HANDLE)
            NODRA_VK_CHECK(
                vk.vkBindBufferMemory(context.device, transposedB, context.workMemory, offsetB));
    }

    // A window of an operand from element `start` on: the aligned byte offset, the
    // remainder in elements and the range, at most the device's (the plan keeps each
    // chunk's elements within 32 KiB less, so the remainder always fits).
    const auto windowOf = [&](uint64_t start, uint64_t count) {
        return gemmWindowOf(start, count, es, plan.align, limits.storageRange);
    };
    const auto gridOf = [&](uint32_t groups, int axis) {
        return std::min(groups, limits.maxGroupCount[axis]);
    };
    // Writes flags as a string of 0 and 1 for the pipeline keys, for example "010".
    const auto digits = [](std::initializer_list<bool> flags) {
        std::string text;
        for (const bool flag : flags) text += flag ? '1' : '0';
        return text;
    };

    const uint32_t tile = gemmTransposeTile(limits);
    const GemmAdrenoGroup group = gemmAdrenoGroup(limits);
    // The outputs covered by one group: 4 columns per invocation along x and 8 rows along y. A
    // group of 8 x 4 covers 32 by 32.
    const uint32_t blockN = 4 * group.x, blockM = 8 * group.y;
    // Half storage accumulates in half precision except on Adreno.
    const bool halfAccumulation = sizeof(T) == 2 && gemmVendorOf(limits) != GpuVendor::Adreno;
    // Scalars within 1e-5 of 1 count as 1 and select the shader without that multiplication.
    const bool alphaNotOne = std::fabs(alpha - 1.0f) >= 1e-5f;
    const bool betaNotOne = std::fabs(beta - 1.0f) >= 1e-5f;
    // Pipelines first needed by this recording. They are handed to the module together, after the
    // last chunk has been recorded.
    std::vector<CachedPipeline> fresh;

    // A transpose pass of `rows` source rows of K values from element `start` into
    // the temporary `target` of kChunk rows of `width` values.
    const auto recordTranspose = [&](VkCommandBuffer commands, const char* name, VkBuffer target,
                                     VkDeviceSize targetBytes,
                                     const std::shared_ptr<VulkanMemory<T>>& source, uint64_t start,
                                     uint32_t rows, uint32_t width, uint32_t kOff, uint32_t kLen,
                                     uint32_t slices) {
        // Tiles along the rows and along k. Where the device allows fewer groups than that, the
        // loop flags below make the shader cover the rest.
        const uint32_t gx = gemmCeilDiv(rows, tile), gy = gemmCeilDiv(kLen, tile);
        const uint32_t dx = gridOf(gx, 0), dy = gridOf(gy, 1), dz = gridOf(slices, 2);
        // Clipping is compiled in when the last tile reaches past the source rows or the width of
        // the copy. With tiles of 16 and 40 rows there are 3 tiles covering 48, so it is needed;
        // 48 rows in a copy 48 wide would do without.
        const bool clipX = rows < uint64_t{tile} * gx || width < uint64_t{tile} * gx;
        const bool clipY = s.k - kOff < uint64_t{tile} * gy || plan.kChunk < uint64_t{tile} * gy;
        const bool flags[5] = {dx < gx, dy < gy, dz < slices, clipX, clipY};
        // The key carries the tile and the five flags, which is everything gemmTransposeText
        // substitutes; the sizes are push constants.
        const std::string key = std::string(name) + std::to_string(tile) + "," +
                                digits({flags[0], flags[1], flags[2], flags[3], flags[4]});
        const auto pipeline = lookupPipeline<T>(
            module, key, [&] { return gemmTransposeText(tile, flags); }, 2, 14 * sizeof(uint32_t),
            fresh);
        pipelines.push_back(pipeline);
        // The record holds just a descriptor set, as the dispatch goes into the product's command
        // buffer.
        records.push_back(makeDescriptorSetHandle<T>(context, pipeline->descriptorSetLayout, 2));
        const GemmWindow window = windowOf(start, static_cast<uint64_t>(source->elementCount()));
        // An earlier product may still be reading the copy that this pass overwrites.
        recordBufferBarrier(context, commands, target, stage, stage, VK_ACCESS_MEMORY_READ_BIT,
                            VK_ACCESS_MEMORY_WRITE_BIT, VK_WHOLE_SIZE, 0);
        const VkBuffer sourceBuffer = source->bufferForRead(commands, read, stage, false);
        // Fourteen words, the count given to lookupPipeline above; the last is the window's
        // remainder in elements.
        recordCachedDispatch(
            context, commands, *pipeline, records.back()->descriptorSet,
            {{target, 0, targetBytes}, {sourceBuffer, window.offset, window.range}},
            {gx, gy, slices, s.k, rows, width, plan.kChunk, kOff, 0, 0, 0, 0, 0, window.adjust}, dx,
            dy, dz);
    };

    // The first slice that each copy currently holds. The start value matches no slice, so the
    // first chunk transposes.
    uint64_t lastA = ~uint64_t{0}, lastB = ~uint64_t{0};
    // Elements per stored matrix of A and B, used to step from slice to slice.
    const uint64_t aSlice = uint64_t{u32(a.x)} * u32(a.y), bSlice = uint64_t{u32(b.x)} * u32(b.y);
    const uint64_t dCount = static_cast<uint64_t>(dstMemory->elementCount());
    const uint64_t aCount = static_cast<uint64_t>(aMemory->elementCount());
    const uint64_t bCount = static_cast<uint64_t>(bMemory->elementCount());
    for (uint32_t wOff = 0; wOff < u32(d.w); wOff += plan.wChunk) {
        for (uint32_t zOff = 0; zOff < u32(d.z); zOff += plan.zChunk) {
            const uint32_t slicesW = std::min(u32(d.w) - wOff, plan.wChunk);
            const uint32_t slicesZ = std::min(u32(d.z) - zOff, plan.zChunk);
            const uint32_t slicesD = slicesW * slicesZ;
            // The first slice of each operand and its slice counts in the chunk.
            const auto firstSlice = [&](const DimXYZW& x) {
                return uint64_t{x.w == 1 ? 0 : wOff} * u32(x.z) + (x.z == 1 ? 0 : zOff);
            };
            // A broadcast operand has the same first slice for several chunks of dst, which is
            // what allows its copy to be kept.
            const uint64_t sliceA = firstSlice(a), sliceB = firstSlice(b);
            const uint32_t aZ = a.z == 1 ? 1 : slicesZ, aW = a.w == 1 ? 1 : slicesW;
            const uint32_t bZ = b.z == 1 ? 1 : slicesZ, bW = b.w == 1 ? 1 : slicesW;
            for (uint32_t mOff = 0; mOff < plan.mBlocks; mOff += plan.mChunk) {
                // mOff counts blocks of 8. With M = 20 and chunks of 2 blocks, the first has 16
                // rows and the second 20 - 16 = 4.
                const uint32_t rows = std::min(s.m - 8 * mOff, 8 * plan.mChunk);
                const VkBuffer dBuffer =
                    dstMemory->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage);
                // The chunks of dst are contiguous: slices, then rows.
                const uint64_t dStart =
                    ((uint64_t{wOff} * u32(d.z) + zOff) * s.m + 8 * uint64_t{mOff}) * s.n;
                const GemmWindow dWindow = windowOf(dStart, dCount);
                for (uint32_t nOff = 0; nOff < plan.nBlocks; nOff += plan.nChunk) {
                    // Column chunks share the dst window of their rows, since a column range is
                    // not contiguous in memory. The shader gets the first block and the end column
                    // instead.
                    const uint32_t cols = std::min(s.n - 4 * nOff, 4 * plan.nChunk);
                    for (uint32_t kOff = 0; kOff < s.k; kOff += plan.kChunk) {
                        const uint32_t kLen = std::min(s.k - kOff, plan.kChunk);
                        // C enters with the first chunk of k only; adding it to later ones would
                        // count beta * C several times.
                        const bool inPlace = kOff > 0, withC = hasC && kOff == 0;
                        const uint32_t gX = gemmCeilDiv(cols, blockN);
                        const uint32_t gY = gemmCeilDiv(rows, blockM);
                        const uint32_t dX = gridOf(gX, 0), dY = gridOf(gY, 1),
                                       dZ = gridOf(slicesD, 2);
                        const bool withBeta = withC && betaNotOne;
                        // The windows of A and B read directly (transposed ones are bound
                        // whole), and vectors of four where their offsets and row lengths
                        // (for dst also N, outside in-place chunks) are multiples of 4.
                        const GemmWindow aWindow =
                            transA ? windowOf(aSlice * sliceA + uint64_t{kOff} * s.m, aCount)
                                   : GemmWindow{0, bytesA, 0};
                        const GemmWindow bWindow =
                            transB ? GemmWindow{0, bytesB, 0}
                                   : windowOf(bSlice * sliceB + uint64_t{kOff} * s.n, bCount);
                        // Row lengths of A and B as the product reads them, either the stored rows
                        // or the padded rows of the copy. The padded lengths are multiples of 8
                        // and 4, so a copy qualifies for vector reads.
                        const uint32_t aX = transA ? s.m : 8 * plan.mChunk;
                        const uint32_t bX = transB ? 4 * plan.nChunk : s.n;
                        // The two remainder flags compile in the handling of partly filled groups,
                        // which a chunk of exact multiples of blockM and blockN does without.
                        const GemmAdrenoVariant variant{
                            group,
                            dX < gX,
                            dY < gY,
                            dZ < slicesD,
                            inPlace,
                            withC,
                            rows % blockM != 0,
                            cols % blockN != 0,
                            alphaNotOne,
                            withBeta,
                            halfAccumulation,
                            aWindow.adjust % 4 == 0 && aX % 4 == 0,
                            bWindow.adjust % 4 == 0 && bX % 4 == 0,
                            !inPlace && s.n % 4 == 0 && dWindow.adjust % 4 == 0};
                        // Lists each property that gemmAdrenoText writes into the shader, so equal
                        // keys mean equal text.
                        const std::string key =
                            "Gemm adreno " + std::to_string(group.x) + "," +
                            std::to_string(group.y) + "," +
                            digits({variant.loopX, variant.loopY, variant.loopZ, inPlace, withC,
                                    variant.edgeM, variant.edgeN, alphaNotOne, withBeta,
                                    halfAccumulation, variant.aVec4, variant.bVec4,
                                    variant.dstVec4});
                        const uint32_t bindings = withC ? 4 : 3;
                        const auto pipeline = lookupPipeline<T>(
                            module, key, [&] { return gemmAdrenoText(variant); }, bindings,
                            25 * sizeof(uint32_t), fresh);
                        pipelines.push_back(pipeline);
                        // The product's record owns the chunk's command buffer.
                        auto product =
                            makeSharedPipelineChunk<T>(context, *pipeline, bindings, true, true);
                        records.push_back(product);
                        const VkCommandBuffer commands = product->commandBuffer;
                        commandBuffers.push_back(commands);
                        // The copy of A can be kept when it holds the whole of M and K and the
                        // slice is unchanged, for instance from one column chunk to the next. If
                        // rows or k are split, the copy is overwritten by another part and has to
                        // be made again.
                        if (!transA && !(plan.mChunk == plan.mBlocks && plan.kChunk == s.k &&
                                         sliceA == lastA)) {
                            recordTranspose(commands, "Gemm (adreno transpose a)", transposedA,
                                            bytesA, aMemory,
                                            uint64_t{s.k} * 8 * mOff + aSlice * sliceA, rows,
                                            8 * plan.mChunk, kOff, kLen, aW * aZ);
                            lastA = sliceA;
                        }
                        // The same for B: reused across row chunks and across slices that B is
                        // broadcast over, as long as neither columns nor k are split.
                        if (transB && !(plan.nChunk == plan.nBlocks && plan.kChunk == s.k &&
                                        sliceB == lastB)) {
                            recordTranspose(commands, "Gemm (adreno transpose b)", transposedB,
                                            bytesB, bMemory,
                                            uint64_t{s.k} * 4 * nOff + bSlice * sliceB, cols,
                                            4 * plan.nChunk, kOff, kLen, bW * bZ);
                            lastB = sliceB;
                        }
                        // The product reads the copies right after the transposes write them.
                        for (const VkBuffer buffer : {transposedA, transposedB})
                            if (buffer != VK_NULL_HANDLE)
                                recordBufferBarrierAfterWrite(context, commands, buffer, stage,
                                                              stage, read, VK_WHOLE_SIZE, 0);
                        std::vector<BufferBinding> bound = {
                            {dBuffer, dWindow.offset, dWindow.range}};
                        const VkBuffer aBuffer =
                            transA ? aMemory->bufferForRead(commands, read, stage, false)
                                   : transposedA;
                        const VkBuffer bBuffer =
                            transB ? transposedB
                                   : bMemory->bufferForRead(commands, read, stage, false);
                        bound.push_back({aBuffer, aWindow.offset, aWindow.range});
                        bound.push_back({bBuffer, bWindow.offset, bWindow.range});
                        GemmWindow cWindow{0, 0, 0};
                        if (withC) {
                            // C's rows of the chunk (one row of C serves every row).
                            cWindow = windowOf(c.y == 1 ? 0 : uint64_t{8} * mOff * u32(c.x),
                                               static_cast<uint64_t>(cMemory->elementCount()));
                            bound.push_back({cMemory->bufferForRead(commands, read, stage, false),
                                             cWindow.offset, cWindow.range});
                        }
                        // Must stay in step with the 25 words given to lookupPipeline and with the
                        // shader's block. The row offset is passed only when A is read directly,
                        // and B's column offset likewise: a copy holds just the chunk's own rows
                        // or columns and starts at 0.
                        const std::vector<uint32_t> push = {kLen,
                                                            transA ? s.m : 8 * plan.mChunk,
                                                            transB ? 4 * plan.nChunk : s.n,
                                                            withC ? u32(c.x) : 1,
                                                            withC ? u32(c.y) : 1,
                                                            s.n,
                                                            rows,
                                                            4 * nOff + cols,
                                                            dWindow.adjust,
                                                            transA ? mOff : 0,
                                                            transB ? 0 : nOff,
                                                            nOff,
                                                            aWindow.adjust,
                                                            bWindow.adjust,
                                                            cWindow.adjust,
                                                            slicesZ,
                                                            aZ,
                                                            aW,
                                                            bZ,
                                                            bW,
                                                            gX,
                                                            gY,
                                                            slicesD,
                                                            gemmFloatBits(alpha),
                                                            gemmFloatBits(beta)};
                        recordCachedDispatch(context, commands, *pipeline, product->descriptorSet,
                                             bound, push, dX, dY, dZ);
                        // The next chunk of k reads these values of dst to add to them, so the
                        // write has to be visible beyond this command buffer.
                        recordBufferBarrierAfterWrite(context, commands, dBuffer, stage, stage,
                                                      read, VK_WHOLE_SIZE, 0);
                        NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
                    }
                }
            }
        }
    }
    // Done after the loops, so that the shared map takes in the new pipelines once all chunks are
    // recorded.
    commitPipelines(module, fresh);
    this->captureOutputState(dstMemory);
    recording.complete(context);
}

// Records an Adreno handle that is not (or no longer) recorded, then submits its
// chunks in order.
template <typename T>
void runAdrenoGemm(VulkanModule<T>& module, AdrenoGemmHandle<T>& handle, bool profile) {
    if (!handle.recording.valid(handle.context)) {
        // A failed recording is thrown away completely before the error goes on, and the next run
        // starts over.
        try {
            handle.record(module);
        } catch (...) {
            handle.releaseRecording();
            throw;
        }
    }
    // Needed when the old recording is submitted again, because then nothing else updates the
    // output's tracked state.
    if (const auto output = VulkanModule<T>::lockVulkanMemory(handle.memories.front()))
        handle.restoreOutputState(output);
    // The order matters, as chunks of k accumulate in dst and chunks reuse the transposed copies.
    for (const VkCommandBuffer commands : handle.commandBuffers)
        handle.context.queueThread->submit(commands, false, false);
    if (profile) handle.context.queueThread->waitIdle();
}

// A vector kind in chunks: every chunk records into a command buffer of its own. The
// handle's command buffer is the last chunk's; the earlier ones are submitted before
// it, in chunk order.
template <typename T>
class ChunkedGemmHandle : public RecordedGemmHandle<T> {
public:
    using RecordedGemmHandle<T>::RecordedGemmHandle;
    // The last chunk's command buffer belongs to the base handle. The earlier ones are released
    // here, through the deferred list, because the device may still be executing them.
    ~ChunkedGemmHandle() override {
        std::lock_guard<std::mutex> lock(*this->context->mutex);
        for (const VkCommandBuffer commands : earlierCommandBuffers)
            this->context->deferredCommandBuffers.push_back(commands);
    }

    // In chunk order and already ended; runGemm submits them ahead of the base handle's.
    std::vector<VkCommandBuffer> earlierCommandBuffers;
};

// Records the product of the memories read with the given matrix shapes (the
// memories' own shapes for Gemm, the flattened ones for the inner product) with the
// kind builtGemmKind names, binds [dst, A, B, C] and hands the handle to the module.
template <typename T>
DnnHandleRef makeGemmHandle(VulkanModule<T>& module, const DnnMemoryRef& output,
                            const DnnMemoryRef& a, const DnnMemoryRef& b, const DnnMemoryRef& c,
                            const GemmShapes& shapes, float alpha, float beta, bool transA,
                            bool transB) {
    // Goes through the stages in a fixed order: lock and check the operands, try the
    // cooperative-matrix path, pick the kind, then either return a handle that records at its
    // first run or record the chunks here.
    VulkanContext& context = module.context();
    const auto dstMemory = gemmOperandMemory<T>(output);
    const auto aMemory = gemmOperandMemory<T>(a);
    const auto bMemory = gemmOperandMemory<T>(b);
    // An expired or empty C is no C.
    const auto cMemory = VulkanModule<T>::lockVulkanMemory(c);
    // Presence of C is decided by the live memory, and shapes.c is looked at only when there is
    // one.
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
        // An expired reference means that no handle was made, and the usual selection takes over.
        if (!made.expired()) return made;  // else the reservation refused: the next kind
    }
    const GemmDeviceLimits limits = gemmLimitsOf(context, sizeof(T));
    const GemmKind kind = builtGemmKind(dst, shapes.a, shapes.b, transA, transB, limits);
    // Adreno was preferred but found no plan, and no other kind took over; this gets its own
    // message, apart from the general refusal.
    if (kind == GemmKind::None &&
        selectGemmKind(dst, shapes.a, shapes.b, transA, transB, limits) == GemmKind::Adreno)
        throw NodraDnnError("Failed to calculate memory size for Gemm.");
    if (kind == GemmKind::Adreno) {
        // Recorded at the first run.
        auto handle = std::make_shared<AdrenoGemmHandle<T>>(context, shapes, cMemory != nullptr,
                                                            alpha, beta, transA, transB);
        // The memories are bound in the order that lockOperands expects. Nothing is recorded yet,
        // so there is no output state to pass.
        handle->bindMemories({output, a, b, c}, nullptr);
        return module.adoptHandle(handle);
    }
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
    // The pipeline of each variant (its key is the completed text) is shared through
    // the module's map; the handle owns its descriptor sets and command buffer. The
    // vector kinds record one dispatch per chunk, each over its windows of the
    // operands; the others one dispatch over whole memories.
    const bool vector =
        kind == GemmKind::ScalarA || kind == GemmKind::GemvN || kind == GemmKind::GemvT;
    // The kinds without chunks get one placeholder entry so that the loop below runs once; its
    // values are not used, as those kinds pass no chunk to gemmProgramOf.
    const std::vector<GemmVectorChunk> chunks =
        vector ? gemmVectorChunks(kind, dst, shapes.a, shapes.b, transA, limits)
               : std::vector<GemmVectorChunk>{GemmVectorChunk{}};
    std::vector<CachedPipeline> fresh;
    const bool chunked = chunks.size() > 1;
    // Points to the same object as handle, kept under its own type to reach the list of earlier
    // command buffers. It is null for a single chunk.
    const auto chunkedHandle =
        chunked ? std::make_shared<ChunkedGemmHandle<T>>(&context, kind) : nullptr;
    const std::shared_ptr<RecordedGemmHandle<T>> handle =
        chunked ? chunkedHandle : std::make_shared<RecordedGemmHandle<T>>(&context, kind);
    handle->commandBuffer = allocateAndBeginCommandBuffer(context, context.commandPool, false);
    VkCommandBuffer commands = handle->commandBuffer;
    constexpr uint32_t read = VK_ACCESS_SHADER_READ_BIT;
    constexpr uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    constexpr uint64_t es = sizeof(T);
    const uint64_t align = limits.offsetAlignment;
    const uint64_t range = limits.storageRange;
    auto count = [](const std::shared_ptr<VulkanMemory<T>>& memory) {
        return static_cast<uint64_t>(memory->elementCount());
    };
    // Reads first: they record the conversions and barriers the dispatch needs.
    const VkBuffer aBuffer = aMemory->bufferForRead(commands, read, stage, false);
    const VkBuffer bBuffer = bMemory->bufferForRead(commands, read, stage, false);
    const VkBuffer cBuffer =
        cMemory ? cMemory->bufferForRead(commands, read, stage, false) : VK_NULL_HANDLE;
    const VkBuffer dBuffer = dstMemory->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage);
    const GemmSizes s = gemmSizesOf(dst, shapes.a, transA);
    const auto z = static_cast<uint32_t>(dst.z);
    for (const GemmVectorChunk& chunk : chunks) {
        // Each chunk after the first closes the previous command buffer and opens its own. The
        // operands' transitions are in the first one, which is submitted first.
        if (&chunk != &chunks.front()) {
            NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(commands));
            chunkedHandle->earlierCommandBuffers.push_back(commands);
            // Cleared before the allocation, which may throw: the ended command buffer already
            // belongs to the list and must not be released by the base handle too.
            handle->commandBuffer = VK_NULL_HANDLE;
            commands = allocateAndBeginCommandBuffer(context, context.commandPool, false);
            handle->commandBuffer = commands;
        }
        std::vector<BufferBinding> bound;
        std::vector<uint32_t> offsets = {0, 0, 0, 0};
        // Later chunks of k add to dst and read no C.
        const bool inPlace = kind == GemmKind::GemvT && chunk.c0 > 0;
        const bool withC = cMemory != nullptr && !inPlace;
        // Whole operands from offset 0, so the offsets stay 0.
        if (!vector || chunks.size() == 1) {
            bound = {{dBuffer, 0, count(dstMemory) * es},
                     {aBuffer, 0, count(aMemory) * es},
                     {bBuffer, 0, count(bMemory) * es}};
            if (withC) bound.push_back({cBuffer, 0, count(cMemory) * es});
        } else {
            // Each operand's first element of the chunk: its own first slice, then the
            // chunk's first column (dst, B, C) or k value (A, B).
            const auto firstSlice = [&](const DimXYZW& x) {
                // Axes on which the operand is broadcast do not move it.
                return uint64_t{x.w == 1 ? 0 : chunk.w0} * static_cast<uint32_t>(x.z) +
                       (x.z == 1 ? 0 : chunk.z0);
            };
            const bool byK = kind == GemmKind::GemvT, scalar = kind == GemmKind::ScalarA;
            const uint64_t c0 = chunk.c0;
            // Take GemvN with K = 32 and a chunk starting at column 7 of slice 0: dst starts at
            // element 7, A at 0 and B at 7 * 32 = 224. For GemvT with N = 20 and a chunk starting
            // at k = 7, dst starts at 0, A at 7 and B at 7 * 20 = 140.
            const uint64_t dStart = (uint64_t{chunk.w0} * z + chunk.z0) * s.n + (byK ? 0 : c0);
            const uint64_t aStart = firstSlice(shapes.a) * (scalar ? 1 : s.k) + (byK ? c0 : 0);
            const uint64_t bStart =
                firstSlice(shapes.b) * (scalar ? 1 : s.k) * s.n + (byK      ? c0 * s.n
                                                                   : scalar ? c0
                                                                            : c0 * s.k);
            const GemmWindow dw = gemmWindowOf(dStart, count(dstMemory), es, align, range);
            const GemmWindow aw = gemmWindowOf(aStart, count(aMemory), es, align, range);
            const GemmWindow bw = gemmWindowOf(bStart, count(bMemory), es, align, range);
            bound = {{dBuffer, dw.offset, dw.range},
                     {aBuffer, aw.offset, aw.range},
                     {bBuffer, bw.offset, bw.range}};
            // The order differs from the bindings: offsets go A, B, dst, C, while the buffers are
            // bound as dst, A, B, C.
            offsets = {aw.adjust, bw.adjust, dw.adjust, 0};
            if (withC) {
                // One value of C per column: C's window follows the chunk's columns.
                const bool perColumn = shapes.c.x != 1 && !byK;
                // A single value, or a product cut along k, reads C from its start in each chunk
                // that uses it.
                const GemmWindow cw =
                    gemmWindowOf(perColumn ? c0 : 0, count(cMemory), es, align, range);
                bound.push_back({cBuffer, cw.offset, cw.range});
                offsets[3] = cw.adjust;
            }
            if (inPlace)
                recordBufferBarrierAfterWrite(context, commands, dBuffer, stage, stage,
                                              VK_ACCESS_SHADER_READ_BIT, VK_WHOLE_SIZE, 0);
        }
        // withC rather than the presence of C is passed on, so a later chunk of k gets a shader
        // without the C binding, in line with the bindings listed above.
        const GemmProgram program = gemmProgramOf(kind, shapes, withC, alpha, beta, transA, transB,
                                                  limits, vector ? &chunk : nullptr, offsets);
        const auto pushBytes = static_cast<uint32_t>(program.arguments.size() * sizeof(uint32_t));
        const auto bindingCount = static_cast<uint32_t>(bound.size());
        const auto pipeline = lookupPipeline<T>(
            module, std::string(program.name) + "\n" + program.text, [&] { return program.text; },
            bindingCount, pushBytes, fresh);
        // Each chunk gets a descriptor set of its own from the handle, since the windows differ
        // although the pipeline may be the same.
        VulkanHandle<T>& part = handle->addPart(pipeline, bindingCount);
        recordCachedDispatch(context, commands, *pipeline, part.descriptorSet, bound,
                             program.arguments, program.grid.x, program.grid.y, program.grid.z);
    }
    return finishMultiDispatchHandle<T>(module, handle, fresh, {output, a, b, c}, dstMemory);
}

}  // namespace

// ---- module slots

template <typename T>
bool VulkanModule<T>::isGemmSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor* a,
                                      const DnnShapeDescriptor* b, const DnnShapeDescriptor* c,
                                      float alpha, float beta, bool transA, bool transB) {
    // Answers from the shape descriptors, before memories exist. Missing operands are refused, and
    // a C that is null or marked absent counts as no C. Alpha and beta do not influence the
    // answer.
    if (output == nullptr || a == nullptr || b == nullptr) return false;
    const bool hasC = c != nullptr && c->absent == 0;
    if (!gemmShapesAgree(output->dims, a->dims, b->dims, hasC ? &c->dims : nullptr, transA, transB))
        return false;
    // The cooperative-matrix path is not consulted, so support rests on the kinds that
    // builtGemmKind can name.
    return builtGemmKind(output->dims, a->dims, b->dims, transA, transB,
                         gemmLimitsOf(context_, sizeof(T))) != GemmKind::None;
}

// Takes the shapes from the memories themselves. An absent C leaves shapes.c at its default, which
// makeGemmHandle does not read in that case.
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

// Swaps the memories behind a handle, in the same order as at creation; the result is
// rebindHandle's.
template <typename T>
bool VulkanModule<T>::updateGemmHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef a,
                                       DnnMemoryRef b, DnnMemoryRef c) {
    return rebindHandle(std::move(handle),
                        {std::move(output), std::move(a), std::move(b), std::move(c)});
}

// Submits a product according to the class of its handle. The large-K and Adreno handles may have
// to record first and manage their own submissions; the rest end in runHandle.
template <typename T>
void VulkanModule<T>::runGemm(DnnHandleRef handle) {
    const auto largeK = std::dynamic_pointer_cast<LargeKGemmHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
    if (largeK) {
        runLargeKGemm(*largeK, profileMode);
        return;
    }
    const auto adreno = std::dynamic_pointer_cast<AdrenoGemmHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
    if (adreno) {
        runAdrenoGemm(*this, *adreno, profileMode);
        return;
    }
    // Returns true when the handle was a cooperative-matrix one and has been run.
    if (runCooperativeMatrixGemm(*this, handle)) return;
    const auto chunked = std::dynamic_pointer_cast<ChunkedGemmHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
    // The earlier chunks' command buffers, then (with the output's state) the last.
    if (chunked) {
        // In a chunked product the earlier command buffers hold the operands' transitions and the
        // lower chunks, so they go to the queue before the one that runHandle submits.
        for (const VkCommandBuffer commands : chunked->earlierCommandBuffers)
            context_.queueThread->submit(commands, false, false);
    }
    runHandle(std::move(handle));
}

// Flattening in MatMul is not offered by this module.
template <typename T>
bool VulkanModule<T>::isMatMulFlattenSupported() {
    return false;
}

// Flattens the shapes and then asks the same question as isGemmSupported. The fixed flags say that
// the input is stored M x K and the weights N x K, and must equal those used in
// createInnerProductHandle.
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

// Builds the flattened shapes from the live memories and reuses the Gemm path. The bias is the C
// of the product and the scalars are both 1, which gives x * W^T + bias.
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

// The handle is an ordinary Gemm handle, so it is rebound as one, with x, w and the bias in the
// places of A, B and C.
template <typename T>
bool VulkanModule<T>::updateInnerProductHandle(DnnHandleRef handle, DnnMemoryRef output,
                                               DnnMemoryRef x, DnnMemoryRef w, DnnMemoryRef bias) {
    return updateGemmHandle(std::move(handle), std::move(output), std::move(x), std::move(w),
                            std::move(bias));
}

// Works because createInnerProductHandle returns the same handle classes as createGemmHandle.
template <typename T>
void VulkanModule<T>::runInnerProduct(DnnHandleRef handle) {
    runGemm(std::move(handle));
}

// Gives a copy of a large-K handle's recording state and, on request, how many command buffers it
// holds. Parts that share a command buffer have a null one and are not counted. Before the first
// run there are no parts and the count is 0. A handle of another class throws.
template <typename T>
ScratchRecording largeKRecordingOf(const DnnHandleRef& handle, size_t* commandBuffers) {
    const auto held = std::dynamic_pointer_cast<LargeKGemmHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
    if (!held) throw NodraInternalLogicError("Vulkan. Not a large-K handle.");
    if (commandBuffers != nullptr) {
        *commandBuffers = 0;
        for (const auto& part : held->parts)
            *commandBuffers += part->commandBuffer != VK_NULL_HANDLE;
    }
    return held->recording;
}

// The number of command buffers of a product recorded at creation: the earlier chunks plus the
// handle's own. A handle that is not chunked gives 1.
template <typename T>
size_t gemmCommandBuffersOf(const DnnHandleRef& handle) {
    const auto held = std::static_pointer_cast<Handle<T>>(handle.lock());
    if (!held) throw NodraInternalLogicError("Handle is already destroyed.");
    const auto chunked = std::dynamic_pointer_cast<ChunkedGemmHandle<T>>(held);
    return chunked ? chunked->earlierCommandBuffers.size() + 1 : 1;
}

// The counterpart for Adreno handles, where the count equals the number of chunks and is 0 until
// the first recording.
template <typename T>
ScratchRecording adrenoRecordingOf(const DnnHandleRef& handle, size_t* commandBuffers) {
    const auto held = std::dynamic_pointer_cast<AdrenoGemmHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
    if (!held) throw NodraInternalLogicError("Vulkan. Not an Adreno GEMM handle.");
    if (commandBuffers != nullptr) *commandBuffers = held->commandBuffers.size();
    return held->recording;
}

// These templates are defined here, so each is instantiated for the module's two element types;
// without that, callers in other sources would not link.
template ScratchRecording adrenoRecordingOf<float>(const DnnHandleRef&, size_t*);
template ScratchRecording adrenoRecordingOf<unsigned short>(const DnnHandleRef&, size_t*);
template size_t gemmCommandBuffersOf<float>(const DnnHandleRef&);
template size_t gemmCommandBuffersOf<unsigned short>(const DnnHandleRef&);
template ScratchRecording largeKRecordingOf<float>(const DnnHandleRef&, size_t*);
template ScratchRecording largeKRecordingOf<unsigned short>(const DnnHandleRef&, size_t*);

// Names the kind a handle was made with. A chunked handle derives from the recorded one and
// reports its kind too, while the two classes that record late are recognised by their type. Other
// handles, and an expired one, give an empty string.
template <typename T>
std::string vulkanGemmPath(const DnnHandleRef& handle) {
    const auto held = std::static_pointer_cast<Handle<T>>(handle.lock());
    if (const auto recorded = std::dynamic_pointer_cast<RecordedGemmHandle<T>>(held))
        return gemmKindName(recorded->kind);
    if (std::dynamic_pointer_cast<LargeKGemmHandle<T>>(held)) return gemmKindName(GemmKind::LargeK);
    if (std::dynamic_pointer_cast<AdrenoGemmHandle<T>>(held)) return gemmKindName(GemmKind::Adreno);
    return "";
}

template std::string vulkanGemmPath<float>(const DnnHandleRef&);
template std::string vulkanGemmPath<unsigned short>(const DnnHandleRef&);

// Instantiates the member functions defined in this file one by one, since the rest of the class
// has its definitions elsewhere. A new Gemm or inner-product member needs a line here.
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
