// Convolutions on a Vulkan module: the path selection over family codes (no device
// needed) and on the device, the im2col block sizes, device results in one, two and
// three dimensions against a double reference (FP32 and FP16 records, every fused
// activation kind), handle updates, and convolution layers running on the module
// (and falling back to the CPU past Winograd's column limits).
// The paths with their own handles (Winograd, pointwise-transpose, Pack4 depthwise)
// are tested in vulkan_convolution_paths_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/convolution_reference.h"
#include "support/layer_harness.h"

#ifdef NODRA_WITH_VULKAN
#include "core/graph/graph.h"
#include "dnn/vulkan/ops/convolution.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "dnn/vulkan/runtime/shader.h"
#include "support/fake_accelerator_module.h"
#include "support/vulkan_activation_kinds.h"
#include "support/vulkan_convolution_fixture.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#include "util/half.h"
#endif

namespace vulkan_convolution_test {
namespace {

using namespace nodra::test;
namespace conv = nodra::test::conv;

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using namespace nodra::test::vulkan_conv;

// In the codes labelled by generation the low byte is the number itself: 0x300021 ends in 0x21 =
// 33 and 0x300023 in 0x23 = 35. kAmd ends in 0x10 = 16, which is why it stands for the "< 35" case
// in the block-size table.
constexpr int32_t kIntel = 0x100002, kNvidia = 0x200001, kAmd = 0x300010, kMali = 0x400001,
                  kAdreno = 0x500001, kImagination = 0x600001, kUnknown = 0x700000;

// ---- path selection

struct PathRow {
    const char* what;
    int32_t family;
    // Numbered as Vulkan's VkPhysicalDeviceType: 1 integrated GPU, 2 discrete GPU, 4 CPU.
    uint32_t deviceType;
    bool fp16;
    DimXYZW output, input, weight;
    int32_t pad, stride, dilation, group, activation;
    bool pack4;
    // The expected path when selectConvolution2dPath gets false as its last argument (full) and
    // when it gets true (built). In the table below the two differ only for the 1x1 depthwise row
    // without an activation, GemmFactory against Im2colSingle.
    ConvolutionPath full, built;
};

// Makes a square, stride 1 case on a discrete GPU; anything else is patched in by row index after
// the table is built. cin must be a multiple of group, since the weight holds cin / group
// channels: 16 channels in 4 groups give 4.
PathRow row(const char* what, int32_t family, int32_t cin, int32_t cout, int32_t hw, int32_t k,
            int32_t group, ConvolutionPath full, ConvolutionPath built) {
    // Value initialization matters here: fp16, pack4 and activation are not set below, so a plain
    // row means FP32, no Pack4 input and activation code 0.
    PathRow r{};
    r.what = what;
    r.family = family;
    r.deviceType = 2;
    // The records are written x first, so the order is width, height, channels, batch, then rank.
    // The weight follows the same order, with input channels per group in z and output channels in
    // w.
    r.output = vulkanDims(hw, hw, cout, 1, 4);
    r.input = vulkanDims(hw, hw, cin, 1, 4);
    r.weight = vulkanDims(k, k, cin / group, cout, 4);
    r.pad = k / 2;
    r.stride = 1;
    r.dilation = 1;
    r.group = group;
    r.full = full;
    r.built = built;
    return r;
}

// Every row is selected twice, once for each value of the last argument. Only the query and a
// made-up ConvolutionDevice go in, so the expected paths do not depend on the machine that runs
// the test.
TEST(VulkanConvolutionPaths, SelectionFollowsTheOrderOverFamilies) {
    using P = ConvolutionPath;
    // The patches after the table address rows by position, so a new row belongs at the end; one
    // put in the middle would move fp16, stride or activation onto the wrong case. The labels with
    // N count output positions: 4x4 gives 16 and reaches the bound, 3x3 gives 9 and stays under
    // it.
    std::vector<PathRow> rows = {
        row("3x3 stride 1: Winograd", kNvidia, 16, 16, 14, 3, 1, P::Winograd, P::Winograd),
        row("1x1 depthwise, no activation", kNvidia, 8, 8, 14, 1, 8, P::GemmFactory,
            P::Im2colSingle),
        row("depthwise 3x3", kNvidia, 8, 8, 14, 3, 8, P::DirectDepthwise, P::DirectDepthwise),
        row("depthwise 3x3 on Adreno 0x500005", 0x500005, 8, 8, 14, 3, 8, P::Pack4Depthwise,
            P::Pack4Depthwise),
        row("depthwise 3x3 on Mali 0x400010", 0x400010, 8, 8, 14, 3, 8, P::Pack4Depthwise,
            P::Pack4Depthwise),
        row("depthwise 3x3 on another Adreno", kAdreno, 8, 8, 14, 3, 8, P::DirectDepthwise,
            P::DirectDepthwise),
        row("pointwise small, unknown vendor", kUnknown, 16, 16, 14, 1, 1, P::Im2colSingle,
            P::Im2colSingle),
        row("pointwise small, Intel", kIntel, 16, 16, 14, 1, 1, P::PointwiseGemm, P::PointwiseGemm),
        row("pointwise, Imagination N >= 16", kImagination, 16, 16, 4, 1, 1, P::PointwiseGemm,
            P::PointwiseGemm),
        row("pointwise, Imagination N < 16", kImagination, 16, 16, 3, 1, 1, P::Im2colSingle,
            P::Im2colSingle),
        row("pointwise, Adreno FP32", kAdreno, 16, 16, 14, 1, 1, P::Im2colSingle, P::Im2colSingle),
        row("pointwise large, NVIDIA", kNvidia, 256, 256, 56, 1, 1, P::LargePointwise,
            P::LargePointwise),
        row("pointwise large, Intel", kIntel, 512, 512, 56, 1, 1, P::LargePointwise,
            P::LargePointwise),
        row("pointwise large, Mali", kMali, 256, 256, 56, 1, 1, P::LargePointwise,
            P::LargePointwise),
        row("pointwise large, AMD 33 integrated", 0x300021, 256, 256, 56, 1, 1, P::Im2colSingle,
            P::Im2colSingle),
        row("3x1 kernel", kNvidia, 16, 16, 14, 1, 1, P::Im2colSingle, P::Im2colSingle),
        row("3x3 stride 2", kNvidia, 16, 16, 14, 3, 1, P::Im2colSingle, P::Im2colSingle),
        row("3x3 grouped", kNvidia, 16, 32, 14, 3, 4, P::Winograd, P::Winograd),
        row("3x3 on AMD integrated 35, FP32", 0x300023, 16, 16, 14, 3, 1, P::Im2colSingle,
            P::Im2colSingle),
        row("3x3 on AMD integrated 35, FP16", 0x300023, 16, 16, 14, 3, 1, P::Winograd, P::Winograd),
        row("pointwise, Pack4 input, large", kNvidia, 256, 256, 56, 1, 1, P::PointwiseGemm,
            P::PointwiseGemm),
        row("pointwise, Adreno FP16", kAdreno, 16, 16, 14, 1, 1, P::PointwiseGemm,
            P::PointwiseGemm),
        row("1x1 depthwise with an activation", kUnknown, 8, 8, 14, 1, 8, P::Im2colSingle,
            P::Im2colSingle),
        row("pointwise large, Mali with Gelu", kMali, 256, 256, 56, 1, 1, P::Im2colSingle,
            P::Im2colSingle),
    };
    // One wide and three high. The loop takes its pads from the weight record, so this becomes 3 /
    // 2 = 1 vertically and 1 / 2 = 0 horizontally, and the 14x14 output of the row still fits.
    rows[15].weight = vulkanDims(1, 3, 16, 16, 4);  // 3x1: never a Winograd candidate
    rows[15].pad = 0;
    rows[16].stride = 2;
    // Stride 2 changes the output, which has to agree with the rest of the query: (14 + 1 + 1 - 3)
    // / 2 + 1 = 7 with the division rounded down.
    rows[16].output = vulkanDims(7, 7, 16, 1, 4);
    // Integrated GPUs: the large pointwise row on 0x300021 and both 3x3 rows on 0x300023.
    for (PathRow* r : {&rows[14], &rows[18], &rows[19]}) r->deviceType = 1;
    // The only difference from row 18. FP16 turns the same integrated device and shape from
    // Im2colSingle to Winograd.
    rows[19].fp16 = true;
    // Otherwise identical to row 11, which takes LargePointwise; an input already in Pack4 puts
    // PointwiseGemm ahead of it.
    rows[20].pack4 = true;
    // The FP16 twin of row 10: PointwiseGemm instead of Im2colSingle.
    rows[21].fp16 = true;
    // Any activation code other than 0 will do here: a 1x1 depthwise convolution that has to fuse
    // one stays off the GemmFactory path that row 1 gets.
    rows[22].activation = 1;
    // 16 is the Gelu code of the label. Row 13 is the same case without it and takes
    // LargePointwise, so the row shows that a fused kind can rule a path out.
    rows[23].activation = 16;
    for (const PathRow& r : rows) {
        SCOPED_TRACE(r.what);
        // The vertical pad comes first, then the horizontal one, which is the reverse of the x, y
        // order in the records. The same array serves as begin and end, so all rows have symmetric
        // pads.
        const int32_t pads[2] = {r.weight.y / 2, r.weight.x / 2};
        const int32_t strides[2] = {r.stride, r.stride};
        const int32_t dilations[2] = {r.dilation, r.dilation};
        Convolution2dQuery q;
        q.output = r.output;
        q.input = r.input;
        q.weight = r.weight;
        q.padsBegin = pads;
        q.padsEnd = pads;
        q.strides = strides;
        q.dilations = dilations;
        q.group = r.group;
        q.activationType = r.activation;
        q.inputInPack4 = r.pack4;
        const ConvolutionDevice device{r.family, r.deviceType, r.fp16};
        // Comparing the names instead of the enum values makes a failure print the two paths in
        // words.
        EXPECT_STREQ(convolutionPathName(selectConvolution2dPath(q, device, false)),
                     convolutionPathName(r.full));
        EXPECT_STREQ(convolutionPathName(selectConvolution2dPath(q, device, true)),
                     convolutionPathName(r.built));
    }
}

// ---- im2col block sizes

TEST(VulkanIm2colBlocks, ChooserFollowsFamilyAndShape) {
    // The inputs of one call and the four numbers expected back: channels per block (ch), the K
    // size (k) and the counts in x and y.
    struct Case {
        const char* what;
        int32_t family;
        uint32_t deviceType;
        Im2colBlockInput in;
        uint32_t ch, k;
        uint64_t x, y;
    };
    // Takes the fields in the order the table lists them: local size, block size N, pointwise,
    // rank, channels per group, unit, positions, batch, group. Most are plain uint32_t, so two
    // swapped arguments would compile without a warning.
    const auto input = [](uint32_t l, uint32_t bn, bool pointwise, uint32_t rank, uint32_t cpg,
                          uint32_t unit, uint32_t positions, uint32_t batch, uint32_t group) {
        Im2colBlockInput in;
        in.localSize = l;
        in.blockSizeN = bn;
        in.pointwise = pointwise;
        in.rank = rank;
        in.channelsPerGroup = cpg;
        in.unit = unit;
        in.positions = positions;
        in.batch = batch;
        in.group = group;
        return in;
    };
    // In all rows x is positions / blockSizeN rounded up, and y is channels per group / ch rounded
    // up, times batch and group. The first row has 100 / 16 -> 7 and 49 / 64 -> 1; the row with K
    // doubled has 16 / 16 = 1 times batch 2 times group 3 = 6. The 49 to 16 channel rows step ch
    // down in multiples of 16, always to the first one that holds the channels: 33 -> 48, 17 ->
    // 32.
    const Case cases[] = {
        {"Intel L64 BN16, 49 channels", kIntel, 2, input(64, 16, false, 2, 49, 64, 100, 1, 1), 64,
         16, 7, 1},
        {"Intel, 48 channels", kIntel, 2, input(64, 16, false, 2, 48, 64, 100, 1, 1), 48, 16, 7, 1},
        {"Intel, 33 channels", kIntel, 2, input(64, 16, false, 2, 33, 64, 100, 1, 1), 48, 16, 7, 1},
        {"Intel, 32 channels", kIntel, 2, input(64, 16, false, 2, 32, 64, 100, 1, 1), 32, 16, 7, 1},
        {"Intel, 17 channels", kIntel, 2, input(64, 16, false, 2, 17, 64, 100, 1, 1), 32, 16, 7, 1},
        {"Intel, 16 channels", kIntel, 2, input(64, 16, false, 2, 16, 64, 100, 1, 1), 16, 16, 7, 1},
        {"Intel L32 BN16: K doubled", kIntel, 2, input(32, 16, false, 2, 16, 64, 100, 2, 3), 16, 16,
         7, 6},
        {"unknown vendor, Cpg > g0", kUnknown, 2, input(64, 32, false, 2, 9, 27, 50, 1, 1), 16, 8,
         2, 1},
        {"unknown vendor, Cpg = g0", kUnknown, 2, input(64, 32, false, 2, 8, 27, 50, 3, 2), 8, 8, 2,
         6},
        // A software rasterizer (device type 4, no GPU family) tries eight passes.
        {"CPU-type device, 3x3 64->64 56x56", kUnknown, 4,
         input(64, 32, false, 2, 64, 576, 3136, 1, 1), 64, 8, 98, 1},
        {"CPU-type device, 20 channels: three passes", kUnknown, 4,
         input(64, 32, false, 2, 20, 180, 3136, 1, 1), 24, 8, 98, 1},
        {"CPU-type device, Cpg = g0", kUnknown, 4, input(64, 32, false, 2, 8, 27, 50, 3, 2), 8, 8,
         2, 6},
        {"NVIDIA 3x3 64->64 56x56", kNvidia, 2, input(64, 32, false, 2, 64, 576, 3136, 1, 1), 64, 8,
         98, 1},
        {"NVIDIA pointwise", kNvidia, 2, input(64, 32, true, 2, 64, 64, 3136, 1, 1), 32, 8, 98, 2},
        {"NVIDIA 1-D: K doubled", kNvidia, 2, input(64, 32, false, 1, 16, 48, 40, 1, 1), 16, 16, 2,
         1},
        {"NVIDIA 1-D, U < 2 k0", kNvidia, 2, input(64, 32, false, 1, 16, 12, 40, 1, 1), 16, 8, 2,
         1},
        {"AMD discrete < 35, pointwise", kAmd, 2, input(64, 32, true, 2, 64, 64, 3136, 1, 1), 8, 8,
         98, 8},
        {"AMD integrated, BN 32 L 32: K x4", kAmd, 1, input(32, 32, false, 2, 64, 64, 100, 1, 1),
         64, 16, 4, 1},
        {"Mali", kMali, 2, input(64, 16, false, 2, 64, 64, 100, 1, 1), 32, 16, 7, 2},
        {"Adreno 0x500005", 0x500005, 2, input(64, 16, false, 2, 64, 64, 100, 1, 1), 64, 16, 7, 1},
        {"Imagination, BN 4 L 16", kImagination, 2, input(16, 8, false, 2, 20, 64, 9, 1, 1), 24, 8,
         2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The device record is built in place with fp16 false, so the table covers the FP32 choice
        // only.
        const Im2colBlockSizes s =
            chooseIm2colBlockSizes(c.in, ConvolutionDevice{c.family, c.deviceType, false});
        EXPECT_EQ(s.blockSizeCh, c.ch);
        EXPECT_EQ(s.blockSizeK, c.k);
        EXPECT_EQ(s.countX, c.x);
        EXPECT_EQ(s.countY, c.y);
    }
}

// ---- device results

// Kernels 1-7, strides 1-3, asymmetric pads, dilations 1-2, groups 1, 2 and C,
// widths not multiples of 4, batches 1 and 3, in one, two and three dimensions.
std::vector<conv::NamedGeometry> deviceGeometries() {
    // The arguments are input dims (batch and channels first), output channels, group, kernel,
    // strides, begin pads, end pads, dilations and, if given, whether there is a bias. For the 5x5
    // case on 13x10 the height is (13 + 2 + 1 - 5) / 2 + 1 = 6 and the width (10 + 1 + 2 - 5) / 2
    // + 1 = 5, so begin and end pads taken for each other shift the result without changing its
    // shape.
    return {
        {"2-D 3x3 pad 1", geometry({1, 3, 9, 11}, 6, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1})},
        {"2-D 1x1 (pointwise)",
         geometry({1, 6, 5, 7}, 9, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1})},
        {"2-D 1x1 grouped, batch 3, no bias",
         geometry({3, 8, 3, 5}, 6, 2, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}, false)},
        {"2-D 5x5 stride 2, asymmetric pads",
         geometry({1, 4, 13, 10}, 5, 1, {5, 5}, {2, 2}, {2, 1}, {1, 2}, {1, 1})},
        {"2-D 7x7 stride 3 (stem)",
         geometry({1, 3, 23, 21}, 8, 1, {7, 7}, {3, 3}, {3, 3}, {3, 3}, {1, 1})},
        {"2-D 3x3 dilation 2, groups 2, batch 3",
         geometry({3, 6, 10, 9}, 4, 2, {3, 3}, {1, 1}, {2, 2}, {2, 2}, {2, 2})},
        {"2-D depthwise 3x3 stride 2",
         geometry({1, 5, 9, 7}, 5, 5, {3, 3}, {2, 2}, {1, 1}, {0, 1}, {1, 1})},
        {"2-D depthwise 5x3 dilation 2, batch 3, no bias",
         geometry({3, 4, 11, 6}, 4, 4, {5, 3}, {1, 1}, {2, 1}, {3, 2}, {2, 2}, false)},
        {"2-D 2x4 kernel, 70 channels (blocks of channels)",
         geometry({1, 3, 6, 9}, 70, 1, {2, 4}, {1, 2}, {0, 1}, {1, 0}, {1, 1})},
        {"2-D one column", geometry({1, 4, 9, 1}, 6, 1, {3, 1}, {1, 1}, {1, 0}, {1, 0}, {1, 1})},
        {"1-D kernel 5 pad 2", geometry({1, 3, 17}, 5, 1, {5}, {1}, {2}, {2}, {1})},
        {"1-D stride 3 dilation 2, groups 3, batch 3",
         geometry({3, 6, 23}, 9, 3, {3}, {3}, {1}, {0}, {2})},
        {"1-D depthwise kernel 7, no bias",
         geometry({1, 4, 19}, 4, 4, {7}, {1}, {3}, {2}, {1}, false)},
        {"3-D 3x3x3",
         geometry({1, 2, 5, 6, 7}, 3, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1})},
        {"3-D 2x3x1 strides 2,1,3, groups 2, batch 3",
         geometry({3, 4, 6, 5, 7}, 6, 2, {2, 3, 1}, {2, 1, 3}, {0, 1, 0}, {1, 0, 2}, {1, 1, 1})},
        {"3-D depthwise 3x3x3 dilation 2",
         geometry({1, 3, 6, 5, 7}, 3, 3, {3, 3, 3}, {1, 1, 1}, {2, 2, 1}, {2, 1, 2}, {2, 2, 1})},
        {"3-D depthwise 1x1x1 (im2col)",
         geometry({2, 3, 3, 2, 5}, 3, 3, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1})},
    };
}

