// nodra:isa-test
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/layer_base.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace clip_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::util::exceptions::NodraException;

// min(max(x, lo), hi) over input 0.
nodra::test::Reference clipTo(double lo, double hi) {
    // The lower bound is applied first. With lo = -2 and hi = 0.5, an x of -4 gives -2, 3 gives
    // 0.5 and 0 stays as it is. Both bounds are captured by value because the returned function
    // outlives this call.
    return nodra::test::elementwise([lo, hi](double x) { return std::min(std::max(x, lo), hi); });
}

// The empty dimension list makes a rank 0 tensor, which still holds exactly one value. The
// constant flag is all that separates the "constant inputs" case below from the "inputs" case.
HarnessTensor scalar(const std::string& name, double value, bool constant = false) {
    HarnessTensor t = makeTensor(name, {}, {value});
    t.constant = constant;
    return t;
}

// Every row clips the same x and differs only in where the bounds come from. Its lo and hi state
// the range that must win, and only the reference sees them.
TEST(ClipLayer, BoundsFromAttributesInputsAndDefaults) {
    // lowest() is the most negative float. min() would be the smallest positive normal one, and as
    // a default lower bound it would turn every negative x into a tiny positive number.
    const double lowest = std::numeric_limits<float>::lowest();
    const double highest = std::numeric_limits<float>::max();
    const auto x = randomTensor("x", {4, 2500}, -5, 5, 3);
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> bounds;
        double lo, hi;
        // The Vulkan module reads both bounds from its own memories: bounds fed as
        // graph inputs live on the host, and the CPU layer runs the node.
        bool onVulkan = true;
    };
    // Bounds are matched by position: the first entry becomes input 1 (min) and the second input 2
    // (max). To give a max alone, a row therefore needs the unnamed, valueless tensor in the min
    // place; without it the 4 would be taken as the min.
    const Case cases[] = {
        {"no bounds pass everything", LayerOp::onnx("Clip", 13), {}, lowest, highest},
        {"attributes",
         LayerOp::onnx("Clip", 6,
                       R"(attribute { name: "min" f: -1 } attribute { name: "max" f: 2 })"),
         {},
         -1,
         2},
        {"inputs",
         LayerOp::onnx("Clip", 13),
         {scalar("lo", -2), scalar("hi", 0.5)},
         -2,
         0.5,
         false},
        {"constant inputs",
         LayerOp::onnx("Clip", 13),
         {scalar("lo", -0.25, true), scalar("hi", 3, true)},
         -0.25,
         3},
        {"min only", LayerOp::onnx("Clip", 13), {scalar("lo", 1)}, 1, highest, false},
        // An omitted min keeps the attribute; max comes from input 2.
        {"omitted min input keeps the attribute",
         LayerOp::onnx("Clip", 13, R"(attribute { name: "min" f: -0.5 })"),
         {makeTensor("", {}, {}), scalar("hi", 4)},
         -0.5,
         4,
         false},
        {"input wins over attribute",
         LayerOp::onnx("Clip", 13,
                       R"(attribute { name: "min" f: -0.5 } attribute { name: "max" f: 0.5 })"),
         {scalar("lo", -3), scalar("hi", 3)},
         -3,
         3,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The data tensor goes in first, so the bounds land at inputs 1 and 2 and the reference
        // finds x at input 0.
        std::vector<HarnessTensor> inputs{x};
        inputs.insert(inputs.end(), c.bounds.begin(), c.bounds.end());
        LayerHarness harness(c.op, inputs);
        // The options are made anew for each row, so a row's onVulkan = false does not carry over
        // to the next.
        HarnessOptions options;
        // Exact on the FP16 record too: the bounds are half-precision values.
        options.tolerance = {0, 0};
        options.halfTolerance = {0, 0};
        options.onVulkan = c.onVulkan;
        harness.check(clipTo(c.lo, c.hi), nodra::test::withVulkan(options));
    }
}

