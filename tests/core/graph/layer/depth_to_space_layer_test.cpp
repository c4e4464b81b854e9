// nodra:isa-test
// nodra:any-level DepthToSpaceChecks
// DepthToSpace (both channel orders), SpaceToDepth and the Caffe Reshape pixel
// shuffler against index arithmetic in double precision on every path of the layer
// harness (one and several threads, the fake accelerator), their refusals, and the
// records the accelerator module receives.
#include "core/graph/layer/depth_to_space_layer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "core/graph/layer/space_to_depth_layer.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"

namespace depth_to_space_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::DepthToSpaceLayer;
using nodra::core::SpaceToDepthLayer;
using nodra::test::expectNodraError;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::NodeTree;
using nodra::test::randomTensor;
using Dims = std::vector<int64_t>;

// Input channel of X that output element (c, h * b + i, w * b + j) of DepthToSpace
// takes, with C' output channels.
int64_t sourceChannel(bool dcr, int64_t b, int64_t outChannels, int64_t c, int64_t i, int64_t j) {
    // In DCR order the position inside the block is the high part of the channel index and c the
    // low part; CRD turns this round. With b = 2, C' = 2, c = 1, i = 1, j = 0, DCR reads channel
    // (1 * 2 + 0) * 2 + 1 = 5 and CRD reads 1 * 4 + 2 + 0 = 6. With one output channel both
    // formulas give i * b + j, so a test needs C' of 2 or more to tell them apart.
    return dcr ? (i * b + j) * outChannels + c : c * b * b + i * b + j;
}

// Y[n, c, h * b + i, w * b + j] = X[n, sourceChannel(..), h, w].
nodra::test::Reference depthToSpaceReference(bool dcr, int64_t b) {
    // dcr and b are captured by value because the returned function runs after this call has
    // ended.
    return [dcr, b](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in[0];
        const int64_t n = x.dims[0], channels = x.dims[1], h = x.dims[2], w = x.dims[3];
        // The division assumes a channel count that is a multiple of b * b: 18 channels with b = 3
        // give 2.
        const int64_t cq = channels / (b * b);
        // Elements only move, so the output has as many values as the input.
        std::vector<double> y(x.values.size());
        for (int64_t k = 0; k < n; ++k)
            for (int64_t c = 0; c < cq; ++c)
                for (int64_t yy = 0; yy < h * b; ++yy)
                    for (int64_t xx = 0; xx < w * b; ++xx) {
                        // An output position splits into an input position (yy / b) and an offset
                        // inside the block (yy % b): with b = 2, row 3 is offset 1 of input row 1.
                        const int64_t source = sourceChannel(dcr, b, cq, c, yy % b, xx % b);
                        // Both tensors are flat and row-major. For a DCR input of {1, 8, 2, 3}
                        // with b = 2, output element (0, 1, 3, 4) lies at (1 * 4 + 3) * 6 + 4 =
                        // 46. It has offsets i = 1, j = 0 and so source channel 5, which makes the
                        // input index (5 * 2 + 1) * 3 + 2 = 35.
                        y[((k * cq + c) * h * b + yy) * w * b + xx] =
                            x.values[((k * channels + source) * h + yy / b) * w + xx / b];
                    }
        return HarnessOutputs{{{n, cq, h * b, w * b}, y, x.datatype}};
    };
}

// SpaceToDepth as the inverse of the DCR order: the element DepthToSpace (DCR) would
// move from input channel k to (c, h * b + i, w * b + j) moves back.
nodra::test::Reference spaceToDepthReference(int64_t b) {
    return [b](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in[0];
        // h and w are the sizes of the output here, the reverse of depthToSpaceReference. The
        // divisions assume that both spatial sizes are multiples of b.
        const int64_t n = x.dims[0], c = x.dims[1], h = x.dims[2] / b, w = x.dims[3] / b;
        const int64_t deep = c * b * b;
        std::vector<double> y(x.values.size());
        for (int64_t k = 0; k < n; ++k)
            for (int64_t cc = 0; cc < c; ++cc)
                for (int64_t i = 0; i < b; ++i)
                    for (int64_t j = 0; j < b; ++j)
                        for (int64_t yy = 0; yy < h; ++yy)
                            for (int64_t xx = 0; xx < w; ++xx) {
                                // The input channel count c takes the place of C', since the input
                                // here has the shape that DepthToSpace would produce. With b = 2,
                                // c = 3, cc = 1, i = 0, j = 1 the output channel is 1 * 3 + 1 = 4.
                                const int64_t channel = sourceChannel(true, b, c, cc, i, j);
                                y[((k * deep + channel) * h + yy) * w + xx] =
                                    x.values[((k * c + cc) * h * b + yy * b + i) * w * b + xx * b +
                                             j];
                            }
        return HarnessOutputs{{{n, deep, h, w}, y, x.datatype}};
    };
}

