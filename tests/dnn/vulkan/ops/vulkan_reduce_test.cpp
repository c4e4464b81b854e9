// Reduce handles on a real device, both element types, against a double-precision
// reference of the stored input: every reduction over every axis mask (both
// work-group shapes), a long axis, the work-group loop under a lowered group count,
// handle updates, global pooling's route and the support queries' refusals; ArgMin
// and ArgMax exactly, along every axis with both tie rules, partly filled last work
// groups and chunks under a lowered storage-buffer range; the work-group plan and the
// subgroup decision as functions, on the sizes of devices the software one is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/reduce.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#endif

namespace vulkan_reduce_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::randomStored;
using nodra::test::vulkanDims;
using nodra::test::VulkanModuleTest;

constexpr uint32_t kArithmetic = VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
constexpr uint32_t kClustered = VK_SUBGROUP_FEATURE_CLUSTERED_BIT;

// A desktop-like device: 1024 invocations wide, subgroups of 32 with clustered
// arithmetic (the family code 0x200000 is neither Mali nor Intel).
ReduceDevice desktop() { return {0x200000, 1024, 32, kArithmetic | kClustered, 65535}; }

TEST(VulkanReducePlan, WorkGroupShapesFollowTheLayout) {
    struct Case {
        const char* what;
        DimXYZW shape;
        uint32_t mask;
        uint32_t lanes, rows, wanted, cluster;
    } const cases[] = {
        {"x of 1000 by 64", vulkanDims(1000, 64), 1, 128, 8, 8, 4},
        {"w of 64x64x16x32", vulkanDims(64, 64, 16, 32), 8, 4, 16, 4096, 4},
        {"z of 8x8x1e6", vulkanDims(8, 8, 1000000), 4, 256, 4, 16, 8},
        {"all of 1e6", vulkanDims(1000, 1000), 15, 1024, 1, 1, 32},
        {"no axis", vulkanDims(6, 5), 0, 1, 1024, 1, 1},
    };
    for (const Case& c : cases) {
        const ReducePlan plan = planReduce(c.shape, c.mask, desktop());
        EXPECT_TRUE(plan.subgroups) << c.what;
        EXPECT_EQ(plan.lanes, c.lanes) << c.what;
        EXPECT_EQ(plan.rows, c.rows) << c.what;
        EXPECT_EQ(plan.groupsWanted, c.wanted) << c.what;
        EXPECT_EQ(plan.cluster, c.cluster) << c.what;
    }
    // The dispatch is clamped to the device's group count (the shader then loops).
    ReduceDevice small = desktop();
    small.maxGroupCount = 100;
    const ReducePlan clamped = planReduce(vulkanDims(64, 64, 16, 32), 8, small);
    EXPECT_EQ(clamped.groupsWanted, 4096u);
    EXPECT_EQ(clamped.groups, 100u);
    // Mali: shared memory only, at most 64 invocations wide.
    ReduceDevice mali = desktop();
    mali.gpuFamily = 0x400000;
    const ReducePlan m = planReduce(vulkanDims(1000, 64), 1, mali);
    EXPECT_FALSE(m.subgroups);
    EXPECT_EQ(m.lanes * m.rows, 64u);
    EXPECT_EQ(m.cluster, 1u);
}

TEST(VulkanReducePlan, SubgroupsNeedClusteredArithmeticAndAnIncludedFamily) {
    struct Case {
        const char* what;
        int32_t family;
        uint32_t operations;
        bool uses;
    } const cases[] = {
        {"clustered arithmetic", 0x200000, kArithmetic | kClustered, true},
        {"arithmetic only", 0x200000, kArithmetic, false},
        {"clustered only", 0x200000, kClustered, false},
        {"Mali", 0x400000, kArithmetic | kClustered, false},
        {"first Intel family", 0x100001, kArithmetic | kClustered, true},
        {"later Intel family", 0x100002, kArithmetic | kClustered, false},
        {"other Intel", 0x1FFFFF, kArithmetic | kClustered, false},
    };
    for (const Case& c : cases) {
        ReduceDevice device = desktop();
        device.gpuFamily = c.family;
        device.subgroupOps = c.operations;
        EXPECT_EQ(reduceUsesSubgroups(device), c.uses) << c.what;
    }
}

