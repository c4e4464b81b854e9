// nodra:isa-test
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/resize_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"

namespace resize_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::ResizeLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::test::Tolerance;

// Datatype handed to makeTensor for the sizes tensors. Other tensors use a different datatype, 1
// being the default in constantTensor, and the "integer scales" case passes this one on purpose to
// get refused.
constexpr int32_t kInt64 = 7;

// The value goes between the quotes unescaped, so neither argument may contain a quote or a
// backslash. The results of these helpers can be joined with plain +, because each one is a
// complete attribute block.
std::string stringAttribute(const std::string& name, const std::string& value) {
    return "attribute { name: \"" + name + "\" s: \"" + value + "\" type: STRING }";
}
// std::to_string prints six decimals, so a value such as 0.0000001 would be written as 0.000000.
// The values used in these tests, such as -0.75, -0.5 and 10, come through exactly.
std::string floatAttribute(const std::string& name, float value) {
    return "attribute { name: \"" + name + "\" f: " + std::to_string(value) + " type: FLOAT }";
}
std::string intAttribute(const std::string& name, int value) {
    return "attribute { name: \"" + name + "\" i: " + std::to_string(value) + " type: INT }";
}
std::string floatsAttribute(const std::string& name, const std::vector<float>& values) {
    std::string text = "attribute { name: \"" + name + "\"";
    for (float v : values) text += " floats: " + std::to_string(v);
    return text + " type: FLOATS }";
}

// The settings of one resize, as the reference reads them.
struct Setting {
    std::string mode = "nearest";
    std::string coordinate = "half_pixel";
    // Besides the ONNX names this also takes "simple", a rule that axisTaps knows and for which
    // settingAttributes writes no attribute.
    std::string nearest = "round_prefer_floor";
    double cubicA = -0.75;
    bool excludeOutside = false;
    // Used for an output element as soon as one of its axes yields no taps, which happens only
    // with tf_crop_and_resize.
    double extrapolation = 0.0;
};

// One axis tap: an input index and its weight.
struct Tap {
    // Lies within 0 to nIn - 1 for each tap that axisTaps returns, so reference can read the input
    // without a bounds check.
    int64_t index;
    // The weights of one axis add up to 1 apart from rounding. Cubic weights can be negative.
    double weight;
};

// The taps of output index i along one axis, empty when the position lies outside
// the crop. The coordinate is rounded to float32 as the layer keeps it.
std::vector<Tap> axisTaps(const Setting& s, int64_t i, double scale, int64_t nOut, int64_t nIn,
                          double start, double end, bool cubicAxis) {
    // A scale of 1 copies the axis before any coordinate rule is looked at, so nearest, linear,
    // cubic and even a crop region have no effect on that axis. The comparison is made in float32,
    // the precision in which the scales are given.
    if (static_cast<float>(scale) == 1.0f) return {{std::min(i, nIn - 1), 1.0}};
    double x = 0.0;
    const std::string& c = s.coordinate;
    if (c == "half_pixel" || (c == "pytorch_half_pixel" && nOut > 1)) {
        // Pixel centres are mapped onto each other. With scale 2, outputs 0, 1 and 2 land on
        // -0.25, 0.25 and 0.75, so positions below 0 are normal here and are brought back to the
        // edge further down.
        x = (i + 0.5) / scale - 0.5;
    } else if (c == "pytorch_half_pixel") {
        // Reached only when the output axis has length 1; longer axes took the half_pixel formula
        // above.
        x = 0.0;
    } else if (c == "align_corners") {
        // First and last samples coincide: going from 3 to 7, output 3 lands on 3 * 2 / 6 = 1. An
        // output of length 1 has to be handled apart because nOut - 1 would be a zero divisor.
        x = nOut == 1 ? 0.0 : static_cast<double>(i) * (nIn - 1) / (nOut - 1);
    } else if (c == "asymmetric") {
        x = i / scale;
    } else if (c == "tf_half_pixel_for_nn") {
        x = (i + 0.5) / scale;
    } else {
        // start and end are fractions of nIn - 1. For nIn 4, nOut 3, start 0.4 and end 1.2 the
        // positions are 1.2, 2.4 and 3.6. A single output takes the middle of the region: nIn 3
        // with 0.2 to 0.6 gives 0.5 * 0.8 * 2 = 0.8.
        x = nOut > 1 ? start * (nIn - 1) + i * (end - start) * (nIn - 1) / (nOut - 1)
                     : 0.5 * (start + end) * (nIn - 1);
    }
    // The rounding has to come before the crop bounds and the tie tests below, since both turn on
    // exact values: a position that becomes exactly 2.5 in float32 must count as a tie here too.
    x = static_cast<float>(x);
    const bool crop = c == "tf_crop_and_resize";
    // Only a crop can fall outside; with nIn 4 the position 3.6 is beyond 3 and yields no taps.
    // The other coordinate modes are clamped to the edge instead.
    if (crop && (x < 0 || x > nIn - 1)) return {};
    auto clampIndex = [&](int64_t k) { return std::max<int64_t>(0, std::min(k, nIn - 1)); };
    if (s.mode == "nearest") {
        double r = 0;
        const std::string& n = s.nearest;
        // The rule depends on the direction of the resize: position 1.67 gives 2 when shrinking
        // and 1 when enlarging.
        if (n == "simple") r = scale < 1 ? std::ceil(x) : std::trunc(x);
        // std::round moves ties away from zero, so the half case is caught first: 2.5 gives 2 here
        // but 3 under round_prefer_ceil. A tie at -0.5 becomes -1 in both rules, and clampIndex
        // turns that into 0.
        if (n == "round_prefer_floor") r = (x - std::floor(x) == 0.5) ? std::floor(x) : std::round(x);
        if (n == "round_prefer_ceil") r = std::round(x);
        if (n == "floor") r = std::floor(x);
        if (n == "ceil") r = std::ceil(x);
        return {{clampIndex(static_cast<int64_t>(r)), 1.0}};
    }
    // In cubic mode the axes before the last two are interpolated linearly; cubicAxis is true only
    // for the last two.
    if (s.mode == "linear" || !cubicAxis) {
        // Both edges return a single tap, which guarantees that f + 1 below is still a valid
        // index. It also covers an input of length 1, where each position is either at most 0 or
        // at least nIn - 1.
        if (x <= 0) return {{0, 1.0}};
        if (x >= nIn - 1) return {{nIn - 1, 1.0}};
        const int64_t f = static_cast<int64_t>(std::floor(x));
        // Position 1.25 gives index 1 with weight 0.75 and index 2 with weight 0.25. On a whole
        // position the second weight is 0, and reference then skips that sample.
        return {{f, 1.0 - (x - f)}, {f + 1, x - f}};
    }
    const double f = std::floor(x), t = x - f, a = s.cubicA;
    // Cubic convolution weight for a sample at distance d, zero from distance 2 on. With a = -0.75
    // and t = 0.5 the four distances are 1.5, 0.5, 0.5 and 1.5, giving -0.09375, 0.59375, 0.59375
    // and -0.09375, which add up to 1.
    auto kernel = [a](double d) {
        d = std::fabs(d);
        if (d <= 1) return (a + 2) * d * d * d - (a + 3) * d * d + 1;
        if (d < 2) return a * d * d * d - 5 * a * d * d + 8 * a * d - 4 * a;
        return 0.0;
    };
    std::vector<Tap> taps;
    double sum = 0;
    // The four samples around x sit at f - 1 to f + 2, so their distances from x are t + 1, t, 1 -
    // t and 2 - t.
    for (int k = -1; k <= 2; ++k) {
        const int64_t index = static_cast<int64_t>(f) + k;
        double w = kernel(t - k);
        // The test must use the unclamped index, because clampIndex would hide that the sample is
        // outside. Without excludeOutside the weight is kept and falls on the edge sample, which
        // then appears in several taps.
        if (s.excludeOutside && (index < 0 || index > nIn - 1)) w = 0;
        sum += w;
        taps.push_back({clampIndex(index), w});
    }
    if (s.excludeOutside) {
        // Dropping outside taps leaves a sum other than 1. With a = -0.5, x = 0.5 and index -1
        // dropped, 0.5625 + 0.5625 - 0.0625 = 1.0625 remains, and without this division a constant
        // input would not stay constant.
        for (Tap& tap : taps) tap.weight /= sum;
    }
    return taps;
}