// Each geometry on the device as it is (the software device computes the im2col
// blocks from registers) and as a discrete GPU of no listed family (im2col rows and
// weights staged in shared memory).
template <typename T>
void checkGeometries() {
    VulkanTestModule<T> module;
    // GTEST_SKIP returns from this helper, not from the test that called it. The callers have
    // nothing after the call, so the test ends there as well; statements added after it would
    // still run.
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    struct Device {
        const char* what;
        int32_t family, deviceType;
    };
    // -1 leaves the device's own value in place; type 2 is Vulkan's discrete GPU.
    const Device devices[] = {{"the device", -1, -1}, {"discrete GPU", kUnknown, 2}};
    // Carried on across both devices, so no two convolutions of one call share a seed; the first
    // one gets 4.
    uint32_t seed = 1;
    for (const Device& device : devices) {
        SCOPED_TRACE(device.what);
        // Has to come before create(), where the path and the block sizes are settled. The
        // override is not tied to the module and stays set until it is changed.
        setConvolutionDeviceOverride(device.family, device.deviceType);
        for (const conv::NamedGeometry& named : deviceGeometries()) {
            SCOPED_TRACE(named.what);
            DeviceConvolution<T> c(*module, named.g, seed += 3);
            const DnnHandleRef handle = c.create();
            c.expectMatches(c.run(handle), nullptr, named.what);
            // A second run replays the same recording.
            c.expectMatches(c.run(handle), nullptr, named.what);
            // Destroyed inside the loop so that one geometry's handle is gone before the next is
            // made, and so that the count after the loops can be zero.
            module->destroyHandle(handle);
        }
    }
    // Gives later tests in the same process the real device back.
    setConvolutionDeviceOverride(-1);
    // Catches a handle that destroyHandle left registered after any of the geometries.
    EXPECT_EQ(module->handleCount(), 0u);
}

