// Convolutions on a Vulkan module: the path selection over family codes (no device
// needed) and on the device, the im2col block sizes, device results in one, two and
// three dimensions against a double reference (FP32 and FP16 records, every fused
// activation kind), handle updates, and convolution layers running on the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/convolution_reference.h"
#include "support/layer_harness.h"

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/convolution.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "dnn/vulkan/runtime/shader.h"
#include "support/vulkan_activation_kinds.h"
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

constexpr int32_t kIntel = 0x100002, kNvidia = 0x200001, kAmd = 0x300010, kMali = 0x400001,
                  kAdreno = 0x500001, kImagination = 0x600001, kUnknown = 0x700000;

// ---- path selection

struct PathRow {
    const char* what;
    int32_t family;
    uint32_t deviceType;
    bool fp16;
    DimXYZW output, input, weight;
    int32_t pad, stride, dilation, group, activation;
    bool pack4;
    ConvolutionPath full, built;
};

PathRow row(const char* what, int32_t family, int32_t cin, int32_t cout, int32_t hw, int32_t k,
            int32_t group, ConvolutionPath full, ConvolutionPath built) {
    PathRow r{};
    r.what = what;
    r.family = family;
    r.deviceType = 2;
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

TEST(VulkanConvolutionPaths, SelectionFollowsTheOrderOverFamilies) {
    using P = ConvolutionPath;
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
    rows[15].weight = vulkanDims(1, 3, 16, 16, 4);  // 3x1: never a Winograd candidate
    rows[15].pad = 0;
    rows[16].stride = 2;
    rows[16].output = vulkanDims(7, 7, 16, 1, 4);
    for (PathRow* r : {&rows[14], &rows[18], &rows[19]}) r->deviceType = 1;
    rows[19].fp16 = true;
    rows[20].pack4 = true;
    rows[21].fp16 = true;
    rows[22].activation = 1;
    rows[23].activation = 16;
    for (const PathRow& r : rows) {
        SCOPED_TRACE(r.what);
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
        EXPECT_STREQ(convolutionPathName(selectConvolution2dPath(q, device, false)),
                     convolutionPathName(r.full));
        EXPECT_STREQ(convolutionPathName(selectConvolution2dPath(q, device, true)),
                     convolutionPathName(r.built));
    }
}

// ---- im2col block sizes

TEST(VulkanIm2colBlocks, ChooserFollowsFamilyAndShape) {
    struct Case {
        const char* what;
        int32_t family;
        uint32_t deviceType;
        Im2colBlockInput in;
        uint32_t ch, k;
        uint64_t x, y;
    };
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
        const Im2colBlockSizes s =
            chooseIm2colBlockSizes(c.in, ConvolutionDevice{c.family, c.deviceType, false});
        EXPECT_EQ(s.blockSizeCh, c.ch);
        EXPECT_EQ(s.blockSizeK, c.k);
        EXPECT_EQ(s.countX, c.x);
        EXPECT_EQ(s.countY, c.y);
    }
}

// ---- device results

// The memory records the engine gives a tensor of these dimensions (N, C, spatial...).
DimXYZW recordOf(const conv::Dims& d) {
    int32_t x = 1, y = 1, z = 1, w = 1;
    const size_t r = d.size();
    const auto at = [&](size_t i) { return static_cast<int32_t>(d[i]); };
    if (r == 1) {
        x = at(0);
    } else if (r == 3) {
        x = at(2), y = at(1), z = at(0);
    } else if (r == 4) {
        x = at(3), y = at(2), z = at(1), w = at(0);
    } else {
        x = at(4), y = at(3), z = at(2), w = at(0) * at(1);
    }
    return DimXYZW{x, y, z, w, x * y * z * w, static_cast<int32_t>(std::min<size_t>(r, 4))};
}

template <typename T>
DnnMemoryRef uploaded(VulkanModule<T>& module, const conv::Dims& d, const conv::Floats& values) {
    return uploadedMemory(module, recordOf(d), values);
}

// The operands of one convolution on a module, made from a geometry with random
// values, with the handle of the create slot of its rank.
template <typename T>
struct DeviceConvolution {
    DeviceConvolution(VulkanModule<T>& m, const conv::Geometry& geometry, uint32_t seed)
        : module(m), g(geometry) {
        x = deviceStored<T>(conv::randomFloats(conv::count(g.input), seed));
        w = deviceStored<T>(conv::randomFloats(conv::count(conv::weightDims(g)), seed + 1));
        b = deviceStored<T>(conv::randomFloats(g.m, seed + 2));
        input = uploaded(m, g.input, x);
        weight = uploaded(m, conv::weightDims(g), w);
        if (g.bias) bias = uploaded(m, {g.m}, b);
        output = uploaded(m, conv::outputDims(g), conv::Floats(conv::count(conv::outputDims(g))));
    }
    ~DeviceConvolution() {
        for (const DnnMemoryRef& memory : {input, weight, bias, output})
            if (!memory.expired()) module.destroyMemory(memory);
    }

