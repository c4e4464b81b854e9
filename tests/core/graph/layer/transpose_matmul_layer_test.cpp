// nodra:isa-test
#include "core/graph/layer/transpose_matmul_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/matmul_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace transpose_matmul_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::core::TransposeMatmulLayer;
using nodra::test::TestGraphBuilder;

// Row-major tensor that the reference functions take and return; values holds as many elements as
// the product of dims. Keeping doubles makes the reference's own rounding error tiny beside the
// tolerance of the comparison, and floats() converts to what the layer is fed.
struct Dense {
    std::vector<uint32_t> dims;
    std::vector<double> values;
};

// Elements to skip for one step along each axis: (2,3,4) gives (12,4,1). The loop stops before
// strides[0] would need a left neighbour, so rank 1 gives just (1).
std::vector<uint32_t> stridesOf(const std::vector<uint32_t>& dims) {
    std::vector<uint32_t> strides(dims.size(), 1);
    for (size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
    return strides;
}

// ONNX Transpose in double precision: output axis i is input axis perm[i].
Dense permute(const Dense& in, const std::vector<int32_t>& perm) {
    Dense out;
    for (int32_t p : perm) out.dims.push_back(in.dims[static_cast<size_t>(p)]);
    const std::vector<uint32_t> inStrides = stridesOf(in.dims);
    out.values.resize(in.values.size());
    std::vector<uint32_t> index(out.dims.size(), 0);
    for (size_t flat = 0; flat < out.values.size(); ++flat) {
        size_t source = 0;
        // Stepping along output axis i moves through the input by the stride of axis perm[i]. For
        // (2,3) with perm (1,0) the input strides are (3,1), so output index (2,1) reads element 2
        // * 1 + 1 * 3 = 5.
        for (size_t i = 0; i < index.size(); ++i) source += index[i] * inStrides[perm[i]];
        out.values[flat] = in.values[source];
        // Counts the index up like an odometer with the last axis fastest, in step with flat: an
        // axis that reaches its extent goes back to 0 and carries into the one before it.
        for (size_t i = index.size(); i-- > 0;) {
            if (++index[i] < out.dims[i]) break;
            index[i] = 0;
        }
    }
    return out;
}

// ONNX MatMul in double precision, times scale, plus a bias along the last axis.
Dense matmul(Dense a, Dense b, double scale, const std::vector<double>& bias) {
    // Noted before the ranks are padded, because afterwards a vector can't be told from a matrix
    // with an extent of 1. A vector A becomes one row and a vector B one column.
    const bool aVector = a.dims.size() == 1, bVector = b.dims.size() == 1;
    if (aVector) a.dims.insert(a.dims.begin(), 1u);
    if (bVector) b.dims.push_back(1u);
    const size_t r = std::max(a.dims.size(), b.dims.size());
    while (a.dims.size() < r) a.dims.insert(a.dims.begin(), 1u);
    while (b.dims.size() < r) b.dims.insert(b.dims.begin(), 1u);
    // K is read from A alone, so the caller must pass operands whose inner sizes agree.
    const uint32_t M = a.dims[r - 2], K = a.dims[r - 1], N = b.dims[r - 1];
    Dense out;
    // Two batch extents are either equal or one of them is 1, so the larger is the broadcast
    // extent. Writing i + 2 < r keeps the unsigned arithmetic from wrapping.
    for (size_t i = 0; i + 2 < r; ++i) out.dims.push_back(std::max(a.dims[i], b.dims[i]));
    out.dims.push_back(M);
    out.dims.push_back(N);
    const std::vector<uint32_t> as = stridesOf(a.dims), bs = stridesOf(b.dims);
    size_t batches = 1;
    for (size_t i = 0; i + 2 < r; ++i) batches *= out.dims[i];
    for (size_t e = 0; e < batches; ++e) {
        size_t rest = e, aBase = 0, bBase = 0;
        // Splits the batch number into one index per batch axis, last axis first. An operand with
        // extent 1 adds no offset there, so its single matrix is used again. With batches (1,8)
        // and (12,8), e = 9 gives the indices (1,1), and A moves on only along the second.
        for (size_t i = r - 2; i-- > 0;) {
            const size_t idx = rest % out.dims[i];
            rest /= out.dims[i];
            if (a.dims[i] > 1) aBase += idx * as[i];
            if (b.dims[i] > 1) bBase += idx * bs[i];
        }
        for (uint32_t m = 0; m < M; ++m) {
            for (uint32_t n = 0; n < N; ++n) {
                double sum = 0;
                for (uint32_t k = 0; k < K; ++k) {
                    sum += a.values[aBase + m * K + k] * b.values[bBase + k * N + n];
                }
                // The bias is added after scaling and is not scaled itself. The modulo lets a
                // single value serve all columns.
                out.values.push_back(scale * sum + (bias.empty() ? 0.0 : bias[n % bias.size()]));
            }
        }
    }
    // The row axis is second to last only while the column axis is still there, so A's axis must
    // go before B's. Two vectors end up with no dims at all.
    if (aVector) out.dims.erase(out.dims.end() - 2);
    if (bVector) out.dims.pop_back();
    return out;
}

// The same seed gives the same tensor within a build. The values are drawn as float, so converting
// them back for the layer loses nothing and both sides multiply identical operands. An extent of 0
// gives no values, which the cases without a bias rely on.
Dense random(const std::vector<uint32_t>& dims, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Dense d{dims, {}};
    size_t count = 1;
    for (uint32_t v : dims) count *= v;
    for (size_t i = 0; i < count; ++i) d.values.push_back(uniform(engine));
    return d;
}

std::vector<float> floats(const std::vector<double>& v) { return {v.begin(), v.end()}; }

// a and b are the shapes as fed to the layer, before any permutation. The refusal table leaves
// outDims empty, since those graphs never produce an output.
struct Case {
    const char* name;
    std::vector<uint32_t> a, b;
    std::vector<int32_t> permA, permB;  // empty: not transposed
    float scale;
    std::vector<uint32_t> outDims;
    uint32_t biasLength;  // 0: no bias
};

// Graph inputs a and b (b a constant when asked), an optional constant bias.
std::unique_ptr<nodra::core::Graph> build(TestGraphBuilder& g, const Case& c, const Dense& a,
                                          const Dense& b, const std::vector<double>& bias,
                                          bool constantB) {
    g.input("a", Shape(std::vector<int64_t>(a.dims.begin(), a.dims.end())));
    const Shape bShape(std::vector<int64_t>(b.dims.begin(), b.dims.end()));
    if (constantB) {
        g.weight("b", bShape, floats(b.values));
    } else {
        g.input("b", bShape);
    }
    std::vector<std::string> inputs{"a", "b"};
    if (!bias.empty()) {
        g.weight("bias", Shape(c.biasLength), floats(bias));
        inputs.push_back("bias");
    }
    // Whether an operand is transposed follows from its permutation being non-empty, so a Case
    // needs no separate flags.
    auto layer = std::make_shared<TransposeMatmulLayer>("tm", g.instance, !c.permA.empty(),
                                                        !c.permB.empty(), c.permA, c.permB);
    layer->setScale(c.scale);
    // The layer counts its inputs to know whether it has a bias, as the display name test shows,
    // so it gets a third slot to match the third name in inputs.
    if (!bias.empty()) layer->getInputs().resize(3);
    g.add("tm", layer, inputs, {"y"});
    g.output("y");
    return g.build();
}

// Against permuting in double precision and multiplying, on 1 and 4 threads.
TEST(TransposeMatmulLayer, MatchesPermutedProduct) {
    // In "last axis second to last", A of (4,2,3) becomes (2,3,4) and multiplies the one (4,5)
    // matrix of B for both batches, which gives (2,3,5). The vector cases check that the padded
    // axis is missing from the output.
    const Case cases[] = {
        {"A^T per batch", {2, 3, 4}, {2, 3, 5}, {0, 2, 1}, {}, 1.0f, {2, 4, 5}, 0},
        {"B^T per batch", {2, 4, 3}, {2, 5, 3}, {}, {0, 2, 1}, 1.0f, {2, 4, 5}, 0},
        {"both, batch axes moved", {3, 2, 4}, {2, 5, 4}, {1, 0, 2}, {0, 2, 1}, 1.0f, {2, 3, 5}, 0},
        {"last axis second to last", {4, 2, 3}, {1, 4, 5}, {1, 2, 0}, {}, 1.0f, {2, 3, 5}, 0},
        {"vector A, B^T", {4}, {6, 4}, {}, {1, 0}, 1.0f, {6}, 0},
        {"A^T, vector B", {4, 3}, {4}, {1, 0}, {}, 1.0f, {3}, 0},
        {"broadcast batch", {1, 8, 16, 4}, {12, 8, 16, 4}, {0, 1, 3, 2}, {}, 1.0f, {12, 8, 4, 4}, 0},
        {"scale and bias", {2, 3, 4}, {3, 5}, {0, 2, 1}, {}, 0.5f, {2, 4, 5}, 5},
        {"large", {2, 96, 80}, {2, 72, 96}, {0, 2, 1}, {0, 2, 1}, 0.125f, {2, 80, 72}, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Different seeds keep the operands from repeating each other's values, so mixing them up
        // would show.
        const Dense a = random(c.a, 1);
        const Dense b = random(c.b, 2);
        const std::vector<double> bias = random({c.biasLength}, 3).values;
        const Dense expected =
            matmul(c.permA.empty() ? a : permute(a, c.permA),
                   c.permB.empty() ? b : permute(b, c.permB), c.scale,
                   c.biasLength ? bias : std::vector<double>());
        // Holds the reference to the shape written in the table before it is used to judge the
        // layer.
        ASSERT_EQ(expected.dims, c.outDims);
        // One and four threads, and an accelerator instance (the layer has no
        // accelerator path and falls back to the CPU there).
        for (int config = 0; config < 3; ++config) {
            SCOPED_TRACE(config);
            TestGraphBuilder g(config == 2 ? nodra::test::makeInstanceWithAccelerator(
                                                 nodra::test::FakeAcceleratorModule::create())
                                           : std::make_shared<NodraInstance>(config == 0 ? 1 : 4));
            auto graph = build(g, c, a, b, c.biasLength ? bias : std::vector<double>(), false);
            // a.values holds doubles, while the data passed is the converted vector, so the byte
            // size is the element count times sizeof(float).
            graph->setInputBlobData(0, floats(a.values).data(), a.values.size() * sizeof(float));
            graph->setInputBlobData(1, floats(b.values).data(), b.values.size() * sizeof(float));
            // The second run on the same graph and input shows that nothing kept from the first
            // one changes the result.
            for (int run = 0; run < 2; ++run) {
                graph->predict();
                auto& y = *graph->getBlobManager().getOutput(0);
                EXPECT_EQ(y.getShape().dims(), c.outDims);
                const std::vector<float> got = nodra::test::readFloats(y);
                // Must stop the test on a mismatch, since the loop below uses the same index for
                // both vectors.
                ASSERT_EQ(got.size(), expected.values.size());
                for (size_t i = 0; i < got.size(); ++i) {
                    // The tolerance is about 1e-5 absolute near zero and grows with the value: for
                    // an expected 3 it is 4e-5.
                    ASSERT_NEAR(got[i], expected.values[i], 1e-5 * (1 + std::abs(expected.values[i])))
                        << i;
                }
            }
        }
    }
}

// The suffixes follow the current state each time the name is asked for: a scale other than 1 adds
// the Mul part, a third input adds the Add part, and Mul comes first. Setting the scale back to 1
// takes its part away again.
TEST(TransposeMatmulLayer, DisplayNameShowsFactorAndBias) {
    TransposeMatmulLayer layer("tm", {}, true, false, {1, 0}, {});
    EXPECT_EQ(layer.getTypeName(), "TransposeMatmul");
    layer.setScale(0.125f);
    EXPECT_EQ(layer.getTypeName(), "TransposeMatmul/Mul[FUSED]");
    layer.getInputs().resize(3);
    EXPECT_EQ(layer.getTypeName(), "TransposeMatmul/Mul[FUSED]/Add[FUSED]");
    layer.setScale(1.0f);
    EXPECT_EQ(layer.getTypeName(), "TransposeMatmul/Add[FUSED]");
}

// Operands that do not fit the permutations or each other are refused when the graph
// is shaped, before anything is read.
TEST(TransposeMatmulLayer, RefusesOperandsThatDoNotFit) {
    // Each row breaks one rule. With perm (2,0,1) the last axis of A turns into a batch axis,
    // unlike (1,2,0) in the test above, where it ends up second to last and is accepted. The bias
    // has 4 values for 5 columns.
    const Case cases[] = {
        {"permutation of other rank", {2, 3, 4}, {2, 3, 5}, {1, 0}, {}, 1.0f, {}, 0},
        {"last axis moved to the front", {4, 2, 3}, {2, 4, 5}, {2, 0, 1}, {}, 1.0f, {}, 0},
        {"repeated axis", {3, 4}, {3, 5}, {1, 1}, {}, 1.0f, {}, 0},
        {"axis out of range", {3, 4}, {3, 5}, {2, 0}, {}, 1.0f, {}, 0},
        {"inner sizes differ", {2, 3, 4}, {2, 3, 5}, {}, {}, 1.0f, {}, 0},
        {"batches differ", {2, 4, 3}, {3, 3, 5}, {}, {}, 1.0f, {}, 0},
        {"bias of other length", {2, 3, 4}, {4, 5}, {}, {}, 1.0f, {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestGraphBuilder g;
        EXPECT_THROW(build(g, c, random(c.a, 1), random(c.b, 2),
                           c.biasLength ? random({c.biasLength}, 3).values : std::vector<double>(),
                           true),
                     nodra::util::exceptions::NodraInvalidLayer);
    }
    // B of another element type.
    TestGraphBuilder g;
    g.input("a", Shape(3, 4));
    g.input("b", Shape(3, 5));
    // The shapes fit, as (3,4) transposed is (4,3) and multiplies (3,5), so only the element type
    // can cause the refusal. It must be set before the graph is built.
    g.blob("b")->setDatatype(10);
    g.add("tm", std::make_shared<TransposeMatmulLayer>("tm", g.instance, true, false,
                                                       std::vector<int32_t>{1, 0},
                                                       std::vector<int32_t>()),
          {"a", "b"}, {"y"});
    g.output("y");
    EXPECT_THROW(g.build(), nodra::util::exceptions::NodraInvalidLayer);
}

}  // namespace
}  // namespace transpose_matmul_layer_test
