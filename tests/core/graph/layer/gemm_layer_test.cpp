// nodra:isa-test
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/gemm_layer.h"
#include "core/simd/blas_module.h"
#include "core/simd/simd_blas_module.h"
#include "support/blas_plugin.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace gemm_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::test::cpuOnlyOptions;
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
using nodra::test::Reference;
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraException;

// The defaults are those of the ONNX operator. Tests fill this struct by position as {alpha, beta,
// transA, transB}, so a change in the order of the fields changes the meaning of their tables.
struct GemmAttributes {
    double alpha = 1.0;
    double beta = 1.0;
    bool transA = false;
    bool transB = false;
};

std::string attributeText(const GemmAttributes& g) {
    std::string text;
    // std::to_string writes six decimals, so 0.25 becomes "0.250000" and parses back exactly,
    // while a factor such as 1e-7 would turn into zero. Pick factors that survive this, or the
    // layer and the reference compute with different numbers.
    text += "attribute { name: \"alpha\" f: " + std::to_string(g.alpha) + " type: FLOAT } ";
    text += "attribute { name: \"beta\" f: " + std::to_string(g.beta) + " type: FLOAT } ";
    text += "attribute { name: \"transA\" i: " + std::to_string(g.transA ? 1 : 0) + " type: INT } ";
    text += "attribute { name: \"transB\" i: " + std::to_string(g.transB ? 1 : 0) + " type: INT }";
    return text;
}

// Y = alpha * op(A) * op(B) + beta * C in double precision, C broadcast onto [M, N].
Reference gemmReference(const GemmAttributes& g) {
    // The attributes are captured by value, so the returned function stays valid after the
    // argument is gone.
    return [g](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& a = in.at(0);
        const HarnessTensor& b = in.at(1);
        // The sizes come from the stored shapes. With transA, M 37 and K 53, A is stored as {53,
        // 37}, so M is dims[1] and K is dims[0].
        const int64_t M = g.transA ? a.dims[1] : a.dims[0];
        const int64_t K = g.transA ? a.dims[0] : a.dims[1];
        const int64_t N = g.transB ? b.dims[0] : b.dims[1];
        HarnessOutput y;
        y.dims = {M, N};
        // With M or N 0 this is an empty vector and the loops do nothing. With K 0 the inner loop
        // is skipped, sum stays 0 and Y is beta * C.
        y.values.assign(static_cast<size_t>(M * N), 0.0);
        for (int64_t i = 0; i < M; ++i) {
            for (int64_t j = 0; j < N; ++j) {
                double sum = 0.0;
                for (int64_t k = 0; k < K; ++k) {
                    // Both operands are row-major. A transposed A has rows of length M, so
                    // op(A)[i][k] is found at k * M + i; a plain one has rows of length K.
                    const double av = g.transA ? a.values[k * M + i] : a.values[i * K + k];
                    const double bv = g.transB ? b.values[j * K + k] : b.values[k * N + j];
                    sum += av * bv;
                }
                double value = g.alpha * sum;
                // C counts as absent when there are two inputs or when the third has an empty
                // name, which is how ONNX marks an omitted optional input. Beta then has no part
                // in the result.
                if (in.size() > 2 && !in[2].name.empty()) {
                    const HarnessTensor& c = in[2];
                    // Offset 0 is already right for a scalar C, which has no dims and enters
                    // neither branch below.
                    int64_t ci = 0;
                    // A C of rank 1 lines up with the columns, so [N] is indexed by j, and a
                    // single element serves them all.
                    if (c.dims.size() == 1) ci = c.dims[0] == 1 ? 0 : j;
                    if (c.dims.size() == 2) {
                        // An axis of length 1 is held at index 0. [M, 1] gives i * 1 + 0, [1, N]
                        // gives 0 * N + j, and the full shape gives i * N + j.
                        ci = (c.dims[0] == 1 ? 0 : i) * c.dims[1] + (c.dims[1] == 1 ? 0 : j);
                    }
                    value += g.beta * c.values[ci];
                }
                y.values[i * N + j] = value;
            }
        }
        return HarnessOutputs{y};
    };
}