// The reduction of mode 0 to 7 of the elements whose coordinates in `mask` vary, per
// output in memory order of the kept coordinates; `scale` gets sum |x| of each.
std::vector<double> reduceReference(const std::vector<float>& x, const DimXYZW& d, uint32_t mask,
                                    int32_t mode, std::vector<double>& scale) {
    const int32_t ext[4] = {d.x, d.y, d.z, d.w};
    std::vector<std::vector<double>> groups;
    std::vector<size_t> outputOf(x.size());
    size_t outputs = 1;
    for (int a = 0; a < 4; ++a)
        if (((mask >> a) & 1) == 0) outputs *= size_t(ext[a]);
    groups.resize(outputs);
    for (size_t i = 0; i < x.size(); ++i) {
        size_t rest = i, g = 0, step = 1;
        for (int a = 0; a < 4; ++a) {
            const size_t c = rest % size_t(ext[a]);
            rest /= size_t(ext[a]);
            if (((mask >> a) & 1) == 0) g += c * step, step *= size_t(ext[a]);
        }
        groups[g].push_back(x[i]);
    }
    std::vector<double> y(outputs);
    scale.assign(outputs, 0.0);
    for (size_t g = 0; g < outputs; ++g) {
        const std::vector<double>& v = groups[g];
        double r = mode == 0 ? INFINITY : mode == 1 ? -INFINITY : mode == 3 ? 1.0 : 0.0;
        for (double e : v) {
            scale[g] += std::fabs(e);
            switch (mode) {
                case 0:
                    r = std::min(r, e);
                    break;
                case 1:
                    r = std::max(r, e);
                    break;
                case 3:
                    r *= e;
                    break;
                case 5:
                case 7:
                    r += e * e;
                    break;
                case 6:
                    r += std::fabs(e);
                    break;
                default:
                    r += e;
            }
        }
        if (mode == 2) r /= double(v.size());
        if (mode == 7) r = std::sqrt(r);
        y[g] = r;
    }
    return y;
}

template <typename T>
class VulkanReduceTest : public VulkanModuleTest<T> {
public:
    static constexpr bool kHalf = std::is_same<T, unsigned short>::value;
    // Relative to sum |x| of the output's elements.
    static constexpr double kBound = kHalf ? 1e-2 : 1e-5;

    // Creates (with `keepdims`, which the data does not depend on), runs and checks.
    void check(const DimXYZW& shape, uint32_t mask, int32_t mode, bool keepdims,
               const std::vector<float>& x) {
        VulkanModule<T>& m = *this->module;
        std::vector<double> scale;
        const std::vector<double> expected = reduceReference(x, shape, mask, mode, scale);
        const DnnMemoryRef in = this->upload(shape, x);
        const DnnMemoryRef out = this->make(vulkanDims(int32_t(expected.size())));
        const DnnShapeDescriptor inDims{0, shape}, outDims{0, vulkanDims(int32_t(expected.size()))};
        ASSERT_TRUE(m.isReduceSupported(&outDims, &inDims, mode, keepdims, mask));
        const DnnHandleRef handle = m.createReduceHandle(out, in, mode, keepdims, mask);
        m.runReduce(handle);
        const std::vector<float> y = this->read(out, expected.size());
        for (size_t g = 0; g < y.size(); ++g)
            EXPECT_NEAR(expected[g], y[g], kBound * scale[g] + 1e-30)
                << "mode " << mode << " mask " << mask << " output " << g;
        m.destroyHandle(handle);
        m.destroyMemory(out);
        m.destroyMemory(in);
    }
};

using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanReduceTest, ElementTypes);

// Every reduction over every mask: x 4, y 4, z 5, w 3 reduces w with neighbouring
// outputs side by side (inner stride 80) and the other masks with wide rows.
TYPED_TEST(VulkanReduceTest, EveryReductionOverEveryAxisMask) {
    const DimXYZW shape = vulkanDims(4, 4, 5, 3);
    const std::vector<float> x = randomStored<TypeParam>(size_t(shape.count), -1.5f, 1.5f, 11);
    for (int32_t mode = 0; mode < 8; ++mode)
        for (uint32_t mask = 0; mask < 16; ++mask) this->check(shape, mask, mode, mask % 2 == 0, x);
}

// A long axis: lanes stride over it (several blocks per lane), also across rows.
TYPED_TEST(VulkanReduceTest, LongAxis) {
    const DimXYZW shape = vulkanDims(700, 3);
    const std::vector<float> x = randomStored<TypeParam>(size_t(shape.count), -1.5f, 1.5f, 12);
    for (int32_t mode : {1, 2, 7})
        for (uint32_t mask : {1u, 2u, 3u}) this->check(shape, mask, mode, true, x);
}

// More work groups than the device dispatches: each loops over several.
TYPED_TEST(VulkanReduceTest, WorkGroupsLoopPastTheGroupCount) {
    uint32_t& limit =
        this->module->context().properties.properties.limits.maxComputeWorkGroupCount[0];
    const uint32_t saved = limit;
    limit = 3;
    const DimXYZW shape = vulkanDims(64, 2, 1, 3);
    const std::vector<float> x = randomStored<TypeParam>(size_t(shape.count), -1.5f, 1.5f, 13);
    this->check(shape, 8, 4, false, x);
    this->check(shape, 4, 0, false, x);
    limit = saved;
}

