/*
 * Starts the default fusion passes on a graph and builds the test that decides which layers they
 * may not start from. That test looks at a layer's inputs first and at its name second.
 */
#include "core/graph/fuse/layer_fusion.h"

#include <string>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/fuse/fusion_driver.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer_base.h"

namespace nodra::core {

void runLayerFusion(Graph& graph, std::weak_ptr<NodraInstance> instance, LayerSkipPredicate skip) {
    fuse::runFusionPasses(graph, std::move(instance), skip, fuse::defaultFusionPasses());
}

LayerSkipPredicate makeFusionSkipPredicate(const std::shared_ptr<GraphParameter>& parameter) {
    const std::string prefix = parameter ? parameter->text : std::string();
    const bool inputsVariable = parameter && parameter->releaseInitializerInputs != 0;
    // The lambda holds its own copies of both settings, so it does not need the parameter object
    // later.
    return [prefix, inputsVariable](const std::shared_ptr<LayerBase>& layer) {
        bool hasVariableInput = false;
        for (const std::shared_ptr<Blob>& input : layer->getInputs()) {
            if (!input) continue;
            if (!input->isConstant() || (inputsVariable && input->getFlags().graphInput)) {
                hasVariableInput = true;
                break;
            }
        }
        if (!hasVariableInput) return true;
        // A name shorter than the prefix compares unequal. An empty prefix would equal the start
        // of any name and skip every layer, hence the test before it.
        return !prefix.empty() && layer->getName().compare(0, prefix.size(), prefix) == 0;
    };
}

}  // namespace nodra::core
