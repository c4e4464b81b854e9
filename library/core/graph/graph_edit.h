// Editing a graph under construction: registering layers and attaching blobs to
// their slots while keeping the blobs' consumer and producer names and the layers'
// producer and consumer edges in step with the slots (the layer order relies on
// the edges). Used by the graph builder and the fusion passes.
#pragma once

#include <cstddef>
#include <memory>

#include "core/graph/graph_managers.h"

namespace nodra::core {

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

}  // namespace nodra::core
