// Matrix products on a Vulkan module: the kind selection and the chunk plans over
// device limits (no device needed), the support query and the refusals, the Gemm and
// MatMul layers on the FP32 and FP16 records against a double reference, the inner
// product driven on the module directly for every rank code, the Adreno kind under
// the family overrides, and the chunked kinds under a lowered storage range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/layer_harness.h"

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/gemm.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#endif

namespace vulkan_gemm_test {
namespace {

using namespace nodra::test;

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;

DimXYZW dims(int32_t x, int32_t y, int32_t z = 1, int32_t w = 1) {
    return DimXYZW{x, y, z, w, x * y * z * w, w > 1 ? 4 : z > 1 ? 3 : 2};
}

GemmDeviceLimits limitsFor(int32_t family, uint64_t range = 1u << 30) {
    GemmDeviceLimits limits;
    limits.gpuFamily = family;
    limits.deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    limits.storageRange = range;
    limits.offsetAlignment = 64;
    limits.maxWorkGroupInvocations = 1024;
    limits.maxSharedMemory = 32768;
    for (uint32_t& size : limits.maxWorkGroupSize) size = 1024;
    for (uint32_t& count : limits.maxGroupCount) count = 65535;
    return limits;
}

TEST(VulkanGemmKinds, SelectionFollowsTheShapesAndTheDevice) {
    constexpr int32_t nvidia = 0x200001, amd = 0x300021, intel = 0x100001;
    constexpr GemmKind row = GemmKind::RowBlock;
    struct Case {
        const char* what;
        DimXYZW dst, a, b;
        bool transA, transB;
        GemmDeviceLimits limits;
        GemmKind kind;   // the selection order's choice
        GemmKind built;  // what this build records
    };
    const Case cases[] = {
        {"A 1x1, B plain", dims(40, 1), dims(1, 1), dims(40, 1), false, false, limitsFor(nvidia),
         GemmKind::ScalarA, GemmKind::ScalarA},
        {"A 1x1, B transposed, M 1", dims(40, 1), dims(1, 1), dims(1, 40), false, true,
         limitsFor(nvidia), GemmKind::GemvN, GemmKind::GemvN},
        {"M 1, B plain", dims(40, 1), dims(70, 1), dims(40, 70), false, false, limitsFor(amd),
         GemmKind::GemvT, GemmKind::GemvT},
        // One row of B fits although B does not, but A's one row of 2048 floats and the
        // alignment slack do not: no chunk plan runs it.
        {"M 1, B beyond the range", dims(1000, 1), dims(2048, 1), dims(2048, 1000), false, true,
         limitsFor(intel, 8192), GemmKind::GemvN, GemmKind::None},
        {"16x16, K 512", dims(16, 16), dims(512, 16), dims(16, 512), false, false,
         limitsFor(nvidia), GemmKind::LargeK, GemmKind::LargeK},
        {"16x16, K 511", dims(16, 16), dims(511, 16), dims(16, 511), false, false,
         limitsFor(nvidia), row, row},
        {"16x17, K 512", dims(17, 16), dims(512, 16), dims(17, 512), false, false,
         limitsFor(nvidia), row, row},
        {"16x16, K 512, two slices", dims(16, 16, 2), dims(512, 16, 2), dims(16, 512), false, false,
         limitsFor(nvidia), row, row},
        {"NVIDIA 256", dims(256, 256), dims(256, 256), dims(256, 256), false, false,
         limitsFor(nvidia), GemmKind::Block2d, GemmKind::Block2d},
        {"NVIDIA 64: too few blocks", dims(64, 64), dims(64, 64), dims(64, 64), false, false,
         limitsFor(nvidia), row, row},
        {"NVIDIA 96: nine blocks", dims(96, 96), dims(96, 96), dims(96, 96), false, false,
         limitsFor(nvidia), row, row},
        {"Intel 256", dims(256, 256), dims(256, 256), dims(256, 256), false, false,
         limitsFor(intel), row, row},
        {"AMD, A rows misaligned, B rows aligned", dims(1024, 1000), dims(70, 1000), dims(1024, 70),
         false, false, limitsFor(amd), GemmKind::Block2d, GemmKind::Block2d},
        {"AMD, both misaligned", dims(1000, 1000), dims(70, 1000), dims(1000, 70), false, false,
         limitsFor(amd), row, row},
        {"beyond the range", dims(64, 64), dims(64, 64), dims(64, 64), false, false,
         limitsFor(nvidia, 4 * 4095), GemmKind::None, GemmKind::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(gemmShapesAgree(c.dst, c.a, c.b, nullptr, c.transA, c.transB));
        EXPECT_STREQ(gemmKindName(selectGemmKind(c.dst, c.a, c.b, c.transA, c.transB, c.limits)),
                     gemmKindName(c.kind));
        EXPECT_STREQ(gemmKindName(builtGemmKind(c.dst, c.a, c.b, c.transA, c.transB, c.limits)),
                     gemmKindName(c.built));
    }
    // gemv_t needs lanes of 32: narrower groups leave the product to the row block.
    GemmDeviceLimits narrow = limitsFor(amd);
    for (uint32_t& size : narrow.maxWorkGroupSize) size = 16;
    EXPECT_EQ(builtGemmKind(dims(40, 1), dims(70, 1), dims(40, 70), false, false, narrow), row);
    // Shared memory: the 2-D block of 32 needs 2 x 16 x 33 floats (4224 bytes), the row
    // block of 64 rows 64 four-vectors (1024 bytes); short of both, nothing is built.
    const DimXYZW wide = dims(256, 256);
    GemmDeviceLimits shared = limitsFor(nvidia);
    EXPECT_EQ(gemmSharedMemoryBytes(GemmKind::Block2d, wide, wide, false, shared), 4224u);
    EXPECT_EQ(gemmSharedMemoryBytes(GemmKind::RowBlock, wide, wide, false, shared), 1024u);
    shared.maxSharedMemory = 4224;
    EXPECT_EQ(builtGemmKind(wide, wide, wide, false, false, shared), GemmKind::Block2d);
    shared.maxSharedMemory = 4223;
    EXPECT_EQ(builtGemmKind(wide, wide, wide, false, false, shared), row);
    shared.maxSharedMemory = 1023;
    EXPECT_EQ(builtGemmKind(wide, wide, wide, false, false, shared), GemmKind::None);
    EXPECT_EQ(builtGemmKind(dims(40, 1), dims(1, 1), dims(40, 1), false, false, shared),
              GemmKind::ScalarA);  // no shared memory at all
}

TEST(VulkanGemmKinds, VectorKindsWorkGroupWidths) {
    constexpr int32_t nvidia = 0x200001, adreno = 0x500006, adreno5 = 0x500005, mali = 0x400001;
    auto device = [](int32_t family, uint32_t subgroupSize, bool arithmetic) {
        GemmDeviceLimits limits = limitsFor(family);
        limits.subgroupSize = subgroupSize;
        limits.subgroupArithmetic = arithmetic;
        return limits;
    };
    struct Case {
        const char* what;
        uint32_t k;
        GemmDeviceLimits limits;
        uint32_t size;
        bool subgroup;
    };
    const Case cases[] = {
        {"K 7, one subgroup of 32", 7, device(nvidia, 32, true), 7, true},
        {"K 70, subgroups of 8", 70, device(nvidia, 8, true), 8, true},
        {"K 1024 = 32 subgroups", 1024, device(nvidia, 32, true), 32, true},
        {"K 4096 past 32 subgroups", 4096, device(nvidia, 32, true), 256, true},
        {"K 333: 21 rounded to whole subgroups of 8", 333, device(nvidia, 8, true), 24, true},
        {"K 70, no subgroup arithmetic", 70, device(nvidia, 32, false), 5, false},
        {"K 10 on Adreno", 10, device(adreno, 64, true), 1, false},
        {"K 4096 on Adreno 0x500005", 4096, device(adreno5, 64, true), 64, false},
        {"K 1", 1, device(nvidia, 32, false), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GemvWorkGroup group = gemvNWorkGroup(c.k, c.limits);
        EXPECT_EQ(group.size, c.size);
        EXPECT_EQ(group.subgroup, c.subgroup);
    }
    EXPECT_EQ(gemvTWorkGroup(device(nvidia, 32, true)), 1024u);
    EXPECT_EQ(gemvTWorkGroup(device(mali, 16, true)), 64u);
    GemmDeviceLimits odd = device(nvidia, 32, true);
    odd.maxWorkGroupInvocations = 100;  // whole lanes only
    EXPECT_EQ(gemvTWorkGroup(odd), 96u);
    EXPECT_EQ(scalarAWorkGroup(1000, device(nvidia, 32, true)), 32u);
    EXPECT_EQ(scalarAWorkGroup(20, device(nvidia, 32, true)), 20u);
    EXPECT_EQ(scalarAWorkGroup(5000, device(nvidia, 0, false)), 1024u);
}

TEST(VulkanGemmKinds, Block2dTilesFollowTheProductAndTheDevice) {
    GemmDeviceLimits integratedIntel = limitsFor(0x100001);
    integratedIntel.deviceType = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    GemmDeviceLimits fewInvocations = limitsFor(0x200001);
    fewInvocations.maxWorkGroupInvocations = 128;
    GemmDeviceLimits tiny = limitsFor(0x200001);
    tiny.maxWorkGroupInvocations = 32;
    struct Case {
        const char* what;
        DimXYZW dst;
        GemmDeviceLimits limits;
        uint32_t workGroup, tile;
    };
    const Case cases[] = {
        {"30 blocks of 64: small", dims(384, 320), limitsFor(0x200001), 8, 4},
        {"32 blocks of 64", dims(256, 512), limitsFor(0x200001), 8, 8},
        {"32 blocks over batches", dims(128, 128, 4, 2), limitsFor(0x300021), 8, 8},
        {"N under 64", dims(63, 4096), limitsFor(0x200001), 8, 4},
        {"integrated Intel", dims(256, 512), integratedIntel, 16, 4},
        {"128 invocations", dims(256, 512), fewInvocations, 8, 4},
        {"32 invocations: none", dims(256, 512), tiny, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GemmBlock2dTile tile = gemmBlock2dTile(c.dst, c.limits);
        EXPECT_EQ(tile.workGroup, c.workGroup);
        EXPECT_EQ(tile.tile, c.tile);
    }
}

TEST(VulkanGemmKinds, LargeKPlanFollowsKAndTheDevice) {
    GemmDeviceLimits fewInvocations = limitsFor(0x200001);
    fewInvocations.maxWorkGroupInvocations = 128;
    GemmDeviceLimits fewGroups = limitsFor(0x200001);
    fewGroups.maxGroupCount[0] = 8;
    struct Case {
        const char* what;
        DimXYZW dst, a;
        GemmDeviceLimits limits;
        GemmLargeKPlan plan;
    };
    const Case cases[] = {
        {"16x16, K 512", dims(16, 16), dims(512, 16), limitsFor(0x200001), {16, 16, 16, 1, 4, 128}},
        {"K 600: five groups",
         dims(13, 2),
         dims(600, 2),
         limitsFor(0x200001),
         {2, 13, 2, 1, 5, 120}},
        {"one column, K 33000: 256 groups",
         dims(1, 7),
         dims(33000, 7),
         limitsFor(0x200001),
         {7, 1, 1, 1, 256, 129}},
        {"128 invocations: two row blocks",
         dims(16, 16),
         dims(512, 16),
         fewInvocations,
         {8, 16, 8, 2, 4, 128}},
        {"eight groups", dims(4, 4), dims(1000, 4), fewGroups, {4, 4, 4, 1, 8, 125}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GemmLargeKPlan plan = gemmLargeKPlan(c.dst, c.a, false, c.limits);
        EXPECT_EQ(plan.blockM, c.plan.blockM);
        EXPECT_EQ(plan.blockN, c.plan.blockN);
        EXPECT_EQ(plan.subBlockK, c.plan.subBlockK);
        EXPECT_EQ(plan.mBlocks, c.plan.mBlocks);
        EXPECT_EQ(plan.groups, c.plan.groups);
        EXPECT_EQ(plan.kBlock, c.plan.kBlock);
    }
}

TEST(VulkanGemmKinds, OperandShapesMustDescribeOneProduct) {
    const DimXYZW c1 = dims(1, 1), row = dims(5, 1), column = dims(1, 3), full = dims(5, 3);
    const DimXYZW batched = dims(5, 3, 2), wrongCount{5, 3, 1, 1, 16, 2};
    struct Case {
        const char* what;
        DimXYZW dst, a, b;
        const DimXYZW* c;
        bool transA, transB, agree;
    };
    const Case cases[] = {
        {"plain", dims(5, 3), dims(4, 3), dims(5, 4), nullptr, false, false, true},
        {"both transposed", dims(5, 3), dims(3, 4), dims(4, 5), nullptr, true, true, true},
        {"C one value", dims(5, 3), dims(4, 3), dims(5, 4), &c1, false, false, true},
        {"C a row", dims(5, 3), dims(4, 3), dims(5, 4), &row, false, false, true},
        {"C a column", dims(5, 3), dims(4, 3), dims(5, 4), &column, false, false, true},
        {"C full", dims(5, 3), dims(4, 3), dims(5, 4), &full, false, false, true},
        {"C per batch slice", dims(5, 3, 2), dims(4, 3, 2), dims(5, 4), &batched, false, false,
         false},
        {"K differs", dims(5, 3), dims(4, 3), dims(5, 3), nullptr, false, false, false},
        {"M differs", dims(5, 3), dims(4, 2), dims(5, 4), nullptr, false, false, false},
        {"N differs under transB", dims(5, 3), dims(4, 3), dims(4, 6), nullptr, false, true, false},
        {"A batch neither 1 nor dst's", dims(5, 3, 4), dims(4, 3, 2), dims(5, 4), nullptr, false,
         false, false},
        {"count not the product", wrongCount, dims(4, 3), dims(5, 4), nullptr, false, false, false},
        {"zero axis", DimXYZW{0, 3, 1, 1, 0, 2}, dims(4, 3), DimXYZW{0, 4, 1, 1, 0, 2}, nullptr,
         false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gemmShapesAgree(c.dst, c.a, c.b, c.c, c.transA, c.transB), c.agree);
    }
}

TEST(VulkanGemmKinds, InnerProductShapesFollowTheRankCode) {
    struct Case {
        DimXYZW x;
        int32_t rankCode;
        int32_t m, k;  // 0: refused
    };
    const Case cases[] = {
        {dims(1, 1) /* rank 1 */, 1, 1, 1},
        {dims(256, 32), 2, 32, 256},
        {dims(20, 10, 4), 4, 4, 200},
        {dims(7, 7, 512, 1), 8, 1, 25088},
        {dims(6, 5, 4, 3), 8, 3, 120},
        {dims(6, 5), 3, 0, 0},
        {dims(6, 5), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rankCode);
        const int32_t n = 10;
        const int32_t k = c.k != 0 ? c.k : 30;
        const DimXYZW w = dims(k, n);
        const DimXYZW output = dims(n, c.m != 0 ? c.m : 1);
        const DimXYZW bias = dims(n, 1);
        GemmShapes shapes;
        const bool made = innerProductGemmShapes(output, c.x, w, &bias, c.rankCode, shapes);
        EXPECT_EQ(made, c.m != 0);
        if (!made) continue;
        EXPECT_EQ(shapes.a.x, c.k);
        EXPECT_EQ(shapes.a.y, c.m);
        EXPECT_EQ(shapes.dst.x, n);
        EXPECT_EQ(shapes.dst.y, c.m);
        EXPECT_EQ(shapes.b.x, c.k);
        EXPECT_EQ(shapes.c.x, n);
    }
    // Weights or output that the flattened x does not divide or match are refused.
    GemmShapes shapes;
    EXPECT_FALSE(innerProductGemmShapes(dims(10, 4), dims(6, 4), dims(7, 10), nullptr, 2, shapes));
    EXPECT_FALSE(innerProductGemmShapes(dims(9, 4), dims(6, 4), dims(6, 10), nullptr, 2, shapes));
    const DimXYZW shortBias = dims(9, 1);
    EXPECT_FALSE(
        innerProductGemmShapes(dims(10, 4), dims(6, 4), dims(6, 10), &shortBias, 2, shapes));
}

TEST(VulkanGemmKinds, RowBlockGridStaysWithinTheGroupCounts) {
    GemmDeviceLimits limits = limitsFor(0x200001);
    limits.maxGroupCount[0] = 3;
    limits.maxGroupCount[1] = 2;
    limits.maxGroupCount[2] = 65535;
    // 130 rows in blocks of 64 (3) times 3 column blocks: 9 groups, 3 dispatched.
    const GemmGrid grid = gemmRowBlockGrid(dims(40, 130, 5, 2), limits);
    EXPECT_EQ(grid.x, 3u);
    EXPECT_EQ(grid.y, 2u);
    EXPECT_EQ(grid.z, 2u);
}

// ---- on the device

// values uniform in [-1, 1) from a fixed seed.
std::vector<float> randomValues(size_t count, uint32_t seed) {
    return randomFloats(count, seed, -1.0f, 1.0f);
}

TEST(VulkanGemmModule, LimitSeamsRefuseWithTheMessage) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    const DimXYZW shape = dims(64, 64);
    const DnnShapeDescriptor d{0, shape}, absent = absentDescriptor();
    EXPECT_TRUE(module->isGemmSupported(&d, &d, &d, &absent, 1.0f, 0.0f, false, false));
    EXPECT_FALSE(module->isMatMulFlattenSupported());
    const std::vector<float> values = randomValues(64 * 64, 1);
    const DnnMemoryRef a = uploadedMemory(*module, shape, values);
    const DnnMemoryRef b = uploadedMemory(*module, shape, values);
    const DnnMemoryRef y = uploadedMemory(*module, shape, values);
    // One operand past the storage-buffer range: no kind applies.
    VkPhysicalDeviceLimits& limits = module->context().properties.properties.limits;
    const uint32_t range = limits.maxStorageBufferRange;
    limits.maxStorageBufferRange = 64 * 64 * 4 - 4;
    EXPECT_FALSE(module->isGemmSupported(&d, &d, &d, &absent, 1.0f, 0.0f, false, false));
    try {
        module->createGemmHandle(y, a, b, {}, 1.0f, 0.0f, false, false);
        ADD_FAILURE() << "no error";
    } catch (const nodra::util::exceptions::NodraDnnError& e) {
        EXPECT_STREQ(e.what(), "currently can't execute large gemm.");
        EXPECT_EQ(e.status(), -14);
    }
    limits.maxStorageBufferRange = range;
    // Too little shared memory for any kind that fits: its own message.
    const uint32_t sharedSize = limits.maxComputeSharedMemorySize;
    limits.maxComputeSharedMemorySize = 64;
    EXPECT_FALSE(module->isGemmSupported(&d, &d, &d, &absent, 1.0f, 0.0f, false, false));
    try {
        module->createGemmHandle(y, a, b, {}, 1.0f, 0.0f, false, false);
        ADD_FAILURE() << "no error";
    } catch (const nodra::util::exceptions::NodraDnnError& e) {
        EXPECT_STREQ(e.what(), "maxComputeSharedMemorySize is insufficient.");
        EXPECT_EQ(e.status(), -14);
    }
    limits.maxComputeSharedMemorySize = sharedSize;
    // Operands of another product are refused before anything is recorded.
    const DnnMemoryRef wide = uploadedMemory(*module, dims(32, 128), values);
    EXPECT_THROW(module->createGemmHandle(y, a, wide, {}, 1.0f, 0.0f, false, false),
                 nodra::util::exceptions::NodraDnnError);
    EXPECT_EQ(module->handleCount(), 0u);
}

// Device limits a test narrows for a while: subgroup arithmetic taken away, or two
// work groups per axis so that every shader loops over its groups.
enum class DeviceSeam { None, NoSubgroupArithmetic, TwoGroupsPerAxis, NvidiaFamily };

class DeviceSeamScope {
public:
    DeviceSeamScope(VulkanContext& context, DeviceSeam seam)
        : context_(context), saved_(context.properties.properties.limits) {
        if (seam == DeviceSeam::NoSubgroupArithmetic)
            context.subgroupFeatureMask = ~uint32_t{VK_SUBGROUP_FEATURE_ARITHMETIC_BIT};
        if (seam == DeviceSeam::TwoGroupsPerAxis)
            for (uint32_t& count : context.properties.properties.limits.maxComputeWorkGroupCount)
                count = 2;
        if (seam == DeviceSeam::NvidiaFamily) context.gpuFamily = 0x200001;
    }
    ~DeviceSeamScope() {
        context_.properties.properties.limits = saved_;
        context_.subgroupFeatureMask = ~0u;
        context_.gpuFamily = savedFamily_;
    }

private:
    VulkanContext& context_;
    VkPhysicalDeviceLimits saved_;
    int32_t savedFamily_ = context_.gpuFamily;
};

// A product of the module tests: M x N x K over batch axes z and w (of A, or of B when
// A is broadcast), the transpositions, alpha and beta, and C of cx x cy (none when
// cx is 0).
struct ProductCase {
    const char* what;
    int32_t m, n, k, batchZ, batchW;
    bool transA, transB;
    float alpha, beta;
    int32_t cx, cy;  // 0: no C
    bool aBroadcast;
};

// One product on the module: D = alpha * op(A) * op(B) + beta * C recorded with the
// expected kind, against a double reference after each of two runs; the rebinding
// of the same memories, and `afterRun` after each run.
template <typename T, typename Case>
void checkProduct(VulkanTestModule<T>& module, const Case& c, double bound, GemmKind expected,
                  const std::function<void(const DnnHandleRef&, int)>& afterRun = nullptr) {
    const GemmDeviceLimits limits = gemmLimitsOf(module->context(), sizeof(T));
    const int32_t az = c.aBroadcast ? 1 : c.batchZ, aw = c.aBroadcast ? 1 : c.batchW;
    const int32_t bz = c.aBroadcast ? c.batchZ : 1, bw = c.aBroadcast ? c.batchW : 1;
    const DimXYZW aShape = c.transA ? dims(c.m, c.k, az, aw) : dims(c.k, c.m, az, aw);
    const DimXYZW bShape = c.transB ? dims(c.k, c.n, bz, bw) : dims(c.n, c.k, bz, bw);
    const DimXYZW dShape = dims(c.n, c.m, c.batchZ, c.batchW);
    const std::vector<float> av = randomValues(aShape.count, 1);
    const std::vector<float> bv = randomValues(bShape.count, 2);
    const std::vector<float> cv = randomValues(c.cx > 0 ? c.cx * c.cy : 0, 3);
    const DnnMemoryRef a = uploadedMemory(*module, aShape, av);
    const DnnMemoryRef b = uploadedMemory(*module, bShape, bv);
    const DnnMemoryRef cm =
        c.cx > 0 ? uploadedMemory(*module, dims(c.cx, c.cy), cv) : DnnMemoryRef();
    const DnnMemoryRef d = uploadedMemory(*module, dShape, std::vector<float>(dShape.count, 9.0f));
    const DnnShapeDescriptor dd{0, dShape}, ad{0, aShape}, bd{0, bShape};
    const DnnShapeDescriptor cd =
        c.cx > 0 ? DnnShapeDescriptor{0, dims(c.cx, c.cy)} : absentDescriptor();
    EXPECT_STREQ(gemmKindName(builtGemmKind(dShape, aShape, bShape, c.transA, c.transB, limits)),
                 gemmKindName(expected));
    ASSERT_TRUE(module->isGemmSupported(&dd, &ad, &bd, &cd, c.alpha, c.beta, c.transA, c.transB));
    const DnnHandleRef handle =
        module->createGemmHandle(d, a, b, cm, c.alpha, c.beta, c.transA, c.transB);
    EXPECT_EQ(module->describeHandle(handle), gemmKindName(expected));  // the layer log's path
    // The same memories rebind; a C where none was recorded does not.
    EXPECT_TRUE(module->updateGemmHandle(handle, d, a, b, cm));
    if (c.cx == 0) {
        EXPECT_FALSE(module->updateGemmHandle(handle, d, a, b, d));
    }
    std::vector<float> result(dShape.count);
    for (int run = 0; run < 2; ++run) {
        module->runGemm(handle);
        module->downloadMemory(result.data(), d, result.size());
        if (afterRun) afterRun(handle, run);
    }
    // The operands as the device stores them (half precision rounds them).
    auto stored = [&](const std::vector<float>& values) {
        std::vector<float> out(values.size());
        if (out.empty()) return out;
        const DnnMemoryRef probe = uploadedMemory(*module, dims(int32_t(values.size()), 1), values);
        module->downloadMemory(out.data(), probe, out.size());
        module->destroyMemory(probe);
        return out;
    };
    const std::vector<float> as = stored(av), bs = stored(bv), cs = stored(cv);
    for (int32_t wi = 0; wi < c.batchW; ++wi) {
        for (int32_t zi = 0; zi < c.batchZ; ++zi) {
            const int64_t aBase = ((aw == 1 ? 0 : wi) * az + (az == 1 ? 0 : zi)) * c.m * c.k;
            const int64_t bBase = ((bw == 1 ? 0 : wi) * bz + (bz == 1 ? 0 : zi)) * c.k * c.n;
            const int64_t dBase = (int64_t{wi} * c.batchZ + zi) * c.m * c.n;
            for (int32_t i = 0; i < c.m; ++i) {
                for (int32_t j = 0; j < c.n; ++j) {
                    double sum = 0, magnitude = 0;
                    for (int32_t p = 0; p < c.k; ++p) {
                        const double x = as[aBase + (c.transA ? p * c.m + i : i * c.k + p)];
                        const double y = bs[bBase + (c.transB ? j * c.k + p : p * c.n + j)];
                        sum += x * y;
                        magnitude += std::fabs(x * y);
                    }
                    double expected = c.alpha * sum;
                    if (c.cx > 0)
                        expected += c.beta * cs[(c.cy == 1 ? 0 : i) * c.cx + (c.cx == 1 ? 0 : j)];
                    const double tolerance = bound * (std::fabs(c.alpha) * magnitude + 1.0) +
                                             (sizeof(T) == 2 ? 1e-3 * std::fabs(expected) : 0);
                    ASSERT_NEAR(result[dBase + i * c.n + j], expected, tolerance)
                        << "batch " << wi << "," << zi << " at " << i << "," << j;
                }
            }
        }
    }
    module->destroyHandle(handle);
    for (const DnnMemoryRef& m : {a, b, cm, d})
        if (!m.expired()) module->destroyMemory(m);
}

// Direct products on the module: D = alpha * op(A) * op(B) + beta * C against a
// double reference, for both element types; then update and a second run. Under a
// seam only the marked cases it changes run.
template <typename T>
void checkDirectProducts(double bound, DeviceSeam seam = DeviceSeam::None) {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    const DeviceSeamScope seamScope(module->context(), seam);
    constexpr GemmKind row = GemmKind::RowBlock, gemvN = GemmKind::GemvN, gemvT = GemmKind::GemvT,
                       scalarA = GemmKind::ScalarA, largeK = GemmKind::LargeK;
    struct Case {
        const char* what;
        int32_t m, n, k, batchZ, batchW;
        bool transA, transB;
        float alpha, beta;
        int32_t cx, cy;  // 0: no C
        bool aBroadcast;
        GemmKind kind;                     // recorded on this device
        bool seamed = false;               // also run under the seams
        GemmKind nvidia = GemmKind::None;  // recorded under the NVIDIA family, None: `kind`
    };
    const Case cases[] = {
        {"37x29x53 full C", 37, 29, 53, 1, 1, false, false, 1.0f, 1.0f, 29, 37, false, row},
        {"transA, row C, alpha", 37, 29, 53, 1, 1, true, false, 0.5f, -2.0f, 29, 1, false, row},
        {"transB, column C", 37, 29, 53, 1, 1, false, true, 1.5f, 0.25f, 1, 37, false, row},
        {"both, one value C", 37, 29, 53, 1, 1, true, true, -1.0f, 3.0f, 1, 1, false, row},
        {"M 1", 1, 33, 70, 1, 1, false, true, 1.0f, 1.0f, 33, 1, false, gemvN, true},
        {"M 1, K 7, one value C", 1, 9, 7, 1, 1, true, true, 0.5f, 2.0f, 1, 1, false, gemvN},
        {"M 1, K 4096, batches", 1, 3, 4096, 2, 1, false, true, 1.0f, 1.0f, 0, 0, false, gemvN,
         true},
        {"M 1, K 333, A broadcast", 1, 5, 333, 2, 2, false, true, -1.0f, 1.0f, 5, 1, true, gemvN,
         true},
        {"M 1, B plain, N 45", 1, 45, 100, 1, 1, false, false, 1.5f, -1.0f, 45, 1, false, gemvT,
         true},
        {"M 1, B plain, K 4096, one value C", 1, 33, 4096, 1, 1, true, false, 1.0f, 0.5f, 1, 1,
         false, gemvT},
        {"M 1, B plain, batches, A broadcast", 1, 70, 9, 3, 2, false, false, 1.0f, 1.0f, 0, 0, true,
         gemvT, true},
        {"N 1", 40, 1, 9, 1, 1, false, false, 1.0f, 1.0f, 0, 0, false, row},
        {"K 4096", 3, 5, 4096, 1, 1, false, true, 1.0f, 1.0f, 0, 0, false, largeK},
        {"16x16, K 512, transA, full C", 16, 16, 512, 1, 1, true, false, 0.5f, 2.0f, 16, 16, false,
         largeK, true},
        {"K 33000: 256 groups of 129, column C", 7, 1, 33000, 1, 1, false, false, 1.0f, -1.0f, 1, 7,
         false, largeK},
        {"K 700, both transposed, row C", 2, 13, 700, 1, 1, true, true, -1.5f, 1.0f, 13, 1, false,
         largeK},
        {"scalar A", 1, 70, 1, 1, 1, false, false, 2.0f, 1.0f, 0, 0, false, scalarA},
        {"scalar A, batches, row C", 1, 37, 1, 3, 2, false, false, -0.5f, 2.0f, 37, 1, false,
         scalarA, true},
        {"scalar A broadcast, one value C", 1, 50, 1, 5, 1, true, false, 1.0f, 1.0f, 1, 1, true,
         scalarA, true},
        {"batches, A broadcast", 5, 7, 6, 3, 2, false, false, 1.0f, 1.0f, 7, 1, true, row, true},
        {"batches, B broadcast", 65, 17, 6, 2, 1, true, false, 1.0f, 1.0f, 0, 0, false, row},
        // Blocks of 32 with edges in M, N and K, and blocks of 64 over batches.
        {"wide, transA, full C", 100, 150, 37, 1, 1, true, false, 0.5f, 2.0f, 150, 100, false, row,
         true, GemmKind::Block2d},
        {"wide, transB, batches, column C", 130, 70, 20, 3, 2, false, true, 1.0f, -1.0f, 1, 130,
         false, row, true, GemmKind::Block2d},
    };
    for (const Case& c : cases) {
        // Each seam runs the cases it changes: the gemv_n reductions without subgroups,
        // the 2-D blocks under the NVIDIA family, every marked case on two groups.
        if (seam != DeviceSeam::None && !c.seamed) continue;
        if (seam == DeviceSeam::NoSubgroupArithmetic && c.kind != GemmKind::GemvN) continue;
        if (seam == DeviceSeam::NvidiaFamily && c.nvidia == GemmKind::None) continue;
        SCOPED_TRACE(c.what);
        checkProduct(
            module, c, bound,
            seam == DeviceSeam::NvidiaFamily && c.nvidia != GemmKind::None ? c.nvidia : c.kind);
    }
}

TEST(VulkanGemmModule, DirectProductsFp32) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    checkDirectProducts<float>(1e-4);
}

// Every kind of this table accumulates in float: the FP32 bound on half operands,
// plus the rounding of the half result.
TEST(VulkanGemmModule, DirectProductsFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    checkDirectProducts<unsigned short>(1e-4);
}

// The reductions without subgroup arithmetic, and every shader's loop over more work
// than the device's group counts dispatch at once.
TEST(VulkanGemmModule, DirectProductsUnderDeviceSeams) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    {
        VulkanTestModule<float> module;
        ASSERT_TRUE(module);
        VulkanContext& context = module->context();
        const bool reported = gemmLimitsOf(context, 4).subgroupArithmetic;
        context.subgroupFeatureMask = ~uint32_t{VK_SUBGROUP_FEATURE_ARITHMETIC_BIT};
        EXPECT_FALSE(gemmLimitsOf(context, 4).subgroupArithmetic);
        // The mask only takes bits away.
        context.subgroupFeatureMask = ~0u;
        EXPECT_EQ(gemmLimitsOf(context, 4).subgroupArithmetic, reported);
        if (!reported) std::cout << "the device has no subgroup arithmetic\n";
    }
    const struct {
        DeviceSeam seam;
        const char* name;
    } seams[] = {{DeviceSeam::NoSubgroupArithmetic, "no subgroups"},
                 {DeviceSeam::TwoGroupsPerAxis, "two groups per axis"},
                 {DeviceSeam::NvidiaFamily, "NVIDIA family: 2-D blocks"}};
    for (const auto& s : seams) {
        SCOPED_TRACE(s.name);
        checkDirectProducts<float>(1e-4, s.seam);
    }
    // The 2-D block on the half-precision record.
    checkDirectProducts<unsigned short>(1e-4, DeviceSeam::NvidiaFamily);
}

// A large-K handle is recorded at its first run: a recording that fails (too little
// shared memory) throws from the run and leaves nothing half built; the next run
// records and computes, and the recording follows the scratch memory's generation.
// The kinds recorded at creation: two handles of one geometry (over other memories)
// share one pipeline through the module's variant map, and both compute.
TEST(VulkanGemmModule, CreationKindsShareTheirVariants) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    struct Case {
        const char* what;
        int32_t m, n, k;
        bool transB;
        GemmKind kind;
    };
    const Case cases[] = {{"row block", 20, 30, 7, false, GemmKind::RowBlock},
                          {"gemv_n", 1, 30, 70, true, GemmKind::GemvN},
                          {"gemv_t", 1, 45, 20, false, GemmKind::GemvT},
                          {"scalar A", 1, 33, 1, false, GemmKind::ScalarA}};
    const GemmDeviceLimits limits = gemmLimitsOf(module->context(), 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DimXYZW aShape = dims(c.k, c.m), dShape = dims(c.n, c.m);
        const DimXYZW bShape = c.transB ? dims(c.k, c.n) : dims(c.n, c.k);
        ASSERT_EQ(builtGemmKind(dShape, aShape, bShape, false, c.transB, limits), c.kind);
        const size_t before = module->shaderCache.size();
        std::vector<DnnHandleRef> handles;
        std::vector<DnnMemoryRef> memories;
        for (int i = 0; i < 2; ++i) {
            memories.push_back(uploadedMemory(*module, aShape, randomValues(aShape.count, 1)));
            memories.push_back(uploadedMemory(*module, bShape, randomValues(bShape.count, 2)));
            memories.push_back(uploadedMemory(*module, dShape, randomValues(dShape.count, 3)));
            handles.push_back(module->createGemmHandle(memories[3 * i + 2], memories[3 * i],
                                                       memories[3 * i + 1], {}, 1.0f, 0.0f, false,
                                                       c.transB));
            EXPECT_EQ(module->shaderCache.size(), before + 1);
        }
        std::vector<float> r0(dShape.count), r1(dShape.count);
        for (const DnnHandleRef& handle : handles) module->runGemm(handle);
        module->downloadMemory(r0.data(), memories[2], r0.size());
        module->downloadMemory(r1.data(), memories[5], r1.size());
        EXPECT_EQ(r0, r1);
        for (const DnnHandleRef& handle : handles) module->destroyHandle(handle);
        for (const DnnMemoryRef& memory : memories) module->destroyMemory(memory);
    }
}

// The vector kinds under a storage range of 4 KiB: whole w-slices, whole z-slices of
// one w-slice, and columns (gemv_n, scalar-A) or k (gemv_t, later chunks adding in
// place) of one slice per chunk, each operand and C read from its own window.
template <typename T>
void checkChunkedVectorProducts(double bound) {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    struct Case : ProductCase {
        GemmKind kind;
    };
    const Case cases[] = {
        {{"gemv_n, columns, column C", 1, 300, 40, 1, 1, false, true, 1.5f, -1.0f, 300, 1, false},
         GemmKind::GemvN},
        {{"gemv_n, batches, A broadcast, one value C", 1, 50, 30, 3, 2, false, true, 1.0f, 2.0f, 1,
          1, true},
         GemmKind::GemvN},
        {{"gemv_t, k, column C", 1, 40, 500, 1, 1, true, false, 0.5f, 2.0f, 40, 1, false},
         GemmKind::GemvT},
        {{"gemv_t, z-slices, A broadcast", 1, 20, 20, 4, 3, false, false, 1.0f, 1.0f, 0, 0, true},
         GemmKind::GemvT},
        {{"scalar A, columns, column C", 1, 3000, 1, 1, 1, false, false, 2.0f, 0.5f, 3000, 1,
          false},
         GemmKind::ScalarA},
        {{"scalar A, z-slices, A broadcast", 1, 600, 1, 3, 2, false, false, -1.0f, 1.0f, 0, 0,
          true},
         GemmKind::ScalarA},
    };
    VulkanContext& context = module->context();
    const VkPhysicalDeviceLimits saved = context.properties.properties.limits;
    context.lowerStorageBufferRangeForTesting(4096);
    const GemmDeviceLimits limits = gemmLimitsOf(context, sizeof(T));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t az = c.aBroadcast ? 1 : c.batchZ, aw = c.aBroadcast ? 1 : c.batchW;
        const int32_t bz = c.aBroadcast ? c.batchZ : 1, bw = c.aBroadcast ? c.batchW : 1;
        const DimXYZW aShape = c.transA ? dims(c.m, c.k, az, aw) : dims(c.k, c.m, az, aw);
        const DimXYZW bShape = c.transB ? dims(c.k, c.n, bz, bw) : dims(c.n, c.k, bz, bw);
        const DimXYZW dShape = dims(c.n, c.m, c.batchZ, c.batchW);
        const size_t chunks =
            gemmVectorChunks(c.kind, dShape, aShape, bShape, c.transA, limits).size();
        EXPECT_GT(chunks, 1u);
        // Each chunk of k after the first adds to the partial result as stored. Every
        // chunk has a command buffer of its own.
        checkProduct(module, c, sizeof(T) == 2 ? std::max(bound, 2e-3) : bound, c.kind,
                     [&](const DnnHandleRef& handle, int) {
                         EXPECT_EQ(gemmCommandBuffersOf<T>(handle), chunks);
                     });
    }
    context.properties.properties.limits = saved;
}

TEST(VulkanGemmModule, ChunkedVectorProductsFp32) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    checkChunkedVectorProducts<float>(1e-4);
}