// A plain resize of input 0 to outDims: per output element the sum over the tap
// product of every axis; taps of zero weight are not read.
HarnessOutput reference(const Setting& s, const HarnessTensor& x, const std::vector<double>& scales,
                        const std::vector<int64_t>& outDims, std::vector<double> roi = {}) {
    const size_t r = x.dims.size();
    // The layout is all starts followed by all ends, which is why axis j reads roi[j] and roi[j +
    // r]. The default covers the whole input, from 0 to 1 on each axis.
    if (roi.empty()) {
        roi.assign(r, 0.0);
        roi.resize(2 * r, 1.0);
    }
    HarnessOutput out;
    out.dims = outDims;
    int64_t count = 1;
    for (int64_t d : outDims) count *= d;
    // Row-major strides, the last axis being contiguous: dims {1, 2, 3, 4} give {24, 12, 4, 1}. x
    // must have rank 1 or more, because the loop starts from r - 1.
    std::vector<int64_t> inStride(r, 1);
    for (size_t j = r - 1; j-- > 0;) inStride[j] = inStride[j + 1] * x.dims[j + 1];
    for (int64_t e = 0; e < count; ++e) {
        std::vector<std::vector<Tap>> taps(r);
        int64_t rest = e;
        bool outside = false;
        // Splits the flat output index into coordinates, last axis first. For outDims {1, 2, 7,
        // 5}, e = 37 gives 37 % 5 = 2, then 7 % 7 = 0, then 1 % 2 = 1, that is element (0, 1, 0,
        // 2).
        for (size_t j = r; j-- > 0;) {
            const int64_t i = rest % outDims[j];
            rest /= outDims[j];
            taps[j] = axisTaps(s, i, scales[j], outDims[j], x.dims[j], roi[j], roi[j + r],
                               j + 2 >= r);
            outside = outside || taps[j].empty();
        }
        // One axis outside is enough to replace the whole element. Skipping the sum is also
        // needed, because the loop below reads the first tap of each axis.
        if (outside) {
            out.values.push_back(s.extrapolation);
            continue;
        }
        double sum = 0;
        std::vector<size_t> pick(r, 0);
        // Walks through the combinations of one tap per axis; two linear axes with two taps each
        // give four products.
        while (true) {
            double w = 1;
            int64_t offset = 0;
            for (size_t j = 0; j < r; ++j) {
                w *= taps[j][pick[j]].weight;
                offset += taps[j][pick[j]].index * inStride[j];
            }
            // The test is more than a shortcut: 0 times NaN or infinity is NaN, so multiplying
            // anyway would spread a sample that carries no weight.
            if (w != 0) sum += w * x.values[offset];
            // Advances pick like an odometer, last axis first: an axis that reaches its end goes
            // back to 0 and carries into the one before it.
            size_t j = r;
            while (j-- > 0 && ++pick[j] == taps[j].size()) pick[j] = 0;
            // When the first axis wraps as well, the final j-- takes the unsigned j from 0 to its
            // largest value, which marks the end. Stopping at axis 0 without a wrap leaves j at 0
            // and the loop goes on.
            if (j == static_cast<size_t>(-1)) break;
        }
        out.values.push_back(sum);
    }
    return out;
}