// Renders one node attribute in protobuf text form. The result carries no separator, so callers
// that join several attributes add the space themselves.
std::string intAttribute(const char* name, int64_t value) {
    return std::string("attribute { name: \"") + name + "\" type: INT i: " + std::to_string(value) +
           " }";
}

// The mode goes between the quotes unescaped and unchecked, which lets the refusal cases pass
// modes that the layer does not know.
std::string modeAttribute(const std::string& mode) {
    return "attribute { name: \"mode\" type: STRING s: \"" + mode + "\" }";
}

// Zero tolerance is right for these layers because they move elements without arithmetic; a value
// that differs at all was read from the wrong place or converted on the way.
HarnessOptions exact() {
    HarnessOptions options;
    options.tolerance = {0.0, 0.0};
    return options;
}

// 2 * b * b input channels leave two output channels, the smallest count at which DCR and CRD give
// different results. The 3 x 5 plane is not square, so an exchange of height and width shows up
// too.
TEST(DepthToSpaceLayer, BothOrdersMatchIndexArithmetic) {
    for (const bool dcr : {true, false}) {
        for (const int64_t b : {2, 3, 4}) {
            for (const int64_t n : {1, 3}) {
                SCOPED_TRACE(std::string(dcr ? "DCR" : "CRD") + " b " + std::to_string(b) + " n " +
                             std::to_string(n));
                LayerHarness harness(LayerOp::onnx("DepthToSpace", 13,
                                                   intAttribute("blocksize", b) + " " +
                                                       modeAttribute(dcr ? "DCR" : "CRD")),
                                     {randomTensor("x", {n, 2 * b * b, 3, 5}, -100.0, 100.0,
                                                   static_cast<uint32_t>(b * 10 + n))});
                harness.check(depthToSpaceReference(dcr, b), exact());
            }
        }
    }
}

// Without a mode attribute the order is DCR; opset 1 has no mode at all.
TEST(DepthToSpaceLayer, DefaultOrderIsDcr) {
    // Eight channels with blocksize 2 leave two output channels, so a layer that defaulted to CRD
    // would fail here.
    LayerHarness harness(LayerOp::onnx("DepthToSpace", 1, intAttribute("blocksize", 2)),
                         {randomTensor("x", {1, 8, 2, 3}, -1.0, 1.0)});
    harness.check(depthToSpaceReference(true, 2), exact());
}

TEST(DepthToSpaceLayer, EmptyBatchGivesEmptyOutput) {
    // A batch of 0 holds no elements, yet the other output dimensions still have to be worked out:
    // 8 / 4 = 2 channels, 2 * 2 = 4 rows and 3 * 2 = 6 columns.
    LayerHarness harness(LayerOp::onnx("DepthToSpace", 13, intAttribute("blocksize", 2)),
                         {randomTensor("x", {0, 8, 2, 3}, 0.0, 1.0)});
    HarnessOptions options = exact();
    // The path list is narrowed to the two CPU paths, so the accelerator is left out of this case.
    options.paths = {HarnessPath::CpuOneThread, HarnessPath::CpuThreads};
    harness.check(
        [](const std::vector<HarnessTensor>&) {
            return HarnessOutputs{{{0, 2, 4, 6}, {}, 1}};
        },
        options);
}

