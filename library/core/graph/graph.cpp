/*
 * Builds a graph from its blobs and layers, puts the layers in an order they can run in, and
 * answers queries about blob dependencies and outer-scope shapes. Construction sorts once and
 * throws NodraBroken when the sort meets a cycle. The sort walks backwards, from unread blobs and
 * the graph outputs towards the producers, and places a layer once the consumers it must wait for
 * are placed. Layers are tied to blobs by name, while the producer and consumer edges come from
 * the layer manager's infos.
 */
#include "core/graph/graph.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/blob_optimizer.h"
#include "core/graph/graph_profiler.h"
#include "core/graph/graph_error_context.h"
#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::exceptions::NodraBroken;
using util::exceptions::NodraInternalLogicError;

// The constants helper and the blob optimizer receive pointers to this graph's own blobs_ and
// layers_, so those members must stay in place as long as either helper uses them. The optimizer
// exists only when at least one of the three reuse settings is on; otherwise blobOptimizer_ stays
// empty.
Graph::Graph(const std::shared_ptr<NodraInstance>& instance, graph::BlobMap ownBlobs,
             graph::LayerManager layerManager, BlobList inputs, BlobList outputs,
             graph::BlobMap outerScopeBlobs, std::shared_ptr<GraphParameter> parameter)
    : blobs_(std::move(ownBlobs), std::move(inputs), std::move(outputs),
             std::move(outerScopeBlobs)),
      layers_(std::move(layerManager)),
      instance_(instance),
      parameter_(parameter ? std::move(parameter) : makeGraphParameter()),
      constants_(&layers_, &blobs_, parameter_) {
    if (parameter_->reuseInterstage || parameter_->reuseInPlace || parameter_->inPlaceOrder) {
        blobOptimizer_ =
            std::make_shared<graph::BlobOptimizer>(instance_, parameter_, &blobs_, &layers_);
    }
    sortLayers(layers_, blobs_.getOutputs(), false, parameter_->inPlaceOrder != 0);
}

Graph::~Graph() = default;

// A graph input is not variable here, even though it need not be a constant.
bool Graph::isVariableBlob(const Blob& blob) const {
    const auto& flags = blob.getFlags();
    return !blob.isConstant() && !flags.graphInput && !flags.initializer;
}

// Numbers the blobs from 0 in four groups: plain inputs, outputs, inputs that are initializers,
// then the remaining own blobs. With inputs x and w (w an initializer), output y and an inner blob
// t, the result is x=0, y=1, w=2, t=3. Both tables are cleared first, so indices taken before a
// rebuild may no longer hold.
void Graph::rebuildBlobIndex() {
    indexToName_.clear();
    nameToIndex_.clear();
    auto append = [this](const std::string& name) {
        indexToName_.push_back(name);
        nameToIndex_[name] = static_cast<int32_t>(indexToName_.size() - 1);
    };
    for (const std::shared_ptr<Blob>& input : blobs_.getInputs()) {
        if (input && !input->getFlags().initializer) append(input->getName());
    }
    for (const std::shared_ptr<Blob>& output : blobs_.getOutputs()) {
        if (output) append(output->getName());
    }
    for (const std::shared_ptr<Blob>& input : blobs_.getInputs()) {
        if (input && input->getFlags().initializer) append(input->getName());
    }
    for (const auto& entry : blobs_.ownBlobs()) {
        if (nameToIndex_.count(entry.first) == 0) append(entry.first);
    }
}

