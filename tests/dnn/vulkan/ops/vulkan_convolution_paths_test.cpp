// The Vulkan convolution paths with handles of their own, against a double reference
// on the FP32 and FP16 records: Winograd (its plan, kernels up to 7x7 as 3x3
// sub-kernels, chunks under a lowered storage range, the column-limit texts),
// pointwise-transpose above the work threshold, Pack4 depthwise under the two family
// codes that take it, and the lazy recordings' response to the scratch memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/convolution_reference.h"

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/convolution.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/shader.h"
#include "support/vulkan_activation_kinds.h"
#include "support/vulkan_convolution_fixture.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#endif

namespace vulkan_convolution_paths_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::test;
using namespace nodra::test::vulkan_conv;
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
namespace conv = nodra::test::conv;

constexpr int32_t kNvidia = 0x200001, kAmd = 0x300010, kMali = 0x400001, kAdreno = 0x500001,
                  kImagination = 0x600001, kUnknown = 0x700000;

// The plan's sizes on the families that tune it, and the column-limit texts.
TEST(VulkanWinogradPlan, SizesChunksAndLimits) {
    struct Case {
        const char* what;
        int32_t family;
        uint32_t x, y, z, batch, kernelX, kernelY, cpg, group, elementSize;
        uint64_t range;
        uint32_t blockM, m, k, kAdjust, columns, chunk, subKernels, stageLimit, workGroup;
    };
    const Case cases[] = {
        {"3x3, 6 -> 6", kNvidia, 9, 7, 6, 1,  3,  3, 6,  1, 4,
         1u << 27,      4,       8, 8, 0, 20, 20, 1, 32, 16},
        {"5x5, batch 2, groups 2",
         kUnknown,
         8,
         8,
         10,
         2,
         5,
         5,
         3,
         2,
         2,
         1u << 27,
         4,
         8,
         4,
         0,
         32,
         32,
         4,
         32,
         16},
        {"7x7 on AMD", kAmd, 4, 4, 4, 1, 7, 7, 4, 1, 4, 1u << 27, 4, 4, 4, 0, 4, 4, 9, 256, 16},
        {"2x7 on Adreno 0x500005: 8-row blocks",
         0x500005,
         5,
         5,
         3,
         1,
         7,
         2,
         5,
         1,
         4,
         1u << 27,
         8,
         8,
         8,
         0,
         9,
         12,
         3,
         1,
         16},
        {"Intel 0x100001, K a multiple of 512: padded rows",
         0x100001,
         2,
         2,
         4,
         1,
         3,
         3,
         512,
         1,
         4,
         1u << 27,
         4,
         4,
         512,
         4,
         1,
         4,
         1,
         32,
         16},
        // Columns of 16 x 8 x 4 bytes: 4096 / 512 = 8 per chunk.
        {"storage range of 8 columns",
         kUnknown,
         9,
         9,
         8,
         1,
         3,
         3,
         8,
         1,
         4,
         4096,
         4,
         8,
         8,
         0,
         25,
         8,
         1,
         32,
         16},
        // 5000 / 512 = 9 columns, rounded down to 8.
        {"chunk rounded to 4",
         kUnknown,
         9,
         9,
         8,
         1,
         3,
         3,
         8,
         1,
         4,
         5000,
         4,
         8,
         8,
         0,
         25,
         8,
         1,
         32,
         16},
        // 16 MiB / (16 x 70000 x 4) = 3 columns of transformed input: not rounded.
        {"three columns per chunk",
         kUnknown,
         9,
         9,
         4,
         1,
         3,
         3,
         70000,
         1,
         4,
         1u << 27,
         4,
         4,
         70000,
         0,
         25,
         3,
         1,
         32,
         16},
        {"Mali: no subgroup size",
         kMali,
         3,
         3,
         4,
         1,
         3,
         3,
         4,
         1,
         4,
         1u << 27,
         4,
         4,
         4,
         0,
         4,
         4,
         1,
         32,
         64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WinogradPlanInput in;
        in.outputX = c.x;
        in.outputY = c.y;
        in.outputZ = c.z;
        in.batch = c.batch;
        in.kernelX = c.kernelX;
        in.kernelY = c.kernelY;
        in.channelsPerGroup = c.cpg;
        in.group = c.group;
        in.elementSize = c.elementSize;
        in.storageRange = c.range;
        in.maxWorkGroupSize = 1024;
        in.maxInvocations = 128;
        in.subgroupSize = 16;
        const WinogradPlan p = planWinograd(in, ConvolutionDevice{c.family, 2, false});
        EXPECT_EQ(p.blockM, c.blockM);
        EXPECT_EQ(p.m, c.m);
        EXPECT_EQ(p.k, c.k);
        EXPECT_EQ(p.kAdjust, c.kAdjust);
        EXPECT_EQ(p.columns, c.columns);
        EXPECT_EQ(p.paddedColumns, (c.columns + 3) / 4 * 4);
        EXPECT_EQ(p.chunkColumns, c.chunk);
        EXPECT_EQ(p.offsets.size(), c.subKernels);
        EXPECT_EQ(p.stageLimit, c.stageLimit);
        EXPECT_EQ(p.gemmWorkGroup, c.workGroup);
    }
    // The 5x5 sub-kernels: rows of offsets, x fastest.
    WinogradPlanInput in;
    in.outputX = in.outputY = 4;
    in.outputZ = 4;
    in.batch = 1;
    in.kernelX = in.kernelY = 5;
    in.channelsPerGroup = 4;
    in.storageRange = 1u << 27;
    in.maxWorkGroupSize = in.maxInvocations = 64;
    const std::vector<std::pair<uint32_t, uint32_t>> offsets = {{0, 0}, {3, 0}, {0, 3}, {3, 3}};
    EXPECT_EQ(planWinograd(in, ConvolutionDevice{}).offsets, offsets);
    // One column's transformed input (16 x 4 x 4 bytes) or products past the range.
    const auto message = [&](uint64_t range, uint32_t cout) {
        in.storageRange = range;
        in.outputZ = cout;
        try {
            planWinograd(in, ConvolutionDevice{});
        } catch (const nodra::util::exceptions::NodraDnnError& e) {
            return e.message();
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(255, 4), "inputReqSizeN1 is larger than inputConvertBufLimits.");
    EXPECT_EQ(message(1000, 16), "outputReqSizeN1 is larger than outputConvertBufLimits.");
    // Transposed weights: Adreno generation 6 and up, at least 64 rows (after rounding).
    in.storageRange = 1u << 27;
    const auto transposed = [&](int32_t family, uint32_t cout) {
        in.outputZ = cout;
        return planWinograd(in, ConvolutionDevice{family, 2, false}).transposedWeights;
    };
    EXPECT_TRUE(transposed(0x500006, 64));
    EXPECT_TRUE(transposed(0x500007, 61));  // 64 rows once rounded to the block
    EXPECT_FALSE(transposed(0x500006, 60));
    EXPECT_FALSE(transposed(0x500005, 128));
    EXPECT_FALSE(transposed(kNvidia, 128));
}

// Winograd geometries: kernels 3x3, 5x5 and 7x7 (3x3 sub-kernels) and 2x7, pads 0-2,
// groups 1 and 2, widths 1-17, batches 1 and 2, channel counts not multiples of 4.
std::vector<conv::NamedGeometry> winogradGeometries() {
    return {
        {"3x3 pad 1", geometry({1, 5, 9, 11}, 6, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1})},
        {"3x3 pad 0, no bias",
         geometry({1, 3, 6, 7}, 4, 1, {3, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}, false)},
        {"3x3 width 1", geometry({1, 2, 7, 1}, 3, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1})},
        {"3x3 pads 2/1, groups 2, batch 2, width 16",
         geometry({2, 6, 5, 16}, 10, 2, {3, 3}, {1, 1}, {2, 2}, {1, 1}, {1, 1})},
        {"5x5 pad 2, batch 2",
         geometry({2, 4, 8, 13}, 5, 1, {5, 5}, {1, 1}, {2, 2}, {2, 2}, {1, 1})},
        {"7x7 pad 3, width 17",
         geometry({1, 3, 10, 17}, 4, 1, {7, 7}, {1, 1}, {3, 3}, {3, 3}, {1, 1})},
        {"2x7, groups 2, no bias",
         geometry({1, 6, 6, 9}, 6, 2, {2, 7}, {1, 1}, {0, 3}, {1, 3}, {1, 1}, false)},
    };
}