TEST(VulkanGemmModule, ChunkedVectorProductsFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    checkChunkedVectorProducts<unsigned short>(1e-4);
}

// The family override (and a lowered storage range) for a while; the device's own
// limits come back afterwards.
class FamilyScope {
public:
    FamilyScope(VulkanContext& context, int32_t family, uint32_t range = 0)
        : context_(context), saved_(context.properties.properties.limits) {
        context.gpuFamily = family;
        if (range != 0) context.lowerStorageBufferRangeForTesting(range);
    }
    ~FamilyScope() {
        context_.properties.properties.limits = saved_;
        context_.gpuFamily = savedFamily_;
    }

private:
    VulkanContext& context_;
    VkPhysicalDeviceLimits saved_;
    int32_t savedFamily_ = context_.gpuFamily;
};

// The Adreno kind under the Adreno family (and in half precision under Intel's):
// every transposition pair and C form, tile edges of the 8 x 4 register tiles and
// of the work groups, batches with broadcast operands; then under a storage range
// of 32 KiB + 2 KiB, so that rows, columns, k and slices are split into chunks.
template <typename T>
void checkAdrenoProducts(int32_t family, double bound) {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    const ProductCase cases[] = {
        {"whole tiles, full C", 16, 64, 24, 1, 1, false, false, 1.0f, 1.0f, 64, 16, false},
        {"edges, transA, row C", 37, 57, 21, 1, 1, true, false, 0.5f, -2.0f, 57, 1, false},
        {"edges, transB, column C", 41, 59, 11, 1, 1, false, true, 1.5f, 0.25f, 1, 41, false},
        {"both transposed, one value C", 9, 61, 13, 1, 1, true, true, -1.0f, 3.0f, 1, 1, false},
        {"batches, A broadcast, row C", 17, 50, 9, 3, 2, false, false, 1.0f, 1.0f, 50, 1, true},
        {"batches, B broadcast", 23, 45, 6, 2, 3, true, true, 1.0f, 1.0f, 0, 0, false},
        {"batches, full C", 12, 60, 10, 2, 2, false, true, 2.0f, 0.5f, 60, 12, false},
    };
    VulkanContext& context = module->context();
    for (const uint32_t range : {0u, 0x8000u + 2048u}) {
        const FamilyScope scope(context, family, range);
        SCOPED_TRACE(range == 0 ? "device range" : "lowered range");
        for (const ProductCase& c : cases) {
            SCOPED_TRACE(c.what);
            // Each chunk of k after the first adds to the partial result as stored.
            const double chunkBound = range != 0 && sizeof(T) == 2 ? std::max(bound, 2e-3) : bound;
            checkProduct(
                module, c, chunkBound, GemmKind::Adreno, [&](const DnnHandleRef& handle, int run) {
                    size_t commandBuffers = 0;
                    const ScratchRecording recording =
                        adrenoRecordingOf<T>(handle, &commandBuffers);
                    // One recording for both runs; one command buffer per chunk.
                    EXPECT_EQ(recording.recordings, 1u) << "run " << run;
                    if (range == 0) {
                        EXPECT_EQ(commandBuffers, 1u);
                    } else if (uint64_t{sizeof(T)} * c.m * c.n * c.batchZ * c.batchW > 2048) {
                        EXPECT_GT(commandBuffers, 1u);
                    }
                });
        }
    }
}

