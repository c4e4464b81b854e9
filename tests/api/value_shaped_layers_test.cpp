// Layers whose output shape comes from input values, through the C interface: the
// refusals of malformed value inputs and attributes (each -10 with its message, at
// open when the values are model constants, at the run when they are graph inputs),
// and the output shape query before the first prediction (-18 while the shape waits
// for a graph input, settled at open when the layer folds).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "nodra/nodra.h"
#include "support/layer_harness.h"

namespace value_shaped_layers_test {
namespace {

using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;

// ONNX element type numbers, given to makeTensor as its last argument; the float ranges below pass
// 1 there.
constexpr int32_t kInt64 = 7, kBool = 9;
const double kInf = std::numeric_limits<double>::infinity();

// Takes the tensor by value, so the caller's own stays a graph input and can serve both the fed
// and the folded form of one test.
HarnessTensor constant(HarnessTensor t) {
    t.constant = true;
    return t;
}

// Owns one network handle for a test. Copying is deleted because two owners would destroy the same
// handle. Call open first, and run only if it returned 0.
class Network {
public:
    // A failed creation is recorded without ending the test, since a constructor cannot use the
    // fatal assertions.
    Network() { EXPECT_EQ(nodraCreate(&net_, -1, 1), 0); }
    ~Network() { nodraDestroy(net_); }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    operator NODRANetwork*() const { return net_; }
    std::string detail() const { return nodraGetErrorDetail(net_); }

