/*
 * Checks the free functions that query and edit a graph's wiring, on small graphs built by
 * TestGraphBuilder. A connection is recorded twice: a blob names its writer and readers in its
 * flags, and the layer manager's info entries link producing and consuming layers. The tests edit
 * a graph and then look at these records from both ends, so an edit that updates one side and
 * forgets the other shows up. Queries come first, then detaching and attaching, then removal and
 * registration.
 */
#include "core/graph/graph_edit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"

namespace graph_edit_test {
namespace {

using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::LayerBase;
using nodra::core::Shape;
using nodra::test::AddConstantLayer;
using nodra::test::TestGraphBuilder;
using LayerPtr = std::shared_ptr<LayerBase>;

// The tests here look at wiring and not at results, so the added constant stays 0 and the number
// of input slots is what varies.
std::shared_ptr<AddConstantLayer> layerOf(size_t inputs) {
    return std::make_shared<AddConstantLayer>("T", 0.0f, inputs);
}

std::vector<std::string> namesOf(const std::vector<LayerPtr>& layers) {
    std::vector<std::string> names;
    for (const LayerPtr& layer : layers) names.push_back(layer->getName());
    return names;
}

// Reads the links in the layer's info entry, not the reader flags of its output blobs. The name
// must belong to a registered layer, as the entry is dereferenced at once.
std::vector<std::string> consumerNames(Graph& g, const std::string& layer) {
    std::vector<std::string> names;
    for (const LayerPtr& l : g.getLayerManager().getLayerInfo(layer)->consumers) {
        names.push_back(l->getName());
    }
    return names;
}

// Producers are held as weak pointers, so each producing layer must still be alive when its name
// is read here.
std::vector<std::string> producerNames(Graph& g, const std::string& layer) {
    std::vector<std::string> names;
    for (const auto& weak : g.getLayerManager().getLayerInfo(layer)->producers) {
        names.push_back(weak.lock()->getName());
    }
    return names;
}

TEST(GraphEditQueries, ConsumersAndProducer) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("p", layerOf(1), {"x"}, {"y"});
    b.add("sq", layerOf(2), {"y", "y"}, {"z"});  // one reader at two slots
    b.add("a", layerOf(1), {"y"}, {"w"});
    b.output("z");
    b.output("w");
    auto g = b.build();
    // sq reads y at slots 0 and 1 but is listed once, and a comes before sq although it was added
    // later.
    EXPECT_EQ(namesOf(nodra::core::graphConsumersOf(*g, "y")), (std::vector<std::string>{"a", "sq"}));
    EXPECT_TRUE(nodra::core::graphConsumersOf(*g, "missing").empty());
    EXPECT_EQ(nodra::core::graphProducerOf(*g, "y")->getName(), "p");
    // x is a graph input that no layer writes; like an unknown blob name, it gives null and not an
    // exception.
    EXPECT_EQ(nodra::core::graphProducerOf(*g, "x"), nullptr);
    EXPECT_EQ(nodra::core::graphProducerOf(*g, "missing"), nullptr);
    EXPECT_TRUE(nodra::core::graphIsOutputBlob(*g, g->getBlobManager().getBlob("z")));
    EXPECT_FALSE(nodra::core::graphIsOutputBlob(*g, g->getBlobManager().getBlob("y")));
    // A writer name that names no layer is an inconsistency.
    g->getBlobManager().getBlob("y")->getFlags().writer = "ghost";
    EXPECT_THROW(nodra::core::graphProducerOf(*g, "y"), std::out_of_range);
}

TEST(GraphEditQueries, DetachOutputReadByTwoLayers) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    auto p = b.add("p", layerOf(1), {"x"}, {"y"});
    b.add("r1", layerOf(1), {"y"}, {"o1"});
    b.add("r2", layerOf(1), {"y"}, {"o2"});
    b.output("o1");
    b.output("o2");
    auto g = b.build();
    auto& layers = g->getLayerManager();
    LayerPtr producer = layers.getLayer("p");
    std::shared_ptr<Blob> y = g->getBlobManager().getBlob("y");
    // Detaching cuts the layer links in both directions and clears the blob's writer, but y stays
    // in the input slots of r1 and r2 and keeps both reader entries. That is what lets a later
    // attach find the readers again.
    nodra::core::graphDetachOutput(layers, producer, 0);
    EXPECT_TRUE(consumerNames(*g, "p").empty());
    EXPECT_TRUE(producerNames(*g, "r1").empty());
    EXPECT_TRUE(producerNames(*g, "r2").empty());
    EXPECT_EQ(layers.getLayer("r1")->getInputs()[0], y);  // readers keep the blob
    EXPECT_EQ(y->getFlags().readers.size(), 2u);
    EXPECT_TRUE(y->getFlags().writer.empty());
    EXPECT_FALSE(nodra::core::graphIsOrphanBlob(*g, y));  // still read