std::vector<double> scalesOf(const std::vector<int64_t>& in, const std::vector<int64_t>& out) {
    std::vector<double> s;
    for (size_t j = 0; j < in.size(); ++j) {
        // The quotient is formed in float32 and only then widened, so the reference divides by the
        // factor that KernelKeptAndRemadeForNewSizes expects from getInternalScale. For 3 to 7 the
        // double 7/3 would be slightly different.
        s.push_back(static_cast<float>(static_cast<float>(out[j]) / static_cast<float>(in[j])));
    }
    return s;
}

std::string settingAttributes(const Setting& s) {
    std::string text = stringAttribute("mode", s.mode) +
                       stringAttribute("coordinate_transformation_mode", s.coordinate);
    // "simple" has no attribute value to write. The cubic and crop settings below are likewise
    // written only for the modes that use them.
    if (s.nearest != "simple") text += stringAttribute("nearest_mode", s.nearest);
    if (s.mode == "cubic") {
        text += floatAttribute("cubic_coeff_a", static_cast<float>(s.cubicA));
        if (s.excludeOutside) text += intAttribute("exclude_outside", 1);
    }
    if (s.coordinate == "tf_crop_and_resize") {
        text += floatAttribute("extrapolation_value", static_cast<float>(s.extrapolation));
    }
    return text;
}

HarnessOptions cpuOptions() {
    HarnessOptions options;
    // The reference sums in double but rounds positions to float32, so results agree closely, not
    // bit for bit.
    options.tolerance = Tolerance{2e-5, 2e-5};
    options.paths = {HarnessPath::CpuOneThread, HarnessPath::CpuThreads};
    return options;
}

// Set either scales or sizes; when both are filled, the test loop uses scales and ignores sizes.
// Trailing members may be left out of the braces and are then empty.
struct ReferenceCase {
    Setting setting;
    std::vector<int64_t> in;
    std::vector<float> scales;  // empty: sizes below
    std::vector<int64_t> sizes;
    std::vector<double> roi;  // empty: no roi input
};