    // The harness's one-node model as protobuf text with its initializers as weights.
    int open(const LayerHarness& h) {
        const std::string text = h.modelText();
        const int status = nodraOpenStreamMem(net_, text.data(), text.size());
        // A refusal of the model text is returned as it is; loading the weights after it could
        // hide the status the tests look for.
        if (status != 0) return status;
        const std::string weights = h.weightModel();
        return nodraOpenWeightMem(net_, weights.data(), weights.size());
    }
    // Writes every graph input of the harness and runs.
    int run(const LayerHarness& h) {
        for (const HarnessTensor& t : h.inputs) {
            // Constants already went in as weights in open, so only the remaining inputs are
            // written.
            if (t.constant) continue;
            unsigned blob = 0;
            int status = nodraFindBlobIndexByName(net_, &blob, t.name.c_str());
            if (status != 0) return status;
            // Inputs are handed over as float whatever their declared type, so the int64 cases
            // need values a float holds exactly: 4294967296 is 2^32 and 1099511627776 is 2^40, and
            // both survive the conversion.
            const std::vector<float> values(t.values.begin(), t.values.end());
            status = nodraSetInputBlobData(net_, values.data(),
                                           static_cast<unsigned>(values.size()), blob);
            if (status != 0) return status;
        }
        // Refusals that depend on the values of graph inputs can surface here, as the status of
        // the run.
        return nodraUpdate(net_);
    }

private:
    NODRANetwork* net_ = nullptr;
};

// The argument is the body of the tensor in protobuf text: "dims: 0 data_type: 1" gives a float32
// tensor without elements.
std::string valueAttribute(const std::string& tensor) {
    return "attribute { name: \"value\" t { " + tensor + " } }";
}

TEST(ValueShapedLayersApi, RefusalsGiveInvalidLayerWithTheirMessage) {
    struct Refusal {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        // Looked for as a part of the error detail, so the detail may carry more text around it.
        std::string message;
    };
    // Empty dims make the three inputs rank-0 scalars. Their order fixes the index in the
    // messages: start is Input[0], delta is Input[2].
    const auto range = [](double start, double limit, double delta, int32_t type) {
        return std::vector<HarnessTensor>{makeTensor("start", {}, {start}, type),
                                          makeTensor("limit", {}, {limit}, type),
                                          makeTensor("delta", {}, {delta}, type)};
    };
    // Indices and values stay the same in each case, which leaves depth as the only thing to
    // refuse.
    const auto oneHot = [](double depth) {
        return std::vector<HarnessTensor>{makeTensor("indices", {2}, {0, 1}),
                                          makeTensor("depth", {}, {depth}),
                                          makeTensor("values", {2}, {0, 1})};
    };
    // The limits follow from 32-bit dimensions, at most 4294967295. A dimension of 4294967296 is
    // one too many; the int64 range 0 to 1099511627776 by 1 has 2^40 elements, and the float range
    // 0 to 1e10 by 0.5 has 2e10. The range from 3 to 3 would be empty, yet its delta of 0 must
    // still be refused. Dimension numbers in the messages count from 0, so {2, -1} fails at
    // dimension 1.
    const std::vector<Refusal> refusals = {
        {"negative dimension",
         LayerOp::onnx("ConstantOfShape", 20),
         {makeTensor("x", {2}, {2, -1}, kInt64)},
         "Dimension 1 is negative (-1)."},
        {"dimension past the shape type",
         LayerOp::onnx("ConstantOfShape", 20),
         {makeTensor("x", {1}, {4294967296.0}, kInt64)},
         "Dimension 0 (4294967296) does not fit in a shape."},
        {"empty value tensor",
         LayerOp::onnx("ConstantOfShape", 20, valueAttribute("dims: 0 data_type: 1")),
         {makeTensor("x", {1}, {2}, kInt64)},
         "The tensor of the attribute 'value' holds no float32 element."},
        {"range count past the shape type", LayerOp::onnx("Range", 11),
         range(0, 1099511627776.0, 1, kInt64), "Range has more than 4294967295 elements."},
        {"float range count past the shape type", LayerOp::onnx("Range", 11),
         range(0, 1e10, 0.5, 1), "Range has more than 4294967295 elements."},
        {"infinite start", LayerOp::onnx("Range", 11), range(-kInf, 1, 1, 1),
         "Input[0](start) must be finite."},
        {"NaN delta", LayerOp::onnx("Range", 11),
         range(0, 1, std::numeric_limits<double>::quiet_NaN(), 1),
         "Input[2](delta) must be finite."},
        {"float delta 0", LayerOp::onnx("Range", 11), range(1, 5, 0, 1),
         "Input[2](delta) must not be 0."},
        {"int64 delta 0", LayerOp::onnx("Range", 11), range(1, 5, 0, kInt64),
         "Input[2](delta) must not be 0."},
        {"int64 delta 0 from an equal start and limit", LayerOp::onnx("Range", 11),
         range(3, 3, 0, kInt64), "Input[2](delta) must not be 0."},
        {"depth 0", LayerOp::onnx("OneHot", 11), oneHot(0),
         "depth must lie in 1..4294967295, but is 0."},
        {"negative depth", LayerOp::onnx("OneHot", 11), oneHot(-3),
         "depth must lie in 1..4294967295, but is -3."},
        {"rank-0 condition",
         LayerOp::onnx("Compress", 11),
         {makeTensor("x", {3}, {1, 2, 3}), makeTensor("condition", {}, {1}, kBool)},
         "condition must be dim == 1, but is dim == 0."},
        {"rank-2 condition",
         LayerOp::onnx("Compress", 11),
         {makeTensor("x", {4}, {1, 2, 3, 4}), makeTensor("condition", {2, 2}, {1, 0, 0, 1}, kBool)},
         "condition must be dim == 1, but is dim == 2."},
        {"condition longer than the data",
         LayerOp::onnx("Compress", 11),
         {makeTensor("x", {2}, {1, 2}), makeTensor("condition", {3}, {1, 0, 1}, kBool)},
         "condition size(3)is exceeded input size(2)."},
        {"EyeLike of rank 3",
         LayerOp::onnx("EyeLike", 9),
         {makeTensor("x", {1, 2, 2}, {0, 0, 0, 0})},
         "Input must be dim == 2, but is dim == 3."},
        {"EyeLike dtype double",
         LayerOp::onnx("EyeLike", 9, "attribute { name: \"dtype\" i: 11 }"),
         {makeTensor("x", {2, 2}, {0, 0, 0, 0})},
         "Unknown attribute 'dtype' is found."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // With the values as model constants the refusal comes while the model opens.
        std::vector<HarnessTensor> constants = r.inputs;
        // Marks the copy only; r.inputs must keep its graph inputs for the second half of the loop
        // body.
        for (HarnessTensor& t : constants) t.constant = true;
        {
            LayerHarness h(r.op, constants);
            Network net;
            // No run follows: with every value known, the open itself has to fail.
            EXPECT_EQ(net.open(h), -10);
            EXPECT_NE(net.detail().find(r.message), std::string::npos) << net.detail();
        }
        // As graph inputs it comes from the run that first sees the values (or from the
        // open, for what the shapes or attributes alone decide).
        LayerHarness h(r.op, r.inputs);
        // A fresh network, so the detail checked below cannot be left over from the constant form.
        Network net;
        int status = net.open(h);
        // Run only after a successful open; otherwise the status of the open is the one to check.
        if (status == 0) status = net.run(h);
        EXPECT_EQ(status, -10);
        EXPECT_NE(net.detail().find(r.message), std::string::npos) << net.detail();
    }
}

TEST(ValueShapedLayersApi, OutputShapeWaitsForGraphInputsOnly) {
    const LayerOp op = LayerOp::onnx("ConstantOfShape", 20);
    // The values are the output's dimensions, while the shape {3} gives only its rank.
    const HarnessTensor x = makeTensor("x", {3}, {2, 1, 3}, kInt64);
    // Room for four dimensions; the output has rank 3, so just the first three are compared.
    unsigned dims[4] = {};

    LayerHarness fed(op, {x});
    Network net;
    ASSERT_EQ(net.open(fed), 0) << net.detail();
    // The model is open, but x has no values yet, so the shape cannot be known.
    EXPECT_EQ(nodraGetOutputShapeND(net, dims, 4), -18);
    ASSERT_EQ(net.run(fed), 0) << net.detail();
    ASSERT_EQ(nodraGetOutputShapeND(net, dims, 4), 0) << net.detail();
    EXPECT_EQ(std::vector<unsigned>(dims, dims + 3), (std::vector<unsigned>{2, 1, 3}));

    // The same tensor as a constant: the query after the open must succeed with no run in between.
    LayerHarness folded(op, {constant(x)});
    Network built;
    ASSERT_EQ(built.open(folded), 0) << built.detail();
    ASSERT_EQ(nodraGetOutputShapeND(built, dims, 4), 0) << built.detail();
    EXPECT_EQ(std::vector<unsigned>(dims, dims + 3), (std::vector<unsigned>{2, 1, 3}));
}

// A DFT whose length is a graph input: the output waits for it; as a constant it
// is settled at open.
TEST(ValueShapedLayersApi, DftOutputShapeWaitsForItsLengthInput) {
    const LayerOp op = LayerOp::onnx("DFT", 17, nodra::test::intAttribute("axis", 1));
    // Random values will do, since only shapes are compared. The last dimension of 1 means real
    // input.
    const HarnessTensor x = nodra::test::randomTensor("x", {1, 8, 1}, -1, 1);
    const HarnessTensor length = makeTensor("length", {}, {16}, kInt64);
    // Axis 1 takes the requested length, 16 in place of 8, and the last dimension grows from 1 to
    // 2 to hold the real and imaginary parts.
    const std::vector<unsigned> expected{1, 16, 2};
    unsigned dims[4] = {};

    LayerHarness fed(op, {x, length});
    Network net;
    ASSERT_EQ(net.open(fed), 0) << net.detail();
    // The shape of x is known here; what is still open is the value of length.
    EXPECT_EQ(nodraGetOutputShapeND(net, dims, 4), -18);
    ASSERT_EQ(net.run(fed), 0) << net.detail();
    ASSERT_EQ(nodraGetOutputShapeND(net, dims, 4), 0) << net.detail();
    EXPECT_EQ(std::vector<unsigned>(dims, dims + 3), expected);

    // Only length becomes a constant. x stays a graph input that is never written, which shows
    // that the output shape does not depend on its values.
    LayerHarness known(op, {x, constant(length)});
    Network opened;
    ASSERT_EQ(opened.open(known), 0) << opened.detail();
    ASSERT_EQ(nodraGetOutputShapeND(opened, dims, 4), 0) << opened.detail();
    EXPECT_EQ(std::vector<unsigned>(dims, dims + 3), expected);
}

}  // namespace
}  // namespace value_shaped_layers_test