// Operands of the product [M, N] = op(A) op(B) stored as the flags ask.
std::vector<HarnessTensor> operands(int64_t M, int64_t N, int64_t K, const GemmAttributes& g) {
    // The flags change the stored shape, not the product's size: M 6, K 5 gives A as [6, 5], or as
    // [5, 6] with transA. The input names are fixed too, and one test finds the weights by the
    // name "b".
    HarnessTensor a = randomTensor("a", g.transA ? std::vector<int64_t>{K, M}
                                                 : std::vector<int64_t>{M, K},
                                   -1.0, 1.0, 11);
    HarnessTensor b = randomTensor("b", g.transB ? std::vector<int64_t>{N, K}
                                                 : std::vector<int64_t>{K, N},
                                   -1.0, 1.0, 12);
    return {a, b};
}

TEST(GemmLayer, MatchesReferenceOnEveryPath) {
    // 37 x 29 with K 53: the kernels' partial blocks in every direction.
    const int64_t M = 37, N = 29, K = 53;
    struct Case {
        const char* what;
        GemmAttributes g;
        std::vector<int64_t> cDims;  // {-1}: no C; {-2}: an empty input name
    };
    // The two rows without C carry beta 7, so a layer that still applied beta to something would
    // miss the reference clearly.
    const Case cases[] = {
        {"plain, C [M, N]", {}, {M, N}},
        {"alpha, beta, C [N]", {0.5, -2.0, false, false}, {N}},
        {"transA, C [1, N]", {1.0, 0.25, true, false}, {1, N}},
        {"transB, C [M, 1]", {1.5, 1.0, false, true}, {M, 1}},
        {"both transposed, C [1]", {-1.0, 3.0, true, true}, {1}},
        {"C scalar", {1.0, 0.5, false, false}, {}},
        {"C [1, 1]", {1.0, 0.5, false, true}, {1, 1}},
        {"no C: beta has no effect", {2.0, 7.0, true, false}, {-1}},
        {"C omitted by an empty name", {2.0, 7.0, false, false}, {-2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HarnessTensor> inputs = operands(M, N, K, c.g);
        // The two markers are tested before the dims are used as a shape. An empty list is not a
        // marker here: it goes on to the random tensor and makes a scalar C.
        if (c.cDims == std::vector<int64_t>{-2}) {
            // The unnamed tensor still takes the third place, so the operator has three inputs and
            // the layer must recognise the omission by the name instead of the count.
            inputs.push_back(makeTensor("", {}, {}));
        } else if (c.cDims != std::vector<int64_t>{-1}) {
            inputs.push_back(randomTensor("c", c.cDims, -2.0, 2.0, 13));
        }
        LayerHarness harness(LayerOp::onnx("Gemm", 13, attributeText(c.g)), inputs);
        harness.check(gemmReference(c.g), HarnessOptions{{1e-5, 1e-5}});
    }
}

// Operands with an axis of length 0, on every path (the layer computes them on the
// CPU): no rows give no rows, an inner size of 0 gives beta C alone.
TEST(GemmLayer, OperandsWithoutElements) {
    struct Case {
        const char* what;
        int64_t m, n, k;
    };
    // With K 0, A is [3, 0] and B is [0, 4], yet Y is still [3, 4] and each of its rows is 0.5 *
    // C. A layer that returned early on empty operands would leave Y unwritten.
    const Case cases[] = {{"M 0", 0, 4, 5}, {"N 0", 3, 0, 5}, {"K 0", 3, 4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GemmAttributes g{1.5, 0.5, false, false};
        std::vector<HarnessTensor> inputs = operands(c.m, c.n, c.k, g);
        // C has shape [N], so in the N 0 case it has no elements either.
        inputs.push_back(randomTensor("c", {c.n}, -2.0, 2.0, 13));
        LayerHarness harness(LayerOp::onnx("Gemm", 13, attributeText(g)), inputs);
        harness.check(gemmReference(g), cpuOnlyOptions(1e-5, 1e-5));
    }
}

// Constant weights read transposed (a fully connected layer) are packed once for the
// tile kernels where the product is tiled: batches of 8 and 37 rows, A plain and
// transposed, tails of the 16-column panels and several K blocks; 1 and 3 rows take
// the unpacked row-vector and thin paths, one row against a B of 300 x 260, 301 x
// 263 or 1002 x 130 (past 256 KiB; last groups of one and two rows, k tails) on the
// layer's own copy of B in the dot form's one-stream layout. A bias row C ([N] or [1, N]) with beta
// 1 is added as the packed product stores Y; C [M, N], or beta 0.5, after it.
TEST(GemmLayer, ConstantWeightsReadTransposed) {
    struct Case {
        int64_t M, N, K;
        bool transA;
        std::vector<int64_t> cDims;  // empty: no C
        double beta;
    };
    // N decides the tail of the 16-column panels: 64 fills four of them, 33 leaves one column, 29
    // leaves 13 and 130 leaves 2. For one row the size of B decides: 300 x 260 floats take 312000
    // bytes, above 256 KiB (262144), while 40 x 30 take 4800.
    const Case cases[] = {
        {8, 64, 40, false, {64}, 0.5},      {8, 64, 40, false, {64}, 1.0},
        {8, 33, 300, false, {}, 1.0},       {37, 29, 53, true, {29}, 0.5},
        {37, 29, 53, true, {1, 29}, 1.0},   {37, 130, 270, false, {130}, 0.5},
        {37, 130, 270, false, {130}, 1.0},  {37, 130, 270, false, {37, 130}, 1.0},
        {1, 40, 30, false, {40}, 0.5},      {1, 40, 30, false, {40}, 1.0},
        {3, 40, 30, false, {}, 0.5},        {3, 40, 30, false, {1, 40}, 1.0},
        {130, 300, 260, false, {300}, 1.0}, {1, 300, 260, false, {300}, 1.0},
        {1, 300, 260, true, {}, 0.5},       {1, 301, 263, false, {301}, 1.0},
        {1, 1002, 130, false, {}, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.M << " x " << c.N << " x " << c.K << (c.transA ? " transA" : "")
                     << " C rank " << c.cDims.size() << " beta " << c.beta);
        // transB is on in each case, so B is stored as [N, K].
        const GemmAttributes g{1.25, c.beta, c.transA, true};
        std::vector<HarnessTensor> inputs = operands(c.M, c.N, c.K, g);
        // The flag has to be set before the harness receives the list, since it decides whether B
        // is built as a constant or as a graph input.
        inputs[1].constant = true;
        // Here an empty shape means no C at all, unlike the first test, where it stands for a
        // scalar.
        if (!c.cDims.empty()) {
            inputs.push_back(randomTensor("c", c.cDims, -2.0, 2.0, 13));
            inputs.back().constant = true;
        }
        LayerHarness harness(LayerOp::onnx("Gemm", 13, attributeText(g)), inputs);
        harness.check(gemmReference(g), HarnessOptions{{1e-5, 1e-5}});
    }
}

// B as a graph input: left alone between runs it becomes a constant (and is packed,
// or for one row against a large B copied); new values written into its buffer later
// must reach the product.
TEST(GemmLayer, NewValuesOfAFrozenWeightInputAreUsed) {
    const GemmAttributes g{1.0, 1.0, false, true};
    struct Case {
        int64_t M, N, K;
    };
    // One case for each treatment of B: 8 rows lead to the packed form, and one row against 300 x
    // 260 floats (312000 bytes) leads to the copy.
    for (const Case& c : {Case{8, 40, 30}, Case{1, 300, 260}})
        for (const uint32_t threads : {1u, 3u}) {
            SCOPED_TRACE(testing::Message()
                         << c.M << " x " << c.N << " x " << c.K << ", " << threads);
            std::vector<HarnessTensor> inputs = operands(c.M, c.N, c.K, g);
            LayerHarness harness(LayerOp::onnx("Gemm", 13, attributeText(g)), inputs);
            auto instance = std::make_shared<NodraInstance>(threads);
            std::unique_ptr<nodra::core::Graph> graph = harness.build(instance);
            harness.setInputs(*graph);
            // predict is called directly, after a single setInputs, so that nothing in this loop
            // writes to B between the runs. A write here would keep B from being taken for a
            // constant and the test would lose its subject.
            for (int run = 0; run < 3; ++run) graph->predict();
            LayerHarness::expectNear(gemmReference(g)(harness.inputs),
                                     LayerHarness::readOutputs(*graph), {1e-5, 1e-5});
            // New weights through the same input, then runs without writes.
            harness.inputs[1] = randomTensor("b", {c.N, c.K}, -1.0, 1.0, 99);
            // The order of the graph's inputs is not assumed. There are two of them, so if input 0
            // is not "b", input 1 is.
            const uint32_t index = graph->getBlobManager().getInput(0)->getName() == "b" ? 0 : 1;
            // The graph's buffer holds float32, so the values are converted first. The size passed
            // is in bytes: 40 * 30 values make 4800.
            const std::vector<float> values(harness.inputs[1].values.begin(),
                                            harness.inputs[1].values.end());
            graph->setInputBlobData(index, values.data(), values.size() * sizeof(float));
            // Each run is compared. The first would show a stale copy of the old weights; the next
            // two cover B being left alone again after the change.
            for (int run = 0; run < 3; ++run) {
                graph->predict();
                LayerHarness::expectNear(gemmReference(g)(harness.inputs),
                                         LayerHarness::readOutputs(*graph), {1e-5, 1e-5});
            }
        }
}

TEST(GemmLayer, BuilderAttributes) {
    struct Case {
        const char* what;
        int32_t opset;
        std::string attributes;
        GemmAttributes expected;
    };
    // An attribute that is absent gives 1, but one that is present without a value gives 0, the
    // protobuf default of an unset float. The builder must therefore tell the two apart.
    const Case cases[] = {
        {"defaults", 6, "", {1.0, 1.0, false, false}},
        {"alpha and beta without a float value read 0", 11,
         R"(attribute { name: "alpha" type: FLOAT } attribute { name: "beta" type: FLOAT })",
         {0.0, 0.0, false, false}},
        {"broadcast of old models is accepted", 6,
         R"(attribute { name: "broadcast" i: 1 type: INT } attribute { name: "transB" i: 1 type: INT })",
         {1.0, 1.0, false, true}},
        {"opset 24", 24, R"(attribute { name: "transA" i: 1 type: INT })", {1.0, 1.0, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto instance = std::make_shared<NodraInstance>(1);
        const GemmAttributes& e = c.expected;
        // The operands follow the expected flags, because a graph with transB needs B as [4, 5]
        // instead of [5, 4] to fit.
        LayerHarness harness(LayerOp::onnx("Gemm", c.opset, c.attributes), operands(3, 4, 5, e));
        auto graph = harness.build(instance);
        // The cast gives null if the layer named "y" is of another class, and the assertion then
        // ends the test before the getters are called.
        auto layer = std::dynamic_pointer_cast<nodra::core::GemmLayer>(
            graph->getLayerManager().getLayer("y"));
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getAlpha(), static_cast<float>(e.alpha));
        EXPECT_EQ(layer->getBeta(), static_cast<float>(e.beta));
        EXPECT_EQ(layer->getTransA(), e.transA);
        EXPECT_EQ(layer->getTransB(), e.transB);
        EXPECT_EQ(layer->getTypeName(), "Gemm");
    }
}

// The status text of building and running the model on the CPU ("" when both work).
std::string failureOf(const LayerHarness& harness) {
    // Building and running share one try block, so a case need not say at which of the two stages
    // it is refused. Other exception types pass through and gtest reports them as failures.
    try {
        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = harness.build(instance);
        harness.run(*graph);
    } catch (const NodraException& error) {
        return error.message();
    }
    return "";
}

TEST(GemmLayer, RefusesWhatDoesNotFit) {
    const GemmAttributes plain;
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        // Must not be empty, since an empty text is what failureOf returns for a model that works.
        std::string message;
    };
    // Several rows are near misses. C [4, 3] has the same 12 elements as Y [3, 4], so comparing
    // counts would accept it. B [5, 4] fits A [3, 5] when plain, but under transB its K is 4
    // against 5. A [1, 3, 5] must not be squeezed to rank 2.
    const Case cases[] = {
        {"C [N, M] with M != N", LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {3, 5}, -1, 1), randomTensor("b", {5, 4}, -1, 1),
          randomTensor("c", {4, 3}, -1, 1)},
         "Input shapes are not compatible."},
        {"C of rank 3", LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {3, 5}, -1, 1), randomTensor("b", {5, 4}, -1, 1),
          randomTensor("c", {1, 3, 4}, -1, 1)},
         "Input shapes are not compatible."},
        {"K differs", LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {3, 5}, -1, 1), randomTensor("b", {6, 4}, -1, 1)},
         "Input shapes are not compatible."},
        {"K differs under transB", LayerOp::onnx("Gemm", 13, attributeText({1, 1, false, true})),
         {randomTensor("a", {3, 5}, -1, 1), randomTensor("b", {5, 4}, -1, 1)},
         "Input shapes are not compatible."},
        {"A of rank 3 with a leading 1", LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {1, 3, 5}, -1, 1), randomTensor("b", {5, 4}, -1, 1)},
         "GEMM: Number of dimensions of Input A is invalid."},
        {"B of rank 1", LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {3, 5}, -1, 1), randomTensor("b", {5}, -1, 1)},
         "GEMM: Number of dimensions of Input B is invalid."},
        {"float32 A with float16 B", LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {3, 5}, -1, 1), randomTensor("b", {5, 4}, -1, 1, 1, 10)},
         "Unexpected input[1] datatype. Expected is float32 but actual is float16 ."},
        {"float32 A with float64 C", LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {3, 5}, -1, 1), randomTensor("b", {5, 4}, -1, 1),
          randomTensor("c", {4}, -1, 1, 1, 11)},
         "Unexpected input[2] datatype. Expected is float32 but actual is float64 ."},
        {"four inputs", LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {3, 5}, -1, 1), randomTensor("b", {5, 4}, -1, 1),
          randomTensor("c", {4}, -1, 1), randomTensor("d", {4}, -1, 1)},
         "Expected 2-3 input blobs, but 4 blobs specified."},
        {"one input", LayerOp::onnx("Gemm", 13), {randomTensor("a", {3, 5}, -1, 1)},
         "Expected 2-3 input blobs, but 1 blobs specified."},
        {"opset 5", LayerOp::onnx("Gemm", 5), operands(3, 4, 5, plain), "Supported opset is 6-24"},
        {"opset 25", LayerOp::onnx("Gemm", 25), operands(3, 4, 5, plain),
         "Supported opset is 6-24"},
        {"unknown attribute", LayerOp::onnx("Gemm", 13, R"(attribute { name: "gamma" f: 1 type: FLOAT })"),
         operands(3, 4, 5, plain), "Unknown attribute 'gamma' is found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failureOf(LayerHarness(c.op, c.inputs)), c.message);
    }
}

