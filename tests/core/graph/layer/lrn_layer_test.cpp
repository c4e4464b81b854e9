// nodra:isa-test
// nodra:any-level LrnLayer
// LRN through the graph builder against a double-precision reference on one and
// several threads (the accelerator path must stay on the CPU): windows of 1 to 5
// channels, odd and even, clipped at both channel edges; the ONNX and Caffe
// defaults (Caffe's bias is always 1); rank 2 and 3 inputs; and the refusals.
#include "core/graph/layer/lrn_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace lrn_layer_test {
namespace {

using nodra::test::expectRefused;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::randomTensor;

// Filled by position throughout, so the member order counts: {5, 0.0001, 0.75, 1.0} means size 5,
// alpha 1e-4, beta 0.75 and bias 1.
struct LrnParams {
    int size;
    double alpha, beta, bias;
};

// Channel c sums the squares of channels c - (size - 1) / 2 to c + size / 2 (clipped).
nodra::test::Reference lrnReference(LrnParams p) {
    // p is captured by value because the returned function outlives this call.
    return [p](const std::vector<HarnessTensor>& inputs) {
        const HarnessTensor& x = inputs[0];
        const int64_t n = x.dims[0], c = x.dims[1];
        // A rank 2 input skips the loop and keeps spatial at 1, so {3, 9} is read as nine channels
        // with one position each.
        int64_t spatial = 1;
        for (size_t a = 2; a < x.dims.size(); ++a) spatial *= x.dims[a];
        HarnessOutput y{x.dims, x.values, 1};
        for (int64_t b = 0; b < n; ++b) {
            for (int64_t ch = 0; ch < c; ++ch) {
                // With size 4 and 8 channels, channel 0 reaches from max(0, -1) = 0 to min(7, 2) =
                // 2, and channel 7 from 6 to min(7, 9) = 7.
                const int64_t low = std::max<int64_t>(0, ch - (p.size - 1) / 2);
                const int64_t high = std::min<int64_t>(c - 1, ch + p.size / 2);
                for (int64_t s = 0; s < spatial; ++s) {
                    double sum = 0;
                    for (int64_t k = low; k <= high; ++k) {
                        // Neighbouring channels lie spatial values apart: for dims {2, 8, 3, 5},
                        // batch 1, channel 2, position 3 is at (8 + 2) * 15 + 3 = 153.
                        const double v = x.values[static_cast<size_t>((b * c + k) * spatial + s)];
                        sum += v * v;
                    }
                    const auto at = static_cast<size_t>((b * c + ch) * spatial + s);
                    // alpha is divided by the full size even where the window is clipped. With
                    // size 3, alpha 2, beta 0.5, bias 2 and all inputs 1, an inner channel gives
                    // (2 + 2 / 3 * 3)^-0.5 = 0.5, while an edge channel sums two squares and gives
                    // about 0.548.
                    y.values[at] =
                        x.values[at] * std::pow(p.bias + p.alpha / p.size * sum, -p.beta);
                }
            }
        }
        return HarnessOutputs{y};
    };
}

// std::to_string writes six decimals, so 1e-4 becomes 0.000100. A value that needs more digits
// would reach the node rounded while the reference keeps all of it.
std::string onnxAttributes(const LrnParams& p) {
    return "attribute { name: \"size\" i: " + std::to_string(p.size) +
           " type: INT } attribute { name: \"alpha\" f: " + std::to_string(p.alpha) +
           " type: FLOAT } attribute { name: \"beta\" f: " + std::to_string(p.beta) +
           " type: FLOAT } attribute { name: \"bias\" f: " + std::to_string(p.bias) +
           " type: FLOAT }";
}

HarnessOptions cpuOnly() {
    HarnessOptions options;
    options.onAccelerator = false;
    options.tolerance = {2e-6, 2e-5};
    return options;
}

// Every window size from 1 to 5 over 8 channels: channel 0 and 7 clip the window,
// even sizes reach one channel further up than down.
TEST(LrnLayer, WindowSizesAtTheChannelEdges) {
    for (int size = 1; size <= 5; ++size) {
        SCOPED_TRACE("size " + std::to_string(size));
        // For size 1 and x = 3 the base of the power is 1.5 + 0.9 * 9 = 9.6 against a bias of 1.5,
        // so a wrong window moves the result far beyond the tolerance.
        const LrnParams p{size, 0.9, 0.8, 1.5};
        // Values up to 3 so that the squares carry the result.
        LayerHarness onnx(LayerOp::onnx("LRN", 13, onnxAttributes(p)),
                          {randomTensor("x", {2, 8, 3, 5}, -3, 3, size)});
        onnx.check(lrnReference(p), cpuOnly());
        LayerHarness caffe(LayerOp::caffe("LRN", "lrn_param { local_size: " + std::to_string(size) +
                                                     " alpha: 0.9 beta: 0.8 }"),
                           {randomTensor("x", {2, 8, 3, 5}, -3, 3, size)});
        // The Caffe text carries no bias, hence 1.0 here instead of p's 1.5. The other three
        // values must be kept equal to those in the text.
        caffe.check(lrnReference({size, 0.9, 0.8, 1.0}), cpuOnly());
    }
}

TEST(LrnLayer, DefaultsAndRanks) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<int64_t> dims;
        // What the reference computes with. The default cases name no parameters in op, so there
        // these literals are what pins the layer's defaults.
        LrnParams params;
    };
    const std::vector<Case> cases = {
        {"onnx defaults", LayerOp::onnx("LRN", 1), {1, 7, 4, 4}, {5, 0.0001, 0.75, 1.0}},
        // The default alpha is 1e-4: values of a few hundred make it count.
        {"onnx defaults, large values",
         LayerOp::onnx("LRN", 24),
         {1, 6, 3},
         {5, 0.0001, 0.75, 1.0}},
        {"caffe defaults", LayerOp::caffe("LRN"), {1, 7, 4, 4}, {5, 1.0, 0.75, 1.0}},
        {"caffe empty param", LayerOp::caffe("LRN", "lrn_param { }"), {2, 3}, {5, 1.0, 0.75, 1.0}},
        {"rank 2",
         LayerOp::onnx("LRN", 13, onnxAttributes({3, 2, 0.5, 2})),
         {3, 9},
         {3, 2, 0.5, 2}},
        {"large plane over threads",
         LayerOp::onnx("LRN", 13, onnxAttributes({5, 1e-3, 0.75, 2})),
         {1, 16, 32, 40},
         {5, 1e-3, 0.75, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The range hangs on the label, so renaming that case would drop it back to 3. At 300 the
        // term alpha / size * sum can reach 0.0001 / 5 * 5 * 90000 = 9; at 3 it stays below 0.001
        // and a wrong alpha would hardly show.
        const double range =
            std::string(c.what).find("large values") != std::string::npos ? 300 : 3;
        LayerHarness harness(c.op, {randomTensor("x", c.dims, -range, range, 7)});
        harness.check(lrnReference(c.params), cpuOnly());
    }
}

TEST(LrnLayer, Refusals) {
    struct Case {
        const char* what;
        // The list initialisation below copies each Case into the vector, so the harness has to be
        // copyable.
        LayerHarness harness;
        std::string message;
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"size 0",
         LayerHarness(LayerOp::onnx("LRN", 13, onnxAttributes({0, 1, 0.75, 1})),
                      {randomTensor("x", {1, 3, 2, 2}, -1, 1)}),
         "size must be at least 1, but is 0.", -10},
        {"negative caffe size",
         LayerHarness(LayerOp::caffe("LRN", "lrn_param { local_size: -2 }"),
                      {randomTensor("x", {1, 3, 2, 2}, -1, 1)}),
         "size must be at least 1, but is -2.", -10},
        {"int64 input",
         LayerHarness(LayerOp::onnx("LRN", 13), {randomTensor("x", {1, 3, 2, 2}, -5, 5, 1, 7)}),
         "Expected is float32|float64|float16|bfloat16, but actual is int64 .", -10},
        {"opset 25", LayerHarness(LayerOp::onnx("LRN", 25), {randomTensor("x", {1, 3}, -1, 1)}),
         "Supported opset is 1-24", -10},
        {"unknown attribute",
         LayerHarness(LayerOp::onnx("LRN", 13, "attribute { name: \"radius\" i: 2 type: INT }"),
                      {randomTensor("x", {1, 3}, -1, 1)}),
         "Unknown attribute 'radius' is found.", -10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(c.harness, c.message, c.status);
    }
}

// Caffe's parameter block takes only the across-channel keys.
TEST(LrnLayer, CaffeRefusesOtherKeys) {
    // One key per harness, so that the refusal of one cannot hide that another is accepted.
    for (const char* key : {"norm_region: WITHIN_CHANNEL", "engine: CAFFE", "k: 2"}) {
        SCOPED_TRACE(key);
        LayerHarness harness(LayerOp::caffe("LRN", std::string("lrn_param { ") + key + " }"),
                             {randomTensor("x", {1, 3, 2, 2}, -1, 1)});
        auto instance = std::make_shared<nodra::NodraInstance>(1);
        // Only the build stands inside the check: an exception from creating the harness or the
        // instance fails the test instead of passing for a refusal.
        EXPECT_ANY_THROW(harness.build(instance));
    }
}

}  // namespace
}  // namespace lrn_layer_test
