/*
 * Checks the random ONNX ops (RandomNormal, RandomUniform, their Like forms and Bernoulli) by
 * building one-node models from attribute text and judging what their graphs output. The helpers
 * write the attributes, a harness turns them into a graph on a CPU instance or on a fake
 * accelerator module, and runs of that graph are compared with theory, with a reference engine or
 * with each other. The seed tests depend on where the engine state lives: it goes on from run to
 * run within one graph and starts again with a newly built one. The accelerator tests read the
 * calls recorded by the fake module after the runs, so the order of runs and checks matters there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/layer/random_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace random_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::test::expectRefused;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOutput;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::util::exceptions::NodraDnnError;

// Used as a Bernoulli probability. Comparisons such as p > 0 and p >= 1 are false for it, which
// decides the branch it takes in the rate check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Yields one attribute in protobuf text format. Pieces can be joined with no separator because
// each one ends with a closing brace.
std::string intAttribute(const std::string& name, int64_t value) {
    return "attribute { name: \"" + name + "\" type: INT i: " + std::to_string(value) + " }";
}

// std::to_string writes six decimals, so 0.5 becomes "0.500000" and 1e10 is written out in full. A
// magnitude below 0.0000005 would be written as zero.
std::string floatAttribute(const std::string& name, double value) {
    return "attribute { name: \"" + name + "\" type: FLOAT f: " + std::to_string(value) + " }";
}

// An empty list gives an INTS attribute without elements, which is not the same model as one with
// no "shape" at all.
std::string shapeAttribute(const std::vector<int64_t>& dims) {
    std::string text = "attribute { name: \"shape\" type: INTS";
    for (int64_t d : dims) text += " ints: " + std::to_string(d);
    return text + " }";
}

// Builds the harness's model on a fresh CPU instance of that many threads and runs it
// `runs` times; the output of every run.
std::vector<HarnessOutput> runOnCpu(const LayerHarness& harness, int runs = 1,
                                    uint32_t threads = 1) {
    // A fresh instance and graph per call restart a seeded sequence, so two calls with the same
    // harness can be compared run by run.
    auto instance = std::make_shared<NodraInstance>(threads);
    auto graph = harness.build(instance);
    std::vector<HarnessOutput> outputs;
    // The runs share one graph, so a later run continues the random sequence instead of repeating
    // it. at(0) takes the first output and throws if there is none.
    for (int r = 0; r < runs; ++r) outputs.push_back(harness.run(*graph).at(0));
    return outputs;
}

struct Moments {
    double mean = 0.0;
    double variance = 0.0;
};

// Two passes: the mean first, then the average squared distance from it. It divides by n, not n -
// 1, so {1, 3} gives mean 2 and variance 1. An empty list would divide zero by zero and give NaN,
// so callers check the size first or pass a known count.
Moments momentsOf(const std::vector<double>& values) {
    Moments m;
    for (double v : values) m.mean += v;
    m.mean /= static_cast<double>(values.size());
    for (double v : values) m.variance += (v - m.mean) * (v - m.mean);
    m.variance /= static_cast<double>(values.size());
    return m;
}

// ---- statistics on 10^6 draws, fixed seeds

TEST(RandomLayerStatistics, UniformMeanVarianceAndRange) {
    // Must equal the element count of the shape below, 1000 x 1000, because the tolerances are
    // derived from it.
    constexpr double n = 1e6;
    const double low = -2.0, high = 3.0, width = high - low;
    LayerHarness harness(
        LayerOp::onnx("RandomUniform", 22,
                      shapeAttribute({1000, 1000}) + floatAttribute("low", low) +
                          floatAttribute("high", high) + floatAttribute("seed", 11)),
        {});
    const HarnessOutput out = runOnCpu(harness).at(0);
    ASSERT_EQ(out.values.size(), 1000000u);
    // Type 1 is float32 in ONNX numbering, the result when "dtype" is not given.
    EXPECT_EQ(out.datatype, 1);
    const Moments m = momentsOf(out.values);
    // For a width of 5 this is 25 / 12, about 2.083.
    const double variance = width * width / 12.0;
    // Fourth central moment of the uniform distribution: width^4 / 80.
    const double varianceError = std::sqrt((std::pow(width, 4) / 80.0 - variance * variance) / n);
    // Four standard errors of the mean: sqrt(2.083 / 10^6) is about 0.00144, so the mean may be
    // about 0.0058 away from 0.5. The fixed seed keeps the outcome the same each time.
    EXPECT_NEAR(m.mean, (low + high) / 2.0, 4.0 * std::sqrt(variance / n));
    // With width 5 the fourth moment is 7.8125 and the squared variance about 4.34, which gives a
    // standard error near 0.00186 and a tolerance near 0.0075.
    EXPECT_NEAR(m.variance, variance, 4.0 * varianceError);
    EXPECT_GE(*std::min_element(out.values.begin(), out.values.end()), low);
    // The upper bound is inclusive because a 32-bit engine output close to 2^32 rounds up to 2^32
    // as float32, which makes the scaled fraction exactly 1.
    EXPECT_LE(*std::max_element(out.values.begin(), out.values.end()), high);
}

TEST(RandomLayerStatistics, NormalMeanAndScale) {
    constexpr double n = 1e6;
    const double mean = 1.5, scale = 2.0;
    LayerHarness harness(
        LayerOp::onnx("RandomNormal", 1,
                      shapeAttribute({1000000}) + floatAttribute("mean", mean) +
                          floatAttribute("scale", scale) + floatAttribute("seed", 12)),
        {});
    const HarnessOutput out = runOnCpu(harness).at(0);
    ASSERT_EQ(out.values.size(), 1000000u);
    const Moments m = momentsOf(out.values);
    // With scale 2 and 10^6 draws this allows 4 * 2 / 1000 = 0.008 around 1.5.
    EXPECT_NEAR(m.mean, mean, 4.0 * scale / std::sqrt(n));
    // The variance estimate of a normal sample has standard error sigma^2 sqrt(2 / n).
    EXPECT_NEAR(m.variance, scale * scale, 4.0 * scale * scale * std::sqrt(2.0 / n));
    // Symmetry: as many values above the mean as below.
    const auto above =
        std::count_if(out.values.begin(), out.values.end(), [&](double v) { return v > mean; });
    // The share above the mean is a coin-flip rate with standard error 0.5 / 1000, so it must lie
    // within 0.002 of one half. This catches a skewed sample that still has the right mean and
    // variance.
    EXPECT_NEAR(static_cast<double>(above) / n, 0.5, 4.0 * 0.5 / std::sqrt(n));
}

TEST(RandomLayerStatistics, BernoulliRateFollowsProbability) {
    // One row per probability, 125000 draws each (10^6 in all).
    const std::vector<double> probabilities = {-0.5, 0.0, 0.1, 0.5, 0.9, 1.0, 1.5, kNaN};
    // Signed 64-bit because it is also a tensor dimension. The leading dimension 8 of the input
    // must match the number of probabilities.
    const int64_t perRow = 125000;
    std::vector<double> values;
    // Appends each probability 125000 times in a row, so in row-major order row r of the input
    // holds probabilities[r] throughout.
    for (double p : probabilities) values.insert(values.end(), static_cast<size_t>(perRow), p);
    LayerHarness harness(LayerOp::onnx("Bernoulli", 15, floatAttribute("seed", 13)),
                         {makeTensor("x", {8, perRow}, values)});
    const HarnessOutput out = runOnCpu(harness).at(0);
    ASSERT_EQ(out.values.size(), values.size());
    for (size_t row = 0; row < probabilities.size(); ++row) {
        const double p = probabilities[row];
        SCOPED_TRACE(::testing::Message() << "p " << p);
        int64_t ones = 0;
        for (int64_t i = 0; i < perRow; ++i) {
            const double v = out.values[row * static_cast<size_t>(perRow) + static_cast<size_t>(i)];
            // An ASSERT leaves the test at the first bad value, which avoids up to a million
            // failure messages.
            ASSERT_TRUE(v == 0.0 || v == 1.0) << v;
            ones += v == 1.0 ? 1 : 0;
        }
        // Written as a negated comparison so that NaN lands here. With p <= 0 it would fall
        // through to the rate branch and be compared against a NaN tolerance.
        if (!(p > 0.0)) {
            EXPECT_EQ(ones, 0);  // p <= 0 and NaN: always 0
        } else if (p >= 1.0) {
            EXPECT_EQ(ones, perRow);  // always 1
        } else {
            const double rate = static_cast<double>(ones) / static_cast<double>(perRow);
            // Four standard errors of a rate: for p = 0.5 that is 4 * sqrt(0.25 / 125000), about
            // 0.0057, and for p = 0.1 about 0.0034.
            EXPECT_NEAR(rate, p, 4.0 * std::sqrt(p * (1.0 - p) / static_cast<double>(perRow)));
        }
    }
}

// ---- seeds

TEST(RandomLayerSeed, UniformDrawsAreTheEngineOutputsOfTheConvertedSeed) {
    // "seed" is truncated toward zero and saturated to int32 (NaN would be 0), then
    // seeds the engine as uint32; a uniform value is float32(x) / 2^32 per output x.
    struct Case {
        double seed;
        uint32_t engineSeed;
    };
    // 3.9 truncates to 3. -1.5 truncates to -1, which is 2^32 - 1 as uint32. 1e10 saturates at the
    // int32 maximum 2147483647, and -1e10 at the minimum, whose uint32 form is 2147483648.
    const std::vector<Case> cases = {
        {3.9, 3u}, {-1.5, 4294967295u}, {0.0, 0u}, {1e10, 2147483647u}, {-1e10, 2147483648u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed);
        LayerHarness harness(LayerOp::onnx("RandomUniform", 22,
                                           shapeAttribute({2, 5}) + floatAttribute("seed", c.seed)),
                             {});
        const HarnessOutput out = runOnCpu(harness).at(0);
        // The C++ standard fixes the output sequence of mt19937 for a given seed, so the expected
        // numbers do not depend on the standard library in use.
        std::mt19937 engine(c.engineSeed);
        ASSERT_EQ(out.values.size(), 10u);
        for (double v : out.values) {
            // The comparison is exact. Converting the engine output to float32 is the one rounding
            // step, since dividing by a power of two changes just the exponent. The layer has to
            // round at the same point, and the default range 0 to 1 adds no further scaling.
            EXPECT_EQ(v, static_cast<double>(static_cast<float>(engine()) / 4294967296.0f));
        }
    }
}

TEST(RandomLayerSeed, SeededModelRepeatsAcrossNetworksAndAdvancesAcrossRuns) {
    // Every op type: with a seed, two networks built from one model give the same
    // numbers, whatever their thread counts; two predictions on one network give
    // different numbers.
    const HarnessTensor x = randomTensor("x", {3, 7}, 0.2, 0.8, 5);
    // The inputs lie between 0.2 and 0.8, so as Bernoulli probabilities they leave both outcomes
    // open; probabilities of 0 or 1 would make the two runs equal.
    const std::vector<LayerHarness> harnesses = {
        LayerHarness(
            LayerOp::onnx("RandomNormal", 22, shapeAttribute({3, 7}) + floatAttribute("seed", 21)),
            {}),
        LayerHarness(
            LayerOp::onnx("RandomUniform", 22, shapeAttribute({3, 7}) + floatAttribute("seed", 22)),
            {}),
        LayerHarness(LayerOp::onnx("RandomNormalLike", 22, floatAttribute("seed", 23)), {x}),
        LayerHarness(LayerOp::onnx("RandomUniformLike", 22, floatAttribute("seed", 24)), {x}),
        LayerHarness(LayerOp::onnx("Bernoulli", 22, floatAttribute("seed", 25)), {x}),
    };
    for (const LayerHarness& harness : harnesses) {
        SCOPED_TRACE(harness.op.type);
        const std::vector<HarnessOutput> first = runOnCpu(harness, 2);
        // Four threads against one above: equal results show that the numbers do not depend on how
        // work is split.
        const std::vector<HarnessOutput> second = runOnCpu(harness, 2, 4);
        EXPECT_EQ(first[0].values, second[0].values);
        EXPECT_EQ(first[1].values, second[1].values);
        // Guards the two equalities above: a layer that restarted its engine at each run would
        // pass them and fail here.
        EXPECT_NE(first[0].values, first[1].values);
    }
}

TEST(RandomLayerSeed, WithoutSeedNetworksDiffer) {
    LayerHarness harness(LayerOp::onnx("RandomUniform", 22, shapeAttribute({64})), {});
    // Both calls build their own graph. With 64 values each, an accidental match is practically
    // impossible.
    EXPECT_NE(runOnCpu(harness)[0].values, runOnCpu(harness)[0].values);
}

TEST(RandomLayerSeed, NormalPairCacheStartsEmptyOnEveryRun) {
    // Three values use two pairs and drop the last pair's second value, so each run of
    // the three-value network starts where the four-value network's run starts.
    const std::string seed = floatAttribute("seed", 31);
    LayerHarness odd(LayerOp::onnx("RandomNormal", 22, shapeAttribute({3}) + seed), {});
    LayerHarness even(LayerOp::onnx("RandomNormal", 22, shapeAttribute({4}) + seed), {});
    const std::vector<HarnessOutput> three = runOnCpu(odd, 2);
    // Four values use up exactly two pairs, so both networks have consumed the same amount of
    // engine output when their second run starts.
    const std::vector<HarnessOutput> four = runOnCpu(even, 2);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // If a spare value survived the first run, the second run of the three-value network would
        // begin with it and its values would be shifted by one against the other network.
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(three[run].values[i], four[run].values[i]);
    }
    // Shows that dropping the spare value does not rewind the engine: the second run still yields
    // new numbers.
    EXPECT_NE(three[0].values, three[1].values);
}

TEST(RandomLayerSeed, NeverConstantFolded) {
    // Constant inputs everywhere: a layer that were folded would give its first values
    // again.
    const HarnessTensor constant = [] {
        HarnessTensor t = randomTensor("x", {4, 8}, 0.3, 0.7, 9);
        // Marks the input as constant, which makes the node's whole input known when the graph is
        // built.
        t.constant = true;
        return t;
    }();
    // The last entry has no input at all, so nothing at run time feeds it; it still has to draw
    // again at each run.
    const std::vector<LayerHarness> harnesses = {
        LayerHarness(LayerOp::onnx("RandomUniformLike", 22, floatAttribute("seed", 3)), {constant}),
        LayerHarness(LayerOp::onnx("Bernoulli", 22, floatAttribute("seed", 3)), {constant}),
        LayerHarness(LayerOp::onnx("RandomNormal", 22, shapeAttribute({4, 8})), {}),
    };
    for (const LayerHarness& harness : harnesses) {
        SCOPED_TRACE(harness.op.type);
        const std::vector<HarnessOutput> runs = runOnCpu(harness, 3);
        // Neighbouring runs are compared, so values frozen after the first or after the second run
        // are both noticed.
        EXPECT_NE(runs[0].values, runs[1].values);
        EXPECT_NE(runs[1].values, runs[2].values);
    }
}

// ---- shapes, element types, refusals

TEST(RandomLayerOutputs, ShapesAndElementTypes) {
    struct Case {
        const char* what;
        LayerHarness harness;
        std::vector<int64_t> dims;
        // ONNX element type numbers: 1 float32, 6 int32, 7 int64, 10 float16, 11 float64.
        int32_t datatype;
    };
    // The last argument is the element type: float16 here and float64 below. Neither is the
    // float32 default, so a Like op or Bernoulli that ignored its input's type would be noticed.
    const HarnessTensor half = randomTensor("x", {2, 3}, 0.0, 1.0, 1, 10);
    const HarnessTensor wide = randomTensor("x", {4, 1, 2}, 0.0, 1.0, 1, 11);
    const std::vector<Case> cases = {
        {"normal, float32 by default",
         LayerHarness(LayerOp::onnx("RandomNormal", 1, shapeAttribute({2, 3, 4})), {}),
         {2, 3, 4},
         1},
        {"uniform as float64",
         LayerHarness(
             LayerOp::onnx("RandomUniform", 22, shapeAttribute({5}) + intAttribute("dtype", 11)),
             {}),
         {5},
         11},
        {"uniform with a zero size",
         LayerHarness(LayerOp::onnx("RandomUniform", 22, shapeAttribute({3, 0})), {}),
         {3, 0},
         1},
        {"normal without shape: a scalar",
         LayerHarness(LayerOp::onnx("RandomNormal", 22), {}),
         {},
         1},
        {"like takes the input's type",
         LayerHarness(LayerOp::onnx("RandomNormalLike", 22), {half}),
         {2, 3},
         10},
        {"like with dtype",
         LayerHarness(LayerOp::onnx("RandomUniformLike", 22, intAttribute("dtype", 7)), {half}),
         {2, 3},
         7},
        {"bernoulli takes the input's type",
         LayerHarness(LayerOp::onnx("Bernoulli", 15), {wide}),
         {4, 1, 2},
         11},
        {"bernoulli with dtype",
         LayerHarness(LayerOp::onnx("Bernoulli", 15, intAttribute("dtype", 6)), {wide}),
         {4, 1, 2},
         6},
        {"like of an empty input",
         LayerHarness(LayerOp::onnx("RandomUniformLike", 22), {makeTensor("x", {2, 0}, {})}),
         {2, 0},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HarnessOutput out = runOnCpu(c.harness).at(0);
        // An empty list stands for a scalar, while {3, 0} is a tensor of rank 2 without elements;
        // both have to come back with their exact rank.
        EXPECT_EQ(out.dims, c.dims);
        EXPECT_EQ(out.datatype, c.datatype);
    }
}

TEST(RandomLayerOutputs, IntegerUniformDrawsTruncateTowardZero) {
    // float32 values in [-3, 4) written into int32: integers in [-2, 3], never -3 or 4.
    LayerHarness harness(LayerOp::onnx("RandomUniform", 22,
                                       shapeAttribute({4000}) + intAttribute("dtype", 6) +
                                           floatAttribute("low", -3) + floatAttribute("high", 4) +
                                           floatAttribute("seed", 8)),
                         {});
    const HarnessOutput out = runOnCpu(harness).at(0);
    EXPECT_EQ(out.datatype, 6);
    // A draw of -2.7 becomes -2 and 3.9 becomes 3. Rounding down would turn -2.7 into -3 and break
    // the lower bound, so the range tells truncation from floor.
    for (double v : out.values) {
        ASSERT_EQ(v, std::trunc(v));
        ASSERT_GE(v, -2.0);
        ASSERT_LE(v, 3.0);
    }
}

TEST(RandomLayerBuilder, Refusals) {
    struct Case {
        const char* what;
        LayerHarness harness;
        // The text the refusal is expected to carry; the status next to it is compared as well, so
        // two refusals with similar wording stay distinct.
        std::string message;
        int32_t status;
    };
    const HarnessTensor x = randomTensor("x", {2, 2}, 0, 1);
    // These cases pin the limits: opset 25 is one past the supported range, 4294967296 is 2^32 and
    // does not fit 32 bits, and a "dtype" of 0 that is written out is refused instead of being
    // treated as absent.
    const std::vector<Case> cases = {
        {"opset 25", LayerHarness(LayerOp::onnx("RandomNormal", 25, shapeAttribute({2})), {}),
         "Supported opset is 1-24", -10},
        {"uniform bound on a normal",
         LayerHarness(LayerOp::onnx("RandomNormal", 22, floatAttribute("high", 2)), {}),
         "Unknown attribute 'high' is found.", -10},
        {"normal parameter on a uniform like",
         LayerHarness(LayerOp::onnx("RandomUniformLike", 22, floatAttribute("mean", 2)), {x}),
         "Unknown attribute 'mean' is found.", -10},
        {"dtype uint8",
         LayerHarness(LayerOp::onnx("RandomUniform", 22, intAttribute("dtype", 2)), {}),
         "Unsupported dtype 2 (uint8).", -10},
        {"dtype 0 given",
         LayerHarness(LayerOp::onnx("RandomNormal", 22, intAttribute("dtype", 0)), {}),
         "Unsupported dtype 0", -10},
        {"bernoulli dtype bool",
         LayerHarness(LayerOp::onnx("Bernoulli", 15, intAttribute("dtype", 9)), {x}),
         "Unsupported dtype 9 (bool).", -10},
        {"like of a uint8 input",
         LayerHarness(LayerOp::onnx("RandomNormalLike", 22), {randomTensor("x", {2}, 0, 5, 1, 2)}),
         "Unsupported output datatype uint8.", -10},
        {"like without input",
         LayerHarness(LayerOp::onnx("RandomUniformLike", 22, intAttribute("dtype", 1)), {}),
         "Expected 1 input and 1 output blobs, but 0 input and 1 output blobs specified.", -10},
        // Without "dtype" the output type is the missing input's.
        {"like without input or dtype", LayerHarness(LayerOp::onnx("RandomUniformLike", 22), {}),
         "Blob lock failed/out of index.", -7},
        {"negative shape size",
         LayerHarness(LayerOp::onnx("RandomUniform", 22, shapeAttribute({2, -1})), {}),
         "Attribute 'shape' has a dimension out of range", -4},
        {"shape beyond 32 bits",
         LayerHarness(LayerOp::onnx("RandomUniform", 22, shapeAttribute({1, 4294967296})), {}),
         "Attribute 'shape' has a dimension out of range", -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(c.harness, c.message, c.status);
    }
}

// "mean" and "shape" mean nothing to Bernoulli, yet the model builds, unlike the Random ops above,
// which refuse unknown attributes. The output has the input's three elements, not the nine named
// by "shape".
TEST(RandomLayerBuilder, BernoulliPassesOverOtherAttributes) {
    LayerHarness harness(
        LayerOp::onnx("Bernoulli", 15,
                      floatAttribute("mean", 2) + shapeAttribute({9}) + floatAttribute("seed", 1)),
        {makeTensor("x", {3}, {1, 0, 1})});
    // Probabilities of exactly 0 and 1 leave nothing to chance, so the values can be compared
    // without knowing the engine.
    EXPECT_EQ(runOnCpu(harness)[0].values, (std::vector<double>{1, 0, 1}));
}

// ---- accelerator

// A harness on a fake module: the layer, its module and its graph.
struct OnModule {
    explicit OnModule(const LayerHarness& harness, FakeAcceleratorModule::Options options = {})
        : module(FakeAcceleratorModule::create(options)),
          instance(makeInstanceWithAccelerator(module)),
          graph(harness.build(instance)) {}
    // Reads the layer that produces "y". The name ends in "_DNN" once the layer works through the
    // module, so tests ask for it after a run.
    std::string displayType() { return graph->getLayerManager().getLayer("y")->getDisplayType(); }

    // Declaration order is initialisation order: the instance is made from the module and the
    // graph from the instance. Destruction goes the other way, graph first.
    std::shared_ptr<FakeAcceleratorModule> module;
    std::shared_ptr<NodraInstance> instance;
    std::unique_ptr<nodra::core::Graph> graph;
};

TEST(RandomLayerAccelerator, HandlesReceiveParametersAndSeed) {
    struct Case {
        const char* what;
        LayerHarness harness;
        // The code the module receives: 0 for the uniform ops and 1 for the normal ones.
        int32_t distribution;
        float first, second;  // low and high, or mean and scale
    };
    const std::string shape = shapeAttribute({2, 3, 5});
    // The fraction shows that the module gets the converted seed: 77.5 arrives as 77.
    const std::string seed = floatAttribute("seed", 77.5);
    const std::vector<Case> cases = {
        {"uniform",
         LayerHarness(
             LayerOp::onnx("RandomUniform", 22,
                           shape + floatAttribute("low", -1) + floatAttribute("high", 2) + seed),
             {}),
         0, -1.0f, 2.0f},
        {"normal",
         LayerHarness(
             LayerOp::onnx("RandomNormal", 22,
                           shape + floatAttribute("mean", 4) + floatAttribute("scale", 0.5) + seed),
             {}),
         1, 4.0f, 0.5f},
        {"uniform like",
         LayerHarness(LayerOp::onnx("RandomUniformLike", 22, seed),
                      {randomTensor("x", {2, 3, 5}, -1, 1)}),
         0, 0.0f, 1.0f},
        {"normal like",
         LayerHarness(LayerOp::onnx("RandomNormalLike", 22, seed),
                      {randomTensor("x", {2, 3, 5}, -1, 1)}),
         1, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnModule on(c.harness);
        const HarnessOutput first = c.harness.run(*on.graph).at(0);
        const HarnessOutput second = c.harness.run(*on.graph).at(0);
        EXPECT_EQ(on.displayType(), c.harness.op.type + "_DNN");
        ASSERT_FALSE(on.module->randomQueries.empty());
        for (const nodra::test::FakeRandomCall& query : on.module->randomQueries) {
            EXPECT_EQ(query.distribution, c.distribution);
            // 2 * 3 * 5 elements.
            EXPECT_EQ(query.output.dims.count, 30);
        }
        // One handle for both runs, made with the attributes and the converted seed.
        ASSERT_EQ(on.module->randomCreations.size(), 1u);
        EXPECT_EQ(on.module->randomCreations[0].distribution, c.distribution);
        EXPECT_EQ(on.module->randomCreations[0].first, c.first);
        EXPECT_EQ(on.module->randomCreations[0].second, c.second);
        EXPECT_EQ(on.module->randomCreations[0].seed, 77);
        EXPECT_EQ(on.module->calls(FakeOp::runRandom), 2);
        EXPECT_EQ(first.dims, (std::vector<int64_t>{2, 3, 5}));
        EXPECT_NE(first.values, second.values);
        // A handle made later starts past the numbers generated so far.
        on.module->options().updateAccepts = false;
        c.harness.run(*on.graph);
        ASSERT_EQ(on.module->randomCreations.size(), 2u);
        // Two runs of 30 numbers came before, so the new handle is seeded with 137. Reusing 77
        // would replay the numbers of the first run.
        EXPECT_EQ(on.module->randomCreations[1].seed, 77 + 2 * 30);
    }
}

TEST(RandomLayerAccelerator, CpuOnlyForms) {
    // Bernoulli never asks the module, even one that would take it; integer outputs
    // are drawn on the CPU.
    FakeAcceleratorModule::Options everything;
    // Widens what the fake accepts, so the zero query counts below come from the layer not asking
    // and not from a module that declines.
    everything.randomDistributions = {0, 1, 2};
    struct Case {
        const char* what;
        LayerHarness harness;
        int queries;
    };
    const std::vector<Case> cases = {
        {"bernoulli",
         LayerHarness(LayerOp::onnx("Bernoulli", 15, floatAttribute("seed", 4)),
                      {makeTensor("x", {2, 3}, {1, 0, 1, 1, 0, 0})}),
         0},
        {"int32 uniform",
         LayerHarness(
             LayerOp::onnx("RandomUniform", 22, shapeAttribute({6}) + intAttribute("dtype", 6)),
             {}),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnModule on(c.harness, everything);
        const HarnessOutput out = c.harness.run(*on.graph).at(0);
        EXPECT_EQ(on.displayType(), c.harness.op.type);
        EXPECT_EQ(on.module->calls(FakeOp::isRandomSupported), c.queries);
        EXPECT_EQ(on.module->calls(FakeOp::createRandomUniformHandle), 0);
        EXPECT_EQ(on.module->calls(FakeOp::createRandomNormalHandle), 0);
        EXPECT_EQ(on.module->calls(FakeOp::runRandom), 0);
        EXPECT_EQ(out.values.size(), 6u);
    }
    // A new graph for the value check. The probabilities are 0 and 1, so the expected output
    // equals the input.
    OnModule bernoulli(cases[0].harness, everything);
    EXPECT_EQ(cases[0].harness.run(*bernoulli.graph).at(0).values,
              (std::vector<double>{1, 0, 1, 1, 0, 0}));
}

TEST(RandomLayerAccelerator, FailedCreationFallsBackToTheCpuSequence) {
    LayerHarness harness(
        LayerOp::onnx("RandomUniform", 22, shapeAttribute({8}) + floatAttribute("seed", 5)), {});
    OnModule on(harness);
    // Makes the next handle creation throw. The run below must survive this and compute its output
    // on the CPU.
    on.module->failNext(FakeOp::createRandomUniformHandle, [] { throw NodraDnnError("lost"); });
    const HarnessOutput out = harness.run(*on.graph).at(0);
    EXPECT_EQ(on.displayType(), "RandomUniform");
    // Equality with a fresh CPU network also shows that the failed attempt used up none of the
    // seeded sequence.
    EXPECT_EQ(out.values, runOnCpu(harness)[0].values);
}

}  // namespace
}  // namespace random_layer_test