// Each geometry through the Winograd path on the device and as the families whose
// tuning differs: Adreno 0x500005 (8-row blocks, one stage per command buffer) and AMD
// (256 stages). A second run records nothing.
template <typename T>
void checkWinograd() {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    struct Device {
        const char* what;
        int32_t family;
        bool severalCommandBuffers;
    };
    const Device devices[] = {
        {"the device", -1, false}, {"Adreno 0x500005", 0x500005, true}, {"AMD", kAmd, false}};
    uint32_t seed = 1000;
    for (const Device& device : devices) {
        SCOPED_TRACE(device.what);
        setConvolutionDeviceOverride(device.family, 2);
        for (const conv::NamedGeometry& named : winogradGeometries()) {
            SCOPED_TRACE(named.what);
            DeviceConvolution<T> c(*module, named.g, seed += 3);
            const DnnHandleRef handle = c.create();
            ASSERT_EQ(convolutionPathOf<T>(handle), ConvolutionPath::Winograd);
            c.expectMatches(c.run(handle), nullptr, named.what, 2.0);
            const ConvolutionRecording first = convolutionRecordingOf(*module, handle);
            EXPECT_TRUE(first.current);
            EXPECT_EQ(first.recordings, 1u);
            EXPECT_EQ(first.commandBuffers > 1, device.severalCommandBuffers);
            c.expectMatches(c.run(handle), nullptr, named.what, 2.0);
            EXPECT_EQ(convolutionRecordingOf(*module, handle).recordings, 1u);
            module->destroyHandle(handle);
        }
    }
    setConvolutionDeviceOverride(-1);
    EXPECT_EQ(module->handleCount(), 0u);
}

