// The passes that fold a following constant multiplication, constant addition or
// batch normalization into a convolution's weight and bias. Each ONNX fixture (made
// by tools/make_conv_fold_fixtures.py) is built through the graph builder with and
// without fusion: the outputs must agree within float tolerance, and the layers left
// after fusion show whether the pass fired or, where it must not, left the graph
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/fuse/conv_add_const_fuser.h"
#include "core/graph/fuse/conv_bn_fuser.h"
#include "core/graph/fuse/conv_mul_fuser.h"
#include "core/graph/fuse/fusion_driver.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/relu_layer.h"
#include "runtime/nodra_instance.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/blob_data_source.h"
#include "util/model_format/model_reader.h"

namespace conv_fold_fusers_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::GraphBuilder;
using nodra::core::Shape;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;
namespace pm = nodra::util::protobuf_model;

std::string fixturePath(const std::string& name) {
    return std::string(NODRA_TEST_DATA_DIR) + "/onnx/conv_fold/" + name + ".onnx";
}

struct Built {
    std::shared_ptr<NodraInstance> instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> graph;

    std::set<std::string> layerNames() const {
        std::set<std::string> names;
        for (const auto& layer : graph->getLayerManager().layers()) names.insert(layer->getName());
        return names;
    }
    bool hasBlob(const std::string& name) const { return graph->getBlobManager().hasBlob(name); }
    std::shared_ptr<Blob> blob(const std::string& name) const {
        return graph->getBlobManager().getBlob(name);
    }
    std::shared_ptr<nodra::core::LayerBase> layer(const std::string& name) const {
        return graph->getLayerManager().getLayer(name);
    }
};

Built build(const std::string& model, bool fusion) {
    Built built;
    const std::string path = fixturePath(model);
    std::ifstream stream(path, std::ios::binary);
    GraphBuilder builder(pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
    auto parameter = nodra::core::makeGraphParameter();
    parameter->fusion = fusion ? 1 : 0;
    built.graph = builder.build(built.instance, {}, parameter);
    return built;
}

struct Output {
    std::string name;
    Shape shape;
    std::vector<float> values;
};

// Feeds every graph input with values from a fixed seed and runs the graph.
std::vector<Output> run(Graph& graph) {
    const auto& inputs = graph.getBlobManager().getInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::mt19937 random(static_cast<uint32_t>(7 + i));
        std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
        std::vector<float> values(inputs[i]->getShape().elementCount());
        for (float& v : values) v = uniform(random);
        graph.setInputBlobData(i, values.data(), values.size() * sizeof(float));
    }
    graph.predict();
    std::vector<Output> outputs;
    for (const auto& out : graph.getBlobManager().getOutputs()) {
        outputs.push_back({out->getName(), out->getShape(), readFloats(*out)});
    }
    return outputs;
}

void expectSameOutputs(const std::vector<Output>& expected, const std::vector<Output>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(expected[i].name, actual[i].name);
        EXPECT_EQ(expected[i].shape, actual[i].shape);
        ASSERT_EQ(expected[i].values.size(), actual[i].values.size());
        size_t bad = 0;
        for (size_t k = 0; k < expected[i].values.size(); ++k) {
            const float e = expected[i].values[k];
            const float a = actual[i].values[k];
            if (!(std::fabs(e - a) <= 1e-4f + 1e-4f * std::fabs(e)) && ++bad <= 5) {
                ADD_FAILURE() << "element " << k << ": expected " << e << ", got " << a;
            }
        }
    }
}

struct Case {
    const char* model;
    std::set<std::string> layersAfterFusion;
};

