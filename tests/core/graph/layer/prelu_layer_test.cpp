// nodra:isa-test
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer_base.h"
#include "core/simd/activation_prelu.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace prelu_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::util::exceptions::NodraException;

// y = x < 0 ? slope * x : x, the slope broadcast numpy-style (right-aligned).
HarnessOutputs prelu(const std::vector<HarnessTensor>& inputs) {
    // The reference reads only these two tensors, in the order the layer takes them: x first, then
    // the slope. at() throws if a case passes fewer than two.
    const HarnessTensor& x = inputs.at(0);
    const HarnessTensor& s = inputs.at(1);
    const size_t rank = x.dims.size();
    std::vector<int64_t> sdims(rank, 1);
    // Right-aligns the slope by filling the missing leading dimensions with 1: a {9, 35} slope
    // against a rank 4 x becomes {1, 1, 9, 35}. The slope's rank must not exceed x's, or the
    // unsigned offset wraps around and the write lands outside sdims.
    for (size_t i = 0; i < s.dims.size(); ++i) sdims[rank - s.dims.size() + i] = s.dims[i];
    HarnessOutput out{x.dims, {}, x.datatype};
    std::vector<int64_t> idx(rank, 0);
    for (size_t flat = 0; flat < x.values.size(); ++flat) {
        size_t rest = flat;
        // Peels the row-major position apart from the innermost dimension outwards. The decrement
        // sits in the condition because i is unsigned and could never fall below zero.
        for (size_t i = rank; i-- > 0;) {
            idx[i] = static_cast<int64_t>(rest % static_cast<size_t>(x.dims[i]));
            rest /= static_cast<size_t>(x.dims[i]);
        }
        size_t sflat = 0;
        // Folds the position into an offset in the slope, where a dimension of 1 adds nothing and
        // so repeats its entry. For x {2, 5, 17, 33} and slope {5, 1, 1}, position (1, 3, 2, 4)
        // goes 0, 3, 3, 3 and picks slope entry 3.
        for (size_t i = 0; i < rank; ++i) sflat = sflat * sdims[i] + (sdims[i] == 1 ? 0 : idx[i]);
        const double v = x.values[flat];
        // The test is strict, so 0.0 and -0.0 are passed on unmultiplied.
        out.values.push_back(v < 0 ? v * s.values.at(sflat) : v);
    }
    return {out};
}

// Takes the tensor by value, so only the returned copy is marked and the caller's tensor keeps its
// flag.
HarnessTensor constant(HarnessTensor t) {
    t.constant = true;
    return t;
}