TEST(GemmLayer, TwoOutputsAreRefused) {
    // The operands fit each other and the opset is supported, so the second output name is the one
    // thing left to refuse.
    LayerHarness harness(LayerOp::onnx("Gemm", 13), operands(3, 4, 5, {}), {"y", "z"});
    EXPECT_EQ(failureOf(harness), "Expected 1 output blobs, but 2 blobs specified.");
}

// With the BLAS plug-in, C is folded into the product through beta; without it the
// product is followed by an addition. Both give the same Y.
TEST(GemmLayer, SameResultWithTheBlasPlugin) {
    std::shared_ptr<nodra::blas::BlasModule> plugin = nodra::test::loadBlasPluginModule();
    if (!plugin) GTEST_SKIP() << "the BLAS plug-in is not built";
    const GemmAttributes g{0.75, -1.25, true, false};
    std::vector<HarnessTensor> inputs = operands(33, 65, 47, g);
    // With M 33 and N 65 these are a full C, a row and a column. The last two must be broadcast to
    // the shape of Y before a product can take them in through beta.
    for (std::vector<int64_t> cDims : {std::vector<int64_t>{33, 65}, std::vector<int64_t>{65},
                                       std::vector<int64_t>{33, 1}}) {
        // The rank is tested first because cDims[1] exists only for the shapes of rank 2.
        SCOPED_TRACE(cDims.size() == 1 ? "C [N]" : (cDims[1] == 1 ? "C [M, 1]" : "C [M, N]"));
        std::vector<HarnessTensor> withC = inputs;
        withC.push_back(randomTensor("c", cDims, -1.0, 1.0, 5));
        LayerHarness harness(LayerOp::onnx("Gemm", 13, attributeText(g)), withC);
        // Computed once from the harness's inputs, which both graphs receive, so any difference
        // between the two results comes from the modules.
        const HarnessOutputs expected = gemmReference(g)(harness.inputs);
        auto cpu = std::make_shared<NodraInstance>(2);
        auto blas = nodra::test::makeInstanceWithBlas(plugin, 2);
        auto cpuGraph = harness.build(cpu);
        auto blasGraph = harness.build(blas);
        const HarnessOutputs onCpu = harness.run(*cpuGraph);
        const HarnessOutputs withBlas = harness.run(*blasGraph);
        LayerHarness::expectNear(expected, onCpu, {1e-5, 1e-5});
        // The two results are also compared with each other; both could lie within the bound of
        // the reference and still be further apart than this allows.
        LayerHarness::expectNear(onCpu, withBlas, {1e-5, 1e-5});
    }
}

