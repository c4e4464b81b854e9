// nodra:isa-test
// nodra:any-level WindowLayers MelWeightMatrixLayer SpectralRefusals
// The spectral layers through the layer harness (one-node models through the real
// builder, on 1 and several threads, each configuration twice): the windows against
// the float32 values of their formulas, MelWeightMatrix against the numpy
// construction of tools/make_mel_weight_fixtures.py, DFT and STFT against a
// double-precision DFT on random data at every instruction-set level (the FFT picks
// its vector steps by level), with the refusals and their texts.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph.h"
#include "core/graph/layer_base.h"
#include "support/dft_reference.h"
#include "support/fixture_values.h"
#include "support/layer_harness.h"

namespace spectral_layers_test {
namespace {

using nodra::NodraInstance;
using nodra::test::ComplexD;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::intAttribute;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::test::Reference;
using nodra::test::referenceDft;

// The numbers are the ONNX tensor datatypes, so they can go straight into attributes such as
// output_datatype.
constexpr int32_t kFloat = 1, kInt64 = 7, kHalf = 10, kDouble = 11;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the tensor by value, so one shared tensor can serve as a graph input in one case and as a
// constant in another.
HarnessTensor constant(HarnessTensor t) {
    t.constant = true;
    return t;
}

// Empty dims mean rank 0 with one element. The value travels as a double, which holds the integers
// used here exactly, up to the 4194305 of the refusal cases.
HarnessTensor scalar(const std::string& name, double value, int32_t datatype = kInt64) {
    return makeTensor(name, {}, {value}, datatype);
}

// An omitted optional input.
HarnessTensor omitted() { return makeTensor("", {0}, {}); }

// For tests whose result is known beforehand: the inputs are ignored, and the expected output is
// copied into the closure so that it outlives the call.
Reference fixed(const HarnessOutput& expected) {
    return [expected](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; };
}

// The layers have no accelerator path: the accelerator configuration falls back.
HarnessOptions cpuOptions(double tolerance) {
    // Both tolerance entries get the same number, so one argument sets how strict a case is.
    HarnessOptions options;
    options.onAccelerator = false;
    options.tolerance = {tolerance, tolerance};
    return options;
}

// The log text of the layer that writes "y" after one run on one thread.
std::string logTextAfterRun(const LayerHarness& harness) {
    // A fresh instance and graph for each call, so the text can only come from this one run. It is
    // returned as a string of its own and outlives the graph.
    auto instance = std::make_shared<NodraInstance>(1);
    auto graph = harness.build(instance);
    harness.run(*graph);
    return graph->getLayerManager().getLayer("y")->getLogText();
}

// ---- windows

struct WindowCase {
    const char* what;
    const char* op;
    int periodic;  // -1: attribute not given (periodic)
    // A double, because one case passes a fractional size; sizeType says as which datatype the
    // value reaches the layer.
    double size;
    int32_t sizeType;
    std::vector<double> expected;  // empty with size > 0: the double formula
};

// The window's formula in double precision, the denominator N or N - 1.
std::vector<double> windowFormula(const std::string& op, bool periodic, double size) {
    // For size 5 the symmetric form divides by 4, so i = 2 gives cos(pi) = -1 and a Hann value of
    // 1 in the middle. The periodic form divides by 5 and has no such sample. A symmetric size 1
    // would divide by 0, so those cases list their NaN themselves.
    const double d = periodic ? size : size - 1;
    std::vector<double> w;
    // The count is cut to a whole number but the denominator is not: size 4.5 gives i = 0..3 over
    // 4.5.
    for (int64_t i = 0; i < static_cast<int64_t>(size); ++i) {
        const double c = std::cos(2 * M_PI * i / d);
        if (op == "HannWindow") w.push_back(0.5 - 0.5 * c);
        if (op == "HammingWindow") w.push_back(25.0 / 46 - 21.0 / 46 * c);
        // In double the three terms cancel to about 0 at i = 0, while a layer computing with
        // float32 constants gives about -1.3e-8 there. The tolerance of 2e-7 covers the
        // difference.
        if (op == "BlackmanWindow") w.push_back(0.42 - 0.5 * c + 0.08 * std::cos(4 * M_PI * i / d));
    }
    return w;
}

TEST(WindowLayers, WriteTheirFormulaInBothForms) {
    const std::vector<WindowCase> cases = {
        {"Hann 4 periodic by default", "HannWindow", -1, 4, kInt64, {0, 0.5, 1, 0.5}},
        {"Hann 5 symmetric", "HannWindow", 0, 5, kInt64, {0, 0.5, 1, 0.5, 0}},
        {"Hamming 3 symmetric: a - b, a + b, a - b",
         "HammingWindow",
         0,
         3,
         kInt64,
         {25.0f / 46.0f - 21.0 / 46, 25.0f / 46.0f + 21.0 / 46, 25.0f / 46.0f - 21.0 / 46}},
        // 0.42 enters as its float32 value, so the ends are not exactly 0.
        {"Blackman 4 periodic",
         "BlackmanWindow",
         1,
         4,
         kInt64,
         {-1.3113022e-8, 0.33999997, 0.99999994, 0.33999997}},
        {"Blackman 4 symmetric",
         "BlackmanWindow",
         0,
         4,
         kInt64,
         {-1.3113022e-8, 0.62999994, 0.63, -1.3113022e-8}},
        {"symmetric size 1 divides 0 by 0", "HannWindow", 0, 1, kInt64, {kNaN}},
        {"Blackman symmetric size 1", "BlackmanWindow", 0, 1, kInt64, {kNaN}},
        {"periodic size 1: a - b", "HammingWindow", 1, 1, kInt64, {25.0f / 46.0f - 21.0 / 46}},
        {"size 0: empty", "HannWindow", 1, 0, kInt64, {}},
        {"int32 size", "HammingWindow", 1, 6, 6, {}},
        {"Hann 400 periodic", "HannWindow", 1, 400, kInt64, {}},
        {"Hamming 257 symmetric", "HammingWindow", 0, 257, kInt64, {}},
        {"Blackman 100 periodic", "BlackmanWindow", 1, 100, kInt64, {}},
        // L = 4 values over the denominator 4.5: exactly the output's length is written.
        {"size 4.5 gives 4 values", "HannWindow", 1, 4.5, kFloat, {}},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.what);
        // With -1 the attribute is left out altogether, which tests the layer's default and not an
        // explicit 1.
        const std::string attributes = c.periodic < 0 ? "" : intAttribute("periodic", c.periodic);
        std::vector<double> expected = c.expected;
        // An empty expected list has two meanings, told apart by the size: from 1 on the formula
        // fills it, at size 0 the output really is empty.
        if (expected.empty() && c.size >= 1) {
            expected = windowFormula(c.op, c.periodic != 0, c.size);
        }
        // The output extent is the truncated size, 4 for 4.5, and the datatype is float32 whatever
        // the type of the size input.
        const HarnessOutput out{{static_cast<int64_t>(c.size)}, expected, kFloat};
        // As a graph input the size is known only at the run; as a constant it is known when the
        // graph is opened. Both ways must give the same window.
        for (bool folded : {false, true}) {
            HarnessTensor size = scalar("size", c.size, c.sizeType);
            size.constant = folded;
            LayerHarness(LayerOp::onnx(c.op, 17, attributes), {size})
                .check(fixed(out), cpuOptions(2e-7));
        }
    }
}

// ---- MelWeightMatrix

std::string melFixture(const std::string& name) {
    return std::string(NODRA_TEST_DATA_DIR) + "/onnx/mel_weight_matrix/" + name + ".txt";
}

TEST(MelWeightMatrixLayer, MatchesTheNumpyConstruction) {
    // An explicit 1 asks for the float32 output that is also the default, while kDouble changes
    // the type of the output itself.
    struct Case {
        const char* name;
        int32_t outputDatatype;  // 0: not given
    };
    for (const Case& c : {Case{"eight_bands", 0}, Case{"speech_80", 0}, Case{"one_band", 1},
                          Case{"coinciding_points", 0}, Case{"falling_edges", 0},
                          Case{"beyond_nyquist", 0}, Case{"float64_output", kDouble}}) {
        SCOPED_TRACE(c.name);
        nodra::test::FixtureValues values =
            nodra::test::readFixtureValues(melFixture(c.name), false);
        // The loop below marks up to five inputs and the check reads outputs[0], so the counts are
        // asserted before either is touched.
        ASSERT_EQ(values.inputs.size(), 5u);
        ASSERT_EQ(values.outputs.size(), 1u);
        const std::string attributes =
            c.outputDatatype == 0 ? "" : intAttribute("output_datatype", c.outputDatatype);
        // Graph inputs only; num_mel_bins and dft_length constant (the shape is known
        // at open, the values at the run); every input constant (folded).
        for (size_t constants : {0, 2, 5}) {
            // A new copy for each pass: the flags set for 2 constants must not be carried over by
            // way of the fixture's own tensors.
            std::vector<HarnessTensor> inputs = values.inputs;
            for (size_t i = 0; i < constants; ++i) inputs[i].constant = true;
            LayerHarness(LayerOp::onnx("MelWeightMatrix", 17, attributes), inputs)
                .check(fixed(values.outputs[0]), cpuOptions(1e-6));
        }
    }
}

// ---- DFT

struct DftSpec {
    // Used directly as an index into dims, so it must already be resolved to a value of 0 or more
    // and must not be the last axis, which holds the components. The cases fill this struct by
    // position: {1, 0, false, true} is axis 1, full extent, forward, onesided.
    int32_t axis;
    int64_t length;  // 0: the signal's extent
    bool inverse = false;
    bool onesided = false;
};

// Y of X transformed along the axis by the double-precision DFT.
HarnessOutput dftReference(const HarnessTensor& x, const DftSpec& spec) {
    const std::vector<int64_t>& dims = x.dims;
    const auto rank = static_cast<int32_t>(dims.size());
    // The last axis holds 1 component for a real signal and 2 (real, imaginary) for a complex one.
    const int64_t components = dims[rank - 1];
    const int64_t extent = dims[spec.axis];
    const int64_t length = spec.length != 0 ? spec.length : extent;
    // The onesided form keeps the bins 0 to length / 2 with integer division: 5 for length 8 and 4
    // for length 7.
    const int64_t kept = spec.onesided ? length / 2 + 1 : length;
    // The component axis is left out of inner. [2,5,3,1] on axis 1 gives outer 2 and inner 3;
    // [2,3,7,2] on axis 2 gives outer 6 and inner 1.
    int64_t outer = 1, inner = 1;
    for (int32_t a = 0; a < spec.axis; ++a) outer *= dims[a];
    for (int32_t a = spec.axis + 1; a < rank - 1; ++a) inner *= dims[a];
    HarnessOutput out;
    out.dims = dims;
    out.dims[spec.axis] = kept;
    // The result is complex even for a real signal, so the last extent turns from 1 into 2.
    out.dims[rank - 1] = 2;
    out.datatype = x.datatype;
    out.values.assign(static_cast<size_t>(outer * kept * inner * 2), 0.0);
    for (int64_t o = 0; o < outer; ++o) {
        for (int64_t i = 0; i < inner; ++i) {
            // The elements start at zero and the loop stops at the shorter of the two lengths.
            // From 8 samples, length 4 reads the first 4 and drops the rest; length 16 reads all 8
            // and leaves 8 zeros as padding.
            std::vector<ComplexD> signal(static_cast<size_t>(length));
            for (int64_t t = 0; t < std::min(extent, length); ++t) {
                // The flat index of sample t in this line. For [2,5,3,1] on axis 1 with o = 1, t =
                // 2, i = 1 it is ((1 * 5 + 2) * 3 + 1) * 1 = 22.
                const size_t at = static_cast<size_t>(((o * extent + t) * inner + i) * components);
                signal[t] = {x.values[at], components == 2 ? x.values[at + 1] : 0.0};
            }
            const std::vector<ComplexD> spectrum = referenceDft(signal, spec.inverse);
            // The full spectrum is computed, but only the kept bins are written. The output index
            // uses kept where the input index uses extent, since the two shapes differ along the
            // axis.
            for (int64_t k = 0; k < kept; ++k) {
                const size_t at = static_cast<size_t>(((o * kept + k) * inner + i) * 2);
                out.values[at] = spectrum[k].real();
                out.values[at + 1] = spectrum[k].imag();
            }
        }
    }
    return out;
}

// Attributes at their default value are not written, so the plain cases test the layer's defaults
// too. Without axisGiven the axis is missing from the node, while the spec still tells the
// reference which one the layer has to choose.
std::string dftAttributes(const DftSpec& spec, bool axisGiven = true) {
    std::string attributes = axisGiven ? intAttribute("axis", spec.axis) : "";
    if (spec.inverse) attributes += intAttribute("inverse", 1);
    if (spec.onesided) attributes += intAttribute("onesided", 1);
    return attributes;
}

// Random values that float16 holds exactly (multiples of 1/64 in [-2, 2)).
HarnessTensor halfTensor(const std::string& name, const std::vector<int64_t>& dims) {
    HarnessTensor t = randomTensor(name, dims, -128, 128, 9, kHalf);
    // The draws become whole numbers from -128 to 127: -37.3 turns into -38 and then -0.59375.
    // They need at most 8 significant bits and float16 has 11, so the layer and the reference
    // start from the same input and only the output is rounded.
    for (double& v : t.values) v = std::floor(v) / 64;
    return t;
}

TEST(DftLayer, MatchesTheDoublePrecisionTransform) {
    struct Case {
        const char* what;
        HarnessTensor x;
        DftSpec spec;
        // dft_length: 0 none, 1 a constant, 2 a graph input.
        int lengthInput = 0;
        int32_t opset = 17;
        bool axisGiven = true;
        // Rounding errors grow with the number of summed terms, so length 37 and the cases of
        // length 400 allow more, and float16 far more because its output is rounded to 11 bits.
        double tolerance = 2e-5;
    };
    // The two cases without an axis use unequal extents on purpose. [1,3,6,1] at opset 20 must
    // transform the 6 and [1,6,3,1] at opset 17 also the 6; the wrong default would work on the 3
    // and fail.
    const std::vector<Case> cases = {
        {"real [1,8,1]", randomTensor("x", {1, 8, 1}, -1, 1, 1), {1, 0}},
        {"real [1,8,1] onesided", randomTensor("x", {1, 8, 1}, -1, 1, 2), {1, 0, false, true}},
        {"complex [2,8,2]", randomTensor("x", {2, 8, 2}, -1, 1, 3), {1, 0}},
        {"complex inverse scales by 1/L", randomTensor("x", {1, 12, 2}, -1, 1, 4), {1, 0, true}},
        {"real inverse", randomTensor("x", {1, 9, 1}, -1, 1, 5), {1, 0, true}},
        {"dft_length 4 truncates", randomTensor("x", {1, 8, 1}, -1, 1, 6), {1, 4}, 1},
        {"dft_length 16 pads", randomTensor("x", {1, 8, 1}, -1, 1, 7), {1, 16}, 1},
        {"dft_length 16 as a graph input", randomTensor("x", {1, 8, 1}, -1, 1, 8), {1, 16}, 2},
        {"dft_length 7 onesided", randomTensor("x", {1, 10, 2}, -1, 1, 9), {1, 7, false, true}, 1},
        {"axis 2", randomTensor("x", {1, 3, 10, 1}, -1, 1, 10), {2, 0}},
        {"[2,3,7,2] on axis 2 keeps axis 1 outer",
         randomTensor("x", {2, 3, 7, 2}, -1, 1, 11),
         {2, 0}},
        {"[2,5,3,1] on axis 1 with an inner axis",
         randomTensor("x", {2, 5, 3, 1}, -1, 1, 12),
         {1, 0}},
        // One length per implementation: unrolled, radix 2, mixed radix, Bluestein.
        {"length 5", randomTensor("x", {2, 5, 1}, -1, 1, 13), {1, 0}},
        {"length 8 complex", randomTensor("x", {1, 8, 2}, -1, 1, 14), {1, 0}},
        {"length 12", randomTensor("x", {2, 12, 1}, -1, 1, 15), {1, 0}},
        {"length 37", randomTensor("x", {2, 37, 1}, -1, 1, 16), {1, 0}, 0, 17, true, 5e-5},
        {"length 37 complex inverse", randomTensor("x", {1, 37, 2}, -1, 1, 17), {1, 0, true}},
        {"length 400", randomTensor("x", {1, 400, 1}, -1, 1, 18), {1, 0}, 0, 17, true, 2e-4},
        // More signals than one task takes: the threaded configuration splits them.
        {"48 signals of 400",
         randomTensor("x", {48, 400, 1}, -1, 1, 19),
         {1, 0, false, true},
         0,
         17,
         true,
         2e-4},
        {"opset 20: the default axis is rank - 2",
         randomTensor("x", {1, 3, 6, 1}, -1, 1, 20),
         {2, 0},
         0,
         20,
         false},
        {"opset 17: the default axis is 1",
         randomTensor("x", {1, 6, 3, 1}, -1, 1, 21),
         {1, 0},
         0,
         17,
         false},
        {"float16", halfTensor("x", {1, 8, 1}), {1, 0}, 0, 17, true, 1e-2},
        {"float64", randomTensor("x", {1, 6, 2}, -1, 1, 22, kDouble), {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HarnessTensor> inputs{c.x};
        // With no length input the spec's length is 0 in every such case, and the reference then
        // takes the signal's extent, as the layer must.
        if (c.lengthInput != 0) {
            HarnessTensor length = scalar("length", static_cast<double>(c.spec.length));
            length.constant = c.lengthInput == 1;
            inputs.push_back(length);
        }
        // The reference ignores the tensors handed to it and works from the case itself. Capturing
        // by reference is enough, since check() finishes within the iteration.
        LayerHarness(LayerOp::onnx("DFT", c.opset, dftAttributes(c.spec, c.axisGiven)), inputs)
            .check(
                [&](const std::vector<HarnessTensor>&) {
                    return HarnessOutputs{dftReference(c.x, c.spec)};
                },
                cpuOptions(c.tolerance));
    }
}

TEST(DftLayer, ForwardThenInverseGivesTheSignalBack) {
    const HarnessTensor x = randomTensor("x", {2, 12, 1}, -1, 1, 30);
    auto instance = std::make_shared<NodraInstance>(1);
    LayerHarness forward(LayerOp::onnx("DFT", 17, intAttribute("axis", 1)), {x});
    auto graph = forward.build(instance);
    const HarnessOutputs spectrum = forward.run(*graph);
    // The forward result, of shape [2,12,2], becomes the input of a second model. An inverse that
    // left out the factor 1/12 would give back 12 times the signal.
    LayerHarness inverse(
        LayerOp::onnx("DFT", 17, intAttribute("axis", 1) + intAttribute("inverse", 1)),
        {makeTensor("x", spectrum[0].dims, spectrum[0].values)});
    HarnessOutput expected{{2, 12, 2}, {}, kFloat};
    // The inverse output is complex, so every real sample is followed by an imaginary part of 0.
    for (double v : x.values) expected.values.insert(expected.values.end(), {v, 0.0});
    inverse.check(fixed(expected), cpuOptions(1e-6));
}

TEST(DftLayer, ComplexOnesidedWarnsAndKeepsTheFirstHalf) {
    const HarnessTensor x = randomTensor("x", {1, 8, 2}, -1, 1, 31);
    const DftSpec spec{1, 0, false, true};
    LayerHarness harness(LayerOp::onnx("DFT", 17, dftAttributes(spec)), {x});
    // The layer warns and goes on. For a complex signal the upper bins are not conjugates of the
    // lower ones, so the onesided form loses information that cannot be rebuilt.
    EXPECT_EQ(logTextAfterRun(harness),
              "warning:If the input or window tensors are complex, then onesided output is not "
              "possible.");
    // The output must still be right: the first 8 / 2 + 1 = 5 bins of the complex transform.
    harness.check(
        [&](const std::vector<HarnessTensor>&) { return HarnessOutputs{dftReference(x, spec)}; },
        cpuOptions(2e-5));
}

// ---- STFT

struct StftSpec {
    // The cases fill this by position, step first: {4, 8} is step 4 and length 8. Swapping the two
    // would still compile.
    int64_t step;
    int64_t length;
    bool onesided = true;
};

// [batch, F, bins, 2] of the signal ([batch, L] or [batch, L, C]) and the window
// (empty: none), by the double-precision DFT of each frame.
HarnessOutput stftReference(const HarnessTensor& signal, const std::vector<double>& window,
                            const StftSpec& spec) {
    const int64_t batch = signal.dims[0], samples = signal.dims[1];
    // A signal of rank 2 has no component axis and counts as real.
    const int64_t components = signal.dims.size() == 3 ? signal.dims[2] : 1;
    // Only frames that fit completely count, and samples left at the end are dropped: 4000 samples
    // with length 400 and step 160 give 3600 / 160 = 22, plus 1 is 23. The length must not exceed
    // the samples, which the layer refuses and this function does not check.
    const int64_t frames = (samples - spec.length) / spec.step + 1;
    const int64_t bins = spec.onesided ? spec.length / 2 + 1 : spec.length;
    HarnessOutput out{{batch, frames, bins, 2}, {}, signal.datatype};
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t u = 0; u < frames; ++u) {
            std::vector<ComplexD> frame(static_cast<size_t>(spec.length));
            for (int64_t k = 0; k < spec.length; ++k) {
                // Frame u starts u * step samples into its batch entry, so frames overlap when the
                // step is shorter than the length. Multiplying by components last turns the sample
                // number into an offset of stored values.
                const size_t at =
                    static_cast<size_t>((b * samples + u * spec.step + k) * components);
                // The window is indexed by the position in the frame and not in the signal, so it
                // must hold spec.length values.
                const double w = window.empty() ? 1.0 : window[k];
                // The window is real and scales the real and the imaginary part alike.
                frame[k] = {signal.values[at] * w,
                            components == 2 ? signal.values[at + 1] * w : 0.0};
            }
            const std::vector<ComplexD> spectrum = referenceDft(frame, false);
            for (int64_t j = 0; j < bins; ++j) {
                // Values are appended, so the order of the loops is the memory layout: batch,
                // frame, bin, then real before imaginary, matching the dims set above.
                out.values.insert(out.values.end(), {spectrum[j].real(), spectrum[j].imag()});
            }
        }
    }
    return out;
}

LayerOp stftOp(bool onesided) {
    // The attribute is written only to turn onesided off. The onesided cases thereby also test
    // that it is on by default.
    return LayerOp::onnx("STFT", 17, onesided ? "" : intAttribute("onesided", 0));
}

TEST(StftLayer, MatchesTheDoublePrecisionTransform) {
    struct Case {
        const char* what;
        HarnessTensor signal;
        StftSpec spec;
        // The flags choose among the layer's ways to learn the frame length: from the window, from
        // the frame_length input, or from both, which must then agree.
        bool withWindow = true;
        bool lengthInput = false;
        bool constantParameters = false;
        double tolerance = 2e-5;
    };
    // In the 37-sample case (80 - 37) / 10 is 4, so there are 5 frames and the last 3 samples go
    // unused. In the case that reaches the end exactly, 24 samples give 5 frames with nothing left
    // over.
    const std::vector<Case> cases = {
        {"[1,16,1] step 4 window 8 onesided",
         randomTensor("signal", {1, 16, 1}, -1, 1, 40),
         {4, 8}},
        {"[1,16,1] step 4 window 8 two-sided",
         randomTensor("signal", {1, 16, 1}, -1, 1, 41),
         {4, 8, false}},
        {"window and frame_length",
         randomTensor("signal", {2, 20, 1}, -1, 1, 42),
         {3, 8},
         true,
         true},
        {"frame_length 6 without a window",
         randomTensor("signal", {1, 16, 1}, -1, 1, 43),
         {2, 6},
         false,
         true},
        {"5-sample frames", randomTensor("signal", {2, 17, 1}, -1, 1, 44), {3, 5}, false, true},
        {"37-sample frames, constants folded",
         randomTensor("signal", {1, 80, 1}, -1, 1, 45),
         {10, 37},
         true,
         false,
         true,
         5e-5},
        {"complex two-sided", randomTensor("signal", {2, 12, 2}, -1, 1, 46), {4, 8, false}},
        {"frames reach the end exactly", randomTensor("signal", {1, 24, 1}, -1, 1, 47), {4, 8}},
        {"frame as long as the signal", randomTensor("signal", {1, 12, 1}, -1, 1, 48), {1, 12}},
        // 2 x 23 frames of 400: more than one task takes.
        {"a speech front end's framing",
         randomTensor("signal", {2, 4000, 1}, -1, 1, 49),
         {160, 400},
         true,
         false,
         false,
         2e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built for every case but used only when withWindow is set. Its length is that of the
        // frame, so a case that also passes frame_length stays consistent.
        const HarnessTensor window = randomTensor("window", {c.spec.length}, 0, 1, 50);
        std::vector<HarnessTensor> inputs{c.signal, scalar("step", double(c.spec.step))};
        // Inputs count by position: without the placeholder, the frame length would land in the
        // window's place.
        inputs.push_back(c.withWindow ? window : omitted());
        if (c.lengthInput) inputs.push_back(scalar("length", double(c.spec.length)));
        if (c.constantParameters) {
            // The signal at index 0 stays a graph input. An omitted input has an empty name and no
            // data, so it must not be marked as a constant.
            for (size_t i = 1; i < inputs.size(); ++i) inputs[i].constant = !inputs[i].name.empty();
        }
        // To the reference an empty window means a factor of 1 for every sample.
        const HarnessOutput expected =
            stftReference(c.signal, c.withWindow ? window.values : std::vector<double>{}, c.spec);
        LayerHarness(stftOp(c.spec.onesided), inputs)
            .check(fixed(expected), cpuOptions(c.tolerance));
    }
}

// For a real signal bin N - j is the conjugate of bin j: equal real parts and opposite imaginary
// parts. This test needs no reference, as it compares the layer's output with itself.
TEST(StftLayer, TwoSidedBinsAboveHalfAreConjugates) {
    const HarnessTensor signal = randomTensor("signal", {1, 16, 1}, -1, 1, 51);
    LayerHarness harness(stftOp(false),
                         {signal, scalar("step", 4), randomTensor("window", {8}, 0, 1, 52)});
    auto instance = std::make_shared<NodraInstance>(1);
    auto graph = harness.build(instance);
    const HarnessOutputs out = harness.run(*graph);
    // (16 - 8) / 4 + 1 = 3 frames with all 8 bins. The pointers below index straight into the
    // values, so a wrong shape must end the test here.
    ASSERT_EQ(out[0].dims, (std::vector<int64_t>{1, 3, 8, 2}));
    for (int64_t u = 0; u < 3; ++u) {
        // Bins 5, 6 and 7 are compared with 3, 2 and 1. Bins 0 and 4 are their own mirrors and are
        // left out.
        for (int64_t j = 5; j < 8; ++j) {
            const double* bin = &out[0].values[(u * 8 + j) * 2];
            const double* mirror = &out[0].values[(u * 8 + (8 - j)) * 2];
            EXPECT_NEAR(bin[0], mirror[0], 1e-5) << u << " " << j;
            EXPECT_NEAR(bin[1], -mirror[1], 1e-5) << u << " " << j;
        }
    }
}

TEST(StftLayer, WarnsForARankTwoOrComplexOnesidedSignal) {
    struct Case {
        const char* what;
        HarnessTensor signal;
        const char* warning;
    };
    // With step 2 and a window of 4, the rank 2 signal gives (10 - 4) / 2 + 1 = 4 frames for each
    // of 2 batches, and the complex one 3 frames. Both keep 4 / 2 + 1 = 3 bins.
    const std::vector<Case> cases = {
        {"rank 2 is taken as real", randomTensor("signal", {2, 10}, -1, 1, 53),
         "warning:Input signal shape must be [batch_size][signal_length][1 or 2]."},
        {"complex onesided keeps the first bins", randomTensor("signal", {1, 8, 2}, -1, 1, 54),
         "warning:If the input or window tensors are complex, then onesided output is not "
         "possible."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HarnessTensor window = randomTensor("window", {4}, 0, 1, 55);
        LayerHarness harness(stftOp(true), {c.signal, scalar("step", 2), window});
        // A warning must not change the result, so the same harness is checked against the
        // reference right after. It also compares the whole text, which means a second warning
        // would fail the test.
        EXPECT_EQ(logTextAfterRun(harness), c.warning);
        harness.check(fixed(stftReference(c.signal, window.values, {2, 4})), cpuOptions(2e-5));
    }
}

// Any split over the pool gives the values of one thread, bit for bit.
TEST(SpectralThreads, GiveTheValuesOfOneThread) {
    // Both models need enough work to be split: 64 signals of 400 samples, and 2 * 23 = 46 frames
    // of 400.
    const std::vector<LayerHarness> harnesses = {
        LayerHarness(LayerOp::onnx("DFT", 17, intAttribute("axis", 1)),
                     {randomTensor("x", {64, 400, 1}, -1, 1, 60)}),
        LayerHarness(stftOp(true), {randomTensor("signal", {2, 4000, 1}, -1, 1, 61),
                                    scalar("step", 160), randomTensor("window", {400}, 0, 1, 62)}),
    };
    for (const LayerHarness& h : harnesses) {
        SCOPED_TRACE(h.op.type);
        auto one = std::make_shared<NodraInstance>(1);
        auto four = std::make_shared<NodraInstance>(4);
        auto g1 = h.build(one);
        auto g4 = h.build(four);
        // Each graph belongs to its own instance, so the thread count is all that differs between
        // the two runs.
        const HarnessOutputs a = h.run(*g1), b = h.run(*g4);
        ASSERT_EQ(a[0].values.size(), b[0].values.size());
        size_t differing = 0;
        // The comparison is exact, with no tolerance: how the work is split must not affect the
        // arithmetic of a single signal. Counting the differences gives one failure message
        // instead of one for each value.
        for (size_t i = 0; i < a[0].values.size(); ++i)
            differing += a[0].values[i] != b[0].values[i];
        EXPECT_EQ(differing, 0u);
    }
}

// ---- refusals

TEST(SpectralRefusals, GiveMinusTenWithTheirText) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        std::string message;
    };
    // These three are valid for their layers, so a case that uses them is refused for the one
    // thing it changes.
    const HarnessTensor x8 = randomTensor("x", {1, 8, 1}, -1, 1, 70);
    const HarnessTensor signal = randomTensor("signal", {1, 16, 1}, -1, 1, 71);
    const HarnessTensor window8 = randomTensor("window", {8}, 0, 1, 72);
    // The first three inputs are int64 and the two frequencies float32, in the order the layer
    // expects. The counts can be varied by the caller, while the frequencies stay at 0 and 4000.
    auto mel = [](double n, double d, double rate) {
        return std::vector<HarnessTensor>{scalar("n", n), scalar("d", d), scalar("rate", rate),
                                          scalar("low", 0, kFloat), scalar("high", 4000, kFloat)};
    };
    // One more than the largest size the layers accept, so the cases using it test the limit
    // itself.
    const double aboveCap = 4194305;
    // Wrong sizes come both as graph inputs and as constants, so refusals at the run and at
    // opening are both covered. In the mel case with a matrix cap, each number is within its own
    // limit: 4194304 / 2 + 1 = 2097153 rows are fine alone, and only the product with the bands is
    // too large. Leaving out the last two STFT inputs and passing them as omitted give different
    // texts, as the first is noticed by the input count and the second by a length of 0.
    const std::vector<Case> cases = {
        // Windows.
        {"window opset 16",
         LayerOp::onnx("BlackmanWindow", 16),
         {scalar("size", 4)},
         "Supported opset is 17-24"},
        {"window output_datatype 11",
         LayerOp::onnx("HannWindow", 17, intAttribute("output_datatype", 11)),
         {scalar("size", 4)},
         "This layer is not supported except for FLOAT."},
        {"window unknown attribute",
         LayerOp::onnx("HammingWindow", 17, intAttribute("beta", 1)),
         {scalar("size", 4)},
         "Unknown attribute 'beta' is found."},
        {"negative window size",
         LayerOp::onnx("HammingWindow", 17),
         {scalar("size", -3)},
         "The window size must be between 0 and 4194304, but is -3."},
        {"negative constant window size",
         LayerOp::onnx("BlackmanWindow", 17),
         {constant(scalar("size", -0.5, kFloat))},
         "The window size must be between 0 and 4194304, but is -0.5."},
        {"window size above the cap",
         LayerOp::onnx("HannWindow", 17),
         {constant(scalar("size", aboveCap))},
         "The window size must be between 0 and 4194304, but is 4194305."},
        {"window with two inputs",
         LayerOp::onnx("HannWindow", 17),
         {scalar("size", 4), scalar("other", 4)},
         "Expected 1 input blobs, but 2 blobs specified."},
        // MelWeightMatrix.
        {"mel opset 9", LayerOp::onnx("MelWeightMatrix", 9), mel(8, 16, 8000),
         "Supported opset is 10-24"},
        {"no mel band", LayerOp::onnx("MelWeightMatrix", 17), mel(0, 16, 8000),
         "num_mel_bins must be between 1 and 4194304, but is 0."},
        {"dft_length 0", LayerOp::onnx("MelWeightMatrix", 17), mel(8, 0, 8000),
         "dft_length must be between 1 and 4194304, but is 0."},
        {"sample rate 0", LayerOp::onnx("MelWeightMatrix", 17), mel(8, 16, 0),
         "sample_rate must be 1 or more, but is 0."},
        {"mel bands above the cap", LayerOp::onnx("MelWeightMatrix", 17), mel(aboveCap, 16, 8000),
         "num_mel_bins must be between 1 and 4194304"},
        {"mel matrix above its cap", LayerOp::onnx("MelWeightMatrix", 17),
         mel(4194304, 4194304, 8000), "The matrix of 2097153 x 4194304 elements exceeds 16777216."},
        {"mel with four inputs",
         LayerOp::onnx("MelWeightMatrix", 17),
         {scalar("n", 8), scalar("d", 16), scalar("rate", 8000), scalar("low", 0, kFloat)},
         "Expected 5 input blobs, but 4 blobs specified."},
        // DFT.
        {"DFT opset 16", LayerOp::onnx("DFT", 16), {x8}, "Supported opset is 17-24"},
        {"DFT last dim 3",
         LayerOp::onnx("DFT", 17),
         {randomTensor("x", {1, 8, 3}, -1, 1, 73)},
         "Last dim must be 1 or 2."},
        {"DFT axis on the last dim",
         LayerOp::onnx("DFT", 17, intAttribute("axis", 2)),
         {x8},
         "'axis' must be shape dim -2 or less."},
        {"DFT axis 0",
         LayerOp::onnx("DFT", 17, intAttribute("axis", 0)),
         {x8},
         "attribute 'axis' must be greater than 0."},
        {"DFT inverse 2",
         LayerOp::onnx("DFT", 17, intAttribute("inverse", 2)),
         {x8},
         "Only 0 or 1 is valid for attribute 'inverse'."},
        {"DFT inverse -1",
         LayerOp::onnx("DFT", 17, intAttribute("inverse", -1)),
         {x8},
         "Only 0 or 1 is valid for attribute 'inverse'."},
        {"DFT onesided -1",
         LayerOp::onnx("DFT", 17, intAttribute("onesided", -1)),
         {x8},
         "Only 0 or 1 is valid for attribute 'onesided'."},
        {"DFT int64 signal",
         LayerOp::onnx("DFT", 17),
         {makeTensor("x", {1, 4, 1}, {1, 2, 3, 4}, kInt64)},
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but "
         "actual is int64 ."},
        {"DFT float dft_length",
         LayerOp::onnx("DFT", 17),
         {x8, scalar("length", 4, kFloat)},
         "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 ."},
        {"DFT dft_length 0",
         LayerOp::onnx("DFT", 17),
         {x8, scalar("length", 0)},
         "dft_length must be between 1 and 4194304, but is 0."},
        {"DFT negative dft_length",
         LayerOp::onnx("DFT", 17),
         {x8, constant(scalar("length", -4))},
         "dft_length must be between 1 and 4194304, but is -4."},
        {"DFT dft_length above the cap",
         LayerOp::onnx("DFT", 17),
         {x8, constant(scalar("length", aboveCap))},
         "dft_length must be between 1 and 4194304"},
        {"DFT opset 19 with three inputs",
         LayerOp::onnx("DFT", 19),
         {x8, scalar("length", 8), scalar("axis", 1)},
         "Expected 1-2 input blobs, but 3 blobs specified."},
        {"DFT opset 20 axis input",
         LayerOp::onnx("DFT", 20),
         {x8, scalar("length", 8), scalar("axis", 1)},
         "axis input is not supported."},
        // STFT.
        {"STFT opset 16",
         LayerOp::onnx("STFT", 16),
         {signal, scalar("step", 4), window8},
         "Supported opset is 17-24"},
        {"STFT onesided 2",
         LayerOp::onnx("STFT", 17, intAttribute("onesided", 2)),
         {signal, scalar("step", 4), window8},
         "Only 0 or 1 is valid for attribute 'onesided'."},
        {"STFT onesided -1",
         LayerOp::onnx("STFT", 17, intAttribute("onesided", -1)),
         {signal, scalar("step", 4), window8},
         "Only 0 or 1 is valid for attribute 'onesided'."},
        {"STFT neither window nor frame_length",
         stftOp(true),
         {signal, scalar("step", 4)},
         "Both window and frame_length are not specified."},
        {"STFT both omitted",
         stftOp(true),
         {signal, scalar("step", 4), omitted(), omitted()},
         "frame_length must be between 1 and 4194304, but is 0."},
        {"STFT window of rank 2",
         stftOp(true),
         {signal, scalar("step", 4), randomTensor("window", {2, 4}, 0, 1, 74)},
         "Window shape must be 1D."},
        {"STFT frame_length differs from the window",
         stftOp(true),
         {signal, scalar("step", 4), window8, scalar("length", 6)},
         "frame_length must be equal to window_size."},
        {"STFT signal last dim 3",
         stftOp(true),
         {randomTensor("signal", {1, 8, 3}, -1, 1, 75), scalar("step", 2),
          randomTensor("window", {4}, 0, 1, 76)},
         "Last dim must be 1 or 2."},
        {"STFT signal of rank 4",
         stftOp(true),
         {randomTensor("signal", {1, 8, 1, 1}, -1, 1, 77), scalar("step", 2),
          randomTensor("window", {4}, 0, 1, 78)},
         "Input signal shape must be [batch_size][signal_length][1 or 2]."},
        {"STFT frame step 0",
         stftOp(true),
         {signal, scalar("step", 0), window8},
         "frame_step must be 1 or more, but is 0."},
        {"STFT negative frame step",
         stftOp(true),
         {signal, constant(scalar("step", -2)), window8},
         "frame_step must be 1 or more, but is -2."},
        {"STFT frame_length 0",
         stftOp(true),
         {signal, scalar("step", 4), omitted(), scalar("length", 0)},
         "frame_length must be between 1 and 4194304, but is 0."},
        {"STFT frames longer than the signal",
         stftOp(true),
         {signal, scalar("step", 4), omitted(), scalar("length", 20)},
         "frame_length 20 exceeds the signal length 16."},
        {"STFT frame_length above the cap",
         stftOp(true),
         {signal, scalar("step", 4), omitted(), constant(scalar("length", aboveCap))},
         "frame_length must be between 1 and 4194304"},
        {"STFT float frame step",
         stftOp(true),
         {signal, scalar("step", 4, kFloat), window8},
         "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 ."},
        {"STFT one input",
         stftOp(true),
         {signal},
         "Expected 2-4 input blobs, but 1 blobs specified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The harness is a temporary made anew for each case, so a refused model leaves nothing
        // behind for the next one.
        nodra::test::expectRefused(LayerHarness(c.op, c.inputs), c.message);
    }
}

}  // namespace
}  // namespace spectral_layers_test
