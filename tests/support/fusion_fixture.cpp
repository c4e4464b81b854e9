/*
 * Loads an ONNX fixture into a graph on a chosen instance, with fusion off, with the default
 * passes or with a given list, then runs and inspects it. Each constructor settles the instance
 * first and then hands it to buildFixture, which fills graph; the other members read that graph.
 * expectFusionKeepsOutputs ties the parts together by building a plain and a fused fixture per
 * path and comparing their runs. The holder layer and its builder at the end give tests a
 * sub-graph that captures outer blobs, and expectHolderReadsAreWritten checks those captures after
 * fusion.
 */
#include "support/fusion_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/subgraph_holder_layer_builder.h"
#include "support/test_layers.h"
#include "util/blob_data_source.h"
#include "util/model_format/model_reader.h"
#include "util/ptree.h"

namespace nodra::test {

namespace pm = util::protobuf_model;

// The order matters: expectFusionKeepsOutputs uses this list by default and returns the fused
// build of its first entry, so callers of the default get the one-thread CPU graph. The static
// keeps the returned reference valid.
const std::vector<FusionPath>& allFusionPaths() {
    static const std::vector<FusionPath> paths = {FusionPath::CpuOneThread, FusionPath::CpuThreads,
                                                  FusionPath::Accelerator};
    return paths;
}

std::string fusionPathName(FusionPath path) {
    switch (path) {
        case FusionPath::CpuOneThread: return "cpu, 1 thread";
        case FusionPath::CpuThreads: return "cpu, 4 threads";
        case FusionPath::Accelerator: return "fake accelerator";
    }
    return "?";
}

namespace {

// module is an output that is set for the accelerator path alone; on the CPU paths it keeps the
// null it came with.
std::shared_ptr<NodraInstance> makeInstance(FusionPath path,
                                            std::shared_ptr<FakeAcceleratorModule>& module) {
    switch (path) {
        case FusionPath::CpuOneThread: return std::make_shared<NodraInstance>(1);
        case FusionPath::CpuThreads: return std::make_shared<NodraInstance>(4);
        case FusionPath::Accelerator:
            module = FakeAcceleratorModule::create({});
            return makeInstanceWithAccelerator(module, 1);
    }
    return nullptr;
}

// Builds the model; `passes` replaces the default passes when given.
std::unique_ptr<core::Graph> buildFixture(const std::string& file,
                                          const std::shared_ptr<NodraInstance>& instance,
                                          bool fusion,
                                          const std::vector<core::fuse::FuserFactory>* passes) {
    // The path is used twice, to open the model stream and to name the file for the mapped data
    // source.
    const std::string fullPath = std::string(NODRA_TEST_DATA_DIR) + "/onnx/" + file;
    std::ifstream stream(fullPath, std::ios::binary);
    if (!stream) throw std::runtime_error("missing fixture " + fullPath);
    core::GraphBuilder builder(pm::readOnnxModel(stream, pm::makeMappedDataSource(fullPath, true)));
    if (passes) {
        // The runner captures the pointer and not a copy of the list, so the caller's list must be
        // alive when the builder calls it.
        builder.setFusionRunner([passes](core::Graph& graph, std::weak_ptr<NodraInstance> context,
                                         core::LayerSkipPredicate skip) {
            core::fuse::runFusionPasses(graph, std::move(context), skip, *passes);
        });
    }
    auto parameter = core::makeGraphParameter();
    parameter->fusion = fusion ? 1 : 0;
    return builder.build(instance, {}, parameter);
}

}  // namespace

// The parameters share the members' names and have been moved from by the time the body runs, so
// the body must say this->instance; plain instance would be the emptied parameter.
FusionFixture::FusionFixture(const std::string& file, std::shared_ptr<NodraInstance> instance,
                             std::shared_ptr<FakeAcceleratorModule> module, bool fusion)
    : module(std::move(module)), instance(std::move(instance)) {
    graph = buildFixture(file, this->instance, fusion, nullptr);
}

// makeInstance must come before buildFixture, which needs the instance; it receives the member
// module directly, so the fake stays reachable from the fixture.
FusionFixture::FusionFixture(const std::string& file, FusionPath path, bool fusion) {
    instance = makeInstance(path, module);
    graph = buildFixture(file, instance, fusion, nullptr);
}

// Fusion is on here whatever the list holds. A null passes leaves the builder's default runner in
// place, as in the bool form with true.
FusionFixture::FusionFixture(const std::string& file, FusionPath path,
                             const std::vector<core::fuse::FuserFactory>* passes) {
    instance = makeInstance(path, module);
    graph = buildFixture(file, instance, true, passes);
}

FusionFixture fuseWithPasses(const std::string& file, FusionPath path,
                             const std::vector<core::fuse::FuserFactory>& passes) {
    return FusionFixture(file, path, &passes);
}

// Shapes are read at each call, so a setInputShape made before it changes how many values are fed.
// Outputs are collected after predict, in the order of getOutputs.
std::vector<std::vector<float>> FusionFixture::run() {
    for (size_t i = 0; i < graph->inputCount(); ++i) {
        std::shared_ptr<core::Blob> input = graph->getBlobManager().getInput(i);
        const auto count = static_cast<size_t>(input->getShape().elementCount());
        std::vector<float> values(count);
        for (size_t k = 0; k < count; ++k) {
            // The value depends only on input index i and element index k, so a plain and a fused
            // graph get equal data. It lies within -2 and 2 with both signs: element 0 of input 0
            // is 0, and element 0 of input 1 is 2 * sin(1.3), about 1.93.
            values[k] = 2.0f * static_cast<float>(std::sin(0.37 * static_cast<double>(k) +
                                                           1.3 * static_cast<double>(i)));
        }
        graph->setInputBlobData(static_cast<uint32_t>(i), values.data(), count * sizeof(float));
    }
    graph->predict();
    std::vector<std::vector<float>> outputs;
    for (const auto& output : graph->getBlobManager().getOutputs()) {
        outputs.push_back(readFloats(*output));
    }
    return outputs;
}

std::vector<std::string> FusionFixture::layerTypes() const {
    std::vector<std::string> types;
    for (const auto& layer : graph->getLayerManager().layers()) {
        auto dnnLayer = std::dynamic_pointer_cast<core::DNNLayerBase>(layer);
        // A layer that is not a DNNLayerBase has no getTypeName to ask here, so its display type
        // stands in.
        types.push_back(dnnLayer ? dnnLayer->getTypeName() : layer->getDisplayType());
    }
    return types;
}

// Answers null for an unknown name, so a test can check that a layer has been fused away without a
// failing lookup.
std::shared_ptr<core::LayerBase> FusionFixture::layer(const std::string& name) const {
    auto& layers = graph->getLayerManager();
    return layers.hasLayer(name) ? layers.getLayer(name) : nullptr;
}

std::shared_ptr<core::Blob> FusionFixture::blob(const std::string& name) const {
    auto& blobs = graph->getBlobManager();
    return blobs.hasBlob(name) ? blobs.getBlob(name) : nullptr;
}

std::vector<std::string> FusionFixture::inputNames(const std::string& layerName) const {
    std::vector<std::string> names;
    std::shared_ptr<core::LayerBase> found = layer(layerName);
    if (!found) return names;
    // An empty slot is kept as "" so that positions in the list match the layer's input positions.
    // An unknown layer gives an empty list, the same answer as a layer without inputs.
    for (const auto& input : found->getInputs()) names.push_back(input ? input->getName() : "");
    return names;
}

std::map<std::string, std::string> FusionFixture::layerTypesByName() const {
    std::map<std::string, std::string> types;
    const std::vector<std::string> names = layerTypes();
    const auto& layers = graph->getLayerManager().layers();
    size_t i = 0;
    // layerTypes walks the same layer list in the same order, so the i-th type belongs to the i-th
    // entry; a filter added to one walk would have to be added to the other.
    for (const auto& entry : layers) types[entry->getName()] = names[i++];
    return types;
}

std::vector<std::string> FusionFixture::layerNames() const {
    std::vector<std::string> names;
    for (const auto& layer : graph->getLayerManager().layers()) names.push_back(layer->getName());
    std::sort(names.begin(), names.end());
    return names;
}

// Empty stands for two cases: no blob of that name, or a blob without a writer.
std::string FusionFixture::writerOf(const std::string& blobName) const {
    std::shared_ptr<core::Blob> found = blob(blobName);
    return found ? found->getFlags().writer : std::string();
}

std::vector<std::vector<uint32_t>> FusionFixture::outputShapes() const {
    std::vector<std::vector<uint32_t>> shapes;
    for (const auto& output : graph->getBlobManager().getOutputs()) {
        shapes.push_back(output->getShape().dims());
    }
    return shapes;
}

std::vector<std::string> unfusedLayerTypes(const std::string& file) {
    return FusionFixture(file, FusionPath::CpuOneThread, false).layerTypes();
}

std::vector<std::string> sortedStrings(std::vector<std::string> strings) {
    std::sort(strings.begin(), strings.end());
    return strings;
}

void expectSameOutputs(const std::vector<std::vector<float>>& expected,
                       const std::vector<std::vector<float>>& actual, double tolerance) {
    // ASSERT_EQ leaves this function only; the caller goes on after a size mismatch. The sizes
    // must match before the loops index actual by expected's positions.
    ASSERT_EQ(actual.size(), expected.size()) << "output count";
    for (size_t o = 0; o < expected.size(); ++o) {
        ASSERT_EQ(actual[o].size(), expected[o].size()) << "output " << o << " element count";
        int reported = 0;
        for (size_t i = 0; i < expected[o].size(); ++i) {
            const double e = expected[o][i];
            const double a = actual[o][i];
            // Equality comes first because the difference of two equal infinities is NaN, which
            // would fail the tolerance test below.
            if (a == e || (std::isnan(a) && std::isnan(e))) continue;
            // The allowance grows with the expected value: with tolerance 1e-5 and an expected 3,
            // a difference up to 4e-5 passes. Tolerance 0 leaves equality.
            if (std::fabs(a - e) <= tolerance * (1.0 + std::fabs(e))) continue;
            // At most eight elements per output are reported, so a wholly wrong output does not
            // flood the log.
            if (reported++ < 8) {
                ADD_FAILURE() << "output " << o << " element " << i << ": expected " << e
                              << ", got " << a;
            }
        }
    }
}

namespace {

std::vector<std::string> outputNames(const core::Graph& graph) {
    std::vector<std::string> names;
    for (const auto& output : graph.getBlobManager().getOutputs()) {
        names.push_back(output->getName());
    }
    return names;
}

}  // namespace

// paths must not be empty, since the first fused fixture is the result. The plain fixture lives
// for one path; the fused ones are kept until the end.
FusionFixture expectFusionKeepsOutputs(const std::string& file, double tolerance,
                                       const std::vector<FusionPath>& paths,
                                       const core::Shape* inputShape) {
    SCOPED_TRACE(file);
    std::vector<FusionFixture> fused;
    for (FusionPath path : paths) {
        SCOPED_TRACE(fusionPathName(path));
        FusionFixture plain(file, path, false);
        // Growth of the vector may move earlier fixtures, so the code goes through fused.back()
        // and holds no reference across iterations.
        fused.emplace_back(file, path, true);
        EXPECT_EQ(outputNames(*fused.back().graph), outputNames(*plain.graph));
        if (inputShape) {
            plain.graph->setInputShape(0, *inputShape);
            fused.back().graph->setInputShape(0, *inputShape);
        }
        // The second run uses graphs that have already predicted, so a result that depends on
        // buffers or state left by the first run shows up.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            expectSameOutputs(plain.run(), fused.back().run(), tolerance);
            EXPECT_EQ(fused.back().outputShapes(), plain.outputShapes());
        }
    }
    // The move is required: front() is an lvalue, and the fixture cannot be copied because it owns
    // its graph through a unique_ptr.
    return std::move(fused.front());
}

