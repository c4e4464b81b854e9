// The cooperative-matrix GEMM plan on the FP16 module of the software device, which
// offers no cooperative matrices: fake property entries, GPU family codes and option
// switches are put into its context, and the acceptance test, the plan, the scratch
// reservation (buffers on the real device, under validation) and the factory decision
// are checked as functions, and so is the recording's list of dispatches. Through the
// GEMM factory the software device passes to the next kind (this build's compiler
// lacks the extension, and the device has no cooperative matrices), whose result equals
// the reference. The four shader templates complete without placeholders
// and, where the shader compiler accepts the extension, compile and validate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/coopmat_gemm.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/shader.h"
#include "support/temp_dir.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#endif

namespace vulkan_coopmat_gemm_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::vulkanDims;

constexpr int32_t kIntel = 0x100001, kNvidia = 0x200000, kAmd = 0x300000;

// The context with a selected f16 x f16 -> f32 entry of lM x lN x lK, restored after.
class VulkanCoopmatPlan : public nodra::test::VulkanModuleTest<unsigned short> {
public:
    void SetUp() override {
        VulkanModuleTest<unsigned short>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        VulkanContext& c = context();
        saved_ = {c.cooperativeMatrixProperties,
                  c.cooperativeMatrixIndex,
                  c.options,
                  c.gpuFamily,
                  c.stagingMaxSize,
                  c.subgroupProperties};
        selectEntry(16, 16, 16);
        c.options.reset();
        c.stagingMaxSize = 0;
        c.subgroupProperties.subgroupSize = 32;
    }
    void TearDown() override {
        if (!module) return;
        VulkanContext& c = context();
        c.cooperativeMatrixProperties = saved_.properties;
        c.cooperativeMatrixIndex = saved_.index;
        c.options = saved_.options;
        c.gpuFamily = saved_.family;
        c.stagingMaxSize = saved_.staging;
        c.subgroupProperties = saved_.subgroups;
    }
    VulkanContext& context() { return module->context(); }
    void selectEntry(uint32_t m, uint32_t n, uint32_t k) {
        VkCooperativeMatrixPropertiesKHR entry{};
        entry.sType = VK_STRUCTURE_TYPE_COOPERATIVE_MATRIX_PROPERTIES_KHR;
        entry.MSize = m, entry.NSize = n, entry.KSize = k;
        entry.AType = entry.BType = VK_COMPONENT_TYPE_FLOAT16_KHR;
        entry.CType = entry.ResultType = VK_COMPONENT_TYPE_FLOAT32_KHR;
        entry.scope = VK_SCOPE_SUBGROUP_KHR;
        context().cooperativeMatrixProperties = {entry};
        context().cooperativeMatrixIndex = 0;
    }
    // Output M x N, A M x K (or K x M), B K x N (or N x K).
    bool accepted(uint32_t m, uint32_t n, uint32_t k, bool transA = false, bool transB = false) {
        return isCooperativeMatrixGemmAccepted(context(), out(m, n), a(m, k, transA),
                                               b(k, n, transB), transA, transB);
    }
    CooperativeMatrixGemmPlan plan(uint32_t m, uint32_t n, uint32_t k, bool transA = false,
                                   bool transB = false) {
        return planCooperativeMatrixGemm(context(), out(m, n), a(m, k, transA), b(k, n, transB),
                                         transA, transB, m, n, k);
    }
    static DimXYZW out(uint32_t m, uint32_t n) { return vulkanDims(int32_t(n), int32_t(m)); }
    static DimXYZW a(uint32_t m, uint32_t k, bool t) {
        return t ? vulkanDims(int32_t(m), int32_t(k)) : vulkanDims(int32_t(k), int32_t(m));
    }
    static DimXYZW b(uint32_t k, uint32_t n, bool t) {
        return t ? vulkanDims(int32_t(k), int32_t(n)) : vulkanDims(int32_t(n), int32_t(k));
    }

private:
    struct Saved {
        std::vector<VkCooperativeMatrixPropertiesKHR> properties;
        std::optional<size_t> index;
        std::bitset<3> options;
        int32_t family;
        uint64_t staging;
        VkPhysicalDeviceSubgroupProperties subgroups;
    } saved_{};
};

