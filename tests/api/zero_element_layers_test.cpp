// Tensors with an axis of length 0 through every layer family, by the C interface:
// each one-node model takes its float inputs as the outputs of identity MatMul
// layers (so the zero-element tensors are intermediate results, as in a network
// where a Transpose or Slice leaves an axis empty), opens and predicts with status 0,
// and gives each output the shape the operator defines for that input.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodra/nodra.h"
#include "support/layer_harness.h"

namespace zero_element_layers_test {
namespace {

using nodra::test::HarnessTensor;
using nodra::test::intAttribute;
using nodra::test::intsAttribute;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;

// These are the ONNX element type codes for 64-bit integers and booleans; the default of 1 in
// fed() is the code for float.
constexpr int32_t kInt64 = 7, kBool = 9;

// A graph input; the run feeds 0.5 to each of its elements.
HarnessTensor fed(const std::string& name, std::vector<int64_t> dims, int32_t type = 1) {
    // The empty value list leaves the tensor without data of its own, and the constant flag is not
    // set here, which is what makes runCase() feed it.
    return makeTensor(name, std::move(dims), {}, type);
}

// Builds a tensor whose values belong to the model. The type defaults to int64 because axes,
// shapes, pads and indices use that type in ONNX; the scales of Resize pass 1 to get float
// instead.
HarnessTensor constant(const std::string& name, std::vector<int64_t> dims,
                       std::vector<double> values, int32_t type = kInt64) {
    HarnessTensor t = makeTensor(name, std::move(dims), std::move(values), type);
    // runCase() skips tensors with this flag, so without it the run would overwrite the listed
    // values with 0.5.
    t.constant = true;
    return t;
}

// Multiplies the lengths, starting from 1, so an empty list (a scalar) counts one element and a
// single 0 makes the whole product 0: {2, 0, 3} goes 2, 0, 0. Lengths must not be negative, since
// the cast to size_t would turn them into huge counts.
size_t countOf(const std::vector<int64_t>& dims) {
    size_t count = 1;
    for (int64_t d : dims) count *= static_cast<size_t>(d);
    return count;
}

HarnessTensor ones(const std::string& name, std::vector<int64_t> dims) {
    // The count has to be taken before the next line moves dims away; afterwards the vector no
    // longer reliably holds the lengths.
    const size_t count = countOf(dims);
    HarnessTensor t = makeTensor(name, std::move(dims), std::vector<double>(count, 1.0));
    t.constant = true;
    return t;
}

// One expected output. The lengths are unsigned so that they compare directly with what
// nodraGetBlobShapeND() writes. When fill is left out, only the shape is checked, which also
// serves outputs whose elements differ from each other, such as the {2, 0, 3} that Shape returns.
struct Output {
    std::string name;
    std::vector<unsigned> dims;
    // An output with elements: the value each must hold (every fed value is 0.5).
    std::optional<float> fill;
};

// One single-node model with its expectations. Inputs and outputs stand in the operator's
// positional order, so an optional input that is left out needs a placeholder with an empty name,
// as the second input of Resize shows.
struct Case {
    const char* what;
    LayerOp op;
    std::vector<HarnessTensor> inputs;
    std::vector<Output> outputs;
};

// Keeps the order of the outputs, because the node binds names by position: for TopK the first
// name receives the values and the second the indices.
std::vector<std::string> outputNames(const Case& c) {
    std::vector<std::string> names;
    for (const Output& o : c.outputs) names.push_back(o.name);
    return names;
}

// Opens the case's model on the environment, feeds every graph input and predicts;
// each output must have the shape (and, where it holds elements, the values) of the
// case.
void runCase(const Case& c, int env, unsigned threads) {
    // A failed ASSERT below returns from this function only, so the remaining cases still run; the
    // trace tells which case a failure belongs to.
    SCOPED_TRACE(c.what);
    const LayerHarness h(c.op, c.inputs, outputNames(c));
    NODRANetwork* created = nullptr;
    ASSERT_EQ(nodraCreate(&created, env, threads), 0);
    // Takes ownership as soon as creation has succeeded, so that the early return of a failing
    // ASSERT still destroys the network.
    const std::unique_ptr<NODRANetwork, int (*)(NODRANetwork*)> net(created, nodraDestroy);
    const std::string text = h.modelText(true);
    const std::string weights = h.weightModel(true);
    // From here to the assertion after the update, the first non-zero status stops the later
    // calls. It thus reaches the assertion unchanged, together with the error detail of the call
    // that failed.
    int status = nodraOpenStreamMem(net.get(), text.data(), text.size());
    if (status == 0) status = nodraOpenWeightMem(net.get(), weights.data(), weights.size());
    for (const HarnessTensor& t : c.inputs) {
        if (status != 0) break;
        // An empty name marks an omitted optional input, for which there is no blob to look up.
        if (t.constant || t.name.empty()) continue;
        // A length 0 in a model's input shape stands for a size given at the run.
        const std::vector<unsigned> dims(t.dims.begin(), t.dims.end());
        // For a zero-element input this vector is empty, so the data call below gets a count of 0
        // and a pointer that may be null. That call is made all the same, since accepting it is
        // part of what is tested.
        const std::vector<float> values(countOf(t.dims), 0.5f);
        unsigned blob = 0;
        status = nodraFindBlobIndexByName(net.get(), &blob, t.name.c_str());
        if (status == 0) {
            // The shape goes in before the data, so that the element count passed next is the
            // product of lengths the network has already been given.
            status = nodraSetInputBlobShapeND(net.get(), dims.data(),
                                              static_cast<unsigned>(dims.size()), blob);
        }
        if (status == 0) {
            status = nodraSetInputBlobData(net.get(), values.data(),
                                           static_cast<unsigned>(values.size()), blob);
        }
    }
    if (status == 0) status = nodraUpdate(net.get());
    // Fatal, because the outputs read below have no meaning if opening, feeding or predicting
    // failed.
    ASSERT_EQ(status, 0) << nodraGetErrorDetail(net.get());
    for (const Output& o : c.outputs) {
        SCOPED_TRACE(o.name);
        unsigned blob = 0;
        unsigned rank = 0;
        ASSERT_EQ(nodraFindBlobIndexByName(net.get(), &blob, o.name.c_str()), 0);
        // The rank is asked for first, as it sizes the buffer that the shape call fills.
        ASSERT_EQ(nodraGetBlobDim(net.get(), &rank, blob), 0) << nodraGetErrorDetail(net.get());
        std::vector<unsigned> dims(rank);
        ASSERT_EQ(nodraGetBlobShapeND(net.get(), dims.data(), rank, blob), 0)
            << nodraGetErrorDetail(net.get());
        // Not fatal: a wrong shape is reported and the values are still looked at.
        EXPECT_EQ(dims, o.dims);
        if (!o.fill) continue;
        // Sized from the shape the network reported rather than the expected one, so the count
        // requested below matches the blob even after a shape mismatch.
        std::vector<float> values(countOf(std::vector<int64_t>(dims.begin(), dims.end())));
        ASSERT_EQ(
            nodraGetBlobData(net.get(), values.data(), static_cast<unsigned>(values.size()), blob),
            0)
            << nodraGetErrorDetail(net.get());
        // Exact comparison works here because the listed fills are either 0.5, an input value
        // passed through unchanged, or 0, the result of padding or of a sum without terms.
        EXPECT_EQ(values, std::vector<float>(values.size(), *o.fill));
    }
}

TEST(ZeroElementLayers, EveryFamilyRunsAndShapesItsOutputs) {
    // The empty axis lies in the middle, with non-empty axes on both sides. An operator on axis 0
    // or 2 must therefore keep the 0, while ReduceSum over axis 1 turns it into length 1 and
    // yields 2 x 1 x 3 sums of nothing, each 0.
    const HarnessTensor x = fed("x", {2, 0, 3});
    // An empty batch of two-channel 4 x 4 images. The spatial lengths still have to be computed: a
    // 3 x 3 Conv gives 4 - 3 + 1 = 2, ConvTranspose gives 4 - 1 + 3 = 6, and a 2 x 2 pool gives 4
    // - 2 + 1 = 3.
    const HarnessTensor image = fed("image", {0, 2, 4, 4});
    const std::vector<unsigned> same = {2, 0, 3};
    // Some expected shapes need a second look. Broadcasting {2, 1, 3} with {0, 1} stretches the 1
    // to 0, not the 0 to 1. The Reshape target {6, 0} copies the input's length at index 1, which
    // is 0. Pads list all the starts and then all the ends, so {0, 0, 1, 0, 0, 1} lengthens the
    // last axis from 3 to 5. MatMul of {4, 0} by {0, 5} has 20 elements, each an empty sum.
    const std::vector<Case> cases = {
        // Element-wise and activations.
        {"Relu", LayerOp::onnx("Relu", 14), {x}, {{"y", same}}},
        {"Sigmoid", LayerOp::onnx("Sigmoid", 13), {x}, {{"y", same}}},
        {"LeakyRelu", LayerOp::onnx("LeakyRelu", 16), {x}, {{"y", same}}},
        {"Clip", LayerOp::onnx("Clip", 13), {x}, {{"y", same}}},
        {"Add broadcast", LayerOp::onnx("Add", 14), {x, fed("b", {1, 1, 3})}, {{"y", same}}},
        {"Mul by a constant", LayerOp::onnx("Mul", 14), {x, ones("c", {3})}, {{"y", same}}},
        {"Add of a zero-length axis broadcast",
         LayerOp::onnx("Add", 14),
         {fed("a", {2, 1, 3}), fed("b", {0, 1})},
         {{"y", {2, 0, 3}}}},
        {"Equal", LayerOp::onnx("Equal", 13), {x, fed("b", {2, 0, 3})}, {{"y", same}}},
        {"Identity", LayerOp::onnx("Identity", 16), {x}, {{"y", same}}},
        {"Cast to int64",
         LayerOp::onnx("Cast", 13, intAttribute("to", kInt64)),
         {x},
         {{"y", same}}},
        {"Where",
         LayerOp::onnx("Where", 16),
         {fed("condition", {2, 0, 3}, kBool), x, fed("other", {2, 0, 3})},
         {{"y", same}}},
        // Reductions, Softmax, TopK, CumSum.
        {"ReduceMean over a non-empty axis",
         LayerOp::onnx("ReduceMean", 13, intsAttribute("axes", {2})),
         {x},
         {{"y", {2, 0, 1}}}},
        {"ReduceSum over the empty axis",
         LayerOp::onnx("ReduceSum", 13),
         {x, constant("axes", {1}, {1})},
         {{"y", {2, 1, 3}, 0.0f}}},
        {"ReduceMax over a non-empty axis",
         LayerOp::onnx("ReduceMax", 13, intsAttribute("axes", {0})),
         {x},
         {{"y", {1, 0, 3}}}},
        {"ArgMax", LayerOp::onnx("ArgMax", 13, intAttribute("axis", 2)), {x}, {{"y", {2, 0, 1}}}},
        {"Softmax", LayerOp::onnx("Softmax", 13), {x}, {{"y", same}}},
        {"TopK",
         LayerOp::onnx("TopK", 11),
         {x, constant("k", {1}, {2})},
         {{"values", {2, 0, 2}}, {"indices", {2, 0, 2}}}},
        {"CumSum", LayerOp::onnx("CumSum", 14), {x, constant("axis", {}, {2})}, {{"y", same}}},
        // Data movement.
        {"Transpose",
         LayerOp::onnx("Transpose", 13, intsAttribute("perm", {1, 0, 2})),
         {x},
         {{"y", {0, 2, 3}}}},
        {"Concat with a non-empty input",
         LayerOp::onnx("Concat", 13, intAttribute("axis", 1)),
         {x, fed("z", {2, 2, 3})},
         {{"y", {2, 2, 3}, 0.5f}}},
        {"Concat of empty inputs",
         LayerOp::onnx("Concat", 13, intAttribute("axis", 0)),
         {x, fed("z", {1, 0, 3})},
         {{"y", {3, 0, 3}}}},
        {"Split",
         LayerOp::onnx("Split", 13, intAttribute("axis", 2)),
         {x, constant("split", {2}, {1, 2})},
         {{"a", {2, 0, 1}}, {"b", {2, 0, 2}}}},
        {"Slice",
         LayerOp::onnx("Slice", 13),
         {x, constant("starts", {1}, {0}), constant("ends", {1}, {1}), constant("axes", {1}, {0})},
         {{"y", {1, 0, 3}}}},
        {"Pad",
         LayerOp::onnx("Pad", 13),
         {x, constant("pads", {6}, {0, 0, 1, 0, 0, 1})},
         {{"y", {2, 0, 5}}}},
        {"Pad of the empty axis",
         LayerOp::onnx("Pad", 13),
         {x, constant("pads", {6}, {0, 1, 0, 0, 1, 0})},
         {{"y", {2, 2, 3}, 0.0f}}},
        {"Reshape",
         LayerOp::onnx("Reshape", 14),
         {x, constant("shape", {2}, {6, 0})},
         {{"y", {6, 0}}}},
        {"Shape", LayerOp::onnx("Shape", 15), {x}, {{"y", {3}}}},
        {"Flatten", LayerOp::onnx("Flatten", 13), {x}, {{"y", {2, 0}}}},
        {"Unsqueeze",
         LayerOp::onnx("Unsqueeze", 13),
         {x, constant("axes", {1}, {0})},
         {{"y", {1, 2, 0, 3}}}},
        {"Squeeze",
         LayerOp::onnx("Squeeze", 13),
         {fed("s", {1, 0, 3}), constant("axes", {1}, {0})},
         {{"y", {0, 3}}}},
        {"Expand",
         LayerOp::onnx("Expand", 13),
         {x, constant("shape", {4}, {2, 2, 1, 3})},
         {{"y", {2, 2, 0, 3}}}},
        {"Tile",
         LayerOp::onnx("Tile", 13),
         {x, constant("repeats", {3}, {2, 1, 1})},
         {{"y", {4, 0, 3}}}},
        {"Gather of an empty axis",
         LayerOp::onnx("Gather", 13),
         {x, constant("indices", {1}, {1})},
         {{"y", {1, 0, 3}}}},
        {"Gather of no indices",
         LayerOp::onnx("Gather", 13),
         {fed("d", {4, 3}), constant("indices", {0}, {})},
         {{"y", {0, 3}}}},
        {"ScatterND into empty data",
         LayerOp::onnx("ScatterND", 13),
         {x, constant("indices", {0, 1}, {}), fed("updates", {0, 0, 3})},
         {{"y", same}}},
        {"ScatterND of no updates",
         LayerOp::onnx("ScatterND", 13),
         {fed("d", {4, 3}), constant("indices", {0, 1}, {}), fed("updates", {0, 3})},
         {{"y", {4, 3}, 0.5f}}},
        {"ScatterElements of no updates",
         LayerOp::onnx("ScatterElements", 13),
         {fed("d", {2, 3}), constant("indices", {2, 0}, {}), fed("updates", {2, 0})},
         {{"y", {2, 3}, 0.5f}}},
        {"GatherND of no indices",
         LayerOp::onnx("GatherND", 13),
         {fed("d", {4, 3}), constant("indices", {0, 1}, {})},
         {{"y", {0, 3}}}},
        {"GatherElements",
         LayerOp::onnx("GatherElements", 13),
         {fed("d", {2, 3}), constant("indices", {2, 0}, {})},
         {{"y", {2, 0}}}},
        // Products and convolution.
        {"MatMul", LayerOp::onnx("MatMul", 13), {x, ones("w", {3, 4})}, {{"y", {2, 0, 4}}}},
        {"MatMul over an empty inner axis",
         LayerOp::onnx("MatMul", 13),
         {fed("a", {4, 0}), fed("b", {0, 5})},
         {{"y", {4, 5}, 0.0f}}},
        {"Gemm", LayerOp::onnx("Gemm", 13), {fed("a", {0, 3}), ones("w", {3, 4})}, {{"y", {0, 4}}}},
        {"Conv",
         LayerOp::onnx("Conv", 11, intsAttribute("kernel_shape", {3, 3})),
         {image, ones("w", {3, 2, 3, 3})},
         {{"y", {0, 3, 2, 2}}}},
        {"ConvTranspose",
         LayerOp::onnx("ConvTranspose", 11),
         {image, ones("w", {2, 3, 3, 3})},
         {{"y", {0, 3, 6, 6}}}},
        {"Einsum over an empty inner axis",
         LayerOp::onnx("Einsum", 12,
                       "attribute { name: \"equation\" type: STRING s: \"ij,jk->ik\" }"),
         {fed("a", {4, 0}), fed("b", {0, 5})},
         {{"y", {4, 5}, 0.0f}}},
        // Pooling and normalisations.
        {"MaxPool",
         LayerOp::onnx("MaxPool", 12, intsAttribute("kernel_shape", {2, 2})),
         {image},
         {{"y", {0, 2, 3, 3}}}},
        {"AveragePool",
         LayerOp::onnx("AveragePool", 11, intsAttribute("kernel_shape", {2, 2})),
         {image},
         {{"y", {0, 2, 3, 3}}}},
        {"GlobalAveragePool",
         LayerOp::onnx("GlobalAveragePool", 1),
         {image},
         {{"y", {0, 2, 1, 1}}}},
        {"BatchNormalization",
         LayerOp::onnx("BatchNormalization", 15),
         {image, ones("scale", {2}), ones("bias", {2}), ones("mean", {2}), ones("var", {2})},
         {{"y", {0, 2, 4, 4}}}},
        {"InstanceNormalization",
         LayerOp::onnx("InstanceNormalization", 6),
         {image, ones("scale", {2}), ones("bias", {2})},
         {{"y", {0, 2, 4, 4}}}},
        {"LayerNormalization",
         LayerOp::onnx("LayerNormalization", 17),
         {x, ones("scale", {3})},
         {{"y", same}}},
        // Resize.
        {"Resize",
         LayerOp::onnx("Resize", 13),
         {image, fed("", {}), constant("scales", {4}, {1, 1, 2, 2}, 1)},
         {{"y", {0, 2, 8, 8}}}},
    };
    // The CPU on one thread and on several, and every other environment (an
    // accelerator runs what it takes of each model and leaves the rest to the CPU).
    std::vector<std::pair<int, unsigned>> configurations = {{-1, 1}, {-1, 4}};
    unsigned environments = 0;
    ASSERT_EQ(nodraGetEnvironmentCount(&environments), 0);
    // Starts at 1, so a count of 0 or 1 adds nothing and leaves the two CPU configurations.
    for (unsigned env = 1; env < environments; ++env) {
        configurations.emplace_back(static_cast<int>(env), 1);
    }
    for (const auto& [env, threads] : configurations) {
        SCOPED_TRACE("environment " + std::to_string(env) + ", " + std::to_string(threads) +
                     " threads");
        // Each case opens a network of its own in each configuration, so no state carries over
        // from one case to the next.
        for (const Case& c : cases) runCase(c, env, threads);
    }
}

}  // namespace
}  // namespace zero_element_layers_test