// Collects the names that blob depends on, directly or through other layers, by repeating passes
// until one removes no layer. For layers A (x to t) and B (t to y) in that order, asking for y
// takes B in the first pass, which adds t, and A in the second, which adds x. Folded layers are
// not candidates, so the search stops at their outputs. The result leaves out blob itself and has
// no defined order.
std::list<std::shared_ptr<Blob>> Graph::getDependBlobs(const std::shared_ptr<Blob>& blob) {
    std::unordered_set<std::string> names{blob->getName()};
    graph::LayerList candidates = layers_.layersNotIn(constants_.folded());
    bool removed = true;
    while (removed) {
        removed = false;
        for (auto it = candidates.begin(); it != candidates.end();) {
            LayerBase& layer = **it;
            const bool feeds = withLayerContext(layer, [&] {
                for (const std::shared_ptr<Blob>& output : layer.getOutputs()) {
                    if (output && names.count(output->getName()) != 0) return true;
                }
                return false;
            });
            if (feeds) {
                for (const std::shared_ptr<Blob>& input : layer.getInputs()) {
                    if (input) names.insert(input->getName());
                }
                it = candidates.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
    names.erase(blob->getName());

    std::list<std::shared_ptr<Blob>> result;
    for (const std::string& name : names) {
        if (blobs_.hasBlob(name)) {
            result.push_back(blobs_.getBlob(name));
        } else if (blobs_.hasOuterScopeBlob(name)) {
            result.push_back(blobs_.getOuterScopeBlob(name));
        } else {
            throw NodraInternalLogicError("Found unmanaged blob (name=" + name +
                                          ") at Graph::getDependBlobs().");
        }
    }
    return result;
}

// Returns each input that no layer here writes, so graph inputs and initializers read by a layer
// are included, followed per layer by what its nested graphs report. Repeats are kept: a blob read
// by two layers is listed twice.
BlobList Graph::getOuterScopeInputs() {
    // The names some layer writes, gathered once rather than searched per input.
    std::unordered_set<std::string> produced;
    for (const std::shared_ptr<LayerBase>& layer : layers_.layers()) {
        for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
            if (output) produced.insert(output->getName());
        }
    }
    BlobList result;
    for (const std::shared_ptr<LayerBase>& layer : layers_.layers()) {
        for (const std::shared_ptr<Blob>& input : layer->getInputs()) {
            if (input && produced.count(input->getName()) == 0) result.push_back(input);
        }
        for (const std::shared_ptr<Blob>& nested : layer->getOuterScopeInputs()) {
            result.push_back(nested);
        }
    }
    return result;
}

namespace {

using LayerPtr = std::shared_ptr<LayerBase>;

// The walk's queue of layers to examine, with a count of each layer's places in it so
// that asking whether a layer is queued does not scan the queue (a wide graph queues
// many layers at once).
class LayerQueue {
public:
    bool empty() const { return queue_.empty(); }
    size_t size() const { return queue_.size(); }
    bool contains(const LayerPtr& layer) const { return counts_.count(layer.get()) != 0; }
    void pushBack(const LayerPtr& layer) {
        queue_.push_back(layer);
        ++counts_[layer.get()];
    }
    void pushFront(const LayerPtr& layer) {
        queue_.push_front(layer);
        ++counts_[layer.get()];
    }
    // The queue must not be empty. A count that falls to zero is erased, since contains() tests
    // only whether the key is present.
    LayerPtr popBack() {
        LayerPtr layer = std::move(queue_.back());
        queue_.pop_back();
        auto count = counts_.find(layer.get());
        if (--count->second == 0) counts_.erase(count);
        return layer;
    }
    const std::deque<LayerPtr>& items() const { return queue_; }

private:
    std::deque<LayerPtr> queue_;
    std::unordered_map<const LayerBase*, size_t> counts_;
};

// The first layer in list order that writes each blob name (what findLayerByOutput
// answers), made once instead of a search of every layer per name.
std::unordered_map<std::string, LayerPtr> producersByOutput(const graph::LayerList& layers) {
    std::unordered_map<std::string, LayerPtr> producers;
    for (const LayerPtr& layer : layers) {
        for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
            // emplace leaves an existing entry alone, which is what keeps the first writer.
            if (output) producers.emplace(output->getName(), layer);
        }
    }
    return producers;
}

// Layers reachable backwards from the seeds through producer edges: the only ones the
// walk can ever place. A consumer outside this set (one that reaches no sink) is not
// waited for.
std::set<const LayerBase*> reachableFrom(const graph::LayerManager& manager,
                                         const std::deque<LayerPtr>& seeds) {
    std::set<const LayerBase*> reached;
    std::vector<LayerPtr> stack(seeds.begin(), seeds.end());
    while (!stack.empty()) {
        LayerPtr layer = stack.back();
        stack.pop_back();
        // A layer seen before is skipped, so shared producers are expanded once and a cycle cannot
        // loop forever.
        if (!reached.insert(layer.get()).second) continue;
        auto info = manager.layerInfos().find(layer->getName());
        if (info == manager.layerInfos().end()) continue;
        for (const std::weak_ptr<LayerBase>& weak : info->second->producers) {
            if (LayerPtr producer = weak.lock()) stack.push_back(producer);
        }
    }
    return reached;
}

}  // namespace

// Rebuilds the layer list back to front: a layer goes to the front of the result after its
// reachable consumers, so it ends up before them. groupByDevice tries to keep layers with the same
// isDnnEnabled() value adjacent. inPlaceAware tries to run a layer that reuses a blob in place
// after the blob's other readers, but gives way when that would block the walk. Throws NodraBroken
// on a cycle, leaving the old list untouched.
void Graph::sortLayers(graph::LayerManager& layerManager, const BlobList& outputs,
                       bool groupByDevice, bool inPlaceAware) {
    const graph::LayerList& layers = layerManager.layers();

    std::set<std::string> consumed;
    for (const LayerPtr& layer : layers) {
        for (const std::shared_ptr<Blob>& input : layer->getInputs()) {
            if (input) consumed.insert(input->getName());
        }
    }

    // The vector keeps list order for the walk; the set only filters out repeated names.
    std::vector<std::string> sinks;
    std::unordered_set<std::string> listedSinks;
    for (const LayerPtr& layer : layers) {
        for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
            if (!output) continue;
            const std::string& name = output->getName();
            if (consumed.count(name) == 0 && listedSinks.insert(name).second) {
                sinks.push_back(name);
            }
        }
    }

    std::set<std::string> inPlaceNames;
    // When several layers list the same blob in their in-place maps, the last in list order
    // becomes its owner.
    std::unordered_map<std::string, const LayerBase*> inPlaceOwner;
    if (inPlaceAware) {
        for (const LayerPtr& layer : layers) {
            for (const auto& entry : layer->getInplaceBlobMap()) {
                if (!entry.first) continue;
                inPlaceNames.insert(entry.first->getName());
                inPlaceOwner[entry.first->getName()] = layer.get();
            }
        }
    }

    // Taken from the back: pushing back means "examine next", pushing front means
    // "examine after everything already queued".
    LayerQueue queue;
    {
        const std::unordered_map<std::string, LayerPtr> producers = producersByOutput(layers);
        auto producerOf = [&producers](const std::string& name) -> LayerPtr {
            auto found = producers.find(name);
            return found == producers.end() ? nullptr : found->second;
        };
        for (const std::string& sink : sinks) {
            if (LayerPtr producer = producerOf(sink)) queue.pushBack(producer);
        }
        // The graph outputs count as sinks too, examined last: a cycle that no other
        // sink leads to (its every blob read inside it) is then still met, and refused,
        // instead of leaving the outputs without their producers.
        for (const std::shared_ptr<Blob>& output : outputs) {
            if (!output) continue;
            LayerPtr producer = producerOf(output->getName());
            if (producer && !queue.contains(producer)) queue.pushFront(producer);
        }
    }
    const std::set<const LayerBase*> reachable = reachableFrom(layerManager, queue.items());

    // infoOf returns a reference, so the empty fallback has to outlive the call.
    static const graph::LayerInfo kNoEdges;
    auto infoOf = [&layerManager](const LayerPtr& layer) -> const graph::LayerInfo& {
        auto found = layerManager.layerInfos().find(layer->getName());
        return found == layerManager.layerInfos().end() ? kNoEdges : *found->second;
    };
    // Lifts the in-place restriction from the layer's inputs, so their other readers no longer
    // wait.
    auto eraseInPlaceInputs = [&](const LayerPtr& layer) {
        for (const std::shared_ptr<Blob>& input : layer->getInputs()) {
            if (!input) continue;
            inPlaceNames.erase(input->getName());
            inPlaceOwner.erase(input->getName());
        }
    };

    graph::LayerList result;
    std::set<LayerPtr> placed;
    LayerPtr deferred;
    // Producers are pushed to the back, so the last is examined first. If P and Q are ready and
    // feed this layer in that order, Q is placed before P, and the list reads P, Q, layer.
    auto place = [&](const LayerPtr& layer) {
        result.push_front(layer);
        placed.insert(layer);
        deferred.reset();

        std::vector<LayerPtr> producers;
        for (const std::weak_ptr<LayerBase>& weak : infoOf(layer).producers) {
            if (LayerPtr producer = weak.lock()) producers.push_back(producer);
        }
        if (!groupByDevice) {
            for (const LayerPtr& producer : producers) {
                if (!queue.contains(producer)) queue.pushBack(producer);
            }
            return;
        }
        // Producers on the layer's own side are examined next and the others after everything
        // queued, which lengthens runs on one side and reduces switches.
        std::vector<LayerPtr> sameSide;
        std::vector<LayerPtr> otherSide;
        const bool onDnn = layer->isDnnEnabled();
        for (const LayerPtr& producer : producers) {
            (producer->isDnnEnabled() == onDnn ? sameSide : otherSide).push_back(producer);
        }
        for (const LayerPtr& producer : sameSide) {
            if (!queue.contains(producer)) queue.pushBack(producer);
        }
        for (const LayerPtr& producer : otherSide) {
            if (!queue.contains(producer)) queue.pushFront(producer);
        }
    };

    // Consecutive examinations that placed nothing; once it covers the whole queue,
    // no layer can become ready by waiting longer.
    size_t stalled = 0;
    // Sends a layer to the far end of the queue. With three layers queued, the third failure in a
    // row brings stalled to 3, the queue's size, so each has been tried since the last placement.
    // A deferred layer is then forced through; without one, only a cycle can explain the block.
    auto requeue = [&](const LayerPtr& layer) {
        queue.pushFront(layer);
        ++stalled;
        if (stalled < queue.size()) return;
        if (deferred && placed.count(deferred) == 0) {
            // The copy is needed because place() resets deferred while still using its argument.
            // The layer's entry remains in the queue and is skipped later as already placed.
            LayerPtr waiting = deferred;
            eraseInPlaceInputs(waiting);
            place(waiting);
            stalled = 0;
            return;
        }
        throw NodraBroken(util::concatMessage("graph contains a cycle through layer '",
                                              layer->getName(), "'."));
    };

    while (!queue.empty()) {
        LayerPtr layer = queue.popBack();
        // A layer can be queued twice, for example when it writes two unread blobs.
        if (placed.count(layer) != 0) continue;

        bool waiting = false;
        for (const LayerPtr& consumer : infoOf(layer).consumers) {
            if (consumer && placed.count(consumer) == 0 && reachable.count(consumer.get()) != 0) {
                waiting = true;
                break;
            }
        }
        if (waiting) {
            requeue(layer);
            continue;
        }

        if (inPlaceAware) {
            // place() clears deferred, so meeting the same layer again means nothing was placed
            // since it was put off, and its in-place wait is given up.
            if (layer == deferred) {
                eraseInPlaceInputs(layer);
            } else {
                bool any = false;
                bool foreign = false;
                for (const std::shared_ptr<Blob>& input : layer->getInputs()) {
                    if (!input || inPlaceNames.count(input->getName()) == 0) continue;
                    any = true;
                    auto owner = inPlaceOwner.find(input->getName());
                    if (owner == inPlaceOwner.end() || owner->second != layer.get()) foreign = true;
                }
                // Another layer owns one of these blobs. Being placed earlier in this backward
                // walk means running later, so this reader waits until the owner is placed. Only
                // the first such layer is remembered as deferred; its consumers are already
                // placed, so forcing it cannot break the data order.
                if (any && foreign) {
                    if (!deferred) deferred = layer;
                    requeue(layer);
                    continue;
                }
                if (any) eraseInPlaceInputs(layer);
            }
        }

        place(layer);
        stalled = 0;
    }

    // Replaced only now, because layers refers to this same list and is read above.
    layerManager.layers() = std::move(result);
}