// The family size rules, the override switch, and what no switch overrides.
TEST_F(VulkanCoopmatPlan, AcceptanceFollowsTheFamilyAndTheSwitches) {
    VulkanContext& c = context();
    struct Case {
        const char* what;
        int32_t family;
        uint32_t m, n, k;
        bool transA, transB, expected;
    } const cases[] = {
        {"NVIDIA 319 refused", kNvidia, 319, 512, 256, false, false, false},
        {"NVIDIA 320 accepted", kNvidia, 320, 320, 256, false, false, true},
        {"Intel A transposed refused", kIntel, 256, 256, 256, true, false, false},
        {"Intel neither transposed", kIntel, 84, 84, 64, false, false, true},
        {"Intel B transposed below 91", kIntel, 90, 90, 64, false, true, false},
        {"AMD shared-memory rule", kAmd, 256, 256, 256, false, false, true},
        {"AMD small product", kAmd, 64, 64, 64, false, false, false},
        {"AMD excluded family", 0x300010, 256, 256, 256, false, false, false},
        {"other family", 0x600000, 512, 512, 512, false, false, false},
    };
    for (const Case& t : cases) {
        c.gpuFamily = t.family;
        EXPECT_EQ(accepted(t.m, t.n, t.k, t.transA, t.transB), t.expected) << t.what;
    }
    c.gpuFamily = kNvidia;
    c.options.set(OPTION_COOPMAT_DONT_REJECT);
    EXPECT_TRUE(accepted(319, 512, 256)) << "a refusal overridden";
    // A vector operand, with or without the override.
    EXPECT_FALSE(isCooperativeMatrixGemmAccepted(c, out(320, 320), vulkanDims(1, 320),
                                                 vulkanDims(320, 1), false, false));
    EXPECT_FALSE(isCooperativeMatrixGemmAccepted(c, out(320, 1), a(320, 256, false),
                                                 vulkanDims(1, 256), false, false));
    c.options.reset();
    c.options.set(OPTION_DISABLE_COOPMAT);
    EXPECT_FALSE(accepted(512, 512, 512)) << "kind disabled";
    c.options.reset();
    // Every temporary within one binding.
    const uint32_t range = c.properties.properties.limits.maxStorageBufferRange;
    c.properties.properties.limits.maxStorageBufferRange = 320 * 320 * 4 - 1;
    EXPECT_FALSE(accepted(320, 320, 256)) << "result beyond the binding";
    c.properties.properties.limits.maxStorageBufferRange = range;
}

TEST_F(VulkanCoopmatPlan, PlansTileSwapAndPadding) {
    VulkanContext& c = context();
    // Intel, neither transposed: the operands exchanged, both read transposed, the
    // result's row length N rounded up to TILE_M.
    c.gpuFamily = kIntel;
    CooperativeMatrixGemmPlan p = plan(100, 90, 70);
    EXPECT_TRUE(p.swap);
    EXPECT_TRUE(p.transA && p.transB);
    EXPECT_FALSE(p.sharedMemory);
    EXPECT_EQ(p.tileM, 32u);
    EXPECT_EQ(p.resultRowLength, 96u);  // roundup(90, 32)
    EXPECT_EQ(p.resultRows, 128u);      // roundup(100, 32)
    EXPECT_EQ(p.aShape.x, 90);          // the left operand is B (K x N stored N wide)
    EXPECT_EQ(p.resultBytes, 4u * 96 * 128);
    // AMD with a large product: the shared-memory kernel on 128 x 128 tiles; lK = 8 pads
    // K to a multiple of 16.
    c.gpuFamily = kAmd;
    selectEntry(16, 16, 8);
    p = plan(256, 256, 200);
    EXPECT_TRUE(p.sharedMemory);
    EXPECT_EQ(p.tileM, 128u);
    EXPECT_EQ(p.tileK, 16u);
    EXPECT_EQ(p.aRowLength, 208u);  // roundup(200, 16)
    EXPECT_EQ(p.aPaddedBytes, 2u * 208 * 256);
    EXPECT_EQ(p.bPaddedBytes, 2u * 256 * 208);
    // The switch, a subgroup size above 64 and lM not a multiple of 8 rule it out.
    c.options.set(OPTION_COOPMAT_DISABLE_SHMEM);
    EXPECT_FALSE(plan(256, 256, 200).sharedMemory) << "switch";
    c.options.reset();
    c.subgroupProperties.subgroupSize = 128;
    EXPECT_FALSE(plan(256, 256, 200).sharedMemory) << "subgroup size";
    c.subgroupProperties.subgroupSize = 32;
    selectEntry(12, 16, 16);
    EXPECT_FALSE(plan(256, 256, 200).sharedMemory) << "lM";
    // Operands already multiples of the padding units need no copy.
    selectEntry(16, 16, 16);
    p = plan(256, 256, 256);
    EXPECT_EQ(p.aPaddedBytes, 0u);
    EXPECT_EQ(p.bPaddedBytes, 0u);
    EXPECT_NE(p.resultBytes, 0u);
    // No selected entry: the planner's error.
    c.cooperativeMatrixIndex.reset();
    try {
        plan(256, 256, 256);
        FAIL() << "planned without an entry";
    } catch (const nodra::util::exceptions::NodraDnnError& e) {
        EXPECT_STREQ(e.what(), "Vulkan Error. Failed to query the sizes of cooperative matrices.");
    }
}

