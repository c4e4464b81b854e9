// The builders of the layers that own sub-graphs (If, Loop). They live with the graph
// builder because they make a GraphBuilder per graph attribute and build it with the
// enclosing graphs' blob maps.
#include <utility>

#include "core/graph/build/graph_builder.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer/if_layer.h"
#include "core/graph/layer/loop_layer.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;

namespace {

// The record every sub-graph is built with: defaults, with the sub-graph flag that
// lets sequences be graph inputs and outputs. Nothing of the enclosing graph's
// settings is inherited.
std::shared_ptr<GraphParameter> subgraphParameter() {
    std::shared_ptr<GraphParameter> parameter = makeGraphParameter();
    parameter->subgraph = 1;
    return parameter;
}

// Builds one sub-graph and appends the names of the enclosing blobs it reads.
std::unique_ptr<Graph> buildSubgraphOf(GraphBuilder& builder, const ScopeList& scopes,
                                       const std::weak_ptr<NodraInstance>& instance,
                                       std::vector<std::string>& inputNames) {
    std::unique_ptr<Graph> graph = builder.build(instance.lock(), scopes, subgraphParameter());
    for (const auto& entry : graph->getBlobManager().outerScopeBlobs()) {
        inputNames.push_back(entry.first);
    }
    return graph;
}

// The graph attribute `name` of the node as a sub-graph builder; null without one.
std::unique_ptr<GraphBuilder> subgraphBuilderOf(IPTree& node, const std::string& name,
                                                int32_t opset) {
    std::unique_ptr<GraphBuilder> builder;
    node.forAttribute(name, [&builder, opset](IPTree& attribute) {
        builder = std::make_unique<GraphBuilder>(attribute, opset);
    });
    return builder;
}

}  // namespace

// ---- If

IfLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    thenBuilder_ = subgraphBuilderOf(node, "then_branch", opset);
    elseBuilder_ = subgraphBuilderOf(node, "else_branch", opset);
    if (!thenBuilder_ || !elseBuilder_) {
        throw NodraLayerInitializeFailed("If needs both then_branch and else_branch.");
    }
}

IfLayer::OnnxBuilder::~OnnxBuilder() = default;

void IfLayer::OnnxBuilder::buildSubgraphs(const ScopeList& scopes,
                                          const std::weak_ptr<NodraInstance>& instance) {
    thenGraph_ = buildSubgraphOf(*thenBuilder_, scopes, instance, inputs_);
    elseGraph_ = buildSubgraphOf(*elseBuilder_, scopes, instance, inputs_);
    thenBuilder_.reset();
    elseBuilder_.reset();
}

std::shared_ptr<LayerBase> IfLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    if (!thenGraph_ || !elseGraph_) {
        throw NodraLayerInitializeFailed("If branches are built before the layer.");
    }
    auto layer = std::make_shared<IfLayer>(std::move(thenGraph_), std::move(elseGraph_));
    initLayer(*layer, instance);
    return layer;
}

// ---- Loop

LoopLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    bodyBuilder_ = subgraphBuilderOf(node, "body", opset);
    if (inputs_.size() < 2) throw NodraLayerInitializeFailed("Number of input must be 2 or more.");
    if (!bodyBuilder_) throw NodraLayerInitializeFailed("Loop needs a body.");
    // Without M and cond nothing ends the loop (the body's condition is then ignored):
    // a run would never return.
    if (inputs_[0].empty() && inputs_[1].empty()) {
        throw NodraLayerInitializeFailed("Loop without trip count and condition never ends.");
    }
}

LoopLayer::OnnxBuilder::~OnnxBuilder() = default;

void LoopLayer::OnnxBuilder::buildSubgraphs(const ScopeList& scopes,
                                            const std::weak_ptr<NodraInstance>& instance) {
    body_ = buildSubgraphOf(*bodyBuilder_, scopes, instance, inputs_);
    bodyBuilder_.reset();
}

std::shared_ptr<LayerBase> LoopLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    if (!body_) throw NodraLayerInitializeFailed("Loop body is built before the layer.");
    // The body has the iteration number, the condition and N carried values as inputs,
    // and the condition, N carried values and K scan values as outputs.
    const size_t inputs = body_->inputCount();
    const size_t outputs = body_->outputCount();
    if (inputs < 2 || outputs + 1 < inputs || inputs > static_cast<size_t>(INT32_MAX) ||
        outputs > static_cast<size_t>(INT32_MAX)) {
        throw NodraLayerInitializeFailed(
            "Loop body needs 2 or more inputs and at least one output more than carried values.");
    }
    const auto n = static_cast<int32_t>(inputs - 2);
    const auto k = static_cast<int32_t>(outputs + 1 - inputs);
    auto layer = std::make_shared<LoopLayer>(std::move(body_), n, k);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