TEST(VulkanGemmModule, AdrenoProductsFp32) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    checkAdrenoProducts<float>(0x500006, 1e-4);
}

// Adreno accumulates half operands in float; Intel in half precision.
TEST(VulkanGemmModule, AdrenoProductsFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    checkAdrenoProducts<unsigned short>(0x500006, 1e-4);
    checkAdrenoProducts<unsigned short>(0x100001, 2e-2);
}

// Chunk plans as pure functions: what is split first, every part within the range,
// and the refusal when an operand has fewer rows than pieces.
TEST(VulkanGemmKinds, AdrenoChunkPlans) {
    constexpr int32_t adreno = 0x500006;
    struct Case {
        const char* what;
        DimXYZW dst, a, b;
        bool transA, transB;
        uint64_t range;
        bool ok;
        uint32_t wChunk, zChunk, mChunk, nChunk, kChunk;
    };
    const Case cases[] = {
        {"fits: one chunk", dims(64, 64), dims(64, 64), dims(64, 64), false, false, 1u << 30, true,
         1, 1, 8, 16, 64},
        {"w slices first", dims(64, 64, 1, 4), dims(64, 64, 1, 4), dims(64, 64, 1, 4), false, false,
         0x8000 + 2 * 64 * 64 * 4, true, 2, 1, 8, 16, 64},
        {"then z slices, one w-slice", dims(64, 64, 4, 2), dims(64, 64, 4, 2), dims(64, 64, 4, 2),
         false, false, 0x8000 + 2 * 64 * 64 * 4, true, 1, 2, 8, 16, 64},
        {"rows and k of one slice", dims(29, 37), dims(53, 37), dims(29, 53), false, false,
         0x8000 + 2048, true, 1, 1, 1, 8, 14},
        {"column blocks of B stored N x K", dims(100, 64), dims(200, 64), dims(200, 100), false,
         true, 0x8000 + 16384, true, 1, 1, 2, 5, 200},
        {"A of one row block with too many pieces", dims(17, 8), dims(4000, 8), dims(17, 4000),
         false, false, 0x8000 + 2048, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GemmAdrenoPlan plan =
            gemmAdrenoPlan(c.dst, c.a, c.b, c.transA, c.transB, limitsFor(adreno, c.range));
        ASSERT_EQ(plan.ok, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(plan.wChunk, c.wChunk);
        EXPECT_EQ(plan.zChunk, c.zChunk);
        EXPECT_EQ(plan.mChunk, c.mChunk);
        EXPECT_EQ(plan.nChunk, c.nChunk);
        EXPECT_EQ(plan.kChunk, c.kChunk);
    }
}

// Too small a range for A of one row block: the support query refuses and the
// factory names the reason.
TEST(VulkanGemmModule, AdrenoRefusesWhenTheSplitsAreExhausted) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    const FamilyScope scope(module->context(), 0x500006, 0x8000 + 2048);
    const DimXYZW dShape = dims(17, 8), aShape = dims(4000, 8), bShape = dims(17, 4000);
    const DnnShapeDescriptor dd{0, dShape}, ad{0, aShape}, bd{0, bShape},
        absent = absentDescriptor();
    EXPECT_FALSE(module->isGemmSupported(&dd, &ad, &bd, &absent, 1.0f, 0.0f, false, false));
    const DnnMemoryRef a = uploadedMemory(*module, aShape, randomValues(aShape.count, 1));
    const DnnMemoryRef b = uploadedMemory(*module, bShape, randomValues(bShape.count, 2));
    const DnnMemoryRef d = uploadedMemory(*module, dShape, randomValues(dShape.count, 3));
    try {
        module->createGemmHandle(d, a, b, {}, 1.0f, 0.0f, false, false);
        ADD_FAILURE() << "no error";
    } catch (const nodra::util::exceptions::NodraDnnError& e) {
        EXPECT_STREQ(e.what(), "Failed to calculate memory size for Gemm.");
    }
    EXPECT_EQ(module->handleCount(), 0u);
}

// The Adreno kernel's vector variants: A, B and dst read (written) as vectors of four
// where their offsets and row lengths are multiples of 4 (the transposed operands
// always), scalar otherwise, at tile edges too (B's last vector clamped to its row);
// the last case with one work group per axis, so that the groups loop and the k guard
// (a driver workaround) is compiled in. The variant keys name the flags: the group
// loops first, the vector flags last. (Half accumulation, Intel's, runs the same
// variants in AdrenoProductsFp16.)
template <typename T>
void checkAdrenoVariants(double bound) {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    struct Case : ProductCase {
        const char* vectors;  // A, B, dst
        bool loops;
    };
    const Case cases[] = {
        {{"A transposed, B and dst of 64 columns", 16, 64, 24, 1, 1, false, false, 1.0f, 1.0f, 64,
          16, false},
         "111",
         false},
        {{"A read directly, M = 37", 37, 60, 21, 1, 1, true, true, 0.5f, 2.0f, 60, 1, false},
         "011",
         false},
        {{"B read directly, N = 57", 40, 57, 11, 1, 1, true, false, 1.5f, 1.0f, 1, 40, false},
         "100",
         false},
        {{"edges of 12 x 20, no C", 12, 20, 7, 1, 1, false, false, -1.0f, 0.0f, 0, 0, false},
         "111",
         false},
        {{"edges of 12 x 20, group loops", 12, 20, 7, 1, 1, false, false, -1.0f, 0.0f, 0, 0, false},
         "111",
         true},
    };
    VulkanContext& context = module->context();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FamilyScope scope(context, 0x500006);
        if (c.loops) {
            for (uint32_t& count : context.properties.properties.limits.maxComputeWorkGroupCount)
                count = 1;
        }
        for (auto it = module->shaderCache.begin(); it != module->shaderCache.end();)
            it = it->first.rfind("Gemm adreno ", 0) == 0 ? module->shaderCache.erase(it)
                                                         : std::next(it);
        checkProduct(module, c, bound, GemmKind::Adreno);
        std::vector<std::string> flags;
        for (const auto& entry : module->shaderCache) {
            if (entry.first.rfind("Gemm adreno ", 0) != 0) continue;
            const std::string key = entry.first.substr(0, entry.first.find('\n'));
            flags.push_back(key.substr(key.rfind(',') + 1));
        }
        ASSERT_EQ(flags.size(), 1u);
        EXPECT_EQ(flags[0].substr(flags[0].size() - 3), c.vectors);
        EXPECT_EQ(flags[0].substr(0, 3) != "000", c.loops);
    }
}