// The staging limit refuses before creating anything; a reservation makes the buffers
// on the device (at least 128 MiB of scratch requested) and releasing them leaves
// nothing behind (the validation layer checks at the device's end).
TEST_F(VulkanCoopmatPlan, ReservationHonoursTheStagingLimit) {
    VulkanContext& c = context();
    c.gpuFamily = kAmd;
    const CooperativeMatrixGemmPlan p = plan(256, 256, 200);
    CooperativeMatrixBuffers buffers;
    c.stagingMaxSize = p.resultBytes;
    EXPECT_FALSE(reserveCooperativeMatrixScratch(c, p, buffers));
    EXPECT_EQ(buffers.resultBuffer, VkBuffer(VK_NULL_HANDLE));
    c.stagingMaxSize = 0;
    ASSERT_TRUE(reserveCooperativeMatrixScratch(c, p, buffers));
    EXPECT_NE(buffers.resultBuffer, VkBuffer(VK_NULL_HANDLE));
    EXPECT_NE(buffers.aBuffer, VkBuffer(VK_NULL_HANDLE));
    EXPECT_NE(buffers.bBuffer, VkBuffer(VK_NULL_HANDLE));
    EXPECT_EQ(buffers.resultOffset, 0u);
    EXPECT_GE(buffers.aOffset, p.resultBytes);
    EXPECT_GE(buffers.scratchBytes, uint64_t(0x8000000));
    releaseCooperativeMatrixBuffers(c, buffers);
    EXPECT_EQ(buffers.aBuffer, VkBuffer(VK_NULL_HANDLE));
    c.stagingMaxSize = 64 << 20;
    ASSERT_TRUE(reserveCooperativeMatrixScratch(c, p, buffers));
    EXPECT_EQ(buffers.scratchBytes, uint64_t(64) << 20);
    releaseCooperativeMatrixBuffers(c, buffers);
}

// A buffer that cannot be made (here: a size past the 64-bit range) fails the
// reservation after the others were made; those are destroyed with it.
TEST_F(VulkanCoopmatPlan, FailedReservationDestroysTheBuffersItMade) {
    CooperativeMatrixGemmPlan p;
    p.resultBytes = 1024, p.aPaddedBytes = 2048, p.bPaddedBytes = UINT64_MAX - 8;
    CooperativeMatrixBuffers buffers;
    EXPECT_THROW(reserveCooperativeMatrixScratch(context(), p, buffers),
                 nodra::util::exceptions::NodraMemoryInsufficient);
    EXPECT_EQ(buffers.resultBuffer, VkBuffer(VK_NULL_HANDLE));
    EXPECT_EQ(buffers.aBuffer, VkBuffer(VK_NULL_HANDLE));
    EXPECT_EQ(buffers.bBuffer, VkBuffer(VK_NULL_HANDLE));
}

// The factory takes the kind only on an FP16 module with a supporting compiler and an
// accepted product; the software device as it is offers no entry.
TEST_F(VulkanCoopmatPlan, FactoryDecision) {
    VulkanContext& c = context();
    c.gpuFamily = kNvidia;
    const DimXYZW o = out(512, 512), x = a(512, 512, false), y = b(512, 512, false);
    EXPECT_TRUE(cooperativeMatrixGemmChosen(c, true, true, o, x, y, false, false));
    EXPECT_FALSE(cooperativeMatrixGemmChosen(c, false, true, o, x, y, false, false));
    EXPECT_FALSE(cooperativeMatrixGemmChosen(c, true, false, o, x, y, false, false));
    TearDown();
    EXPECT_FALSE(
        cooperativeMatrixGemmChosen(c, true, kGlslangHasCooperativeMatrix, o, x, y, false, false))
        << "the software device";
}