// What each fixture keeps after fusion; without fusion every node stays a layer.
const Case kCases[] = {
    // batch normalization: folded into convolutions of any grouping and rank
    {"bn_bias", {"conv"}},
    {"bn_nobias", {"conv"}},
    {"bn_grouped", {"conv"}},
    {"bn_depthwise", {"conv"}},
    {"bn_conv1d", {"conv"}},
    {"bn_conv3d", {"conv"}},
    {"bn_shared_weight", {"conv_a", "conv_b"}},
    {"bn_name_taken", {"conv", "other"}},
    // ... and left alone
    {"bn_two_readers", {"bn", "conv", "relu"}},
    {"bn_conv_output_is_output", {"bn", "conv"}},
    {"bn_variable_mean", {"bn", "conv"}},
    {"bn_variable_weight", {"bn", "conv"}},
    {"bn_variable_bias", {"bn", "conv"}},
    // constant multiplication: per channel or scalar, either operand order
    {"mul_channel4", {"conv"}},
    {"mul_channel3_first", {"conv"}},
    {"mul_grouped", {"conv"}},
    {"mul_conv1d", {"conv"}},
    {"mul_scalar0", {"conv"}},
    {"mul_scalar4_first", {"conv"}},
    // ... not per channel, widening the output, variable, or read twice
    {"mul_scalar5", {"conv", "op"}},
    {"mul_vector", {"conv", "op"}},
    {"mul_spatial", {"conv", "op"}},
    {"mul_batch", {"conv", "op"}},
    {"mul_variable", {"conv", "op"}},
    {"mul_two_readers", {"conv", "op", "relu"}},
    // constant addition: per channel only
    {"add_channel4", {"conv"}},
    {"add_channel3_first_nobias", {"conv"}},
    {"add_grouped_first", {"conv"}},
    {"add_scalar", {"conv", "op"}},
    {"add_vector", {"conv", "op"}},
    {"add_spatial", {"conv", "op"}},
    {"add_two_readers", {"conv", "op", "relu"}},
    // several folds into one convolution, and a graph output between two of them
    // The folds leave conv -> Relu, which the activation fusion then merges.
    {"chain", {"conv"}},
    {"output_in_middle", {"conv", "mul"}},
};

TEST(ConvFoldFusers, FusedGraphsComputeWhatTheModelsDo) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.model);
        Built plain = build(c.model, false);
        Built fused = build(c.model, true);
        EXPECT_EQ(fused.layerNames(), c.layersAfterFusion);
        std::set<std::string> all = plain.layerNames();
        EXPECT_TRUE(std::includes(all.begin(), all.end(), c.layersAfterFusion.begin(),
                                  c.layersAfterFusion.end()));
        expectSameOutputs(run(*plain.graph), run(*fused.graph));
        // A second prediction runs the prepared convolution again.
        expectSameOutputs(run(*plain.graph), run(*fused.graph));
    }
}

TEST(ConvFoldFusers, BatchNormFoldWritesTheBatchNormOutput) {
    for (const char* model : {"bn_bias", "bn_nobias"}) {
        SCOPED_TRACE(model);
        Built fused = build(model, true);
        auto conv = fused.layer("conv");
        ASSERT_EQ(conv->getInputs().size(), 3u);
        EXPECT_EQ(conv->getInputs()[1]->getName(), "conv_cw_fuser_created");
        EXPECT_EQ(conv->getInputs()[2]->getName(), "conv_cb_fuser_created");
        EXPECT_TRUE(conv->getInputs()[1]->isConstant());
        EXPECT_TRUE(conv->getInputs()[2]->isConstant());
        EXPECT_EQ(conv->getInputs()[2]->getShape(), Shape(6));
        EXPECT_EQ(conv->getOutputs()[0]->getName(), "bn");
        EXPECT_EQ(fused.blob("bn")->getFlags().writer, "conv");
        // The replaced weight, the former output and the parameters are gone.
        for (const char* gone :
             {"conv", "conv_w", "conv_b", "bn_scale", "bn_beta", "bn_mean", "bn_var"}) {
            EXPECT_FALSE(fused.hasBlob(gone)) << gone;
        }
    }
}

TEST(ConvFoldFusers, BatchNormFoldValues) {
    // Weight row o times s[o] / sqrt(v[o] + e); bias (b[o] - m[o]) * that + beta[o].
    Built plain = build("bn_bias", false);
    Built fused = build("bn_bias", true);
    auto values = [&](const std::string& name) { return readFloats(*plain.blob(name)); };
    const std::vector<float> w = values("conv_w"), b = values("conv_b"), s = values("bn_scale"),
                             beta = values("bn_beta"), m = values("bn_mean"), v = values("bn_var");
    const std::vector<float> fw = readFloats(*fused.blob("conv_cw_fuser_created"));
    const std::vector<float> fb = readFloats(*fused.blob("conv_cb_fuser_created"));
    ASSERT_EQ(fw.size(), w.size());
    ASSERT_EQ(fb.size(), 6u);
    const size_t row = w.size() / 6;
    for (size_t o = 0; o < 6; ++o) {
        const double f = double(s[o]) / std::sqrt(double(v[o]) + double(1e-3f));
        EXPECT_NEAR(fb[o], (double(b[o]) - m[o]) * f + beta[o], 1e-5) << o;
        for (size_t k = 0; k < row; ++k) {
            EXPECT_NEAR(fw[o * row + k], w[o * row + k] * f, 1e-5) << o << "," << k;
        }
    }
}

