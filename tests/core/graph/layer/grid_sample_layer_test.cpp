// nodra:isa-test
// nodra:any-level GridSampleLayer
// GridSample against a double-precision sampler on every path of the layer harness
// (one and several threads, the fake accelerator), for every mode, padding and
// align_corners setting on 4-D and 5-D inputs, grids reaching past [-1, 1]; the mode
// names by opset, the blob checks and the CPU fallbacks of the accelerator path.
#include "core/graph/layer/grid_sample_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/grid_sample_reference.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "util/exceptions.h"

namespace grid_sample_layer_test {
namespace {

using nodra::test::expectRefused;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::GridSampleShape;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using Dims = std::vector<int64_t>;

// Builds the attribute text for a node. An empty mode or padding, or a negative align, leaves that
// attribute out, so the layer has to use its own default. The values go in unchecked, which lets
// the refusal tests pass names such as "mirror" or an align_corners of 2.
std::string attributes(const std::string& mode, const std::string& padding, int align) {
    std::string text;
    if (!mode.empty()) text += "attribute { name: \"mode\" s: \"" + mode + "\" type: STRING } ";
    if (!padding.empty()) {
        text += "attribute { name: \"padding_mode\" s: \"" + padding + "\" type: STRING } ";
    }
    if (align >= 0) {
        text += "attribute { name: \"align_corners\" i: " + std::to_string(align) + " type: INT }";
    }
    return text;
}

// Unlisted names fall through to 0, so "linear", "bilinear" and the empty default share a code.
// The opset-dependent spellings "cubic" and "bicubic" both give 2, the value that the module test
// expects in the record for cubic.
int modeCode(const std::string& mode) {
    if (mode == "nearest") return 1;
    if (mode == "cubic" || mode == "bicubic") return 2;
    return 0;
}

// As with modeCode, the fallback 0 stands for "zeros" and for a padding that was left out.
int paddingCode(const std::string& padding) {
    if (padding == "border") return 1;
    if (padding == "reflection") return 2;
    return 0;
}

nodra::test::Reference reference(int mode, int padding, bool align) {
    return [=](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in[0];
        const HarnessTensor& grid = in[1];
        GridSampleShape s;
        s.n = x.dims[0];
        s.c = x.dims[1];
        s.in.assign(x.dims.begin() + 2, x.dims.end());
        // The leading batch dimension and the trailing coordinate dimension of the grid are
        // dropped. With x {2, 3, 5, 6} and grid {2, 4, 7, 2}, s.in is {5, 6}, s.out is {4, 7} and
        // the output is {2, 3, 4, 7}.
        s.out.assign(grid.dims.begin() + 1, grid.dims.end() - 1);
        HarnessOutputs out(1);
        out[0].dims = {s.n, s.c};
        out[0].dims.insert(out[0].dims.end(), s.out.begin(), s.out.end());
        out[0].values =
            nodra::test::gridSampleReference(x.values, grid.values, s, mode, padding, align);
        return out;
    };
}

// A grid reaching to +-1.6 (outside the input on every side) with exact edges -1 and 1
// at its first two entries.
HarnessTensor gridTensor(const Dims& dims, uint32_t seed) {
    HarnessTensor g = randomTensor("grid", dims, -1.6, 1.6, seed);
    // Coordinates are stored x first, so these two values are one point, x = -1 and y = 1. In a
    // 5-D case its third coordinate stays random. The grid must hold at least two values.
    g.values[0] = -1.0;
    g.values[1] = 1.0;
    return g;
}

TEST(GridSampleLayer, MatchesTheReferenceForEveryModeAndPadding) {
    struct Case {
        int opset;
        std::string mode;
        Dims input;
        Dims grid;
    };
    // The opset goes with the spelling of the mode: "bilinear" and "bicubic" are used up to 19,
    // "linear" and "cubic" from 20. Cubic appears only with 4-D inputs, since the layer refuses it
    // on 5-D ones.
    const Case cases[] = {
        {16, "bilinear", {2, 3, 5, 6}, {2, 4, 7, 2}},
        {19, "nearest", {2, 3, 5, 6}, {2, 4, 7, 2}},
        {16, "bicubic", {2, 3, 5, 6}, {2, 4, 7, 2}},
        {20, "linear", {1, 2, 4, 5, 3}, {1, 3, 2, 4, 3}},
        {22, "nearest", {1, 2, 4, 5, 3}, {1, 3, 2, 4, 3}},
        {20, "cubic", {1, 2, 7, 9}, {1, 40, 50, 2}},  // several tasks of the loop
    };
    for (const Case& c : cases) {
        // Three paddings and two align settings for each of the six cases give 36 checks. The
        // trace names the combination, as the failing line alone would not tell them apart.
        for (const char* padding : {"zeros", "border", "reflection"}) {
            for (int align : {0, 1}) {
                SCOPED_TRACE(c.mode + " " + padding + " align " + std::to_string(align) + " rank " +
                             std::to_string(c.input.size()));
                // The seeds are fixed, so cases with the same shapes sample the same data and a
                // failure can be repeated.
                LayerHarness h(
                    LayerOp::onnx("GridSample", c.opset, attributes(c.mode, padding, align)),
                    {randomTensor("x", c.input, -3.0, 3.0, 7), gridTensor(c.grid, 11)});
                h.check(reference(modeCode(c.mode), paddingCode(padding), align == 1),
                        {{2e-5, 2e-5}});
            }
        }
    }
}

TEST(GridSampleLayer, DefaultsAndSmallCases) {
    // X 2x2 of 1..4, grid (0, 0): the centre both with and without align_corners.
    for (int align : {0, 1}) {
        // With align_corners the coordinate is (0 + 1) / 2 * (2 - 1) = 0.5, without it ((0 + 1) *
        // 2 - 1) / 2 = 0.5. All four pixels therefore weigh 1/4 and (1 + 2 + 3 + 4) / 4 = 2.5.
        // Mode and padding are left out, so this also pins the default mode as linear.
        LayerHarness h(LayerOp::onnx("GridSample", 16, attributes("", "", align)),
                       {makeTensor("x", {1, 1, 2, 2}, {1, 2, 3, 4}),
                        makeTensor("grid", {1, 1, 1, 2}, {0, 0})});
        h.check([](const std::vector<HarnessTensor>&) {
            return HarnessOutputs{{{1, 1, 1, 1}, {2.5}}};
        });
    }
    // align_corners false, zeros: x = -1 maps to -0.5, half of column 0 and half zero;
    // nearest rounds 0.5 to 0 and 1.5 to 2 (ties to even).
    LayerHarness edge(
        LayerOp::onnx("GridSample", 16, ""),
        {makeTensor("x", {1, 1, 1, 2}, {4, 8}), makeTensor("grid", {1, 1, 1, 2}, {-1, 0})});
    // The single row is hit exactly, as y = 0 maps to ((0 + 1) * 1 - 1) / 2 = 0. Only x blends:
    // 0.5 * 0 + 0.5 * 4 = 2. Border padding would give 4 here, so the result also pins zeros as
    // the default.
    edge.check([](const std::vector<HarnessTensor>&) {
        return HarnessOutputs{{{1, 1, 1, 1}, {2.0}}};
    });
    LayerHarness ties(LayerOp::onnx("GridSample", 16, attributes("nearest", "", 1)),
                      {makeTensor("x", {1, 1, 1, 4}, {10, 20, 30, 40}),
                       // align_corners: x = (g + 1) * 1.5 -> 0.5 and 1.5.
                       makeTensor("grid", {1, 1, 2, 2}, {-2.0 / 3.0, 0, 0, 0})});
    // The second point is an exact tie at 1.5 and goes to column 2, which holds 30. Rounding ties
    // down would read 20 from column 1.
    ties.check([](const std::vector<HarnessTensor>&) {
        return HarnessOutputs{{{1, 1, 1, 2}, {10, 30}}};
    });
}

TEST(GridSampleLayer, NonFiniteAndFarCoordinatesStayInside) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* padding;
        // With three columns and align_corners, x maps to (x + 1) * 1, so the third entry with x =
        // 0 reads column 1, which holds 2. That value is the same for both paddings, while the
        // other three entries depend on the padding.
        std::vector<double> expected;  // for the grid entries below
    };
    // Entries: NaN x, +inf x, -1e30 y, 1e30 x.
    const std::vector<double> grid = {nan, 0, inf, 0, 0, -1e30, 1e30, 0};
    const Case cases[] = {
        // A one-pixel axis with align_corners maps every y to 0, so the far y still reads.
        {"zeros", {0, 0, 2, 0}},
        // Border: NaN samples at the axis start; far coordinates at the edge.
        {"border", {1, 3, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.padding);
        LayerHarness h(
            LayerOp::onnx("GridSample", 16, attributes("nearest", c.padding, 1)),
            {makeTensor("x", {1, 1, 1, 3}, {1, 2, 3}), makeTensor("grid", {1, 1, 4, 2}, grid)});
        // A member such as c.expected cannot be named in a plain capture list, so a local is
        // needed. The lambda then holds its own copy.
        const std::vector<double> expected = c.expected;
        // The double reference (and so the fake module) does not take non-finite grids.
        h.check(
            [expected](const std::vector<HarnessTensor>&) {
                return HarnessOutputs{{{1, 1, 1, 4}, expected}};
            },
            {{}, {HarnessPath::CpuOneThread, HarnessPath::CpuThreads}});
    }
    // Reflection and the linear and cubic modes only have to stay finite and inside.
    for (const char* mode : {"bilinear", "bicubic", "nearest"}) {
        for (int align : {0, 1}) {
            LayerHarness h(
                LayerOp::onnx("GridSample", 16, attributes(mode, "reflection", align)),
                {makeTensor("x", {1, 1, 1, 3}, {1, 2, 3}), makeTensor("grid", {1, 1, 4, 2}, grid)});
            // No expected values are given for these modes, so the graph is built and run directly
            // instead of through check().
            auto instance = std::make_shared<nodra::NodraInstance>(1);
            auto graph = h.build(instance);
            // The run must finish without throwing and return one value for each of the four grid
            // points.
            EXPECT_EQ(h.run(*graph)[0].values.size(), 4u);
        }
    }
}

TEST(GridSampleLayer, ReflectionOfSinglePixelAxes) {
    // With align_corners the reflection span of a one-pixel axis is 0: every tap is
    // that pixel.
    LayerHarness h(LayerOp::onnx("GridSample", 16, attributes("bilinear", "reflection", 1)),
                   {makeTensor("x", {1, 1, 1, 1}, {5}), randomTensor("grid", {1, 2, 3, 2}, -3, 3)});
    // The linear weights add up to 1, so the result is 5 at all 2 * 3 points. A single tap that
    // fell outside and read zero would pull it below 5.
    h.check([](const std::vector<HarnessTensor>&) {
        return HarnessOutputs{{{1, 1, 2, 3}, std::vector<double>(6, 5.0)}};
    });
}

TEST(GridSampleLayer, EmptyOutputs) {
    // Hout = 0: an empty output and no computation (the fake is never asked to run).
    LayerHarness h(LayerOp::onnx("GridSample", 16, ""),
                   {randomTensor("x", {1, 2, 3, 3}, -1, 1), makeTensor("grid", {1, 0, 4, 2}, {})});
    h.check(
        [](const std::vector<HarnessTensor>&) {
            // N and C come from x, the 0 and 4 from the grid. The zero dimension must survive in
            // the output shape, although there are no values.
            return HarnessOutputs{{{1, 2, 0, 4}, {}}};
        },
        {{}, {HarnessPath::CpuOneThread, HarnessPath::CpuThreads}});
    // An input without pixels samples zeros.
    LayerHarness none(
        LayerOp::onnx("GridSample", 16, attributes("", "border", 0)),
        {makeTensor("x", {1, 1, 0, 3}, {}), randomTensor("grid", {1, 2, 2, 2}, -1, 1)});
    // Border padding normally clamps to the nearest edge pixel, but with a height of 0 there is
    // none to clamp to. The four outputs must be 0 and nothing may be read from x.
    none.check(
        [](const std::vector<HarnessTensor>&) {
            return HarnessOutputs{{{1, 1, 2, 2}, std::vector<double>(4, 0.0)}};
        },
        {{}, {HarnessPath::CpuOneThread, HarnessPath::CpuThreads}});
}

TEST(GridSampleLayer, AttributeRefusals) {
    struct Case {
        int opset;
        std::string attributes;
        std::string message;
    };
    // The mode names are exclusive on both sides of opset 20: "linear" is refused at 19 and
    // "bilinear" at 20. The messages quote the opset, so a case's number and its text have to be
    // changed together.
    const Case cases[] = {
        {15, "", "Supported opset is 16-24"},
        {19, attributes("linear", "", -1), "Unexpected attribute(mode) value [ linear ], opset=19"},
        {20, attributes("bilinear", "", -1),
         "Unexpected attribute(mode) value [ bilinear ], opset=20"},
        {20, attributes("bicubic", "", -1),
         "Unexpected attribute(mode) value [ bicubic ], opset=20"},
        {16, attributes("cubic", "", -1), "Unexpected attribute(mode) value [ cubic ], opset=16"},
        {16, attributes("", "mirror", -1),
         "Unexpected attribute(padding_mode) value [ mirror ], opset=16"},
        {21, attributes("", "", 2), "Unexpected attribute(align_corners) value [ 2 ], opset=21"},
        {16, "attribute { name: \"antialias\" i: 1 type: INT }",
         "Unknown attribute 'antialias' is found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The shapes are valid for a 4-D input, which leaves the opset or the attribute as the
        // only reason to refuse.
        LayerHarness h(
            LayerOp::onnx("GridSample", c.opset, c.attributes),
            {randomTensor("x", {1, 1, 2, 2}, -1, 1), randomTensor("grid", {1, 1, 1, 2}, -1, 1)});
        expectRefused(h, c.message, -10);
    }
}

TEST(GridSampleLayer, BlobRefusals) {
    struct Case {
        Dims input;
        Dims grid;
        std::string attributes;
        std::string message;
        // The status differs by case: -10 for shapes that contradict each other, -9 for
        // combinations the layer does not support.
        int32_t status;
    };
    // Each case breaks one rule and keeps the others. The grid {1, 4, 2} has the right last
    // dimension for a 4-D input, and {1, 2, 2, 3} the right one for a 5-D input, so only their
    // rank is wrong. The 3-D input comes with a grid of matching rank and one coordinate, so the
    // input rank itself is refused.
    const Case cases[] = {
        {{2, 1, 3, 3}, {1, 2, 2, 2}, "", "expect same N in input and grid", -10},
        {{1, 1, 3, 3}, {1, 2, 2, 3}, "", "unexpected val in last dimension of grid shape", -10},
        // A grid of another rank would be read outside: refused.
        {{1, 1, 3, 3}, {1, 4, 2}, "", "unexpected rank of grid shape", -10},
        {{1, 1, 3, 3, 3}, {1, 2, 2, 3}, "", "unexpected rank of grid shape", -10},
        {{1, 1, 3}, {1, 2, 1}, "", "ND GridSample is not supported (N>5).", -9},
        {{1, 1, 2, 3, 3},
         {1, 2, 2, 2, 3},
         attributes("bicubic", "", -1),
         "3-cubic is not supported.",
         -9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LayerHarness h(LayerOp::onnx("GridSample", 16, c.attributes),
                       {randomTensor("x", c.input, -1, 1), randomTensor("grid", c.grid, -1, 1)});
        expectRefused(h, c.message, c.status);
    }
}

TEST(GridSampleAccelerator, ModuleReceivesTheLayerRecords) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    LayerHarness h(
        LayerOp::onnx("GridSample", 20, attributes("cubic", "reflection", 1)),
        {randomTensor("x", {2, 3, 5, 6}, -1, 1), randomTensor("grid", {2, 4, 7, 2}, -1, 1)});
    // One graph is run twice on purpose: the counts below show that the handle is created once and
    // then reused.
    auto graph = h.build(instance);
    LayerHarness::expectNear(reference(2, 2, true)(h.inputs), h.run(*graph), {1e-5, 1e-5});
    LayerHarness::expectNear(reference(2, 2, true)(h.inputs), h.run(*graph), {1e-5, 1e-5});
    // This has to be an ASSERT, because the next line indexes the first element and must not run
    // on an empty list.
    ASSERT_EQ(module->gridSampleCreations.size(), 1u);
    const FakeAcceleratorModule::GridSampleCall& made = module->gridSampleCreations[0];
    EXPECT_EQ(made.n, 2);
    EXPECT_EQ(made.c, 3);
    // Only the spatial axes count, so a 4-D input has rank 2. The dimension lists below likewise
    // leave out N, C and the coordinate dimension.
    EXPECT_EQ(made.spatialRank, 2);
    EXPECT_EQ(made.outputDims, (std::vector<int32_t>{4, 7}));
    EXPECT_EQ(made.inputDims, (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(made.alignCorners, 1);
    EXPECT_EQ(made.mode, 2);
    EXPECT_EQ(made.paddingMode, 2);
    // Two calls for two runs show that the module was asked to run both times. Matching values
    // alone would not prove it, since the CPU gives the same results.
    EXPECT_EQ(module->calls(FakeOp::runGridSample), 2);
}

TEST(GridSampleAccelerator, FiveDimensionalCubicIsRefusedOnEveryPath) {
    // The module is not asked about what the CPU refuses, so the refusal is the same
    // with an accelerator.
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    LayerHarness h(
        LayerOp::onnx("GridSample", 20, attributes("cubic", "", -1)),
        {randomTensor("x", {1, 1, 2, 3, 3}, -1, 1), randomTensor("grid", {1, 2, 2, 2, 3}, -1, 1)});
    // Building lies outside the expectation below, so it must succeed: the refusal comes when the
    // graph is run.
    auto graph = h.build(instance);
    nodra::test::expectNodraError([&] { h.run(*graph); }, -9, "3-cubic is not supported.");
    // Zero support queries show that the layer's own check comes before it turns to the module.
    EXPECT_EQ(module->calls(FakeOp::isGridSampleSupported), 0);
    EXPECT_EQ(module->calls(FakeOp::runGridSample), 0);
}

TEST(GridSampleAccelerator, CpuFallbacks) {
    // Thrown from inside the chosen module call. The layer has to absorb it, since the runs below
    // expect results and not an error.
    const auto lost = [] { throw nodra::util::exceptions::NodraDnnError("lost"); };
    FakeAcceleratorModule::Options refusing;
    refusing.operatorsSupported = false;
    struct Case {
        const char* what;
        FakeAcceleratorModule::Options options;
        // Used only when inject is true. The first case fills it with a placeholder, because there
        // the refusal comes from the options.
        FakeOp failing;
        bool inject;
    };
    const Case cases[] = {
        {"module refuses", refusing, FakeOp::runGridSample, false},
        {"handle creation fails", {}, FakeOp::createGridSampleHandle, true},
        {"run fails", {}, FakeOp::runGridSample, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto module = FakeAcceleratorModule::create(c.options);
        // Has to be armed before the first run, which is where the failure is expected to be met.
        if (c.inject) module->failNext(c.failing, lost);
        auto instance = makeInstanceWithAccelerator(module);
        LayerHarness h(LayerOp::onnx("GridSample", 16, attributes("bilinear", "border", 0)),
                       {randomTensor("x", {1, 2, 4, 4}, -1, 1),
                        randomTensor("grid", {1, 3, 3, 2}, -1.5, 1.5)});
        auto graph = h.build(instance);
        LayerHarness::expectNear(reference(0, 1, false)(h.inputs), h.run(*graph), {1e-5, 1e-5});
        // The second run checks that the graph still gives right results after the failure or
        // refusal in the first. Only the values are compared, not which path produced them.
        LayerHarness::expectNear(reference(0, 1, false)(h.inputs), h.run(*graph), {1e-5, 1e-5});
    }
}

}  // namespace
}  // namespace grid_sample_layer_test