// Resize at opset 13 against the reference on the CPU with 1 and N threads, scales
// or sizes as constant inputs. The cases cover both the SIMD kernel (linear with
// equal outer axes, nearest 2x) and the table path.
TEST(ResizeLayer, MatchesReferenceAcrossModes) {
    Setting linear;
    linear.mode = "linear";
    Setting nearest;
    Setting cubic;
    cubic.mode = "cubic";
    std::vector<ReferenceCase> cases;
    for (const char* coordinate : {"half_pixel", "pytorch_half_pixel", "align_corners",
                                   "asymmetric"}) {
        Setting s = linear;
        s.coordinate = coordinate;
        // Inputs 1 to 3 wide, outputs not multiples of 4.
        cases.push_back({s, {1, 2, 3, 1}, {}, {1, 2, 7, 5}});
        cases.push_back({s, {2, 3, 2, 3}, {}, {2, 3, 5, 9}});
        // An output height of 1 reaches the special branches for nOut == 1 in pytorch_half_pixel
        // and align_corners. The scale is 0.25 there, so the shortcut for scale 1 does not hide
        // them.
        cases.push_back({s, {1, 1, 4, 2}, {}, {1, 1, 1, 11}});
        // 5 * 0.5 = 2.5 gives 2 rows and 7 * 1.5 = 10.5 gives 10 columns. The given scale no
        // longer equals out / in (0.5 against 2 / 5 = 0.4), so this checks which of the two is
        // used for positions.
        cases.push_back({s, {2, 5, 7}, {1.0f, 0.5f, 1.5f}, {}});
        // Outer axes resized: the table path.
        cases.push_back({s, {2, 3, 4}, {}, {3, 5, 6}});
        cases.push_back({s, {6}, {}, {13}});
    }
    for (const char* mode : {"round_prefer_floor", "round_prefer_ceil", "floor",
                             "ceil"}) {
        for (const char* coordinate : {"half_pixel", "asymmetric", "align_corners",
                                       "tf_half_pixel_for_nn"}) {
            Setting s = nearest;
            s.nearest = mode;
            s.coordinate = coordinate;
            // Scale 2 with asymmetric puts output 1 on 0.5, where the rounding rules part:
            // round_prefer_floor and floor take sample 0, round_prefer_ceil and ceil take sample
            // 1.
            cases.push_back({s, {1, 2, 3, 3}, {1.0f, 1.0f, 2.0f, 2.0f}, {}});
            cases.push_back({s, {1, 2, 5, 4}, {}, {1, 3, 3, 7}});
            cases.push_back({s, {2, 4, 6}, {1.0f, 0.6f, 0.5f}, {}});
        }
    }
    for (bool exclude : {false, true}) {
        for (const char* coordinate : {"half_pixel", "align_corners", "asymmetric"}) {
            Setting s = cubic;
            s.excludeOutside = exclude;
            s.coordinate = coordinate;
            // Two different coefficients are used so that a layer working with one fixed value,
            // whatever cubic_coeff_a says, would fail in one of the two rounds.
            s.cubicA = exclude ? -0.5 : -0.75;
            cases.push_back({s, {1, 2, 4, 4}, {1.0f, 1.0f, 1.5f, 0.8f}, {}});
            cases.push_back({s, {3, 2}, {}, {7, 5}});
        }
    }
    for (const char* mode : {"nearest", "linear", "cubic"}) {
        Setting s;
        s.mode = mode;
        s.coordinate = "tf_crop_and_resize";
        // Far from the inputs, which are drawn between -2 and 2, so an extrapolated element cannot
        // pass for a sampled one.
        s.extrapolation = 10.0;
        // Crop regions partly outside the input take the extrapolation value.
        cases.push_back({s, {1, 1, 4, 4}, {}, {1, 1, 3, 5}, {0, 0, 0.4, -0.3, 1, 1, 1.2, 0.8}});
        // The single row lies at 0.8, inside the input. The columns lie at 0.1, 0.36, 0.62, 0.88,
        // 1.14 and 1.4, so the last two are past index 1 and take the extrapolation value.
        cases.push_back({s, {1, 1, 3, 2}, {}, {1, 1, 1, 6}, {0, 0, 0.2, 0.1, 1, 1, 0.6, 1.4}});
    }

    for (const ReferenceCase& c : cases) {
        const Setting& s = c.setting;
        SCOPED_TRACE(s.mode + " " + s.coordinate + " " + s.nearest + " in " +
                     ::testing::PrintToString(c.in) + " scales " +
                     ::testing::PrintToString(c.scales) + " sizes " +
                     ::testing::PrintToString(c.sizes));
        const HarnessTensor x = randomTensor("x", c.in, -2.0, 2.0, 5);
        std::vector<HarnessTensor> inputs{x};
        // tf_half_pixel_for_nn exists up to opset 12, where roi must be given.
        const int32_t opset = s.coordinate == "tf_half_pixel_for_nn" ? 12 : 13;
        // Inputs are found by position: 1 is roi, 2 is scales and 3 is sizes. The empty tensor
        // keeps the slot filled when there is no roi.
        HarnessTensor roi = makeTensor("", {}, {});
        if (!c.roi.empty() || opset == 12) {
            std::vector<double> values = c.roi;
            // Two values per axis. Their size has no effect on the expected result, since only
            // tf_crop_and_resize reads the region and reference is given the empty c.roi.
            if (values.empty()) values.assign(2 * c.in.size(), 0.5);
            roi = makeTensor("roi", {static_cast<int64_t>(values.size())}, values);
            roi.constant = true;
        }
        inputs.push_back(roi);
        std::vector<double> scales;
        std::vector<int64_t> outDims;
        if (c.scales.empty()) {
            HarnessTensor sizes = makeTensor("sizes", {static_cast<int64_t>(c.sizes.size())},
                                             std::vector<double>(c.sizes.begin(), c.sizes.end()),
                                             kInt64);
            sizes.constant = true;
            inputs.push_back(makeTensor("", {}, {}));
            inputs.push_back(sizes);
            outDims = c.sizes;
            // With sizes the factors have to be derived, while in the other branch they are used
            // as given.
            scales = scalesOf(c.in, c.sizes);
        } else {
            HarnessTensor t = makeTensor("scales", {static_cast<int64_t>(c.scales.size())},
                                         std::vector<double>(c.scales.begin(), c.scales.end()));
            t.constant = true;
            inputs.push_back(t);
            for (size_t j = 0; j < c.in.size(); ++j) {
                scales.push_back(c.scales[j]);
                // Computed in float32 and rounded down, with 1 as the lower limit: 4 * 0.8 = 3.2
                // gives 3, and 2 * 0.4 = 0.8 would give 0 but becomes 1.
                outDims.push_back(std::max<int64_t>(
                    1, static_cast<int64_t>(std::floor(static_cast<float>(c.in[j]) * c.scales[j]))));
            }
        }
        LayerHarness harness(LayerOp::onnx("Resize", opset, settingAttributes(s)), inputs);
        const HarnessOutput expected = reference(s, x, scales, outDims, c.roi);
        harness.check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                      cpuOptions());
    }
}

