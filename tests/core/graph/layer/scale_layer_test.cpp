// nodra:isa-test
// nodra:any-level ScaleLayer
// The Caffe Scale layer through the graph builder against a double-precision
// reference on one and several threads and on the fake accelerator module: one
// channel axis (positive and negative), several axes through num_axes, with and
// without the bias term, a scale of another shape with the right count; the
// module's records and that the bias memory is passed exactly with the bias term;
// and the refusals.
#include "core/graph/layer/scale_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"

namespace scale_layer_test {
namespace {

using nodra::test::expectRefused;
using nodra::test::FakeAcceleratorModule;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

// y = x * scale[c] (+ bias[c]) with c the index over axes [first, last).
nodra::test::Reference scaleReference(int64_t axis, int64_t numAxes, bool bias) {
    // Captures by value, because the returned callable runs after this function's parameters are
    // gone.
    return [=](const std::vector<HarnessTensor>& inputs) {
        const HarnessTensor& x = inputs[0];
        const auto rank = static_cast<int64_t>(x.dims.size());
        // A negative axis counts from the end: -1 on a rank 2 input becomes 1.
        const int64_t first = axis < 0 ? axis + rank : axis;
        // A negative numAxes takes the axes from first up to the rank. With numAxes 0, last equals
        // first, so channels stays 1 and a single scale value serves the whole input.
        const int64_t last = numAxes < 0 ? rank : first + numAxes;
        int64_t channels = 1, inner = 1;
        for (int64_t a = first; a < last; ++a) channels *= x.dims[a];
        for (int64_t a = last; a < rank; ++a) inner *= x.dims[a];
        HarnessOutput y{x.dims, x.values, 1};
        for (size_t i = 0; i < x.values.size(); ++i) {
            // Dividing by inner drops the position inside a channel, and the remainder drops the
            // axes before first. For dims {2, 3, 4, 5} with one axis at 1, channels is 3 and inner
            // is 20, so element 70 gives 70 / 20 = 3 and 3 % 3 = 0: the first channel of the
            // second batch entry.
            const auto c = static_cast<size_t>((static_cast<int64_t>(i) / inner) % channels);
            // The third input is read only when bias is set, so cases that pass two tensors never
            // index past the list.
            y.values[i] = x.values[i] * inputs[1].values[c] + (bias ? inputs[2].values[c] : 0.0);
        }
        return HarnessOutputs{y};
    };
}

// The same setting is written twice here: params goes to the layer as text, while axis, numAxes
// and bias drive the reference. Nothing derives one from the other, so a changed row must change
// both.
struct ScaleCase {
    const char* what;
    std::string params;
    std::vector<int64_t> dims;
    // Shape of the scale and, when present, of the bias. The reference indexes both flat, so the
    // element count has to equal the product of the extents on the scaled axes.
    std::vector<int64_t> scaleDims;
    int64_t axis, numAxes;
    bool bias;
    // Passed on to the harness options. The rows with num_axes 2, -1 and 0 set it to false; the
    // rows that scale along one axis set it to true.
    bool onAccelerator;
};

std::vector<HarnessTensor> scaleInputs(const ScaleCase& c) {
    std::vector<HarnessTensor> inputs = {randomTensor("x", c.dims, -3, 3, 1),
                                         randomTensor("scale", c.scaleDims, -2, 2, 2)};
    // The bias is added as a third input only on request and takes the scale's shape, which gives
    // it one value per channel as well.
    if (c.bias) inputs.push_back(randomTensor("bias", c.scaleDims, -5, 5, 3));
    return inputs;
}

TEST(ScaleLayer, AgainstReference) {
    // Rows with empty params depend on the layer's defaults, which must match the reference's axis
    // 1, one axis and no bias. For num_axes 2 the scale {3, 4} holds 12 values and inner is 5, so
    // element 70 uses value 14 % 12 = 2. The last row has 4 * 64 * 8 * 40 = 81920 elements.
    const std::vector<ScaleCase> cases = {
        {"axis 1", "", {2, 3, 4, 5}, {3}, 1, 1, false, true},
        {"axis 1 with bias",
         "scale_param { bias_term: true }",
         {2, 3, 4, 5},
         {3},
         1,
         1,
         true,
         true},
        {"axis -1", "scale_param { axis: -1 }", {2, 3}, {3}, -1, 1, false, true},
        {"axis 0 with bias",
         "scale_param { axis: 0 bias_term: true }",
         {2, 3},
         {2},
         0,
         1,
         true,
         true},
        {"scale shaped [3, 1]",
         "scale_param { bias_term: true }",
         {2, 3, 7},
         {3, 1},
         1,
         1,
         true,
         true},
        {"num_axes 2",
         "scale_param { num_axes: 2 bias_term: true }",
         {2, 3, 4, 5},
         {3, 4},
         1,
         2,
         true,
         false},
        {"num_axes -1",
         "scale_param { axis: 2 num_axes: -1 }",
         {2, 3, 4, 5},
         {4, 5},
         2,
         -1,
         false,
         false},
        {"num_axes 0: one scale",
         "scale_param { num_axes: 0 bias_term: true }",
         {2, 3, 4},
         {1},
         1,
         0,
         true,
         false},
        // Rows of 40 elements: more than one task of about 32768 elements.
        {"rows over threads",
         "scale_param { bias_term: true }",
         {4, 64, 8, 40},
         {64},
         1,
         1,
         true,
         true},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(LayerOp::caffe("Scale", c.params), scaleInputs(c));
        HarnessOptions options;
        options.onAccelerator = c.onAccelerator;
        // The reference computes in double while the layer's data is float32, so the results are
        // compared within a small tolerance and not bit for bit.
        options.tolerance = {1e-6, 1e-6};
        harness.check(scaleReference(c.axis, c.numAxes, c.bias), options);
        // The output taking over the data's buffer gives the same values.
        options.reuseInPlace = true;
        harness.check(scaleReference(c.axis, c.numAxes, c.bias), options);
    }
}

// The module is asked with the output, input and scale records, the axis mask and
// the bias record (absent without the bias term, even when a third input exists),
// and the handle gets the bias memory exactly with the bias term.
TEST(ScaleLayer, AcceleratorRecords) {
    // The mask has one bit for the scaled axis, counted from the last axis: 1 << (rank - 1 -
    // axis). On the rank 4 input axis 1 gives 4, axis 2 gives 2 and axis -1, which is 3, gives 1.
    struct Case {
        const char* what;
        std::string params;
        // Kept apart from biasTerm so that a row can supply a bias tensor while the parameter
        // leaves the term off. The record must follow the parameter and not the input count.
        bool third;
        bool biasTerm;
        int32_t mask;
    };
    const std::vector<Case> cases = {
        {"bias term", "scale_param { bias_term: true }", true, true, 4},
        {"no bias", "", false, false, 4},
        {"third input without bias term", "", true, false, 4},
        {"axis -1", "scale_param { axis: -1 }", false, false, 1},
        {"axis 2 with bias", "scale_param { axis: 2 bias_term: true }", true, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scale length has to match the extent of the axis named in the text. For dims {2, 3,
        // 4, 5} that is 5 for axis -1, 4 for axis 2 and 3 for the default axis 1. A new row with
        // another axis needs its own branch here.
        const int64_t channels = std::string(c.params).find("axis: -1") != std::string::npos  ? 5
                                 : std::string(c.params).find("axis: 2") != std::string::npos ? 4
                                                                                              : 3;
        std::vector<HarnessTensor> inputs = {randomTensor("x", {2, 3, 4, 5}, -3, 3, 1),
                                             randomTensor("scale", {channels}, -2, 2, 2)};
        if (c.third) inputs.push_back(randomTensor("bias", {channels}, -5, 5, 3));
        LayerHarness harness(LayerOp::caffe("Scale", c.params), inputs);
        auto module = FakeAcceleratorModule::create();
        auto instance = nodra::test::makeInstanceWithAccelerator(module);
        auto graph = harness.build(instance);
        const HarnessOutputs outputs = harness.run(*graph);
        // This has to stop the test on failure, since calling back() on an empty vector is
        // undefined.
        ASSERT_FALSE(module->scaleQueries.empty());
        const auto& query = module->scaleQueries.back();
        // The bias keeps its slot even when it is absent, so four records are expected in all rows
        // and index 3 can be read below.
        ASSERT_EQ(query.shapes.size(), 4u);
        // Output and input both hold 2 * 3 * 4 * 5 = 120 elements.
        EXPECT_EQ(query.shapes[0].dims.count, 120);
        EXPECT_EQ(query.shapes[1].dims.count, 120);
        EXPECT_EQ(query.shapes[2].dims.count, channels);
        EXPECT_EQ(query.shapes[3].absent, c.biasTerm ? 0 : 1);
        EXPECT_EQ(query.bits, c.mask);
        // The build and the single run together make exactly one handle, and it must carry the
        // same bias flag and mask as the query.
        ASSERT_EQ(module->scaleCreations.size(), 1u);
        EXPECT_EQ(module->scaleCreations[0].shapes[3].absent, c.biasTerm ? 0 : 1);
        EXPECT_EQ(module->scaleCreations[0].bits, c.mask);
        // The CPU and the module agree on the result.
        const auto axis = c.mask == 1 ? -1 : c.mask == 2 ? 2 : 1;
        // The axis is recovered from the expected mask, and the reference gets the bias flag from
        // the parameter. In the row with an unused third input it therefore ignores that tensor,
        // as the layer must.
        const HarnessOutputs expected = scaleReference(axis, 1, c.biasTerm)(harness.inputs);
        LayerHarness::expectNear(expected, outputs, {1e-6, 1e-6});
    }
}

// Each row holds a complete harness whose inputs break one rule, so the expected message can be
// tied to that rule.
TEST(ScaleLayer, Refusals) {
    struct Case {
        const char* what;
        LayerHarness harness;
        std::string message;
    };
    // The rank 5 row uses a scale of the right length, which leaves the rank as its sole problem.
    // A missing bias and a bias of the wrong length share one message. Axis -3 on rank 2 resolves
    // to -1, and num_axes 3 from the default axis 1 would end at 4, past rank 2.
    const std::vector<Case> cases = {
        {"rank 5",
         LayerHarness(LayerOp::caffe("Scale"),
                      {randomTensor("x", {1, 2, 2, 2, 2}, -1, 1), randomTensor("s", {2}, -1, 1)}),
         "Input blob with 5 or more dimensions is not supported currently. blob name:x"},
        {"one input", LayerHarness(LayerOp::caffe("Scale"), {randomTensor("x", {1, 2}, -1, 1)}),
         "Expected 2-3 input blobs, but 1 blobs specified."},
        {"four inputs",
         LayerHarness(LayerOp::caffe("Scale"),
                      {randomTensor("x", {1, 2}, -1, 1), randomTensor("a", {2}, -1, 1),
                       randomTensor("b", {2}, -1, 1), randomTensor("c", {2}, -1, 1)}),
         "Expected 2-3 input blobs, but 4 blobs specified."},
        {"bias term with two inputs",
         LayerHarness(LayerOp::caffe("Scale", "scale_param { bias_term: true }"),
                      {randomTensor("x", {1, 2}, -1, 1), randomTensor("s", {2}, -1, 1)}),
         "Invalid bias axis(see param) shape."},
        {"scale count",
         LayerHarness(LayerOp::caffe("Scale"),
                      {randomTensor("x", {1, 3, 2}, -1, 1), randomTensor("s", {2}, -1, 1)}),
         "Invalid weight axis(see param) shape."},
        {"bias count",
         LayerHarness(LayerOp::caffe("Scale", "scale_param { bias_term: true }"),
                      {randomTensor("x", {1, 3, 2}, -1, 1), randomTensor("s", {3}, -1, 1),
                       randomTensor("b", {2}, -1, 1)}),
         "Invalid bias axis(see param) shape."},
        {"axis past the rank",
         LayerHarness(LayerOp::caffe("Scale", "scale_param { axis: 2 }"),
                      {randomTensor("x", {2, 3}, -1, 1), randomTensor("s", {3}, -1, 1)}),
         "Axis is out of range."},
        {"axis before the rank",
         LayerHarness(LayerOp::caffe("Scale", "scale_param { axis: -3 }"),
                      {randomTensor("x", {2, 3}, -1, 1), randomTensor("s", {2}, -1, 1)}),
         "Axis is out of range."},
        {"axes past the rank",
         LayerHarness(LayerOp::caffe("Scale", "scale_param { num_axes: 3 }"),
                      {randomTensor("x", {2, 3}, -1, 1), randomTensor("s", {3}, -1, 1)}),
         "Axis is out of range."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The status -10 is passed along with the message, so a refusal is tied to its code as
        // well as its text.
        expectRefused(c.harness, c.message, -10);
    }
}

}  // namespace
}  // namespace scale_layer_test