TEST(VulkanConvolutionDevice, GeometriesFp32) {
    // Checked before a module is constructed, so a machine without a device reports a skip and not
    // a failure.
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkGeometries<float>();
}

TEST(VulkanConvolutionDevice, GeometriesFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    // unsigned short is the element type of the FP16 record: it carries the 16 bits of a half.
    checkGeometries<unsigned short>();
}

// The activation kinds fused into each shader: im2col in 2-D, 1-D and 3-D, the
// pointwise product and the direct depthwise shader in 2-D and 3-D. Five output
// channels: the PRelu slopes are one per channel.
template <typename T>
void checkActivations() {
    VulkanTestModule<T> module;
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanModule<T>& m = *module;
    // The order matters, because the loop below treats the first two entries differently. The
    // first differs from the second in its stride of 2 along the height, which keeps a 3x3 kernel
    // off the Winograd path.
    const std::vector<conv::NamedGeometry> shaders = {
        {"im2col 2-D", geometry({1, 3, 5, 6}, 5, 1, {3, 3}, {2, 1}, {1, 1}, {1, 1}, {1, 1})},
        {"winograd 2-D", geometry({2, 3, 5, 6}, 5, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1})},
        {"pointwise 2-D", geometry({2, 3, 3, 5}, 5, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1})},
        {"depthwise 2-D", geometry({2, 5, 4, 5}, 5, 5, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1})},
        {"im2col 1-D", geometry({2, 3, 9}, 5, 1, {3}, {1}, {1}, {1}, {1})},
        {"im2col 3-D",
         geometry({1, 2, 3, 4, 5}, 5, 1, {3, 1, 3}, {1, 1, 1}, {1, 0, 1}, {1, 0, 1}, {1, 1, 1})},
        {"depthwise 3-D",
         geometry({1, 5, 3, 4, 3}, 5, 5, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1})},
    };
    // Clip's bounds. They are uploaded as two one-element memories, since the fused shader reads
    // each from its own buffer.
    const float lo = -1.5f, hi = 2.0f;
    uint32_t seed = 500;
    for (const conv::NamedGeometry& named : shaders) {
        // The slope's record follows the output's channel axis for each rank.
        const size_t rank = named.g.kernel.size();
        // The slope has the output's shape without the batch and with ones for the spatial sizes:
        // {5, 1} in 1-D, {5, 1, 1} in 2-D, {5, 1, 1, 1} in 3-D. Written x first, the 5 lands in y,
        // z or w, and the record's rank is the spatial rank plus one.
        const DimXYZW slopeShape = rank == 1   ? vulkanDims(1, 5, 1, 1, 2)
                                   : rank == 2 ? vulkanDims(1, 1, 5, 1, 3)
                                               : vulkanDims(1, 1, 1, 5, 4);
        // The buffer size is in bytes, 20 for FP32 and 10 for FP16, while the upload below counts
        // elements.
        const DnnMemoryRef slope = m.createMemory(m.createBuffer(5 * sizeof(T)), slopeShape, 0);
        m.uploadMemory(slope, kSlopes, 5);
        const DnnMemoryRef loMemory = uploaded(m, {1}, {lo});
        const DnnMemoryRef hiMemory = uploaded(m, {1}, {hi});
        // The slope and the two bounds are shared by all kinds of one shader, so they are
        // destroyed only after this loop.
        for (const Kind& kind : kinds()) {
            // Every kind through the first two shaders; the others take the kinds whose
            // splicing differs: PRelu (positions, one buffer), Clip (two buffers) and
            // one transcendental.
            if (&named > &shaders[1] && kind.code != 5 && kind.code != 7 && kind.code != 16)
                continue;
            const std::string what = std::string(named.what) + ", " + kind.name;
            SCOPED_TRACE(what);
            DeviceConvolution<T> c(m, named.g, seed++);
            // Each kind picks what it needs from the three memories. The arguments are made anew
            // for each kind and released after the handle that fused them is destroyed.
            const DnnActivationArgsRef args = kind.make(m, slope, loMemory, hiMemory);
            const DnnHandleRef handle = c.create(args);
            // The last argument follows the path the handle actually recorded, not the label of
            // the case, so it stays right if a label and the device's choice part ways.
            c.expectMatches(c.run(handle), kind.reference, what,
                            convolutionPathOf<T>(handle) == ConvolutionPath::Winograd ? 2.0 : 1.0);
            m.destroyHandle(handle);
            m.releaseActivationArgs(args);
        }
        // Only now is no handle left that reads them; the next shader needs a slope with another
        // record anyway.
        for (const DnnMemoryRef& memory : {slope, loMemory, hiMemory}) m.destroyMemory(memory);
    }
}

