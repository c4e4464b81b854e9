// Split (ONNX, every opset form) and Caffe Slice through the graph builder against a
// plain reference on one and several threads and the fake accelerator: equal pieces
// rounded up, pieces from attributes, inputs and num_outputs, outputs past the end of
// the axis, the refused lists, and the views of a split along axis 0.
#include "core/graph/layer/split_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace split_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Graph;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraLayerInitializeFailed;

// Pieces of the given sizes along the axis, in order.
nodra::test::Reference splitReference(int64_t axis, std::vector<int64_t> sizes) {
    // The lists are captured by value because the returned function runs after this call has
    // ended. It reads only the first input, so a case that also feeds a split tensor can use it
    // unchanged, and the sizes under test come from the caller rather than from that tensor.
    return [axis, sizes](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in[0];
        const auto r = static_cast<int64_t>(x.dims.size());
        // A negative axis counts from the end, so -1 on a rank 3 tensor becomes 2.
        const int64_t a = axis < 0 ? axis + r : axis;
        // The tensor is treated as outer blocks of d rows with inner values each. Both products
        // start at 1, so a split along the first or last axis needs no special case.
        int64_t outer = 1, inner = 1;
        for (int64_t i = 0; i < a; ++i) outer *= x.dims[i];
        for (int64_t i = a + 1; i < r; ++i) inner *= x.dims[i];
        const int64_t d = x.dims[a];
        HarnessOutputs outs;
        int64_t offset = 0;
        // The sizes must not add up to more than d, since nothing here stops the read from running
        // into the next block or past the end of the values.
        for (int64_t l : sizes) {
            HarnessOutput out;
            out.dims = x.dims;
            out.dims[a] = l;
            // A piece takes one run of l * inner values from every outer block. For dims {2, 7, 3}
            // split 3, 3, 1 along axis 1, the last piece has offset 6, so in block 1 it starts at
            // (1 * 7 + 6) * 3 = 39 and takes the final 3 of the 42 values. A piece of size 0 keeps
            // its dims but gets no values.
            for (int64_t o = 0; o < outer; ++o) {
                for (int64_t i = 0; i < l * inner; ++i) {
                    out.values.push_back(x.values[(o * d + offset) * inner + i]);
                }
            }
            offset += l;
            outs.push_back(out);
        }
        return outs;
    };
}

// The length of this list sets how many outputs the node has, which decides the piece size when
// neither sizes nor num_outputs are given.
std::vector<std::string> names(size_t n) {
    std::vector<std::string> result;
    for (size_t i = 0; i < n; ++i) result.push_back("y" + std::to_string(i));
    return result;
}

// The result is protobuf text, so several attributes can be joined with a plain +.
std::string intAttribute(const char* name, int64_t value) {
    return std::string("attribute { name: \"") + name + "\" type: INT i: " +
           std::to_string(value) + " }";
}

std::string splitAttribute(const std::vector<int64_t>& sizes) {
    std::string text = "attribute { name: \"split\" type: INTS";
    for (int64_t s : sizes) text += " ints: " + std::to_string(s);
    return text + " }";
}

struct SplitCase {
    const char* name;
    int32_t opset;
    std::string attributes;
    std::vector<int64_t> dims;
    // Must agree with the axis in the attributes text, or with 0 when the text names none, because
    // the reference sees only this field.
    int64_t axis;
    std::vector<int64_t> splitInput;  // opset 13 and above; empty: no input
    // Also fixes the number of outputs, so an empty trailing piece has to be listed as 0.
    std::vector<int64_t> expected;
};