// The message of what f throws; empty when nothing.
template <typename F>
std::string thrownMessage(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

HarnessTensor constantTensor(const std::string& name, std::vector<double> values,
                             int32_t datatype = 1) {
    // The count is taken before std::move hands the values over; afterwards the size of the vector
    // is no longer reliable. The result has rank 1.
    const int64_t count = static_cast<int64_t>(values.size());
    HarnessTensor t = makeTensor(name, {count}, std::move(values), datatype);
    t.constant = true;
    return t;
}

// Resize at opset 10 defaults to asymmetric nearest with the simple rule (ceil below
// scale 1, truncation above); Upsample takes its scales from input 1 at opset 9 and
// from the attribute at opsets 7 and 8.
TEST(ResizeLayer, OpsetTenAndUpsampleDefaults) {
    const HarnessTensor x = randomTensor("x", {1, 2, 5, 3}, -2.0, 2.0, 3);
    Setting simple;
    simple.coordinate = "asymmetric";
    simple.nearest = "simple";
    struct Case {
        LayerOp op;
        std::vector<double> scales;
        // False for Upsample 7 and 8, whose factors are already in the attribute text; scales then
        // serves only the reference and must repeat the same numbers.
        bool scalesInput;
        Setting setting;
    };
    Setting linear = simple;
    linear.mode = "linear";
    // At scale 0.6 the three output rows sit at 0, 1.67 and 3.33 and take rows 0, 2 and 4. At 1.5,
    // output row 2 sits at 1.33 and takes row 1. The last case also doubles the channel axis, so
    // an outer axis is interpolated linearly.
    const std::vector<Case> cases = {
        {LayerOp::onnx("Resize", 10), {1, 1, 0.6, 0.7}, true, simple},
        {LayerOp::onnx("Resize", 10), {1, 1, 1.5, 2.5}, true, simple},
        {LayerOp::onnx("Resize", 10, stringAttribute("mode", "linear")), {1, 1, 1.5, 2.5}, true,
         linear},
        {LayerOp::onnx("Upsample", 9), {1, 1, 2, 3}, true, simple},
        {LayerOp::onnx("Upsample", 8, floatsAttribute("scales", {1, 1, 2, 2})), {1, 1, 2, 2},
         false, simple},
        {LayerOp::onnx("Upsample", 7,
                       floatsAttribute("scales", {1, 2, 1.5, 2}) +
                           stringAttribute("mode", "linear")),
         {1, 2, 1.5, 2}, false, linear},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op.type + " " + std::to_string(c.op.opset) + " " + c.op.body);
        std::vector<HarnessTensor> inputs{x};
        if (c.scalesInput) inputs.push_back(constantTensor("scales", c.scales));
        std::vector<int64_t> outDims;
        for (size_t j = 0; j < 4; ++j) {
            outDims.push_back(std::max<int64_t>(
                1, static_cast<int64_t>(std::floor(static_cast<float>(x.dims[j]) *
                                                   static_cast<float>(c.scales[j])))));
        }
        std::vector<double> scales;
        // 0.6 and 0.7 have no exact float32 value, so they are rounded first; otherwise positions
        // near a whole number could fall on the other side of the ceil or trunc.
        for (double v : c.scales) scales.push_back(static_cast<float>(v));
        const HarnessOutput expected = reference(c.setting, x, scales, outDims);
        HarnessOptions options = cpuOptions();
        LayerHarness(c.op, inputs)
            .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                   options);
    }
}

TEST(ResizeLayer, BuilderRefusesOpsetsAndAttributes) {
    const HarnessTensor x = randomTensor("x", {1, 1, 2, 2}, -1.0, 1.0);
    struct Case {
        LayerOp op;
        const char* message;  // empty: accepted
    };
    // The opset cases sit one step outside each end of the supported ranges. The scales attribute
    // is refused for Upsample 9, although the test above passes it at opsets 7 and 8.
    const Case cases[] = {
        {LayerOp::onnx("Resize", 9), "Supported opset is 10-24"},
        {LayerOp::onnx("Resize", 25), "Supported opset is 10-24"},
        {LayerOp::onnx("Upsample", 6), "Supported opset is 7-9"},
        {LayerOp::onnx("Upsample", 10), "Supported opset is 7-9"},
        {LayerOp::onnx("Upsample", 9, stringAttribute("mode", "cubic")),
         "Unexpected attribute(mode) value [ cubic ], opset=9"},
        {LayerOp::onnx("Resize", 13, stringAttribute("mode", "area")),
         "Unexpected attribute(mode) value [ area ], opset=13"},
        {LayerOp::onnx("Resize", 13,
                       stringAttribute("coordinate_transformation_mode", "tf_half_pixel_for_nn")),
         "Unexpected attribute(coordinate_transformation_mode) value [ tf_half_pixel_for_nn ], "
         "opset=13"},
        {LayerOp::onnx("Resize", 18,
                       stringAttribute("coordinate_transformation_mode", "half_pixel_symmetric")),
         "coordinate_transformation_mode: half_pixel_symmetric is not supported."},
        {LayerOp::onnx("Resize", 13, stringAttribute("nearest_mode", "nearest")),
         "Unexpected attribute(nearest_mode) value [ nearest ], opset=13"},
        {LayerOp::onnx("Resize", 18, stringAttribute("keep_aspect_ratio_policy", "not_larger")),
         "attribute: keep_aspect_ratio_policy is not supported."},
        {LayerOp::onnx("Resize", 18, intAttribute("antialias", 1)),
         "attribute: antialias is not supported."},
        {LayerOp::onnx("Resize", 18, intAttribute("axes", 1)), "Unknown attribute 'axes' is found."},
        {LayerOp::onnx("Upsample", 9, floatsAttribute("scales", {1, 1, 2, 2})),
         "Unknown attribute 'scales' is found."},
    };
    auto instance = std::make_shared<NodraInstance>(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op.type + " " + std::to_string(c.op.opset) + " " + c.op.body);
        LayerHarness harness(c.op, {x, constantTensor("scales", {1, 1, 2, 2})});
        // Only build is called, so each refusal has to come while the graph is being built, not
        // when it runs.
        const std::string message = thrownMessage([&] { harness.build(instance); });
        // If nothing is thrown, message is empty and the search for the expected text fails, so a
        // wrongly accepted operator is reported as well.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// Accepted attribute values that change nothing, and exclude_outside only at 1.
TEST(ResizeLayer, NeutralAttributesAndDefaults) {
    const HarnessTensor x = randomTensor("x", {1, 1, 2, 2}, -1.0, 1.0);
    auto instance = std::make_shared<NodraInstance>(1);
    const HarnessTensor none = makeTensor("", {}, {});
    struct Case {
        LayerOp op;
        int32_t coordinate;
        int32_t nearest;
        bool exclude;
    };
    const Case cases[] = {
        {LayerOp::onnx("Resize", 18,
                       stringAttribute("keep_aspect_ratio_policy", "stretch") +
                           intAttribute("antialias", 0) + intAttribute("exclude_outside", 2)),
         ResizeLayer::kHalfPixel, ResizeLayer::kRoundPreferFloor, false},
        {LayerOp::onnx("Resize", 18, intAttribute("exclude_outside", 1)), ResizeLayer::kHalfPixel,
         ResizeLayer::kRoundPreferFloor, true},
        {LayerOp::onnx("Resize", 10), ResizeLayer::kAsymmetric, ResizeLayer::kSimple, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op.body);
        std::vector<HarnessTensor> inputs{x};
        // From opset 11 on, input 1 is roi and scales move to input 2, so the slot has to be
        // filled; at opset 10 scales are input 1.
        if (c.op.opset > 10) inputs.push_back(none);
        inputs.push_back(constantTensor("scales", {1, 1, 2, 2}));
        LayerHarness harness(c.op, inputs);
        auto graph = harness.build(instance);
        // The cast gives null if the layer found is of another type. ASSERT_NE then leaves the
        // whole test, so the cases after it do not run.
        auto layer =
            std::dynamic_pointer_cast<ResizeLayer>(graph->getLayerManager().getLayer("y"));
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getCoordinateMode(), c.coordinate);
        EXPECT_EQ(layer->getNearestMode(), c.nearest);
        EXPECT_EQ(layer->getExcludeOutside(), c.exclude);
        EXPECT_EQ(layer->getTypeName(), "Resize");
        EXPECT_EQ(harness.run(*graph)[0].dims, (std::vector<int64_t>{1, 1, 4, 4}));
    }
}

