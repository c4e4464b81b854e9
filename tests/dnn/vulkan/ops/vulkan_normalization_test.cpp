// Layer and instance normalization handles on a real device, both element types,
// against a double-precision reference of the stored operands: rows over the trailing
// one to four axes with and without Bias, Mean and InvStdDev, planes of rank 3 and 4
// with and without Bias and the refusal of another rank, rows of a large mean and a
// small spread, the row loop past a lowered group count, with subgroup operations
// and with them masked off; the work-group choice as a function. The ctest entries
// dnn.vulkan.vulkan_normalization_sg4 and _sg16 run these tables under other subgroup
// sizes of the software device.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/layer_norm.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#endif

namespace vulkan_normalization_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::deviceStored;
using nodra::test::randomStored;
using nodra::test::vulkanDims;
using nodra::test::VulkanModuleTest;

TEST(VulkanLayerNormPlan, WorkGroupFollowsRowLengthAndDevice) {
    constexpr uint32_t kArithmetic = VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
    struct Case {
        const char* what;
        int32_t family;
        uint32_t subgroupSize, operations, length;
        uint32_t size;
        bool subgroups;
    } const cases[] = {
        {"one subgroup", 0x200000, 32, kArithmetic, 1000, 32, true},
        {"long row: whole subgroups", 0x200000, 32, kArithmetic, 2000, 96, true},
        {"short row", 0x200000, 32, kArithmetic, 5, 5, true},
        {"no arithmetic", 0x200000, 32, 0, 1000, 63, false},
        {"Adreno", 0x500000, 64, kArithmetic, 1000, 63, false},
        {"Mali caps at 64", 0x400000, 0, 0, 4000, 64, false},
    };
    for (const Case& c : cases) {
        const LayerNormWorkGroup g =
            layerNormWorkGroupOf(c.family, c.subgroupSize, c.operations, 1024, c.length);
        EXPECT_EQ(g.size, c.size) << c.what;
        EXPECT_EQ(g.subgroups, c.subgroups) << c.what;
    }
    EXPECT_EQ(layerNormRowsOf(vulkanDims(3, 4, 5, 2), 4).length, 60u);
    EXPECT_EQ(layerNormRowsOf(vulkanDims(3, 4, 5, 2), 4).count, 2u);
    EXPECT_EQ(layerNormRowsOf(vulkanDims(3, 4, 5, 2), 3).length, 0u);
}

template <typename T>
class VulkanNormalizationTest : public VulkanModuleTest<T> {
public:
    static constexpr bool kHalf = std::is_same<T, unsigned short>::value;
    static constexpr double kBound = kHalf ? 8e-3 : 1e-4;

    // One layer normalization against the reference, with the optional operands named.
    void checkLayerNorm(const DimXYZW& shape, uint32_t axisCode, bool withBias, bool withStats,
                        const std::vector<float>& x) {
        VulkanModule<T>& m = *this->module;
        const LayerNormRows rows = layerNormRowsOf(shape, axisCode);
        const std::vector<float> scale = randomStored<T>(rows.length, 0.5f, 2.0f, 41);
        const std::vector<float> bias = randomStored<T>(rows.length, -1.0f, 1.0f, 42);
        const DimXYZW rowShape = vulkanDims(int32_t(rows.length));
        const DimXYZW statShape = vulkanDims(int32_t(rows.count));
        const DnnMemoryRef in = this->upload(shape, x);
        const DnnMemoryRef out = this->make(shape);
        const DnnMemoryRef s = this->upload(rowShape, scale);
        const DnnMemoryRef b = withBias ? this->upload(rowShape, bias) : DnnMemoryRef();
        const DnnMemoryRef mean = withStats ? this->make(statShape) : DnnMemoryRef();
        const DnnMemoryRef inv = withStats ? this->make(statShape) : DnnMemoryRef();
        const DnnShapeDescriptor outDims{0, shape}, inDims{0, shape}, scaleDims{0, rowShape};
        const DnnShapeDescriptor biasDims{uint8_t(withBias ? 0 : 1), rowShape};
        const DnnShapeDescriptor statDims{uint8_t(withStats ? 0 : 1), statShape};
        ASSERT_TRUE(m.isLayerNormalizationSupported(&outDims, &statDims, &statDims, &inDims,
                                                    &scaleDims, &biasDims, uint8_t(axisCode), 1e-5f,
                                                    1));
        const DnnHandleRef handle =
            m.createLayerNormalizationHandle(out, mean, inv, in, s, b, uint8_t(axisCode), 1e-5f, 1);
        m.runLayerNormalization(handle);
        const std::vector<float> y = this->read(out, x.size());
        std::vector<float> means, invs;
        if (withStats) means = this->read(mean, rows.count), invs = this->read(inv, rows.count);
        const std::string what = "axis code " + std::to_string(axisCode) + " bias " +
                                 std::to_string(withBias) + " stats " + std::to_string(withStats);
        for (uint32_t row = 0; row < rows.count; ++row) {
            const float* v = &x[size_t(row) * rows.length];
            double mu = 0, var = 0;
            for (uint32_t i = 0; i < rows.length; ++i) mu += v[i];
            mu /= rows.length;
            for (uint32_t i = 0; i < rows.length; ++i) var += (v[i] - mu) * (v[i] - mu);
            const double r = 1.0 / std::sqrt(var / rows.length + 1e-5);
            for (uint32_t i = 0; i < rows.length; ++i) {
                const double e = scale[i] * (v[i] - mu) * r + (withBias ? bias[i] : 0.0);
                const float got = y[size_t(row) * rows.length + i];
                ASSERT_TRUE(std::isfinite(got)) << what;
                EXPECT_NEAR(e, got, kBound * (1 + std::fabs(e))) << what << " row " << row;
            }
            if (withStats) {
                EXPECT_NEAR(mu, means[row], kBound * (1 + std::fabs(mu))) << what;
                EXPECT_NEAR(r, invs[row], kBound * (1 + r) + (kHalf ? 0.0 : 1e-6 * r)) << what;
            }
        }
        EXPECT_TRUE(m.updateLayerNormalizationHandle(handle, out, mean, inv, in, s, b));
    }