    DnnHandleRef create(DnnActivationArgsRef args = {}) {
        const size_t r = g.kernel.size();
        if (r == 1) {
            return module.createConvolution1dHandle(output, input, weight, bias, g.padsBegin[0],
                                                    g.padsEnd[0], g.strides[0], g.dilations[0],
                                                    g.group, args);
        }
        if (r == 2) {
            return module.createConvolution2dHandle(output, input, weight, bias, g.padsBegin.data(),
                                                    g.padsEnd.data(), g.strides.data(),
                                                    g.dilations.data(), g.group, args);
        }
        return module.createConvolution3dHandle(
            output, input, weight, bias, static_cast<int32_t>(g.input[0]),
            static_cast<int32_t>(g.input[1]), static_cast<int32_t>(g.m), g.padsBegin.data(),
            g.padsEnd.data(), g.strides.data(), g.dilations.data(), g.group, args);
    }

    conv::Floats run(const DnnHandleRef& handle) {
        module.runConvolution(handle);
        conv::Floats y(conv::count(conv::outputDims(g)));
        module.downloadMemory(y.data(), output, y.size());
        return y;
    }

    // FP32 within 1e-4 and FP16 within 1e-2 of sum |w * x| (+ |bias|) per output,
    // times `scale` (2 for Winograd, whose transforms add and halve); an activation
    // after the sum may stretch the error by its slope (at most 2 here).
    void expectMatches(const conv::Floats& actual, const std::function<double(double, int)>& f,
                       const std::string& what, double scale = 1.0) {
        if (expected.empty()) expected = conv::reference(g, x, w, b, &magnitude);
        const bool fp16 = std::is_same<T, unsigned short>::value;
        const double relative = (fp16 ? 1e-2 : 1e-4) * (f ? 2.0 : 1.0) * scale;
        const uint64_t plane = conv::count(conv::outputDims(g)) / (g.input[0] * g.m);
        int reported = 0;
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < actual.size(); ++i) {
            const int channel = static_cast<int>(i / plane % g.m);
            const double want = f ? f(expected[i], channel) : double(expected[i]);
            const double tolerance = relative * magnitude[i] + (fp16 ? 2e-3 : 1e-6);
            if (!(std::fabs(actual[i] - want) <= tolerance) && reported++ < 5)
                ADD_FAILURE() << what << ": element " << i << " is " << actual[i] << ", want "
                              << want << " within " << tolerance;
        }
    }

    VulkanModule<T>& module;
    conv::Geometry g;
    conv::Floats x, w, b;
    // The reference, computed at the first comparison.
    conv::Floats expected;
    std::vector<double> magnitude;
    DnnMemoryRef input, weight, bias, output;
};

conv::Geometry geometry(conv::Dims input, uint32_t m, int32_t group, conv::Ints kernel,
                        conv::Ints strides, conv::Ints padsBegin, conv::Ints padsEnd,
                        conv::Ints dilations, bool bias = true) {
    return conv::Geometry{std::move(input),
                          m,
                          group,
                          std::move(kernel),
                          std::move(strides),
                          std::move(padsBegin),
                          std::move(padsEnd),
                          std::move(dilations),
                          bias};
}

// Kernels 1-7, strides 1-3, asymmetric pads, dilations 1-2, groups 1, 2 and C,
// widths not multiples of 4, batches 1 and 3, in one, two and three dimensions.
std::vector<conv::NamedGeometry> deviceGeometries() {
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
    if (!module) GTEST_SKIP() << "no Vulkan record of this element type";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    struct Device {
        const char* what;
        int32_t family, deviceType;
    };
    const Device devices[] = {{"the device", -1, -1}, {"discrete GPU", kUnknown, 2}};
    uint32_t seed = 1;
    for (const Device& device : devices) {
        SCOPED_TRACE(device.what);
        setConvolutionDeviceOverride(device.family, device.deviceType);
        for (const conv::NamedGeometry& named : deviceGeometries()) {
            SCOPED_TRACE(named.what);
            DeviceConvolution<T> c(*module, named.g, seed += 3);
            const DnnHandleRef handle = c.create();
            c.expectMatches(c.run(handle), nullptr, named.what);
            // A second run replays the same recording.
            c.expectMatches(c.run(handle), nullptr, named.what);
            module->destroyHandle(handle);
        }
    }
    setConvolutionDeviceOverride(-1);
    EXPECT_EQ(module->handleCount(), 0u);
}

TEST(VulkanConvolutionDevice, GeometriesFp32) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkGeometries<float>();
}

