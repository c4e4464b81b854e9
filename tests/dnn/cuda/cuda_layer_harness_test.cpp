// Layers through the engine on the module of the CUDA plug-in's host-emulation
// variant (HarnessPath::CudaHost): the engine makes the module through the plug-in's
// exports, activations run on it and layers without an operator of the module fall
// back to the CPU with the CPU's results. With the graph inputs set on the module's memories (both
// records, withCudaHost) Transpose runs on the module up to four merged axes, on the
// Transpose layer test's random cases, and Pad (the three fills, crops among the
// pads), DepthToSpace, SpaceToDepth, Resize (Upsample nearest, linear),
// ScatterElements (the FP32 record: the layer keeps it off half-precision modules) and
// ScatterND against references of their own. (The reshaping layers, Gather, GatherElements,
// GatherND and Slice run there in their own layer tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/layer_harness.h"
#include "support/transpose_cases.h"

namespace cuda_layer_harness_test {
namespace {

using namespace nodra::test;

TEST(CudaLayerHarness, LayersFallBackToTheCpuWithItsResults) {
    const struct {
        const char* op;
        double (*f)(double);
        bool onModule;
    } cases[] = {
        {"Relu", [](double x) { return x > 0 ? x : 0.0; }, true},
        {"Abs", [](double x) { return std::fabs(x); }, true},
        {"Neg", [](double x) { return -x; }, true},
        {"Sin", [](double x) { return std::sin(x); }, true},
        {"Cos", [](double x) { return std::cos(x); }, true},
        {"Floor", [](double x) { return std::floor(x); }, false},
        {"Sigmoid", [](double x) { return 1 / (1 + std::exp(-x)); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        LayerHarness harness(LayerOp::onnx(c.op, 13), {randomTensor("x", {2, 3, 5}, -4.0, 4.0, 7)},
                             {"y"});
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread, HarnessPath::CudaHost};
        options.tolerance = {1e-6, 1e-6};
        options.onCudaHost = c.onModule;
        harness.check(elementwise(c.f), options);
    }
}

// The activation layers on both records with the inputs on the module, against
// their double-precision formulas (once, not per instruction-set level). The FP16
// record's tolerance is wider where half steps cancel.
TEST(CudaLayerHarness, ActivationsRunOnTheModule) {
    const auto sigmoid = [](double x) { return 1 / (1 + std::exp(-x)); };
    const auto softplus = [](double x) { return x >= 20 ? x : std::log1p(std::exp(x)); };
    const Tolerance exact{0.0, 0.0}, approx{2e-6, 1e-5}, half{4e-3, 4e-3}, cancels{1e-2, 4e-3};
    const struct {
        const char* what;
        LayerOp op;
        std::function<double(double)> f;
        double low, high;
        Tolerance tolerance, halfTolerance;
    } cases[] = {
        {"Relu", LayerOp::onnx("Relu", 14), [](double x) { return x > 0 ? x : 0.0; }, -4, 4, exact,
         half},
        {"LeakyRelu", LayerOp::onnx("LeakyRelu", 16, R"(attribute { name: "alpha" f: 0.1 })"),
         [](double x) { return x < 0 ? double(0.1f) * x : x; }, -4, 4, approx, half},
        {"Tanh", LayerOp::onnx("Tanh", 13), [](double x) { return std::tanh(x); }, -6, 6, approx,
         half},
        {"Sigmoid", LayerOp::onnx("Sigmoid", 13), sigmoid, -10, 10, approx, half},
        {"Elu", LayerOp::onnx("Elu", 6, R"(attribute { name: "alpha" f: 0.5 })"),
         [](double x) { return x >= 0 ? x : 0.5 * std::expm1(x); }, -6, 6, approx, half},
        {"Clip",
         LayerOp::onnx("Clip", 6,
                       R"(attribute { name: "min" f: -1.5 } attribute { name: "max" f: 2 })"),
         [](double x) { return std::fmin(2.0, std::fmax(-1.5, x)); }, -4, 4, exact, half},
        {"Erf", LayerOp::onnx("Erf", 13), [](double x) { return std::erf(x); }, -4, 4, approx,
         half},
        {"Softplus", LayerOp::onnx("Softplus", 1), softplus, -10, 30, approx, half},
        {"Selu",
         LayerOp::onnx("Selu", 6,
                       R"(attribute { name: "alpha" f: 2 } attribute { name: "gamma" f: 3 })"),
         [](double x) { return x >= 0 ? 3 * x : 6 * std::expm1(x); }, -5, 5, approx, half},
        {"HardSigmoid", LayerOp::onnx("HardSigmoid", 6),
         [](double x) { return std::fmax(0.0, std::fmin(1.0, double(0.2f) * x + 0.5)); }, -5, 5,
         approx, half},
        {"Softsign", LayerOp::onnx("Softsign", 1), [](double x) { return x / (std::fabs(x) + 1); },
         -10, 10, approx, half},
        {"Celu", LayerOp::onnx("Celu", 12, R"(attribute { name: "alpha" f: 2 })"),
         [](double x) { return std::fmax(0.0, x) + std::fmin(0.0, 2 * std::expm1(x / 2)); }, -6, 6,
         approx, half},
        {"HardSwish", LayerOp::onnx("HardSwish", 14),
         [](double x) { return x * std::fmax(0.0, std::fmin(1.0, x / 6 + 0.5)); }, -8, 8, approx,
         cancels},
        {"ThresholdedRelu", LayerOp::onnx("ThresholdedRelu", 10),
         [](double x) { return x > 1 ? x : 0.0; }, -3, 3, exact, half},
        {"Gelu", LayerOp::onnx("Gelu", 20),
         [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }, -6, 6, approx,
         cancels},
        {"Mish", LayerOp::onnx("Mish", 18), [=](double x) { return x * std::tanh(softplus(x)); },
         -10, 10, approx, cancels},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, {randomTensor("x", {2, 3, 50}, c.low, c.high, 17)}, {"y"});
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread};
        options.tolerance = c.tolerance;
        options.halfTolerance = c.halfTolerance;
        harness.check(elementwise(c.f), withCudaHost(options, true));
    }
}

// Binary element-wise layers on both records with the inputs on the module, of equal
// shapes and with the second input (3, 1) broadcast against (2, 3, 4).
TEST(CudaLayerHarness, BinaryElementwiseRunsOnTheModule) {
    const struct {
        const char* op;
        int32_t opset;
        double (*f)(double, double);
        double low;  // of the second input (Pow and Div keep it positive)
    } cases[] = {
        {"Add", 14, [](double u, double v) { return u + v; }, -4},
        {"Sub", 14, [](double u, double v) { return u - v; }, -4},
        {"Mul", 14, [](double u, double v) { return u * v; }, -4},
        {"Div", 14, [](double u, double v) { return u / v; }, 0.5},
        {"Max", 13, [](double u, double v) { return u > v ? u : v; }, -4},
        {"Min", 13, [](double u, double v) { return u < v ? u : v; }, -4},
        {"Pow", 15, [](double u, double v) { return std::pow(std::fabs(u), v); }, 0.5},
    };
    for (const auto& c : cases) {
        for (const bool broadcast : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.op << (broadcast ? " broadcast" : ""));
            const std::vector<int64_t> bDims =
                broadcast ? std::vector<int64_t>{3, 1} : std::vector<int64_t>{2, 3, 4};
            // Pow takes a positive base.
            const double aLow = std::string(c.op) == "Pow" ? 0.25 : -4;
            LayerHarness harness(
                LayerOp::onnx(c.op, c.opset),
                {randomTensor("a", {2, 3, 4}, aLow, 4, 5), randomTensor("b", bDims, c.low, 4, 6)},
                {"y"});
            const auto f = c.f;
            const Reference reference = [f, broadcast](const std::vector<HarnessTensor>& in) {
                HarnessOutput out{{2, 3, 4}, std::vector<double>(24), 1};
                for (size_t i = 0; i < 24; ++i)
                    out.values[i] = f(in[0].values[i], in[1].values[broadcast ? i / 4 % 3 : i]);
                return HarnessOutputs{out};
            };
            HarnessOptions options;
            options.paths = {HarnessPath::CpuOneThread};
            options.tolerance = {1e-6, 1e-6};
            options.halfTolerance = {4e-3, 4e-3};
            harness.check(reference, withCudaHost(options, true));
        }
    }
}