// Bounds fed as graph inputs and changed between runs are read on every run, on the
// CPU and on the accelerator.
TEST(ClipLayer, ChangedBoundInputsAreHonoured) {
    // Variants 0 and 1 use plain instances built with 1 and 4; variant 2 adds the fake
    // accelerator. module stays null in the first two, and the check after the runs depends on
    // that.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        std::shared_ptr<FakeAcceleratorModule> module;
        std::shared_ptr<NodraInstance> instance;
        if (variant == 2) {
            module = FakeAcceleratorModule::create();
            instance = makeInstanceWithAccelerator(module);
        } else {
            instance = std::make_shared<NodraInstance>(variant == 0 ? 1 : 4);
        }
        LayerHarness harness(LayerOp::onnx("Clip", 13),
                             {randomTensor("x", {3, 9000}, -5, 5, 8), scalar("lo", -1),
                              scalar("hi", 1)});
        // The graph is built once, before the bounds change. Building it again for each pair would
        // hide a layer that reads its bounds only while being set up.
        auto graph = harness.build(instance);
        // The first pair equals the bounds the harness was made with, and the later pairs move
        // both ends. A stale range would show: x = 0 stays 0 within -1..1 but must become 2 within
        // 2..4.
        for (auto [lo, hi] : {std::pair{-1.0, 1.0}, std::pair{-3.0, 0.5}, std::pair{2.0, 4.0}}) {
            SCOPED_TRACE(lo);
            // Only the stored input values change here; the graph and its layer stay the same. The
            // reference takes the new bounds as arguments instead, so it does not depend on how
            // the graph reads them.
            harness.inputs[1].values = {lo};
            harness.inputs[2].values = {hi};
            LayerHarness::expectNear(clipTo(lo, hi)(harness.inputs), harness.run(*graph), {0, 0});
        }
        if (module) {
            EXPECT_EQ(graph->getLayerManager().getLayer("y")->getDisplayType(), "Clip_DNN");
            // One handle, updated with the new bounds on every later run.
            EXPECT_EQ(module->calls(FakeOp::createActivationHandle), 1);
            // Three pairs give three runs, and all three must reach the module. A run that fell
            // back to the CPU would still produce right values but leave this count short.
            EXPECT_EQ(module->calls(FakeOp::runActivation), 3);
        }
    }
}

// A message is matched as a part of the error text, so each row lists just the piece that
// identifies its refusal.
TEST(ClipLayer, Refusals) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        std::string message;
    };
    const Case cases[] = {
        {"attribute max below min",
         LayerOp::onnx("Clip", 6, R"(attribute { name: "min" f: 1 } attribute { name: "max" f: 0 })"),
         {makeTensor("x", {2}, {0, 1})},
         "Error:The min parameter must be less or equal than the max parameter."},
        {"four inputs", LayerOp::onnx("Clip", 13),
         {makeTensor("x", {2}, {0, 1}), scalar("a", 0), scalar("b", 1), scalar("c", 2)},
         "Error:Expected 1-3 input blobs, but 4 blobs specified."},
        {"unknown attribute", LayerOp::onnx("Clip", 13, R"(attribute { name: "lo" f: 1 })"),
         {makeTensor("x", {2}, {0, 1})}, "Unknown attribute 'lo' is found."},
        {"opset 5", LayerOp::onnx("Clip", 5), {makeTensor("x", {2}, {0, 1})},
         "Supported opset is 6-24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, c.inputs);
        auto instance = std::make_shared<NodraInstance>(1);
        // Building and running share one try block, so a refusal counts at either stage.
        // ADD_FAILURE records the failure without leaving the test, and the remaining rows still
        // run.
        try {
            auto graph = harness.build(instance);
            harness.run(*graph);
            ADD_FAILURE() << "accepted";
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), -10);
            // The layer's own failures name it with its display type.
            EXPECT_NE(std::string(e.text()).find(c.message), std::string::npos) << e.text();
        }
    }
}

// Integer data: computed in float32 (the bounds too) on the CPU, also with an
// accelerator present.
TEST(ClipLayer, IntegerData) {
    LayerHarness harness(LayerOp::onnx("Clip", 13),
                         {randomTensor("x", {50}, -100, 100, 2, 6), scalar("lo", -20),
                          scalar("hi", 30)});
    // scalar() takes no datatype, so the bounds get theirs here, on the harness's own copies and
    // before check() uses them. They must carry the same code as x.
    harness.inputs[1].datatype = 6;
    harness.inputs[2].datatype = 6;
    HarnessOptions options;
    options.tolerance = {0, 0};
    options.onAccelerator = false;
    harness.check(clipTo(-20, 30), options);
}

}  // namespace
}  // namespace clip_layer_test
