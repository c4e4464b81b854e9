// Random generation on a real device, both element types: uniform and normal outputs
// over three consecutive runs against a host implementation of the hash stream (the
// seed word advancing by n per uniform run and 2n per normal run), the unit mapping
// over hash values at its ends, handles of equal seeds, the empty output and the
// distribution codes the module refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/random.h"
#include "dnn/vulkan/runtime/module.h"
#include "support/vulkan_module_fixture.h"
#endif

namespace vulkan_random_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::deviceStored;
using nodra::test::vulkanDims;
using nodra::test::VulkanModuleTest;

// The unit values stay inside (0, 1) for every hash, so that no normal value is
// infinite or NaN and no uniform value reaches `high`.
TEST(VulkanRandomStream, UnitValuesStayOpen) {
    const uint32_t hashes[] = {0u,          1u,          511u,        512u,       0x7fffffffu,
                               0x80000000u, 0xfffffe00u, 0xfffffdffu, 0xffffffffu};
    for (uint32_t h : hashes) {
        const float u = randomUnitOpen(h);
        EXPECT_GT(u, 0.0f) << h;
        EXPECT_LT(u, 1.0f) << h;
        const float z = std::sqrt(-2.0f * std::log(u)) * std::cos(6.2831855f * u);
        EXPECT_TRUE(std::isfinite(z)) << h;
        EXPECT_LT(-2.0f + u * 5.0f, 3.0f) << h;
    }
    EXPECT_EQ(randomUnitOpen(0u), 0.5f / 8388608.0f);
    EXPECT_EQ(randomUnitOpen(0xffffffffu), 1.0f - 0.5f / 8388608.0f);
    // Step of one permutation: the published PCG output of state 0.
    EXPECT_EQ(randomHash(0u), 129708002u);
}

template <typename T>
class VulkanRandomTest : public VulkanModuleTest<T> {
public:
    static constexpr bool kHalf = std::is_same<T, unsigned short>::value;

    // Run `run` of a handle created with `seed`, as the host computes it.
    static std::vector<float> expected(bool normal, uint32_t n, float first, float second,
                                       uint32_t seed, uint32_t run) {
        const uint32_t start = seed + run * (normal ? 2u * n : n);
        std::vector<float> values(n);
        for (uint32_t i = 0; i < n; ++i) {
            float v;
            if (normal) {
                const float x = randomUnitOpen(randomHash(i + start));
                const float y = randomUnitOpen(randomHash(i + start + n));
                const float z = std::sqrt(-2.0f * std::log(x)) *
                                std::cos(float(2.0 * 3.1415926535897932384626433832795) * y);
                v = first + z * second;
            } else {
                v = first + randomUnitOpen(randomHash(i + start)) * (second - first);
            }
            values[i] = deviceStored<T>(v);
        }
        return values;
    }
};

using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanRandomTest, ElementTypes);