TEST(VulkanGemmModule, AdrenoVectorVariantsAndTheKGuard) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    checkAdrenoVariants<float>(1e-4);
    checkAdrenoVariants<unsigned short>(1e-4);
}

// Recorded at the first run, not again at the second, and again after another
// holder grew the scratch memory; two handles of one geometry share their
// pipelines through the module's variant map.
TEST(VulkanGemmModule, AdrenoRecordsLazilyAndSharesItsVariants) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    VulkanContext& context = module->context();
    const FamilyScope scope(context, 0x500006);
    constexpr int32_t m = 19, n = 70, k = 33;
    const DnnMemoryRef a = uploadedMemory(*module, dims(k, m), randomValues(m * k, 1));
    const DnnMemoryRef b = uploadedMemory(*module, dims(k, n), randomValues(k * n, 2));
    const DnnMemoryRef d1 = uploadedMemory(*module, dims(n, m), randomValues(m * n, 3));
    const DnnMemoryRef d2 = uploadedMemory(*module, dims(n, m), randomValues(m * n, 4));
    const auto variants = [&] {
        size_t count = 0;
        for (const auto& entry : module->shaderCache)
            count += entry.first.rfind("Gemm adreno", 0) == 0 ||
                     entry.first.rfind("Gemm (adreno", 0) == 0;
        return count;
    };
    const size_t before = variants();
    const DnnHandleRef first = module->createGemmHandle(d1, a, b, {}, 1.0f, 0.0f, false, true);
    const DnnHandleRef second = module->createGemmHandle(d2, a, b, {}, 1.0f, 0.0f, false, true);
    EXPECT_EQ(adrenoRecordingOf<float>(first, nullptr).recordings, 0u);
    // Runs 0 and 1 share one recording; another holder's growth of the scratch memory
    // makes run 2 record again.
    const uint64_t recordings[3] = {1, 1, 2};
    for (int run = 0; run < 3; ++run) {
        if (run == 2) context.growScratchMemory(context.workMemorySize * 2);
        module->runGemm(first);
        EXPECT_EQ(adrenoRecordingOf<float>(first, nullptr).recordings, recordings[run]);
    }
    // The transposes of A and of B and one product: three variants, which the second
    // handle finds.
    const size_t made = variants();
    EXPECT_EQ(made, before + 3);
    module->runGemm(second);
    EXPECT_EQ(variants(), made);
    std::vector<float> r1(m * n), r2(m * n);
    module->downloadMemory(r1.data(), d1, r1.size());
    module->downloadMemory(r2.data(), d2, r2.size());
    EXPECT_EQ(r1, r2);
    module->destroyHandle(first);
    module->destroyHandle(second);
}