    // One instance normalization of a rank-3 [N, C, L] or rank-4 [N, C, H, W] view.
    void checkInstanceNorm(const DimXYZW& shape, bool withBias, const std::vector<float>& x) {
        VulkanModule<T>& m = *this->module;
        const uint32_t channels = uint32_t(shape.rank == 3 ? shape.y : shape.z);
        const uint32_t plane = uint32_t(shape.rank == 3 ? shape.x : shape.x * shape.y);
        const std::vector<float> scale = randomStored<T>(channels, 0.5f, 2.0f, 51);
        const std::vector<float> bias = randomStored<T>(channels, -1.0f, 1.0f, 52);
        const DimXYZW channelShape = vulkanDims(int32_t(channels));
        const DnnMemoryRef in = this->upload(shape, x);
        const DnnMemoryRef out = this->make(shape);
        const DnnMemoryRef s = this->upload(channelShape, scale);
        const DnnMemoryRef b = withBias ? this->upload(channelShape, bias) : DnnMemoryRef();
        const DnnShapeDescriptor dims{0, shape}, scaleDims{0, channelShape};
        const DnnShapeDescriptor biasDims{uint8_t(withBias ? 0 : 1), channelShape};
        ASSERT_TRUE(m.isInstanceNormalizationSupported(&dims, &dims, &scaleDims, &biasDims, 1e-5f));
        const DnnHandleRef handle = m.createInstanceNormalizationHandle(out, in, s, b, 1e-5f);
        m.runInstanceNormalization(handle);
        const std::vector<float> y = this->read(out, x.size());
        const std::string what =
            "rank " + std::to_string(shape.rank) + " bias " + std::to_string(withBias);
        for (size_t g = 0; g < x.size() / plane; ++g) {
            const float* v = &x[g * plane];
            double mu = 0, var = 0;
            for (uint32_t i = 0; i < plane; ++i) mu += v[i];
            mu /= plane;
            for (uint32_t i = 0; i < plane; ++i) var += (v[i] - mu) * (v[i] - mu);
            const double r = 1.0 / std::sqrt(var / plane + 1e-5);
            const size_t c = g % channels;
            for (uint32_t i = 0; i < plane; ++i) {
                const double e = scale[c] * (v[i] - mu) * r + (withBias ? bias[c] : 0.0);
                const float got = y[g * plane + i];
                ASSERT_TRUE(std::isfinite(got)) << what;
                EXPECT_NEAR(e, got, kBound * (1 + std::fabs(e))) << what << " plane " << g;
            }
        }
        EXPECT_TRUE(m.updateInstanceNormalizationHandle(handle, out, in, s, b));
    }

    // The table, with the device's subgroup operations and with them masked off.
    template <typename F>
    void withAndWithoutSubgroups(F&& body) {
        body();
        this->module->context().subgroupFeatureMask = 0;
        body();
    }
};

using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanNormalizationTest, ElementTypes);

// Rows of the trailing 1 to 4 axes (row lengths 5 to 420, so that work groups range
// from one short subgroup to several) with every combination of optional operands.
TYPED_TEST(VulkanNormalizationTest, LayerNormOverTrailingAxes) {
    const DimXYZW shape = vulkanDims(5, 7, 4, 3);
    const std::vector<float> x = randomStored<TypeParam>(size_t(shape.count), -3.0f, 3.0f, 40);
    this->withAndWithoutSubgroups([&] {
        for (uint32_t code : {1u, 2u, 4u, 8u})
            for (bool bias : {false, true})
                for (bool stats : {false, true}) this->checkLayerNorm(shape, code, bias, stats, x);
    });
}