namespace {

// Owns the body and exposes it through getSubgraphs as a plain pointer, valid as long as the layer
// lives.
class FusionTestHolder : public AddConstantLayer {
public:
    FusionTestHolder(std::unique_ptr<core::Graph> body, size_t inputs)
        : AddConstantLayer("FusionTestHolder", 0.0f, inputs), body(std::move(body)) {}
    bool hasSubgraphs() override { return true; }
    std::vector<core::Graph*> getSubgraphs() override { return {body.get()}; }

    std::unique_ptr<core::Graph> body;
};

// Works in three steps that must keep their order: the constructor makes a builder from the "body"
// attribute, buildSubgraphs turns it into body_ and adds the captured names to inputs_, and build
// moves body_ into the layer. One builder therefore yields one usable layer. A node without "body"
// leaves bodyBuilder_ null, which buildSubgraphs dereferences.
class FusionTestHolderBuilder : public core::SubgraphHolderLayerBuilder {
public:
    FusionTestHolderBuilder(util::ptree::IPTree& node, int32_t opset) {
        parseCommonNode(*this, core::kFormatOnnx, node);
        node.forAttribute("body", [this, opset](util::ptree::IPTree& attribute) {
            bodyBuilder_ = std::make_unique<core::GraphBuilder>(attribute, opset);
        });
    }
    void buildSubgraphs(const core::ScopeList& scopes,
                        const std::weak_ptr<NodraInstance>& instance) override {
        auto parameter = core::makeGraphParameter();
        parameter->subgraph = 1;
        body_ = bodyBuilder_->build(instance.lock(), scopes, parameter);
        // Listing the captured outer blobs as ordinary inputs makes the layer's dependence on them
        // visible to the enclosing graph. build counts inputs_ afterwards, so the names must be
        // added by then.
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

// Keep the result in a variable while models are built; a discarded temporary ends the
// registration at once.
core::dispatch_testing::ScopedExtraRows fusionTestHolderRows() {
    return core::dispatch_testing::ScopedExtraRows(
        {{"FusionTestHolder", nullptr,
          [](util::ptree::IPTree& node, const std::string&,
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
            // Compares pointers, not names: a pass that puts a new blob under the old name would
            // leave the body reading the stale one.
            EXPECT_EQ(blobs.getBlob(name), blob);
            const bool input = std::find(inputs.begin(), inputs.end(), blob) != inputs.end();
            EXPECT_TRUE(input || !blob->getFlags().writer.empty());
            if (!input) {
                // A writer name alone is not enough, as it could still name a layer that fusion
                // removed.
                EXPECT_TRUE(fixture.layer(blob->getFlags().writer));
            }
        }
    }
    // Without this, a graph that has no holder layer would pass with nothing checked.
    EXPECT_GT(holders, 0u);
}

}  // namespace nodra::test