TEST(VulkanConvolutionDevice, EveryActivationKindFp32) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkActivations<float>();
}

TEST(VulkanConvolutionDevice, EveryActivationKindFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkActivations<unsigned short>();
}

// The path each create slot records, on the device and under family overrides.
TEST(VulkanConvolutionDevice, ChosenPathsOnTheDevice) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    VulkanModule<float>& m = *module;
    using P = ConvolutionPath;
    // One convolution, the family it is created under, and the path its handle must report. Unlike
    // the table over family codes above, these cases build real handles and run them.
    struct Case {
        const char* what;
        int32_t family;  // -1: the device's own
        bool pack4;
        conv::Geometry g;
        P path;
    };
    // Several cases are pairs that isolate one condition. The 3x3 kernel at stride 1 takes
    // Winograd from four input channels and im2col from one; the 1x1 depthwise takes GemmFactory
    // only without a bias; the 1x1x1 depthwise moves from im2col to the direct shader once a pad
    // is added. A 1-D depthwise goes through im2col, where its 3-D counterpart has the direct
    // shader.
    const Case cases[] = {
        {"3x3", -1, false, geometry({1, 4, 6, 5}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}),
         P::Winograd},
        {"3x3 stride 2", -1, false,
         geometry({1, 4, 6, 5}, 4, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}), P::Im2colSingle},
        {"3x3 from one input channel", -1, false,
         geometry({1, 1, 6, 5}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}), P::Im2colSingle},
        {"3x3 on Adreno", kAdreno, false,
         geometry({1, 4, 6, 5}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}), P::Winograd},
        {"depthwise 3x3", -1, false,
         geometry({1, 4, 6, 5}, 4, 4, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}), P::DirectDepthwise},
        {"depthwise 3x3, Pack4 family", 0x500005, false,
         geometry({1, 4, 6, 5}, 4, 4, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}), P::Pack4Depthwise},
        {"depthwise 3x3, Pack4 family 0x400010", 0x400010, false,
         geometry({1, 5, 6, 5}, 5, 5, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}), P::Pack4Depthwise},
        {"pointwise", -1, false,
         geometry({1, 4, 6, 5}, 8, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}), P::Im2colSingle},
        {"pointwise, Pack4 input", -1, true,
         geometry({1, 4, 6, 5}, 8, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}), P::PointwiseGemm},
        {"pointwise, Intel", kIntel, false,
         geometry({1, 4, 6, 5}, 8, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}), P::PointwiseGemm},
        {"1x1 depthwise with bias", -1, false,
         geometry({1, 4, 6, 5}, 4, 4, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}), P::Im2colSingle},
        {"1x1 depthwise, batch 3, no bias", -1, false,
         geometry({3, 4, 6, 5}, 4, 4, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}, false),
         P::GemmFactory},
        {"1-D", -1, false, geometry({1, 4, 9}, 4, 4, {3}, {1}, {1}, {1}, {1}), P::Im2colSingle},
        {"3-D depthwise", -1, false,
         geometry({1, 3, 4, 4, 4}, 3, 3, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}),
         P::DirectDepthwise},
        {"3-D depthwise 1x1x1 with a pad", -1, false,
         geometry({1, 3, 4, 4, 4}, 3, 3, {1, 1, 1}, {1, 1, 1}, {1, 0, 0}, {0, 0, 0}, {1, 1, 1}),
         P::DirectDepthwise},
        {"3-D depthwise 1x1x1", -1, false,
         geometry({1, 3, 4, 4, 4}, 3, 3, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}),
         P::Im2colSingle},
    };
    uint32_t seed = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the family is given here. The shaders still run on the real device, so an
        // overridden case also has its results compared with the reference.
        setConvolutionDeviceOverride(c.family);
        DeviceConvolution<float> d(m, c.g, seed++);
        // Must precede create(), because the state of the input takes part in the choice: the same
        // geometry gives Im2colSingle without this step and PointwiseGemm with it.
        if (c.pack4) makePack4Current(m.context(), *VulkanModule<float>::lockVulkanMemory(d.input));
        // Includes count and rank besides the four sizes, so a memory left with a padded element
        // count is noticed even when its visible shape is unchanged.
        const auto recordOfMemory = [](const DnnMemoryRef& memory) {
            const DimXYZW s = VulkanModule<float>::lockVulkanMemory(memory)->getShape();
            return std::vector<int32_t>{s.x, s.y, s.z, s.w, s.count, s.rank};
        };
        // Reads the memories anew at each call, which lets the same lambda serve before the handle
        // is created and after it has run.
        const auto records = [&] {
            return std::vector<std::vector<int32_t>>{
                recordOfMemory(d.output), recordOfMemory(d.input), recordOfMemory(d.weight)};
        };
        // Taken after the Pack4 step and before create(), so the comparison covers creation and
        // the run but not the preparation of the input.
        const auto before = records();
        const DnnHandleRef handle = d.create();
        EXPECT_STREQ(convolutionPathName(convolutionPathOf<float>(handle)),
                     convolutionPathName(c.path));
        d.expectMatches(d.run(handle), nullptr, c.what);
        // Whatever the path, the memories keep the records they had.
        EXPECT_EQ(records(), before);
        // Only the memories the handle was made for keep it.
        EXPECT_TRUE(m.updateConvolutionHandle(handle, d.output, d.input, d.weight, d.bias, {}));
        m.destroyHandle(handle);
    }
    // The last cases already use -1, but the reset keeps the tests that follow independent of the
    // order of the table.
    setConvolutionDeviceOverride(-1);
}

