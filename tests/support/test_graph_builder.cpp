/*
 * Gathers named blobs, layers and the ordered graph inputs and outputs, then turns them into a
 * shaped and sorted Graph. Blobs live in one map keyed by name, so two layers that mention the
 * same name are wired to the same blob object, which is how edges form. Inputs, weights, layers
 * and outputs are therefore declared before build, which passes on what has been gathered so far.
 */
#include "support/test_graph_builder.h"

#include "core/graph/blob.h"
#include "support/test_layers.h"

namespace nodra::test {

using core::Blob;
using core::Shape;

TestGraphBuilder::TestGraphBuilder(std::shared_ptr<NodraInstance> inst)
    : instance(inst ? std::move(inst) : std::make_shared<NodraInstance>(1)),
      parameter(core::makeGraphParameter()) {}

std::shared_ptr<Blob> TestGraphBuilder::blob(const std::string& name) {
    auto found = blobs.find(name);
    if (found != blobs.end()) return found->second;
    auto created = std::make_shared<Blob>(name, instance);
    created->setDatatype(1);
    blobs[name] = created;
    return created;
}

std::shared_ptr<Blob> TestGraphBuilder::input(const std::string& name, const Shape& shape) {
    std::shared_ptr<Blob> b = blob(name);
    b->setShape(shape);
    b->getFlags().graphInput = 1;
    inputs.push_back(b);
    return b;
}

std::shared_ptr<Blob> TestGraphBuilder::weight(const std::string& name, const Shape& shape,
                                               const std::vector<float>& values) {
    std::shared_ptr<Blob> b = blob(name);
    b->setShape(shape);
    // The shape must already be set, because writeFloats copies no more elements than the shape
    // holds.
    writeFloats(*b, values);
    b->finishUpdate();
    b->setConstant(true);
    b->getFlags().initializer = 1;
    return b;
}

void TestGraphBuilder::output(const std::string& name) {
    std::shared_ptr<Blob> b = blob(name);
    b->getFlags().graphOutput = 1;
    outputs.push_back(b);
}

void TestGraphBuilder::attach(const std::string& name,
                              const std::shared_ptr<core::LayerBase>& layer,
                              const std::vector<std::string>& inputNames,
                              const std::vector<std::string>& outputNames) {
    // Registration gets no name argument, so the layer must carry its name by then.
    layer->setup(name, 1, instance);
    core::graphRegisterLayer(layers, layer);
    layers.layers().push_back(layer);
    for (size_t i = 0; i < inputNames.size(); ++i) {
        // An empty name still uses up its index: {"x", "", "z"} attaches to slots 0 and 2.
        if (!inputNames[i].empty()) core::graphAttachInput(layers, layer, blob(inputNames[i]), i);
    }
    for (size_t i = 0; i < outputNames.size(); ++i) {
        if (!outputNames[i].empty()) {
            core::graphAttachOutput(layers, layer, blob(outputNames[i]), i);
        }
    }
}

std::unique_ptr<core::Graph> TestGraphBuilder::build(bool rebuildList) {
    auto graph = std::make_unique<core::Graph>(instance, blobs, layers, inputs, outputs,
                                               outerScope, parameter);
    graph->reshapeAll(true);
    graph->rebuildBlobIndex();
    if (rebuildList) graph->getLayerManager().rebuildList();
    // `parameter` is read here, so a test that wants a nonzero inPlaceOrder sets it before calling
    // build.
    core::Graph::sortLayers(graph->getLayerManager(), graph->getBlobManager().getOutputs(), false,
                            parameter->inPlaceOrder != 0);
    return graph;
}

}  // namespace nodra::test
