// Attention on the Vulkan module. The fused Attention layer on both records of the
// plug-in against the same layer on the CPU (fed the values the device stores): no
// mask, a mask through the product's C term, a mask broadcast over heads, a per-batch
// mask, query length 1, key lengths 1, 31 and 65, depths 8 to 128 and a fully masked
// row. On the linked module: FlashAttention (NVIDIA family set on the software device)
// and the naive path against a double reference, the refusals of the FlashAttention
// choice (depth, shared-memory estimate, subgroup size, family, shuffles), the naive
// path's preparation again after the attention scratch memory grew and after a failed
// one, and the update rule. dnn.vulkan.vulkan_attention_sg4 and _sg16 run the
// FlashAttention tables under other subgroup sizes of the software device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "core/graph/layer/attention_layer.h"
#include "dnn/vulkan/ops/attention.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "support/attention_layer_run.h"
#include "support/attention_reference.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/test_graph_builder.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#endif

namespace vulkan_attention_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::core::AttentionLayer;
using nodra::test::attentionReference;
using nodra::test::deviceStored;
using nodra::test::HarnessOutputs;
using nodra::test::HostTensor;
using nodra::test::LayerHarness;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::vulkanDims;
using nodra::test::VulkanModuleTest;
using Dims = std::vector<uint32_t>;

// ONNX dims (row-major): q [..., Lq, d], k [..., d, Lk], v [..., Lk, dv]; an empty mask:
// none. With `maskedRow` every key of query row 0 is masked with -inf.
struct AttentionCase {
    const char* name;
    Dims q, k, v, mask;
    bool maskedRow;
};

// The operands of a case, as a device of element type `half` or not stores them.
struct AttentionOperands {
    AttentionOperands(const AttentionCase& c, bool half)
        : q(HostTensor::random(c.q, 11)),
          k(HostTensor::random(c.k, 12)),
          v(HostTensor::random(c.v, 13)),
          mask(HostTensor::random(c.mask.empty() ? Dims{1} : c.mask, 14, 2.0f)) {
        if (c.maskedRow) {
            const uint32_t lk = mask.dims.back();
            std::fill(mask.data.begin(), mask.data.begin() + lk, -INFINITY);
        }
        for (HostTensor* t : {&q, &k, &v, &mask}) {
            for (float& x : t->data) x = half ? deviceStored<unsigned short>(x) : x;
        }
    }
    HostTensor q, k, v, mask;
};

// q, k, v (and the mask) -> Attention -> y on an instance.
HarnessOutputs runAttentionLayer(const AttentionCase& c, const AttentionOperands& in,
                                 std::shared_ptr<nodra::NodraInstance> instance, float scale,
                                 std::string* displayType) {
    return nodra::test::runAttentionLayer(in.q, in.k, in.v, c.mask.empty() ? nullptr : &in.mask,
                                          std::move(instance), scale, displayType);
}

const AttentionCase kLayerCases[] = {
    {"no mask, key length 31", {2, 3, 5, 8}, {2, 3, 8, 31}, {2, 3, 31, 8}, {}, false},
    {"mask (Lq, Lk) in the product", {2, 3, 5, 16}, {2, 3, 16, 31}, {2, 3, 31, 16}, {5, 31}, false},
    {"mask broadcast over heads",
     {2, 3, 7, 32},
     {2, 3, 32, 65},
     {2, 3, 65, 24},
     {2, 1, 7, 65},
     false},
    {"per-batch mask", {2, 2, 4, 64}, {2, 2, 64, 31}, {2, 2, 31, 64}, {2, 2, 4, 31}, false},
    {"query length 1, depth 128", {1, 4, 1, 128}, {1, 4, 128, 65}, {1, 4, 65, 128}, {1, 65}, false},
    {"key length 1", {2, 2, 6, 8}, {2, 2, 8, 1}, {2, 2, 1, 8}, {}, false},
    {"a fully masked row", {1, 2, 3, 8}, {1, 2, 8, 9}, {1, 2, 9, 8}, {3, 9}, true},
    {"rank 3, shared key and value", {4, 6, 16}, {1, 16, 20}, {1, 20, 16}, {}, false},
};