// Shapes that do not describe one convolution, and fused activations the shaders
// cannot take, are refused by the query and by the create slot.
TEST(VulkanConvolutionDevice, InconsistentShapesAreRefused) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    VulkanModule<float>& m = *module;
    // Two groups, four input channels and six output channels: the weight has 4 / 2 = 2 channels,
    // and pad 1 with a 3x3 kernel keeps the output at 6x5. Each refusal below changes one thing in
    // this valid set.
    const conv::Geometry g = geometry({1, 4, 6, 5}, 6, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1});
    const int32_t pads[2] = {1, 1}, strides[2] = {1, 1}, dilations[2] = {1, 1};
    const DimXYZW out = recordOf(conv::outputDims(g)), in = recordOf(g.input),
                  w = recordOf(conv::weightDims(g)), b = recordOf({6});
    // Asks only the query and passes no activation, so a false result can come only from the
    // shapes or the group.
    const auto query = [&](DimXYZW o, DimXYZW i, DimXYZW k, DimXYZW bias, int32_t group) {
        const DnnShapeDescriptor od{0, o}, id{0, i}, kd{0, k}, bd{0, bias};
        return m.isConvolution2dSupported(&od, &id, &kd, &bd, pads, pads, strides, dilations, group,
                                          {});
    };
    // The unchanged set has to pass first; otherwise the refusals would prove nothing about the
    // values they change.
    EXPECT_TRUE(query(out, in, w, b, 2));
    // 4 groups x 2 weight channels = 8, but the input has 4 channels.
    EXPECT_FALSE(query(out, in, w, b, 4)) << "input channels are not group x weight channels";
    // Width 6 where (5 + 1 + 1 - 3) / 1 + 1 = 5 is due.
    EXPECT_FALSE(query(vulkanDims(6, 6, 6, 1, 4), in, w, b, 2)) << "output width";
    // Batch 2 in the input against 1 in the output.
    EXPECT_FALSE(query(out, vulkanDims(5, 6, 4, 2, 4), w, b, 2)) << "batch";
    EXPECT_FALSE(query(out, in, w, recordOf({5}), 2)) << "bias length";
    // The sizes are right, but 3 x 3 x 2 x 6 = 108 and not 100. The record is written out by hand
    // so that its count can contradict its sizes.
    EXPECT_FALSE(query(out, in, DimXYZW{3, 3, 2, 6, 100, 4}, b, 2)) << "weight count";
    // 2 groups x 3 weight channels = 6, again not the input's 4.
    EXPECT_FALSE(query(out, in, vulkanDims(3, 3, 3, 6, 4), b, 2)) << "weight channels";
    // A fused activation the shaders cannot take: an unknown kind, a Clip whose bound
    // is gone. Either would otherwise be left out of the shader.
    struct UnknownKind : ActivationArgs {
        int getActivationType() const override { return 99; }
    };
    const auto unknown = std::make_shared<UnknownKind>();
    const DnnActivationArgsRef unknownRef =
        std::static_pointer_cast<DnnActivationArgsInterface>(unknown);
    const DnnMemoryRef lo = uploaded(m, {1}, {-1.0f});
    const DnnMemoryRef hi = uploaded(m, {1}, {1.0f});
    const DnnActivationArgsRef clip = m.createClipArgs(lo, hi);
    const DnnShapeDescriptor od{0, out}, id{0, in}, kd{0, w}, bd{0, b};
    // Accepted while both bounds exist, so the later refusal of the same clip object is due to the
    // destroyed bound alone.
    EXPECT_TRUE(
        m.isConvolution2dSupported(&od, &id, &kd, &bd, pads, pads, strides, dilations, 2, clip));
    EXPECT_FALSE(m.isConvolution2dSupported(&od, &id, &kd, &bd, pads, pads, strides, dilations, 2,
                                            unknownRef));
    // Destroys the memory in the module while clip still refers to it. The local hi remains but no
    // longer names a live memory.
    m.destroyMemory(hi);
    EXPECT_FALSE(
        m.isConvolution2dSupported(&od, &id, &kd, &bd, pads, pads, strides, dilations, 2, clip));
    // The create slot needs real memories and not just descriptors. The set is valid, so the
    // throws below are caused by the activation or the pads.
    DeviceConvolution<float> c(m, g, 7);
    EXPECT_THROW(m.createConvolution2dHandle(c.output, c.input, c.weight, c.bias, pads, pads,
                                             strides, dilations, 2, unknownRef),
                 nodra::util::exceptions::NodraDnnError);
    EXPECT_THROW(m.createConvolution2dHandle(c.output, c.input, c.weight, c.bias, pads, pads,
                                             strides, dilations, 2, clip),
                 nodra::util::exceptions::NodraDnnError);
    // hi is already gone, so only the arguments and lo are left to free.
    m.releaseActivationArgs(clip);
    m.destroyMemory(lo);
    // A begin pad of 2 gives a height of 6 + 2 + 1 - 3 + 1 = 7, while the output memory has 6.
    const int32_t wide[2] = {2, 1};
    EXPECT_THROW(m.createConvolution2dHandle(c.output, c.input, c.weight, c.bias, wide, pads,
                                             strides, dilations, 2, {}),
                 nodra::util::exceptions::NodraDnnError);
    // A create call that throws must not leave a half-made handle in the module.
    EXPECT_EQ(m.handleCount(), 0u);
}

