#include "support/fusion_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/graph_builder.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/graph/subgraph_holder_layer_builder.h"
#include "support/test_layers.h"
#include "util/blob_data_source.h"
#include "util/model_reader.h"
#include "util/ptree.h"

namespace nodra::testing {

namespace pm = Util::Protobufmodel;

std::shared_ptr<core::LayerBase> FusionFixture::layer(const std::string& name) const {
    auto& layers = graph->getLayerManager();
    return layers.hasLayer(name) ? layers.getLayer(name) : nullptr;
}

std::vector<std::string> FusionFixture::layerNames() const {
    std::vector<std::string> names;
    for (const auto& layer : graph->getLayerManager().layers()) names.push_back(layer->getName());
    std::sort(names.begin(), names.end());
    return names;
}

std::string FusionFixture::writerOf(const std::string& blob) const {
    auto& blobs = graph->getBlobManager();
    return blobs.hasBlob(blob) ? blobs.getBlob(blob)->getFlags().writer : std::string();
}

namespace {

FusionFixture load(const std::string& name, bool fusion,
                   const std::vector<core::fuse::FuserFactory>* passes) {
    const std::string path =
        std::string(NODRA_TEST_DATA_DIR) + "/onnx/eltwise_fusion/" + name + ".onnx";
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::runtime_error("missing fixture " + path);
    core::GraphBuilder builder(pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
    if (passes) {
        builder.setFusionRunner([passes](core::Graph& graph, std::weak_ptr<NodraInstance> instance,
                                         core::LayerSkipPredicate skip) {
            core::fuse::runFusionPasses(graph, std::move(instance), skip, *passes);
        });
    }
    auto parameter = core::makeGraphParameter();
    parameter->fusion = fusion ? 1 : 0;
    FusionFixture fixture;
    fixture.instance = std::make_shared<NodraInstance>(1);
    fixture.graph = builder.build(fixture.instance, {}, parameter);
    return fixture;
}

}  // namespace

FusionFixture loadFusionFixture(const std::string& name, bool fusion) {
    return load(name, fusion, nullptr);
}

FusionFixture loadFusionFixtureWith(const std::string& name,
                                    const std::vector<core::fuse::FuserFactory>& passes) {
    return load(name, true, &passes);
}

FixtureRun runFusionFixture(core::Graph& graph, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> values(-4.0f, 4.0f);
    const core::BlobList& inputs = graph.getBlobManager().getInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::vector<float> data(inputs[i]->getShape().elementCount());
        for (float& v : data) v = values(random);
        graph.setInputBlobData(static_cast<uint32_t>(i), data.data(), data.size() * sizeof(float));
    }
    graph.predict();
    FixtureRun run;
    for (const auto& output : graph.getBlobManager().getOutputs()) {
        run.names.push_back(output->getName());
        run.values.push_back(readFloats(*output));
    }
    return run;
}

namespace {

bool sameBits(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    uint32_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

}  // namespace

FusionFixture expectFusionKeepsResults(const std::string& name) {
    FusionFixture plain = loadFusionFixture(name, false);
    FusionFixture fused = loadFusionFixture(name, true);
    for (uint32_t seed : {1u, 2u}) {
        const FixtureRun want = runFusionFixture(*plain.graph, seed);
        const FixtureRun got = runFusionFixture(*fused.graph, seed);
        EXPECT_EQ(got.names, want.names);
        if (got.values.size() != want.values.size()) {
            ADD_FAILURE() << "output count differs";
            continue;
        }
        for (size_t o = 0; o < want.values.size(); ++o) {
            if (got.values[o].size() != want.values[o].size()) {
                ADD_FAILURE() << "output " << want.names[o] << " has another size";
                continue;
            }
            size_t differing = 0;
            for (size_t i = 0; i < want.values[o].size(); ++i) {
                if (!sameBits(got.values[o][i], want.values[o][i]) && differing++ < 3) {
                    ADD_FAILURE() << want.names[o] << "[" << i << "]: fused " << got.values[o][i]
                                  << ", plain " << want.values[o][i];
                }
            }
        }
    }
    return fused;
}

namespace {

class FusionTestHolder : public AddConstantLayer {
public:
    FusionTestHolder(std::unique_ptr<core::Graph> body, size_t inputs)
        : AddConstantLayer("FusionTestHolder", 0.0f, inputs), body(std::move(body)) {}
    bool hasSubgraphs() override { return true; }
    std::vector<core::Graph*> getSubgraphs() override { return {body.get()}; }

    std::unique_ptr<core::Graph> body;
};

class FusionTestHolderBuilder : public core::SubgraphHolderLayerBuilder {
public:
    FusionTestHolderBuilder(Util::PTree::IPTree& node, int32_t opset) {
        parseCommonNode(*this, core::kFormatOnnx, node);
        node.forAttribute("body", [this, opset](Util::PTree::IPTree& attribute) {
            bodyBuilder_ = std::make_unique<core::GraphBuilder>(attribute, opset);
        });
    }
    void buildSubgraphs(const core::ScopeList& scopes,
                        const std::weak_ptr<NodraInstance>& instance) override {
        auto parameter = core::makeGraphParameter();
        parameter->subgraph = 1;
        body_ = bodyBuilder_->build(instance.lock(), scopes, parameter);
        for (const auto& entry : body_->getBlobManager().outerScopeBlobs()) {
            inputs_.push_back(entry.first);
        }
        bodyBuilder_.reset();
    }
    std::shared_ptr<core::LayerBase> build(
        const std::shared_ptr<NodraInstance>& instance) override {
        auto layer = std::make_shared<FusionTestHolder>(std::move(body_), inputs_.size());
        initLayer(*layer, instance);
        return layer;
    }

private:
    std::unique_ptr<core::GraphBuilder> bodyBuilder_;
    std::unique_ptr<core::Graph> body_;
};

}  // namespace

core::dispatch_testing::ScopedExtraRows fusionTestHolderRows() {
    return core::dispatch_testing::ScopedExtraRows(
        {{"FusionTestHolder", nullptr,
          [](Util::PTree::IPTree& node, const std::string&,
             int32_t opset) -> std::shared_ptr<core::LayerBuilder> {
              return std::make_shared<FusionTestHolderBuilder>(node, opset);
          }}},
        {});
}

void expectHolderReadsAreWritten(const FusionFixture& fixture) {
    auto& blobs = fixture.graph->getBlobManager();
    const core::BlobList& inputs = blobs.getInputs();
    size_t holders = 0;
    for (const auto& layer : fixture.graph->getLayerManager().layers()) {
        auto holder = std::dynamic_pointer_cast<FusionTestHolder>(layer);
        if (!holder) continue;
        ++holders;
        for (const auto& [name, blob] : holder->body->getBlobManager().outerScopeBlobs()) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(blobs.hasBlob(name));
            EXPECT_EQ(blobs.getBlob(name), blob);
            const bool input = std::find(inputs.begin(), inputs.end(), blob) != inputs.end();
            EXPECT_TRUE(input || !blob->getFlags().writer.empty());
            if (!input) EXPECT_TRUE(fixture.layer(blob->getFlags().writer));
        }
    }
    EXPECT_GT(holders, 0u);
}

}  // namespace nodra::testing