// The recording's dispatches: which buffer each binding takes, the push constants the
// shaders read and the grid, for padded operands (AMD, shared-memory kernel), operands
// used in place with a row C (NVIDIA, tile kernel), exchanged operands (Intel) and a
// batch; then group counts past the device's (the loop flags).
TEST_F(VulkanCoopmatPlan, RecordingDispatchesFollowThePlan) {
    using B = CooperativeMatrixBinding;
    using S = CooperativeMatrixStage;
    VulkanContext& c = context();
    const uint32_t one = 0x3f800000u, half = 0x3f000000u;
    struct Case {
        const char* what;
        int32_t family;
        uint32_t lK, m, n, k, batch;
        DimXYZW cShape;  // count 0: no C
        std::vector<CooperativeMatrixDispatch> dispatches;
    };
    const Case cases[] = {
        {"AMD, both padded, shared memory",
         kAmd,
         8,
         256,
         256,
         200,
         1,
         {},
         {{S::PrepareLeft,
           {B::PaddedLeft, B::A},
           {208 * 256, 1, 208, 200, 256},
           {832, 1, 1},
           {},
           64},
          {S::PrepareRight,
           {B::PaddedRight, B::B},
           {256 * 208, 1, 256, 256, 200},
           {832, 1, 1},
           {},
           64},
          {S::Kernel,
           {B::Result, B::PaddedLeft, B::PaddedRight},
           {2, 2, 1, 26, 1, 1, 1, 1, 1, 1, 208, 256, half},
           {2, 2, 1},
           {},
           256},
          {S::Postprocess,
           {B::Output, B::Result},
           {65536, 1, 256, 256, 256, 0, 0, one},
           {1024, 1, 1},
           {},
           64}}},
        {"NVIDIA, in place, row C, two batches",
         kNvidia,
         16,
         320,
         320,
         256,
         2,
         vulkanDims(320, 1),
         {{S::Kernel,
           {B::Result, B::A, B::B},
           {10, 10, 2, 16, 2, 1, 2, 1, 2, 1, 256, 320, half},
           {10, 10, 2},
           {},
           32},
          {S::Postprocess,
           {B::Output, B::Result, B::C},
           {320 * 320, 2, 320, 320, 320, 320, 1, one},
           {1600, 2, 1},
           {},
           64}}},
        {"Intel, operands exchanged",
         kIntel,
         16,
         100,
         90,
         70,
         1,
         {},
         {{S::PrepareLeft, {B::PaddedLeft, B::B}, {96 * 80, 1, 96, 90, 70}, {120, 1, 1}, {}, 64},
          {S::PrepareRight,
           {B::PaddedRight, B::A},
           {80 * 128, 1, 80, 70, 100},
           {160, 1, 1},
           {},
           64},
          {S::Kernel,
           {B::Result, B::PaddedLeft, B::PaddedRight},
           {3, 4, 1, 5, 1, 1, 1, 1, 1, 1, 96, 80, half},
           {4, 3, 1},
           {},
           32},
          {S::Postprocess,
           {B::Output, B::Result},
           {9000, 1, 90, 96, 128, 0, 0, one},
           {141, 1, 1},
           {},
           64}}},
    };
    uint32_t* maxGroups = c.properties.properties.limits.maxComputeWorkGroupCount;
    const uint32_t savedX = maxGroups[0];
    const uint32_t savedSize = c.properties.properties.limits.maxComputeWorkGroupSize[0];
    c.properties.properties.limits.maxComputeWorkGroupSize[0] = 1024;
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        c.gpuFamily = t.family;
        selectEntry(16, 16, t.lK);
        DimXYZW o = out(t.m, t.n), x = a(t.m, t.k, false), y = b(t.k, t.n, false);
        o.z = x.z = y.z = int32_t(t.batch);
        o.count *= int32_t(t.batch), x.count *= int32_t(t.batch), y.count *= int32_t(t.batch);
        const CooperativeMatrixGemmPlan p =
            planCooperativeMatrixGemm(c, o, x, y, false, false, t.m, t.n, t.k);
        const std::vector<CooperativeMatrixDispatch> got = cooperativeMatrixGemmDispatches(
            c, p, o, t.cShape.count != 0 ? &t.cShape : nullptr, 0.5f, 1.0f);
        ASSERT_EQ(got.size(), t.dispatches.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            const CooperativeMatrixDispatch& e = t.dispatches[i];
            EXPECT_EQ(got[i].stage, e.stage);
            EXPECT_EQ(got[i].bindings, e.bindings);
            EXPECT_EQ(got[i].pushConstants, e.pushConstants);
            for (int axis = 0; axis < 3; ++axis) {
                EXPECT_EQ(got[i].groups[axis], e.groups[axis]) << axis;
                EXPECT_EQ(got[i].loop[axis], e.loop[axis]) << axis;
            }
            EXPECT_EQ(got[i].workGroupSize, e.workGroupSize);
        }
    }
    // One group along x: every dispatch loops over x, and only over x.
    c.gpuFamily = kAmd;
    selectEntry(16, 16, 8);
    maxGroups[0] = 1;
    const CooperativeMatrixGemmPlan p = plan(256, 256, 200);
    for (const CooperativeMatrixDispatch& d :
         cooperativeMatrixGemmDispatches(c, p, out(256, 256), nullptr, 1.0f, 1.0f)) {
        EXPECT_EQ(d.groups[0], 1u);
        EXPECT_TRUE(d.loop[0]);
        EXPECT_FALSE(d.loop[1] || d.loop[2]);
    }
    maxGroups[0] = savedX;
    c.properties.properties.limits.maxComputeWorkGroupSize[0] = savedSize;
}

