// nodra:isa-test
// nodra:any-level LSTMLayer.RefusesBlobsThatDisagree
// LSTM: the builder's attribute table (activation codes with their alpha and beta
// defaults, direction, layout, unknown attributes), the blob checks, and the CPU
// computation against a plain double-precision LSTM on every path of the layer harness
// (one and several threads; the accelerator path falls back to the CPU): forward,
// reverse and bidirectional, sequence lengths with masking, clipping, the coupled
// input-forget gate, peepholes, initial states, partial outputs and float16 data.
#include "core/graph/layer/lstm_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "util/exceptions.h"

namespace lstm_layer_test {
namespace {

using nodra::core::LSTMLayer;
using nodra::test::expectNodraError;
using nodra::test::expectRefused;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::NodeTree;
using nodra::test::randomTensor;
using Dims = std::vector<int64_t>;

// Writes a repeated string attribute in protobuf text form. The trailing space lets callers append
// attributes one after the other; values go in unescaped, so they must not contain quotes.
std::string stringsAttribute(const std::string& name, const std::vector<std::string>& values) {
    std::string text = "attribute { name: \"" + name + "\" ";
    for (const std::string& v : values) text += "strings: \"" + v + "\" ";
    return text + "type: STRINGS } ";
}

// Six decimals are enough for the values used here: 0.3f is written as 0.300000 and parses back to
// the same float, which the exact comparisons in the builder test rely on.
std::string floatsAttribute(const std::string& name, const std::vector<float>& values) {
    std::string text = "attribute { name: \"" + name + "\" ";
    for (float v : values) text += "floats: " + std::to_string(v) + " ";
    return text + "type: FLOATS } ";
}

std::string intAttribute(const std::string& name, int64_t value) {
    return "attribute { name: \"" + name + "\" i: " + std::to_string(value) + " type: INT } ";
}

// Node text for the builder tests, which look at attributes alone: three inputs, one output and no
// tensor data. hidden_size is left to the caller.
std::string lstmNode(const std::string& attributes) {
    return "input: \"x\" input: \"w\" input: \"r\" output: \"y\" op_type: \"LSTM\" " + attributes;
}

// ---- builder -------------------------------------------------------------------

struct ActivationCase {
    std::string label;
    std::vector<std::string> names;  // empty: no activations attribute
    std::string direction;
    // Given to the node as activation_alpha and activation_beta; an empty list leaves the
    // attribute out.
    std::vector<float> alphas;
    std::vector<float> betas;
    // Expected results, one entry per function: three for one direction, six for bidirectional.
    // Functions without a parameter expect 0 in alpha and beta.
    std::vector<int32_t> codes;
    std::vector<float> alpha;
    std::vector<float> beta;
    bool defaults;
};

// alpha and beta values are handed out by separate cursors, and only to functions that use them.
// In the case with alphas {0.3, 2} and beta {5}, LeakyRelu takes 0.3 and no beta, Affine takes 2
// and 5, and Tanh takes nothing. An unknown name does not stop the build; it resolves to code -1.
TEST(LSTMBuilder, ResolvesActivationCodesAndParameters) {
    const std::vector<ActivationCase> cases = {
        {"mixed case default names",
         {"Sigmoid", "Tanh", "Tanh"},
         "",
         {},
         {},
         {2, 1, 1},
         {0, 0, 0},
         {0, 0, 0},
         true},
        {"hard sigmoid defaults",
         {"HardSigmoid", "Tanh", "Tanh"},
         "",
         {},
         {},
         {7, 1, 1},
         {0.2f, 0, 0},
         {0.5f, 0, 0},
         false},
        {"values consumed in order",
         {"LeakyRelu", "Affine", "Tanh"},
         "",
         {0.3f, 2},
         {5},
         {4, 3, 1},
         {0.3f, 2, 0},
         {0, 5, 0},
         false},
        {"leaky relu and elu defaults",
         {"LeakyRelu", "Elu", "ThresholdedRelu"},
         "",
         {},
         {},
         {4, 8, 5},
         {0.01f, 1.0f, 0},
         {0, 0, 0},
         false},
        {"surplus values ignored, affine default",
         {"ScaledTanh", "Affine", "Relu"},
         "",
         {1.5f},
         {0.5f},
         {6, 3, 0},
         {1.5f, 0, 0},
         {0.5f, 0, 0},
         false},
        {"unknown name",
         {"Swish", "Softsign", "Softplus"},
         "",
         {},
         {},
         {-1, 9, 10},
         {0, 0, 0},
         {0, 0, 0},
         false},
        {"bidirectional defaults",
         {},
         "bidirectional",
         {},
         {},
         {2, 1, 1, 2, 1, 1},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         true},
        {"relu gates",
         {"Relu", "Tanh", "Tanh"},
         "",
         {},
         {},
         {0, 1, 1},
         {0, 0, 0},
         {0, 0, 0},
         false},
    };
    for (const ActivationCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string attributes = intAttribute("hidden_size", 2);
        // Empty lists are not written as empty attributes, so the builder has to fall back on its
        // own defaults.
        if (!c.names.empty()) attributes += stringsAttribute("activations", c.names);
        if (!c.alphas.empty()) attributes += floatsAttribute("activation_alpha", c.alphas);
        if (!c.betas.empty()) attributes += floatsAttribute("activation_beta", c.betas);
        if (!c.direction.empty()) {
            attributes +=
                "attribute { name: \"direction\" s: \"" + c.direction + "\" type: STRING } ";
        }
        NodeTree node(lstmNode(attributes));
        LSTMLayer::OnnxBuilder builder(*node, 14);
        // The cast gives null for a layer of another type, and the assertion then ends the test
        // before the pointer is used.
        auto layer = std::dynamic_pointer_cast<LSTMLayer>(builder.build(nullptr));
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->activations(), c.codes);
        EXPECT_EQ(layer->alpha(), c.alpha);
        EXPECT_EQ(layer->beta(), c.beta);
        EXPECT_EQ(layer->defaultActivations(), c.defaults);
    }
}

// The opsets 6 and 25 lie just outside the accepted range, 7 and 24 are its ends. layout exists
// from opset 14 on, so at 13 even the harmless value 0 is an unknown attribute; at 14 the value 1
// is recognised but unsupported, and 3 is no layout at all. Each has its own message.
TEST(LSTMBuilder, RefusesOpsetsLayoutsAndUnknownAttributes) {
    struct Case {
        std::string label;
        std::string attributes;
        int32_t opset;
        std::string message;  // empty: builds
    };
    const std::vector<Case> cases = {
        {"opset 6", "", 6, "Supported opset is 7-24"},
        {"opset 25", "", 25, "Supported opset is 7-24"},
        {"opset 7", "", 7, ""},
        {"opset 24", "", 24, ""},
        {"layout 0 at 14", intAttribute("layout", 0), 14, ""},
        {"layout at 13", intAttribute("layout", 0), 13, "Unknown attribute 'layout' is found."},
        {"layout 1", intAttribute("layout", 1), 14,
         "LSTM layer with the layout attribute with a value of 1 is not supported."},
        {"layout 3", intAttribute("layout", 3), 14, "Unexpected value of layout attribute: 3."},
        {"unknown", intAttribute("linear_before_reset", 1), 14,
         "Unknown attribute 'linear_before_reset' is found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NodeTree node(lstmNode(intAttribute("hidden_size", 2) + c.attributes));
        if (c.message.empty()) {
            LSTMLayer::OnnxBuilder builder(*node, c.opset);
            EXPECT_TRUE(builder.build(nullptr));
        } else {
            // Only the constructor runs in the lambda, so attributes and opset must be refused
            // there and not first in build().
            expectNodraError([&] { LSTMLayer::OnnxBuilder builder(*node, c.opset); }, -10,
                             c.message);
        }
    }
}

// ---- reference -----------------------------------------------------------------

double activate(const std::string& name, double alpha, double beta, double x) {
    // Lower-casing lets the node's spelling, such as HardSigmoid, and the lower-case defaults of
    // the reference share one table. The lambda takes unsigned char because std::tolower is
    // undefined for negative values.
    std::string n = name;
    std::transform(n.begin(), n.end(), n.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    if (n == "sigmoid") return 1.0 / (1.0 + std::exp(-x));
    if (n == "tanh") return std::tanh(x);
    if (n == "relu") return std::max(x, 0.0);
    if (n == "affine") return alpha * x + beta;
    if (n == "leakyrelu") return x >= 0 ? x : alpha * x;
    // With alpha 0.2 and beta 0.5, x = 3 gives 1.1 and is cut to 1, while x = -1 gives 0.3.
    if (n == "hardsigmoid") return std::min(std::max(alpha * x + beta, 0.0), 1.0);
    if (n == "softsign") return x / (1.0 + std::fabs(x));
    // Names without a branch act as the identity. A case that uses another function needs a branch
    // here first, or it is compared against the wrong curve.
    return x;
}

// An activation with its parameters bound, so that the reference can write f(x) as in the
// equations. {"Relu"} alone leaves alpha and beta at 0.
struct Function {
    std::string name;
    double alpha = 0;
    double beta = 0;
    double operator()(double x) const { return activate(name, alpha, beta, x); }
};

// One configuration, read by both lstmHarness, which builds the node and its data, and
// referenceLstm, which computes the expected outputs. A new option has to be handled in both, or
// they describe different networks.
struct LstmCase {
    LstmCase(std::string name, int64_t t, int64_t n, int64_t i, int64_t h,
             std::string dir = "forward")
        : label(std::move(name)), T(t), N(n), I(i), H(h), direction(std::move(dir)) {}

    std::string label;
    // x is {T, N, I}: steps, batch and input width. H is the hidden size.
    int64_t T, N, I, H;
    std::string direction;
    bool bias = true;
    // One length per batch entry. Held as double because harness tensors carry their values that
    // way; the node receives them as int32.
    std::vector<double> lens;  // empty: no sequence_lens
    bool initialH = false;
    bool initialC = false;
    bool peepholes = false;
    // 0 means no clipping: the attribute is left out and the reference does not clamp.
    float clip = 0;
    int inputForget = 0;
    // Otherwise three functions, or six for bidirectional with the second direction's in the last
    // three. Within each three the order is gates, cell input, hidden output.
    std::vector<Function> functions;  // empty: sigmoid, tanh, tanh
    // Which of Y, Y_h and Y_c the node is asked for, in that order.
    std::vector<bool> outputs{true, true, true};
    // ONNX element type of the floating-point tensors: 1 is float32, 10 is float16.
    int32_t datatype = 1;
    double scale = 1.0;  // of the input values
};

// Plain ONNX LSTM in double precision over the harness inputs (x, w, r, b, lens, h0,
// c0, p; absent ones have empty names).
HarnessOutputs referenceLstm(const LstmCase& c, const std::vector<HarnessTensor>& in) {
    const int64_t T = c.T, N = c.N, I = c.I, H = c.H;
    const int64_t nd = c.direction == "bidirectional" ? 2 : 1;
    // The zeros in y matter: steps beyond an entry's length are never written below and are
    // expected to be 0 in the output. yh and yc get a value for each entry.
    std::vector<double> y(T * nd * N * H, 0.0), yh(nd * N * H), yc(nd * N * H);
    // Inputs are found by position, and the harness drops trailing absent ones, so in may be
    // shorter than eight. Each optional input is therefore read only after its flag in c was
    // checked.
    const auto& X = in[0].values;
    const auto& W = in[1].values;
    const auto& R = in[2].values;
    for (int64_t d = 0; d < nd; ++d) {
        // A reverse layer has the single direction d = 0, a bidirectional one runs backwards at d
        // = 1.
        const bool reverse = c.direction == "reverse" || d == 1;
        std::vector<Function> fs = c.functions;
        if (fs.empty()) fs = {{"sigmoid"}, {"tanh"}, {"tanh"}};
        // With six functions, direction 1 uses entries 3, 4 and 5; with three, both directions
        // share entries 0 to 2.
        const Function& f = fs[fs.size() == 6 ? 3 * d : 0];
        const Function& g = fs[fs.size() == 6 ? 3 * d + 1 : 1];
        const Function& hf = fs[fs.size() == 6 ? 3 * d + 2 : 2];
        for (int64_t b = 0; b < N; ++b) {
            const int64_t len = c.lens.empty() ? T : static_cast<int64_t>(c.lens[b]);
            std::vector<double> h(H, 0.0), cs(H, 0.0);
            // The initial states are {nd, N, H}, hence row d * N + b. Without them both states
            // start at 0.
            for (int64_t j = 0; j < H; ++j) {
                if (c.initialH) h[j] = in[5].values[(d * N + b) * H + j];
                if (c.initialC) cs[j] = in[6].values[(d * N + b) * H + j];
            }
            // A length of 0 runs no step, so the entry's final states are its initial ones and its
            // part of y stays 0.
            for (int64_t s = 0; s < len; ++s) {
                // Backwards starts at the entry's own last step, not at T - 1: with T = 5 and
                // length 2 it visits t = 1, then t = 0. Results are stored at t, so y keeps the
                // order of the input.
                const int64_t t = reverse ? len - 1 - s : s;
                std::vector<double> gate(4 * H);
                // All 4 * H sums are taken before the state changes, since each row reads the
                // whole previous h. The rows come in blocks of H: input gate, output gate, forget
                // gate, cell input.
                for (int64_t row = 0; row < 4 * H; ++row) {
                    double a = 0;
                    for (int64_t i = 0; i < I; ++i)
                        a += X[(t * N + b) * I + i] * W[(d * 4 * H + row) * I + i];
                    for (int64_t m = 0; m < H; ++m) a += h[m] * R[(d * 4 * H + row) * H + m];
                    // Each direction has 8 * H biases, 4 * H for W followed by 4 * H for R, and
                    // both are added. For H = 2, d = 1 and row 3 these are the values at 19 and
                    // 27.
                    if (c.bias)
                        a += in[3].values[d * 8 * H + row] + in[3].values[d * 8 * H + 4 * H + row];
                    gate[row] = a;
                }
                std::vector<double> hn(H), cn(H);
                // Applied to the arguments of f and g, after the peephole term was added. The
                // argument of hf is not clipped.
                const auto clamp = [&](double v) {
                    return c.clip > 0 ? std::min(std::max(v, -double(c.clip)), double(c.clip)) : v;
                };
                // The peephole weights lie in three blocks of H per direction: k = 0 for the input
                // gate, 1 for the output gate, 2 for the forget gate.
                const auto peep = [&](int64_t k, int64_t j) {
                    return c.peepholes ? in[7].values[d * 3 * H + k * H + j] : 0.0;
                };
                for (int64_t j = 0; j < H; ++j) {
                    // The input gate comes first because the coupled forget gate is derived from
                    // it: an ig of 0.7 gives an fg of 0.3, and the forget gate's own sum and
                    // peephole go unused.
                    const double ig = f(clamp(gate[j] + peep(0, j) * cs[j]));
                    const double fg =
                        c.inputForget ? 1.0 - ig : f(clamp(gate[2 * H + j] + peep(2, j) * cs[j]));
                    const double cg = g(clamp(gate[3 * H + j]));
                    cn[j] = fg * cs[j] + ig * cg;
                    // The output gate looks at the new cell state cn, the other two gates at the
                    // old one, so this has to follow the update of cn.
                    const double og = f(clamp(gate[H + j] + peep(1, j) * cn[j]));
                    hn[j] = og * hf(cn[j]);
                    // y is {T, nd, N, H}. With nd = 2, N = 3 and H = 4, a step takes 24 values,
                    // and t = 1, d = 1, b = 2, j = 3 is ((2 + 1) * 3 + 2) * 4 + 3 = 47, the last
                    // value of the second step.
                    y[((t * nd + d) * N + b) * H + j] = hn[j];
                }
                h = hn;
                cs = cn;
            }
            // The states after the entry's own last step: at t = len - 1 going forward, at t = 0
            // going backwards.
            for (int64_t j = 0; j < H; ++j) {
                yh[(d * N + b) * H + j] = h[j];
                yc[(d * N + b) * H + j] = cs[j];
            }
        }
    }
    // Outputs that were not asked for are left out, not replaced by a placeholder: with only Y_h
    // requested the list has a single element.
    HarnessOutputs out;
    const int32_t type = c.datatype;
    if (c.outputs[0]) out.push_back(HarnessOutput{{T, nd, N, H}, y, type});
    if (c.outputs[1]) out.push_back(HarnessOutput{{nd, N, H}, yh, type});
    if (c.outputs[2]) out.push_back(HarnessOutput{{nd, N, H}, yc, type});
    return out;
}

// Builds the node and its inputs for a case. Each tensor has its own fixed seed, and the shapes of
// w, r and b do not depend on T or N, so cases that differ only in these two get the same weights.
LayerHarness lstmHarness(const LstmCase& c) {
    const int64_t nd = c.direction == "bidirectional" ? 2 : 1;
    const double s = c.scale;
    // An empty HarnessTensor holds the place of an absent input, so that later ones keep their
    // ONNX position. x, w and r always have a name, which ends the trimming below at the third
    // input at the latest.
    std::vector<HarnessTensor> inputs = {
        randomTensor("x", {c.T, c.N, c.I}, -s, s, 11, c.datatype),
        randomTensor("w", {nd, 4 * c.H, c.I}, -0.6, 0.6, 12, c.datatype),
        randomTensor("r", {nd, 4 * c.H, c.H}, -0.6, 0.6, 13, c.datatype),
        c.bias ? randomTensor("b", {nd, 8 * c.H}, -0.5, 0.5, 14, c.datatype) : HarnessTensor{},
        c.lens.empty() ? HarnessTensor{} : makeTensor("lens", {c.N}, c.lens, 6),
        c.initialH ? randomTensor("h0", {nd, c.N, c.H}, -1, 1, 15, c.datatype) : HarnessTensor{},
        c.initialC ? randomTensor("c0", {nd, c.N, c.H}, -1, 1, 16, c.datatype) : HarnessTensor{},
        c.peepholes ? randomTensor("p", {nd, 3 * c.H}, -0.5, 0.5, 17, c.datatype) : HarnessTensor{},
    };
    // Trailing omitted inputs are left out of the node.
    while (inputs.back().name.empty()) inputs.pop_back();
    std::string attributes = intAttribute("hidden_size", c.H) +
                             "attribute { name: \"direction\" s: \"" + c.direction +
                             "\" type: STRING } ";
    // Left out at 0, so most cases also run on the layer's default for clip.
    if (c.clip != 0)
        attributes += "attribute { name: \"clip\" f: " + std::to_string(c.clip) + " type: FLOAT } ";
    if (c.inputForget) attributes += intAttribute("input_forget", c.inputForget);
    if (!c.functions.empty()) {
        std::vector<std::string> names;
        std::vector<float> alphas, betas;
        // Only functions that use a parameter may add one, since the builder hands the values out
        // in order. In the bidirectional case a 0 written for the leading Sigmoid would shift the
        // list, and HardSigmoid would get a wrong alpha. {HardSigmoid 0.3 0.4, LeakyRelu 0.1,
        // Softsign} gives alphas {0.3, 0.1} and betas {0.4}.
        for (const Function& f : c.functions) {
            names.push_back(f.name);
            if (f.name == "LeakyRelu" || f.name == "Affine" || f.name == "HardSigmoid")
                alphas.push_back(float(f.alpha));
            if (f.name == "Affine" || f.name == "HardSigmoid") betas.push_back(float(f.beta));
        }
        attributes += stringsAttribute("activations", names);
        if (!alphas.empty()) attributes += floatsAttribute("activation_alpha", alphas);
        if (!betas.empty()) attributes += floatsAttribute("activation_beta", betas);
    }
    // An empty name marks an output as not requested while the others keep their position.
    const std::vector<std::string> outputs = {c.outputs[0] ? "y" : "", c.outputs[1] ? "y_h" : "",
                                              c.outputs[2] ? "y_c" : ""};
    return LayerHarness(LayerOp::onnx("LSTM", 14, attributes), inputs, outputs);
}

TEST(LSTMLayer, MatchesDoublePrecisionReference) {
    // The node's list must name all six functions of a bidirectional layer, so the case that
    // changes only the second direction has to spell out the defaults of the first.
    const Function sigmoid{"Sigmoid"}, tanhF{"Tanh"};
    std::vector<LstmCase> cases;
    cases.push_back(LstmCase("forward, all inputs", 4, 3, 5, 6));
    cases.back().initialH = cases.back().initialC = cases.back().peepholes = true;
    cases.push_back(LstmCase("forward, no bias, batch 1", 5, 1, 7, 9));
    cases.back().bias = false;
    cases.push_back(LstmCase("reverse", 4, 5, 3, 4, "reverse"));
    cases.back().initialH = true;
    cases.push_back(LstmCase("bidirectional with states", 3, 2, 4, 5, "bidirectional"));
    cases.back().initialH = cases.back().initialC = cases.back().peepholes = true;
    cases.push_back(LstmCase("forward sequence lengths [T, 2]", 5, 2, 3, 4));
    // The second entry ends after two of five steps: its Y is 0 from t = 2 on, and Y_h and Y_c
    // come from t = 1.
    cases.back().lens = {5, 2};
    cases.push_back(LstmCase("reverse sequence lengths [T, 2]", 5, 2, 3, 4, "reverse"));
    cases.back().lens = {5, 2};
    cases.back().initialH = cases.back().initialC = true;
    cases.push_back(LstmCase("bidirectional sequence lengths with 0", 4, 3, 3, 3, "bidirectional"));
    // The middle entry runs no step: its Y_h must be its initial h, and its Y_c must be 0 as no
    // initial c is given.
    cases.back().lens = {4, 0, 3};
    cases.back().initialH = true;
    cases.push_back(LstmCase("clip 0.5 with large inputs", 4, 2, 3, 5));
    cases.back().clip = 0.5f;
    // Inputs of up to 8 with weights of up to 0.6 over three columns let the input part of a sum
    // reach 14.4, far beyond the clip of 0.5.
    cases.back().scale = 8;
    cases.back().peepholes = true;
    cases.push_back(LstmCase("coupled input-forget gate", 4, 2, 3, 5));
    cases.back().inputForget = 1;
    cases.back().initialC = cases.back().peepholes = true;
    cases.push_back(LstmCase("coupled gate with clipping, reverse", 3, 5, 4, 3, "reverse"));
    cases.back().inputForget = 1;
    cases.back().clip = 0.5f;
    cases.back().scale = 4;
    cases.push_back(LstmCase("only Y_h", 4, 2, 3, 4));
    cases.back().outputs = {false, true, false};
    cases.push_back(LstmCase("only Y_c", 4, 2, 3, 4, "reverse"));
    cases.back().outputs = {false, false, true};
    // The shorter entry comes first here, so lengths in descending order cannot be taken for
    // granted.
    cases.back().lens = {2, 4};
    cases.push_back(LstmCase("other activations", 3, 2, 3, 4));
    cases.back().functions = {{"HardSigmoid", 0.3, 0.4}, {"LeakyRelu", 0.1}, {"Softsign"}};
    cases.push_back(
        LstmCase("bidirectional, second direction's functions", 3, 2, 3, 4, "bidirectional"));
    // The first three are the defaults and the last three differ, so a layer that used one set for
    // both directions would fail.
    cases.back().functions = {
        sigmoid, tanhF, tanhF, {"HardSigmoid", 0.2, 0.5}, {"Affine", 0.5, 0.1}, {"Relu"}};
    cases.push_back(LstmCase("batch 5", 3, 5, 17, 33));
    cases.back().initialH = true;
    // More (batch, unit) pairs than one task takes: the step is split over the pool.
    cases.push_back(LstmCase("units of a step split over tasks", 2, 5, 6, 450));
    cases.back().initialH = true;
    // Small bidirectional steps run both directions at once on several threads; these
    // are split over the pool one direction after the other.
    cases.push_back(
        LstmCase("bidirectional, units of a step split over tasks", 2, 5, 6, 450, "bidirectional"));
    cases.back().initialH = cases.back().initialC = true;
    // An input projection of over two compute tasks' work runs on the pool; the
    // smaller ones above run on the caller.
    cases.push_back(LstmCase("input projection split over the pool", 16, 2, 64, 128));
    cases.push_back(LstmCase("float16 data", 3, 2, 4, 5));
    cases.back().datatype = 10;
    for (const LstmCase& c : cases) {
        SCOPED_TRACE(c.label);
        LayerHarness h = lstmHarness(c);
        HarnessOptions options;
        options.onAccelerator = false;
        // float16 has 11 significant bits, so rounding alone can change a value by about 5e-4 of
        // its size; the float32 tolerance would be too tight.
        options.tolerance = c.datatype == 10 ? nodra::test::Tolerance{2e-3, 2e-3}
                                             : nodra::test::Tolerance{2e-5, 2e-5};
        // float16 outputs are the float32 results rounded once more.
        h.check([&](const std::vector<HarnessTensor>& in) { return referenceLstm(c, in); },
                options);
    }
}

// The CPU keeps its working storage between runs: a run with other sizes must not
// read the last run's (a longer or shorter sequence, another batch), on 1 and 4
// threads, and going back to the first sizes must give the first results again.
TEST(LSTMLayer, NewInputShapeRemakesTheWorkingStorage) {
    struct Sizes {
        int64_t T, N;
    };
    // Both sizes grow, then shrink below the first ones, then return to them.
    const std::vector<Sizes> sequence = {{4, 2}, {7, 3}, {2, 1}, {4, 2}};
    for (const std::string direction : {"forward", "bidirectional"}) {
        for (uint32_t threads : {1u, 4u}) {
            SCOPED_TRACE(direction + ", threads " + std::to_string(threads));
            auto instance = std::make_shared<nodra::NodraInstance>(threads);
            LstmCase first("first", sequence[0].T, sequence[0].N, 5, 6, direction);
            LayerHarness harness = lstmHarness(first);
            // Built once for all sizes: a graph per size would have no earlier storage to carry
            // over.
            auto graph = harness.build(instance);
            for (const Sizes& sizes : sequence) {
                SCOPED_TRACE("T " + std::to_string(sizes.T) + ", N " + std::to_string(sizes.N));
                LstmCase c("run", sizes.T, sizes.N, 5, 6, direction);
                // Only x is replaced. The weights stay valid because none of their dims contains T
                // or N.
                harness.inputs[0] = lstmHarness(c).inputs[0];
                // The graph still holds the shape of the previous x, so the new one has to be set
                // before the run.
                graph->setInputShape(0, harness.inputs[0].shape());
                LayerHarness::expectNear(referenceLstm(c, harness.inputs), harness.run(*graph),
                                         {2e-5, 2e-5});
            }
        }
    }
}

TEST(LSTMLayer, RefusesBlobsThatDisagree) {
    struct Case {
        std::string label;
        std::string direction;
        Dims w;
        // Empty when the case has no sequence_lens input.
        Dims lensDims;
        int32_t lensType;
        std::vector<double> lens;
        // 0 leaves the hidden_size attribute out.
        int hidden;
        std::string message;
    };
    // The fixed x is {3, 2, 3}, so with a hidden size of 2 a fitting W is {1, 8, 3} and each case
    // departs from that in one point: 12 rows are not 4 * 2, 4 columns are not 3, three lengths do
    // not fit a batch of 2, and the length 4 exceeds T = 3. Lengths occur as int32 (6) and int64
    // (7), and as the refused float32 (1).
    const std::vector<Case> cases = {
        {"wrong-case direction", "Forward", {1, 8, 3}, {}, 6, {}, 2, "invalid direction is set"},
        {"bidirectional with one W",
         "bidirectional",
         {1, 8, 3},
         {},
         6,
         {},
         2,
         "Dim Z of tensor W must equal 2 when direction bidirectional."},
        {"hidden_size missing",
         "forward",
         {1, 8, 3},
         {},
         6,
         {},
         0,
         "hidden_size must have positive value."},
        {"W rows",
         "forward",
         {1, 12, 3},
         {},
         6,
         {},
         2,
         "Dim Y of tensor W must equal 4 * hidden_size."},
        {"W columns",
         "forward",
         {1, 8, 4},
         {},
         6,
         {},
         2,
         "Dim X of tensor W must equal dim X of tensor X."},
        {"float lengths",
         "forward",
         {1, 8, 3},
         {2},
         1,
         {1, 1},
         2,
         "Unexpected input[4] datatype. Expected is int32|int64, but actual is float32 ."},
        {"lengths count",
         "forward",
         {1, 8, 3},
         {3},
         6,
         {1, 1, 1},
         2,
         "Dim X of tensor SEQUENCE_LENS must equal dim Y of tensor X."},
        {"length above T",
         "forward",
         {1, 8, 3},
         {2},
         7,
         {4, 1},
         2,
         "sequence_lens values must lie in [0, seq_length]."},
        {"negative length",
         "reverse",
         {1, 8, 3},
         {2},
         6,
         {-1, 1},
         2,
         "sequence_lens values must lie in [0, seq_length]."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without hidden_size, r is still shaped for 2, so that the missing attribute is the only
        // thing to complain about.
        const int64_t H = c.hidden > 0 ? c.hidden : 2;
        std::vector<HarnessTensor> inputs = {randomTensor("x", {3, 2, 3}, -1, 1),
                                             randomTensor("w", c.w, -1, 1),
                                             randomTensor("r", {c.w[0], 4 * H, H}, -1, 1)};
        if (!c.lensDims.empty()) {
            // Fills the place of the absent B, which puts the lengths at input[4], the index that
            // the datatype message names.
            inputs.push_back(HarnessTensor{});
            inputs.push_back(makeTensor("lens", c.lensDims, c.lens, c.lensType));
        }
        std::string attributes =
            "attribute { name: \"direction\" s: \"" + c.direction + "\" type: STRING } ";
        if (c.hidden > 0) attributes += intAttribute("hidden_size", c.hidden);
        LayerHarness h(LayerOp::onnx("LSTM", 14, attributes), inputs, {"y"});
        expectRefused(h, c.message);
    }
}

// ---- accelerator path ----------------------------------------------------------

std::vector<HarnessTensor> smallInputs(int64_t nd, bool constantWeights, bool bias) {
    // T = 3, N = 2, four input columns and a hidden size of 2, hence 4 * 2 = 8 rows in w and r and
    // 8 * 2 = 16 biases. Callers have to set hidden_size to 2 to match.
    std::vector<HarnessTensor> inputs = {randomTensor("x", {3, 2, 4}, -1, 1),
                                         randomTensor("w", {nd, 8, 4}, -1, 1, 2),
                                         randomTensor("r", {nd, 8, 2}, -1, 1, 3)};
    // x is never marked constant; the flag for the weights decides whether the layer may keep its
    // accelerator handle between runs.
    inputs[1].constant = inputs[2].constant = constantWeights;
    if (bias) {
        inputs.push_back(randomTensor("b", {nd, 16}, -1, 1, 4));
        inputs.back().constant = constantWeights;
    }
    return inputs;
}

TEST(LSTMAccelerator, SupportQueryReceivesShapesAndAttributes) {
    struct Case {
        std::string label;
        std::string attributes;
        int64_t nd;
        bool bias;
        std::vector<std::string> outputs;
        // Expected contents of the query. direction is a code: 0 for forward, 2 for bidirectional.
        bool defaults;
        int32_t direction;
        int32_t inputForget;
        float clip;
    };
    const std::vector<Case> cases = {
        {"defaults", "", 1, true, {"y", "y_h", "y_c"}, true, 0, 0, 0.0f},
        {"relu gates",
         stringsAttribute("activations", {"Relu", "Tanh", "Tanh"}),
         1,
         false,
         {"y", "", ""},
         false,
         0,
         0,
         0.0f},
        {"bidirectional, coupled, clipped",
         "attribute { name: \"direction\" s: \"bidirectional\" type: STRING } " +
             intAttribute("input_forget", 1) + "attribute { name: \"clip\" f: 0.25 type: FLOAT } ",
         2,
         true,
         {"", "y_h", ""},
         true,
         2,
         1,
         0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto module = FakeAcceleratorModule::create();  // declines LSTM
        auto instance = makeInstanceWithAccelerator(module);
        LayerHarness h(LayerOp::onnx("LSTM", 14, intAttribute("hidden_size", 2) + c.attributes),
                       smallInputs(c.nd, true, c.bias), c.outputs);
        auto graph = h.build(instance);
        h.run(*graph);
        // Ends the test if the module was never asked, before the first query is read.
        ASSERT_FALSE(module->lstmQueries.empty());
        const FakeAcceleratorModule::LstmQuery& q = module->lstmQueries[0];
        // Three outputs (Y, Y_h, Y_c) followed by the eight inputs in ONNX order, so x is at 3, B
        // at 6, and sequence_lens, the initial states and the peepholes at 7 to 10.
        ASSERT_EQ(q.shapes.size(), 11u);
        EXPECT_EQ(q.defaultActivations, c.defaults);
        EXPECT_EQ(q.direction, c.direction);
        EXPECT_EQ(q.inputForget, c.inputForget);
        EXPECT_EQ(q.layout, 0);
        EXPECT_FLOAT_EQ(q.clip, c.clip);
        // Outputs: present ones carry the inferred shapes.
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(q.shapes[k].absent, c.outputs[k].empty() ? 1 : 0);
        if (!c.outputs[0].empty()) {
            // dims run from the innermost dimension outwards: the {T, nd, N, H} of Y arrives as x
            // = H up to w = T.
            EXPECT_EQ(q.shapes[0].dims.x, 2);  // H
            EXPECT_EQ(q.shapes[0].dims.y, 2);  // N
            EXPECT_EQ(q.shapes[0].dims.z, c.nd);
            EXPECT_EQ(q.shapes[0].dims.w, 3);  // T
        }
        EXPECT_EQ(q.shapes[3].absent, 0);
        // The innermost dimension of x, its four input columns.
        EXPECT_EQ(q.shapes[3].dims.x, 4);
        EXPECT_EQ(q.shapes[6].absent, c.bias ? 0 : 1);
        // smallInputs provides none of the last four inputs, so they are marked absent in all
        // cases.
        for (size_t k = 7; k < 11; ++k) EXPECT_EQ(q.shapes[k].absent, 1);
        // A declining module leaves the layer on the CPU.
        EXPECT_EQ(module->calls(FakeOp::createLstmHandle), 0);
        EXPECT_EQ(module->calls(FakeOp::runLstm), 0);
    }
}

// With constant weights the first run finds no handle and creates one, and the second is offered
// it: offers {false, true}, one creation. With weights as graph inputs the data may change between
// runs, so neither run is offered a handle and each creates its own.
TEST(LSTMAccelerator, HandleIsKeptForConstantWeightsAndRemadeOtherwise) {
    struct Case {
        std::string label;
        bool constantWeights;
        std::vector<bool> offers;  // per run: the update call saw a live handle
        size_t creations;
    };
    const std::vector<Case> cases = {
        {"constant W, R, B", true, {false, true}, 1},
        {"W, R, B graph inputs", false, {false, false}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeAcceleratorModule::Options options;
        options.lstmSupported = true;
        auto module = FakeAcceleratorModule::create(options);
        auto instance = makeInstanceWithAccelerator(module);
        LayerHarness h(LayerOp::onnx("LSTM", 14, intAttribute("hidden_size", 2)),
                       smallInputs(1, c.constantWeights, true), {"y", "", "y_c"});
        auto graph = h.build(instance);
        h.run(*graph);
        h.run(*graph);
        // Compares the whole list, so it also checks that the update call came exactly once per
        // run.
        EXPECT_EQ(module->lstmUpdateOffers, c.offers);
        ASSERT_EQ(module->lstmCreations.size(), c.creations);
        // Y_h, initial_h and initial_c are missing: empty memories.
        const std::vector<bool> empty = {false, true,  false, false, false,
                                         false, false, true,  true};
        // Y_h is at position 1, between Y and Y_c; the two initial states are the last entries.
        EXPECT_EQ(module->lstmCreations[0].empty, empty);
        EXPECT_EQ(module->lstmCreations[0].direction, 0);
        // Both runs must go to the accelerator, whether or not the handle was kept.
        EXPECT_EQ(module->calls(FakeOp::runLstm), 2);
    }
}

}  // namespace
}  // namespace lstm_layer_test
