// The Caffe BatchNorm + Scale fusion on Caffe networks given as text with binary
// weight files made here: the closed-form factors of the fused batch normalization
// (with and without the Scale bias, a moving-average factor other than 1), the
// chains it must leave alone, and the ResNet-50 description of the shared networks
// (channel counts cut to an eighth and a 64x64 input, so it runs in a moment) whose
// 53 Scale layers all go, with the same outputs with fusion on and off.
#include "core/graph/fuse/caffe_bn_scale_fuser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "runtime/nodra_instance.h"
#include "support/layer_harness.h"
#include "support/proto_bytes.h"
#include "util/blob_data_source.h"
#include "util/datatype.h"
#include "util/model_format/caffe_weights.h"
#include "util/model_format/model_reader.h"
#include "util/ptree.h"

namespace caffe_bn_scale_fuser_test {
namespace {

using nodra::core::BatchNormLayer;
using nodra::core::Graph;
using nodra::test::ProtoBytes;

// Seeding a fresh generator on each call makes the result depend on the arguments alone, so a
// failure repeats on the next run. The distribution's exact values may differ between standard
// libraries, so expectations are computed from these vectors and never written as literals.
std::vector<float> randomFloats(size_t n, uint32_t seed, float low, float high) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(n);
    for (float& v : values) v = distribution(random);
    return values;
}

// A Caffe BlobProto: shape (7) with its dims (1), data (5).
ProtoBytes blobProto(const std::vector<uint64_t>& dims, const std::vector<float>& data) {
    // The dims and the data are written independently; the caller must pass as many floats as the
    // product of the dims, for example 5 floats for {5}.
    return ProtoBytes().message(7, ProtoBytes().packedVarints(1, dims)).packedFloats(5, data);
}

// Blobs carry no names, so their position gives their meaning: mean, variance and moving-average
// factor for a BatchNorm, factors and then the optional bias for a Scale.
struct LayerWeights {
    std::string layer;
    std::vector<std::pair<std::vector<uint64_t>, std::vector<float>>> blobs;
};

// Serializes a Caffe NetParameter: field 1 is the name and each layer is a repeated field 100,
// holding its own name in field 1 and its blobs in repeated field 7. The layer name must equal the
// one in the network text, since it is what ties weights to a layer.
std::string weightFile(const std::vector<LayerWeights>& layers) {
    ProtoBytes net = ProtoBytes().bytes(1, "net");
    for (const LayerWeights& l : layers) {
        ProtoBytes entry = ProtoBytes().bytes(1, l.layer);
        for (const auto& b : l.blobs) entry.message(7, blobProto(b.first, b.second));
        net.message(100, entry);
    }
    return net.str();
}

// The network built on a one-thread CPU instance, with or without fusion.
struct CaffeGraph {
    CaffeGraph(const std::string& text, const std::string& weights, bool fusion)
        : instance(std::make_shared<nodra::NodraInstance>(1)),
          bytes(std::make_shared<std::string>(weights)) {
        // The text stream is shared with the reader that openModelStream returns, so it does not
        // depend on this scope to stay alive.
        auto stream = std::make_shared<std::istringstream>(text);
        nodra::core::GraphBuilder builder(nodra::util::protobuf_model::openModelStream(stream));
        // The weight bytes serve twice: parsed here for the layer entries, then handed to the
        // builder as the data source. Both must be the same unmodified string.
        std::istringstream weightStream(*bytes);
        net = nodra::util::protobuf_model::readCaffeWeights(weightStream);
        builder.setCaffeWeights(net->getLayers(), nodra::util::protobuf_model::makeMemoryDataSource(
                                                      bytes->data(), bytes->size(), bytes));
        auto parameter = nodra::core::makeGraphParameter();
        parameter->fusion = fusion ? 1 : 0;
        graph = builder.build(instance, {}, parameter);
    }

    // The length is passed in bytes, and the vector must fill the whole input: 2 * 5 * 3 * 4 = 120
    // floats for the small networks. Only the first graph output is returned, widened to double.
    std::vector<double> run(const std::vector<float>& input) {
        graph->setInputBlobData(0, input.data(), input.size() * sizeof(float));
        graph->predict();
        return nodra::test::LayerHarness::readOutputs(*graph).at(0).values;
    }