TEST(SplitLayer, PieceSizesMatchReference) {
    // Equal pieces have the extent divided by the output count, rounded up, and the remainder
    // shrinks the tail: 7 over 3 gives 3, 3, 1, while 5 over 4 gives 2, 2, 1 and leaves 0 for the
    // last.
    const SplitCase cases[] = {
        {"num_outputs 3 on 7", 18, intAttribute("num_outputs", 3) + intAttribute("axis", 1),
         {2, 7, 3}, 1, {}, {3, 3, 1}},
        {"num_outputs 3 on 7 along axis 0", 18, intAttribute("num_outputs", 3), {7, 2}, 0, {},
         {3, 3, 1}},
        {"equal pieces rounded up, last empty", 13, intAttribute("axis", -1), {3, 5}, -1, {},
         {2, 2, 1, 0}},
        {"equal pieces", 2, intAttribute("axis", 1), {2, 6}, 1, {}, {2, 2, 2}},
        {"split attribute", 11, intAttribute("axis", 2) + splitAttribute({1, 4}), {2, 3, 5}, 2,
         {}, {1, 4}},
        {"split input", 13, intAttribute("axis", 1), {2, 6, 2}, 1, {4, 2}, {4, 2}},
        {"zero-size pieces in the middle", 13, intAttribute("axis", 1), {3, 4}, 1, {1, 0, 3},
         {1, 0, 3}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HarnessTensor> inputs = {randomTensor("x", c.dims, -5, 5)};
        // An empty list means the node gets no second input at all, not a tensor of length 0. The
        // trailing 7 is the ONNX element type for int64.
        if (!c.splitInput.empty()) {
            inputs.push_back(makeTensor("split", {static_cast<int64_t>(c.splitInput.size())},
                                        {c.splitInput.begin(), c.splitInput.end()}, 7));
        }
        LayerHarness h(LayerOp::onnx("Split", c.opset, c.attributes), inputs,
                       names(c.expected.size()));
        HarnessOptions options;
        bool anyEmpty = false;
        for (int64_t l : c.expected) anyEmpty = anyEmpty || l == 0;
        // Splits along axis 0 are views on every path; others run on the module unless an
        // output is empty.
        options.onAccelerator = !anyEmpty;
        h.check(splitReference(c.axis, c.expected), options);
    }
}

TEST(SplitLayer, AllEmptyOutputsFromEmptyInput) {
    // The three zeros add up to the axis extent of 0, so the list is valid and each output has the
    // shape {0}.
    LayerHarness h(LayerOp::onnx("Split", 13),
                   {makeTensor("x", {0}, {}), makeTensor("split", {3}, {0, 0, 0}, 7)}, names(3));
    HarnessOptions options;
    options.onAccelerator = false;
    h.check(splitReference(0, {0, 0, 0}), options);
}

// Parts that are runs of the input (one index before the axis) are views of it;
// others are copies.
TEST(SplitLayer, ContiguousPartsAreViewsOfTheInput) {
    struct Case {
        // All cases cut an extent of 7 into 3, 3, 1, so only the extents before the axis decide
        // the result. In {2, 7, 2} the first part is values 0 to 5 and 14 to 19, which no single
        // run can cover.
        std::vector<int64_t> dims;
        int64_t axis;
        bool view;
    } cases[] = {
        {{7, 2}, 0, true},     {{1, 7, 2}, 1, true},  // a batch-1 tensor's channels
        {{1, 1, 7}, -1, true},                        // leading extents of 1 down to the last axis
        {{2, 7, 2}, 1, false},                        // two images: each part is two runs
        {{1, 2, 7}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis);
        const HarnessTensor x = randomTensor("x", c.dims, -1, 1);
        LayerHarness h(LayerOp::onnx("Split", 18,
                                     intAttribute("num_outputs", 3) + intAttribute("axis", c.axis)),
                       {x}, names(3));
        auto instance = std::make_shared<NodraInstance>(1);
        std::unique_ptr<Graph> graph = h.build(instance);
        // The sum is unsigned, but wrapping still gives the right index: -1 plus a size of 3 is 2.
        const int64_t d = c.dims[c.axis < 0 ? c.axis + c.dims.size() : c.axis];
        // Adding 2 before dividing by 3 rounds up, so 7 gives 3 and leaves 7 - 6 = 1 for the last
        // piece.
        const int64_t piece = (d + 2) / 3;
        // The same graph runs twice, so the outputs must also be right when their blobs are
        // reused.
        for (int run = 0; run < 2; ++run) {
            LayerHarness::expectNear(splitReference(c.axis, {piece, piece, d - 2 * piece})({x}),
                                     h.run(*graph), {});
        }
        for (uint32_t i = 0; i < 3; ++i) {
            std::shared_ptr<Blob> y = graph->getBlobManager().getOutput(i);
            // Both checks work in two directions: a copied part must neither be in the read-only
            // view state nor name x as its source.
            EXPECT_EQ(y->getCpuView().state() == nodra::core::blob::VIEW_READONLY, c.view) << i;
            EXPECT_EQ(y->getAliasSource() == "x", c.view) << i;
        }
    }
}

TEST(SplitLayer, RefusedListsAndAxes) {
    // The single size 6 covers the axis, so only the entry count can be the reason for refusal.
    // The next case gives the same list as an input and expects the same message.
    expectRefused(LayerHarness(LayerOp::onnx("Split", 11, splitAttribute({6})),
                               {randomTensor("x", {6}, -1, 1)}, names(2)),
                  "split has 1 entries for 2 outputs");
    expectRefused(LayerHarness(LayerOp::onnx("Split", 13),
                               {randomTensor("x", {6}, -1, 1), makeTensor("s", {1}, {6}, 7)},
                               names(2)),
                  "split has 1 entries for 2 outputs");
    // -1 and 7 add up to 6, the axis extent, so a check of the sum alone would let this list
    // through.
    expectRefused(LayerHarness(LayerOp::onnx("Split", 11, splitAttribute({-1, 7})),
                               {randomTensor("x", {6}, -1, 1)}, names(2)),
                  "split[0] is negative");
    expectRefused(LayerHarness(LayerOp::onnx("Split", 13, intAttribute("axis", 2)),
                               {randomTensor("x", {6, 2}, -1, 1)}, names(2)),
                  "axis 2 is not in range(-2..1).");
    // The sizes 3 and 3 fit the axis; only element type 6, int32, is wrong.
    expectRefused(LayerHarness(LayerOp::onnx("Split", 13),
                               {randomTensor("x", {6}, -1, 1), makeTensor("s", {2}, {3, 3}, 6)},
                               names(2)),
                  "Expected is int64 but actual is int32 .");
    // Sizes that do not cover the axis exactly describe another tensor.
    expectRefused(LayerHarness(LayerOp::onnx("Split", 11, splitAttribute({3, 4, 2})),
                               {randomTensor("x", {5, 2}, -1, 1)}, names(3)),
                  "split sizes add up to 9 but the axis has 5.");
    expectRefused(LayerHarness(LayerOp::onnx("Split", 13),
                               {randomTensor("x", {6}, -1, 1), makeTensor("s", {2}, {2, 2}, 7)},
                               names(2)),
                  "split sizes add up to 4 but the axis has 6.");
}

TEST(SplitLayer, BuilderWindows) {
    auto build = [](int32_t opset, const std::string& attributes) {
        LayerHarness(LayerOp::onnx("Split", opset, attributes), {randomTensor("x", {6}, 0, 1)},
                     names(2))
            .build(std::make_shared<NodraInstance>(1));
    };
    // Each refusal sits right beside an accepted opset below: the split attribute ends at 12, and
    // num_outputs begins at 18. Opset 1 is refused even with no attributes.
    EXPECT_THROW(build(13, splitAttribute({3, 3})), NodraLayerInitializeFailed);
    EXPECT_THROW(build(17, intAttribute("num_outputs", 2)), NodraLayerInitializeFailed);
    EXPECT_THROW(build(1, ""), NodraLayerInitializeFailed);
    EXPECT_NO_THROW(build(12, splitAttribute({3, 3})));
    EXPECT_NO_THROW(build(18, intAttribute("num_outputs", 2)));
}

TEST(SplitLayer, OpsetEighteenWithoutSizesLeavesOutputsUnsettled) {
    // With neither num_outputs nor a split input, opset 18 does not fall back to equal pieces by
    // output count as opset 13 does. The build still succeeds, and the graph is not run here.
    LayerHarness h(LayerOp::onnx("Split", 18), {randomTensor("x", {6}, -1, 1)}, names(2));
    auto instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> graph = h.build(instance);
    EXPECT_TRUE(graph->getBlobManager().getOutput(0)->isUnsettled());
    EXPECT_TRUE(graph->getBlobManager().getOutput(1)->isUnsettled());
}

TEST(SplitLayer, AcceleratorAxisBitsAndRankFiveLimit) {
    struct Case {
        std::vector<int64_t> dims;
        int64_t axis;
        // The bit counts axes from the last one: 1 for the last, 2 for the one before, 4 for the
        // third from the end. Axis 1 of a rank 5 tensor is fourth from the end and is expected to
        // stay off the module.
        int32_t bit;  // 0: not offered
    } cases[] = {
        {{2, 4, 3}, 1, 2},
        {{2, 3, 4}, -1, 1},
        {{2, 2, 4, 2, 2}, 2, 4},
        {{2, 4, 2, 2, 2}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis);
        const HarnessTensor x = randomTensor("x", c.dims, -1, 1);
        LayerHarness h(LayerOp::onnx("Split", 18,
                                     intAttribute("num_outputs", 2) + intAttribute("axis", c.axis)),
                       {x}, names(2));
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        std::unique_ptr<Graph> graph = h.build(instance);
        // Rounding the first half up and the second down keeps the sum equal to d for odd extents
        // too.
        const int64_t d = c.dims[c.axis < 0 ? c.axis + c.dims.size() : c.axis];
        LayerHarness::expectNear(splitReference(c.axis, {(d + 1) / 2, d / 2})({x}), h.run(*graph),
                                 {});
        const std::string type = graph->getLayerManager().layers().front()->getDisplayType();
        EXPECT_EQ(type, c.bit != 0 ? "Split_DNN" : "Split");
        // Without an offer there is no creation record to inspect, but the values above have
        // already been compared.
        if (c.bit == 0) continue;
        // This must be an ASSERT, since the next line indexes the first record.
        ASSERT_EQ(module->dataMovementCreations().size(), 1u);
        EXPECT_EQ(module->dataMovementCreations()[0].axis, c.bit);
        // One run makes one split call that serves both outputs.
        EXPECT_EQ(module->calls(FakeOp::runSplit), 1);
    }
}

// ---- Caffe Slice

TEST(CaffeSliceLayer, SlicePointsMatchReference) {
    // Slice points are cut positions, not sizes: points 2 and 5 on an extent of 8 give 2, 5 - 2 =
    // 3 and 8 - 5 = 3, so there is one more output than there are points. Without points the
    // extent is shared equally among the outputs, and without an axis the cut is along axis 1.
    struct Case {
        std::string params;
        std::vector<int64_t> dims;
        int64_t axis;
        std::vector<int64_t> sizes;
    } cases[] = {
        {"slice_param { axis: 1 slice_point: 2 slice_point: 5 }", {2, 8, 3}, 1, {2, 3, 3}},
        {"slice_param { slice_point: 1 }", {2, 4, 3}, 1, {1, 3}},
        {"slice_param { axis: 0 slice_point: 3 }", {5, 2}, 0, {3, 2}},
        {"", {2, 6}, 1, {3, 3}},
        {"slice_param { axis: -1 }", {2, 3, 4}, -1, {2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        LayerHarness h(LayerOp::caffe("Slice", c.params), {randomTensor("x", c.dims, -3, 3)},
                       names(c.sizes.size()));
        h.check(splitReference(c.axis, c.sizes));
    }
}

TEST(CaffeSliceLayer, DecreasingPointsAreRefused) {
    // Points 3 and 1 on an extent of 6 turn into sizes 3, -2 and 5. They still add up to 6, so the
    // refusal comes from the negative second size.
    const LayerOp op = LayerOp::caffe("Slice", "slice_param { slice_point: 3 slice_point: 1 }");
    expectRefused(LayerHarness(op, {randomTensor("x", {2, 6}, -1, 1)}, names(3)),
                  "split[1] is negative");
}

}  // namespace
}  // namespace split_layer_test