TEST(ConvFoldFusers, NewBlobNamesAvoidTakenOnes) {
    Built taken = build("bn_name_taken", true);
    EXPECT_EQ(taken.layer("conv")->getInputs()[1]->getName(), "conv_cw_fuser_created_1");
    EXPECT_TRUE(taken.hasBlob("conv_cw_fuser_created"));  // the model's own, still read

    // Three folds into one convolution: each replaces the blobs of the one before.
    Built chain = build("chain", true);
    auto conv = chain.layer("conv");
    ASSERT_EQ(conv->getInputs().size(), 3u);
    EXPECT_EQ(conv->getInputs()[1]->getName(), "conv_cw_fuser_created_1");
    EXPECT_EQ(conv->getInputs()[2]->getName(), "conv_cb_fuser_created_1");
    EXPECT_FALSE(chain.hasBlob("conv_cw_fuser_created"));
    EXPECT_FALSE(chain.hasBlob("conv_cb_fuser_created"));
    // The convolution took over the BatchNormalization's output, then the Relu's.
    EXPECT_EQ(conv->getOutputs()[0]->getName(), "relu");
    EXPECT_EQ(conv->getDisplayType(), "Conv2d/Relu[FUSED]");
}

TEST(ConvFoldFusers, SharedWeightStaysForItsOtherReader) {
    Built fused = build("bn_shared_weight", true);
    ASSERT_TRUE(fused.hasBlob("w"));
    EXPECT_EQ(fused.blob("w")->getFlags().readers, (std::set<std::string>{"conv_b"}));
    EXPECT_EQ(fused.layer("conv_a")->getInputs()[1]->getName(), "conv_a_cw_fuser_created");
}

TEST(ConvFoldFusers, MulAndAddKeepTheConvolutionsBiasForm) {
    // Without a bias the multiplication replaces only the weight; the addition gives
    // the convolution a bias of the constant's values.
    Built mul = build("mul_channel3_first", true);
    ASSERT_EQ(mul.layer("conv")->getInputs().size(), 2u);
    EXPECT_EQ(mul.layer("conv")->getOutputs()[0]->getName(), "op");

    Built add = build("add_channel3_first_nobias", true);
    Built plain = build("add_channel3_first_nobias", false);
    auto conv = add.layer("conv");
    ASSERT_EQ(conv->getInputs().size(), 3u);
    EXPECT_EQ(conv->getInputs()[2]->getName(), "conv_cb_fuser_created");
    EXPECT_EQ(conv->getInputs()[2]->getShape(), Shape(6));
    EXPECT_EQ(readFloats(*conv->getInputs()[2]), readFloats(*plain.blob("k")));
    EXPECT_FALSE(add.hasBlob("k"));
    EXPECT_FALSE(add.hasBlob("conv"));
}

TEST(ConvFoldFusers, GraphOutputInTheMiddleKeepsItsValue) {
    Built fused = build("output_in_middle", true);
    EXPECT_EQ(fused.blob("add")->getFlags().writer, "conv");
    EXPECT_EQ(fused.layer("mul")->getInputs()[0]->getName(), "add");
}

// ---- graphs the ONNX builder does not make: a convolution that already carries an
// activation, batch normalizations in other forms, and parameters that do not fit
// together (the passes run before the layers check them).

using nodra::core::BatchNormLayer;
using nodra::core::ConvolutionLayer;
using nodra::core::EltwiseLayer;

std::shared_ptr<ConvolutionLayer> conv3x3() {
    const int32_t kernel[2] = {3, 3};
    const int32_t pads[2] = {1, 1};
    return std::make_shared<ConvolutionLayer>(2, 2, kernel, nullptr, pads, pads, nullptr, 1,
                                              ConvolutionLayer::kNotSet);
}

size_t runPasses(TestGraphBuilder& b, Graph& graph) {
    nodra::core::fuse::runFusionPasses(graph, b.instance,
                                       nodra::core::makeFusionSkipPredicate(b.parameter),
                                       nodra::core::fuse::defaultFusionPasses());
    graph.getLayerManager().rebuildList();
    return graph.getLayerManager().layers().size();
}