// Compares the outer-scope blobs with the recorded shapes. Equal sizes plus every recorded name
// found means the two name sets match, so an added or removed blob also counts as a change.
bool Graph::outerScopeShapesChanged() const {
    const graph::BlobMap& outer = blobs_.outerScopeBlobs();
    if (outer.size() != outerScopeShapes_.size()) return true;
    for (const auto& record : outerScopeShapes_) {
        auto found = outer.find(record.first);
        if (found == outer.end()) return true;
        const Blob& blob = *found->second;
        const std::vector<Shape>& shapes = record.second;
        if (blob.isSequence()) {
            // An unsettled sequence matches only an empty record; a settled one is compared
            // element by element, so a different length is a change too.
            if (blob.isUnsettled()) {
                if (!shapes.empty()) return true;
                continue;
            }
            const std::vector<Shape>& current = blob.getSequenceShapes();
            if (current.size() != shapes.size()) return true;
            for (size_t i = 0; i < current.size(); ++i) {
                if (current[i] != shapes[i]) return true;
            }
        } else {
            // A tensor is recorded as a single shape: a record of [2,3] against a current [2,4]
            // reports a change.
            if (shapes.empty() || blob.getShape() != shapes.front()) return true;
        }
    }
    return false;
}

}  // namespace nodra::core