// Update: the same memories keep the handle; another activation kind or a new weight
// memory do not; a handle runs cleanly after another one was destroyed.
TEST(VulkanConvolutionDevice, UpdateAndDestroy) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    VulkanModule<float>& m = *module;
    const conv::Geometry g = geometry({1, 3, 6, 7}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1});
    DeviceConvolution<float> c(m, g, 11);
    const DnnActivationArgsRef relu = m.createReluArgs();
    const DnnHandleRef handle = c.create(relu);
    // A separate object of the same kind: the handle is kept according to the kind, not the
    // identity of the arguments.
    const DnnActivationArgsRef sameKind = m.createReluArgs();
    const DnnActivationArgsRef otherKind = m.createSigmoidArgs();
    EXPECT_TRUE(m.updateConvolutionHandle(handle, c.output, c.input, c.weight, c.bias, sameKind));
    EXPECT_FALSE(m.updateConvolutionHandle(handle, c.output, c.input, c.weight, c.bias, otherKind));
    // Dropping the activation counts as a change too, since the recorded shader has Relu fused in.
    EXPECT_FALSE(m.updateConvolutionHandle(handle, c.output, c.input, c.weight, c.bias, {}));
    // Same dims and same values as the old weight, in another memory. The refusal below therefore
    // depends on which memory it is, not on its contents.
    const DnnMemoryRef newWeight = uploaded(m, conv::weightDims(g), c.w);
    EXPECT_FALSE(m.updateConvolutionHandle(handle, c.output, c.input, newWeight, c.bias, relu));
    // An empty handle is answered with false instead of an exception, so a caller can go straight
    // on to create one.
    EXPECT_FALSE(
        m.updateConvolutionHandle(DnnHandleRef(), c.output, c.input, c.weight, c.bias, relu));
    // A second handle over the same memories, destroyed right after its run.
    const DnnHandleRef other = c.create(otherKind);
    // Writes Sigmoid results into the output memory that both handles share. The comparison after
    // it can pass only if the first handle really runs again and overwrites them.
    m.runConvolution(other);
    m.destroyHandle(other);
    // Relu depends on the value alone, so the second parameter is ignored.
    c.expectMatches(
        c.run(handle), [](double v, int) { return std::max(v, 0.0); }, "after");
    m.destroyHandle(handle);
    m.destroyMemory(newWeight);
    for (const auto& args : {relu, sameKind, otherKind}) m.releaseActivationArgs(args);
}

