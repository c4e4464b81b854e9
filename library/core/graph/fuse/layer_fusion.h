// The entry of the graph fusion passes, called by the graph builder after it has
// wired a new graph when the fusion flag of the GraphParameter is set.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace nodra {
class NodraInstance;
}

namespace nodra::core {

class Blob;
class Graph;
class LayerBase;
struct GraphParameter;

// Says which layers no fusion pass may start from.
using LayerSkipPredicate = std::function<bool(const std::shared_ptr<LayerBase>&)>;

// Rewrites the graph with the fusion passes, starting only from layers the predicate
// does not skip. Exceptions of a pass leave the call.
void runLayerFusion(Graph& graph, std::weak_ptr<NodraInstance> instance, LayerSkipPredicate skip);

// The predicate the graph builder passes: true for a layer none of whose input slots
// holds a non-constant blob (no inputs, or constant inputs only), and for a layer
// whose name begins with the parameter's layer-name prefix text when that text is not
// empty. With the release-initializer-inputs setting (memory-mode value 2) graph
// inputs count as non-constant.
LayerSkipPredicate makeFusionSkipPredicate(const std::shared_ptr<GraphParameter>& parameter);

}  // namespace nodra::core