// Cast to integer and boolean targets on both records with the input on the module.
TEST(CudaLayerHarness, CastToIntegerTargetsRunsOnTheModule) {
    // (Negative values to an unsigned target wrap on the CPU and saturate at 0 on the
    // module: the unsigned case takes non-negative inputs.)
    const struct {
        int32_t to;
        double (*f)(double);
        double low;
    } cases[] = {
        {6, [](double x) { return std::trunc(x); }, -100},       // int32
        {7, [](double x) { return std::trunc(x); }, -100},       // int64
        {3, [](double x) { return std::trunc(x); }, -100},       // int8
        {2, [](double x) { return std::trunc(x); }, 0},          // uint8
        {9, [](double x) { return x == 0 ? 0.0 : 1.0; }, -100},  // bool
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        LayerHarness harness(LayerOp::onnx("Cast", 13, intAttribute("to", c.to)),
                             {randomTensor("x", {2, 3, 5}, c.low, 100.0, 9)}, {"y"});
        const auto f = c.f;
        const int32_t to = c.to;
        const Reference reference = [f, to](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{in[0].dims, in[0].values, to};
            for (double& v : out.values) v = f(v);
            return HarnessOutputs{out};
        };
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread};
        options.tolerance = {0.0, 0.0};
        harness.check(reference, withCudaHost(options, true));
    }
}