    // Attaching it again links the writer with every reader.
    nodra::core::graphAttachOutput(layers, producer, y, 0);
    EXPECT_EQ(consumerNames(*g, "p"), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(producerNames(*g, "r1"), (std::vector<std::string>{"p"}));
    EXPECT_EQ(y->getFlags().writer, "p");

    // Detaching every reader and the writer leaves an orphan.
    nodra::core::graphDetachInput(layers, layers.getLayer("r1"), 0);
    nodra::core::graphDetachInput(layers, layers.getLayer("r2"), 0);
    EXPECT_FALSE(nodra::core::graphIsOrphanBlob(*g, y));  // still written
    // y had lost its readers but still named p as writer; with that gone too, nothing refers to it
    // from either side and it counts as an orphan.
    nodra::core::graphDetachOutput(layers, producer, 0);
    EXPECT_TRUE(nodra::core::graphIsOrphanBlob(*g, y));
    EXPECT_FALSE(nodra::core::graphIsOrphanBlob(*g, nullptr));
}

TEST(GraphEditQueries, ConstantInputsAndRemoval) {
    for (uint8_t release : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(int(release));
        TestGraphBuilder b;
        b.parameter->releaseInitializerInputs = release;
        auto x = b.input("x", Shape(2));
        auto w = b.weight("w", Shape(2), {1, 2});
        auto wi = b.weight("wi", Shape(2), {3, 4});
        wi->getFlags().graphInput = 1;
        b.inputs.push_back(wi);
        auto unread = b.input("unread", Shape(2));
        b.add("l", layerOf(3), {"x", "w", "wi"}, {"y"});
        b.output("y");
        auto g = b.build();
        EXPECT_TRUE(nodra::core::graphIsConstantBlob(*g, w));
        // w is constant under both settings. wi carries data but is a graph input as well, so it
        // counts as constant only while initializer inputs are not released.
        EXPECT_EQ(nodra::core::graphIsConstantBlob(*g, wi), release == 0);
        EXPECT_FALSE(nodra::core::graphIsConstantBlob(*g, x));
        EXPECT_FALSE(nodra::core::graphIsConstantBlob(*g, nullptr));

        // A graph input nobody reads or writes is an orphan; removing it takes it off
        // the input list too.
        EXPECT_TRUE(nodra::core::graphIsOrphanBlob(*g, unread));
        // The count is compared with its value just before the removal, so the check doesn't
        // depend on how many inputs the build kept.
        const size_t inputs = g->getBlobManager().getInputs().size();
        nodra::core::graphRemoveBlob(*g, unread);
        EXPECT_FALSE(g->getBlobManager().hasBlob("unread"));
        EXPECT_EQ(g->getBlobManager().getInputs().size(), inputs - 1);

        // Removing an output blob leaves the output list alone.
        auto y = g->getBlobManager().getBlob("y");
        nodra::core::graphRemoveBlob(*g, y);
        EXPECT_FALSE(g->getBlobManager().hasBlob("y"));
        EXPECT_EQ(g->getBlobManager().getOutputs().size(), 1u);

        // The local pointer keeps the layer object alive while the graph drops it from the name
        // lookup, the info map and the ordered layer list.
        LayerPtr l = g->getLayerManager().getLayer("l");
        nodra::core::graphRemoveLayer(*g, l);
        EXPECT_FALSE(g->getLayerManager().hasLayer("l"));
        EXPECT_EQ(g->getLayerManager().layerInfos().count("l"), 0u);
        EXPECT_TRUE(g->getLayerManager().layers().empty());
    }
}

TEST(GraphEditQueries, RegisterAndAppend) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("l", layerOf(1), {"x"}, {"y"});
    b.output("y");
    auto g = b.build();
    auto blob = std::make_shared<Blob>("n", b.instance);
    nodra::core::graphRegisterBlob(*g, blob);
    EXPECT_EQ(g->getBlobManager().getBlob("n"), blob);
    auto layer = layerOf(0);
    // The layer gets its name here, before registration, because the graph files it under that
    // name.
    layer->setup("new", 1, b.instance);
    nodra::core::graphRegisterLayer(*g, layer);
    EXPECT_EQ(g->getLayerManager().getLayer("new"), layer);
    EXPECT_NE(g->getLayerManager().getLayerInfo("new"), nullptr);
    // The layer was made with no inputs, so the one slot found afterwards is the appended one, and
    // it holds null until a blob is attached.
    nodra::core::graphAppendEmptyInput(layer);
    ASSERT_EQ(layer->getInputs().size(), 1u);
    EXPECT_EQ(layer->getInputs()[0], nullptr);
}

}  // namespace
}  // namespace graph_edit_test