// Inputs that the layer refuses when it runs, and the shapes the rule gives.
TEST(ResizeLayer, BadInputsAndShapeRule) {
    const HarnessTensor x = randomTensor("x", {1, 2, 2, 3}, -1.0, 1.0);
    const HarnessTensor none = makeTensor("", {}, {});
    struct Case {
        const char* label;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        const char* message;  // empty: runs
        std::vector<int64_t> dims;
    };
    // Each message is a part of the expected text, so the surrounding wording may vary. In the
    // first case 2 * 0.4 = 0.8 rounds down to 0 and is raised to 1. The "huge scale" case asks for
    // 2 * 3e9 = 6e9 rows.
    const std::vector<Case> cases = {
        {"scale 0.4 on 2 gives 1", LayerOp::onnx("Resize", 13),
         {x, none, constantTensor("scales", {1, 1, 0.4, 1})}, "", {1, 2, 1, 3}},
        {"no roi at opset 11", LayerOp::onnx("Resize", 11),
         {x, none, constantTensor("scales", {1, 1, 2, 2})}, "Opset is 11 but roi is unspecified.",
         {}},
        {"no roi at opset 13", LayerOp::onnx("Resize", 13),
         {x, none, constantTensor("scales", {1, 1, 2, 2})}, "", {1, 2, 4, 6}},
        {"scales and sizes", LayerOp::onnx("Resize", 13),
         {x, none, constantTensor("scales", {1, 1, 2, 2}),
          constantTensor("sizes", {1, 2, 4, 6}, kInt64)},
         "Only one of scales and sizes can be specified.", {}},
        {"neither scales nor sizes", LayerOp::onnx("Resize", 13), {x, none, none, none},
         "Only one of scales and sizes can be specified.", {}},
        {"sizes shorter than the rank", LayerOp::onnx("Resize", 13),
         {x, none, none, constantTensor("sizes", {4, 6}, kInt64)},
         "Invalid input dimension and weight(size).", {}},
        {"negative sizes", LayerOp::onnx("Resize", 13),
         {x, none, none, constantTensor("sizes", {1, 2, -4, 6}, kInt64)}, "negative", {}},
        {"scales shorter than the rank", LayerOp::onnx("Resize", 13),
         {x, none, constantTensor("scales", {2, 2})}, "2 scales given for an input of rank 4", {}},
        {"negative scale", LayerOp::onnx("Resize", 13),
         {x, none, constantTensor("scales", {1, 1, -2, 2})}, "must not be negative", {}},
        {"huge scale", LayerOp::onnx("Resize", 13),
         {x, none, constantTensor("scales", {1, 1, 3e9, 2})}, "too large", {}},
        {"integer scales", LayerOp::onnx("Resize", 13),
         {x, none, constantTensor("scales", {1, 1, 2, 2}, kInt64)},
         "Unexpected input[2] datatype. Expected is", {}},
        {"cubic with a resized channel axis", LayerOp::onnx("Resize", 13, stringAttribute("mode", "cubic")),
         {x, none, constantTensor("scales", {1, 2, 2, 2})},
         "scale[1] must be 1.0, but scale[1] is 2.000000", {}},
        {"cubic on rank 1", LayerOp::onnx("Resize", 13, stringAttribute("mode", "cubic")),
         {makeTensor("v", {3}, {1, 2, 3}), none, constantTensor("scales", {2})},
         "Cubic supports 2 or greater dimensions resize.", {}},
        {"roi of the wrong length",
         LayerOp::onnx("Resize", 13,
                       stringAttribute("coordinate_transformation_mode", "tf_crop_and_resize")),
         {x, constantTensor("roi", {0, 0, 1, 1}), constantTensor("scales", {1, 1, 2, 2})},
         "Invalid input dim and weight(roi).", {}},
        {"upsample 9 with one input", LayerOp::onnx("Upsample", 9), {x},
         "Expected 2 input blobs, but 1 blobs specified.", {}},
    };
    auto instance = std::make_shared<NodraInstance>(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LayerHarness harness(c.op, c.inputs);
        HarnessOutputs out;
        // Build and run share one guarded call, so a refusal counts at either stage. When one is
        // thrown, out stays empty and dims are not checked.
        const std::string message =
            thrownMessage([&] { out = harness.run(*harness.build(instance)); });
        if (*c.message == '\0') {
            EXPECT_EQ(message, "");
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].dims, c.dims);
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
}

