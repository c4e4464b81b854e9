// Resize layers on both Vulkan records against the same layer on the CPU: nearest
// (the rounding of Resize opset 10, floor and ceil, under every coordinate mode) bit
// for bit, linear (every coordinate mode) within 1e-5 on FP32 and 2e-3 on FP16, up
// and down over ranks 1 to 4; FP16 nearest at an output width of 4096 exactly; the
// nearest roundings the module does not have stay on the CPU with the CPU's results,
// and the module's create names them. Factors the layer computes (from `sizes`, from
// Upsample's attribute) reach the module as float bytes: nearest stays exact on FP16
// where a half factor would pick other indices, and new sizes between runs are used.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/layer_harness.h"
#include "support/vulkan_layer_check.h"
#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/runtime/module.h"
#include "support/fake_accelerator_module.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#endif

namespace vulkan_resize_layers_test {
namespace {

using namespace nodra::test;

std::string textAttribute(const char* name, const char* value) {
    return std::string("attribute { name: \"") + name + "\" s: \"" + value + "\" type: STRING }";
}

struct Shape {
    std::vector<int64_t> input;
    std::vector<double> scales;
};
// Up and down, ranks 1 to 4, unit scales on some axes. 0.6 and 1.6 are not exact in
// half precision, and 0.6 puts half-pixel coordinates next to integers (where float
// arithmetic alone rounds differently from the CPU's double).
const Shape kShapes[] = {
    {{5}, {2.5}},
    {{6, 7}, {0.5, 0.75}},
    {{2, 3, 5}, {1.5, 1.0, 0.6}},
    {{2, 3, 4, 5}, {1.0, 2.0, 0.5, 1.6}},
};
// The same extents with factors exact in half precision: the FP16 record holds the
// factors in half, and a rounded factor moves every coordinate.
const Shape kHalfExactShapes[] = {
    {{5}, {2.5}},
    {{6, 7}, {0.5, 0.75}},
    {{2, 3, 5}, {1.5, 1.0, 0.625}},
    {{2, 3, 4, 5}, {1.0, 2.0, 0.5, 1.75}},
};

// A Resize of opset 11 (scales as a constant input; tf_half_pixel_for_nn is gone from
// opset 13), or of opset 10 with `attributes`
// empty (no nearest_mode attribute, asymmetric coordinates).
LayerHarness resize(const std::string& attributes, const Shape& shape, bool opset10 = false) {
    std::vector<HarnessTensor> inputs = {randomTensor("x", shape.input, -8.0, 8.0, 11)};
    roundForHalf(inputs);
    HarnessTensor scales = makeTensor("scales", {int64_t(shape.scales.size())}, shape.scales);
    scales.constant = true;
    if (!opset10) {
        HarnessTensor roi = makeTensor("roi", {0}, {});  // empty: no region
        roi.constant = true;
        inputs.push_back(roi);
    }
    inputs.push_back(scales);
    return LayerHarness(LayerOp::onnx("Resize", opset10 ? 10 : 11, attributes), inputs);
}

const char* const kCoordinateModes[] = {"asymmetric", "half_pixel", "align_corners",
                                        "pytorch_half_pixel", "tf_half_pixel_for_nn"};

// Every rounding under every coordinate mode, each on two of the shapes.
TEST(VulkanResizeLayers, NearestIsExact) {
    std::vector<std::string> configurations = {""};  // opset 10
    for (const char* rounding : {"floor", "ceil"})
        for (const char* coordinates : kCoordinateModes)
            configurations.push_back(textAttribute("nearest_mode", rounding) +
                                     textAttribute("coordinate_transformation_mode", coordinates));
    for (size_t k = 0; k < configurations.size(); ++k)
        for (const size_t shape : {k % 4, (k + 2) % 4}) {
            SCOPED_TRACE(configurations[k] + " " + ::testing::PrintToString(kShapes[shape].input));
            checkAgainstCpu(resize(textAttribute("mode", "nearest") + configurations[k],
                                   kShapes[shape], k == 0),
                            0.0, 0.0);
        }
}

TEST(VulkanResizeLayers, LinearMatchesTheCpu) {
    for (size_t k = 0; k < 4; ++k)
        for (const char* coordinates : kCoordinateModes) {
            SCOPED_TRACE(::testing::PrintToString(kShapes[k].input) + " " + coordinates);
            const std::string attributes =
                textAttribute("mode", "linear") +
                textAttribute("coordinate_transformation_mode", coordinates);
            checkAgainstCpu(resize(attributes, kShapes[k]), 1e-5, -1.0);
            checkAgainstCpu(resize(attributes, kHalfExactShapes[k]), -1.0, 2e-3);
        }
}

// Output positions past 2048 are not exact in half precision: the coordinates come from
// the integer positions in 32-bit float.
TEST(VulkanResizeLayers, HalfNearestAtWidth4096IsExact) {
    const Shape wide{{1, 1, 1, 2048}, {1.0, 1.0, 1.0, 2.0}};
    checkAgainstCpu(
        resize(textAttribute("mode", "nearest") + textAttribute("nearest_mode", "floor"), wide),
        0.0, 0.0);
}

// round_prefer_floor (the default of opset 11 on) and round_prefer_ceil run on the CPU.
TEST(VulkanResizeLayers, RoundingToTheNearestStaysOnTheCpu) {
    for (const char* rounding : {"round_prefer_floor", "round_prefer_ceil"}) {
        SCOPED_TRACE(rounding);
        checkAgainstCpu(
            resize(textAttribute("mode", "nearest") + textAttribute("nearest_mode", rounding),
                   kShapes[1]),
            0.0, 0.0, false, false);
    }
}

// Output extents given as `sizes`. The factors out / in (5/3, 5/7, 0.6, 5/3, 1.6) are
// not exact in half precision; 6 -> 10 puts asymmetric coordinate 3 of output 5 one
// half factor away from ceil's next index.
struct SizedShape {
    std::vector<int64_t> input;
    std::vector<double> sizes;
};
const SizedShape kSizedShapes[] = {
    {{6}, {10}},
    {{6, 7}, {3, 5}},
    {{2, 3, 5}, {3, 3, 3}},
    {{2, 3, 4, 5}, {2, 5, 2, 8}},
};

// A Resize of opset 11 with an empty scales input and `sizes`, constant or not.
LayerHarness resizeToSizes(const std::string& attributes, const SizedShape& shape,
                           bool constantSizes = true) {
    std::vector<HarnessTensor> inputs = {randomTensor("x", shape.input, -8.0, 8.0, 12)};
    roundForHalf(inputs);
    HarnessTensor roi = makeTensor("roi", {0}, {});
    roi.constant = true;
    HarnessTensor scales = makeTensor("scales", {0}, {});
    scales.constant = true;
    HarnessTensor sizes = ints64("sizes", shape.sizes);
    sizes.constant = constantSizes;
    inputs.insert(inputs.end(), {roi, scales, sizes});
    return LayerHarness(LayerOp::onnx("Resize", 11, attributes), inputs);
}

TEST(VulkanResizeLayers, SizesNearestIsExact) {
    size_t k = 0;
    for (const char* rounding : {"floor", "ceil"})
        for (const char* coordinates : kCoordinateModes) {
            const std::string attributes =
                textAttribute("mode", "nearest") + textAttribute("nearest_mode", rounding) +
                textAttribute("coordinate_transformation_mode", coordinates);
            for (const size_t shape : {k % 4, (k + 2) % 4}) {
                SCOPED_TRACE(attributes + " " +
                             ::testing::PrintToString(kSizedShapes[shape].input));
                checkAgainstCpu(resizeToSizes(attributes, kSizedShapes[shape]), 0.0, 0.0);
            }
            ++k;
        }
}

TEST(VulkanResizeLayers, SizesLinearMatchesTheCpu) {
    size_t k = 0;
    for (const char* coordinates : kCoordinateModes) {
        const std::string attributes = textAttribute("mode", "linear") +
                                       textAttribute("coordinate_transformation_mode", coordinates);
        for (const size_t shape : {k % 4, (k + 2) % 4}) {
            SCOPED_TRACE(attributes + " " + ::testing::PrintToString(kSizedShapes[shape].input));
            checkAgainstCpu(resizeToSizes(attributes, kSizedShapes[shape]), 1e-5, 2e-3);
        }
        ++k;
    }
}

// Upsample of opset 7 takes its factors from the attribute (nearest without a rounding
// attribute: the opset-10 rule).
TEST(VulkanResizeLayers, UpsampleAttributeScales) {
    const std::string scales =
        "attribute { name: \"scales\" floats: 1 floats: 1.6 floats: 0.6 floats: 2.5 type: "
        "FLOATS }";
    for (const char* mode : {"nearest", "linear"}) {
        SCOPED_TRACE(mode);
        std::vector<HarnessTensor> inputs = {randomTensor("x", {1, 3, 5, 4}, -8.0, 8.0, 13)};
        roundForHalf(inputs);
        const LayerHarness harness(
            LayerOp::onnx("Upsample", 7, textAttribute("mode", mode) + scales), inputs);
        const bool nearest = std::string(mode) == "nearest";
        checkAgainstCpu(harness, nearest ? 0.0 : 1e-5, nearest ? 0.0 : 2e-3);
    }
}
#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;

// Sizes that change between runs: each run's output has the new extents and the
// CPU's values, computed on the module.
TEST(VulkanResizeLayers, NewSizesBetweenRuns) {
    const std::vector<std::vector<double>> runs = {{2, 5, 2, 8}, {2, 5, 2, 8}, {2, 2, 7, 3}};
    for (const bool fp16 : {false, true}) {
        SCOPED_TRACE(fp16 ? "FP16" : "FP32");
        std::string why;
        auto module = vulkanModule(fp16, why);
        if (!module) GTEST_SKIP() << why;
        auto instance = makeInstanceWithAccelerator(module, 1);
        LayerHarness harness =
            resizeToSizes(textAttribute("mode", "nearest") + textAttribute("nearest_mode", "ceil"),
                          kSizedShapes[3], false);
        HarnessOptions options;
        options.deviceInputs = true;  // x through the module; the sizes stay an input
        auto graph = harness.build(instance, options);
        for (const std::vector<double>& sizes : runs) {
            SCOPED_TRACE(::testing::PrintToString(sizes));
            harness.inputs[3].values = sizes;
            const HarnessOutputs cpu = cpuOutputs(harness);
            LayerHarness::expectNear(cpu, harness.run(*graph), Tolerance{0.0, 0.0});
            const std::string type = graph->getLayerManager().getLayer("y")->getDisplayType();
            EXPECT_EQ(type, "Resize_DNN");
        }
    }
}

template <typename T>
class VulkanResizeQueries : public VulkanModuleTest<T> {};
using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanResizeQueries, ElementTypes);

TYPED_TEST(VulkanResizeQueries, UnsupportedModesAreRefusedAndNamed) {
    struct Case {
        int32_t mode, nearest, coordinates;
        const char* text;  // null: supported
    };
    const Case cases[] = {
        {0, 0, 3, nullptr},
        {0, 3, 0, nullptr},
        {0, 4, 4, nullptr},
        {1, 1, 2, nullptr},  // linear ignores the rounding
        {0, 1, 3, "Unsupported nearest_mode was passed"},
        {0, 2, 0, "Unsupported nearest_mode was passed"},
        {0, 0, 5, "Unsupported transform_mode was passed."},
        {1, 0, 5, "Unsupported transform_mode was passed."},
    };
    auto& m = *this->module;
    const DimXYZW in = vulkanDims(4, 3), out = vulkanDims(8, 6), s = vulkanDims(2);
    const DnnShapeDescriptor od{0, out}, id{0, in}, sd{0, s};
    const DnnMemoryRef dst = this->make(out);
    const DnnMemoryRef src = this->upload(in, std::vector<float>(12, 1.0f));
    const DnnMemoryRef scales = this->upload(s, {2.0f, 2.0f});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "," + std::to_string(c.nearest) + "," +
                     std::to_string(c.coordinates));
        EXPECT_EQ(m.isResizeSupported(&od, &id, &sd, c.mode, c.nearest, c.coordinates),
                  c.text == nullptr);
        if (c.text == nullptr) continue;
        try {
            m.createResizeHandle(dst, src, scales, c.mode, c.nearest, c.coordinates);
            ADD_FAILURE() << "created";
        } catch (const nodra::util::exceptions::NodraUnsupportedDnnLayer& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(m.handleCount(), 0u);
    for (const DnnMemoryRef& memory : {dst, src, scales}) m.destroyMemory(memory);
}

// One to four factors, one element each (rank 1) or four bytes each (n x 4).
TYPED_TEST(VulkanResizeQueries, FactorCounts) {
    struct Case {
        DimXYZW scales;
        bool supported;
    };
    const Case cases[] = {
        {vulkanDims(4, 1, 1, 1, 1), true},  {vulkanDims(5, 1, 1, 1, 1), false},
        {vulkanDims(4, 1, 1, 1, 2), true},  {vulkanDims(4, 4, 1, 1, 2), true},
        {vulkanDims(4, 5, 1, 1, 2), false}, {vulkanDims(3, 2, 1, 1, 2), false},
    };
    const DimXYZW in = vulkanDims(4, 3), out = vulkanDims(8, 6);
    const DnnShapeDescriptor od{0, out}, id{0, in};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int32_t>{c.scales.x, c.scales.y}));
        const DnnShapeDescriptor sd{0, c.scales};
        EXPECT_EQ(this->module->isResizeSupported(&od, &id, &sd, 0, 3, 0), c.supported);
    }
}
#endif

}  // namespace
}  // namespace vulkan_resize_layers_test