// A plug-in module that records the arguments of its products and computes them
// with the scalar reference.
class RecordingBlasModule : public nodra::blas::BlasModule {
public:
    // The order of the fields must match the braces in sgemm. It differs from that function's
    // parameters: the leading dimensions come before alpha and beta, and mixing them up could
    // compile with narrowing warnings at best.
    struct Call {
        bool transA, transB;
        uint32_t M, N, K;
        int32_t lda, ldb, ldc;
        float alpha, beta;
    };
    bool isAvailable() override { return true; }
    std::shared_ptr<std::string> getName() override { return std::make_shared<std::string>("Rec"); }
    void sgemm(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K, float alpha,
               const float* A, int32_t lda, const float* B, int32_t ldb, float beta, float* C,
               int32_t ldc) override {
        calls.push_back({transA, transB, M, N, K, lda, ldb, ldc, alpha, beta});
        // The reference takes the pointers first and ldc last, so the arguments are reordered
        // here. Computing the real product lets the test check Y as well as the recorded
        // arguments.
        nodra::blas::sgemmReference(A, B, C, M, N, K, alpha, lda, ldb, transA, transB, beta, ldc);
    }
    // This and the two half-precision products do nothing and record nothing. A Gemm sent to one
    // of them would leave its output unwritten and the call list empty, which the test notices.
    void sgemv(bool, int32_t, int32_t, float, const float*, int32_t, const float*, int32_t, float,
               float*, int32_t) override {}
    void hgemm(bool, bool, uint32_t, uint32_t, uint32_t, float, const uint16_t*, int32_t,
               const uint16_t*, int32_t, float, uint16_t*, int32_t) override {}
    void hgemv(bool, int32_t, int32_t, float, const uint16_t*, int32_t, const uint16_t*, int32_t,
               float, uint16_t*, int32_t) override {}
    std::vector<Call> calls;
};