// A sample under a zero weight is never read: a NaN there stays out of the output
// (asymmetric 0.5 lands exactly on even inputs, their odd neighbours hold NaN), on
// the kernel path (rank 4, equal outer axes) and the table path (rank 3, outer
// axis resized).
TEST(ResizeLayer, NaNUnderZeroWeightDoesNotSpread) {
    const double nan = std::nan("");
    Setting s;
    s.mode = "linear";
    s.coordinate = "asymmetric";
    for (const std::vector<int64_t>& dims :
         {std::vector<int64_t>{1, 1, 2, 6}, std::vector<int64_t>{2, 2, 6}}) {
        SCOPED_TRACE(::testing::PrintToString(dims));
        HarnessTensor x = randomTensor("x", dims, -1.0, 1.0);
        for (size_t e = 0; e < x.values.size(); ++e) {
            // An odd flat index is an odd column only because the last axis has an even length, 6;
            // with an odd length the NaNs would shift from row to row.
            if (e % 2 == 1) x.values[e] = nan;
        }
        std::vector<double> scales(dims.size(), 1.0);
        // Outputs 0, 1 and 2 land on 0, 2 and 4. Output 1 has taps 2 with weight 1 and 3 with
        // weight 0, and column 3 holds NaN.
        scales.back() = 0.5;
        if (dims.size() == 3) scales[0] = 1.5;
        std::vector<int64_t> outDims = dims;
        outDims.back() = 3;
        if (dims.size() == 3) outDims[0] = 3;
        const HarnessOutput expected = reference(s, x, scales, outDims);
        // Checks the reference first: if it held a NaN itself, the comparison below could not show
        // that the layer keeps them out.
        for (double v : expected.values) ASSERT_FALSE(std::isnan(v));
        LayerHarness harness(LayerOp::onnx("Resize", 13, settingAttributes(s)),
                             {x, makeTensor("", {}, {}),
                              constantTensor("scales", std::vector<double>(scales))});
        harness.check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                      cpuOptions());
    }
}

// The kernel is made once and reused while the scales stay; a computed sizes input
// turns into new scales (and a new kernel) whenever its values change.
TEST(ResizeLayer, KernelKeptAndRemadeForNewSizes) {
    Setting s;
    s.mode = "linear";
    const HarnessTensor x = randomTensor("x", {1, 2, 3, 4}, -1.0, 1.0, 9);
    // Not marked constant, unlike the sizes in the other tests, because its values are replaced
    // between runs of the same graph.
    HarnessTensor sizes = makeTensor("sizes", {4}, {1, 2, 5, 7}, kInt64);
    LayerHarness harness(LayerOp::onnx("Resize", 13, settingAttributes(s)),
                         {x, makeTensor("", {}, {}), makeTensor("", {}, {}), sizes});
    auto instance = std::make_shared<NodraInstance>(3);
    auto graph = harness.build(instance);
    auto layer = std::dynamic_pointer_cast<ResizeLayer>(graph->getLayerManager().getLayer("y"));
    ASSERT_NE(layer, nullptr);
    // The second entry repeats the first, so the scales stay the same. The third changes both
    // resized axes, from 3 to 2 rows and from 4 to 9 columns, and its result is right only if the
    // kernel follows.
    for (const std::vector<double>& wanted :
         {std::vector<double>{1, 2, 5, 7}, std::vector<double>{1, 2, 5, 7},
          std::vector<double>{1, 2, 2, 9}}) {
        SCOPED_TRACE(::testing::PrintToString(wanted));
        harness.inputs[3].values = wanted;
        const HarnessOutputs out = harness.run(*graph);
        const std::vector<int64_t> outDims(wanted.begin(), wanted.end());
        const HarnessOutput expected = reference(s, x, scalesOf(x.dims, outDims), outDims);
        LayerHarness::expectNear({expected}, out, Tolerance{2e-5, 2e-5});
        EXPECT_TRUE(layer->hasCpuKernel());
        ASSERT_EQ(layer->getInternalScale().size(), 4u);
        // The factor is 7 / 4 = 1.75 in the first two runs and 9 / 4 = 2.25 in the third. Both are
        // exact in float32, so plain equality works.
        EXPECT_EQ(layer->getInternalScale()[3], static_cast<float>(wanted[3]) / 4.0f);
    }
}

