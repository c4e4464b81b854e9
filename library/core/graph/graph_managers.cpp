/*
 * Keeps a graph's blobs and layers findable by name and by pointer. The hash maps and lists own
 * the objects; the input and output sets and the own-blob array are derived from them and hold raw
 * pointers, so they are valid only while their source stays as it was. The input set is made again
 * after a removal, the array on the first read after an edit. On the layer side, a list gives the
 * order, two maps give access by name, and an edit count tells readers when names they resolved
 * are out of date.
 */
#include "core/graph/graph_managers.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/graph/blob.h"
#include "util/exceptions.h"

namespace nodra::core::graph {

using util::exceptions::NodraInvalidArgument;

namespace {

// The text a missing key of the original unordered_map lookups reported.
constexpr char kMissingKey[] = "invalid unordered_map<K, T> key";

// Throws by hand because the message of unordered_map::at differs between standard libraries. The
// result refers into the map, so the callers copy the pointer out at once.
template <typename Map>
const typename Map::mapped_type& lookup(const Map& map, const std::string& key) {
    auto found = map.find(key);
    if (found == map.end()) throw std::out_of_range(kMissingKey);
    return found->second;
}

// Absent optional blobs are skipped and duplicates collapse, so the set can be smaller than the
// list.
std::unordered_set<const Blob*> blobSet(const BlobList& list) {
    std::unordered_set<const Blob*> set;
    for (const std::shared_ptr<Blob>& blob : list) {
        if (blob) set.insert(blob.get());
    }
    return set;
}

}  // namespace

const std::vector<Blob*>& BlobManager::ownBlobList() const {
    // A const call that fills a mutable cache: the first call after an edit writes, so it must not
    // run on two threads at once. Take editOwnBlobs() anew for each edit, since a map reference
    // kept across this call changes the map without marking the array stale.
    if (ownListStale_) {
        ownList_.clear();
        ownList_.reserve(ownBlobs_.size());
        for (const auto& entry : ownBlobs_) {
            if (entry.second) ownList_.push_back(entry.second.get());
        }
        ownListStale_ = false;
    }
    return ownList_;
}

// The sets read the members, not the moved-from parameters. That works because the header declares
// both lists before the sets; initialization follows declaration order.
BlobManager::BlobManager(BlobMap ownBlobs, BlobList inputs, BlobList outputs,
                         BlobMap outerScopeBlobs)
    : ownBlobs_(std::move(ownBlobs)),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      inputSet_(blobSet(inputs_)),
      outputSet_(blobSet(outputs_)),
      outerScopeBlobs_(std::move(outerScopeBlobs)) {}

BlobManager::~BlobManager() = default;

std::shared_ptr<Blob> BlobManager::getBlob(const std::string& name) const {
    return lookup(ownBlobs_, name);
}

std::shared_ptr<Blob> BlobManager::getOuterScopeBlob(const std::string& name) const {
    return lookup(outerScopeBlobs_, name);
}

std::shared_ptr<Blob> BlobManager::getInput(uint32_t i) const {
    if (i >= inputs_.size()) throw NodraInvalidArgument("Input index is out of range.");
    return inputs_[i];
}

std::shared_ptr<Blob> BlobManager::getOutput(uint32_t i) const {
    if (i >= outputs_.size()) throw NodraInvalidArgument("Output index is out of range.");
    return outputs_[i];
}

uint32_t BlobManager::findInputIndex(const std::string& name) const {
    for (size_t i = 0; i < inputs_.size(); ++i) {
        if (inputs_[i] && inputs_[i]->getName() == name) return static_cast<uint32_t>(i);
    }
    throw NodraInvalidArgument("This blob is not Input Layer");
}

void BlobManager::removeInput(const std::string& name) {
    inputs_.erase(std::remove_if(inputs_.begin(), inputs_.end(),
                                 [&name](const std::shared_ptr<Blob>& input) {
                                     return input && input->getName() == name;
                                 }),
                  inputs_.end());
    // Made again from what is left, so isInput() agrees with the list: inputs a, b, a without a
    // leave b alone. The blob itself stays in the own map.
    inputSet_ = blobSet(inputs_);
}

LayerManager::~LayerManager() = default;

std::shared_ptr<LayerBase> LayerManager::findLayerByOutput(const std::string& name) const {
    for (const std::shared_ptr<LayerBase>& layer : layers_) {
        for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
            if (output && output->getName() == name) return layer;
        }
    }
    return nullptr;
}

std::shared_ptr<LayerBase> LayerManager::getLayer(const std::string& name) const {
    return lookup(layersByName_, name);
}

std::shared_ptr<LayerInfo> LayerManager::getLayerInfo(const std::string& name) const {
    return lookup(layerInfos_, name);
}

LayerList LayerManager::layersNotIn(const LayerSet& excluded) const {
    LayerList result;
    for (const std::shared_ptr<LayerBase>& layer : layers_) {
        // Compared by address: another layer object of the same name does not exclude this one.
        if (excluded.count(layer) == 0) result.push_back(layer);
    }
    return result;
}

void LayerManager::rebuildList() {
    noteEdit();
    layers_.clear();
    for (const auto& entry : layersByName_) layers_.push_back(entry.second);
}

void LayerManager::removeLayer(const std::string& name) {
    noteEdit();
    layers_.remove_if(
        [&name](const std::shared_ptr<LayerBase>& layer) { return layer->getName() == name; });
    // Only this layer's own entries go. Edges to it in the LayerInfo of other layers stay, and a
    // consumers entry there keeps the layer alive.
    layersByName_.erase(name);
    layerInfos_.erase(name);
}

}  // namespace nodra::core::graph
