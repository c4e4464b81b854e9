/*
 * Runs the ONNX Multinomial operator through the layer harness on the CPU and checks what it
 * draws. The tests describe a one-node model with text attributes and a logits tensor, and
 * runOnCpu builds it into a fresh graph and returns its first output once per run. Random draws
 * can't be compared with fixed numbers, so the checks use class frequencies, rows whose result is
 * certain, or equality between two seeded graphs. Models that must not build go to expectRefused
 * instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace multinomial_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::test::expectRefused;
using nodra::test::HarnessOutput;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

std::string intAttribute(const std::string& name, int64_t value) {
    return "attribute { name: \"" + name + "\" type: INT i: " + std::to_string(value) + " }";
}

std::string floatAttribute(const std::string& name, double value) {
    // std::to_string writes a double with six decimals, so 9.7 becomes "9.700000" and anything
    // finer is lost.
    return "attribute { name: \"" + name + "\" type: FLOAT f: " + std::to_string(value) + " }";
}

// The outputs of `runs` predictions on one network built on a one-thread CPU instance.
std::vector<HarnessOutput> runOnCpu(const LayerHarness& harness, int runs = 1) {
    // Each call makes its own instance and graph, while the runs within a call share them.
    // SeedsAndRuns depends on this: a new call restarts a seeded sequence, a second run continues
    // it.
    auto instance = std::make_shared<NodraInstance>(1);
    auto graph = harness.build(instance);
    std::vector<HarnessOutput> outputs;
    for (int r = 0; r < runs; ++r) outputs.push_back(harness.run(*graph).at(0));
    return outputs;
}

TEST(MultinomialLayer, ClassFrequenciesFollowTheLogProbabilities) {
    // Two rows of unnormalised log-probabilities, 100000 samples each.
    const std::vector<std::vector<double>> rows = {{0.0, 1.0, -1.0, 0.5, 2.0},
                                                   {3.0, 3.0, 3.0, 3.0, -20.0}};
    std::vector<double> logits;
    for (const auto& row : rows) logits.insert(logits.end(), row.begin(), row.end());
    const int64_t samples = 100000;
    LayerHarness harness(
        LayerOp::onnx("Multinomial", 7,
                      intAttribute("sample_size", samples) + floatAttribute("seed", 17)),
        {makeTensor("x", {2, 5}, logits)});
    const HarnessOutput out = runOnCpu(harness).at(0);
    ASSERT_EQ(out.dims, (std::vector<int64_t>{2, samples}));
    // No dtype attribute is given, so this is the ONNX default, int32.
    EXPECT_EQ(out.datatype, 6);
    for (size_t b = 0; b < rows.size(); ++b) {
        SCOPED_TRACE(b);
        double sum = 0.0;
        for (double v : rows[b]) sum += std::exp(v);
        std::vector<int64_t> counts(5, 0);
        for (int64_t s = 0; s < samples; ++s) {
            const double k = out.values[b * static_cast<size_t>(samples) + static_cast<size_t>(s)];
            // The check must come before the count, because k becomes an index into five counters.
            // ASSERT leaves the test on a bad value, and NaN fails it too.
            ASSERT_TRUE(k == 0 || k == 1 || k == 2 || k == 3 || k == 4) << k;
            ++counts[static_cast<size_t>(k)];
        }
        for (size_t k = 0; k < 5; ++k) {
            const double p = std::exp(rows[b][k]) / sum;
            const double n = static_cast<double>(samples);
            // The tolerance is four standard deviations of a sampled frequency. For p = 0.25 that
            // is 4 * sqrt(0.1875 / 100000), about 0.0055. The -20 class has p near 2.6e-11 and a
            // bound near 6.4e-8, so a single draw of it, a frequency of 1e-5, already fails.
            EXPECT_NEAR(static_cast<double>(counts[k]) / n, p,
                        4.0 * std::sqrt(p * (1.0 - p) / n) + 1e-12)
                << "class " << k;
        }
    }
}

TEST(MultinomialLayer, EdgeRows) {
    struct Case {
        const char* what;
        std::vector<int64_t> dims;
        std::vector<double> logits;
        int64_t sampleSize;
        std::vector<int64_t> outputDims;
        std::vector<double> expected;  // empty: not checked value by value
    };
    const std::vector<Case> cases = {
        {"sample size 0", {3, 2}, {0, 1, 2, 3, 4, 5}, 0, {3, 0}, {}},
        {"one class", {2, 1}, {-4, 7}, 6, {2, 6}, std::vector<double>(12, 0.0)},
        {"one class far above the others", {1, 3}, {-50, 60, -50}, 5, {1, 5}, {1, 1, 1, 1, 1}},
        // exp(100) overflows float32: the row's probabilities are NaN, every draw 0.
        {"overflowing row", {1, 3}, {1, 100, 2}, 4, {1, 4}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(
            LayerOp::onnx("Multinomial", 22,
                          intAttribute("sample_size", c.sampleSize) + floatAttribute("seed", 2)),
            {makeTensor("x", c.dims, c.logits)});
        const HarnessOutput out = runOnCpu(harness).at(0);
        EXPECT_EQ(out.dims, c.outputDims);
        // Sample size 0 has no values to compare, so that case rests on the {3, 0} shape.
        if (!c.expected.empty()) {
            EXPECT_EQ(out.values, c.expected);
        }
    }
}

TEST(MultinomialLayer, SeedsAndRuns) {
    const auto model = [](const std::string& attributes) {
        return LayerHarness(
            LayerOp::onnx("Multinomial", 15,
                          intAttribute("sample_size", 40) + intAttribute("dtype", 7) + attributes),
            {randomTensor("x", {3, 6}, -1, 1, 4)});
    };
    const LayerHarness seeded = model(floatAttribute("seed", 9.7));
    // Both runs use one graph, so first[1] holds the samples that follow first[0] in the sequence.
    const std::vector<HarnessOutput> first = runOnCpu(seeded, 2);
    const std::vector<HarnessOutput> again = runOnCpu(seeded, 2);
    EXPECT_EQ(first[0].datatype, 7);
    // A seeded network repeats its sequence; each prediction draws new samples.
    EXPECT_EQ(first[0].values, again[0].values);
    EXPECT_EQ(first[1].values, again[1].values);
    // A run gives 3 * 40 = 120 draws over six classes, so two independent runs matching by chance
    // is practically impossible.
    EXPECT_NE(first[0].values, first[1].values);
    // 9.7 seeds like 9.
    EXPECT_EQ(runOnCpu(model(floatAttribute("seed", 9)))[0].values, first[0].values);
    // Without a seed every network draws its own samples.
    const LayerHarness unseeded = model("");
    // The two calls build two graphs from the same description, so equal values would mean a
    // shared fixed seed.
    EXPECT_NE(runOnCpu(unseeded)[0].values, runOnCpu(unseeded)[0].values);
}

TEST(MultinomialLayer, Refusals) {
    struct Case {
        const char* what;
        LayerHarness harness;
        std::string message;
        int32_t status;
    };
    const auto x = randomTensor("x", {2, 3}, -1, 1);
    // Each case departs from an accepted model in one respect, so the expected text points to that
    // check. Opset 6 sits just below the supported range.
    const std::vector<Case> cases = {
        {"negative sample size",
         LayerHarness(LayerOp::onnx("Multinomial", 7, intAttribute("sample_size", -1)), {x}),
         "needs non-negative sample size", -10},
        {"rank 3",
         LayerHarness(LayerOp::onnx("Multinomial", 7), {randomTensor("x", {1, 2, 3}, -1, 1)}),
         "input dimension must be 2", -10},
        {"dtype bool", LayerHarness(LayerOp::onnx("Multinomial", 7, intAttribute("dtype", 9)), {x}),
         "Unsupported dtype 9 (bool).", -10},
        {"opset 6", LayerHarness(LayerOp::onnx("Multinomial", 6), {x}), "Supported opset is 7-24",
         -10},
        {"unknown attribute",
         LayerHarness(LayerOp::onnx("Multinomial", 7, intAttribute("samples", 2)), {x}),
         "Unknown attribute 'samples' is found.", -10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(c.harness, c.message, c.status);
    }
}

}  // namespace
}  // namespace multinomial_layer_test