// Large-K under a storage range of 4 KiB: A stored M x K and B stored N x K past
// one binding are bound row by row; under the Adreno family the reduction has a
// command buffer of its own.
template <typename T>
void checkLargeKRowBindings(int32_t family, double bound) {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    struct Case : ProductCase {
        uint32_t aRows, bRows;
    };
    const Case cases[] = {
        {{"rows of A and of B, full C", 6, 5, 600, 1, 1, false, true, 1.5f, -1.0f, 5, 6, false},
         6,
         5},
        {{"rows of A, B whole", 3, 1, 700, 1, 1, false, false, 1.0f, 1.0f, 1, 3, false}, 3, 0},
        {{"rows of B, A whole", 2, 7, 512, 1, 1, true, true, -0.5f, 2.0f, 7, 1, false}, 0, 7},
    };
    VulkanContext& context = module->context();
    const FamilyScope scope(context, family == 0 ? context.gpuFamily : family,
                            sizeof(T) == 4 ? 4096 : 2048);
    const GemmDeviceLimits limits = gemmLimitsOf(context, sizeof(T));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DimXYZW aShape = c.transA ? dims(c.m, c.k) : dims(c.k, c.m);
        const DimXYZW bShape = c.transB ? dims(c.k, c.n) : dims(c.n, c.k);
        const GemmLargeKBindings rows =
            gemmLargeKBindings(dims(c.n, c.m), aShape, bShape, c.transA, c.transB, limits);
        ASSERT_TRUE(rows.ok);
        EXPECT_EQ(rows.aRows, c.aRows);
        EXPECT_EQ(rows.bRows, c.bRows);
        checkProduct(module, c, bound, GemmKind::LargeK);
    }
    // B stored K x N past the range has no rows to bind: refused.
    EXPECT_FALSE(
        gemmLargeKBindings(dims(16, 2), dims(600, 2), dims(16, 600), false, false, limits).ok);
}