// A handle keeps serving its own memories (and runs again); memories on another
// buffer need a new handle.
TYPED_TEST(VulkanReduceTest, UpdateKeepsOnlyTheRecordedBuffers) {
    VulkanModule<TypeParam>& m = *this->module;
    const DimXYZW shape = vulkanDims(3, 4);
    const DnnMemoryRef in = this->upload(shape, std::vector<float>(12, 1.0f));
    const DnnMemoryRef out = this->make(vulkanDims(4));
    const DnnHandleRef handle = m.createReduceHandle(out, in, 4, true, 1);
    m.runReduce(handle);
    EXPECT_EQ(this->read(out, 4), std::vector<float>(4, 3.0f));
    m.uploadMemory(in, std::vector<float>(12, 2.0f).data(), 12);
    ASSERT_TRUE(m.updateReduceHandle(handle, out, in));
    m.runReduce(handle);
    EXPECT_EQ(this->read(out, 4), std::vector<float>(4, 6.0f));
    EXPECT_FALSE(m.updateReduceHandle(handle, this->make(vulkanDims(4)), in));
}

// Global pooling (a window over the whole input, no pads) becomes a reduction: mean
// for average, max for max, over x and y (x only for a rank-3 input); a padded window
// stays on the pooling shader.
TYPED_TEST(VulkanReduceTest, GlobalPoolingTakesTheReduceRoute) {
    VulkanModule<TypeParam>& m = *this->module;
    struct Case {
        const char* what;
        DimXYZW shape;
        int32_t mode;
        int32_t kernelH;
        uint32_t mask;
        int32_t reduceMode;
    } const cases[] = {
        {"average 2-D", vulkanDims(5, 4, 3, 2), 1, 4, 3, 2},
        {"max 2-D", vulkanDims(5, 4, 3, 2), 0, 4, 3, 1},
        {"max 1-D", vulkanDims(7, 3, 2, 1, 3), 0, 1, 1, 1},
    };
    const int32_t noPads[2] = {0, 0};
    for (const Case& c : cases) {
        const std::vector<float> x =
            randomStored<TypeParam>(size_t(c.shape.count), -1.5f, 1.5f, 14);
        std::vector<double> scale;
        const std::vector<double> expected =
            reduceReference(x, c.shape, c.mask, c.reduceMode, scale);
        const DnnMemoryRef in = this->upload(c.shape, x);
        const DnnMemoryRef out = this->make(vulkanDims(int32_t(expected.size())));
        const DnnHandleRef handle = m.createPoolingHandle(out, in, c.mode, c.kernelH, c.shape.x,
                                                          noPads, noPads, 1, 1, false);
        EXPECT_TRUE(isVulkanReduceHandle<TypeParam>(handle)) << c.what;
        m.runPooling(handle);
        const std::vector<float> y = this->read(out, expected.size());
        for (size_t g = 0; g < y.size(); ++g)
            EXPECT_NEAR(expected[g], y[g], this->kBound * scale[g]) << c.what << " at " << g;
    }
    const DimXYZW shape = vulkanDims(5, 4, 3, 2);
    const int32_t pads[2] = {1, 0};
    const DnnHandleRef padded = m.createPoolingHandle(
        this->make(vulkanDims(6, 4, 3, 2)), this->upload(shape, std::vector<float>(120, 1.0f)), 0,
        4, 5, noPads, pads, 1, 1, false);
    EXPECT_FALSE(isVulkanReduceHandle<TypeParam>(padded));
}

// Arg-reduce along the axis of `bit`: first (or last) position of the extreme, as float.
std::vector<float> argReference(const std::vector<float>& x, const DimXYZW& d, uint32_t bit,
                                bool argMax, bool last) {
    const ArgReduceAxis a = argReduceAxisOf(d, bit);
    std::vector<float> y(size_t(a.outer) * a.inner);
    for (uint32_t o = 0; o < a.outer; ++o)
        for (uint32_t i = 0; i < a.inner; ++i) {
            const auto at = [&](uint32_t t) { return x[(size_t(o) * a.length + t) * a.inner + i]; };
            uint32_t best = 0;
            for (uint32_t t = 1; t < a.length; ++t) {
                const bool better = argMax ? at(t) > at(best) : at(t) < at(best);
                if (better || (last && at(t) == at(best))) best = t;
            }
            y[size_t(o) * a.inner + i] = float(best);
        }
    return y;
}

// Values of few levels, so that most slices hold ties.
std::vector<float> tiedValues(size_t count, uint32_t seed) {
    std::vector<float> x = randomStored<float>(count, 0.0f, 4.0f, seed);
    for (float& v : x) v = std::floor(v);
    return x;
}