// Once, not per instruction-set level: the module's kernels do not depend on it.
TEST(CudaLayerHarness, TransposeRunsOnTheModuleUpToFourMergedAxes) {
    for (const RandomTranspose& c : randomTransposes(1234, 4)) {
        SCOPED_TRACE(describe(c));
        const LayerHarness harness = transposeHarness(c);
        HarnessOptions options;
        options.tolerance = {0.0, 0.0};
        options.paths = {HarnessPath::CpuOneThread};
        const std::vector<uint32_t> extents(c.extents.begin(), c.extents.end());
        options = withCudaHost(options, mergesToFour(extents, c.perm));
        harness.check(transposeReference(c.perm), options);
    }
}

std::string stringAttribute(const char* name, const char* value) {
    return std::string("attribute { name: \"") + name + "\" type: STRING s: \"" + value + "\" }";
}
std::string intAttribute(const char* name, int64_t value) {
    return std::string("attribute { name: \"") + name + "\" type: INT i: " + std::to_string(value) +
           " }";
}

// Row-major strides of dims.
std::vector<int64_t> stridesOf(const std::vector<int64_t>& dims) {
    std::vector<int64_t> s(dims.size(), 1);
    for (size_t k = dims.size(); k-- > 1;) s[k - 1] = s[k] * dims[k];
    return s;
}

// Pad in the CPU layer's rules: constant fills outside the input; edge and reflect
// stay inside what the crops of negative pads keep of each axis.
HarnessOutput padReference(const HarnessTensor& x, const std::vector<int64_t>& begins,
                           const std::vector<int64_t>& ends, const std::string& mode, double fill) {
    const size_t r = x.dims.size();
    std::vector<int64_t> out(r);
    for (size_t k = 0; k < r; ++k) out[k] = x.dims[k] + begins[k] + ends[k];
    const std::vector<int64_t> os = stridesOf(out), is = stridesOf(x.dims);
    HarnessOutput y{out, {}, 1};
    int64_t count = 1;
    for (int64_t d : out) count *= d;
    for (int64_t i = 0; i < count; ++i) {
        int64_t offset = 0;
        bool inside = true;
        for (size_t k = 0; k < r; ++k) {
            const int64_t e = x.dims[k];
            int64_t t = i / os[k] % out[k] - begins[k];
            const int64_t lo = std::max<int64_t>(0, -begins[k]);
            const int64_t hi = std::min<int64_t>(e - 1, e - 1 + ends[k]);
            if (mode == "constant") {
                inside = inside && t >= 0 && t < e;
            } else if (mode == "edge" || lo == hi) {
                t = std::min(std::max(t, lo), hi);
            } else {
                while (t < lo || t > hi) t = t < lo ? 2 * lo - t : 2 * hi - t;
            }
            offset += t * is[k];
        }
        y.values.push_back(inside ? x.values[size_t(offset)] : fill);
    }
    return y;
}