// Rows of mean 1e4 and spread 1e-2 (a one-pass variance of the raw values loses it).
TYPED_TEST(VulkanNormalizationTest, LayerNormLargeMeanSmallSpread) {
    const DimXYZW shape = vulkanDims(64, 3);
    std::vector<float> x = nodra::test::randomFloats(size_t(shape.count), 43, -0.01f, 0.01f);
    for (float& v : x) v = deviceStored<TypeParam>(v + 1e4f);
    this->withAndWithoutSubgroups([&] { this->checkLayerNorm(shape, 1, true, true, x); });
}

// More rows than the device dispatches: each work group loops over several.
TYPED_TEST(VulkanNormalizationTest, LayerNormRowsLoopPastTheGroupCount) {
    this->module->context().properties.properties.limits.maxComputeWorkGroupCount[0] = 2;
    const DimXYZW shape = vulkanDims(9, 7);
    const std::vector<float> x = randomStored<TypeParam>(size_t(shape.count), -3.0f, 3.0f, 44);
    this->checkLayerNorm(shape, 1, true, true, x);
}

// Planes of [N, C, L] and [N, C, H, W], with and without Bias.
TYPED_TEST(VulkanNormalizationTest, InstanceNormOfRank3And4) {
    const DimXYZW rank3 = vulkanDims(37, 3, 2, 1, 3), rank4 = vulkanDims(9, 40, 3, 2, 4);
    const std::vector<float> x3 = randomStored<TypeParam>(size_t(rank3.count), -3.0f, 3.0f, 50);
    const std::vector<float> x4 = randomStored<TypeParam>(size_t(rank4.count), -3.0f, 3.0f, 53);
    this->withAndWithoutSubgroups([&] {
        for (bool bias : {false, true}) {
            this->checkInstanceNorm(rank3, bias, x3);
            this->checkInstanceNorm(rank4, bias, x4);
        }
    });
}

// Planes of mean 1e4 and spread 1e-2.
TYPED_TEST(VulkanNormalizationTest, InstanceNormLargeMeanSmallSpread) {
    const DimXYZW shape = vulkanDims(8, 8, 2, 1, 4);
    std::vector<float> x = nodra::test::randomFloats(size_t(shape.count), 54, -0.01f, 0.01f);
    for (float& v : x) v = deviceStored<TypeParam>(v + 1e4f);
    this->withAndWithoutSubgroups([&] { this->checkInstanceNorm(shape, true, x); });
}

// Another rank is refused by the query and by create, with the text the layer reports.
TYPED_TEST(VulkanNormalizationTest, InstanceNormOfAnotherRankIsRefused) {
    VulkanModule<TypeParam>& m = *this->module;
    const DimXYZW shape = vulkanDims(4, 3, 1, 1, 2);
    const DnnShapeDescriptor dims{0, shape}, scale{0, vulkanDims(3)}, absent{1, vulkanDims(3)};
    EXPECT_FALSE(m.isInstanceNormalizationSupported(&dims, &dims, &scale, &absent, 1e-5f));
    try {
        m.createInstanceNormalizationHandle(this->make(shape), this->make(shape),
                                            this->make(vulkanDims(3)), DnnMemoryRef(), 1e-5f);
        FAIL() << "rank 2 was accepted";
    } catch (const nodra::util::exceptions::NodraUnsupportedDnnLayer& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "Dimension of destination tensors should be 3 or 4 but 2 is input."),
                  std::string::npos);
    }
}

TYPED_TEST(VulkanNormalizationTest, LayerNormSupportRefusals) {
    VulkanModule<TypeParam>& m = *this->module;
    const DnnShapeDescriptor in{0, vulkanDims(4, 3)}, scale{0, vulkanDims(4)};
    const DnnShapeDescriptor absent{1, vulkanDims(1)};
    EXPECT_TRUE(
        m.isLayerNormalizationSupported(&in, &absent, &absent, &in, &scale, &absent, 1, 1e-5f, 1));
    EXPECT_FALSE(
        m.isLayerNormalizationSupported(&in, &absent, &absent, &in, &scale, &absent, 3, 1e-5f, 1));
    const DnnShapeDescriptor empty{0, DimXYZW{4, 0, 1, 1, 0, 2}};
    EXPECT_FALSE(m.isLayerNormalizationSupported(&empty, &absent, &absent, &empty, &scale, &absent,
                                                 1, 1e-5f, 1));
    const DnnShapeDescriptor shortScale{0, vulkanDims(3)};
    EXPECT_FALSE(m.isLayerNormalizationSupported(&in, &absent, &absent, &in, &shortScale, &absent,
                                                 1, 1e-5f, 1));
}
#endif

}  // namespace
}  // namespace vulkan_normalization_test