TEST(ConvFoldFusers, FusedActivationAndOtherBatchNormForms) {
    std::vector<float> w(2 * 1 * 3 * 3);
    for (size_t i = 0; i < w.size(); ++i) w[i] = 0.1f * float(i) - 0.5f;
    for (const bool activation : {false, true}) {
        SCOPED_TRACE(activation);
        TestGraphBuilder b;
        b.input("x", Shape(1, 1, 4, 4));
        b.weight("w", Shape(2, 1, 3, 3), w);
        b.weight("b", Shape(2), {0.5f, -0.25f});
        b.weight("k", Shape(1, 2, 1, 1), {2.0f, -3.0f});
        auto conv = b.add("conv", conv3x3(), {"x", "w", "b"}, {"c"});
        if (activation) {
            conv->setFusedActivation(std::make_shared<nodra::core::activation::ReluLayer>(0.0f));
        }
        b.add("mul", std::make_shared<EltwiseLayer>(nodra::core::kEltwiseMul), {"c", "k"}, {"y"});
        b.output("y");
        auto graph = b.build();
        EXPECT_EQ(runPasses(b, *graph), activation ? 2u : 1u);
    }
    // A batch normalization that measures its statistics, one in the Caffe layout
    // (mean, variance, moving-average factor) and one with a second output: none is
    // folded.
    enum class Form { Measuring, Caffe, TwoOutputs };
    for (const Form form : {Form::Measuring, Form::Caffe, Form::TwoOutputs}) {
        SCOPED_TRACE(static_cast<int>(form));
        TestGraphBuilder b;
        b.input("x", Shape(1, 1, 4, 4));
        b.weight("w", Shape(2, 1, 3, 3), w);
        b.weight("scale", Shape(2), {1.5f, 0.75f});
        b.weight("beta", Shape(2), {0.5f, -0.25f});
        b.weight("mean", Shape(2), {0.5f, -0.25f});
        b.weight("var", Shape(2), {1.5f, 0.25f});
        b.weight("factor", Shape(1), {1.0f});
        b.add("conv", conv3x3(), {"x", "w"}, {"c"});
        auto bn = std::make_shared<BatchNormLayer>(form != Form::Measuring, 1e-5f);
        if (form == Form::Caffe) {
            b.add("bn", bn, {"c", "mean", "var", "factor"}, {"y"});
            bn->setup("bn", nodra::core::kFormatCaffe, b.instance);
        } else if (form == Form::TwoOutputs) {
            b.add("bn", bn, {"c", "scale", "beta", "mean", "var"}, {"y", "y_mean"});
        } else {
            b.add("bn", bn, {"c", "scale", "beta", "mean", "var"}, {"y"});
        }
        b.output("y");
        auto graph = b.build();
        EXPECT_EQ(runPasses(b, *graph), 2u);
    }
}

struct Hostile {
    const char* what;
    Shape weight;
    Shape bias;       // empty: none
    Shape constant;   // of the Mul, or the batch normalization's mean
    bool batchNorm;
};

std::vector<float> ramp(const Shape& shape) {
    std::vector<float> values(shape.elementCount());
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * float(i % 7) + 0.5f;
    return values;
}

TEST(ConvFoldFusers, ParametersThatDoNotFitAreNotFolded) {
    const Hostile cases[] = {
        {"bn mean of 3 values for 2 channels", Shape(2, 1, 3, 3), Shape(), Shape(3), true},
        {"bias of 3 values for 2 channels", Shape(2, 1, 3, 3), Shape(3), Shape(1, 2, 1, 1), false},
        {"weight of rank 2", Shape(2, 9), Shape(), Shape(1), false},
        {"weight without output channels", Shape(0, 1, 3, 3), Shape(), Shape(1), false},
        {"bn over a weight of rank 2", Shape(2, 9), Shape(), Shape(2), true},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        TestGraphBuilder b;
        b.input("x", Shape(1, 1, 4, 4));
        b.weight("w", c.weight, ramp(c.weight));
        std::vector<std::string> convInputs = {"x", "w"};
        if (c.bias.rank() > 0) {
            b.weight("b", c.bias, ramp(c.bias));
            convInputs.push_back("b");
        }
        b.weight("k", c.constant, ramp(c.constant));
        auto conv = b.add("conv", conv3x3(), convInputs, {"c"});
        if (c.batchNorm) {
            for (const char* name : {"scale", "beta", "var"}) b.weight(name, Shape(2), {1.0f, 2.0f});
            b.add("bn", std::make_shared<BatchNormLayer>(true, 1e-5f),
                  {"c", "scale", "beta", "k", "var"}, {"y"});
        } else {
            b.add("mul", std::make_shared<EltwiseLayer>(nodra::core::kEltwiseMul), {"c", "k"},
                  {"y"});
        }
        b.output("y");
        // The graph as the builder has it before fusion, without the layers' checks.
        Graph graph(b.instance, b.blobs, b.layers, b.inputs, b.outputs, b.outerScope, b.parameter);
        graph.rebuildBlobIndex();
        const nodra::core::BlobList before = conv->getInputs();
        EXPECT_EQ(runPasses(b, graph), 2u);
        EXPECT_EQ(conv->getInputs(), before);
        EXPECT_EQ(conv->getOutputs()[0]->getName(), "c");
    }
}

}  // namespace
}  // namespace conv_fold_fusers_test
