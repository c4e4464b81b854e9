/*
 * Edits the graph's structure while keeping two records of it in step: the reader and writer names
 * in each blob's flags, and the producer and consumer lists in the layer manager. Attaching and
 * detaching work slot by slot, with one edge for each input slot that reads a produced blob, so a
 * layer reading one blob twice has two edges to its producer. Layers are registered before their
 * blobs are attached, because edges are stored in records found by layer name. Removing a layer or
 * blob does not detach it, so callers detach its slots first. The remaining functions answer
 * questions about blobs from the same records.
 */
#include "core/graph/graph_edit.h"

#include <algorithm>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"

namespace nodra::core {

namespace {

using LayerPtr = std::shared_ptr<LayerBase>;

// Null for a name that is not registered; link and unlink then skip that side of the edge.
std::shared_ptr<graph::LayerInfo> infoOf(graph::LayerManager& layers, const std::string& name) {
    auto found = layers.layerInfos().find(name);
    if (found == layers.layerInfos().end()) return nullptr;
    return found->second;
}

LayerPtr layerNamed(graph::LayerManager& layers, const std::string& name) {
    auto found = layers.layersByName().find(name);
    if (found == layers.layersByName().end()) return nullptr;
    return found->second;
}

// producer -> consumer: one entry on each side.
void link(graph::LayerManager& layers, const LayerPtr& producer, const LayerPtr& consumer) {
    // A missing end is normal: a graph input or initializer has no producer, and a producer may be
    // attached only after its readers.
    if (!producer || !consumer) return;
    if (auto info = infoOf(layers, producer->getName())) info->consumers.push_back(consumer);
    if (auto info = infoOf(layers, consumer->getName())) info->producers.push_back(producer);
}

// Removes one entry made by link.
void unlink(graph::LayerManager& layers, const LayerPtr& producer, const LayerPtr& consumer) {
    if (!producer || !consumer) return;
    // Only one matching entry goes, so the parallel edges of a layer that reads the blob in other
    // slots remain.
    if (auto info = infoOf(layers, producer->getName())) {
        auto it = std::find(info->consumers.begin(), info->consumers.end(), consumer);
        if (it != info->consumers.end()) info->consumers.erase(it);
    }
    if (auto info = infoOf(layers, consumer->getName())) {
        auto it = std::find_if(info->producers.begin(), info->producers.end(),
                               [&producer](const std::weak_ptr<LayerBase>& weak) {
                                   // Producers are held weakly and have to be locked to be
                                   // compared. An expired entry gives null, which cannot match
                                   // since `producer` is not null here.
                                   return weak.lock() == producer;
                               });
        if (it != info->producers.end()) info->producers.erase(it);
    }
}

// Slots of `consumer` that read `blob`: one edge each.
size_t slotsReading(const LayerPtr& consumer, const std::shared_ptr<Blob>& blob) {
    if (!consumer) return 0;
    const BlobList& inputs = consumer->getInputs();
    return static_cast<size_t>(std::count(inputs.begin(), inputs.end(), blob));
}

// Null both when the blob has no writer and when the writer's name is not registered.
LayerPtr producerOf(graph::LayerManager& layers, const Blob& blob) {
    const std::string& name = blob.getFlags().writer;
    return name.empty() ? nullptr : layerNamed(layers, name);
}

}  // namespace

// Registers the name with an empty edge record, so registering a name again drops the edges
// recorded for it. The layer is not put into the ordered layer list here.
void graphRegisterLayer(graph::LayerManager& layers, const std::shared_ptr<LayerBase>& layer) {
    layers.noteEdit();
    layers.layersByName()[layer->getName()] = layer;
    layers.layerInfos()[layer->getName()] = std::make_shared<graph::LayerInfo>();
}

void graphAttachInput(graph::LayerManager& layers, const std::shared_ptr<LayerBase>& layer,
                      const std::shared_ptr<Blob>& blob, size_t slot) {
    layers.noteEdit();
    BlobList& inputs = layer->getInputs();
    // An occupied slot is detached first, otherwise the old blob would keep this layer as a reader
    // and the old producer would keep its edge.
    if (slot < inputs.size() && inputs[slot]) graphDetachInput(layers, layer, slot);
    if (slot >= inputs.size()) inputs.resize(slot + 1);
    inputs[slot] = blob;
    // A null blob leaves an empty slot, with no reader and no edge.
    if (!blob) return;
    blob->getFlags().readers.insert(layer->getName());
    link(layers, producerOf(layers, *blob), layer);
}

// Inputs and outputs may be attached in either order: readers already present are linked here, and
// later ones by graphAttachInput. Detach the blob from an earlier writer first; once the flag
// names the new layer, detaching the old one returns early and leaves its edges in place.
void graphAttachOutput(graph::LayerManager& layers, const std::shared_ptr<LayerBase>& layer,
                       const std::shared_ptr<Blob>& blob, size_t slot) {
    layers.noteEdit();
    BlobList& outputs = layer->getOutputs();
    if (slot < outputs.size() && outputs[slot]) graphDetachOutput(layers, layer, slot);
    if (slot >= outputs.size()) outputs.resize(slot + 1);
    outputs[slot] = blob;
    if (!blob) return;
    blob->getFlags().writer = layer->getName();
    const std::set<std::string> consumers = blob->getFlags().readers;
    for (const std::string& name : consumers) {
        LayerPtr consumer = layerNamed(layers, name);
        // One edge for each reading slot: for a layer that multiplies x by x this links twice,
        // matching the two unlinks that detaching both slots performs.
        for (size_t n = slotsReading(consumer, blob); n > 0; --n) link(layers, layer, consumer);
    }
}

void graphDetachInput(graph::LayerManager& layers, const std::shared_ptr<LayerBase>& layer,
                      size_t slot) {
    layers.noteEdit();
    BlobList& inputs = layer->getInputs();
    if (slot >= inputs.size() || !inputs[slot]) return;
    std::shared_ptr<Blob> blob = std::move(inputs[slot]);
    // The slot is emptied before the search below, so the search sees only the other slots. With x
    // in slots 0 and 1, detaching slot 0 removes one edge and keeps the reader name; detaching
    // slot 1 removes the second edge and the name.
    inputs[slot] = nullptr;
    unlink(layers, producerOf(layers, *blob), layer);
    // The layer stays a consumer while another slot still reads the blob.
    if (std::find(inputs.begin(), inputs.end(), blob) == inputs.end()) {
        blob->getFlags().readers.erase(layer->getName());
    }
}

void graphDetachOutput(graph::LayerManager& layers, const std::shared_ptr<LayerBase>& layer,
                       size_t slot) {
    layers.noteEdit();
    BlobList& outputs = layer->getOutputs();
    if (slot >= outputs.size() || !outputs[slot]) return;
    std::shared_ptr<Blob> blob = std::move(outputs[slot]);
    outputs[slot] = nullptr;
    auto& flags = blob->getFlags();
    // Another layer has become the writer, so its name and edges must not be undone.
    if (flags.writer != layer->getName()) return;
    const std::set<std::string> consumers = flags.readers;
    for (const std::string& name : consumers) {
        LayerPtr consumer = layerNamed(layers, name);
        for (size_t n = slotsReading(consumer, blob); n > 0; --n) unlink(layers, layer, consumer);
    }
    // The writer stays while another output slot of this layer still holds the blob.
    if (std::find(outputs.begin(), outputs.end(), blob) == outputs.end()) flags.writer.clear();
}

void graphRegisterBlob(Graph& graph, const std::shared_ptr<Blob>& blob) {
    graph.getLayerManager().noteEdit();
    graph.getBlobManager().editOwnBlobs()[blob->getName()] = blob;
}

void graphRegisterLayer(Graph& graph, const std::shared_ptr<LayerBase>& layer) {
    graphRegisterLayer(graph.getLayerManager(), layer);
}

// Holds the place of an absent input so that later inputs keep their positions. An empty slot has
// no reader and no edge to record.
void graphAppendEmptyInput(const std::shared_ptr<LayerBase>& layer) {
    layer->getInputs().push_back(nullptr);
}

// Only the graph's own blobs are searched; an unknown blob gives an empty list, and reader names
// without a registered layer are skipped.
std::vector<LayerPtr> graphConsumersOf(const Graph& graph, const std::string& blobName) {
    std::vector<LayerPtr> consumers;
    const graph::BlobMap& blobs = graph.getBlobManager().ownBlobs();
    auto found = blobs.find(blobName);
    if (found == blobs.end() || !found->second) return consumers;
    const auto& byName = graph.getLayerManager().layersByName();
    // readers is an ordered set: ascending names, each once.
    for (const std::string& name : found->second->getFlags().readers) {
        auto layer = byName.find(name);
        if (layer != byName.end() && layer->second) consumers.push_back(layer->second);
    }
    return consumers;
}

LayerPtr graphProducerOf(const Graph& graph, const std::string& blobName) {
    const graph::BlobMap& blobs = graph.getBlobManager().ownBlobs();
    auto found = blobs.find(blobName);
    if (found == blobs.end() || !found->second) return nullptr;
    const std::string& writer = found->second->getFlags().writer;
    if (writer.empty()) return nullptr;
    return graph.getLayerManager().getLayer(writer);
}

bool graphIsOrphanBlob(const Graph& graph, const std::shared_ptr<Blob>& blob) {
    if (!blob || !blob->getFlags().readers.empty()) return false;
    // The lookup goes by name among the graph's own blobs, so the blob's own writer flag is tested
    // too: a blob that is not registered may still name a writer.
    return graphProducerOf(graph, blob->getName()) == nullptr && blob->getFlags().writer.empty();
}

bool graphIsOutputBlob(const Graph& graph, const std::shared_ptr<Blob>& blob) {
    return graph.getBlobManager().isOutput(blob);
}

// With releaseInitializerInputs on, a constant that is also a graph input does not count as
// constant, so a pass asking here will not build its value into the graph. A null parameter counts
// as off.
bool graphIsConstantBlob(const Graph& graph, const std::shared_ptr<Blob>& blob) {
    if (!blob || !blob->isConstant()) return false;
    const std::shared_ptr<GraphParameter>& parameter = graph.getParameter();
    return !(parameter && parameter->releaseInitializerInputs != 0 &&
             graph.getBlobManager().isInput(blob));
}

void graphRemoveBlob(Graph& graph, const std::shared_ptr<Blob>& blob) {
    if (!blob) return;
    graph.getLayerManager().noteEdit();
    graph::BlobMap& blobs = graph.getBlobManager().editOwnBlobs();
    auto found = blobs.find(blob->getName());
    // The pointer is compared as well as the name, so a newer blob registered under the same name
    // survives the removal of the old one.
    if (found != blobs.end() && found->second == blob) blobs.erase(found);
    if (graph.getBlobManager().isInput(blob)) graph.getBlobManager().removeInput(blob->getName());
}

void graphRemoveLayer(Graph& graph, const std::shared_ptr<LayerBase>& layer) {
    graph::LayerManager& layers = graph.getLayerManager();
    layers.noteEdit();
    auto found = layers.layersByName().find(layer->getName());
    // As with blobs, a replacement registered under the same name keeps its entry and edges, while
    // the old layer still leaves the ordered list below.
    if (found != layers.layersByName().end() && found->second == layer) {
        layers.layersByName().erase(found);
        layers.layerInfos().erase(layer->getName());
    }
    layers.layers().remove(layer);
}

}  // namespace nodra::core
