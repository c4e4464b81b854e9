// A test-only graph builder: makes blobs, registers layers, wires their slots and
// builds the Graph the way the real builder does (construction, full reshape, blob
// index, final sort).
//
//   TestGraphBuilder b;
//   b.input("x", Shape(4));
//   auto l1 = b.add("l1", std::make_shared<IdentityLayer>(), {"x"}, {"y"});
//   b.output("y");
//   std::unique_ptr<Graph> graph = b.build();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "util/shape.h"

namespace nodra::test {

class TestGraphBuilder {
public:
    // Without an instance the builder makes a CPU instance of one thread.
    explicit TestGraphBuilder(std::shared_ptr<NodraInstance> instance = nullptr);

    // A graph input of float32 with that shape (no data yet).
    std::shared_ptr<core::Blob> input(const std::string& name, const core::Shape& shape);
    // A model weight: initializer flag, the values, constant.
    std::shared_ptr<core::Blob> weight(const std::string& name, const core::Shape& shape,
                                       const std::vector<float>& values);
    // The blob of that name, created (float32, unsettled) when it does not exist.
    std::shared_ptr<core::Blob> blob(const std::string& name);
    // Marks the blob a graph output (in call order).
    void output(const std::string& name);

    // Names the layer, registers it, appends it to the list and attaches the named
    // blobs (an empty name leaves the slot empty).
    template <typename Layer>
    std::shared_ptr<Layer> add(const std::string& name, std::shared_ptr<Layer> layer,
                               const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs) {
        attach(name, layer, inputs, outputs);
        return layer;
    }

    // Builds the graph: constructor, reshapeAll(true), rebuildBlobIndex, and with
    // `rebuildList` the list from the by-name map before the final sort.
    std::unique_ptr<core::Graph> build(bool rebuildList = true);

    std::shared_ptr<NodraInstance> instance;
    std::shared_ptr<core::GraphParameter> parameter;
    core::graph::LayerManager layers;
    core::graph::BlobMap blobs;
    core::BlobList inputs;
    core::BlobList outputs;
    core::graph::BlobMap outerScope;

private:
    void attach(const std::string& name, const std::shared_ptr<core::LayerBase>& layer,
                const std::vector<std::string>& inputNames,
                const std::vector<std::string>& outputNames);
};

}  // namespace nodra::test
