// Layer, instance and root-mean-square normalization handles on a real device, both
// element types, against a double-precision reference of the stored operands: rows over
// the trailing one to four axes with and without Bias, Mean and InvStdDev, planes of
// rank 3 and 4 with and without Bias and the refusal of another rank, rows of a large
// mean and a small spread, the row loop past a lowered group count, with subgroup
// operations and with them masked off; root-mean-square normalization over every axis
// mask in its cooperative and per-output variants and with each of the reduction
// generator's four techniques. The work-group choices, the axis folding and the
// generated reduction code as functions. The ctest entries
// dnn.vulkan.vulkan_normalization_sg4 and _sg16 run these tables under other subgroup
// sizes of the software device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/axis_norm.h"
#include "dnn/vulkan/ops/layer_norm.h"
#include "dnn/vulkan/ops/rms_norm.h"
#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/shader.h"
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

using VulkanSubgroupReduceOnDevice = VulkanModuleTest<float>;

constexpr uint32_t kBasic = VK_SUBGROUP_FEATURE_BASIC_BIT;
constexpr uint32_t kArithmetic = VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
constexpr uint32_t kShuffle = VK_SUBGROUP_FEATURE_SHUFFLE_BIT;
constexpr uint32_t kAllOperations = kBasic | kArithmetic | kShuffle;
const char* const kPlaceholders =
    "$SUBGROUP_EXTENSION$|$SUBGROUP_REDUCE$|$SUBGROUP_SHARED$|$SUBGROUP_INVOCATION_ID$";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(VulkanSubgroupReduce, WorkGroupSizeFollowsMinimumLimitAndSubgroup) {
    struct Case {
        const char* what;
        uint32_t maxSize, minimum, subgroupSize, operations;
        bool intel;
        uint32_t size;
    } const cases[] = {
        {"1024 by 40: the power of two above 40", 1024, 40, 0, 0, false, 64},
        {"1024 by 40 within a subgroup of 32", 1024, 40, 32, kBasic, false, 32},
        {"1024 by 40 within half of an Intel subgroup", 1024, 40, 32, kBasic, true, 16},
        {"48 by 100: the largest power of two within 48", 48, 100, 0, 0, false, 32},
        {"minimum 1", 1024, 1, 32, kAllOperations, false, 1},
        {"given size 1", 1, 40, 32, kAllOperations, false, 1},
        {"a short reduction inside the subgroup", 1024, 3, 32, kAllOperations, false, 4},
        {"exactly a power of two", 1024, 64, 0, 0, false, 64},
        {"shuffles without the basic bit: no subgroup", 1024, 40, 32, kShuffle, false, 64},
        {"no subgroup size: no subgroup", 1024, 40, 0, kAllOperations, false, 64},
    };
    for (const Case& c : cases) {
        std::string text = kPlaceholders;
        EXPECT_EQ(
            fillSubgroupReduce(text, {c.subgroupSize, c.operations, c.intel}, c.maxSize, c.minimum),
            c.size)
            << c.what;
    }
}

