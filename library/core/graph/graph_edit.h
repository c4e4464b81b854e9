// Editing a graph under construction: registering layers and attaching blobs to
// their slots while keeping the blobs' consumer and producer names and the layers'
// producer and consumer edges in step with the slots (the layer order relies on
// the edges). Used by the graph builder and the fusion passes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_managers.h"

namespace nodra::core {

class Graph;

// Enters the layer in the by-name map with a fresh, empty LayerInfo (an existing
// entry of that name is replaced). The execution list is left alone.
void graphRegisterLayer(graph::LayerManager& layers, const std::shared_ptr<LayerBase>& layer);

// Sets input slot `slot` (the list grows when needed; a blob already in the slot
// is detached first), adds the layer to the blob's consumers and links it with the
// blob's producer.
void graphAttachInput(graph::LayerManager& layers, const std::shared_ptr<LayerBase>& layer,
                      const std::shared_ptr<Blob>& blob, size_t slot);
// Sets output slot `slot` likewise, makes the layer the blob's producer and links
// it with every consumer of the blob.
void graphAttachOutput(graph::LayerManager& layers, const std::shared_ptr<LayerBase>& layer,
                       const std::shared_ptr<Blob>& blob, size_t slot);
// Empty the slot and undo the edges made when it was attached; an empty slot or one
// past the end is left alone.
void graphDetachInput(graph::LayerManager& layers, const std::shared_ptr<LayerBase>& layer,
                      size_t slot);
void graphDetachOutput(graph::LayerManager& layers, const std::shared_ptr<LayerBase>& layer,
                       size_t slot);

// ---- whole-graph edits and queries used by the fusion passes ----

// blob table[name] := blob (an entry of that name is replaced).
void graphRegisterBlob(Graph& graph, const std::shared_ptr<Blob>& blob);
// Registers the layer in the graph's by-name maps (see graphRegisterLayer above).
void graphRegisterLayer(Graph& graph, const std::shared_ptr<LayerBase>& layer);
// Appends one empty input slot.
void graphAppendEmptyInput(const std::shared_ptr<LayerBase>& layer);
// The layers that read the blob of that name, each once, in ascending name order;
// empty when the blob table has no such blob. Reader names without a layer are
// skipped.
std::vector<std::shared_ptr<LayerBase>> graphConsumersOf(const Graph& graph,
                                                         const std::string& blobName);
// The layer that writes the blob of that name; null when the blob is unknown or has
// no writer. A writer name that names no layer raises std::out_of_range.
std::shared_ptr<LayerBase> graphProducerOf(const Graph& graph, const std::string& blobName);
// A non-null blob with neither readers nor a writer.
bool graphIsOrphanBlob(const Graph& graph, const std::shared_ptr<Blob>& blob);
// This very blob object is in the graph's output list.
bool graphIsOutputBlob(const Graph& graph, const std::shared_ptr<Blob>& blob);
// Non-null and constant-flagged, except a graph input while the graph parameter
// counts initializer inputs as variable (releaseInitializerInputs).
bool graphIsConstantBlob(const Graph& graph, const std::shared_ptr<Blob>& blob);
// Erases the blob table entry of its name (when it is this blob) and, when this blob
// is a graph input, every input-list entry of that name. Outputs are left alone.
void graphRemoveBlob(Graph& graph, const std::shared_ptr<Blob>& blob);
// Erases the layer from the by-name maps and the list. Slots and the neighbours'
// edges are left alone: callers detach first.
void graphRemoveLayer(Graph& graph, const std::shared_ptr<LayerBase>& layer);

}  // namespace nodra::core