// Three runs of one handle: uniform outputs equal the host stream bit for bit, normal
// ones within the difference of the device's logarithm and cosine; each run differs
// from the one before. Sizes below one work group, of several, and past a lowered
// group count (the generator loops).
TYPED_TEST(VulkanRandomTest, RunsFollowTheHashStream) {
    VulkanModule<TypeParam>& m = *this->module;
    struct Case {
        bool normal;
        uint32_t n;
        float first, second;
        int32_t seed;
    } const cases[] = {
        {false, 5, 0.0f, 1.0f, 7},      {false, 300, -2.0f, 3.0f, -1},
        {true, 7, 0.0f, 1.0f, 11},      {true, 300, 5.0f, 0.5f, 123456},
        {false, 1000, 10.0f, 11.0f, 3}, {true, 1000, -1.0f, 2.0f, -77},
    };
    VkPhysicalDeviceLimits& limits = m.context().properties.properties.limits;
    uint32_t& groupLimit = limits.maxComputeWorkGroupCount[0];
    uint32_t& sizeLimit = limits.maxComputeWorkGroupSize[0];
    const uint32_t deviceGroupLimit = groupLimit, deviceSizeLimit = sizeLimit;
    for (const Case& c : cases) {
        const std::string what = std::string(c.normal ? "normal" : "uniform") + " n " +
                                 std::to_string(c.n) + " seed " + std::to_string(c.seed);
        groupLimit = c.n == 1000 ? 2 : deviceGroupLimit;
        sizeLimit = c.n == 1000 ? 64 : deviceSizeLimit;
        const DimXYZW shape = vulkanDims(int32_t(c.n));
        const DnnShapeDescriptor dims{0, shape};
        ASSERT_TRUE(m.isRandomSupported(&dims, c.normal ? 1 : 0));
        const DnnMemoryRef out = this->make(shape);
        const DnnHandleRef handle =
            c.normal ? m.createRandomNormalHandle(out, c.first, c.second, c.seed)
                     : m.createRandomUniformHandle(out, c.first, c.second, c.seed);
        std::vector<float> previous;
        for (uint32_t run = 0; run < 3; ++run) {
            m.runRandom(handle);
            const std::vector<float> got = this->read(out, c.n);
            const std::vector<float> e =
                TestFixture::expected(c.normal, c.n, c.first, c.second, uint32_t(c.seed), run);
            for (uint32_t i = 0; i < c.n; ++i) {
                ASSERT_TRUE(std::isfinite(got[i])) << what << " run " << run << " at " << i;
                if (c.normal) {
                    const double bound = TestFixture::kHalf ? 2e-3 : 1e-5;
                    ASSERT_NEAR(got[i], e[i], bound * (1 + std::fabs(e[i])))
                        << what << " run " << run << " at " << i;
                } else {
                    ASSERT_EQ(got[i], e[i]) << what << " run " << run << " at " << i;
                    ASSERT_GE(got[i], c.first) << what;
                    ASSERT_LE(got[i], c.second) << what;
                }
            }
            if (!previous.empty()) {
                EXPECT_NE(got, previous) << what << " run " << run;
            }
            previous = got;
        }
        EXPECT_TRUE(m.updateRandomHandle(handle, out));
        m.destroyHandle(handle);
        EXPECT_FALSE(m.updateRandomHandle(handle, out));
    }
    groupLimit = deviceGroupLimit;
    sizeLimit = deviceSizeLimit;
}

// Two handles of one seed give the same first run; an empty output records nothing
// and its runs do nothing; Bernoulli and unknown codes are refused.
TYPED_TEST(VulkanRandomTest, EqualSeedsEmptyOutputsAndRefusals) {
    VulkanModule<TypeParam>& m = *this->module;
    const DimXYZW shape = vulkanDims(40);
    const DnnMemoryRef a = this->make(shape), b = this->make(shape);
    const DnnHandleRef first = m.createRandomNormalHandle(a, 0.0f, 1.0f, 99);
    const DnnHandleRef second = m.createRandomNormalHandle(b, 0.0f, 1.0f, 99);
    m.runRandom(first);
    m.runRandom(second);
    EXPECT_EQ(this->read(a, 40), this->read(b, 40));
    m.destroyHandle(first);
    m.destroyHandle(second);

    const DimXYZW empty{1, 0, 1, 1, 0, 2};
    const DnnShapeDescriptor emptyDims{0, empty}, dims{0, shape};
    EXPECT_TRUE(m.isRandomSupported(&emptyDims, 0));
    const DnnMemoryRef none = this->make(empty);
    const DnnHandleRef nothing = m.createRandomUniformHandle(none, 0.0f, 1.0f, 1);
    const auto held = std::dynamic_pointer_cast<VulkanHandle<TypeParam>>(
        std::static_pointer_cast<Handle<TypeParam>>(nothing.lock()));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->commandBuffer, VkCommandBuffer(VK_NULL_HANDLE));
    m.runRandom(nothing);
    m.runRandom(nothing);
    m.destroyHandle(nothing);

    EXPECT_FALSE(m.isRandomSupported(&dims, 2));
    EXPECT_FALSE(m.isRandomSupported(&dims, -1));
    EXPECT_FALSE(m.isRandomSupported(nullptr, 0));
}
#endif

}  // namespace
}  // namespace vulkan_random_test