TEST(VulkanWinogradDevice, GeometriesFp32) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkWinograd<float>();
}

TEST(VulkanWinogradDevice, GeometriesFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkWinograd<unsigned short>();
}

// Transposed weights and the register-tiled products (Adreno generation 6 and up, at
// least 64 rows; the plan test covers the families that keep the standard layout):
// 3x3 and 3x5 kernels (two sub-kernels: update products in place), groups, batches,
// rows and columns off the tile; then the 3x3 one with two work groups per axis, so
// that the weight transform, the products and the other stages loop.
template <typename T>
void checkWinogradTransposedWeights() {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    struct Case {
        conv::NamedGeometry named;
        bool loops;
    };
    const Case cases[] = {
        {{"3x3, 66 channels",
          geometry({1, 5, 6, 7}, 66, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1})},
         false},
        {{"3x5, groups 2 of 65 channels, batch 2, no bias",
          geometry({2, 6, 5, 9}, 130, 2, {3, 5}, {1, 1}, {1, 2}, {1, 2}, {1, 1}, false)},
         false},
        {{"3x3, 66 channels, two work groups per axis",
          geometry({1, 5, 6, 7}, 66, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1})},
         true},
    };
    VkPhysicalDeviceLimits& limits = module->context().properties.properties.limits;
    const VkPhysicalDeviceLimits saved = limits;
    setConvolutionDeviceOverride(0x500006, 2);
    uint32_t seed = 1100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named.what);
        limits = saved;
        if (c.loops) {
            for (uint32_t& count : limits.maxComputeWorkGroupCount) count = 2;
        }
        DeviceConvolution<T> d(*module, c.named.g, seed += 3);
        const DnnHandleRef handle = d.create();
        ASSERT_EQ(convolutionPathOf<T>(handle), ConvolutionPath::Winograd);
        d.expectMatches(d.run(handle), nullptr, c.named.what, 2.0);
        EXPECT_TRUE(convolutionRecordingOf(*module, handle).transposedWeights);
        module->destroyHandle(handle);
    }
    limits = saved;
    setConvolutionDeviceOverride(-1);
}

TEST(VulkanWinogradDevice, TransposedWeightsFp32) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkWinogradTransposedWeights<float>();
}

TEST(VulkanWinogradDevice, TransposedWeightsFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkWinogradTransposedWeights<unsigned short>();
}

