// The builder base of nodes that carry whole sub-graphs as attributes (If, Loop).
// While the graph builder wires a graph, it first lets such a builder build its
// sub-graphs with the blob maps of the enclosing graphs, then builds the layer.
#pragma once

#include <memory>
#include <vector>

#include "core/graph/graph_managers.h"
#include "core/graph/layer_builder.h"

namespace nodra::core {

// The blob maps of the enclosing graphs, nearest first. The maps belong to the graph
// builders above; they stay valid while the sub-graphs are built.
using ScopeList = std::vector<const graph::BlobMap*>;

class SubgraphHolderLayerBuilder : public LayerBuilder {
public:
    // Builds the node's sub-graphs (GraphBuilder::build with these scopes) and appends
    // to the input names the names of the enclosing blobs they read. `scopes` starts
    // with the blob map of the graph being built.
    virtual void buildSubgraphs(const ScopeList& scopes,
                                const std::weak_ptr<NodraInstance>& instance) = 0;
};

}  // namespace nodra::core
