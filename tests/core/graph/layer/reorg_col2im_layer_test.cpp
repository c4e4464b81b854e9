// nodra:isa-test
// nodra:any-level Col2ImLayer ReorgAndCol2ImChecks ReorgLayer
// Reorg (Caffe) and Col2Im (ONNX): results against plain double-precision loops on
// every path of the layer harness (one and several threads; both layers are CPU-only,
// so the accelerator path must fall back), the placement the Reorg mapping fixes, and
// the refusals of both layers.
#include "core/graph/layer/col2im_layer.h"
#include "core/graph/layer/reorg_layer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/build/layer_dispatch.h"
#include "runtime/nodra_instance.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"

namespace reorg_col2im_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::test::expectNodraError;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::NodeTree;
using nodra::test::randomTensor;
using Dims = std::vector<int64_t>;

// Element type code for the size tensors; 7 is int64 in the ONNX numbering.
constexpr int32_t kInt64 = 7;

// One tolerance fills both entries of the pair. The accelerator is switched off in the
// expectations because Reorg and Col2Im run on the CPU even when an accelerator is present.
HarnessOptions cpuOnly(double tolerance) {
    HarnessOptions options;
    options.tolerance = {tolerance, tolerance};
    options.onAccelerator = false;
    return options;
}

// ---- Reorg

// Input element (n, c, y, x) lands at output channel c + s*s*((x mod s) + s*(y mod s)),
// row y / s, column x / s.
nodra::test::Reference reorgReference(int64_t s) {
    // The stride is captured by value, since the returned function is called after this one has
    // ended.
    return [s](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in[0];
        const int64_t n = x.dims[0], c = x.dims[1], h = x.dims[2], w = x.dims[3];
        // Channels grow by s*s while height and width each shrink by s, so the element count is
        // unchanged and y can take the size of x: (1,4,4,4) with stride 2 becomes (1,16,2,2), 64
        // elements both times. This needs h and w to be multiples of s.
        const int64_t co = s * s * c, ho = h / s, wo = w / s;
        std::vector<double> y(x.values.size());
        size_t position = 0;
        for (int64_t b = 0; b < n; ++b)
            for (int64_t k = 0; k < c; ++k)
                for (int64_t row = 0; row < h; ++row)
                    for (int64_t col = 0; col < w; ++col) {
                        // The step between channel groups is s*s and not c. Both agree for valid
                        // input, because the layer demands exactly s*s channels. With s = 2,
                        // channel 2, row 2, column 1 goes to 2 + 4*(1 + 2*0) = 6, at row 1, column
                        // 0.
                        const int64_t channel = k + s * s * ((col % s) + s * (row % s));
                        // The position counter walks the input in storage order, which holds only
                        // while the loops stay nested as batch, channel, row, column.
                        y[((b * co + channel) * ho + row / s) * wo + col / s] =
                            x.values[position++];
                    }
        return HarnessOutputs{{{n, co, ho, wo}, y, x.datatype}};
    };
}

LayerOp reorg(int64_t stride) {
    return LayerOp::caffe("Reorg", "reorg_param { stride: " + std::to_string(stride) + " }");
}