    size_t countLayers(const std::string& type) const {
        size_t n = 0;
        for (const auto& entry : graph->getLayerManager().layersByName()) {
            // rfind with position 0 tests for a prefix, so a display type with something appended
            // to its name still counts. Entries with a null layer are skipped.
            if (entry.second && entry.second->getDisplayType().rfind(type, 0) == 0) ++n;
        }
        return n;
    }

    // Members are destroyed in reverse order, so the graph goes before the parsed weights, the
    // bytes and the instance it was built from. Keep it declared last.
    std::shared_ptr<nodra::NodraInstance> instance;
    std::shared_ptr<std::string> bytes;
    std::unique_ptr<nodra::util::protobuf_model::CaffeNet> net;
    std::unique_ptr<Graph> graph;
};

// The values are copied out while the tensor is held, so the result stays valid after the tensor
// is released.
std::vector<float> blobValues(nodra::core::Blob& blob) {
    std::shared_ptr<nodra::core::ConstTensor> t =
        blob.getTensorForRead(nodra::util::kDatatypeFloat32);
    const float* data = t->getDataAs<float>();
    return std::vector<float>(data, data + t->getShape().elementCount());
}

void expectClose(const std::vector<double>& expected, const std::vector<double>& actual,
                 double tolerance) {
    // A fatal assertion leaves only this helper, not the calling test; here it keeps the loop from
    // indexing past the shorter vector.
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // The bound is absolute near zero and relative for large values: with a tolerance of 1e-5,
        // an expected 0 allows 1e-5 and an expected 100 allows 1.01e-3.
        ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << i;
    }
}

// Must match the second dim of the Input shape written as text in the networks below, which does
// not follow this constant.
constexpr int kC = 5;

// The normalization and the Scale both work in place on "r", so the blob name alone does not tell
// their results apart; layer order does. The epsilon is given explicitly so that a test can check
// it survives fusion. With empty scaleParams the Scale has no bias.
std::string bnScaleNet(const std::string& scaleParams, const std::string& extra = "") {
    return "name: \"net\"\n"
           "layer { name: \"data\" type: \"Input\" top: \"data\"\n"
           "        input_param { shape { dim: 2 dim: 5 dim: 3 dim: 4 } } }\n"
           "layer { name: \"relu\" type: \"ReLU\" bottom: \"data\" top: \"r\" }\n"
           "layer { name: \"bn\" type: \"BatchNorm\" bottom: \"r\" top: \"r\"\n"
           "        batch_norm_param { use_global_stats: true eps: 0.001 } }\n"
           "layer { name: \"scale\" type: \"Scale\" bottom: \"r\" top: \"r\" " +
           scaleParams + " }\n" + extra;
}

// Each array has its own seed, so a fuser that swapped two of them would be noticed. The variances
// stay above zero because their square root divides; the factors may be negative.
struct BnScaleWeights {
    std::vector<float> mean = randomFloats(kC, 1, -1, 1);
    std::vector<float> var = randomFloats(kC, 2, 0.5, 3);
    std::vector<float> gamma = randomFloats(kC, 3, -2, 2);
    std::vector<float> beta = randomFloats(kC, 4, -1, 1);

    std::string file(float factor, bool bias) const {
        const std::vector<uint64_t> c{kC};
        LayerWeights scale{"scale", {{c, gamma}}};
        if (bias) scale.blobs.push_back({c, beta});
        // The third BatchNorm blob is a single float, the moving-average factor by which the
        // stored mean and variance are to be divided.
        return weightFile({{"bn", {{c, mean}, {c, var}, {{1}, {factor}}}}, scale});
    }
};