TEST(CudaLayerHarness, PadRunsOnTheModule) {
    const struct {
        std::vector<int64_t> dims, begins, ends;
    } cases[] = {
        {{3}, {1}, {1}},                             // [1, 2, 3] reflected by 1: [2, 1, 2, 3, 2]
        {{1, 1, 2, 2}, {0, 0, 1, 1}, {0, 0, 1, 1}},  // 1x1x2x2 to 1x1x4x4
        {{2, 3, 4, 5}, {0, 1, 2, 1}, {1, 0, 1, 3}},  // every axis
        {{5, 4}, {-3, 2}, {3, 0}},                   // a crop and a pad on one axis
        {{3, 6, 2}, {2, -2, 0}, {1, 3, 1}},
    };
    for (const char* mode : {"constant", "reflect", "edge"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode) + " rank " + std::to_string(c.dims.size()));
            HarnessTensor x = randomTensor("x", c.dims, -5.0, 5.0, 11);
            if (c.dims.size() == 1) x.values = {1, 2, 3};
            std::vector<double> pads(c.begins.begin(), c.begins.end());
            pads.insert(pads.end(), c.ends.begin(), c.ends.end());
            HarnessTensor p = makeTensor("pads", {int64_t(pads.size())}, pads, 7);
            p.constant = true;
            std::vector<HarnessTensor> inputs = {x, p};
            if (std::string(mode) == "constant") {
                HarnessTensor v = makeTensor("value", {}, {2.5});
                v.constant = true;
                inputs.push_back(v);
            }
            LayerHarness harness(LayerOp::onnx("Pad", 13, stringAttribute("mode", mode)), inputs);
            HarnessOptions options;
            options.tolerance = {0.0, 0.0};
            options.paths = {HarnessPath::CpuOneThread};
            const std::string m = mode;
            harness.check(
                [&](const std::vector<HarnessTensor>& in) {
                    return HarnessOutputs{padReference(in[0], c.begins, c.ends, m, 2.5)};
                },
                withCudaHost(options, true));
        }
    }
}

// DepthToSpace (DCR or CRD) or SpaceToDepth of an NCHW tensor with block b.
HarnessOutput depthSpaceReference(const HarnessTensor& x, int64_t b, bool toSpace, bool dcr) {
    const int64_t n = x.dims[0], c = x.dims[1], h = x.dims[2], w = x.dims[3];
    const std::vector<int64_t> out = toSpace ? std::vector<int64_t>{n, c / (b * b), h * b, w * b}
                                             : std::vector<int64_t>{n, c * b * b, h / b, w / b};
    HarnessOutput y{out, {}, 1};
    for (int64_t i = 0; i < n; ++i)
        for (int64_t oc = 0; oc < out[1]; ++oc)
            for (int64_t oh = 0; oh < out[2]; ++oh)
                for (int64_t ow = 0; ow < out[3]; ++ow) {
                    int64_t ic, ih, iw;
                    if (toSpace) {
                        const int64_t offset = (oh % b) * b + ow % b;
                        ic = dcr ? offset * out[1] + oc : oc * b * b + offset;
                        ih = oh / b;
                        iw = ow / b;
                    } else {
                        ic = oc % c;
                        ih = oh * b + oc / c / b;
                        iw = ow * b + oc / c % b;
                    }
                    y.values.push_back(x.values[size_t(((i * c + ic) * h + ih) * w + iw)]);
                }
    return y;
}

TEST(CudaLayerHarness, DepthToSpaceAndSpaceToDepthRunOnTheModule) {
    for (const int64_t b : {2, 3}) {
        for (const char* mode : {"DCR", "CRD", ""}) {
            const bool toSpace = *mode != 0, dcr = std::string(mode) == "DCR";
            SCOPED_TRACE(std::string(toSpace ? mode : "SpaceToDepth") + " b " + std::to_string(b));
            const HarnessTensor x =
                toSpace ? randomTensor("x", {2, 2 * b * b, 3, 2}, -9.0, 9.0, uint32_t(b))
                        : randomTensor("x", {2, 3, 2 * b, 3 * b}, -9.0, 9.0, uint32_t(b));
            std::string attributes = intAttribute("blocksize", b);
            if (toSpace) attributes += " " + stringAttribute("mode", mode);
            LayerHarness harness(
                LayerOp::onnx(toSpace ? "DepthToSpace" : "SpaceToDepth", 13, attributes), {x});
            HarnessOptions options;
            options.tolerance = {0.0, 0.0};
            options.paths = {HarnessPath::CpuOneThread};
            harness.check(
                [&](const std::vector<HarnessTensor>& in) {
                    return HarnessOutputs{depthSpaceReference(in[0], b, toSpace, dcr)};
                },
                withCudaHost(options, true));
        }
    }
}

