// Turns a parsed model into a runnable Graph. The builder is made from the model's
// tree (an ONNX model when the tree holds "ir_version", a Caffe network otherwise) or
// from the graph attribute of an If or Loop node; it reads the model at once into one
// builder per node (the op-name dispatch) and one data-blob builder per graph input
// and constant. The weights come with the model (binary ONNX) or are attached
// afterwards; build then makes the blobs and layers, binds the weights, wires the
// graph and prepares it to run.
//
//   auto builder = std::make_unique<GraphBuilder>(readOnnxModel(stream, source));
//   std::unique_ptr<Graph> graph = builder->build(instance, {}, parameter);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/build/weight_cache.h"
#include "core/graph/fuse/layer_fusion.h"
#include "core/graph/graph.h"
#include "core/graph/subgraph_holder_layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::util::protobuf_model {
class BlobDataSource;
struct LayerWeights;
}  // namespace nodra::util::protobuf_model

namespace nodra::core {

class GraphBuilder {
public:
    // Model kinds.
    static constexpr int32_t kKindCaffe = 0;
    static constexpr int32_t kKindOnnx = 1;
    // The deepest nesting of sub-graphs (If and Loop graphs inside each other) that a
    // model may have; a deeper one raises NodraLayerInitializeFailed "Sub-graphs are
    // nested deeper than 16." while it is read or built. Below the depth at which the
    // protobuf reader refuses a binary model's nesting, so a hostile model of either
    // form meets this limit.
    static constexpr int32_t kMaxSubgraphDepth = 16;

    using FusionRunner =
        std::function<void(Graph&, std::weak_ptr<NodraInstance>, LayerSkipPredicate)>;

    // Model form; the builder owns the tree. An ONNX tree without "graph" raises
    // NodraBroken "Invalid ONNX Model format". The opset is the version of the first
    // "opset_import" entry in domain order (0 without one).
    explicit GraphBuilder(std::unique_ptr<util::ptree::IPTree> model);
    // Sub-graph form: the ONNX graph under the attribute's "g", read with that opset.
    // The attribute tree must outlive the builder.
    GraphBuilder(util::ptree::IPTree& attribute, int32_t opset);
    ~GraphBuilder();
    GraphBuilder(const GraphBuilder&) = delete;
    GraphBuilder& operator=(const GraphBuilder&) = delete;

    int32_t modelKind() const { return kind_; }
    int32_t opsetVersion() const { return opset_; }

    // The weights of an ONNX description given in text form: the binary model read
    // from the weight stream (readOnnxModel with a data source). Replaces the weights
    // that came with the description.
    void setOnnxWeights(std::unique_ptr<util::ptree::IPTree> weightModel);
    // The weights of a Caffe network: the layers of its weight file and the source
    // over the file's bytes. Weight j of layer L becomes the constant blob L#wj, read
    // by L after its own inputs.
    void setCaffeWeights(
        const std::vector<std::shared_ptr<util::protobuf_model::LayerWeights>>& layers,
        std::shared_ptr<util::protobuf_model::BlobDataSource> source);

    // Builds the graph (once): blobs, weights, layers (sub-graphs first), wiring, element
    // types, shapes and folding, fusion when the parameter's fusion flag is set, the
    // blob index and the layer order. An input name that no node of this graph
    // produces is looked up in `scopes`, nearest first, and read from that very blob.
    // Weights from a transient source (a stream or a caller's block) are converted
    // before this returns, so the graph never reads that memory afterwards.
    // Failures: NodraBroken "Graph output is not produced: " + name, NodraBroken
    // "Layer input is not produced: " + name, NodraBroken "Duplicate layer name: " +
    // name, and those of the data-blob, weight and layer builders.
    std::unique_ptr<Graph> build(const std::shared_ptr<NodraInstance>& instance,
                                 const ScopeList& scopes,
                                 const std::shared_ptr<GraphParameter>& parameter);

    // Whether build may use the weight cache file when the parameter asks for it
    // (memory-mode bit 16); a protected model never writes its weights to a file.
    void setWeightCacheAllowed(bool allowed) { weightCacheAllowed_ = allowed; }
    // What the last build did with the weight cache (NothingToPack when unused).
    const WeightCacheResult& weightCacheResult() const { return lastWeightCache_; }

    // Replaces the fusion entry (runLayerFusion) for this builder; tests only.
    void setFusionRunner(FusionRunner runner) { fusionRunner_ = std::move(runner); }

private:
    struct Entry;
    struct BuildState;

    void readOnnxGraph(util::ptree::IPTree& graph);
    void readCaffeNet(util::ptree::IPTree& net);
    void checkCaffeOrder() const;
    void resolveConnections();
    void addDataBlob(BuildState& state, const DataBlobBuilder& builder, const std::string& name,
                     bool subgraph) const;
    void bindOnnxWeights(BuildState& state) const;
    void bindCaffeWeights(BuildState& state) const;
    std::shared_ptr<Blob> resolveInput(BuildState& state, const std::string& name,
                                       const ScopeList& scopes) const;
    void wireLayer(BuildState& state, Entry& entry, const ScopeList& scopes,
                   const std::shared_ptr<NodraInstance>& instance) const;

    // Declared first: destroyed after the builders that may refer into it. Released
    // once the model is read unless a sub-graph holder still refers into it.
    std::unique_ptr<util::ptree::IPTree> model_;
    int32_t kind_ = kKindOnnx;
    int32_t opset_ = 0;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::string> onnxOutputs_;
    std::vector<std::shared_ptr<util::protobuf_model::LayerWeights>> onnxWeights_;
    std::vector<std::shared_ptr<util::protobuf_model::LayerWeights>> caffeWeights_;
    std::shared_ptr<util::protobuf_model::BlobDataSource> caffeSource_;
    FusionRunner fusionRunner_;
    // Made from a graph attribute: its inputs may come without a type.
    bool subgraphForm_ = false;
    bool weightCacheAllowed_ = true;
    WeightCacheResult lastWeightCache_;
    bool built_ = false;
};

}  // namespace nodra::core