// Under a storage range of a few columns: several chunks with a shorter last one, on
// the device (32 stages) and as Adreno (a command buffer per stage); the same result.
// Below one column the run raises the column-limit text, at every run.
template <typename T>
void checkWinogradChunks() {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    // 16 x 8 rows x sizeof(T) bytes a column of products, nine of them: 5 x 5 tiles of
    // two images = 50 columns in chunks of 8, the last of 4 padded and 2 real columns.
    const uint32_t columnBytes = 16 * 8 * sizeof(T);
    module->context().lowerStorageBufferRangeForTesting(columnBytes * 9);
    const conv::Geometry g = geometry({2, 5, 9, 10}, 7, 1, {5, 3}, {1, 1}, {2, 1}, {2, 1}, {1, 1});
    for (const int32_t family : {-1, kAdreno}) {
        SCOPED_TRACE(family);
        setConvolutionDeviceOverride(family, 2);
        DeviceConvolution<T> c(*module, g, 77);
        const DnnHandleRef handle = c.create();
        c.expectMatches(c.run(handle), nullptr, "chunked", 2.0);
        // 15 stages; as Adreno a command buffer after the weights and after each chunk's
        // first sub-kernel.
        EXPECT_EQ(convolutionRecordingOf(*module, handle).commandBuffers, family < 0 ? 1u : 9u);
        module->destroyHandle(handle);
    }
    setConvolutionDeviceOverride(-1);
    module->context().lowerStorageBufferRangeForTesting(16 * 8 * sizeof(T) - 1);
    DeviceConvolution<T> c(*module, g, 78);
    const DnnHandleRef handle = c.create();
    for (int run = 0; run < 2; ++run) {
        try {
            module->runConvolution(handle);
            ADD_FAILURE() << "the run did not fail";
        } catch (const nodra::util::exceptions::NodraDnnError& e) {
            EXPECT_EQ(e.message(), "inputReqSizeN1 is larger than inputConvertBufLimits.");
        }
        EXPECT_FALSE(convolutionRecordingOf(*module, handle).current);
    }
    module->destroyHandle(handle);
}

TEST(VulkanWinogradDevice, ChunksAndColumnLimitsFp32) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkWinogradChunks<float>();
}

TEST(VulkanWinogradDevice, ChunksAndColumnLimitsFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkWinogradChunks<unsigned short>();
}

// Pointwise convolutions above the work threshold (2^25 multiply-adds on the software
// device's family): HW, K and M not multiples of 4, 8 or the transpose tile, groups
// with a bias, on the device and as a family without the 64-channel rule. FP16
// accumulates in half precision (3e-2 of sum |w * x|).
template <typename T>
void checkPointwiseTranspose() {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    struct Case {
        const char* what;
        int32_t family;
        conv::Geometry g;
    };
    const Case cases[] = {
        {"69 -> 128 channels, 63 x 61, no bias", -1,
         geometry({1, 69, 63, 61}, 128, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}, false)},
        {"3 groups of 90 -> 101, batch 2, 23 x 27", kImagination,
         geometry({2, 270, 23, 27}, 303, 3, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1})},
    };
    const double scale = std::is_same<T, unsigned short>::value ? 3.0 : 1.0;
    uint32_t seed = 1200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setConvolutionDeviceOverride(c.family, 2);
        DeviceConvolution<T> d(*module, c.g, seed += 3);
        const DnnHandleRef handle = d.create();
        ASSERT_EQ(convolutionPathOf<T>(handle), ConvolutionPath::LargePointwise);
        d.expectMatches(d.run(handle), nullptr, c.what, scale);
        d.expectMatches(d.run(handle), nullptr, c.what, scale);
        EXPECT_EQ(convolutionRecordingOf(*module, handle).recordings, 1u);
        module->destroyHandle(handle);
    }
    setConvolutionDeviceOverride(-1);

    // Two handles of one geometry share the transpose pipeline through the module's
    // variant map: one entry, made by the first recording (the key does not depend on
    // the element type).
    if (std::is_same<T, unsigned short>::value) return;
    const auto transposeEntries = [&] {
        size_t n = 0;
        for (const auto& entry : module->shaderCache)
            n += entry.first.rfind("Convolution (Adreno pointwise transpose)", 0) == 0;
        return n;
    };
    module->shaderCache.clear();
    DeviceConvolution<T> first(*module, cases[0].g, 1300), second(*module, cases[0].g, 1301);
    const DnnHandleRef one = first.create(), two = second.create();
    module->runConvolution(one);
    module->runConvolution(two);
    EXPECT_EQ(transposeEntries(), 1u);
    for (const DnnHandleRef& handle : {one, two}) module->destroyHandle(handle);
}