// Each case is checked twice: the harness compares the values with the reference, then a
// separately built graph shows which kernel was picked. Values alone could not tell, since all
// kernels must give the same numbers.
TEST(PReluLayer, EveryKernelChoiceMatchesTheReference) {
    struct Case {
        const char* what;
        HarnessTensor x;
        HarnessTensor slope;
        bool onAccelerator;
    };
    // The CPU kernel each case must choose: L leaky ReLU, P positional, G general loop.
    const char kernels[] = "LPPPPPPGP";
    // The order is tied to the letters in kernels: case i must choose kernels[i]. A case added or
    // moved here needs its letter added or moved too. The general loop is the eighth case and the
    // eighth letter.
    const Case cases[] = {
        // A constant one-element slope: the leaky-ReLU kernel.
        {"constant scalar", randomTensor("x", {2, 3, 40, 50}, -3, 3, 1),
         constant(makeTensor("slope", {1}, {0.25})), true},
        // The same slope fed at run time: the positional kernel.
        {"fed scalar", randomTensor("x", {2, 3, 40, 50}, -3, 3, 1), makeTensor("slope", {1}, {0.25}),
         true},
        {"per channel", randomTensor("x", {2, 5, 17, 33}, -3, 3, 2),
         constant(randomTensor("slope", {5, 1, 1}, -1, 1, 3)), true},
        {"per position", randomTensor("x", {3, 4, 9, 35}, -3, 3, 4),
         constant(randomTensor("slope", {9, 35}, -1, 1, 5)), true},
        {"innermost", randomTensor("x", {6, 7, 130}, -3, 3, 6), randomTensor("slope", {130}, -1, 1, 7),
         true},
        {"full shape", randomTensor("x", {2, 3, 4, 5}, -3, 3, 8),
         constant(randomTensor("slope", {2, 3, 4, 5}, -1, 1, 9)), true},
        {"rank 2", randomTensor("x", {100, 300}, -3, 3, 10), constant(randomTensor("slope", {300}, -1, 1, 11)),
         true},
        // Rank 6 with leading slope dims multiplying to neither 1 nor X's: the general
        // loop on the CPU, also with an accelerator present.
        {"rank 6 general", randomTensor("x", {2, 3, 2, 3, 4, 50}, -3, 3, 12),
         constant(randomTensor("slope", {3, 1, 1, 4, 1}, -1, 1, 13)), false},
        {"rank 5 leading product 1", randomTensor("x", {2, 3, 4, 5, 60}, -3, 3, 14),
         constant(randomTensor("slope", {1, 1, 4, 1, 60}, -1, 1, 15)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(LayerOp::onnx("PRelu", 16), {c.x, c.slope});
        HarnessOptions options;
        // One float32 product per element.
        options.tolerance = {0, 1e-7};
        // Set per case because the rank 6 general case is expected to stay on the CPU even where
        // an accelerator could take it.
        options.onAccelerator = c.onAccelerator;
        harness.check(prelu, nodra::test::withVulkan(options));

        // A fresh instance and graph, apart from those used by check, so that the layer can be
        // inspected after a run.
        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = harness.build(instance);
        harness.run(*graph);
        auto layer = std::dynamic_pointer_cast<nodra::core::ActivationLayer>(
            graph->getLayerManager().getLayer("y"));
        // A failed assertion leaves the whole test, so the cases after this one are not run.
        ASSERT_NE(layer, nullptr);
        const auto& kernel = layer->getSimdActivation();
        // 'G' is the fallback for a kernel of neither class, so it does not name a class of its
        // own.
        const char chosen =
            std::dynamic_pointer_cast<nodra::core::simd::ActivationNormal>(kernel) ? 'L'
            : std::dynamic_pointer_cast<nodra::core::simd::ActivationWithPos>(kernel) ? 'P'
                                                                                     : 'G';
        // The index comes from the address of c within the array, so the loop must bind c by
        // reference. With a copy the subtraction would be meaningless.
        EXPECT_EQ(chosen, kernels[&c - cases]);
    }
}

// The slope {2, 1, 1} gives one factor to each channel: -2 in the first channel becomes -2 * 0.5 =
// -1, and -1 in the second becomes -1 * 4 = -4.
TEST(PReluLayer, ZerosPassAndTheInputStaysIntact) {
    LayerHarness harness(LayerOp::onnx("PRelu", 9),
                         {makeTensor("x", {1, 2, 1, 3}, {0.0, -0.0, -2.0, 3.0, -1.0, 0.5}),
                          constant(makeTensor("slope", {2, 1, 1}, {0.5, 4.0}))});
    auto instance = std::make_shared<NodraInstance>(1);
    auto graph = harness.build(instance);
    const auto outputs = harness.run(*graph);
    // The comparison is exact, which works because these products have exact binary values.
    // Equality of doubles does not tell 0.0 from -0.0.
    EXPECT_EQ(outputs.at(0).values, (std::vector<double>{0.0, -0.0, -1.0, 3.0, -4.0, 0.5}));
    auto layer = graph->getLayerManager().getLayer("y");
    // An empty map means that no output is written over an input. The next check confirms it from
    // the data, by reading the input blob after the run.
    EXPECT_TRUE(layer->getInplaceBlobMap().empty());
    EXPECT_EQ(nodra::test::readBlobValues(*layer->getInputs()[0]), harness.inputs[0].values);
}

TEST(PReluLayer, Refusals) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        std::string message;
    };
    const Case cases[] = {
        {"slope of higher rank", LayerOp::onnx("PRelu", 16),
         {makeTensor("x", {2, 4}, std::vector<double>(8, 1.0)),
          makeTensor("slope", {1, 2, 4}, std::vector<double>(8, 1.0))},
         "Error:Unexpected scale shape. (scale dim=3 is larger than output dim=2)"},
        {"incompatible broadcast", LayerOp::onnx("PRelu", 16),
         {makeTensor("x", {2, 4}, std::vector<double>(8, 1.0)),
          makeTensor("slope", {3}, std::vector<double>(3, 1.0))},
         "Error:Unexpected scale shape. (incompatible broadcast : scale shape=(3)"},
        {"one input", LayerOp::onnx("PRelu", 16), {makeTensor("x", {2}, {1.0, 2.0})},
         "Error:Expected 2 input blobs, but 1 blobs specified."},
        {"attribute", LayerOp::onnx("PRelu", 16, R"(attribute { name: "alpha" f: 1 })"),
         {makeTensor("x", {2}, {1.0, 2.0}), makeTensor("slope", {1}, {1.0})},
         "Unknown attribute 'alpha' is found."},
        {"opset 5", LayerOp::onnx("PRelu", 5),
         {makeTensor("x", {2}, {1.0, 2.0}), makeTensor("slope", {1}, {1.0})},
         "Supported opset is 6-24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, c.inputs);
        auto instance = std::make_shared<NodraInstance>(1);
        // Build and run share one try block, so a case passes whichever of the two refuses it.
        try {
            auto graph = harness.build(instance);
            harness.run(*graph);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), -10);
            // Searches for a part of the text, so a case may give just the piece that matters,
            // such as the broadcast message cut off after the scale shape.
            EXPECT_NE(std::string(e.text()).find(c.message), std::string::npos) << e.text();
        }
    }
}

// A slope fed at run time: the accelerator handle is made anew on every run, with
// the current slope.
TEST(PReluLayer, FedSlopeRemakesTheAcceleratorHandle) {
    auto module = nodra::test::FakeAcceleratorModule::create();
    auto instance = nodra::test::makeInstanceWithAccelerator(module);
    LayerHarness harness(LayerOp::onnx("PRelu", 16),
                         {randomTensor("x", {2, 3, 8}, -2, 2, 1), randomTensor("slope", {3, 1}, -1, 1, 2)});
    auto graph = harness.build(instance);
    // The graph is built once and run three times, so the handle counts below come from the runs
    // of a single layer.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // Replaces the slope before the run, with a different seed each time (10, 11, 12). A
        // handle that kept an earlier slope would fail the comparison on the next line, whose
        // reference reads the same inputs.
        harness.inputs[1] = randomTensor("slope", {3, 1}, -1, 1, 10 + run);
        LayerHarness::expectNear(prelu(harness.inputs), harness.run(*graph), {0, 1e-7});
    }
    EXPECT_EQ(graph->getLayerManager().getLayer("y")->getDisplayType(), "PRelu_DNN");
    // Three runs make three handles, and just one is still alive: each remake has to release the
    // handle before it, while the last stays as long as the graph does.
    EXPECT_EQ(module->calls(nodra::test::FakeOp::createActivationHandle), 3);
    EXPECT_EQ(module->liveHandles(), 1u);
}

}  // namespace
}  // namespace prelu_layer_test