// Large-K rows longer than one binding (1 KiB, 512 B in half precision): k split into
// pieces of whole work groups, a dispatch each, every row bound from its piece's first
// k; the last piece and its last group shorter, every C form (28 bindings at most: the
// software device allows 32). One work group's k past the range is refused.
template <typename T>
void checkLargeKPieces(int32_t family, double bound) {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    struct Case : ProductCase {
        uint32_t pieces;
    };
    const Case cases[] = {
        {{"6 x 5, full C", 6, 5, 600, 1, 1, false, true, 1.5f, -1.0f, 5, 6, false}, 3},
        {{"3 x 2, column C", 3, 2, 960, 1, 1, false, true, 1.0f, 0.5f, 1, 3, false}, 4},
        {{"2 x 3, row C", 2, 3, 700, 1, 1, false, true, -1.0f, 2.0f, 3, 1, false}, 3},
        {{"12 x 14, last group short, no C", 12, 14, 513, 1, 1, false, true, 1.0f, 0.0f, 0, 0,
          false},
         3},
    };
    VulkanContext& context = module->context();
    const FamilyScope scope(context, family == 0 ? context.gpuFamily : family,
                            sizeof(T) == 4 ? 1024 : 512);
    const GemmDeviceLimits limits = gemmLimitsOf(context, sizeof(T));
    ASSERT_LE(limits.offsetAlignment, 16u);  // the pieces below assume it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DimXYZW aShape = dims(c.k, c.m), bShape = dims(c.k, c.n), dShape = dims(c.n, c.m);
        const GemmLargeKBindings rows =
            gemmLargeKBindings(dShape, aShape, bShape, false, true, limits);
        ASSERT_TRUE(rows.ok);
        EXPECT_EQ(rows.aRows, c.m);
        EXPECT_EQ(rows.bRows, c.n);
        EXPECT_EQ(rows.pieces(gemmLargeKPlan(dShape, aShape, false, limits)), c.pieces);
        // A dispatch per piece and the reduction: one command buffer, on Adreno each its own.
        checkProduct(module, c, bound, GemmKind::LargeK, [&](const DnnHandleRef& handle, int) {
            size_t commandBuffers = 0;
            largeKRecordingOf<T>(handle, &commandBuffers);
            EXPECT_EQ(commandBuffers, family == 0 ? 1u : c.pieces + 1);
        });
    }
    GemmDeviceLimits tight = limits;
    tight.storageRange = 120 * sizeof(T);  // below one work group's 120 k and the slack
    EXPECT_FALSE(gemmLargeKBindings(dims(5, 6), dims(600, 6), dims(600, 5), false, true, tight).ok);
}