TEST(VulkanPointwiseTransposeDevice, AboveTheWorkThresholdFp32) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkPointwiseTranspose<float>();
}

TEST(VulkanPointwiseTransposeDevice, AboveTheWorkThresholdFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkPointwiseTranspose<unsigned short>();
}

// The path override (the benchmark's forced rows): a 3x3 stride-1 convolution forced
// to im2col single, a small 1x1 one below the work threshold forced to
// pointwise-transpose; a path the shapes do not allow (Winograd on a 1x1 kernel,
// pointwise-transpose on a 3x3 one) leaves the selection's. Each against the reference.
template <typename T>
void checkForcedPaths() {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    const conv::Geometry three =
        geometry({1, 5, 6, 7}, 6, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1});
    const conv::Geometry one = geometry({2, 6, 5, 7}, 9, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1});
    struct Case {
        const char* what;
        const conv::Geometry& g;
        ConvolutionPath forced, taken;
    };
    const Case cases[] = {
        {"3x3 forced to im2col single", three, ConvolutionPath::Im2colSingle,
         ConvolutionPath::Im2colSingle},
        {"3x3 forced to Winograd", three, ConvolutionPath::Winograd, ConvolutionPath::Winograd},
        {"3x3: pointwise-transpose does not apply", three, ConvolutionPath::LargePointwise,
         ConvolutionPath::Winograd},
        {"1x1 forced to pointwise-transpose", one, ConvolutionPath::LargePointwise,
         ConvolutionPath::LargePointwise},
        {"1x1: Winograd does not apply", one, ConvolutionPath::Winograd,
         ConvolutionPath::Im2colSingle},
    };
    const double scale = std::is_same<T, unsigned short>::value ? 3.0 : 1.0;
    uint32_t seed = 1250;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setConvolutionPathOverride(&c.forced);
        DeviceConvolution<T> d(*module, c.g, seed += 3);
        const DnnHandleRef handle = d.create();
        setConvolutionPathOverride(nullptr);
        EXPECT_EQ(convolutionPathOf<T>(handle), c.taken);
        d.expectMatches(d.run(handle), nullptr, c.what, scale);
        module->destroyHandle(handle);
    }
}

TEST(VulkanConvolutionPathOverride, ForcedPathsMatchTheReference) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkForcedPaths<float>();
    checkForcedPaths<unsigned short>();
}