// With a plug-in module, C reaches Y through the product's beta: one product call
// with the layer's beta (0 without C) and the row-major leading dimensions.
TEST(GemmLayer, BlasPluginFoldsCThroughBeta) {
    struct Case {
        const char* what;
        GemmAttributes g;
        bool withC;
        float expectedBeta;
        // The leading dimension is the row length of the operand as stored. In the first case A is
        // [6, 5] and B, transposed, [4, 5], giving 5 and 5; in the second A is [5, 6] and B [5,
        // 4], giving 6 and 4.
        int32_t lda, ldb;  // M 6, N 4, K 5
    };
    const Case cases[] = {
        {"C [M, 1]", {2.0, -0.5, false, true}, true, -0.5f, 5, 5},
        {"no C", {1.0, 3.0, true, false}, false, 0.0f, 6, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto module = std::make_shared<RecordingBlasModule>();
        auto instance = nodra::test::makeInstanceWithBlas(module);
        std::vector<HarnessTensor> inputs = operands(6, 4, 5, c.g);
        if (c.withC) inputs.push_back(randomTensor("c", {6, 1}, -1.0, 1.0, 3));
        LayerHarness harness(LayerOp::onnx("Gemm", 13, attributeText(c.g)), inputs);
        auto graph = harness.build(instance);
        // Drops whatever was recorded while the graph was built, so the count below covers the run
        // alone.
        module->calls.clear();
        LayerHarness::expectNear(gemmReference(c.g)(harness.inputs), harness.run(*graph),
                                 {1e-6, 1e-6});
        // A second call would mean that the product was split or C was handled separately. The
        // assertion also protects the access to the first element.
        ASSERT_EQ(module->calls.size(), 1u);
        const RecordingBlasModule::Call& call = module->calls[0];
        EXPECT_EQ(call.beta, c.expectedBeta);
        EXPECT_EQ(call.alpha, static_cast<float>(c.g.alpha));
        EXPECT_EQ(call.transA, c.g.transA);
        EXPECT_EQ(call.transB, c.g.transB);
        EXPECT_EQ((std::vector<uint32_t>{call.M, call.N, call.K}), (std::vector<uint32_t>{6, 4, 5}));
        // ldc is 4 in both cases, since Y is [6, 4] and its rows have N elements.
        EXPECT_EQ((std::vector<int32_t>{call.lda, call.ldb, call.ldc}),
                  (std::vector<int32_t>{c.lda, c.ldb, 4}));
    }
}

// The module's view of one Gemm: the query's descriptors and arguments, then the
// handle made once per K and brought up to date while K stays.
TEST(GemmLayer, AcceleratorQueryAndHandleLifecycle) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    // Beta is 4 although there is no C, so the zero expected further down can't be the attribute
    // passed through.
    const GemmAttributes g{0.5, 4.0, true, false};
    LayerHarness harness(LayerOp::onnx("Gemm", 13, attributeText(g)), operands(3, 4, 5, g));
    auto graph = harness.build(instance);
    auto layer = graph->getLayerManager().getLayer("y");
    // Two runs are needed: the first has to create the handle, the second finds it there and can
    // ask for an update.
    for (int run = 0; run < 2; ++run) {
        LayerHarness::expectNear(gemmReference(g)(harness.inputs), harness.run(*graph),
                                 {1e-6, 1e-6});
    }
    EXPECT_EQ(layer->getDisplayType(), "Gemm_DNN");

    ASSERT_FALSE(module->gemmQueries.empty());
    // This refers into the module's own list, and later runs may add to it and move its elements.
    // Its fields are therefore read before the graph runs again.
    const FakeAcceleratorModule::GemmQuery& q = module->gemmQueries.back();
    // The words are the absent flag, then x, y, z, w, count and rank. x is the last axis: the
    // output [3, 4] is described by x 4, y 3, ones for the unused axes, count 12 and rank 2.
    const auto expectRecord = [](const nodra::dnn::DnnShapeDescriptor& d,
                                 std::vector<int32_t> words) {
        EXPECT_EQ(d.absent, words[0]);
        EXPECT_EQ((std::vector<int32_t>{d.dims.x, d.dims.y, d.dims.z, d.dims.w, d.dims.count,
                                        d.dims.rank}),
                  (std::vector<int32_t>(words.begin() + 1, words.end())));
    };
    expectRecord(q.output, {0, 4, 3, 1, 1, 12, 2});
    expectRecord(q.a, {0, 3, 5, 1, 1, 15, 2});  // A stored [K, M]
    expectRecord(q.b, {0, 4, 5, 1, 1, 20, 2});
    expectRecord(q.c, {1, 0, 0, 0, 0, 0, 0});   // C absent: flag 1, every field 0
    EXPECT_EQ(q.alpha, 0.5f);
    EXPECT_EQ(q.beta, 0.0f) << "without C beta does not reach the module";
    EXPECT_TRUE(q.transA);
    EXPECT_FALSE(q.transB);
    ASSERT_EQ(module->gemmRuns.size(), 2u);
    EXPECT_EQ(module->gemmRuns.back().beta, 0.0f);

    // Each call returns the events since the previous call and empties the list, so the order of
    // the steps below matters. Support queries are left out because their number is not part of
    // what is checked.
    const auto events = [&] {
        std::vector<std::string> names;
        for (const auto& e : module->gemmEvents) {
            if (e.first != "supported") names.push_back(e.first);
        }
        module->gemmEvents.clear();
        return names;
    };
    // First run: no handle for this K yet, so no update is asked; then the handle
    // is updated on every run with the same K.
    EXPECT_EQ(events(), (std::vector<std::string>{"create", "run", "update", "run"}));
    // One live handle after two runs shows that the update reused it instead of adding another.
    EXPECT_EQ(module->liveHandles(), 1u);

    // The module declines the update: a new handle replaces the old one.
    module->options().updateGemmHandles = false;
    harness.run(*graph);
    EXPECT_EQ(events(), (std::vector<std::string>{"update", "create", "run"}));
    EXPECT_EQ(module->liveHandles(), 1u);
    // The module accepts updates again, so when the next step shows no "update", that is the
    // layer's own decision about the new K.
    module->options().updateGemmHandles = true;

    // A new K: a new handle without asking the module to update the old one.
    harness.inputs = operands(3, 4, 7, g);
    graph->setInputShape(0, harness.inputs[0].shape());
    graph->setInputShape(1, harness.inputs[1].shape());
    LayerHarness::expectNear(gemmReference(g)(harness.inputs), harness.run(*graph), {1e-6, 1e-6});
    EXPECT_EQ(events(), (std::vector<std::string>{"create", "run"}));
    EXPECT_EQ(module->liveHandles(), 1u);

    // The test's own pointer keeps the layer alive, so it has to go along with the graph before
    // the count can reach 0. The module is still held here and can be asked.
    layer.reset();
    graph.reset();
    EXPECT_EQ(module->liveHandles(), 0u);
}