// Sizes of 2 * b by 3 * b are divisible by the blocksize in both directions and give a 2 x 3
// output plane for each b.
TEST(SpaceToDepthLayer, IsTheInverseOfDcr) {
    for (const int64_t b : {2, 3, 4}) {
        for (const int64_t n : {1, 3}) {
            SCOPED_TRACE("b " + std::to_string(b) + " n " + std::to_string(n));
            LayerHarness harness(LayerOp::onnx("SpaceToDepth", 13, intAttribute("blocksize", b)),
                                 {randomTensor("x", {n, 3, 2 * b, 3 * b}, -100.0, 100.0,
                                               static_cast<uint32_t>(b + n))});
            harness.check(spaceToDepthReference(b), exact());
        }
    }
    // A worked example: output channel 5 = (1 * 2 + 0) * 2 + 1 holds input channel 1
    // at the odd rows and even columns.
    std::vector<double> values(48);
    // Each value equals its own flat index, so a mismatch shows directly which input element was
    // read.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
    LayerHarness example(LayerOp::onnx("SpaceToDepth", 13, intAttribute("blocksize", 2)),
                         {makeTensor("x", {1, 2, 4, 6}, values)});
    // The example is built and run by hand instead of through check, because the test looks at
    // single output values.
    auto instance = std::make_shared<NodraInstance>(1);
    auto graph = example.build(instance);
    const HarnessOutputs out = example.run(*graph);
    // The shape is asserted first because the loop below computes flat indices from it; a wrong
    // shape would make them point at other elements or past the end.
    ASSERT_EQ(out[0].dims, (Dims{1, 8, 2, 3}));
    // 24 = 4 * 6 is where input channel 1 begins. For h = 1, w = 2 the output index is (5 * 2 + 1)
    // * 3 + 2 = 35 and the input index 24 + 3 * 6 + 4 = 46, the same pair of places that
    // DepthToSpace in DCR order connects the other way.
    for (int64_t h = 0; h < 2; ++h)
        for (int64_t w = 0; w < 3; ++w)
            EXPECT_EQ(out[0].values[(5 * 2 + h) * 3 + w], values[(24 + (2 * h + 1) * 6) + 2 * w]);
}

// Twelve channels with factor 2 give three output channels, enough to separate CRD from DCR.
// Besides the values, the test checks that the Reshape parameter yields a DepthToSpaceLayer with
// the matching settings.
TEST(DepthToSpaceLayer, CaffePixelShufflerIsCrd) {
    for (const int64_t n : {1, 3}) {
        LayerHarness harness(LayerOp::caffe("Reshape", "reshape_param { pixelshuffler: 2 }"),
                             {randomTensor("data", {n, 12, 3, 4}, -10.0, 10.0)}, {"out"});
        harness.check(depthToSpaceReference(false, 2), exact());
        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = harness.build(instance);
        // The Caffe layer is registered under the name "layer", while the ONNX layers in this file
        // are looked up by their output name "y".
        auto shuffler = std::dynamic_pointer_cast<DepthToSpaceLayer>(
            graph->getLayerManager().layersByName().at("layer"));
        // The cast gives null for a layer of another class, so the assertion has to come before
        // the accessors are used.
        ASSERT_TRUE(shuffler);
        EXPECT_FALSE(shuffler->isDcr());
        EXPECT_EQ(shuffler->getBlocksize(), 2);
        EXPECT_EQ(shuffler->getOnnxFlag(), 0);
    }
}

// The builders are constructed straight from node trees, without a graph, to check what they
// parse. The attributes here carry no type field and still have to be read.
TEST(DepthToSpaceBuilders, ModesAndDispatch) {
    NodeTree dcr(R"(input: "x" output: "y" attribute { name: "blocksize" i: 3 }
        attribute { name: "mode" s: "DCR" })");
    DepthToSpaceLayer::OnnxBuilder dcrBuilder(*dcr, 11);
    EXPECT_EQ(dcrBuilder.blocksize, 3);
    EXPECT_EQ(dcrBuilder.dcr, 1);
    // This node has no blocksize and the constructor is still expected to succeed; the refusal of
    // a missing blocksize is tested through a graph build.
    NodeTree crd(R"(input: "x" output: "y" attribute { name: "mode" s: "CRD" })");
    EXPECT_EQ(DepthToSpaceLayer::OnnxBuilder(*crd, 11).dcr, 0);
    // The dispatcher returns a base pointer, so the cast is what shows that the operator name led
    // to the right builder.
    EXPECT_TRUE(std::dynamic_pointer_cast<DepthToSpaceLayer::OnnxBuilder>(
        nodra::core::createOnnxLayerBuilder(*dcr, "DepthToSpace", 13)));
    NodeTree s2d(R"(input: "x" output: "y" attribute { name: "blocksize" i: 2 })");
    EXPECT_TRUE(std::dynamic_pointer_cast<SpaceToDepthLayer::OnnxBuilder>(
        nodra::core::createOnnxLayerBuilder(*s2d, "SpaceToDepth", 13)));
}