// The scratch memory's generation advances at every replacement, a failed one
// included, so a size that comes back on another memory is still seen as new.
TEST(VulkanConvolutionDevice, ScratchGenerationCountsEveryReplacement) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    VulkanContext& context = module->context();
    // Read as a starting point, because the test compares advances and does not assume that a new
    // context begins at zero.
    const uint64_t first = context.scratchGeneration;
    context.growScratchMemory(4096);
    EXPECT_EQ(context.scratchGeneration, first + 1);
    EXPECT_EQ(context.workMemorySize, 4096u);
    // Checked against null but not against the later memories: Vulkan may reuse the value of a
    // freed handle, so equal values would not mean the same memory. The generation exists to tell
    // them apart.
    const VkDeviceMemory grown = context.workMemory;
    EXPECT_NE(grown, VK_NULL_HANDLE);
    context.growScratchMemory(8192);
    EXPECT_EQ(context.scratchGeneration, first + 2);
    EXPECT_EQ(context.workMemorySize, 8192u);
    context.failScratchAllocation = true;
    // Asks for the size already held. The call still replaces the memory and does not return
    // early, so deciding whether growth is needed is up to the caller.
    EXPECT_THROW(context.growScratchMemory(8192), nodra::util::exceptions::NodraMemoryInsufficient);
    // Cleared at once, or the last growth of the test would fail as well.
    context.failScratchAllocation = false;
    EXPECT_EQ(context.scratchGeneration, first + 3);
    // The old memory is given up before the new one is allocated, so a failure leaves the context
    // with none and with size 0, not with the previous 8192 bytes.
    EXPECT_EQ(context.workMemory, VK_NULL_HANDLE);
    EXPECT_EQ(context.workMemorySize, 0u);
    // The same size again: a holder recorded at 8192 bytes must not take it for its own.
    context.growScratchMemory(8192);
    EXPECT_EQ(context.scratchGeneration, first + 4);
    EXPECT_EQ(context.workMemorySize, 8192u);
    EXPECT_NE(context.workMemory, VK_NULL_HANDLE);
}

#endif  // NODRA_WITH_VULKAN

// ---- convolution layers on the module

std::string convAttributes(const conv::Geometry& g) {
    // Writes one integer list in protobuf text form, repeating the field for each value: strides
    // {1, 2} become "ints: 1 ints: 2".
    const auto ints = [](const char* name, const conv::Ints& values) {
        std::string text = std::string("attribute { name: \"") + name + "\" type: INTS";
        for (int32_t v : values) text += " ints: " + std::to_string(v);
        return text + " } ";
    };
    // ONNX wants all begin pads and then all end pads in one list: begin {1, 0} and end {2, 1}
    // become 1 0 2 1, not pairs per axis.
    conv::Ints pads = g.padsBegin;
    pads.insert(pads.end(), g.padsEnd.begin(), g.padsEnd.end());
    return ints("kernel_shape", g.kernel) + ints("strides", g.strides) + ints("pads", pads) +
           ints("dilations", g.dilations) +
           "attribute { name: \"group\" i: " + std::to_string(g.group) + " type: INT }";
}

// Runs whole layers through the harness, so the attributes, the constant weights and the reference
// must all come from the same geometry. It stands outside the Vulkan guard and is compiled in
// either build.
TEST(VulkanConvolutionLayers, ConvOnTheModule) {
    const std::vector<conv::NamedGeometry> cases = {
        {"2-D 3x3 groups 2, asymmetric pads",
         conv::Geometry{{2, 4, 7, 9}, 6, 2, {3, 3}, {1, 2}, {1, 0}, {2, 1}, {1, 1}, true}},
        {"2-D depthwise",
         conv::Geometry{{1, 5, 6, 6}, 5, 5, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true}},
        {"2-D 1x1 depthwise, no bias (GEMM factory)",
         conv::Geometry{{2, 3, 5, 7}, 3, 3, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}, false}},
        {"1-D dilation 2", conv::Geometry{{1, 3, 15}, 4, 1, {3}, {1}, {2}, {1}, {2}, false}},
        {"3-D",
         conv::Geometry{
             {1, 2, 4, 5, 3}, 3, 1, {2, 3, 2}, {1, 2, 1}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}, true}},
    };
    uint32_t seed = 40;
    for (const conv::NamedGeometry& c : cases) {
        SCOPED_TRACE(c.what);
        const conv::Geometry g = c.g;
        std::vector<int64_t> inDims(g.input.begin(), g.input.end());
        const conv::Dims wd = conv::weightDims(g);
        std::vector<HarnessTensor> inputs = {
            randomTensor("x", inDims, -1.0, 1.0, seed++),
            randomTensor("w", std::vector<int64_t>(wd.begin(), wd.end()), -1.0, 1.0, seed++)};
        // Weight and bias are constants of the graph; only x is a run-time input.
        inputs[1].constant = true;
        if (g.bias) {
            // The bias is the third input and is left out altogether when the geometry has none,
            // so index 2 exists only in this branch.
            inputs.push_back(randomTensor("b", {static_cast<int64_t>(g.m)}, -1.0, 1.0, seed++));
            inputs[2].constant = true;
        }
        // Captures its own copy of g, so the function object does not depend on the loop variable.
        const Reference reference = [g](const std::vector<HarnessTensor>& in) {
            // The harness keeps its values as doubles. Converting them to float first gives the
            // reference the operands at single precision, not the unrounded random numbers.
            const auto floats = [](const HarnessTensor& t) {
                return conv::Floats(t.values.begin(), t.values.end());
            };
            std::vector<double> magnitude;
            const conv::Floats y =
                conv::reference(g, floats(in[0]), floats(in[1]),
                                g.bias ? floats(in[2]) : conv::Floats(), &magnitude);
            HarnessOutput out;
            const conv::Dims od = conv::outputDims(g);
            out.dims.assign(od.begin(), od.end());
            out.values.assign(y.begin(), y.end());
            return HarnessOutputs{out};
        };
        LayerHarness harness(LayerOp::onnx("Conv", 11, convAttributes(g)), inputs);
        // One path per check, because each precision needs its own tolerance and the options hold
        // just one.
        for (const HarnessPath path : {HarnessPath::VulkanFp32, HarnessPath::VulkanFp16}) {
            HarnessOptions options;
            options.paths = {path};
            // Sums of at most 36 terms of magnitude below 1.
            options.tolerance =
                path == HarnessPath::VulkanFp16 ? Tolerance{0.1, 1e-2} : Tolerance{1e-4, 1e-4};
            harness.check(reference, options);
        }
    }
}