TEST(CaffeBnScaleFuser, ClosedFormFactors) {
    struct Case {
        const char* what;
        std::string params;
        bool bias;
        float factor;
    };
    // A factor of 4 turns a stored mean of 0.8 into 0.2. A factor of 0 must give zero mean and
    // variance instead of a division by zero, leaving gamma * x / sqrt(0.001) + beta, about 31.6 *
    // gamma * x + beta.
    const std::vector<Case> cases = {
        {"with bias, factor 1", "scale_param { bias_term: true }", true, 1.0f},
        {"with bias, factor 4", "scale_param { bias_term: true }", true, 4.0f},
        {"without bias", "", false, 2.0f},
        {"zero factor", "scale_param { bias_term: true }", true, 0.0f},
    };
    const BnScaleWeights w;
    // The range spans zero, so the ReLU in front of the normalization both clips and passes
    // values.
    const std::vector<float> input = randomFloats(2 * kC * 12, 9, -2, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = bnScaleNet(c.params);
        const std::string weights = w.file(c.factor, c.bias);
        CaffeGraph fused(text, weights, true);
        CaffeGraph plain(text, weights, false);
        EXPECT_EQ(fused.countLayers("Scale"), 0u);
        // The unfused count shows that the prefix matches a real Scale layer, so the zero above
        // cannot come from a wrong type name.
        EXPECT_EQ(plain.countLayers("Scale"), 1u);
        // The surviving layer is found under the BatchNorm's own name; at() throws if fusion
        // removed or renamed it.
        auto bn = std::dynamic_pointer_cast<BatchNormLayer>(
            fused.graph->getLayerManager().layersByName().at("bn"));
        ASSERT_NE(bn, nullptr);
        EXPECT_EQ(bn->getOnnxFlag(), 1);
        EXPECT_FLOAT_EQ(bn->epsilon, 0.001f);
        // Fatal, because inputs 1 to 4 are indexed below. Their order is scale, bias, mean,
        // variance.
        ASSERT_EQ(bn->getInputs().size(), 5u);
        // These names are compared exactly, so changing how the fuser names the blobs it creates
        // means changing them here as well.
        EXPECT_EQ(bn->getInputs()[1]->getName(), "bn_bn_scale_fuser_created");
        EXPECT_EQ(bn->getInputs()[2]->getName(), "bn_bn_bias_fuser_created");
        EXPECT_EQ(bn->getInputs()[3]->getName(), "bn_bn_mean_fuser_created");
        EXPECT_EQ(bn->getInputs()[4]->getName(), "bn_bn_var_fuser_created");
        // The variance is multiplied by k, not by its square: Caffe accumulates both statistics
        // with the same weight, so one factor normalizes both.
        const float k = c.factor == 0.0f ? 0.0f : 1.0f / c.factor;
        const std::vector<float> gamma = blobValues(*bn->getInputs()[1]);
        const std::vector<float> beta = blobValues(*bn->getInputs()[2]);
        const std::vector<float> mean = blobValues(*bn->getInputs()[3]);
        const std::vector<float> var = blobValues(*bn->getInputs()[4]);
        for (int i = 0; i < kC; ++i) {
            EXPECT_FLOAT_EQ(gamma[i], w.gamma[i]);
            // Without a Scale bias the fused layer still has a bias input, filled with zeros.
            EXPECT_FLOAT_EQ(beta[i], c.bias ? w.beta[i] : 0.0f);
            EXPECT_FLOAT_EQ(mean[i], w.mean[i] * k);
            EXPECT_FLOAT_EQ(var[i], w.var[i] * k);
        }
        // The graph output keeps its name and its values.
        EXPECT_EQ(fused.graph->getBlobManager().getOutputs().at(0)->getName(),
                  plain.graph->getBlobManager().getOutputs().at(0)->getName());
        expectClose(plain.run(input), fused.run(input), 1e-5);
    }
}

