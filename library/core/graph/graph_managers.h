// The blob and layer bookkeeping of a Graph: its own and outer-scope blobs with the
// input and output lists, and its layers in execution order with the by-name maps
// and one LayerInfo of producer and consumer edges per layer.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/graph/layer_base.h"

namespace nodra::core::graph {

using BlobMap = std::unordered_map<std::string, std::shared_ptr<Blob>>;
using LayerList = std::list<std::shared_ptr<LayerBase>>;
using LayerSet = std::set<std::shared_ptr<LayerBase>>;  // ordered by address

class BlobManager {
public:
    BlobManager() = default;
    BlobManager(BlobMap ownBlobs, BlobList inputs, BlobList outputs, BlobMap outerScopeBlobs);
    virtual ~BlobManager();

    // Raise std::out_of_range "invalid unordered_map<K, T> key" for an unknown name.
    std::shared_ptr<Blob> getBlob(const std::string& name) const;
    std::shared_ptr<Blob> getOuterScopeBlob(const std::string& name) const;
    bool hasBlob(const std::string& name) const { return ownBlobs_.count(name) != 0; }
    bool hasOuterScopeBlob(const std::string& name) const {
        return outerScopeBlobs_.count(name) != 0;
    }
    BlobMap copyOuterScopeBlobs() const { return outerScopeBlobs_; }

    // NodraInvalidArgument "Input index is out of range." / "Output index is out of
    // range.".
    std::shared_ptr<Blob> getInput(uint32_t i) const;
    std::shared_ptr<Blob> getOutput(uint32_t i) const;
    // Index of the first non-null input of that name; NodraInvalidArgument "This blob
    // is not Input Layer" when there is none.
    uint32_t findInputIndex(const std::string& name) const;
    // Erases every input of that name, keeping the order of the rest.
    void removeInput(const std::string& name);

    const BlobList& getInputs() const { return inputs_; }
    const BlobList& getOutputs() const { return outputs_; }
    // The blob is in the input (or output) list: a lookup instead of a walk of the
    // lists, which a wide graph makes long while the fusion passes ask per blob.
    bool isInput(const std::shared_ptr<Blob>& blob) const {
        return blob && inputSet_.count(blob.get()) != 0;
    }
    bool isOutput(const std::shared_ptr<Blob>& blob) const {
        return blob && outputSet_.count(blob.get()) != 0;
    }
    size_t blobCount() const { return ownBlobs_.size(); }

    const BlobMap& ownBlobs() const { return ownBlobs_; }
    // The map for changing; ownBlobList() is made again after it.
    BlobMap& editOwnBlobs() {
        ownListStale_ = true;
        return ownBlobs_;
    }
    // The own blobs in one array, for the walks every run makes over them (the nodes
    // of the hash map lie scattered). Made after the map was last changed, valid while
    // the map is not.
    const std::vector<Blob*>& ownBlobList() const;
    const BlobMap& outerScopeBlobs() const { return outerScopeBlobs_; }

private:
    BlobMap ownBlobs_;
    BlobList inputs_;
    BlobList outputs_;
    std::unordered_set<const Blob*> inputSet_;
    std::unordered_set<const Blob*> outputSet_;
    BlobMap outerScopeBlobs_;
    mutable std::vector<Blob*> ownList_;
    mutable bool ownListStale_ = true;
};

struct LayerInfo {
    // Layers that read a blob this layer writes, one entry per attachment.
    std::vector<std::shared_ptr<LayerBase>> consumers;
    // Layers that write a blob this layer reads, one entry per attachment.
    std::vector<std::weak_ptr<LayerBase>> producers;
};

class LayerManager {
public:
    LayerManager() = default;
    LayerManager(const LayerManager&) = default;
    LayerManager(LayerManager&&) = default;
    LayerManager& operator=(const LayerManager&) = default;
    LayerManager& operator=(LayerManager&&) = default;
    virtual ~LayerManager();

    // The first layer in list order with a non-null output of that name, or null.
    std::shared_ptr<LayerBase> findLayerByOutput(const std::string& name) const;
    // Raise std::out_of_range "invalid unordered_map<K, T> key" for an unknown name.
    std::shared_ptr<LayerBase> getLayer(const std::string& name) const;
    std::shared_ptr<LayerInfo> getLayerInfo(const std::string& name) const;
    bool hasLayer(const std::string& name) const { return layersByName_.count(name) != 0; }
    // The layers in list order that are not in the set.
    LayerList layersNotIn(const LayerSet& excluded) const;
    // The list becomes the layers of the by-name map, in its iteration order.
    void rebuildList();
    // Takes a layer out of the list and both maps.
    void removeLayer(const std::string& name);
    // The graph's edits (graph_edit.h: a layer registered or removed, a blob attached,
    // detached or registered) count here, and so do rebuildList and removeLayer: what
    // resolves names of this graph once (the blob optimizer's release lists) resolves
    // them again when the count moved. Edits made through the maps and lists below
    // directly are the builder's, before any run.
    void noteEdit() { ++editCount_; }
    uint64_t editCount() const { return editCount_; }

    LayerList& layers() { return layers_; }
    const LayerList& layers() const { return layers_; }
    std::unordered_map<std::string, std::shared_ptr<LayerBase>>& layersByName() {
        return layersByName_;
    }
    const std::unordered_map<std::string, std::shared_ptr<LayerBase>>& layersByName() const {
        return layersByName_;
    }
    std::unordered_map<std::string, std::shared_ptr<LayerInfo>>& layerInfos() {
        return layerInfos_;
    }
    const std::unordered_map<std::string, std::shared_ptr<LayerInfo>>& layerInfos() const {
        return layerInfos_;
    }

private:
    LayerList layers_;
    std::unordered_map<std::string, std::shared_ptr<LayerBase>> layersByName_;
    std::unordered_map<std::string, std::shared_ptr<LayerInfo>> layerInfos_;
    uint64_t editCount_ = 0;
};

}  // namespace nodra::core::graph