// ---- refusals

struct Refusal {
    const char* what;
    LayerOp op;
    Dims input;
    int32_t status;
    std::string message;
};

// The harness is made outside the checked function, so that an error in preparing the inputs is
// not taken for the refusal. Build and run are both inside it, since a case may be refused at
// either stage.
void expectRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // Input and output names have to fit the format of the operator: data and out for Caffe, x
        // and y for ONNX.
        const std::string name = c.op.isCaffe ? "data" : "x";
        LayerHarness harness(c.op, {randomTensor(name, c.input, -1.0, 1.0)},
                             {c.op.isCaffe ? "out" : "y"});
        expectNodraError(
            [&] {
                // A new instance and graph for each case keep one refusal from influencing the
                // next.
                auto instance = std::make_shared<NodraInstance>(1);
                auto graph = harness.build(instance);
                harness.run(*graph);
            },
            c.status, c.message);
    }
}

TEST(DepthToSpaceChecks, Refusals) {
    // The text in more is appended directly after the blocksize attribute, so callers start it
    // with a space.
    const auto d2s = [](int64_t b, const std::string& more = "") {
        return LayerOp::onnx("DepthToSpace", 13, intAttribute("blocksize", b) + more);
    };
    const auto shuffler = [](int64_t r) {
        return LayerOp::caffe("Reshape",
                              "reshape_param { pixelshuffler: " + std::to_string(r) + " }");
    };
    // Sizes are picked to isolate single checks. Zero channels is a multiple of 4 and so needs a
    // check of its own. The shuffler input {2, 6, 2, 2} has 2 * 6 = 12 planes, which 4 divides,
    // although 6 channels are not divisible by 4; a test on the total size would let it through.
    // The 2-D input ends in the axis error with status -128, not in the rank message that the 3-D
    // and 5-D inputs get.
    expectRefusals({
        {"blocksize 1", d2s(1), {1, 8, 2, 2}, -10, "blocksize must be greater than 1."},
        {"no blocksize",
         LayerOp::onnx("DepthToSpace", 13),
         {1, 8, 2, 2},
         -10,
         "blocksize must be greater than 1."},
        {"negative blocksize", d2s(-2), {1, 8, 2, 2}, -10, "blocksize must be greater than 1."},
        {"3-D input", d2s(2), {8, 2, 2}, -10, "Inputs other than 4D are not supported."},
        {"5-D input", d2s(2), {1, 1, 8, 2, 2}, -10, "Inputs other than 4D are not supported."},
        {"2-D input", d2s(2), {8, 2}, -128, "Axis is out of range."},
        {"fewer channels than a block", d2s(2), {1, 3, 2, 2}, -10, "DepthToSpace CH Size Invalid."},
        {"channels not a multiple of b*b",
         d2s(2),
         {3, 6, 2, 2},
         -10,
         "DepthToSpace CH Size Invalid."},
        {"no channels", d2s(2), {1, 0, 2, 2}, -10, "DepthToSpace CH Size Invalid."},
        {"unknown mode",
         d2s(2, " " + modeAttribute("xyz")),
         {1, 8, 2, 2},
         -10,
         "Unknown mode 'xyz' is found. Expected DCR or CRD."},
        {"lower-case mode",
         d2s(2, " " + modeAttribute("crd")),
         {1, 8, 2, 2},
         -10,
         "Unknown mode 'crd' is found. Expected DCR or CRD."},
        {"unknown attribute",
         d2s(2, " " + intAttribute("axis", 1)),
         {1, 8, 2, 2},
         -10,
         "Unknown attribute 'axis' is found."},
        {"opset 25",
         LayerOp::onnx("DepthToSpace", 25, intAttribute("blocksize", 2)),
         {1, 8, 2, 2},
         -10,
         "Supported opset is 1-24"},
        {"shuffler factor -1",
         shuffler(-1),
         {1, 8, 2, 2},
         -10,
         "Pixel shuffler R must be greater than 1."},
        {"shuffler channels", shuffler(2), {2, 6, 2, 2}, -10, "PixelShuffler CH Size Invalid."},
        {"shuffler few channels", shuffler(3), {1, 8, 2, 2}, -10, "PixelShuffler CH Size Invalid."},
    });
}

