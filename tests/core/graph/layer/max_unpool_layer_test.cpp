// nodra:isa-test
// nodra:any-level MaxUnpoolLayer
// MaxUnpool through the graph builder against a double-precision reference on one
// and several threads: values and indices made by a max pooling of 2-D and 3-D
// inputs, with and without the output-shape input; the builder's and the blob
// checks' refusals; positions outside the output refused before anything is written.
#include "core/graph/layer/max_unpool_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace max_unpool_layer_test {
namespace {

using nodra::test::expectRefused;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

// ONNX element type number of int64. The tests pass it for the indices and the output-shape
// tensors, while float32 is written as 1.
constexpr int32_t kInt64 = 7;

// Builds one ONNX node attribute in protobuf text format by repeating the ints field once per
// value: strides with {2, 2} becomes attribute { name: "strides" type: INTS ints: 2 ints: 2 }.
// Callers join several attributes with a space.
std::string intsAttribute(const char* name, const std::vector<int64_t>& values) {
    std::string text = std::string("attribute { name: \"") + name + "\" type: INTS";
    for (int64_t v : values) text += " ints: " + std::to_string(v);
    return text + " }";
}

// Product of the dimensions; an empty list gives 1.
int64_t countOf(const std::vector<int64_t>& dims) {
    int64_t c = 1;
    for (int64_t d : dims) c *= d;
    return c;
}

// Max pooling without pads: the pooled values and the flat positions (over the whole
// input) of the first maximum of each window.
struct Pooled {
    // Batch and channel count first, then one pooled size per spatial axis. The two vectors below
    // run in parallel, one entry per element of these dims in row-major order.
    std::vector<int64_t> dims;
    std::vector<double> values;
    // Kept as double because makeTensor takes its data that way; small whole numbers are exact in
    // a double.
    std::vector<double> positions;
};

// Works for any number of spatial axes. The input must have two more dimensions than the kernel,
// strides must be as long as the kernel, and each spatial size must be at least the kernel size.
Pooled maxPool(const HarnessTensor& x, const std::vector<int64_t>& kernel,
               const std::vector<int64_t>& strides) {
    const size_t n = kernel.size();
    Pooled p;
    p.dims = {x.dims[0], x.dims[1]};
    // Integer division drops a last window that does not fit whole: size 7 with kernel 3 and
    // stride 2 gives (7 - 3) / 2 + 1 = 3.
    for (size_t i = 0; i < n; ++i) p.dims.push_back((x.dims[i + 2] - kernel[i]) / strides[i] + 1);
    const int64_t planes = x.dims[0] * x.dims[1];
    const int64_t inPlane = countOf(x.dims) / planes;
    const int64_t outPlane = countOf(p.dims) / planes;
    for (int64_t plane = 0; plane < planes; ++plane) {
        for (int64_t o = 0; o < outPlane; ++o) {
            std::vector<int64_t> oc(n);
            int64_t left = o;
            // Splits the flat output index into coordinates, last axis first because it varies
            // fastest. In a 3x4 output plane, o = 5 becomes {1, 1}.
            for (size_t i = n; i-- > 0;) {
                oc[i] = left % p.dims[i + 2];
                left /= p.dims[i + 2];
            }
            // Lies below every input value used here, so the first element of a window always
            // replaces it.
            double best = -1e300;
            int64_t where = 0;
            for (int64_t w = 0; w < countOf(kernel); ++w) {
                int64_t flat = 0;
                int64_t rest = w;
                std::vector<int64_t> kc(n);
                for (size_t i = n; i-- > 0;) {
                    kc[i] = rest % kernel[i];
                    rest /= kernel[i];
                }
                // Folds the coordinates into a row-major index within one input plane. With a 6x8
                // plane, stride 2, output cell {1, 1} and kernel cell {0, 1}: first 2 + 0 = 2,
                // then 2 * 8 + 2 + 1 = 19.
                for (size_t i = 0; i < n; ++i) {
                    flat = flat * x.dims[i + 2] + oc[i] * strides[i] + kc[i];
                }
                const double v = x.values[plane * inPlane + flat];
                // The strict comparison keeps the first of equal maxima. The stored position
                // includes the plane's offset, so it counts across batches and channels and does
                // not restart at 0 for each plane.
                if (v > best) {
                    best = v;
                    where = plane * inPlane + flat;
                }
            }
            p.values.push_back(best);
            p.positions.push_back(static_cast<double>(where));
        }
    }
    return p;
}

// Positions number the elements of `geometry` (the tensor the pooling geometry
// gives); each value lands at the same coordinates of the output.
HarnessOutputs unpoolReference(const std::vector<HarnessTensor>& in,
                               const std::vector<int64_t>& geometry,
                               const std::vector<int64_t>& outDims) {
    // Elements that no position names stay zero.
    HarnessOutput out{outDims, std::vector<double>(countOf(outDims), 0.0), in[0].datatype};
    // Runs in input order, so when a position repeats, the later value overwrites the earlier one.
    for (size_t e = 0; e < in[0].values.size(); ++e) {
        auto rest = static_cast<int64_t>(in[1].values[e]);
        int64_t offset = 0, stride = 1;
        // Peels coordinates off with the geometry's sizes and rebuilds the offset with the
        // output's strides. For geometry {1, 2, 4, 4} and output {1, 2, 5, 5}, position 21 is
        // channel 1, row 1, column 1, so the offset is 1 + 5 + 25 = 31. Using 21 directly would be
        // right only when both shapes agree.
        for (size_t a = geometry.size(); a-- > 0;) {
            offset += (rest % geometry[a]) * stride;
            rest /= geometry[a];
            stride *= outDims[a];
        }
        // Nothing is range-checked here: positions must lie inside the geometry, and no output
        // dimension may be smaller than the geometry's.
        out.values[static_cast<size_t>(offset)] = in[0].values[e];
    }
    return {out};
}

struct UnpoolCase {
    const char* name;
    std::vector<int64_t> input;  // of the max pooling
    std::vector<int64_t> kernel;
    std::vector<int64_t> strides;      // empty: attribute absent (all 1)
    std::vector<int64_t> outputShape;  // empty: no third input
};

TEST(MaxUnpoolLayer, UndoesMaxPoolOnTwoAndThreeSpatialAxes) {
    // The pooled inputs are shaped so that the geometry gives them back.
    const UnpoolCase cases[] = {
        {"2-D 2x2/2", {2, 3, 6, 8}, {2, 2}, {2, 2}, {}},
        {"2-D 3x3/2", {1, 4, 7, 5}, {3, 3}, {2, 2}, {}},
        {"2-D 3x3 strides absent", {2, 2, 5, 6}, {3, 3}, {}, {}},
        {"2-D output shape of the geometry", {2, 3, 6, 8}, {2, 2}, {2, 2}, {2, 3, 6, 8}},
        {"2-D larger output shape", {1, 2, 4, 4}, {2, 2}, {2, 2}, {1, 2, 5, 5}},
        {"3-D 2x2x2/2", {2, 2, 4, 4, 6}, {2, 2, 2}, {2, 2, 2}, {}},
        {"3-D larger output shape", {1, 3, 4, 4, 6}, {2, 2, 3}, {2, 2, 3}, {1, 3, 5, 4, 7}},
    };
    for (const UnpoolCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HarnessTensor x = randomTensor("x", c.input, -3, 3, 11);
        const std::vector<int64_t> strides =
            c.strides.empty() ? std::vector<int64_t>(c.kernel.size(), 1) : c.strides;
        const Pooled pooled = maxPool(x, c.kernel, strides);
        std::string attrs = intsAttribute("kernel_shape", c.kernel);
        // With strides absent the layer has to apply its own default, while the reference uses the
        // explicit ones above.
        if (!c.strides.empty()) attrs += " " + intsAttribute("strides", c.strides);
        std::vector<HarnessTensor> inputs = {
            makeTensor("values", pooled.dims, pooled.values),
            makeTensor("indices", pooled.dims, pooled.positions, kInt64)};
        std::vector<int64_t> geometry = {pooled.dims[0], pooled.dims[1]};
        for (size_t i = 0; i < c.kernel.size(); ++i) {
            // Inverse of the pooled size formula: 3 windows with stride 2 and kernel 3 span (3 -
            // 1) * 2 + 3 = 7.
            geometry.push_back((pooled.dims[i + 2] - 1) * strides[i] + c.kernel[i]);
        }
        // Guards the case table. A size of 5 with kernel 2 and stride 2 would pool to 2 and come
        // back as 4, and the positions would then number a different shape than the geometry.
        ASSERT_EQ(geometry, c.input);
        std::vector<int64_t> outDims = c.outputShape;
        if (outDims.empty()) {
            outDims = geometry;
        } else {
            HarnessTensor shape =
                makeTensor("shape", {static_cast<int64_t>(outDims.size())},
                           std::vector<double>(outDims.begin(), outDims.end()), kInt64);
            // Must be set before the push_back below, which stores a copy.
            shape.constant = true;
            inputs.push_back(shape);
        }
        LayerHarness h(LayerOp::onnx("MaxUnpool", 11, attrs), inputs);
        HarnessOptions options;
        options.onAccelerator = false;
        options.threads = 3;
        h.check(
            [geometry, outDims](const std::vector<HarnessTensor>& in) {
                return unpoolReference(in, geometry, outDims);
            },
            options);
    }
}

TEST(MaxUnpoolLayer, LaterValueOfOnePositionWinsAndPadsShrinkTheOutput) {
    // pads {1,1,1,1}, kernel 2, stride 2 on a 2x2 input: a 2x2 output; the two
    // values at position 0 leave the later one.
    LayerHarness h(LayerOp::onnx("MaxUnpool", 11,
                                 intsAttribute("kernel_shape", {2, 2}) + " " +
                                     intsAttribute("strides", {2, 2}) + " " +
                                     intsAttribute("pads", {1, 1, 1, 1})),
                   {makeTensor("values", {1, 1, 2, 2}, {5, 6, 7, 8}),
                    makeTensor("indices", {1, 1, 2, 2}, {0, 0, 3, 2}, kInt64)});
    HarnessOptions options;
    options.onAccelerator = false;
    h.check(
        [](const std::vector<HarnessTensor>&) {
            // Written out by hand because maxPool has no pads. Each axis is (2 - 1) * 2 + 2 - 1 -
            // 1 = 2 long. Values 5 and 6 both go to position 0, 7 goes to 3 and 8 to 2, which
            // leaves position 1 at zero.
            return HarnessOutputs{HarnessOutput{{1, 1, 2, 2}, {6, 0, 8, 7}, 1}};
        },
        options);
}

struct UnpoolRefusal {
    const char* name;
    int32_t opset;
    std::string attributes;
    // Four entries, since they fill a {1, 1, 2, 2} indices tensor.
    std::vector<double> positions;
    int32_t positionType;
    std::string message;
};

TEST(MaxUnpoolLayer, RefusesBadNodesBlobsAndPositions) {
    const std::string k = intsAttribute("kernel_shape", {2, 2});
    const std::string s = intsAttribute("strides", {2, 2});
    const double big = static_cast<double>(std::numeric_limits<int64_t>::max());
    // With kernel 2 and stride 2 the output plane is 4x4, so 0 to 15 are valid and 16 is the first
    // position outside. Cases without strides give a 3x3 plane, where positions 0 to 3 all fit, so
    // only the named defect can cause the refusal. Opsets 8 and 25 sit just outside the supported
    // range.
    const UnpoolRefusal cases[] = {
        {"opset 8", 8, k, {0, 1, 2, 3}, kInt64, "Supported opset is 9-24"},
        {"opset 25", 25, k, {0, 1, 2, 3}, kInt64, "Supported opset is 9-24"},
        {"no kernel",
         11,
         "",
         {0, 1, 2, 3},
         kInt64,
         "Required attribute (name=kernel_shape) is not provided."},
        {"storage_order",
         11,
         k + " attribute { name: \"storage_order\" type: INT i: 0 }",
         {0, 1, 2, 3},
         kInt64,
         "Unknown attribute 'storage_order' is found."},
        {"strides length",
         11,
         k + " " + intsAttribute("strides", {2}),
         {0, 1, 2, 3},
         kInt64,
         "Invalid strides parameter (strides.size=1 != kernel_shape.size=2)"},
        {"pads length",
         11,
         k + " " + intsAttribute("pads", {0, 0}),
         {0, 1, 2, 3},
         kInt64,
         "Invalid pads parameter (pads.size=2 != (kernel_shape.size*2)=4)"},
        {"float positions",
         11,
         k,
         {0, 1, 2, 3},
         1,
         "Unexpected input[1] datatype. Expected is int64 but actual is float32 ."},
        {"kernel rank",
         11,
         intsAttribute("kernel_shape", {2}),
         {0, 1, 2, 3},
         kInt64,
         "Unexpected input shape. input[0] dim=4 isn't match kernel shape dim=1 + 2."},
        {"position = count", 11, k + " " + s, {0, 1, 2, 16}, kInt64, "input[1][3] = 16"},
        {"position -1", 11, k + " " + s, {0, -1, 2, 3}, kInt64, "input[1][1] = -1"},
        {"position INT64_MAX", 11, k + " " + s, {big, 1, 2, 3}, kInt64, "input[1][0] = "},
    };
    for (const UnpoolRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case; only opset, attributes, positions and their type vary, while
        // the values tensor stays the same.
        LayerHarness h(LayerOp::onnx("MaxUnpool", c.opset, c.attributes),
                       {makeTensor("values", {1, 1, 2, 2}, {1, 2, 3, 4}),
                        makeTensor("indices", {1, 1, 2, 2}, c.positions, c.positionType)});
        expectRefused(h, c.message);
    }
}

}  // namespace
}  // namespace max_unpool_layer_test