TEST(VulkanConvolutionDevice, GeometriesFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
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
    const float lo = -1.5f, hi = 2.0f;
    uint32_t seed = 500;
    for (const conv::NamedGeometry& named : shaders) {
        // The slope's record follows the output's channel axis for each rank.
        const size_t rank = named.g.kernel.size();
        const DimXYZW slopeShape = rank == 1   ? vulkanDims(1, 5, 1, 1, 2)
                                   : rank == 2 ? vulkanDims(1, 1, 5, 1, 3)
                                               : vulkanDims(1, 1, 1, 5, 4);
        const DnnMemoryRef slope = m.createMemory(m.createBuffer(5 * sizeof(T)), slopeShape, 0);
        m.uploadMemory(slope, kSlopes, 5);
        const DnnMemoryRef loMemory = uploaded(m, {1}, {lo});
        const DnnMemoryRef hiMemory = uploaded(m, {1}, {hi});
        for (const Kind& kind : kinds()) {
            // Every kind through the first two shaders; the others take the kinds whose
            // splicing differs: PRelu (positions, one buffer), Clip (two buffers) and
            // one transcendental.
            if (&named > &shaders[1] && kind.code != 5 && kind.code != 7 && kind.code != 16)
                continue;
            const std::string what = std::string(named.what) + ", " + kind.name;
            SCOPED_TRACE(what);
            DeviceConvolution<T> c(m, named.g, seed++);
            const DnnActivationArgsRef args = kind.make(m, slope, loMemory, hiMemory);
            const DnnHandleRef handle = c.create(args);
            c.expectMatches(c.run(handle), kind.reference, what,
                            convolutionPathOf<T>(handle) == ConvolutionPath::Winograd ? 2.0 : 1.0);
            m.destroyHandle(handle);
            m.releaseActivationArgs(args);
        }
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
    struct Case {
        const char* what;
        int32_t family;  // -1: the device's own
        bool pack4;
        conv::Geometry g;
        P path;
    };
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
        setConvolutionDeviceOverride(c.family);
        DeviceConvolution<float> d(m, c.g, seed++);
        if (c.pack4) makePack4Current(m.context(), *VulkanModule<float>::lockVulkanMemory(d.input));
        const auto recordOfMemory = [](const DnnMemoryRef& memory) {
            const DimXYZW s = VulkanModule<float>::lockVulkanMemory(memory)->getShape();
            return std::vector<int32_t>{s.x, s.y, s.z, s.w, s.count, s.rank};
        };
        const auto records = [&] {
            return std::vector<std::vector<int32_t>>{
                recordOfMemory(d.output), recordOfMemory(d.input), recordOfMemory(d.weight)};
        };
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
    setConvolutionDeviceOverride(-1);
}

// Shapes that do not describe one convolution, and fused activations the shaders
// cannot take, are refused by the query and by the create slot.
TEST(VulkanConvolutionDevice, InconsistentShapesAreRefused) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    VulkanTestModule<float> module;
    ASSERT_TRUE(module);
    VulkanModule<float>& m = *module;
    const conv::Geometry g = geometry({1, 4, 6, 5}, 6, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1});
    const int32_t pads[2] = {1, 1}, strides[2] = {1, 1}, dilations[2] = {1, 1};
    const DimXYZW out = recordOf(conv::outputDims(g)), in = recordOf(g.input),
                  w = recordOf(conv::weightDims(g)), b = recordOf({6});
    const auto query = [&](DimXYZW o, DimXYZW i, DimXYZW k, DimXYZW bias, int32_t group) {
        const DnnShapeDescriptor od{0, o}, id{0, i}, kd{0, k}, bd{0, bias};
        return m.isConvolution2dSupported(&od, &id, &kd, &bd, pads, pads, strides, dilations, group,
                                          {});
    };
    EXPECT_TRUE(query(out, in, w, b, 2));
    EXPECT_FALSE(query(out, in, w, b, 4)) << "input channels are not group x weight channels";
    EXPECT_FALSE(query(vulkanDims(6, 6, 6, 1, 4), in, w, b, 2)) << "output width";
    EXPECT_FALSE(query(out, vulkanDims(5, 6, 4, 2, 4), w, b, 2)) << "batch";
    EXPECT_FALSE(query(out, in, w, recordOf({5}), 2)) << "bias length";
    EXPECT_FALSE(query(out, in, DimXYZW{3, 3, 2, 6, 100, 4}, b, 2)) << "weight count";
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
    EXPECT_TRUE(
        m.isConvolution2dSupported(&od, &id, &kd, &bd, pads, pads, strides, dilations, 2, clip));
    EXPECT_FALSE(m.isConvolution2dSupported(&od, &id, &kd, &bd, pads, pads, strides, dilations, 2,
                                            unknownRef));
    m.destroyMemory(hi);
    EXPECT_FALSE(
        m.isConvolution2dSupported(&od, &id, &kd, &bd, pads, pads, strides, dilations, 2, clip));
    DeviceConvolution<float> c(m, g, 7);
    EXPECT_THROW(m.createConvolution2dHandle(c.output, c.input, c.weight, c.bias, pads, pads,
                                             strides, dilations, 2, unknownRef),
                 nodra::util::exceptions::NodraDnnError);
    EXPECT_THROW(m.createConvolution2dHandle(c.output, c.input, c.weight, c.bias, pads, pads,
                                             strides, dilations, 2, clip),
                 nodra::util::exceptions::NodraDnnError);
    m.releaseActivationArgs(clip);
    m.destroyMemory(lo);
    const int32_t wide[2] = {2, 1};
    EXPECT_THROW(m.createConvolution2dHandle(c.output, c.input, c.weight, c.bias, wide, pads,
                                             strides, dilations, 2, {}),
                 nodra::util::exceptions::NodraDnnError);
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
    const DnnActivationArgsRef sameKind = m.createReluArgs();
    const DnnActivationArgsRef otherKind = m.createSigmoidArgs();
    EXPECT_TRUE(m.updateConvolutionHandle(handle, c.output, c.input, c.weight, c.bias, sameKind));
    EXPECT_FALSE(m.updateConvolutionHandle(handle, c.output, c.input, c.weight, c.bias, otherKind));
    EXPECT_FALSE(m.updateConvolutionHandle(handle, c.output, c.input, c.weight, c.bias, {}));
    const DnnMemoryRef newWeight = uploaded(m, conv::weightDims(g), c.w);
    EXPECT_FALSE(m.updateConvolutionHandle(handle, c.output, c.input, newWeight, c.bias, relu));
    EXPECT_FALSE(
        m.updateConvolutionHandle(DnnHandleRef(), c.output, c.input, c.weight, c.bias, relu));
    // A second handle over the same memories, destroyed right after its run.
    const DnnHandleRef other = c.create(otherKind);
    m.runConvolution(other);
    m.destroyHandle(other);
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
    const uint64_t first = context.scratchGeneration;
    context.growScratchMemory(4096);
    EXPECT_EQ(context.scratchGeneration, first + 1);
    EXPECT_EQ(context.workMemorySize, 4096u);
    const VkDeviceMemory grown = context.workMemory;
    EXPECT_NE(grown, VK_NULL_HANDLE);
    context.growScratchMemory(8192);
    EXPECT_EQ(context.scratchGeneration, first + 2);
    EXPECT_EQ(context.workMemorySize, 8192u);
    context.failScratchAllocation = true;
    EXPECT_THROW(context.growScratchMemory(8192), nodra::util::exceptions::NodraMemoryInsufficient);
    context.failScratchAllocation = false;
    EXPECT_EQ(context.scratchGeneration, first + 3);
    EXPECT_EQ(context.workMemory, VK_NULL_HANDLE);
    EXPECT_EQ(context.workMemorySize, 0u);
    // The same size again: a holder recorded at 8192 bytes must not take it for its own.
    context.growScratchMemory(8192);
    EXPECT_EQ(context.scratchGeneration, first + 4);
    EXPECT_EQ(context.workMemorySize, 8192u);
    EXPECT_NE(context.workMemory, VK_NULL_HANDLE);
}