// The batch normalization's output read by another layer too, a Scale over another
// axis, and a batch normalization measuring its own statistics stay as they are.
TEST(CaffeBnScaleFuser, LeavesOtherChainsAlone) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Here the normalization writes its own blob "b" instead of working in place, so "side" reads
    // the unscaled values. Folding the Scale into the normalization would change what "side"
    // receives and thus the sum.
    const std::string sideReader =
        "name: \"net\"\n"
        "layer { name: \"data\" type: \"Input\" top: \"data\"\n"
        "        input_param { shape { dim: 2 dim: 5 dim: 3 dim: 4 } } }\n"
        "layer { name: \"relu\" type: \"ReLU\" bottom: \"data\" top: \"r\" }\n"
        "layer { name: \"bn\" type: \"BatchNorm\" bottom: \"r\" top: \"b\"\n"
        "        batch_norm_param { use_global_stats: true } }\n"
        "layer { name: \"scale\" type: \"Scale\" bottom: \"b\" top: \"s\"\n"
        "        scale_param { bias_term: true } }\n"
        "layer { name: \"side\" type: \"ReLU\" bottom: \"b\" top: \"t\" }\n"
        "layer { name: \"sum\" type: \"Eltwise\" bottom: \"s\" bottom: \"t\" top: \"y\" }\n";
    std::string measured = bnScaleNet("scale_param { bias_term: true }");
    // 22 is the length of "use_global_stats: true". If the text in bnScaleNet changes so that find
    // fails, replace throws instead of testing the wrong network.
    measured.replace(measured.find("use_global_stats: true"), 22, "use_global_stats: false");
    const std::vector<Case> cases = {
        {"second reader", sideReader},
        {"measured statistics", measured},
    };
    const BnScaleWeights w;
    const std::vector<float> input = randomFloats(2 * kC * 12, 9, -2, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CaffeGraph fused(c.text, w.file(2.0f, true), true);
        CaffeGraph plain(c.text, w.file(2.0f, true), false);
        // Unchanged outputs alone would not show that the pass held back, so the remaining Scale
        // is counted too.
        EXPECT_EQ(fused.countLayers("Scale"), 1u);
        expectClose(plain.run(input), fused.run(input), 1e-5);
    }
    // A Scale along axis 2 (per row) with weights of that extent.
    const std::string alongRows = bnScaleNet("scale_param { axis: 2 bias_term: true }");
    const std::vector<uint64_t> c{kC}, rows{3};
    const std::string weights = weightFile(
        {{"bn", {{c, w.mean}, {c, w.var}, {{1}, {1.0f}}}},
         {"scale", {{rows, randomFloats(3, 5, -1, 1)}, {rows, randomFloats(3, 6, -1, 1)}}}});
    CaffeGraph fused(alongRows, weights, true);
    CaffeGraph plain(alongRows, weights, false);
    EXPECT_EQ(fused.countLayers("Scale"), 1u);
    expectClose(plain.run(input), fused.run(input), 1e-5);
}

// ---- ResNet-50: the shared description with every channel count divided by eight
// and a 64x64 input (pool5 then averages 2x2), random weights of the shapes the
// layers ask for.

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives an empty string here, not an error.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string smallResnet() {
    std::string text = readFile(std::string(NODRA_TEST_DATA_DIR) + "/caffe/resnet50.prototxt");
    text = std::regex_replace(text, std::regex("dim: 224"), "dim: 64");
    // The stride and the average pooling are part of the pattern so that a convolution with a 7x7
    // kernel is not changed. The whitespace class lets the match run across line breaks.
    text = std::regex_replace(text, std::regex("kernel_size: 7\\s+stride: 1\\s+pool: AVE"),
                              "kernel_size: 2 stride: 1 pool: AVE");
    std::string out;
    std::smatch m;
    std::string rest = text;
    const std::regex numOutput("num_output: (\\d+)");
    while (std::regex_search(rest, m, numOutput)) {
        // Division is on integers: 64 becomes 8 and 1000 becomes 125. The prefix has to be used
        // before the next statement, since the match points into rest and assigning to rest
        // invalidates it.
        out += m.prefix().str() + "num_output: " + std::to_string(std::stoi(m[1].str()) / 8);
        rest = m.suffix().str();
    }
    return out + rest;
}