TEST(ReorgLayer, MatchesTheMappingOnEveryPath) {
    struct Case {
        int64_t stride;
        Dims input;
    };
    // Stride 2 runs on a square image and on a batch with unequal height and width, so swapped
    // axes would show. Stride 3 turns 9 channels into 81, giving (2,81,2,3). Stride 1 must leave
    // shape and values as they are.
    const Case cases[] = {
        {2, {1, 4, 4, 4}}, {2, {3, 4, 6, 2}}, {3, {2, 9, 6, 9}}, {1, {2, 1, 3, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("stride " + std::to_string(c.stride));
        LayerHarness harness(reorg(c.stride), {randomTensor("data", c.input, -50.0, 50.0)},
                             {"out"});
        // The tolerance is zero because Reorg only moves values and never calculates with them.
        harness.check(reorgReference(c.stride), cpuOnly(0.0));
    }
}

// (1,4,4,4) with stride 2: (0,1,1,0) goes to channel 9, row 0, column 0, and
// (0,3,3,3) to channel 15, row 1, column 1.
TEST(ReorgLayer, PlacesBlockElementsIntoChannels) {
    std::vector<double> values(64);
    // Each element holds its own flat index, so a wrong value in the output tells which input
    // element was put there.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
    LayerHarness harness(reorg(2), {makeTensor("data", {1, 4, 4, 4}, values)}, {"out"});
    auto instance = std::make_shared<NodraInstance>(1);
    auto graph = harness.build(instance);
    const HarnessOutputs out = harness.run(*graph);
    ASSERT_EQ(out[0].dims, (Dims{1, 16, 2, 2}));
    // An output plane has 2*2 = 4 elements and an input plane 4*4 = 16. Output index 9*4 = 36 must
    // therefore hold 1*16 + 1*4 = 20, and output index 15*4 + 3 = 63 must hold input element 63.
    EXPECT_EQ(out[0].values[9 * 4 + 0 * 2 + 0], values[1 * 16 + 1 * 4 + 0]);
    EXPECT_EQ(out[0].values[15 * 4 + 1 * 2 + 1], values[3 * 16 + 3 * 4 + 3]);
}

TEST(ReorgBuilder, ReadsTheStride) {
    NodeTree layer(R"(name: "r" type: "Reorg" bottom: "x" top: "y" reorg_param { stride: 3 })");
    EXPECT_EQ(nodra::core::ReorgLayer::CaffeBuilder(*layer).stride, 3u);
    // The dispatcher has to choose the same builder from the type text alone.
    EXPECT_TRUE(std::dynamic_pointer_cast<nodra::core::ReorgLayer::CaffeBuilder>(
        nodra::core::createCaffeLayerBuilder(layer.operator*()).layer));
    // An unknown key is refused while the builder is being constructed, before a layer exists. The
    // stride is absent here too, but the unknown key is what gets reported.
    NodeTree other(R"(name: "r" type: "Reorg" bottom: "x" top: "y" reorg_param { reverse: 1 })");
    expectNodraError([&] { nodra::core::ReorgLayer::CaffeBuilder b(*other); }, -4,
                     "An unsupported keyword is present in the subtree: reverse");
}

// ---- Col2Im

struct Col2ImCase {
    const char* what;
    Dims batchChannels;  // N, C
    Dims image;
    Dims block;
    Dims dilations;  // empty: attribute absent
    // Leading pads of all axes come first, then the trailing ones: {1, 0, 2, 1} pads axis 0 by 1
    // before and 2 after, and axis 1 by 0 before and 1 after.
    Dims pads;
    Dims strides;
};

std::string intsAttribute(const char* name, const Dims& values) {
    // An empty list leaves the attribute out altogether instead of writing one without values, so
    // the layer's defaults are exercised. The trailing space in the other return lets the results
    // be joined.
    if (values.empty()) return "";
    std::string text = std::string("attribute { name: \"") + name + "\" type: INTS";
    for (int64_t v : values) text += " ints: " + std::to_string(v);
    return text + " } ";
}

int64_t product(const Dims& dims) {
    // Starting at 1 makes the product of an empty list 1.
    int64_t p = 1;
    for (int64_t d : dims) p *= d;
    return p;
}

// Entry i of an attribute, or the default.
int64_t entry(const Dims& list, size_t i, int64_t fallback) {
    // Lists may be shorter or longer than the number of axes. Missing entries take the fallback
    // and surplus ones are not read.
    return i < list.size() ? list[i] : fallback;
}

// Counts the window positions along each axis. In the "2-D all" case axis 0 has span 1 + 2 + 9 -
// 2*2 - 1 = 7, and 7/2 + 1 = 4; axis 1 has span 0 + 1 + 7 - 1 - 1 = 6, and 6/3 + 1 = 3. The third
// extent of x is then 12. The dilated window must fit into the padded image, or the span is
// negative.
std::vector<int64_t> blockCounts(const Col2ImCase& c) {
    const size_t n = c.image.size();
    std::vector<int64_t> counts(n);
    for (size_t i = 0; i < n; ++i) {
        const int64_t span = entry(c.pads, i, 0) + entry(c.pads, n + i, 0) + c.image[i] -
                             (c.block[i] - 1) * entry(c.dilations, i, 1) - 1;
        counts[i] = span / entry(c.strides, i, 1) + 1;
    }
    return counts;
}

// Every window value added into its image position; padding positions dropped.
nodra::test::Reference col2imReference(const Col2ImCase& c) {
    // The case is copied into the function, so the reference does not depend on the caller's
    // object staying alive.
    return [c](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in[0];
        const size_t n = c.image.size();
        const int64_t batch = c.batchChannels[0], channels = c.batchChannels[1];
        const int64_t window = product(c.block), positions = product(c.image);
        const std::vector<int64_t> counts = blockCounts(c);
        const int64_t length = product(counts);
        // The output starts at zero because windows are added into it. Positions that no window
        // reaches stay zero, and overlapping windows sum up.
        std::vector<double> y(static_cast<size_t>(batch * channels * positions), 0.0);
        for (int64_t b = 0; b < batch; ++b)
            for (int64_t k = 0; k < channels; ++k)
                for (int64_t m = 0; m < window; ++m)
                    for (int64_t j = 0; j < length; ++j) {
                        // The flat numbers m and j are taken apart into one offset within the
                        // window and one window position per axis. For a 4x4 image, 2x2 blocks and
                        // 3x3 positions, m = 3 and j = 4 give offset 1 and position 1 on both
                        // axes, hence coordinate (2,2) and q = 2 + 2*4 = 10.
                        int64_t restM = m, restJ = j, q = 0, scale = 1;
                        bool inside = true;
                        // The last axis varies fastest, so it is split off first. Testing before
                        // the decrement lets the unsigned index reach 0 without wrapping round.
                        for (size_t i = n; i-- > 0;) {
                            const int64_t offset = restM % c.block[i];
                            const int64_t position = restJ % counts[i];
                            restM /= c.block[i];
                            restJ /= counts[i];
                            const int64_t coordinate = position * entry(c.strides, i, 1) +
                                                       offset * entry(c.dilations, i, 1) -
                                                       entry(c.pads, i, 0);
                            // A negative coordinate lies in the leading pad, and one at or past
                            // the extent in the trailing pad. The loop still finishes, but q is
                            // then meaningless and must not be used before the check on inside.
                            if (coordinate < 0 || coordinate >= c.image[i]) inside = false;
                            q += coordinate * scale;
                            scale *= c.image[i];
                        }
                        if (!inside) continue;
                        // In the input, the window elements are folded into the channel axis: row
                        // (b*channels + k)*window + m holds that element for every window
                        // position.
                        y[static_cast<size_t>((b * channels + k) * positions + q)] +=
                            x.values[static_cast<size_t>(
                                ((b * channels + k) * window + m) * length + j)];
                    }
        Dims dims = {batch, channels};
        dims.insert(dims.end(), c.image.begin(), c.image.end());
        return HarnessOutputs{{dims, y, x.datatype}};
    };
}

std::vector<HarnessTensor> col2imInputs(const Col2ImCase& c, uint32_t seed) {
    // The shape of x is calculated from the case, so it fits by construction. The "2-D all" case
    // has 2*6 = 12 channels and 4*3 = 12 positions, giving (2,12,12).
    const Dims input = {c.batchChannels[0], c.batchChannels[1] * product(c.block),
                        product(blockCounts(c))};
    HarnessTensor image = makeTensor("image_shape", {static_cast<int64_t>(c.image.size())},
                                     std::vector<double>(c.image.begin(), c.image.end()), kInt64);
    HarnessTensor block = makeTensor("block_shape", {static_cast<int64_t>(c.block.size())},
                                     std::vector<double>(c.block.begin(), c.block.end()), kInt64);
    // Both size tensors are marked as constant inputs. A test that replaces one has to set the
    // flag again.
    image.constant = true;
    block.constant = true;
    return {randomTensor("x", input, -10.0, 10.0, seed), image, block};
}

LayerOp col2imOp(const Col2ImCase& c) {
    return LayerOp::onnx("Col2Im", 18,
                         intsAttribute("dilations", c.dilations) + intsAttribute("pads", c.pads) +
                             intsAttribute("strides", c.strides));
}

TEST(Col2ImLayer, MatchesADirectLoop) {
    // The "long attributes" case checks lists that do not match the two axes. The third dilation
    // and stride must be ignored, and the single pad applies only before axis 0, giving 5 and 2
    // window positions.
    const Col2ImCase cases[] = {
        {"2-D overlapping", {1, 1}, {4, 4}, {2, 2}, {}, {}, {}},
        {"2-D non-overlapping", {1, 2}, {4, 4}, {2, 2}, {}, {}, {2, 2}},
        {"2-D pads", {2, 3}, {5, 6}, {3, 2}, {}, {1, 1, 1, 1}, {}},
        {"2-D all", {2, 2}, {9, 7}, {3, 2}, {2, 1}, {1, 0, 2, 1}, {2, 3}},
        {"2-D long attributes", {1, 2}, {6, 5}, {2, 2}, {2, 1, 7}, {1}, {1, 2, 9}},
        {"1-D", {3, 2}, {17}, {3}, {2}, {2, 1}, {2}},
        {"3-D", {1, 2}, {5, 4, 6}, {2, 3, 2}, {1, 1, 2}, {1, 0, 1, 0, 1, 1}, {2, 1, 3}},
        {"wide image", {1, 1}, {3, 40}, {2, 3}, {1, 2}, {0, 1, 1, 0}, {1, 1}},
    };
    uint32_t seed = 1;
    for (const Col2ImCase& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(col2imOp(c), col2imInputs(c, seed++));
        // Overlapping windows are summed, so the order and precision of the additions may alter
        // the last digits; Reorg needs no such allowance.
        harness.check(col2imReference(c), cpuOnly(1e-5));
    }
}

// Non-integral sizes round to the nearest integer, halves away from zero.
TEST(Col2ImLayer, RoundsSizeValues) {
    // The case holds the sizes expected after rounding, and both x and the reference follow from
    // them. Image 4.5 must become 5: rounding halves to even would give 4 and a block count that
    // does not match x. The others become 3, 2 and 2.
    const Col2ImCase c = {"rounded", {1, 1}, {5, 3}, {2, 2}, {}, {}, {}};
    std::vector<HarnessTensor> inputs = col2imInputs(c, 7);
    // This tensor is made without the int64 type, which could not hold the fractions.
    inputs[1] = makeTensor("image_shape", {2}, {4.5, 2.6});
    inputs[1].constant = true;
    inputs[2] = makeTensor("block_shape", {2}, {1.5, 2.2});
    inputs[2].constant = true;
    LayerHarness harness(col2imOp(c), inputs);
    harness.check(col2imReference(c), cpuOnly(1e-5));
}

// ---- refusals of both layers

TEST(ReorgAndCol2ImChecks, Refusals) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        int32_t status;
        std::string message;
    };
    const auto data = [](const Dims& dims) {
        return std::vector<HarnessTensor>{randomTensor("data", dims, -1.0, 1.0)};
    };
    // Unlike col2imInputs, this takes the shape of x as given, so that it can contradict the
    // sizes. The valid starting point is x (1,4,9) with a 4x4 image and 2x2 blocks: 4 channels for
    // 4 window elements and 3*3 positions.
    const auto col2im = [](const Dims& x, const Dims& image, const Dims& block) {
        HarnessTensor i = makeTensor("image_shape", {static_cast<int64_t>(image.size())},
                                     std::vector<double>(image.begin(), image.end()), kInt64);
        HarnessTensor b = makeTensor("block_shape", {static_cast<int64_t>(block.size())},
                                     std::vector<double>(block.begin(), block.end()), kInt64);
        i.constant = true;
        b.constant = true;
        return std::vector<HarnessTensor>{randomTensor("x", x, -1.0, 1.0), i, b};
    };
    const auto op = [](const std::string& attributes) {
        return LayerOp::onnx("Col2Im", 18, attributes);
    };
    const std::string sizeMessage0 =
        "The sizes, strides and dilations of dimension 0 must be 1 or more and its pads 0 or "
        "more.";
    const std::string sizeMessage1 =
        "The sizes, strides and dilations of dimension 1 must be 1 or more and its pads 0 or "
        "more.";
    // Where input breaks two rules, the text fixes which check comes first: block (2,6) does not
    // divide 4 channels either, yet the window size is reported. Eight Reorg channels are refused
    // although 8 is a multiple of 4, as the count must be exact. Too low a rank fails with -128 on
    // reaching for a missing axis, too high a rank with -10. Dims(31, 1) is a list of 31 ones.
    const std::vector<Case> cases = {
        {"reorg without stride", LayerOp::caffe("Reorg"), data({1, 4, 4, 4}), -10,
         "Reorg stride must be 1 or more."},
        {"reorg stride 0", reorg(0), data({1, 4, 4, 4}), -10, "Reorg stride must be 1 or more."},
        {"reorg channels above s*s", reorg(2), data({1, 8, 4, 4}), -10,
         "Reorg needs stride * stride (4) input channels, but 8 are given."},
        {"reorg channels below s*s", reorg(2), data({1, 2, 4, 4}), -10,
         "Reorg needs stride * stride (4) input channels, but 2 are given."},
        {"reorg odd height", reorg(2), data({1, 4, 5, 4}), -10,
         "Input height and width must be multiples of the stride."},
        {"reorg odd width", reorg(2), data({1, 4, 4, 3}), -10,
         "Input height and width must be multiples of the stride."},
        {"reorg rank 5", reorg(2), data({1, 1, 4, 4, 4}), -10,
         "Input blob with 5 or more dimensions is not supported currently. blob name:data"},
        {"reorg rank 3", reorg(2), data({4, 4, 4}), -128, "Axis is out of range."},
        {"col2im stride 0", op(intsAttribute("strides", {0, 1})), col2im({1, 4, 9}, {4, 4}, {2, 2}),
         -10, sizeMessage0},
        {"col2im dilation 0", op(intsAttribute("dilations", {1, 0})),
         col2im({1, 4, 9}, {4, 4}, {2, 2}), -10, sizeMessage1},
        {"col2im negative pad", op(intsAttribute("pads", {0, 0, 0, -1})),
         col2im({1, 4, 9}, {4, 4}, {2, 2}), -10, "Attribute 'pads' has a negative value."},
        {"col2im negative stride", op(intsAttribute("strides", {-2, 1})),
         col2im({1, 4, 9}, {4, 4}, {2, 2}), -10, "Attribute 'strides' has a negative value."},
        {"col2im block 0", op(""), col2im({1, 4, 9}, {4, 4}, {0, 2}), -10, sizeMessage0},
        {"col2im image 0", op(""), col2im({1, 4, 9}, {4, 0}, {2, 2}), -10, sizeMessage1},
        {"col2im negative block", op(""), col2im({1, 4, 9}, {4, 4}, {2, -3}), -10, sizeMessage1},
        {"col2im window larger than the image", op(""), col2im({1, 4, 9}, {4, 4}, {2, 6}), -10,
         "The attributes of dimension 1 are mismatched."},
        {"col2im wrong block count", op(""), col2im({1, 4, 8}, {4, 4}, {2, 2}), -10,
         "The 3rd element of x's shape should be 9, a number of blocks calculated from the "
         "attributes."},
        {"col2im channels", op(""), col2im({1, 6, 9}, {4, 4}, {2, 2}), -10,
         "The 2nd element of x's shape should be a multiple of the product of block_shape. "
         "(actual x's shape (1,6,9) (stride:(54,9,1)) and block_shape's value (2,2) "
         "(stride:(2,1)))"},
        {"col2im rank 4", op(""), col2im({1, 4, 9, 1}, {4, 4}, {2, 2}), -10,
         "x's shape should be rank==3. (actual shape (1,4,9,1) (stride:(36,9,1,1)))"},
        {"col2im rank 2", op(""), col2im({4, 9}, {4, 4}, {2, 2}), -128, "Axis is out of range."},
        {"col2im sizes of different lengths", op(""), col2im({1, 4, 9}, {4, 4}, {2, 2, 1}), -10,
         "The shapes of image_shape and block_shape should be the same. (actual shapes (2) "
         "(stride:(1)) and (3) (stride:(1)))"},
        {"col2im no spatial axis", op(""), col2im({1, 1, 1}, {}, {}), -10,
         "Spatial rank 0 is out of range (1 to 30)."},
        {"col2im too many spatial axes", op(""), col2im({1, 1, 1}, Dims(31, 1), Dims(31, 1)), -10,
         "Spatial rank 31 is out of range (1 to 30)."},
        {"col2im opset 17", LayerOp::onnx("Col2Im", 17), col2im({1, 4, 9}, {4, 4}, {2, 2}), -10,
         "Supported opset is 18-24"},
        {"col2im unknown attribute", op("attribute { name: \"axis\" type: INT i: 1 }"),
         col2im({1, 4, 9}, {4, 4}, {2, 2}), -10, "Unknown attribute 'axis' is found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, c.inputs, {c.op.isCaffe ? "out" : "y"});
        // Building and running both happen inside the checked call, so a refusal counts whether it
        // comes from reading the attributes or from the layer's work. The harness itself is made
        // outside and must not fail.
        expectNodraError(
            [&] {
                auto instance = std::make_shared<NodraInstance>(1);
                auto graph = harness.build(instance);
                harness.run(*graph);
            },
            c.status, c.message);
    }
}

}  // namespace
}  // namespace reorg_col2im_layer_test