template <typename T>
void checkArg(VulkanReduceTest<T>& test, const DimXYZW& shape, uint32_t bit,
              const std::vector<float>& x) {
    VulkanModule<T>& m = *test.module;
    const DnnMemoryRef in = test.upload(shape, x);
    const DnnShapeDescriptor inDims{0, shape};
    for (int32_t mode : {8, 9})
        for (bool last : {false, true}) {
            const std::vector<float> expected = argReference(x, shape, bit, mode == 9, last);
            const DimXYZW outShape = vulkanDims(int32_t(expected.size()));
            const DnnShapeDescriptor outDims{0, outShape};
            ASSERT_TRUE(m.isReduceSupported(&outDims, &inDims, mode, true, bit));
            const DnnMemoryRef out = test.make(outShape);
            const DnnHandleRef handle = m.createReduceArgHandle(out, in, mode, bit, true, last);
            m.runReduce(handle);
            EXPECT_EQ(test.read(out, expected.size()), expected)
                << "mode " << mode << " last " << last << " axis bit " << bit << " x " << shape.x;
            m.destroyHandle(handle);
            m.destroyMemory(out);
        }
    m.destroyMemory(in);
}

TYPED_TEST(VulkanReduceTest, ArgTiesTakeTheFirstOrTheLastPosition) {
    checkArg(*this, vulkanDims(4), 1, {3, 1, 1, 2});
    checkArg(*this, vulkanDims(5), 1, std::vector<float>(5, 2.0f));
    checkArg(*this, vulkanDims(1, 5), 2, std::vector<float>(5, -1.0f));
}

// Every axis, axes shorter and longer than 32, and last work groups holding 1 to 3 of
// 4 outputs (axis y of 40 with x 5, 6, 7) or a partial row of 32 (short axes).
TYPED_TEST(VulkanReduceTest, ArgAlongEveryAxis) {
    struct Case {
        DimXYZW shape;
        uint32_t bit;
    } const cases[] = {
        {vulkanDims(40, 3, 2), 1},   {vulkanDims(5, 6, 2), 1},    {vulkanDims(5, 40), 2},
        {vulkanDims(6, 40), 2},      {vulkanDims(7, 40, 2), 2},   {vulkanDims(2, 33, 3), 2},
        {vulkanDims(40, 1, 34), 4},  {vulkanDims(3, 2, 5, 2), 4}, {vulkanDims(3, 2, 2, 7), 8},
        {vulkanDims(4, 3, 2, 5), 0},
    };
    uint32_t seed = 20;
    for (const Case& c : cases)
        checkArg(*this, c.shape, c.bit, tiedValues(size_t(c.shape.count), seed++));
}

// Under a storage-buffer range of a few elements the slices go in chunks, each bound
// at an aligned window; a slice larger than one window is refused.
TYPED_TEST(VulkanReduceTest, ArgChunksSlicesUnderTheStorageRange) {
    nodra::test::lowerStorageRangeToTwoSteps(*this->module);
    const DimXYZW shape = vulkanDims(3, 10, 1, 1, 2);
    checkArg(*this, shape, 1, tiedValues(30, 30));
    const DimXYZW wide = vulkanDims(40, 2);
    const DnnMemoryRef in = this->upload(wide, tiedValues(80, 31));
    try {
        this->module->createReduceArgHandle(this->make(vulkanDims(2)), in, 9, 1, true, false);
        FAIL() << "a slice past one window was accepted";
    } catch (const nodra::util::exceptions::NodraDnnError& e) {
        EXPECT_NE(std::string(e.what()).find("currently not supported."), std::string::npos);
    }
}

TYPED_TEST(VulkanReduceTest, SupportQueryRefusals) {
    VulkanModule<TypeParam>& m = *this->module;
    const DnnShapeDescriptor in{0, vulkanDims(4, 3)}, out{0, vulkanDims(3)};
    EXPECT_TRUE(m.isReduceSupported(&out, &in, 7, false, 15));
    struct Case {
        const char* what;
        DnnShapeDescriptor input;
        int32_t mode;
        uint32_t mask;
    } const cases[] = {
        {"log sum", in, 10, 1},
        {"log sum exp", in, 11, 1},
        {"negative mode", in, -1, 1},
        {"unknown axis code", in, 4, 16},
        {"zero extent", {0, DimXYZW{4, 0, 1, 1, 0, 2}}, 4, 1},
        {"absent input", {1, vulkanDims(4, 3)}, 4, 1},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(m.isReduceSupported(&out, &c.input, c.mode, false, c.mask)) << c.what;
    EXPECT_FALSE(m.isReduceSupported(nullptr, &in, 4, false, 1));
}
#endif

}  // namespace
}  // namespace vulkan_reduce_test