TEST(VulkanGemmModule, LargeKRowsInPiecesOfK) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    for (const int32_t family : {0, 0x500006}) {
        SCOPED_TRACE(family == 0 ? "device family" : "Adreno family");
        checkLargeKPieces<float>(family, 1e-4);
        checkLargeKPieces<unsigned short>(family, 1e-4);
    }
}

TEST(VulkanGemmModule, LargeKRowBindings) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    for (const int32_t family : {0, 0x500006}) {
        SCOPED_TRACE(family == 0 ? "device family" : "Adreno family");
        checkLargeKRowBindings<float>(family, 1e-4);
        checkLargeKRowBindings<unsigned short>(family, 1e-4);
    }
}

TEST(VulkanGemmModule, LargeKRecordsAtTheFirstRunAndAgainAfterAFailure) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    constexpr int32_t m = 6, n = 5, k = 600;
    const std::vector<float> av = randomValues(m * k, 4), bv = randomValues(k * n, 5);
    const DnnMemoryRef a = uploadedMemory(*module, dims(k, m), av);
    const DnnMemoryRef b = uploadedMemory(*module, dims(n, k), bv);
    const DnnMemoryRef d = uploadedMemory(*module, dims(n, m), std::vector<float>(m * n, 9.0f));
    const GemmDeviceLimits limits = gemmLimitsOf(module->context(), 4);
    ASSERT_EQ(builtGemmKind(dims(n, m), dims(k, m), dims(n, k), false, false, limits),
              GemmKind::LargeK);
    const DnnHandleRef handle = module->createGemmHandle(d, a, b, {}, 1.0f, 0.0f, false, false);
    VkPhysicalDeviceLimits& device = module->context().properties.properties.limits;
    const uint32_t shared = device.maxComputeSharedMemorySize;
    device.maxComputeSharedMemorySize = 64;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            module->runGemm(handle);
            ADD_FAILURE() << "no error";
        } catch (const nodra::util::exceptions::NodraDnnError& e) {
            EXPECT_STREQ(e.what(), "maxComputeSharedMemorySize is insufficient.");
            EXPECT_EQ(e.status(), -14);
        }
    }
    device.maxComputeSharedMemorySize = shared;
    std::vector<float> result(m * n);
    VulkanContext& context = module->context();
    // Runs 0 and 1 share one recording; another holder's growth of the scratch memory
    // (run 2), and a failed growth followed by one of the same size (run 3), each
    // make the next run record again.
    const uint64_t recordings[4] = {1, 1, 2, 3};
    for (int run = 0; run < 4; ++run) {
        if (run == 2) context.growScratchMemory(context.workMemorySize * 2);
        if (run == 3) {
            const uint64_t size = context.workMemorySize;
            context.failScratchAllocation = true;
            EXPECT_THROW(context.growScratchMemory(size),
                         nodra::util::exceptions::NodraMemoryInsufficient);
            context.failScratchAllocation = false;
            context.growScratchMemory(size);
        }
        EXPECT_EQ(largeKRecordingOf<float>(handle).valid(context), run == 1);
        module->runGemm(handle);
        EXPECT_EQ(largeKRecordingOf<float>(handle).recordings, recordings[run]);
        module->downloadMemory(result.data(), d, result.size());
        for (int32_t i = 0; i < m; ++i) {
            for (int32_t j = 0; j < n; ++j) {
                double sum = 0, magnitude = 0;
                for (int32_t p = 0; p < k; ++p) {
                    sum += double{av[i * k + p]} * bv[p * n + j];
                    magnitude += std::fabs(double{av[i * k + p]} * bv[p * n + j]);
                }
                ASSERT_NEAR(result[i * n + j], sum, 1e-4 * magnitude) << i << "," << j;
            }
        }
    }
    module->destroyHandle(handle);
}

TEST(VulkanGemmModule, InnerProductEveryRankCodeWithAndWithoutBias) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    struct Case {
        DimXYZW x;
        int32_t rankCode, m, k;
    };
    const Case cases[] = {
        {DimXYZW{1, 1, 1, 1, 1, 1}, 1, 1, 1},
        {dims(256, 32), 2, 32, 256},
        {dims(20, 10, 4), 4, 4, 200},
        {dims(5, 4, 6, 2), 8, 2, 120},
    };
    const int32_t n = 19;
    for (const Case& c : cases) {
        for (const bool withBias : {false, true}) {
            SCOPED_TRACE(std::to_string(c.rankCode) + (withBias ? " with bias" : ""));
            const std::vector<float> xv = randomValues(c.x.count, 4);
            const std::vector<float> wv = randomValues(size_t(n) * c.k, 5);
            const std::vector<float> bv = randomValues(n, 6);
            const DnnMemoryRef x = uploadedMemory(*module, c.x, xv);
            const DnnMemoryRef w = uploadedMemory(*module, dims(c.k, n), wv);
            const DnnMemoryRef bias =
                withBias ? uploadedMemory(*module, dims(n, 1), bv) : DnnMemoryRef();
            const DnnMemoryRef y =
                uploadedMemory(*module, dims(n, c.m), std::vector<float>(n * c.m));
            const DnnShapeDescriptor xd{0, c.x}, wd{0, dims(c.k, n)}, yd{0, dims(n, c.m)};
            const DnnShapeDescriptor bd =
                withBias ? DnnShapeDescriptor{0, dims(n, 1)} : absentDescriptor();
            EXPECT_TRUE(module->isInnerProductSupported(&yd, &xd, &wd, &bd, c.rankCode));
            const DnnHandleRef handle = module->createInnerProductHandle(y, x, w, bias, c.rankCode);
            // The update is the product's: the same memories serve, another bias does not.
            EXPECT_TRUE(module->updateInnerProductHandle(handle, y, x, w, bias));
            EXPECT_FALSE(
                module->updateInnerProductHandle(handle, y, x, w, withBias ? DnnMemoryRef() : y));
            module->runInnerProduct(handle);
            std::vector<float> result(size_t(n) * c.m);
            module->downloadMemory(result.data(), y, result.size());
            for (int32_t i = 0; i < c.m; ++i) {
                for (int32_t j = 0; j < n; ++j) {
                    double sum = withBias ? bv[j] : 0.0, magnitude = 0;
                    for (int32_t p = 0; p < c.k; ++p) {
                        sum += double(xv[i * c.k + p]) * wv[j * c.k + p];
                        magnitude += std::fabs(double(xv[i * c.k + p]) * wv[j * c.k + p]);
                    }
                    ASSERT_NEAR(result[i * n + j], sum, 1e-4 * (magnitude + 1.0)) << i << "," << j;
                }
            }
            module->destroyHandle(handle);
            for (const DnnMemoryRef& m : {x, w, bias, y})
                if (!m.expired()) module->destroyMemory(m);
        }
    }
}
#endif

// ---- the layers through the engine