#ifdef NODRA_WITH_VULKAN
// A 2x2 Winograd convolution layer whose operands fit the storage-buffer range but
// one column of its transformed input or products does not (16 x channels rounded up
// to 4 x element bytes: 8 input channels past the input limit, 8 output channels past
// the output limit) fails at its first run on the module with the column-limit text,
// and the layer's CPU fallback gives the CPU environment's outputs exactly.
template <typename T>
void checkWinogradColumnLimitFallback() {
    // The record key must be the one for T: further down the module is cast to VulkanModule<T>
    // without a run-time check.
    const std::string key = vulkanRecordKey(std::is_same<T, unsigned short>::value);
    if (key.empty() || acceleratorCount() == 0) GTEST_SKIP() << "no device record";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    // Each case pushes one side over the limit and keeps the other under it. With float, 8
    // channels need 16 x 8 x 4 = 512 bytes per column, while 1 or 2 channels round up to 4 and
    // need 256.
    const struct {
        uint32_t cin, cout;
        const char* text;
    } cases[] = {
        {8, 1, "inputReqSizeN1 is larger than inputConvertBufLimits."},
        {2, 8, "outputReqSizeN1 is larger than outputConvertBufLimits."},
    };
    uint32_t seed = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The 2x2 kernel without pads turns 3x4 into 2x3. The whole operands stay small: the
        // larger FP32 input is 8 x 3 x 4 x 4 = 384 bytes, so only the transformed column can
        // exceed the limit.
        const conv::Geometry g{{1, c.cin, 3, 4}, c.cout, 1, {2, 2}, {1, 1}, {0, 0}, {0, 0}, {1, 1}};
        const conv::Dims wd = conv::weightDims(g);
        std::vector<HarnessTensor> inputs = {
            randomTensor("x", {1, c.cin, 3, 4}, -1.0, 1.0, seed++),
            randomTensor("w", std::vector<int64_t>(wd.begin(), wd.end()), -1.0, 1.0, seed++),
            randomTensor("b", {static_cast<int64_t>(c.cout)}, -1.0, 1.0, seed++)};
        // Input values exact in half precision: the FP16 record's identity products
        // hand the CPU layer the CPU environment's operands.
        for (double& v : inputs[0].values) v = std::round(v * 16) / 16;
        inputs[1].constant = inputs[2].constant = true;
        LayerHarness harness(LayerOp::onnx("Conv", 11, convAttributes(g)), inputs);
        HarnessOptions options;
        options.deviceInputs = true;
        // The expected outputs come from the same layer in a CPU environment and not from the
        // double reference, which is what allows the comparison without a tolerance.
        const auto cpu = std::make_shared<nodra::NodraInstance>(1);
        const std::unique_ptr<nodra::core::Graph> cpuGraph = harness.build(cpu, options);
        const HarnessOutputs expected = harness.run(*cpuGraph);

        // The module came from createModule, so destroyModule has to be the deleter in place of a
        // plain delete.
        std::shared_ptr<DnnAcceleratorModule> module(createModule(key.c_str()), destroyModule);
        ASSERT_TRUE(module);
        // One byte less than an 8-channel column needs: 511 for FP32, 255 for FP16. It must be in
        // force before the graph runs, because the limit is met at the first run.
        static_cast<VulkanModule<T>&>(*module).context().lowerStorageBufferRangeForTesting(
            16 * 8 * sizeof(T) - 1);
        const auto instance = makeInstanceWithAccelerator(module, 1);
        const std::unique_ptr<nodra::core::Graph> graph = harness.build(instance, options);
        // The first run meets the limit and switches to the CPU; the second shows that the layer
        // keeps giving the same outputs once it has switched.
        for (int run = 0; run < 2; ++run) {
            const HarnessOutputs outputs = harness.run(*graph);
            // Fatal on purpose, as the next lines index the first output.
            ASSERT_EQ(outputs.size(), 1u);
            EXPECT_EQ(outputs[0].dims, expected[0].dims);
            EXPECT_EQ(outputs[0].values, expected[0].values) << "run " << run;
        }
        // Without this flag a graph with no layer of a matching name would pass the loop with
        // nothing checked.
        bool seen = false;
        for (const auto& layer : graph->getLayerManager().layers()) {
            // rfind with position 0 tests for a prefix, so a display type with a suffix after
            // "Conv" is matched too.
            if (layer->getDisplayType().rfind("Conv", 0) != 0) continue;
            seen = true;
            // The suffix marks a layer that runs on the module, so its absence shows the layer
            // really changed over; the log text below then ties the change to the limit of this
            // case.
            EXPECT_EQ(layer->getDisplayType().find("_DNN"), std::string::npos);
            EXPECT_EQ(layer->getLogText(), std::string("cpu fallback:") + c.text);
        }
        EXPECT_TRUE(seen);
    }
}

TEST(VulkanConvolutionLayers, WinogradColumnLimitFallsBackToTheCpuFp32) {
    checkWinogradColumnLimitFallback<float>();
}

TEST(VulkanConvolutionLayers, WinogradColumnLimitFallsBackToTheCpuFp16) {
    checkWinogradColumnLimitFallback<unsigned short>();
}
#endif  // NODRA_WITH_VULKAN

}  // namespace
}  // namespace vulkan_convolution_test