TEST(SpaceToDepthChecks, Refusals) {
    const auto s2d = [](int64_t b) {
        return LayerOp::onnx("SpaceToDepth", 13, intAttribute("blocksize", b));
    };
    // Height and width are made indivisible one at a time, so each message is reached separately.
    // The node with the mode attribute has no blocksize either, and the expected text names the
    // attribute: unknown attributes are reported ahead of a missing blocksize.
    expectRefusals({
        {"blocksize 1", s2d(1), {1, 3, 4, 4}, -10, "Blocksize must be greater than 1."},
        {"no blocksize",
         LayerOp::onnx("SpaceToDepth", 13),
         {1, 3, 4, 4},
         -10,
         "Blocksize must be greater than 1."},
        {"height", s2d(2), {1, 3, 5, 4}, -10, "Input height must be multiple of blocksize."},
        {"width", s2d(2), {1, 3, 4, 5}, -10, "Input width must be multiple of blocksize."},
        {"3-D input", s2d(2), {3, 4, 4}, -10, "Input shape must be 4 dims."},
        {"unknown attribute",
         LayerOp::onnx("SpaceToDepth", 13, modeAttribute("DCR")),
         {1, 3, 4, 4},
         -10,
         "Unknown attribute 'mode' is found."},
    });
}

// ---- accelerator

struct AcceleratorRun {
    // The graph is built in the body because it needs both the finished harness and the instance.
    explicit AcceleratorRun(LayerOp op, Dims input, FakeAcceleratorModule::Options options = {})
        : module(FakeAcceleratorModule::create(options)),
          instance(makeInstanceWithAccelerator(module)),
          harness(std::move(op), {randomTensor("x", input, -5.0, 5.0)}) {
        graph = harness.build(instance);
    }
    // Finds the layer under test by its output name; at throws if the graph has no layer called
    // "y".
    std::shared_ptr<nodra::core::LayerBase> layer() const {
        return graph->getLayerManager().layersByName().at("y");
    }
    // Declaration order matters: the instance is initialised from the module, so the module has to
    // come first. Destruction runs backwards, which releases the graph before the harness, the
    // instance and this handle on the module.
    std::shared_ptr<FakeAcceleratorModule> module;
    std::shared_ptr<NodraInstance> instance;
    LayerHarness harness;
    std::unique_ptr<nodra::core::Graph> graph;
};