// Resize of an NCHW tensor by per-axis factors: nearest in the Upsample rule
// (asymmetric coordinates, truncated for a growing axis) or linear with half_pixel
// coordinates, from the CPU layer's float coordinates.
HarnessOutput resizeReference(const HarnessTensor& x, const std::vector<float>& scales,
                              bool linear) {
    const size_t r = x.dims.size();
    std::vector<int64_t> out(r);
    for (size_t k = 0; k < r; ++k) out[k] = int64_t(std::floor(float(x.dims[k]) * scales[k]));
    // Per axis and output position: (index, weight) taps.
    std::vector<std::vector<std::vector<std::pair<int64_t, double>>>> taps(r);
    for (size_t k = 0; k < r; ++k) {
        const int64_t n = x.dims[k];
        for (int64_t o = 0; o < out[k]; ++o) {
            if (scales[k] == 1.0f) {
                taps[k].push_back({{std::min(o, n - 1), 1.0}});
                continue;
            }
            const double inv = 1.0 / double(scales[k]);
            if (!linear) {
                const float f = float(o * inv);
                taps[k].push_back({{std::min<int64_t>(int64_t(std::trunc(f)), n - 1), 1.0}});
                continue;
            }
            const float f = float((o + 0.5) * inv - 0.5);
            const int64_t i0 =
                std::min<int64_t>(std::max<int64_t>(int64_t(std::floor(f)), 0), n - 1);
            if (f >= 0.0f && f < float(n - 1))
                taps[k].push_back({{i0, 1.0 - (double(f) - i0)}, {i0 + 1, double(f) - i0}});
            else
                taps[k].push_back({{i0, 1.0}});
        }
    }
    const std::vector<int64_t> os = stridesOf(out), is = stridesOf(x.dims);
    int64_t count = 1;
    for (int64_t d : out) count *= d;
    HarnessOutput y{out, std::vector<double>(size_t(count), 0.0), 1};
    for (int64_t i = 0; i < count; ++i) {
        // Every combination of the axes' taps.
        std::vector<size_t> pick(r, 0);
        while (true) {
            double weight = 1.0;
            int64_t offset = 0;
            for (size_t k = 0; k < r; ++k) {
                const auto& t = taps[k][size_t(i / os[k] % out[k])][pick[k]];
                weight *= t.second;
                offset += t.first * is[k];
            }
            y.values[size_t(i)] += weight * x.values[size_t(offset)];
            size_t k = r;
            while (k-- > 0 && ++pick[k] == taps[k][size_t(i / os[k] % out[k])].size()) pick[k] = 0;
            if (k == size_t(-1)) break;
        }
    }
    return y;
}

TEST(CudaLayerHarness, ResizeRunsOnTheModule) {
    const struct {
        std::vector<int64_t> dims;
        std::vector<float> scales;
        bool linear;
    } cases[] = {
        {{1, 2, 3, 4}, {1, 1, 2, 3}, false},  // Upsample, nearest
        {{2, 3, 4}, {1, 2, 2}, false},
        {{1, 3, 4, 4}, {1, 1, 2, 2}, true},  // linear, half_pixel
        {{2, 5, 6}, {1, 0.5f, 1.5f}, true},
        {{7}, {2.5f}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.linear ? "linear" : "nearest") + " rank " +
                     std::to_string(c.dims.size()));
        const HarnessTensor x = randomTensor("x", c.dims, -2.0, 2.0, 5);
        HarnessTensor scales = makeTensor("scales", {int64_t(c.scales.size())},
                                          std::vector<double>(c.scales.begin(), c.scales.end()));
        scales.constant = true;
        LayerHarness harness =
            c.linear
                ? LayerHarness(LayerOp::onnx("Resize", 13,
                                             stringAttribute("mode", "linear") + " " +
                                                 stringAttribute("coordinate_transformation_mode",
                                                                 "half_pixel")),
                               {x, makeTensor("", {}, {}), scales})
                : LayerHarness(LayerOp::onnx("Upsample", 9), {x, scales});
        HarnessOptions options;
        options.tolerance = {1e-5, 1e-5};
        options.paths = {HarnessPath::CpuOneThread};
        harness.check(
            [&](const std::vector<HarnessTensor>& in) {
                return HarnessOutputs{resizeReference(in[0], c.scales, c.linear)};
            },
            withCudaHost(options, true));
    }
}

// x combined with u by the reduction.
double combine(double x, double u, const std::string& reduction) {
    return reduction == "add"   ? double(float(x + u))
           : reduction == "mul" ? double(float(x * u))
                                : u;
}