// The text each technique generates: its extensions, its combining code, the shared
// array and the invocation index.
TEST(VulkanSubgroupReduce, EachTechniqueGeneratesItsCode) {
    struct Case {
        const char* what;
        uint32_t operations;
        SubgroupReduceTechnique technique;
        std::vector<std::string> present, absent;
    } const cases[] = {
        {"arithmetic, with shuffles for a template's own combinator",
         kAllOperations,
         SubgroupReduceTechnique::Arithmetic,
         {"GL_KHR_shader_subgroup_basic", "GL_KHR_shader_subgroup_arithmetic",
          "GL_KHR_shader_subgroup_shuffle", "subgroupAdd(REDUCE_ACCUMULATOR)",
          "#else\n{\n    REDUCE_COMBINE(REDUCE_ACCUMULATOR, subgroupShuffleXor(REDUCE_ACCUMULATOR, "
          "4u));",
          "subgroupShuffleXor(REDUCE_ACCUMULATOR, 1u)", "|gl_SubgroupInvocationID"},
         {"shared float s", "#define REDUCE_COMBINE", "barrier()"}},
        {"shuffle butterfly",
         kBasic | kShuffle,
         SubgroupReduceTechnique::Shuffle,
         {"GL_KHR_shader_subgroup_shuffle", "#define REDUCE_COMBINE(A, V) A += V",
          "subgroupShuffleXor(REDUCE_ACCUMULATOR, 4u)", "#undef REDUCE_COMBINE"},
         {"GL_KHR_shader_subgroup_arithmetic", "subgroupAdd", "shared float s", "barrier()"}},
        {"tree within one subgroup",
         kBasic,
         SubgroupReduceTechnique::SubgroupTree,
         {"GL_KHR_shader_subgroup_basic", "subgroupBarrier();",
          "s[gl_SubgroupInvocationID] = REDUCE_ACCUMULATOR;", "shared float s[$WORK_GROUP_SIZE$];",
          "|gl_SubgroupInvocationID"},
         {"GL_KHR_shader_subgroup_shuffle", "memoryBarrierShared", "gl_LocalInvocationID"}},
        {"tree over the work group",
         0,
         SubgroupReduceTechnique::WorkGroupTree,
         {"barrier();\n    memoryBarrierShared();", "s[gl_LocalInvocationID.x]",
          "shared float s[$WORK_GROUP_SIZE$];", "|gl_LocalInvocationID.x",
          "#elif REDUCE_COMBINATOR == 6\n#define REDUCE_COMBINE(A, V) "
          "A = uintBitsToFloat(floatBitsToUint(A) ^ floatBitsToUint(V))"},
         {"#extension", "subgroup"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(subgroupReduceTechniqueOf(c.operations), c.technique) << c.what;
        std::string text = kPlaceholders;
        EXPECT_EQ(fillSubgroupReduce(text, {8, c.operations, false}, 1024, 8), 8u) << c.what;
        for (const std::string& part : c.present)
            EXPECT_TRUE(contains(text, part)) << c.what << ": " << part << "\n" << text;
        for (const std::string& part : c.absent)
            EXPECT_FALSE(contains(text, part)) << c.what << ": " << part << "\n" << text;
        // A template's own combinator keeps its REDUCE_COMBINE: definitions and the
        // undefinition only for the built-in ones.
        if (c.technique != SubgroupReduceTechnique::Arithmetic) {
            EXPECT_TRUE(contains(
                text, "#if REDUCE_COMBINATOR != 0x7fffffff\n#undef REDUCE_COMBINE\n#endif\n"))
                << c.what;
        }
    }
    // One invocation: only the output block, the extensions still declared.
    std::string single = kPlaceholders;
    EXPECT_EQ(fillSubgroupReduce(single, {8, kAllOperations, false}, 1024, 1), 1u);
    EXPECT_TRUE(contains(single, "{\n#ifdef REDUCE_OUTPUT\n    REDUCE_OUTPUT\n#endif\n}\n"));
    EXPECT_TRUE(contains(single, "GL_KHR_shader_subgroup_arithmetic"));
    EXPECT_FALSE(contains(single, "REDUCE_COMBINE"));
}

// A work group combining one value per invocation with the generated code; every
// invocation writes what it ends with.
const char* const kCombineTemplate = R"(#version 450
$SUBGROUP_EXTENSION$
layout(local_size_x = $WORK_GROUP_SIZE$) in;
layout(push_constant) uniform parameter { uint unused; } p;
layout(std430, binding = 0) writeonly buffer Dst { float data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { float data[]; } src;
$SUBGROUP_SHARED$
void main() {
    float value = src.data[$SUBGROUP_INVOCATION_ID$];
#define REDUCE_ACCUMULATOR value
#define REDUCE_COMBINATOR $COMBINATOR$
#if REDUCE_COMBINATOR == 0x7fffffff
#define REDUCE_COMBINE(A, V) A = A + V
#endif
#define REDUCE_OUTPUT value = -value;
#define REDUCE_BROADCAST
$SUBGROUP_REDUCE$
    dst.data[gl_LocalInvocationID.x] = value;
}
)";

// Every combinator, the template's own one too, with each technique on the device:
// values for which the combination is exact in any order.
TEST_F(VulkanSubgroupReduceOnDevice, EveryCombinatorWithEveryTechnique) {
    VulkanModule<float>& m = *module;
    const VkPhysicalDeviceSubgroupProperties& reported = m.context().subgroupProperties;
    const uint32_t techniques[] = {~0u, kBasic | kShuffle, kBasic, 0u};
    const uint32_t combinators[] = {0, 1, 2, 3, 4, 5, 6, 0x7fffffff};
    const auto bits = [](float v) {
        uint32_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    };
    const auto fromBits = [](uint32_t u) {
        float v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    };
    for (const uint32_t operations : techniques) {
        for (const uint32_t combinator : combinators) {
            const std::string what = "operations " + std::to_string(operations) + " combinator " +
                                     std::to_string(combinator);
            std::string text = kCombineTemplate;
            replaceAll(text, "$COMBINATOR$", std::to_string(combinator));
            const uint32_t wg = fillSubgroupReduce(
                text, {reported.subgroupSize, reported.supportedOperations & operations, false}, 64,
                64);
            replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(wg));
            // Small integers, powers of two, or numbers of one binade for the bitwise
            // combinators (their and and or stay in it).
            std::vector<float> values = nodra::test::randomFloats(wg, 70 + combinator, 0.0f, 1.0f);
            for (float& v : values) {
                if (combinator == 1)
                    v = v < 0.3f ? 0.5f : v < 0.6f ? 1.0f : 2.0f;
                else if (combinator >= 4 && combinator <= 6)
                    v += 1.0f;
                else
                    v = std::floor(v * 10);
            }
            float expected = values[0];
            for (uint32_t i = 1; i < wg; ++i) {
                const float v = values[i];
                switch (combinator) {
                    case 1:
                        expected *= v;
                        break;
                    case 2:
                        expected = std::min(expected, v);
                        break;
                    case 3:
                        expected = std::max(expected, v);
                        break;
                    case 4:
                        expected = fromBits(bits(expected) & bits(v));
                        break;
                    case 5:
                        expected = fromBits(bits(expected) | bits(v));
                        break;
                    case 6:
                        expected = fromBits(bits(expected) ^ bits(v));
                        break;
                    default:
                        expected += v;
                }
            }
            const DnnMemoryRef in = upload(vulkanDims(int32_t(wg)), values);
            const DnnMemoryRef out = make(vulkanDims(int32_t(wg)));
            std::vector<CachedPipeline> fresh;
            const auto pipeline = lookupPipeline(
                m, "subgroup reduce test " + text, [&]() { return text; }, 2, 4, fresh);
            const DnnHandleRef handle =
                recordOneDispatch(m, std::make_shared<MultiDispatchHandle<float>>(&m.context()),
                                  pipeline, fresh, out, in, wg, {0}, 1);
            m.runHandle(handle);
            const std::vector<float> y = read(out, wg);
            for (uint32_t i = 0; i < wg; ++i)
                ASSERT_EQ(bits(y[i]), bits(-expected)) << what << " invocation " << i;
        }
    }
}

TEST(VulkanRmsNormPlan, AxesFoldIntoAlternatingGroups) {
    struct Case {
        const char* what;
        DimXYZW shape;
        uint32_t mask;
        RmsNormLayout layout;
    } const cases[] = {
        {"y of 8x3x4x2", vulkanDims(8, 3, 4, 2), 2, {{8, 1, 8, 1}, {1, 3, 1, 1}, {1, 8, 24, 0}}},
        {"x", vulkanDims(8, 3, 4, 2), 1, {{1, 24, 1, 1}, {8, 1, 1, 1}, {1, 8, 0, 0}}},
        {"everything", vulkanDims(8, 3, 4, 2), 15, {{1, 1, 1, 1}, {192, 1, 1, 1}, {1, 0, 0, 0}}},
        {"nothing", vulkanDims(8, 3, 4, 2), 0, {{192, 1, 1, 1}, {1, 1, 1, 1}, {1, 0, 0, 0}}},
        {"x and z", vulkanDims(8, 3, 4, 2), 5, {{1, 3, 1, 2}, {8, 1, 4, 1}, {1, 8, 24, 96}}},
        {"z of 1024x1x4x2",
         vulkanDims(1024, 1, 4, 2),
         4,
         {{1024, 1, 2, 1}, {1, 4, 1, 1}, {1, 1024, 4096, 0}}},
        {"extents of 1 open no group",
         vulkanDims(8, 1, 1, 2),
         2,
         {{16, 1, 1, 1}, {1, 1, 1, 1}, {1, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        const RmsNormLayout l = rmsNormLayoutOf(c.shape, c.mask);
        for (int g = 0; g < 4; ++g) {
            EXPECT_EQ(l.dst[g], c.layout.dst[g]) << c.what << " group " << g;
            EXPECT_EQ(l.axis[g], c.layout.axis[g]) << c.what << " group " << g;
            EXPECT_EQ(l.stride[g], c.layout.stride[g]) << c.what << " group " << g;
        }
    }
    const RmsNormLayout rows = rmsNormLayoutOf(vulkanDims(8, 3, 4, 2), 1);
    const RmsNormLayout columns = rmsNormLayoutOf(vulkanDims(8, 3, 4, 2), 2);
    EXPECT_TRUE(rmsNormIsCooperative(0x200000, rows));
    EXPECT_TRUE(rmsNormIsCooperative(0x100001, rows));  // the first Intel family
    EXPECT_FALSE(rmsNormIsCooperative(0x100002, rows));
    EXPECT_FALSE(rmsNormIsCooperative(0x400010, rows));  // Mali
    EXPECT_FALSE(rmsNormIsCooperative(0x200000, columns));
    const uint32_t counts[3] = {65535, 65535, 65535};
    // Reducing z of 1024x1x4x2: 1024 in x, the two outer positions as two groups in z.
    const RmsNormDispatch wide =
        rmsNormPerOutputDispatchOf(rmsNormLayoutOf(vulkanDims(1024, 1, 4, 2), 4), 1024, counts);
    EXPECT_EQ(wide.local[0], 1024u);
    EXPECT_EQ(wide.local[1], 1u);
    EXPECT_EQ(wide.local[2], 1u);
    EXPECT_EQ(wide.groups[2], 2u);
    // Rows on a Mali device: one invocation in x, up to 64 rows in y.
    const RmsNormDispatch mali = rmsNormPerOutputDispatchOf(rows, 64, counts);
    EXPECT_EQ(mali.local[0], 1u);
    EXPECT_EQ(mali.local[1], 24u);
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

    // The position of element i among the kept coordinates (the axes `mask` leaves).
    static size_t keptIndexOf(const DimXYZW& shape, uint32_t mask, size_t i) {
        const int32_t extents[4] = {shape.x, shape.y, shape.z, shape.w};
        size_t index = 0, step = 1;
        for (int a = 0; a < 4; ++a) {
            const size_t c = i % size_t(extents[a]);
            i /= size_t(extents[a]);
            if ((mask >> a & 1u) == 0) index += c * step;
            step *= size_t(extents[a]);
        }
        return index;
    }

    // One root-mean-square normalization over the axes of `mask`; answers the output.
    std::vector<float> checkRmsNorm(const DimXYZW& shape, uint32_t mask,
                                    const std::vector<float>& x, const std::string& what) {
        VulkanModule<T>& m = *this->module;
        const DnnMemoryRef in = this->upload(shape, x);
        const DnnMemoryRef out = this->make(shape);
        const DnnHandleRef handle = m.createRootMeanSquareNormalizationHandle(out, in, mask, 1e-5f);
        m.runRootMeanSquareNormalization(handle);
        const std::vector<float> y = this->read(out, x.size());
        const int32_t extents[4] = {shape.x, shape.y, shape.z, shape.w};
        // The reference walks every element and its reduced coordinates.
        std::vector<double> sums(x.size(), 0.0);
        uint32_t reducedCount = 1;
        for (int a = 0; a < 4; ++a)
            if ((mask >> a & 1u) != 0) reducedCount *= uint32_t(extents[a]);
        const auto keptIndex = [&](size_t i) { return keptIndexOf(shape, mask, i); };
        for (size_t i = 0; i < x.size(); ++i) sums[keptIndex(i)] += double(x[i]) * x[i];
        for (size_t i = 0; i < x.size(); ++i) {
            const double e = x[i] / std::sqrt(sums[keptIndex(i)] / reducedCount + 1e-5);
            EXPECT_NEAR(e, y[i], kBound * (1 + std::fabs(e)))
                << what << " mask " << mask << " at " << i;
        }
        EXPECT_TRUE(m.updateRootMeanSquareNormalizationHandle(handle, out, in));
        return y;
    }

    // One Lp (mode 0, 1) or mean-variance (mode 2) normalization over the axes of
    // `mask`, against a double reference of the CPU layer's definition (a slice whose
    // statistic is not positive gives zeros); answers the output.
    std::vector<float> checkAxisNorm(const DimXYZW& shape, uint32_t mask, int32_t mode,
                                     const std::vector<float>& x, const std::string& what) {
        VulkanModule<T>& m = *this->module;
        const DnnShapeDescriptor dims{0, shape};
        EXPECT_TRUE(m.isNormalizationSupported(&dims, &dims, int32_t(mask), mode));
        const DnnMemoryRef in = this->upload(shape, x);
        const DnnMemoryRef out = this->make(shape);
        const DnnHandleRef handle = m.createNormalizationHandle(out, in, int32_t(mask), mode);
        m.runNormalization(handle);
        const std::vector<float> y = this->read(out, x.size());
        const std::vector<double> e = axisNormReference(shape, mask, mode, x);
        const double bound = kHalf ? 2e-3 : 1e-5;
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(e[i], y[i], bound * (1 + std::fabs(e[i])))
                << what << " mode " << mode << " mask " << mask << " at " << i;
        EXPECT_TRUE(m.updateNormalizationHandle(handle, out, in));
        m.destroyHandle(handle);
        return y;
    }

    static std::vector<double> axisNormReference(const DimXYZW& shape, uint32_t mask, int32_t mode,
                                                 const std::vector<float>& x) {
        const int32_t extents[4] = {shape.x, shape.y, shape.z, shape.w};
        const auto keptIndex = [&](size_t i) { return keptIndexOf(shape, mask, i); };
        double count = 1;
        for (int a = 0; a < 4; ++a)
            if ((mask >> a & 1u) != 0) count *= extents[a];
        std::vector<double> sum(x.size(), 0.0), dev(x.size(), 0.0), e(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            sum[keptIndex(i)] += mode == 0   ? std::fabs(x[i])
                                 : mode == 1 ? double(x[i]) * x[i]
                                             : x[i];
        for (size_t i = 0; i < x.size(); ++i) {
            const double d = x[i] - sum[keptIndex(i)] / count;
            dev[keptIndex(i)] += d * d;
        }
        for (size_t i = 0; i < x.size(); ++i) {
            const double s = sum[keptIndex(i)];
            if (mode == 2) {
                const double variance = dev[keptIndex(i)] / count;
                e[i] = variance > 0 ? (x[i] - s / count) / std::sqrt(variance) : 0.0;
            } else {
                const double divisor = mode == 0 ? s : std::sqrt(s);
                e[i] = divisor > 0 ? x[i] / divisor : 0.0;
            }
        }
        return e;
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

// Every axis mask in the per-output variant, which a Mali family code takes for every
// mask, and the masks that reduce x in the cooperative variant, with the subgroup
// operations and with them masked off (the device takes the per-output variant for
// the others).
TYPED_TEST(VulkanNormalizationTest, RmsNormOverEveryAxisMask) {
    const DimXYZW shape = vulkanDims(37, 5, 3, 2);
    const std::vector<float> x = randomStored<TypeParam>(size_t(shape.count), -3.0f, 3.0f, 60);
    VulkanContext& context = this->module->context();
    this->withAndWithoutSubgroups([&] {
        for (uint32_t mask = 1; mask < 16; mask += 2) this->checkRmsNorm(shape, mask, x, "device");
    });
    const int32_t family = context.gpuFamily;
    context.gpuFamily = 0x400010;
    for (uint32_t mask = 0; mask < 16; ++mask) this->checkRmsNorm(shape, mask, x, "per-output");
    context.gpuFamily = family;
}

// The four techniques of the reduction code, forced through the subgroup mask, give
// the same outputs: rows of 1 to 3 subgroups' worth, with one and several kept groups.
TYPED_TEST(VulkanNormalizationTest, RmsNormTechniquesAgree) {
    VulkanContext& context = this->module->context();
    const uint32_t masks[] = {~0u, kBasic | kShuffle, kBasic, 0u};
    for (const auto& [shape, mask] :
         {std::pair{vulkanDims(3, 7), 1u}, std::pair{vulkanDims(21, 4, 3), 5u},
          std::pair{vulkanDims(100, 2, 2, 2), 15u}}) {
        const std::vector<float> x = randomStored<TypeParam>(size_t(shape.count), -3.0f, 3.0f, 61);
        std::vector<std::vector<float>> outputs;
        for (const uint32_t operations : masks) {
            context.subgroupFeatureMask = operations;
            outputs.push_back(
                this->checkRmsNorm(shape, mask, x, "operations " + std::to_string(operations)));
        }
        // The same sums in the same order; the device compiler may still fuse the
        // squares' multiply-adds differently in each shader: a few units of rounding.
        const double close = TestFixture::kHalf ? 1e-3 : 1e-6;
        for (size_t t = 1; t < outputs.size(); ++t)
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_NEAR(outputs[t][i], outputs[0][i], close * std::fabs(outputs[0][i]))
                    << "technique " << t << " mask " << mask << " at " << i;
    }
    context.subgroupFeatureMask = ~0u;
}

// Fewer work groups than kept positions: both variants loop over the rest.
TYPED_TEST(VulkanNormalizationTest, RmsNormLoopsPastTheGroupCounts) {
    uint32_t* counts =
        this->module->context().properties.properties.limits.maxComputeWorkGroupCount;
    counts[0] = counts[1] = counts[2] = 2;
    const DimXYZW shape = vulkanDims(9, 5, 3, 7);
    const std::vector<float> x = randomStored<TypeParam>(size_t(shape.count), -3.0f, 3.0f, 62);
    for (uint32_t mask : {1u, 5u, 2u, 0u}) this->checkRmsNorm(shape, mask, x, "two groups");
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
// L1, L2 and mean-variance over every axis mask (mask 0: every element its own slice;
// 5 and 10: two kept and two reduced groups), through the subgroup reduction and the
// shared-memory tree (subgroup operations masked off), which agree.
TYPED_TEST(VulkanNormalizationTest, AxisNormOverEveryAxisMask) {
    const DimXYZW shape = vulkanDims(37, 5, 3, 2);
    const std::vector<float> x = randomStored<TypeParam>(size_t(shape.count), -3.0f, 3.0f, 70);
    for (int32_t mode : {0, 1, 2}) {
        std::vector<std::vector<float>> outputs;
        this->withAndWithoutSubgroups([&] {
            for (uint32_t mask = 0; mask < 16; ++mask)
                outputs.push_back(this->checkAxisNorm(shape, mask, mode, x, "all masks"));
        });
        const size_t half = outputs.size() / 2;
        const double close = TestFixture::kHalf ? 2e-3 : 1e-5;
        for (size_t t = 0; t < half; ++t)
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_NEAR(outputs[t][i], outputs[t + half][i],
                            close * (1 + std::fabs(outputs[t][i])))
                    << "mode " << mode << " mask " << t << " at " << i;
    }
    this->module->context().subgroupFeatureMask = ~0u;
}

// Constant slices (each z plane holds one value): mean-variance gives exactly 0 (the deviations sum
// to 0, not a rounding residue that the square root would magnify), L1 and L2 their Lp values; an
// all-zero slice gives zeros in every mode. A slice of mean 1e4 and spread 1e-2 keeps
// its spread.
TYPED_TEST(VulkanNormalizationTest, AxisNormOfConstantAndOffsetSlices) {
    const DimXYZW shape = vulkanDims(33, 4, 3);
    std::vector<float> x(size_t(shape.count));
    for (size_t i = 0; i < x.size(); ++i) {
        const size_t plane = i / (33 * 4);
        x[i] = plane == 0 ? 0.0f : plane == 1 ? deviceStored<TypeParam>(0.1f) : 7.0f;
    }
    this->withAndWithoutSubgroups([&] {
        for (uint32_t mask : {1u, 2u, 3u})
            for (int32_t mode : {0, 1, 2}) {
                const std::vector<float> y = this->checkAxisNorm(shape, mask, mode, x, "constant");
                if (mode != 2) continue;
                for (size_t i = 0; i < y.size(); ++i) {
                    ASSERT_EQ(y[i], 0.0f) << "at " << i;
                }
            }
    });
    const DimXYZW offsetShape = vulkanDims(64, 3);
    std::vector<float> offset =
        nodra::test::randomFloats(size_t(offsetShape.count), 71, -0.01f, 0.01f);
    for (float& v : offset) v = deviceStored<TypeParam>(v + 1e4f);
    if (!TestFixture::kHalf) this->checkAxisNorm(offsetShape, 1, 2, offset, "offset");
    this->module->context().subgroupFeatureMask = ~0u;
}

// The first run records, later runs resubmit; once the scratch memory was replaced (a
// larger request of another operator) the next run records again and stays right.
// More slices than work groups: each prepare group loops over several.
TYPED_TEST(VulkanNormalizationTest, AxisNormRecordsAgainAfterTheScratchMemoryGrows) {
    VulkanModule<TypeParam>& m = *this->module;
    VulkanContext& context = m.context();
    const DimXYZW shape = vulkanDims(6, 5, 4);
    const std::vector<float> x = randomStored<TypeParam>(size_t(shape.count), -3.0f, 3.0f, 72);
    const std::vector<double> e = TestFixture::axisNormReference(shape, 2, 2, x);
    const DnnMemoryRef in = this->upload(shape, x);
    const DnnMemoryRef out = this->make(shape);
    const DnnHandleRef handle = m.createNormalizationHandle(out, in, 2, 2);
    EXPECT_EQ(vulkanAxisNormRecordings<TypeParam>(handle), 0u);
    const auto check = [&](uint32_t recordings, const char* what) {
        m.runNormalization(handle);
        EXPECT_EQ(vulkanAxisNormRecordings<TypeParam>(handle), recordings) << what;
        const std::vector<float> y = this->read(out, x.size());
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_NEAR(e[i], y[i], (TestFixture::kHalf ? 2e-3 : 1e-5) * (1 + std::fabs(e[i])))
                << what << " at " << i;
    };
    check(1, "first run");
    check(1, "second run");
    context.growScratchMemory(context.workMemorySize + 4096);
    check(2, "after growth");
    check(2, "after growth, again");
    context.properties.properties.limits.maxComputeWorkGroupCount[0] = 2;
    context.growScratchMemory(context.workMemorySize + 4096);
    check(3, "two work groups");
    m.destroyHandle(handle);
}

TYPED_TEST(VulkanNormalizationTest, AxisNormSupportRefusals) {
    VulkanModule<TypeParam>& m = *this->module;
    const DnnShapeDescriptor in{0, vulkanDims(4, 3)}, absent{1, vulkanDims(1)};
    const DnnShapeDescriptor empty{0, DimXYZW{4, 0, 1, 1, 0, 2}}, other{0, vulkanDims(5, 3)};
    EXPECT_TRUE(m.isNormalizationSupported(&in, &in, 1, 2));
    EXPECT_TRUE(m.isNormalizationSupported(&in, &absent, 1, 0));
    EXPECT_FALSE(m.isNormalizationSupported(&in, &in, 1, 3));
    EXPECT_FALSE(m.isNormalizationSupported(&in, &in, 1, -1));
    EXPECT_FALSE(m.isNormalizationSupported(&empty, &empty, 1, 1));
    EXPECT_FALSE(m.isNormalizationSupported(&in, &other, 1, 1));
}
#endif

}  // namespace
}  // namespace vulkan_normalization_test
