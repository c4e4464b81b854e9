/*
 * Builds small graphs from Caffe prototxt text and checks the blob names, layer wiring, constants
 * and error messages that come out. Test-only layer types are registered through extra dispatch
 * rows, so a test must hold those rows before it builds a net that uses them. The text goes
 * through a model stream into a graph builder, binary weights are attached if given, and the
 * finished graph is returned together with its instance. Layers that just add their inputs plus
 * one make the predicted numbers show which version of a blob was really read. Rejected models are
 * checked by exact status and text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/build/layer_dispatch.h"
#include "runtime/nodra_instance.h"
#include "support/proto_bytes.h"
#include "support/test_layers.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model_format/caffe_layer_types.h"
#include "util/model_format/caffe_weights.h"
#include "util/model_format/model_reader.h"
#include "util/ptree.h"

namespace graph_builder_caffe_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::CaffeBuilderRow;
using nodra::core::CaffeNodeBuilder;
using nodra::core::DataBlobBuilder;
using nodra::core::Graph;
using nodra::core::GraphBuilder;
using nodra::core::GraphParameter;
using nodra::core::LayerBase;
using nodra::core::LayerBuilder;
using nodra::core::Shape;
using nodra::core::dispatch_testing::ScopedExtraRows;
using nodra::test::ProtoBytes;
using nodra::test::AddConstantLayer;
using nodra::test::readFloats;
using nodra::util::exceptions::NodraException;
using nodra::util::ptree::IPTree;
namespace pm = nodra::util::protobuf_model;

// Sum of the present inputs (any number of them) + 1.
class SumLayer : public AddConstantLayer {
public:
    SumLayer() : AddConstantLayer("TestSum", 1.0f, 1) {}
    // Only the first input must be present; later ones may be null, which fits a sum over the
    // present inputs. Exactly one non-null output is required.
    void checkBlobs() override {
        if (getInputs().empty() || !getInputs()[0] || getOutputs().size() != 1 ||
            !getOutputs()[0]) {
            throw nodra::util::exceptions::NodraInvalidLayer(getName(), "TestSum", "blobs");
        }
    }
};

std::string& lastType() {
    static std::string type;
    return type;
}

class SumBuilder : public LayerBuilder {
public:
    // The common node fields are parsed here, at construction, so build() needs no access to the
    // tree and only creates the layer and initialises it from what was stored.
    SumBuilder(IPTree& layer, const std::string& type) {
        lastType() = type;
        parseCommonNodeWithKey(*this, nodra::core::kFormatCaffe, layer, "test_param");
    }
    std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override {
        auto layer = std::make_shared<SumLayer>();
        initLayer(*layer, instance);
        return layer;
    }
};

// A row function returns a pair of builders and fills one slot: the first for a node that becomes
// a layer, as here, the second for a node that only supplies a data blob, as makeFlagless does.
CaffeNodeBuilder makeSum(IPTree& layer, const std::string& type) {
    return {std::make_shared<SumBuilder>(layer, type), nullptr};
}

// A data-blob builder that sets neither the input nor the constant flag.
CaffeNodeBuilder makeFlagless(IPTree& layer, const std::string&) {
    // The two false arguments leave both flags unset. Building a net with this node is expected to
    // fail with status -10, which the Failures test checks.
    auto builder = std::make_shared<DataBlobBuilder>();
    builder->setup(nodra::core::kFormatCaffe, layer.getString("top", ""), false, false);
    return {nullptr, builder};
}

// Callers keep the returned object in a local variable for the whole test body, since the rows are
// looked up while the net is being built. A discarded result would be destroyed at the end of its
// own statement.
ScopedExtraRows testRows() {
    return ScopedExtraRows({}, {
                                   {"TestSum", nullptr, &makeSum},
                                   {"Flagless", nullptr, &makeFlagless},
                               });
}

// Fusion is turned off so that the layers and blobs named in the prototxt stay separate and can be
// looked up by name after the build.
std::shared_ptr<GraphParameter> noFusion() {
    auto parameter = nodra::core::makeGraphParameter();
    parameter->fusion = 0;
    return parameter;
}

// The instance is declared before the graph, and members are destroyed in reverse order, so the
// graph goes away while the instance is still held. Keep this order.
struct Net {
    std::shared_ptr<NodraInstance> instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> graph;

    std::shared_ptr<Blob> blob(const std::string& name) const {
        return graph->getBlobManager().getBlob(name);
    }
    std::shared_ptr<LayerBase> layer(const std::string& name) const {
        return graph->getLayerManager().getLayer(name);
    }
    // A missing input is listed as an empty string instead of being skipped, so positions in the
    // result match the layer's input positions.
    std::vector<std::string> inputNames(const std::string& layerName) const {
        std::vector<std::string> names;
        for (const auto& blob : layer(layerName)->getInputs()) {
            names.push_back(blob ? blob->getName() : "");
        }
        return names;
    }
    std::string outputName(const std::string& layerName) const {
        return layer(layerName)->getOutputs().at(0)->getName();
    }
};

std::unique_ptr<GraphBuilder> makeBuilder(const std::string& prototxt) {
    return std::make_unique<GraphBuilder>(
        pm::openModelStream(std::make_shared<std::istringstream>(prototxt)));
}

// An empty weights string means no weights are attached. Otherwise they must be set on the builder
// before build() is called, as that is where the graph is made.
Net buildNet(const std::string& prototxt, const std::string& weights = std::string()) {
    Net net;
    auto builder = makeBuilder(prototxt);
    if (!weights.empty()) {
        // The bytes are held by a shared pointer because the data source is given a raw address
        // into them. Passing the pointer along as the owner lets the bytes outlive this block,
        // which ends before build() runs.
        auto file = std::make_shared<std::string>(weights);
        std::istringstream stream(*file);
        std::unique_ptr<pm::CaffeNet> parsed = pm::readCaffeWeights(stream);
        builder->setCaffeWeights(parsed->getLayers(),
                                 pm::makeMemoryDataSource(file->data(), file->size(), file));
    }
    net.graph = builder->build(net.instance, {}, noFusion());
    return net;
}

template <typename Call>
void expectFailure(Call&& call, int32_t status, const std::string& text) {
    // Reaching the line after the call records a failure. Exceptions of other types are not caught
    // here and propagate to the test framework, so they fail the test too.
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_EQ(std::string(error.text()), text);
    }
}

// Encodes one Caffe blob: field 7 is the nested shape message with its dims packed in field 1, and
// field 5 holds the packed float values. The caller must keep the product of the dims equal to the
// number of values.
ProtoBytes shapedBlob(const std::vector<uint64_t>& dims, const std::vector<float>& data) {
    return ProtoBytes().message(7, ProtoBytes().packedVarints(1, dims)).packedFloats(5, data);
}

// Declares one graph input, "data", with two elements. Tests append their own layers to this text.
const char* const kInput = R"(
name: "net"
layer { name: "in" type: "Input" top: "data" input_param { shape { dim: 2 } } }
)";

TEST(GraphBuilderCaffe, InPlaceWritersEndInTheHostName) {
    auto rows = testRows();
    const Net net = buildNet(std::string(kInput) + R"(
layer { name: "p" type: "TestSum" bottom: "data" top: "x" }
layer { name: "a" type: "TestSum" bottom: "x" top: "x" }
layer { name: "mid" type: "TestSum" bottom: "x" top: "m" }
layer { name: "b" type: "TestSum" bottom: "x" top: "x" }
layer { name: "after" type: "TestSum" bottom: "x" top: "y" }
)");
    // p and a write versions of x of their own; the last writer keeps "x".
    EXPECT_EQ(net.outputName("p"), "x#1");
    // Each reader is bound to the version current at its place in the file: "mid" comes after "a"
    // but before "b", so it reads x#2 and not the final x.
    EXPECT_EQ(net.inputNames("a"), std::vector<std::string>{"x#1"});
    EXPECT_EQ(net.outputName("a"), "x#2");
    EXPECT_EQ(net.inputNames("mid"), std::vector<std::string>{"x#2"});
    EXPECT_EQ(net.inputNames("b"), std::vector<std::string>{"x#2"});
    EXPECT_EQ(net.outputName("b"), "x");
    EXPECT_EQ(net.inputNames("after"), std::vector<std::string>{"x"});

    // Outputs: the tops no layer reads, in layer order.
    ASSERT_EQ(net.graph->outputCount(), 2u);
    EXPECT_EQ(net.graph->getBlobManager().getOutput(0)->getName(), "m");
    EXPECT_EQ(net.graph->getBlobManager().getOutput(1)->getName(), "y");

    // Each layer adds one: data {1, 2} gives x#1 = {2, 3} and x#2 = {3, 4}. From x#2, m and the
    // final x both become {4, 5}, and y becomes {5, 6}. Had "mid" read the final x, m would be {5,
    // 6}.
    const float data[2] = {1.0f, 2.0f};
    net.graph->setInputBlobData(0, data, sizeof(data));
    net.graph->predict();
    EXPECT_EQ(readFloats(*net.blob("m")), (std::vector<float>{4.0f, 5.0f}));
    EXPECT_EQ(readFloats(*net.blob("y")), (std::vector<float>{5.0f, 6.0f}));
}

// Here the in-place writer gets the numbered name, unlike a blob produced by a layer, where the
// last writer keeps the plain one. Callers can thus still find the input under the name in the
// model.
TEST(GraphBuilderCaffe, InPlaceOnAGraphInputKeepsTheInputName) {
    auto rows = testRows();
    const Net net = buildNet(std::string(kInput) + R"(
layer { name: "a" type: "TestSum" bottom: "data" top: "data" }
)");
    ASSERT_EQ(net.graph->inputCount(), 1u);
    EXPECT_EQ(net.graph->getBlobManager().getInput(0)->getName(), "data");
    EXPECT_EQ(net.inputNames("a"), std::vector<std::string>{"data"});
    EXPECT_EQ(net.outputName("a"), "data#1");
}

TEST(GraphBuilderCaffe, WeightBlobsFollowTheLayerInputs) {
    auto rows = testRows();
    // In the weights message, field 100 is a layer, and inside it field 1 is the name and field 7
    // a blob. Layers are matched to the prototxt by name; "unused" has no counterpart there.
    const auto weights = ProtoBytes()
                             .message(100, ProtoBytes()
                                               .bytes(1, "p")
                                               .message(7, shapedBlob({2}, {10.0f, 20.0f}))
                                               .message(7, shapedBlob({1, 2}, {100.0f, 200.0f})))
                             .message(100, ProtoBytes().bytes(1, "unused").message(
                                               7, shapedBlob({1}, {5.0f})))
                             .str();
    const Net net = buildNet(std::string(kInput) + R"(
layer { name: "p" type: "TestSum" bottom: "data" top: "y" }
)", weights);
    EXPECT_EQ(net.inputNames("p"), (std::vector<std::string>{"data", "p#w0", "p#w1"}));
    struct Case {
        const char* name;
        Shape shape;
        std::vector<float> values;
    };
    for (const Case& c : {Case{"p#w0", Shape(2), {10.0f, 20.0f}},
                          Case{"p#w1", Shape(1, 2), {100.0f, 200.0f}}}) {
        SCOPED_TRACE(c.name);
        auto blob = net.blob(c.name);
        EXPECT_TRUE(blob->isConstant());
        EXPECT_EQ(blob->getFlags().initializer, 1);
        EXPECT_EQ(blob->getShape(), c.shape);
        EXPECT_EQ(readFloats(*blob), c.values);
    }
    // Weights of a layer that the prototxt lacks add no blob to the graph and cause no error.
    EXPECT_FALSE(net.graph->getBlobManager().hasBlob("unused#w0"));

    // The weights take part as ordinary inputs: 1 + 10 + 100 + 1 = 112 and 2 + 20 + 200 + 1 = 223.
    const float data[2] = {1.0f, 2.0f};
    net.graph->setInputBlobData(0, data, sizeof(data));
    net.graph->predict();
    EXPECT_EQ(readFloats(*net.blob("y")), (std::vector<float>{112.0f, 223.0f}));
}

TEST(GraphBuilderCaffe, OldLayerBlocksInFileOrder) {
    auto rows = testRows();
    const Net net = buildNet(std::string(kInput) + R"(
layers { name: "c" type: LRN bottom: "data" top: "c" }
layer { name: "d" type: "TestSum" bottom: "c" top: "d" }
)");
    // The old "layers" block and the newer "layer" block are handled as one sequence, so "d" finds
    // the blob that "c" produced before it.
    EXPECT_EQ(net.inputNames("d"), std::vector<std::string>{"c"});
    EXPECT_EQ(net.inputNames("c"), std::vector<std::string>{"data"});
    // The old type name reaches the row of its current name.
    EXPECT_EQ(net.layer("c")->getDisplayType(), "LRN");
}

TEST(GraphBuilderCaffe, OldLayerTypeNames) {
    const std::pair<const char*, const char*> expected[] = {
        {"INNER_PRODUCT", "InnerProduct"}, {"CONVOLUTION", "Convolution"},
        {"POOLING", "Pooling"},            {"RELU", "ReLU"},
        {"LRN", "LRN"},                    {"SIGMOID", "Sigmoid"},
        {"SOFTMAX", "Softmax"},            {"DROPOUT", "Dropout"},
        {"DECONVOLUTION", "Deconvolution"}, {"ELTWISE", "Eltwise"},
        {"CONCAT", "Concat"},
    };
    for (const auto& [oldName, current] : expected) {
        EXPECT_EQ(nodra::util::currentCaffeLayerType(oldName), current);
    }
    EXPECT_EQ(nodra::util::currentCaffeLayerType("Relu"), "Relu");  // only exact old names
    // A name outside the mapping comes back unchanged, even when it is written in the old
    // upper-case style.
    EXPECT_EQ(nodra::util::currentCaffeLayerType("TANH"), "TANH");
}

TEST(GraphBuilderCaffe, DataBlobs) {
    auto rows = testRows();
    // The input is declared with top-level fields instead of an Input layer; the four input_dim
    // values together form its shape. The DummyData layer names no filler, so its blob is filled
    // with zeros.
    const Net net = buildNet(R"(
name: "net"
input: "data"
input_dim: 1 input_dim: 3 input_dim: 2 input_dim: 2
layer { name: "zeros" type: "DummyData" top: "z"
        dummy_data_param { shape { dim: 1 dim: 3 dim: 2 dim: 2 } } }
layer { name: "s" type: "TestSum" bottom: "data" bottom: "z" top: "s" }
)");
    ASSERT_EQ(net.graph->inputCount(), 1u);
    auto data = net.graph->getBlobManager().getInput(0);
    EXPECT_EQ(data->getName(), "data");
    EXPECT_EQ(data->getShape(), Shape(1, 3, 2, 2));
    EXPECT_EQ(data->getDatatype(), 1);

    auto zeros = net.blob("z");
    EXPECT_TRUE(zeros->isConstant());
    // A constant is not something the caller must feed, which is why inputCount above is 1
    // although the net has two data blobs.
    EXPECT_EQ(zeros->getFlags().graphInput, 0);
    EXPECT_EQ(zeros->getShape(), Shape(1, 3, 2, 2));
    // The 12 values are the element count of the shape, 1 * 3 * 2 * 2.
    EXPECT_EQ(readFloats(*zeros), std::vector<float>(12, 0.0f));
}

TEST(GraphBuilderCaffe, Failures) {
    auto rows = testRows();
    auto instance = std::make_shared<NodraInstance>(1);
    struct Case {
        const char* what;
        std::string prototxt;
        int32_t status;
        std::string text;
    };
    // Each model has a single defect. In the duplicate-name case, for example, the tops s1 and s2
    // differ, so only the layer name clashes.
    const Case cases[] = {
        {"unknown type",
         std::string(kInput) + R"(layer { name: "f" type: "FooBar" bottom: "data" top: "f" })", -9,
         "Unsupported layer: FooBar"},
        {"data builder with neither flag",
         R"(layer { name: "n" type: "Flagless" top: "n" }
layer { name: "s" type: "TestSum" bottom: "n" top: "s" })",
         -10, "Invalid DataBlobBuilder has been passed. (blob name: n)"},
        {"input nothing produces",
         std::string(kInput) + R"(layer { name: "s" type: "TestSum" bottom: "nowhere" top: "s" })",
         -4, "Layer input is not produced: nowhere"},
        {"three input_dim", "input: \"data\"\ninput_dim: 1 input_dim: 3 input_dim: 2\n", -10,
         "Support only 4D input_dim. Use Input Layer instead."},
        {"duplicate layer name",
         std::string(kInput) + R"(layer { name: "s" type: "TestSum" bottom: "data" top: "s1" }
layer { name: "s" type: "TestSum" bottom: "data" top: "s2" })",
         -4, "Duplicate layer name: s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Parsing and building both run inside the callable, so an exception from either step is
        // checked. Each case gets a new builder, while the instance is shared by all of them.
        expectFailure([&] { makeBuilder(c.prototxt)->build(instance, {}, noFusion()); }, c.status,
                      c.text);
    }
}

}  // namespace
}  // namespace graph_builder_caffe_test