// Pack4 depthwise on the two families that take it: strides 1-2, pads 0-1, C = 3, 4,
// 5 and 17 (the last vector partly past C, the bias read per channel), with and
// without a bias, batches 1 and 2, and fused activations whose parameters go through
// the Pack4 copy (PRelu) or are two buffers (Clip). FP16 accumulates in half
// precision (3e-2 of sum |w * x|).
template <typename T>
void checkPack4Depthwise() {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanModule<T>& m = *module;
    const std::vector<conv::NamedGeometry> geometries = {
        {"C 3, 3x3 pad 1", geometry({1, 3, 7, 6}, 3, 3, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1})},
        {"C 4, stride 2, pads 0/1, batch 2, no bias",
         geometry({2, 4, 8, 7}, 4, 4, {3, 3}, {2, 2}, {0, 0}, {1, 1}, {1, 1}, false)},
        {"C 5, 5x5 pad 0", geometry({1, 5, 9, 8}, 5, 5, {5, 5}, {1, 1}, {0, 0}, {0, 0}, {1, 1})},
        {"C 17, stride 2 pad 1, batch 2",
         geometry({2, 17, 9, 10}, 17, 17, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1})},
    };
    const double scale = std::is_same<T, unsigned short>::value ? 3.0 : 1.0;
    uint32_t seed = 1500;
    for (const int32_t family : {0x500005, 0x400010}) {
        SCOPED_TRACE(family);
        setConvolutionDeviceOverride(family, 2);
        for (const conv::NamedGeometry& named : geometries) {
            SCOPED_TRACE(named.what);
            DeviceConvolution<T> c(m, named.g, seed += 3);
            const DnnHandleRef handle = c.create();
            ASSERT_EQ(convolutionPathOf<T>(handle), ConvolutionPath::Pack4Depthwise);
            c.expectMatches(c.run(handle), nullptr, named.what, scale);
            c.expectMatches(c.run(handle), nullptr, named.what, scale);
            m.destroyHandle(handle);
        }
    }
    // PRelu slopes one per channel of C = 5; Clip's two bounds.
    const conv::Geometry g = geometry({2, 5, 6, 5}, 5, 5, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1});
    const DnnMemoryRef slope =
        m.createMemory(m.createBuffer(5 * sizeof(T)), vulkanDims(1, 1, 5, 1, 3), 0);
    m.uploadMemory(slope, kSlopes, 5);
    const DnnMemoryRef lo = uploaded(m, {1}, {-1.5f});
    const DnnMemoryRef hi = uploaded(m, {1}, {2.0f});
    for (const Kind& kind : kinds()) {
        if (kind.code != 5 && kind.code != 7 && kind.code != 16) continue;
        SCOPED_TRACE(kind.name);
        DeviceConvolution<T> c(m, g, seed++);
        const DnnActivationArgsRef args = kind.make(m, slope, lo, hi);
        const DnnHandleRef handle = c.create(args);
        ASSERT_EQ(convolutionPathOf<T>(handle), ConvolutionPath::Pack4Depthwise);
        c.expectMatches(c.run(handle), kind.reference, kind.name, scale);
        m.destroyHandle(handle);
        m.releaseActivationArgs(args);
    }
    for (const DnnMemoryRef& memory : {slope, lo, hi}) m.destroyMemory(memory);
    setConvolutionDeviceOverride(-1);
    EXPECT_EQ(m.handleCount(), 0u);
}

TEST(VulkanPack4DepthwiseDevice, FamiliesFp32) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkPack4Depthwise<float>();
}

TEST(VulkanPack4DepthwiseDevice, FamiliesFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkPack4Depthwise<unsigned short>();
}

// The recordings of both lazily recorded paths follow the scratch memory: none while
// it stays, a new one after another holder replaced it, and after a failed
// replacement followed by one of the same size.
TEST(VulkanScratchConvolutionDevice, RecordsAgainAfterTheScratchMemoryMoved) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    VulkanContext& context = module->context();
    setConvolutionDeviceOverride(kImagination, 2);
    const conv::NamedGeometry cases[] = {
        {"winograd", geometry({1, 4, 7, 6}, 5, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1})},
        {"pointwise-transpose",
         geometry({1, 69, 61, 63}, 129, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1})},
    };
    uint32_t seed = 90;
    for (const conv::NamedGeometry& named : cases) {
        SCOPED_TRACE(named.what);
        DeviceConvolution<float> c(*module, named.g, seed++);
        const DnnHandleRef handle = c.create();
        const auto recordings = [&] { return convolutionRecordingOf(*module, handle).recordings; };
        const double scale = convolutionPathOf<float>(handle) == ConvolutionPath::Winograd ? 2 : 1;
        EXPECT_EQ(recordings(), 0u);
        c.expectMatches(c.run(handle), nullptr, "first", scale);
        c.expectMatches(c.run(handle), nullptr, "again", scale);
        EXPECT_EQ(recordings(), 1u);
        context.growScratchMemory(context.workMemorySize * 2);
        EXPECT_FALSE(convolutionRecordingOf(*module, handle).current);
        c.expectMatches(c.run(handle), nullptr, "after a growth", scale);
        EXPECT_EQ(recordings(), 2u);
        const uint64_t size = context.workMemorySize;
        context.failScratchAllocation = true;
        EXPECT_THROW(context.growScratchMemory(size),
                     nodra::util::exceptions::NodraMemoryInsufficient);
        context.failScratchAllocation = false;
        context.growScratchMemory(size);
        c.expectMatches(c.run(handle), nullptr, "after a failed growth", scale);
        EXPECT_EQ(recordings(), 3u);
        module->destroyHandle(handle);
    }
    setConvolutionDeviceOverride(-1);
}

#endif  // NODRA_WITH_VULKAN

}  // namespace
}  // namespace vulkan_convolution_paths_test