// Without an accelerator path the layer runs on the CPU under the fake module.
TEST(ResizeLayer, FallsBackToCpuUnderAccelerator) {
    Setting s;
    s.mode = "linear";
    const HarnessTensor x = randomTensor("x", {1, 2, 3, 4}, -1.0, 1.0, 4);
    const std::vector<int64_t> outDims{1, 2, 6, 8};
    const HarnessOutput expected = reference(s, x, {1, 1, 2, 2}, outDims);
    HarnessOptions options = cpuOptions();
    // Replaces the two CPU paths set by cpuOptions; the tolerance is kept.
    options.paths = {HarnessPath::Accelerator};
    options.onAccelerator = false;
    LayerHarness(LayerOp::onnx("Resize", 13, settingAttributes(s)),
                 {x, makeTensor("", {}, {}), constantTensor("scales", {1, 1, 2, 2})})
        .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
               options);
}

// The module is asked about nearest and linear with the graph's scale tensor, never
// about cubic or crop; a refusal or a declined handle leaves the work to the CPU.
TEST(ResizeLayer, AcceleratorQueriesAndFallback) {
    const HarnessTensor x = randomTensor("x", {1, 2, 3, 4}, -1.0, 1.0, 4);
    const HarnessTensor none = makeTensor("", {}, {});
    // supported is the answer the module is set to give, queried tells whether it should be asked
    // at all, and created whether a handle should be requested from it.
    struct Case {
        std::string mode;
        std::string coordinate;
        bool supported;
        bool queried;
        bool created;
    };
    // The last two rows answer "supported" and still expect no query, which shows that cubic and
    // crop are ruled out by the layer before the module is asked.
    const Case cases[] = {
        {"linear", "half_pixel", false, true, false},
        {"nearest", "asymmetric", true, true, true},
        {"cubic", "half_pixel", true, false, false},
        {"linear", "tf_crop_and_resize", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.coordinate);
        Setting s;
        s.mode = c.mode;
        s.coordinate = c.coordinate;
        std::vector<HarnessTensor> inputs{x, none, constantTensor("scales", {1, 1, 2, 1.5})};
        std::vector<double> roi;
        if (c.coordinate == "tf_crop_and_resize") {
            // The rows stay inside the input. The columns run from 0.6 in steps of 0.54 to 3.3, so
            // the last one is past index 3 and takes the default extrapolation value 0.
            roi = {0, 0, 0.1, 0.2, 1, 1, 0.9, 1.1};
            inputs[1] = constantTensor("roi", roi);
        }
        auto module = FakeAcceleratorModule::create();
        module->options().resizeSupported = c.supported;
        auto instance = makeInstanceWithAccelerator(module, 2);
        LayerHarness harness(LayerOp::onnx("Resize", 13, settingAttributes(s)), inputs);
        auto graph = harness.build(instance);
        const std::vector<int64_t> outDims{1, 2, 6, 6};
        const HarnessOutput expected = reference(s, x, {1, 1, 2, 1.5}, outDims, roi);
        // The second run checks that the CPU result still holds once the first has already been
        // through the refusal or the declined handle.
        for (int run = 0; run < 2; ++run) {
            LayerHarness::expectNear({expected}, harness.run(*graph), Tolerance{2e-5, 2e-5});
        }
        EXPECT_EQ(!module->resizeQueries().empty(), c.queried);
        if (!module->resizeQueries().empty()) {
            const auto& q = module->resizeQueries()[0];
            EXPECT_EQ(q.mode, c.mode == "linear" ? 1 : 0);
            // Only the first two cases are queried, so 0 is checked for half_pixel and 3 for
            // asymmetric.
            EXPECT_EQ(q.coordinateMode, c.coordinate == "half_pixel" ? 0 : 3);
        }
        EXPECT_EQ(module->calls(FakeOp::createResizeHandle) > 0, c.created);
        // Holds for the "created" case too: the handle is requested but declined, so no resize may
        // be started on the module.
        EXPECT_EQ(module->calls(FakeOp::runResize), 0);
    }
}

// Scales the layer computes from the sizes reach the module as the layer's own tensor
// of each factor's float bytes (n x 4, lowest byte first), not rounded to the
// module's element type.
TEST(ResizeLayer, ComputedScalesOfferedAsBytes) {
    Setting s;
    s.mode = "linear";
    const HarnessTensor x = randomTensor("x", {1, 2, 3, 4}, -1.0, 1.0, 4);
    const HarnessTensor none = makeTensor("", {}, {});
    HarnessTensor sizes = makeTensor("sizes", {4}, {1, 2, 5, 7}, kInt64);
    sizes.constant = true;
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module, 2);
    LayerHarness harness(LayerOp::onnx("Resize", 13, settingAttributes(s)), {x, none, none, sizes});
    auto graph = harness.build(instance);
    const std::vector<int64_t> outDims{1, 2, 5, 7};
    LayerHarness::expectNear({reference(s, x, scalesOf(x.dims, outDims), outDims)},
                             harness.run(*graph), Tolerance{2e-5, 2e-5});
    ASSERT_FALSE(module->resizeQueries().empty());
    // The scale tensor is described by its shape alone: four factors, one per input axis, with
    // four bytes for each float, hence rank 2 and 4 by 4.
    const nodra::dnn::DimXYZW& scale = module->resizeQueries()[0].scale;
    EXPECT_EQ(scale.rank, 2);
    EXPECT_EQ(scale.x, 4);
    EXPECT_EQ(scale.y, 4);
    auto layer = std::dynamic_pointer_cast<ResizeLayer>(graph->getLayerManager().getLayer("y"));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->getInternalScale()[3], 7.0f / 4.0f);
}

}  // namespace
}  // namespace resize_layer_test