// The handle's creation: the staging limit refuses it (no handle, the factory takes the
// next kind); otherwise it holds its reserved temporaries, unbound until the first run,
// and destroying it releases them (validation clean).
TEST_F(VulkanCoopmatPlan, HandleCreationFollowsTheReservation) {
    VulkanContext& c = context();
    c.gpuFamily = kAmd;
    const DimXYZW o = out(256, 256), x = a(256, 200, false), y = b(200, 256, false);
    const DnnMemoryRef d = make(o), am = make(x), bm = make(y);
    const CooperativeMatrixGemmPlan p = plan(256, 256, 200);
    c.stagingMaxSize = p.resultBytes;
    EXPECT_TRUE(createCooperativeMatrixGemmHandle(*module, {d, am, bm, {}}, o, x, y, nullptr, 1.0f,
                                                  1.0f, false, false)
                    .expired());
    c.stagingMaxSize = 0;
    const DnnHandleRef handle = createCooperativeMatrixGemmHandle(
        *module, {d, am, bm, {}}, o, x, y, nullptr, 1.0f, 1.0f, false, false);
    ASSERT_FALSE(handle.expired());
    EXPECT_TRUE(isCooperativeMatrixGemmHandle<unsigned short>(handle));
    module->destroyHandle(handle);
    for (const DnnMemoryRef& m : {d, am, bm}) module->destroyMemory(m);
}

// Through the GEMM factory: on the software device as it is, and with an entry and a
// family the plan accepts, the handle is a cooperative-matrix one only where this
// build's compiler has the extension; otherwise the next kind runs and equals the
// reference of the stored (half-precision) operands.
TEST_F(VulkanCoopmatPlan, FactoryPassesToTheNextKindWithoutTheCompiler) {
    VulkanContext& c = context();
    const uint32_t m = 320, n = 320, k = 64;
    const DimXYZW o = out(m, n), x = a(m, k, false), y = b(k, n, false),
                  cs = vulkanDims(int32_t(n));
    std::vector<float> av(x.count), bv(y.count), cv(n);
    for (size_t i = 0; i < av.size(); ++i) av[i] = float(int(i * 7 % 13) - 6) / 8;
    for (size_t i = 0; i < bv.size(); ++i) bv[i] = float(int(i * 5 % 11) - 5) / 8;
    for (size_t i = 0; i < cv.size(); ++i) cv[i] = float(int(i % 9) - 4) / 4;
    const DnnMemoryRef am = upload(x, av), bm = upload(y, bv), cm = upload(cs, cv), d = make(o);
    for (const bool fakeEntry : {true, false}) {  // the entry first: TearDown drops it
        SCOPED_TRACE(fakeEntry ? "an entry the plan accepts" : "the software device");
        if (fakeEntry) {
            c.gpuFamily = kNvidia;
            EXPECT_TRUE(cooperativeMatrixGemmChosen(c, true, true, o, x, y, false, false));
        } else {
            TearDown();  // the device's own entries (none) and family
        }
        const bool chosen = cooperativeMatrixGemmChosen(c, true, kGlslangHasCooperativeMatrix, o, x,
                                                        y, false, false);
        EXPECT_EQ(chosen, fakeEntry && kGlslangHasCooperativeMatrix);
        const DnnHandleRef handle =
            module->createGemmHandle(d, am, bm, cm, 0.5f, 2.0f, false, false);
        ASSERT_EQ(isCooperativeMatrixGemmHandle<unsigned short>(handle), chosen);
        if (chosen) {  // the device cannot run it
            module->destroyHandle(handle);
            continue;
        }
        module->runGemm(handle);
        const std::vector<float> got = read(d, size_t(o.count));
        for (uint32_t i = 0; i < m; ++i) {
            for (uint32_t j = 0; j < n; ++j) {
                double sum = 0;
                for (uint32_t p = 0; p < k; ++p) sum += double(av[i * k + p]) * bv[p * n + j];
                const double expected = 0.5 * sum + 2.0 * cv[j];
                ASSERT_NEAR(got[i * n + j], expected, 2e-3 * (1 + std::fabs(expected)))
                    << i << "," << j;
            }
        }
        module->destroyHandle(handle);
    }
    for (const DnnMemoryRef& mem : {am, bm, cm, d}) module->destroyMemory(mem);
}