TEST(GemmLayer, AcceleratorReceivesBetaWithC) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    // The counterpart of the query test: with C present, beta 0.25 must appear in both the query
    // and the run.
    const GemmAttributes g{1.0, 0.25, false, true};
    std::vector<HarnessTensor> inputs = operands(6, 4, 5, g);
    inputs.push_back(randomTensor("c", {6, 1}, -1.0, 1.0, 4));
    LayerHarness harness(LayerOp::onnx("Gemm", 13, attributeText(g)), inputs);
    auto graph = harness.build(instance);
    LayerHarness::expectNear(gemmReference(g)(harness.inputs), harness.run(*graph), {1e-6, 1e-6});
    ASSERT_FALSE(module->gemmQueries.empty());
    EXPECT_EQ(module->gemmQueries.back().beta, 0.25f);
    EXPECT_EQ(module->gemmQueries.back().c.absent, 0);
    // C is [6, 1], so its row count 6 stands in y; the module sees C in its own shape, not
    // broadcast to [6, 4].
    EXPECT_EQ(module->gemmQueries.back().c.dims.y, 6);
    EXPECT_TRUE(module->gemmQueries.back().transB);
    ASSERT_FALSE(module->gemmRuns.empty());
    EXPECT_EQ(module->gemmRuns.back().beta, 0.25f);
}