// Y = alpha * op(A) * op(B) + beta * C over the batch axes (broadcast from 1), C
// broadcast onto [M, N]; inputs: A, B[, C].
Reference productReference(double alpha, double beta, bool transA, bool transB) {
    return [=](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& a = in.at(0);
        const HarnessTensor& b = in.at(1);
        const size_t ar = a.dims.size(), br = b.dims.size();
        const int64_t M = transA ? a.dims[ar - 1] : a.dims[ar - 2];
        const int64_t K = transA ? a.dims[ar - 2] : a.dims[ar - 1];
        const int64_t N = transB ? b.dims[br - 2] : b.dims[br - 1];
        // Batch axes of the output: the longer prefix, broadcast from 1.
        const size_t rank = std::max(ar, br);
        std::vector<int64_t> batch(rank - 2, 1);
        auto axis = [&](const HarnessTensor& t, size_t i) -> int64_t {
            const size_t offset = rank - t.dims.size();
            return i < offset ? 1 : t.dims[i - offset];
        };
        for (size_t i = 0; i + 2 < rank; ++i) batch[i] = std::max(axis(a, i), axis(b, i));
        HarnessOutput y;
        y.dims = batch;
        y.dims.push_back(M);
        y.dims.push_back(N);
        int64_t slices = 1;
        for (int64_t d : batch) slices *= d;
        y.values.assign(static_cast<size_t>(slices * M * N), 0.0);
        for (int64_t s = 0; s < slices; ++s) {
            // The slice's index in each operand, an axis of 1 staying at 0.
            int64_t rest = s, aSlice = 0, bSlice = 0, aStride = 1, bStride = 1;
            for (size_t i = rank - 2; i-- > 0;) {
                const int64_t index = rest % batch[i];
                rest /= batch[i];
                if (axis(a, i) != 1) aSlice += index * aStride;
                if (axis(b, i) != 1) bSlice += index * bStride;
                aStride *= axis(a, i);
                bStride *= axis(b, i);
            }
            for (int64_t i = 0; i < M; ++i) {
                for (int64_t j = 0; j < N; ++j) {
                    double sum = 0;
                    for (int64_t k = 0; k < K; ++k) {
                        sum += a.values[aSlice * M * K + (transA ? k * M + i : i * K + k)] *
                               b.values[bSlice * K * N + (transB ? j * K + k : k * N + j)];
                    }
                    double value = alpha * sum;
                    if (in.size() > 2) {
                        const HarnessTensor& c = in[2];
                        const int64_t cx = c.dims.empty() ? 1 : c.dims.back();
                        const int64_t cy = c.dims.size() < 2 ? 1 : c.dims[c.dims.size() - 2];
                        value += beta * c.values[(cy == 1 ? 0 : i) * cx + (cx == 1 ? 0 : j)];
                    }
                    y.values[(s * M + i) * N + j] = value;
                }
            }
        }
        return HarnessOutputs{y};
    };
}

std::string gemmAttributes(double alpha, double beta, bool transA, bool transB) {
    return "attribute { name: \"alpha\" f: " + std::to_string(alpha) + " type: FLOAT } " +
           "attribute { name: \"beta\" f: " + std::to_string(beta) + " type: FLOAT } " +
           "attribute { name: \"transA\" i: " + std::to_string(transA ? 1 : 0) + " type: INT } " +
           "attribute { name: \"transB\" i: " + std::to_string(transB ? 1 : 0) + " type: INT }";
}

// B is a constant (the weights), A and C graph inputs; the layer must run on the
// module. FP32 within 1e-4 and FP16 within 1e-2 of K / 4 (the mean of sum |a * b|
// for values in [-1, 1)).
void checkOnVulkan(const LayerHarness& harness, const Reference& reference, int64_t k) {
    for (const HarnessPath path : {HarnessPath::VulkanFp32, HarnessPath::VulkanFp16}) {
        const bool fp16 = path == HarnessPath::VulkanFp16;
        HarnessOptions options;
        options.paths = {path};
        options.tolerance = {(fp16 ? 1e-2 : 1e-4) * (0.25 * k + 1), fp16 ? 2e-3 : 1e-5};
        harness.check(reference, options);
    }
}

TEST(VulkanGemmLayers, GemmOnTheModule) {
    struct Case {
        const char* what;
        int64_t m, n, k;
        double alpha, beta;
        bool transA, transB;
        std::vector<int64_t> cDims;  // {-1}: no C
    };
    const Case cases[] = {
        {"plain, C [M, N]", 37, 29, 53, 1.0, 1.0, false, false, {37, 29}},
        {"alpha, beta, C [N]", 37, 29, 53, 0.5, -2.0, false, false, {29}},
        {"transA, C [1, N]", 37, 29, 53, 1.0, 0.25, true, false, {1, 29}},
        {"transB, C [M, 1]", 37, 29, 53, 1.5, 1.0, false, true, {37, 1}},
        {"both, C scalar", 37, 29, 53, -1.0, 3.0, true, true, {}},
        {"no C", 37, 29, 53, 2.0, 7.0, true, false, {-1}},
        {"M 1", 1, 40, 64, 1.0, 1.0, false, true, {40}},
        {"N 1", 20, 1, 17, 1.0, 1.0, false, false, {-1}},
        {"K 4096", 2, 3, 4096, 1.0, 1.0, false, true, {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HarnessTensor> inputs = {
            randomTensor("a",
                         c.transA ? std::vector<int64_t>{c.k, c.m} : std::vector<int64_t>{c.m, c.k},
                         -1.0, 1.0, 11),
            randomTensor("b",
                         c.transB ? std::vector<int64_t>{c.n, c.k} : std::vector<int64_t>{c.k, c.n},
                         -1.0, 1.0, 12)};
        if (c.cDims != std::vector<int64_t>{-1})
            inputs.push_back(randomTensor("c", c.cDims, -2.0, 2.0, 13));
        inputs[1].constant = true;  // the weights
        LayerHarness harness(
            LayerOp::onnx("Gemm", 13, gemmAttributes(c.alpha, c.beta, c.transA, c.transB)), inputs);
        checkOnVulkan(harness, productReference(c.alpha, c.beta, c.transA, c.transB), c.k);
    }
}

TEST(VulkanGemmLayers, MatMulBatchesOnTheModule) {
    struct Case {
        const char* what;
        std::vector<int64_t> a, b;
    };
    const Case cases[] = {
        {"2-D", {19, 23}, {23, 6}},
        {"A batched, B shared", {2, 3, 5, 7}, {7, 4}},
        {"A shared, B batched", {5, 7}, {2, 7, 4}},
        {"both broadcast", {2, 1, 5, 7}, {1, 3, 7, 4}},
        {"one row", {1, 33}, {33, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HarnessTensor> inputs = {randomTensor("a", c.a, -1.0, 1.0, 21),
                                             randomTensor("b", c.b, -1.0, 1.0, 22)};
        inputs[1].constant = true;
        LayerHarness harness(LayerOp::onnx("MatMul", 13), inputs);
        checkOnVulkan(harness, productReference(1.0, 0.0, false, false), c.a.back());
    }
}

// The fully connected layer (Caffe InnerProduct): Y[i][j] = sum_k X[i][k] W[j][k]
// (+ bias[j]) with X flattened after its first axis.
TEST(VulkanGemmLayers, InnerProductOnTheModule) {
    struct Case {
        const char* what;
        std::vector<int64_t> x;
        int64_t outputs;
        bool bias;
    };
    const Case cases[] = {
        {"rank 4 with bias", {2, 3, 4, 5}, 10, true},
        {"rank 2 without bias", {8, 256}, 7, false},
        {"rank 3 with bias", {3, 4, 15}, 19, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t k = 1;
        for (size_t i = 1; i < c.x.size(); ++i) k *= c.x[i];
        std::vector<HarnessTensor> inputs = {randomTensor("x", c.x, -1.0, 1.0, 31),
                                             randomTensor("w", {c.outputs, k}, -1.0, 1.0, 32)};
        if (c.bias) inputs.push_back(randomTensor("b", {c.outputs}, -1.0, 1.0, 33));
        const std::string params =
            "inner_product_param { num_output: " + std::to_string(c.outputs) +
            (c.bias ? "" : " bias_term: false") + " }";
        LayerHarness harness(LayerOp::caffe("InnerProduct", params), inputs);
        const int64_t n = c.x[0], outputs = c.outputs;
        const bool bias = c.bias;
        checkOnVulkan(
            harness,
            [n, k, outputs, bias](const std::vector<HarnessTensor>& in) {
                std::vector<double> y(n * outputs);
                for (int64_t i = 0; i < n; ++i)
                    for (int64_t j = 0; j < outputs; ++j) {
                        double sum = bias ? in[2].values[j] : 0.0;
                        for (int64_t p = 0; p < k; ++p)
                            sum += in[0].values[i * k + p] * in[1].values[j * k + p];
                        y[i * outputs + j] = sum;
                    }
                return HarnessOutputs{{{n, outputs}, y, 1}};
            },
            k);
    }
}

}  // namespace
}  // namespace vulkan_gemm_test