// Where the compiler lacks the extension, a handle made directly fails at its first
// run when the kernel does not compile, after binding its temporaries and compiling
// the operand copies; it stays unrecorded, releases them (validation clean), commits
// no pipeline, and fails the same way at the next run.
TEST_F(VulkanCoopmatPlan, FailedRecordingLeavesTheHandleUnrecorded) {
    if (kGlslangHasCooperativeMatrix) GTEST_SKIP() << "the kernel compiles here";
    VulkanContext& c = context();
    c.gpuFamily = kAmd;
    const DimXYZW o = out(256, 256), x = a(256, 200, false), y = b(200, 256, false);
    const DnnMemoryRef d = make(o), am = make(x), bm = make(y);
    const DnnHandleRef handle = createCooperativeMatrixGemmHandle(
        *module, {d, am, bm, {}}, o, x, y, nullptr, 1.0f, 1.0f, false, false);
    ASSERT_FALSE(handle.expired());
    for (int run = 0; run < 2; ++run) {
        try {
            module->runGemm(handle);
            ADD_FAILURE() << "ran without the extension";
        } catch (const nodra::util::exceptions::NodraDnnError& e) {
            EXPECT_STREQ(e.what(), "glslang::TShader::parse fails.\n") << run;
        }
    }
    // The operand copies compiled, but a failed recording commits no pipeline.
    for (const auto& entry : module->shaderCache)
        EXPECT_EQ(entry.first.rfind("coopmat", 0), std::string::npos) << entry.first;
    module->destroyHandle(handle);
    for (const DnnMemoryRef& m : {d, am, bm}) module->destroyMemory(m);
}

// The four templates complete; with a compiler that has the extension they compile
// and pass spirv-val.
TEST_F(VulkanCoopmatPlan, TemplatesCompleteAndCompileWhereSupported) {
    VulkanContext& c = context();
    c.gpuFamily = kAmd;
    const CooperativeMatrixGemmPlan shared = plan(256, 256, 200);
    c.gpuFamily = kNvidia;
    const CooperativeMatrixGemmPlan tile = plan(320, 320, 64);
    ASSERT_TRUE(shared.sharedMemory);
    ASSERT_FALSE(tile.sharedMemory);
    CooperativeMatrixKernelFlags flags;
    flags.scaleByAlpha = flags.transposedStore = true;
    flags.oneBatch = false;
    CooperativeMatrixPostprocessFlags post;
    post.hasC = post.scaleByBeta = true;
    const std::vector<std::string> texts = {
        cooperativeMatrixPrepareText(64, true, false),
        cooperativeMatrixKernelText(shared, flags, 32),
        cooperativeMatrixKernelText(tile, flags, 32),
        cooperativeMatrixPostprocessText(64, post),
    };
    for (const std::string& text : texts) {
        const std::string filled = replaceTypePlaceholdersFp16(text);
        EXPECT_EQ(filled.find('$'), std::string::npos) << filled;
    }
    if (!kGlslangHasCooperativeMatrix) GTEST_SKIP() << "glslang lacks GL_KHR_cooperative_matrix";
    nodra::test::TempDir temp("nodra_coopmat");
    for (size_t i = 0; i < texts.size(); ++i) {
        std::vector<uint32_t> words;
        compileShader(words, c, replaceTypePlaceholdersFp16(texts[i]), 0x10300);
        const std::string path = temp.path().string() + "/" + std::to_string(i) + ".spv";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
        EXPECT_EQ(std::system(("spirv-val --target-env vulkan1.3 " + path).c_str()), 0) << i;
    }
}
#endif

}  // namespace
}  // namespace vulkan_coopmat_gemm_test