TEST(GemmLayer, ModuleErrorsFallBackToTheCpu) {
    struct Case {
        const char* what;
        FakeOp op;
        bool supported;
    };
    // These are three points at which the module can drop out. `op` is used for the first two; the
    // last case makes the module decline through its options and throws nothing.
    const Case cases[] = {
        {"run fails", FakeOp::runGemm, true},
        {"create fails", FakeOp::createGemmHandle, true},
        {"not supported", FakeOp::isGemmSupported, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto module = FakeAcceleratorModule::create();
        module->options().gemm = c.supported;
        auto instance = makeInstanceWithAccelerator(module);
        const GemmAttributes g{1.0, 2.0, false, false};
        std::vector<HarnessTensor> inputs = operands(5, 6, 7, g);
        inputs.push_back(randomTensor("c", {6}, -1.0, 1.0, 4));
        LayerHarness harness(LayerOp::onnx("Gemm", 13, attributeText(g)), inputs);
        auto graph = harness.build(instance);
        auto layer = graph->getLayerManager().getLayer("y");
        // Set after the build, so the error meets the layer during its first run.
        if (c.supported) module->failNext(c.op, [] { throw NodraDnnError("device lost"); });
        LayerHarness::expectNear(gemmReference(g)(harness.inputs), harness.run(*graph),
                                 {1e-6, 1e-6});
        // rfind with position 0 looks at the start of the text alone, so a result of 0 means that
        // the log begins with this prefix.
        EXPECT_EQ(layer->getLogText().rfind("cpu fallback:", 0), 0u) << layer->getLogText();
        EXPECT_EQ(layer->getDisplayType(), "Gemm");
        // The count is compared with itself across the second run, so it does not matter whether a
        // failed call was counted.
        const int runs = module->calls(FakeOp::runGemm);
        LayerHarness::expectNear(gemmReference(g)(harness.inputs), harness.run(*graph),
                                 {1e-6, 1e-6});
        // The layer must not try the module again after a failure, and the second result must
        // still be right.
        EXPECT_EQ(module->calls(FakeOp::runGemm), runs) << "stays on the CPU";
        // When the run itself fails, a handle has already been created for it. Falling back must
        // release that handle too, while the graph is still alive.
        EXPECT_EQ(module->liveHandles(), 0u);
    }
}

}  // namespace
}  // namespace gemm_layer_test