// ScatterElements along `axis` (inputs data, indices, updates), updates applied in
// order.
HarnessOutput scatterElementsReference(const std::vector<HarnessTensor>& in, int64_t axis,
                                       const std::string& reduction) {
    const HarnessTensor &data = in[0], &idx = in[1], &upd = in[2];
    HarnessOutput y{data.dims, data.values, 1};
    const std::vector<int64_t> ds = stridesOf(data.dims), is = stridesOf(idx.dims);
    for (size_t p = 0; p < idx.values.size(); ++p) {
        int64_t offset = 0;
        for (size_t k = 0; k < idx.dims.size(); ++k) {
            int64_t c = int64_t(p) / is[k] % idx.dims[k];
            if (int64_t(k) == axis) {
                c = int64_t(idx.values[p]);
                if (c < 0) c += data.dims[k];
            }
            offset += c * ds[k];
        }
        y.values[size_t(offset)] = combine(y.values[size_t(offset)], upd.values[p], reduction);
    }
    return y;
}

// ScatterND (inputs data, indices, updates), tuples applied in order.
HarnessOutput scatterNDReference(const std::vector<HarnessTensor>& in,
                                 const std::string& reduction) {
    const HarnessTensor &data = in[0], &idx = in[1], &upd = in[2];
    HarnessOutput y{data.dims, data.values, 1};
    const size_t k = size_t(idx.dims.back());
    const std::vector<int64_t> ds = stridesOf(data.dims);
    const int64_t slice = k == 0 ? 0 : ds[k - 1];
    for (size_t t = 0; t < idx.values.size() / k; ++t) {
        int64_t offset = 0;
        for (size_t j = 0; j < k; ++j) {
            int64_t c = int64_t(idx.values[t * k + j]);
            if (c < 0) c += data.dims[j];
            offset += c * ds[j];
        }
        for (int64_t e = 0; e < slice; ++e) {
            double& o = y.values[size_t(offset + e)];
            o = combine(o, upd.values[size_t(int64_t(t) * slice + e)], reduction);
        }
    }
    return y;
}

TEST(CudaLayerHarness, ScatterElementsAndScatterNDRunOnTheModule) {
    const auto indices = [](std::vector<int64_t> dims, std::vector<double> values) {
        HarnessTensor t = makeTensor("indices", dims, std::move(values), 7);
        t.constant = true;
        return t;
    };
    for (const char* reduction : {"none", "add", "mul"}) {
        SCOPED_TRACE(reduction);
        const std::string attributes =
            intAttribute("axis", 0) + " " + stringAttribute("reduction", reduction);
        // Along axis 0 of 3 x 5 with a repeated row: sums and products of duplicates.
        LayerHarness elements(LayerOp::onnx("ScatterElements", 18, attributes),
                              {randomTensor("data", {3, 5}, -2.0, 2.0, 3),
                               indices({2, 5}, {1, -1, 0, 2, 1, 1, 2, 0, -1, 1}),
                               randomTensor("updates", {2, 5}, -2.0, 2.0, 4)});
        HarnessOptions options;
        options.tolerance = {1e-6, 1e-6};
        options.paths = {HarnessPath::CpuOneThread, HarnessPath::CudaHost};
        options.cudaHostPreload = true;
        options.onCudaHost = true;
        const std::string red = reduction;
        elements.check(
            [&](const std::vector<HarnessTensor>& in) {
                return HarnessOutputs{scatterElementsReference(in, 0, red)};
            },
            options);
        // Two whole 4 x 4 slices of 4 x 4 x 4, and elements named twice.
        LayerHarness slices(
            LayerOp::onnx("ScatterND", 18, stringAttribute("reduction", reduction)),
            {randomTensor("data", {4, 4, 4}, -2.0, 2.0, 5), indices({2, 1}, {2, -4}),
             randomTensor("updates", {2, 4, 4}, -2.0, 2.0, 6)});
        LayerHarness twice(
            LayerOp::onnx("ScatterND", 18, stringAttribute("reduction", reduction)),
            {randomTensor("data", {3, 4}, -2.0, 2.0, 7), indices({3, 2}, {1, 2, -2, -2, 0, 3}),
             randomTensor("updates", {3}, -2.0, 2.0, 8)});
        HarnessOptions both;
        both.tolerance = {1e-6, 1e-6};
        both.paths = {HarnessPath::CpuOneThread};
        for (const LayerHarness* h : {&slices, &twice}) {
            h->check(
                [&](const std::vector<HarnessTensor>& in) {
                    return HarnessOutputs{scatterNDReference(in, red)};
                },
                withCudaHost(both, true));
        }
    }
}

}  // namespace
}  // namespace cuda_layer_harness_test