// Weight shapes follow the channel counts of the tops, walked in layer order.
std::string resnetWeights(const std::string& text) {
    auto stream = std::make_shared<std::istringstream>(text);
    std::unique_ptr<nodra::util::ptree::IPTree> root =
        nodra::util::protobuf_model::openModelStream(stream);
    // The network input is seeded by hand because other counts appear only once a layer has
    // written its top.
    std::map<std::string, uint64_t> channels{{"data", 3}};
    std::vector<LayerWeights> layers;
    uint32_t seed = 100;
    root->forEach("layer", [&](nodra::util::ptree::IPTree& layer) {
        const std::string type = layer.getString("type", "");
        const std::string name = layer.getString("name", "");
        const std::string bottom = layer.getString("bottom", "");
        const std::string top = layer.getString("top", "");
        // Read before channels[top] is set, which matters for in-place layers whose top is their
        // bottom. Checking with count first keeps an unknown bottom from being inserted; it gives
        // 0.
        const uint64_t in = channels.count(bottom) ? channels[bottom] : 0;
        LayerWeights weights{name, {}};
        if (type == "Convolution") {
            nodra::util::ptree::IPTree& p = layer.getChild("convolution_param");
            const uint64_t out = p.getUInt("num_output", 0);
            const uint64_t k = p.getUInt("kernel_size", 1);
            // Kernels are taken as square and ungrouped: 8 outputs from 3 channels with a 7x7
            // kernel need 8 * 3 * 7 * 7 = 1176 values.
            weights.blobs.push_back(
                {{out, in, k, k}, randomFloats(out * in * k * k, ++seed, -0.3f, 0.3f)});
            // Caffe's default for bias_term is true, so a layer that does not mention it gets a
            // bias blob.
            if (p.getBool("bias_term", true))
                weights.blobs.push_back({{out}, randomFloats(out, ++seed, -0.1f, 0.1f)});
            channels[top] = out;
        } else if (type == "BatchNorm") {
            // The variances are kept well above zero and the factor is 1, so the stored statistics
            // apply as they are.
            weights.blobs = {{{in}, randomFloats(in, ++seed, -0.2f, 0.2f)},
                             {{in}, randomFloats(in, ++seed, 0.5f, 2.0f)},
                             {{1}, {1.0f}}};
            channels[top] = in;
        } else if (type == "Scale") {
            weights.blobs = {{{in}, randomFloats(in, ++seed, 0.5f, 1.5f)},
                             {{in}, randomFloats(in, ++seed, -0.2f, 0.2f)}};
            channels[top] = in;
        } else if (type == "InnerProduct") {
            const uint64_t out = layer.getChild("inner_product_param").getUInt("num_output", 0);
            // Using the channel count as the input length holds only because the pooling leaves
            // 1x1 maps: 64 shrinks by 32 to 2x2, which the 2x2 average reduces to one value per
            // channel.
            weights.blobs = {{{out, in}, randomFloats(out * in, ++seed, -0.1f, 0.1f)},
                             {{out}, randomFloats(out, ++seed, -0.1f, 0.1f)}};
            channels[top] = out;
        } else {
            // Layers without weights, such as activations and poolings, pass their bottom's
            // channel count on.
            channels[top] = in;
        }
        if (!weights.blobs.empty()) layers.push_back(weights);
    });
    return weightFile(layers);
}

TEST(CaffeBnScaleFuser, ResNet50LosesEveryScale) {
    const std::string text = smallResnet();
    const std::string weights = resnetWeights(text);
    CaffeGraph plain(text, weights, false);
    CaffeGraph fused(text, weights, true);
    // ResNet-50 has one Scale after the first convolution, three in each of its 16 blocks and four
    // on the shortcuts that change shape: 1 + 48 + 4 = 53.
    EXPECT_EQ(plain.countLayers("Scale"), 53u);
    EXPECT_EQ(fused.countLayers("Scale"), 0u);
    const std::vector<float> input = randomFloats(3 * 64 * 64, 11, -1, 1);
    // The tolerance is ten times that of the small networks, since rounding differences from each
    // fused layer carry through the depth of the network.
    expectClose(plain.run(input), fused.run(input), 1e-4);
}

}  // namespace
}  // namespace caffe_bn_scale_fuser_test