TEST(DepthToSpaceAccelerator, ModuleReceivesTheLayerRecords) {
    AcceleratorRun crd(LayerOp::onnx("DepthToSpace", 13,
                                     intAttribute("blocksize", 3) + " " + modeAttribute("CRD")),
                       {2, 18, 4, 5});
    const HarnessOutputs first = crd.harness.run(*crd.graph);
    // The second run shows what is reused: the checks below expect a single handle creation, but
    // two updates and two executions.
    crd.harness.run(*crd.graph);
    EXPECT_TRUE(crd.layer()->isDnnEnabled()) << crd.layer()->getLogText();
    HarnessOutputs expected = depthToSpaceReference(false, 3)(crd.harness.inputs);
    LayerHarness::expectNear(expected, first, {0.0, 0.0});
    // back() on an empty vector is undefined, so the test stops here if the module was not
    // queried.
    ASSERT_FALSE(crd.module->depthSpaceQueries.empty());
    const auto& query = crd.module->depthSpaceQueries.back();
    EXPECT_FALSE(query.spaceToDepth);
    EXPECT_EQ(query.blocksize, 3);
    EXPECT_EQ(query.dcr, 0);
    // x, y and z are width, height and channels: 5 * 3 = 15, 4 * 3 = 12 and 18 / 9 = 2.
    EXPECT_EQ(query.output.x, 15);
    EXPECT_EQ(query.output.y, 12);
    EXPECT_EQ(query.output.z, 2);
    EXPECT_EQ(query.input.z, 18);
    ASSERT_EQ(crd.module->depthSpaceCreations.size(), 1u);
    EXPECT_EQ(crd.module->depthSpaceCreations[0].dcr, 0);
    EXPECT_EQ(crd.module->calls(FakeOp::updateDepthToSpaceHandle), 2);
    EXPECT_EQ(crd.module->calls(FakeOp::runDepthToSpace), 2);

    // Each AcceleratorRun has its own fake module, so the records and counts start empty. No mode
    // is given here, and the module has to receive the DCR default as 1.
    AcceleratorRun dcr(LayerOp::onnx("DepthToSpace", 13, intAttribute("blocksize", 2)),
                       {1, 8, 3, 3});
    dcr.harness.run(*dcr.graph);
    ASSERT_EQ(dcr.module->depthSpaceCreations.size(), 1u);
    EXPECT_EQ(dcr.module->depthSpaceCreations[0].dcr, 1);
    EXPECT_EQ(dcr.module->depthSpaceCreations[0].blocksize, 2);

    AcceleratorRun s2d(LayerOp::onnx("SpaceToDepth", 13, intAttribute("blocksize", 2)),
                       {1, 3, 4, 6});
    s2d.harness.run(*s2d.graph);
    EXPECT_TRUE(s2d.layer()->isDnnEnabled()) << s2d.layer()->getLogText();
    ASSERT_EQ(s2d.module->depthSpaceCreations.size(), 1u);
    EXPECT_TRUE(s2d.module->depthSpaceCreations[0].spaceToDepth);
    // 3 channels * 2 * 2 = 12.
    EXPECT_EQ(s2d.module->depthSpaceCreations[0].output.z, 12);
}

TEST(DepthToSpaceAccelerator, FallsBackToTheCpu) {
    // A module that declines runs the layer on the CPU.
    FakeAcceleratorModule::Options declines;
    declines.operatorsSupported = false;
    // This harness just supplies the operator; the input that is run and compared belongs to
    // off.harness.
    LayerHarness harness(LayerOp::onnx("DepthToSpace", 13, intAttribute("blocksize", 2)),
                         {randomTensor("x", {2, 8, 3, 3}, -5.0, 5.0)});
    AcceleratorRun off(harness.op, {2, 8, 3, 3}, declines);
    LayerHarness::expectNear(depthToSpaceReference(true, 2)(off.harness.inputs),
                             off.harness.run(*off.graph), {0.0, 0.0});
    // The result alone cannot show where it was computed, so the flag and the absence of a created
    // handle confirm the CPU path.
    EXPECT_FALSE(off.layer()->isDnnEnabled());
    EXPECT_EQ(off.module->calls(FakeOp::createDepthToSpaceHandle), 0);

    // A half-precision device keeps integer inputs on the CPU without asking.
    FakeAcceleratorModule::Options fp16;
    fp16.fp16 = true;
    auto module = FakeAcceleratorModule::create(fp16);
    auto instance = makeInstanceWithAccelerator(module);
    std::vector<double> values(32);
    // The values reach 31000, and several of them do not exist in half precision: around 17000 its
    // step is 16, and 17000 / 16 is not whole. A detour through fp16 would therefore fail the
    // exact comparison below.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 1000.0;
    LayerHarness ints(LayerOp::onnx("DepthToSpace", 13, intAttribute("blocksize", 2)),
                      {makeTensor("x", {1, 8, 2, 2}, values, 7)});
    auto graph = ints.build(instance);
    const HarnessOutputs out = ints.run(*graph);
    // Not even the support query may be made, which separates this case from a module that is
    // asked and declines.
    EXPECT_EQ(module->calls(FakeOp::isDepthToSpaceSupported), 0);
    // The computed output holds float32 values of the int64 blob.
    HarnessOutputs expected = depthToSpaceReference(true, 2)(ints.inputs);
    // The reference copies the input type, so the actual type is taken over here and the
    // comparison is about the values.
    expected[0].datatype = out[0].datatype;
    LayerHarness::expectNear(expected, out, {0.0, 0.0});
}

}  // namespace
}  // namespace depth_to_space_layer_test