// ---- Winograd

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
}

TEST(VulkanPointwiseTransposeDevice, AboveTheWorkThresholdFp32) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkPointwiseTranspose<float>();
}

TEST(VulkanPointwiseTransposeDevice, AboveTheWorkThresholdFp16) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    checkPointwiseTranspose<unsigned short>();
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
TEST(VulkanConvolutionDevice, RecordsAgainAfterTheScratchMemoryMoved) {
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

// ---- convolution layers on the module

std::string convAttributes(const conv::Geometry& g) {
    const auto ints = [](const char* name, const conv::Ints& values) {
        std::string text = std::string("attribute { name: \"") + name + "\" type: INTS";
        for (int32_t v : values) text += " ints: " + std::to_string(v);
        return text + " } ";
    };
    conv::Ints pads = g.padsBegin;
    pads.insert(pads.end(), g.padsEnd.begin(), g.padsEnd.end());
    return ints("kernel_shape", g.kernel) + ints("strides", g.strides) + ints("pads", pads) +
           ints("dilations", g.dilations) +
           "attribute { name: \"group\" i: " + std::to_string(g.group) + " type: INT }";
}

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
        inputs[1].constant = true;
        if (g.bias) {
            inputs.push_back(randomTensor("b", {static_cast<int64_t>(g.m)}, -1.0, 1.0, seed++));
            inputs[2].constant = true;
        }
        const Reference reference = [g](const std::vector<HarnessTensor>& in) {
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

}  // namespace
}  // namespace vulkan_convolution_test