TEST(VulkanAttentionLayer, MatchesTheCpuLayerOnBothRecords) {
    std::string skipped;
    for (const bool fp16 : {false, true}) {
        std::string why;
        const auto module = nodra::test::vulkanModule(fp16, why);
        if (!module) {
            skipped = why;
            continue;
        }
        for (const AttentionCase& c : kLayerCases) {
            SCOPED_TRACE(std::string(c.name) + (fp16 ? " FP16" : " FP32"));
            const AttentionOperands in(c, fp16);
            const HarnessOutputs expected = runAttentionLayer(c, in, nullptr, 0.3f, nullptr);
            auto instance = makeInstanceWithAccelerator(module, 1);
            instance->setDnnPreloadFlag(1);
            std::string type;
            const HarnessOutputs actual = runAttentionLayer(c, in, instance, 0.3f, &type);
            EXPECT_EQ(type, "Attention_DNN");
            // FP32: 1e-4 of the largest |value|, which bounds the sum of |p * v| terms.
            double largest = 0;
            for (float x : in.v.data) largest = std::max(largest, double(std::fabs(x)));
            const double bound = fp16 ? 2e-2 : 1e-4 * largest;
            LayerHarness::expectNear(expected, actual, {bound, 0.0});
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The x, y, z, w record of ONNX dims (leading axes folded into w).
DimXYZW recordOf(const Dims& dims) {
    int32_t e[4] = {1, 1, 1, 1};
    const size_t n = dims.size();
    for (size_t i = 0; i < n; ++i) {
        const size_t axis = n - 1 - i;
        if (i < 3) {
            e[i] = int32_t(dims[axis]);
        } else {
            e[3] *= int32_t(dims[axis]);
        }
    }
    return vulkanDims(e[0], e[1], e[2], e[3], int32_t(std::max<size_t>(n, 1)));
}

template <typename T>
class VulkanAttentionTest : public VulkanModuleTest<T> {
public:
    static constexpr bool kHalf = std::is_same<T, unsigned short>::value;
    static constexpr double kBound = kHalf ? 2e-2 : 1e-4;

    void TearDown() override {
        if (!this->module) return;
        VulkanContext& context = this->module->context();
        context.gpuFamily = family;
        context.subgroupProperties.subgroupSize = subgroupSize;
        context.subgroupFeatureMask = ~0u;
        context.properties.properties.limits.maxComputeSharedMemorySize = sharedMemory;
        context.failScratchAllocation = false;
    }
    void SetUp() override {
        VulkanModuleTest<T>::SetUp();
        if (!this->module) return;
        const VulkanContext& context = this->module->context();
        family = context.gpuFamily;
        subgroupSize = context.subgroupProperties.subgroupSize;
        sharedMemory = context.properties.properties.limits.maxComputeSharedMemorySize;
    }
    // FlashAttention on the software device: the NVIDIA family, whose path it takes.
    void pretendNvidia() { this->module->context().gpuFamily = 0x200000; }

    struct Run {
        DnnHandleRef handle;
        DnnMemoryRef out, q, k, v, mask;
        std::vector<uint32_t> outDims;
    };
    Run create(const AttentionCase& c, const AttentionOperands& in, float scale) {
        VulkanModule<T>& m = *this->module;
        Run r;
        r.outDims = c.q;
        r.outDims.back() = c.v.back();
        for (size_t i = 0; i + 2 < r.outDims.size(); ++i)
            r.outDims[i] = std::max({c.q[i], c.k[i], c.v[i]});
        r.q = this->upload(recordOf(c.q), in.q.data);
        r.k = this->upload(recordOf(c.k), in.k.data);
        r.v = this->upload(recordOf(c.v), in.v.data);
        if (!c.mask.empty()) r.mask = this->upload(recordOf(c.mask), in.mask.data);
        r.out = this->make(recordOf(r.outDims));
        r.handle = m.createAttentionHandle(r.out, r.q, r.k, r.v, r.mask, scale);
        return r;
    }
    bool supported(const AttentionCase& c) {
        Dims out = c.q;
        out.back() = c.v.back();
        const DnnShapeDescriptor o{0, recordOf(out)}, q{0, recordOf(c.q)}, k{0, recordOf(c.k)},
            v{0, recordOf(c.v)};
        const DnnShapeDescriptor mask =
            c.mask.empty() ? absentDescriptor() : DnnShapeDescriptor{0, recordOf(c.mask)};
        return this->module->isAttentionSupported(&o, &q, &k, &v, &mask);
    }
    bool flashFits(const AttentionCase& c) {
        Dims out = c.q;
        out.back() = c.v.back();
        const DimXYZW mask = recordOf(c.mask);
        return canUseFlashAttention(recordOf(out), recordOf(c.q), recordOf(c.k), recordOf(c.v),
                                    c.mask.empty() ? nullptr : &mask, this->module->context(),
                                    sizeof(T));
    }
    // Runs the handle (twice) and checks the output against the double reference.
    void check(const AttentionCase& c, const AttentionOperands& in, Run& r, float scale) {
        this->module->runAttention(r.handle);
        this->module->runAttention(r.handle);
        const std::vector<double> expected = attentionReference(
            in.q, in.k, in.v, c.mask.empty() ? nullptr : &in.mask, r.outDims, scale);
        const std::vector<float> got = this->read(r.out, expected.size());
        size_t wrong = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            wrong += !(std::isfinite(got[i]) && std::fabs(got[i] - expected[i]) <= kBound);
        EXPECT_EQ(wrong, 0u) << "of " << expected.size();
    }

    int32_t family = -1;
    uint32_t subgroupSize = 0;
    uint32_t sharedMemory = 0;
};

using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanAttentionTest, ElementTypes);

// Shapes of the FlashAttention tables: ragged row and key tiles, depths that are not a
// multiple of 4 or of 16, masks broadcast along each axis, one key, a masked row.
const AttentionCase kFlashCases[] = {
    {"no mask", {2, 3, 5, 8}, {2, 3, 8, 31}, {2, 3, 31, 8}, {}, false},
    {"key tiles full", {1, 2, 16, 16}, {1, 2, 16, 64}, {1, 2, 64, 16}, {}, false},
    {"mask (Lq, Lk)", {2, 2, 9, 40}, {2, 2, 40, 33}, {2, 2, 33, 40}, {9, 33}, false},
    {"mask (1, Lq, 1)", {2, 2, 6, 12}, {2, 2, 12, 20}, {2, 2, 20, 12}, {2, 1, 6, 1}, false},
    {"mask with batch", {2, 2, 4, 66}, {2, 2, 66, 65}, {2, 2, 65, 66}, {2, 2, 4, 65}, false},
    {"query length 1", {1, 4, 1, 128}, {1, 4, 128, 65}, {1, 4, 65, 128}, {1, 65}, false},
    {"query length 1, key aligned", {1, 2, 1, 32}, {1, 2, 32, 64}, {1, 2, 64, 32}, {}, false},
    {"one key", {2, 1, 7, 8}, {2, 1, 8, 1}, {2, 1, 1, 8}, {}, false},
    {"shared key and value", {3, 5, 16}, {1, 16, 20}, {1, 20, 16}, {1, 1, 1}, false},
    {"a fully masked row", {1, 2, 3, 8}, {1, 2, 8, 9}, {1, 2, 9, 8}, {3, 9}, true},
};

TYPED_TEST(VulkanAttentionTest, FlashAttentionAndTheNaivePathMatchTheReference) {
    for (const AttentionCase& c : kFlashCases) {
        SCOPED_TRACE(c.name);
        const AttentionOperands in(c, this->kHalf);
        // (The naive path's own table is the layer test's: here the cases that differ
        // in how a row is masked, to keep the shader variants few.)
        if (!c.mask.empty()) {
            auto naive = this->create(c, in, 0.35f);
            ASSERT_TRUE(isNaiveAttentionHandle<TypeParam>(naive.handle));
            this->check(c, in, naive, 0.35f);
        }
        this->pretendNvidia();
        ASSERT_TRUE(this->supported(c));
        ASSERT_TRUE(this->flashFits(c));
        auto flash = this->create(c, in, 0.35f);
        EXPECT_FALSE(isNaiveAttentionHandle<TypeParam>(flash.handle));
        this->check(c, in, flash, 0.35f);
        this->TearDown();
    }
}

TYPED_TEST(VulkanAttentionTest, FlashAttentionChoiceRefusesWhatItCannotRun) {
    VulkanContext& context = this->module->context();
    const auto depthCase = [](uint32_t depth, uint32_t queryLength, bool mask) {
        return AttentionCase{"",
                             {1, 2, queryLength, depth},
                             {1, 2, depth, 40},
                             {1, 2, 40, depth},
                             mask ? Dims{queryLength, 40} : Dims{},
                             false};
    };
    this->pretendNvidia();
    EXPECT_TRUE(this->flashFits(depthCase(256, 1, false)));
    EXPECT_FALSE(this->flashFits(depthCase(257, 1, false)));
    // With a mask and depth 256 on 32 KiB: 18176 bytes at four rows (16-bit), 35072 at
    // eight (float).
    if (this->sharedMemory == 32768) {
        EXPECT_EQ(this->flashFits(depthCase(256, 8, true)), this->kHalf);
    }
    const AttentionCase small = depthCase(16, 8, true);
    const uint32_t br = this->kHalf ? 4 : 8;
    const uint32_t estimate = 1280 + 16 * br * 16 + 128 * br;
    context.properties.properties.limits.maxComputeSharedMemorySize = estimate;
    EXPECT_TRUE(this->flashFits(small));
    context.properties.properties.limits.maxComputeSharedMemorySize = estimate - 1;
    EXPECT_FALSE(this->flashFits(small));
    EXPECT_TRUE(this->supported(small)) << "the naive path takes it";
    context.properties.properties.limits.maxComputeSharedMemorySize = this->sharedMemory;
    // Four depth chunks need a subgroup of four.
    context.subgroupProperties.subgroupSize = 2;
    EXPECT_FALSE(this->flashFits(small));
    context.subgroupProperties.subgroupSize = 4;
    EXPECT_TRUE(this->flashFits(small));
    context.subgroupProperties.subgroupSize = this->subgroupSize;
    context.subgroupFeatureMask = ~uint32_t(VK_SUBGROUP_FEATURE_SHUFFLE_BIT);
    EXPECT_FALSE(this->flashFits(small));
    context.subgroupFeatureMask = ~0u;
    context.gpuFamily = 0x300000;
    EXPECT_FALSE(this->flashFits(small));
    EXPECT_TRUE(this->supported(small));
    // Shapes that are not one attention.
    AttentionCase wrong = small;
    wrong.k = {1, 2, 15, 40};
    EXPECT_FALSE(this->supported(wrong));
    wrong = small;
    wrong.mask = {3, 40};
    EXPECT_FALSE(this->supported(wrong));
}

TYPED_TEST(VulkanAttentionTest, NaivePathPreparesAgainAfterTheScratchMemoryGrew) {
    VulkanContext& context = this->module->context();
    const AttentionCase smallCase{"small", {1, 2, 4, 8}, {1, 2, 8, 6}, {1, 2, 6, 8}, {4, 6}, false};
    const AttentionOperands smallIn(smallCase, this->kHalf);
    auto small = this->create(smallCase, smallIn, 0.5f);
    this->check(smallCase, smallIn, small, 0.5f);
    // A score tensor larger than the memory holds: it grows, and the small handle
    // records again on its next run.
    const uint32_t lq = uint32_t(context.attentionMemorySize / sizeof(TypeParam) / 64 / 2 + 8);
    const AttentionCase largeCase{"large", {2, lq, 8}, {2, 8, 64}, {2, 64, 8}, {}, false};
    const AttentionOperands largeIn(largeCase, this->kHalf);
    auto large = this->create(largeCase, largeIn, 0.5f);
    const uint64_t generation = context.scratchGeneration;
    this->check(largeCase, largeIn, large, 0.5f);
    EXPECT_GT(context.scratchGeneration, generation);
    this->check(smallCase, smallIn, small, 0.5f);

    // A failed preparation leaves the handle unprepared; the next run prepares.
    const uint32_t lq2 = uint32_t(context.attentionMemorySize / sizeof(TypeParam) / 64 / 2 + 8);
    const AttentionCase failCase{"after a failure", {2, lq2, 8}, {2, 8, 64}, {2, 64, 8}, {}, false};
    const AttentionOperands failIn(failCase, this->kHalf);
    auto failing = this->create(failCase, failIn, 0.5f);
    context.failScratchAllocation = true;
    EXPECT_THROW(this->module->runAttention(failing.handle),
                 nodra::util::exceptions::NodraMemoryInsufficient);
    context.failScratchAllocation = false;
    this->check(failCase, failIn, failing, 0.5f);
    this->check(smallCase, smallIn, small, 0.5f);
    for (auto* r : {&small, &large, &failing}) this->module->destroyHandle(r->handle);
}

TYPED_TEST(VulkanAttentionTest, UpdateKeepsOnlyTheSameBuffersAndShapes) {
    VulkanModule<TypeParam>& m = *this->module;
    const AttentionCase c{"", {1, 2, 4, 8}, {1, 2, 8, 6}, {1, 2, 6, 8}, {}, false};
    const AttentionOperands in(c, this->kHalf);
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "FlashAttention" : "naive");
        if (flash) this->pretendNvidia();
        auto r = this->create(c, in, 1.0f);
        EXPECT_EQ(isNaiveAttentionHandle<TypeParam>(r.handle), !flash);
        EXPECT_EQ(m.describeHandle(r.handle), flash ? "flash" : "naive");  // the layer log's path
        this->check(c, in, r, 1.0f);
        EXPECT_TRUE(m.updateAttentionHandle(r.handle, r.out, r.q, r.k, r.v, r.mask));
        const DnnMemoryRef longer = this->make(recordOf({1, 2, 5, 8}));
        EXPECT_FALSE(m.updateAttentionHandle(r.handle, r.out, longer, r.k, r.v, r.mask));
        this->check(c, in, r, 1.0f);
        m.destroyHandle(r.handle);
        EXPECT_FALSE(m.updateAttentionHandle(r.handle, r.out, r.q, r.k, r.v, r.mask));
    }
}
#endif

}  // namespace
}  // namespace vulkan_attention_test
