// Shape propagation, constant folding and execution of a Graph.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_set>

#include "core/graph/blob.h"
#include "core/graph/blob_optimizer.h"
#include "core/graph/graph.h"
#include "core/graph/graph_error_context.h"
#include "core/graph/graph_profiler.h"
#include "runtime/nodra_instance.h"
#include "util/aligned_buffer.h"
#include "util/exceptions.h"
#include "util/global_logger.h"
#include "util/run_arena.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidState;
using util::exceptions::NodraUnsettledShape;

namespace {

bool contains(const BlobList& blobs, const Blob* blob) {
    return std::any_of(blobs.begin(), blobs.end(),
                       [blob](const std::shared_ptr<Blob>& b) { return b.get() == blob; });
}

// The record kept of an outer-scope blob: its element shapes, or its one shape.
std::vector<Shape> recordedShapes(const Blob& blob) {
    if (blob.isSequence()) {
        if (blob.isUnsettled()) return {};
        return blob.getSequenceShapes();
    }
    return {blob.getShape()};
}

}  // namespace

// ---------------------------------------------------------------------------
// ConstantComputer

struct Graph::ConstantComputer::Pass {
    std::unordered_set<std::string> candidateNames;
    std::set<std::shared_ptr<Blob>> changedOutputs;
    std::set<const Blob*> permanentOutputs;
};

Graph::ConstantComputer::ConstantComputer(graph::LayerManager* layers, graph::BlobManager* blobs,
                                          std::shared_ptr<GraphParameter> parameter)
    : layers_(layers), blobs_(blobs), parameter_(std::move(parameter)) {}

bool Graph::ConstantComputer::compute() {
    if (!dirty_) return false;
    for (const std::shared_ptr<LayerBase>& layer : folded_) layer->setComputedWhileBuilding(false);
    folded_.clear();

    graph::LayerList candidates = layers_->layersNotIn(permanent_);
    Pass pass;
    for (const std::shared_ptr<LayerBase>& layer : candidates) {
        pass.candidateNames.insert(layer->getName());
    }
    for (const std::shared_ptr<LayerBase>& layer : permanent_) {
        for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
            if (output) pass.permanentOutputs.insert(output.get());
        }
    }

    for (auto it = candidates.begin(); it != candidates.end();) {
        const std::shared_ptr<LayerBase>& layer = *it;
        if (withLayerContext(*layer, [&] { return foldLayer(layer, pass); })) {
            it = candidates.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::shared_ptr<LayerBase>& layer : candidates) layer->enableDnn();
    for (const std::shared_ptr<LayerBase>& layer : permanent_) {
        layer->setComputedWhileBuilding(true);
        folded_.insert(layer);
    }

    for (const std::shared_ptr<LayerBase>& layer : layers_->layers()) {
        for (const std::shared_ptr<Blob>& input : layer->getInputs()) {
            if (input && pass.changedOutputs.count(input) != 0) {
                layer->clearCache();
                break;
            }
        }
    }
    dirty_ = 0;
    return true;
}

namespace {

// A layer folded in an earlier pass whose inputs have not changed since: it still
// holds its constant results (every change upstream resets them and clears their
// constant flag), so computing it again would give the same values.
bool stillFolded(LayerBase& layer) {
    if (layer.hasSubgraphs() || layer.usesInputShapeOnly()) return false;
    if (layer.getOutputs().empty()) return false;
    for (const std::shared_ptr<Blob>& input : layer.getInputs()) {
        if (input && !input->isConstant()) return false;
    }
    for (const std::shared_ptr<Blob>& output : layer.getOutputs()) {
        if (!output || !output->isConstant() || !output->isComputedConstant() ||
            !output->hasStaticData() || output->isRemoved()) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool Graph::ConstantComputer::foldLayer(const std::shared_ptr<LayerBase>& layer, Pass& pass) {
    const bool unchanged = stillFolded(*layer);
    if (!unchanged) {
        if (!layer->reshape()) return false;
        if (!layer->checkInputsReady()) return false;
        for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
            if (!output) continue;
            output->reset();
            output->clearComputed();
        }
        if (!layer->isConstantFoldable()) return false;
    }

    folded_.insert(layer);
    layer->setComputedWhileBuilding(true);
    layer->setExecuted(true);
    if (!unchanged) {
        for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
            if (output) pass.changedOutputs.insert(output);
        }
    }

    if (!layer->usesInputShapeOnly() && parameter_->releaseConstantInputs) {
        bool permanent = true;
        for (const std::shared_ptr<Blob>& input : layer->getInputs()) {
            if (!input) continue;
            const auto& flags = input->getFlags();
            const bool fromPermanent = pass.permanentOutputs.count(input.get()) != 0;
            const bool modelConstant =
                flags.initializer && (parameter_->releaseInitializerInputs || !flags.graphInput);
            if (!fromPermanent && !modelConstant) {
                permanent = false;
                break;
            }
        }
        for (const std::shared_ptr<Blob>& input : layer->getInputs()) {
            if (!input || !mayRelease(layer, input, permanent, pass)) continue;
            input->reset();
            input->setConstant(true);
            const auto& flags = input->getFlags();
            if (parameter_->releaseInitializerInputs && flags.initializer && flags.graphInput) {
                blobs_->removeInput(input->getName());
            }
        }
        if (permanent) {
            permanent_.insert(layer);
            for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
                if (output) pass.permanentOutputs.insert(output.get());
            }
        }
    }
    pass.candidateNames.erase(layer->getName());
    return true;
}

bool Graph::ConstantComputer::mayRelease(const std::shared_ptr<LayerBase>& layer,
                                         const std::shared_ptr<Blob>& x, bool permanent,
                                         const Pass& pass) const {
    const auto& flags = x->getFlags();
    const auto& outer = blobs_->outerScopeBlobs();
    auto outerEntry = outer.find(x->getName());
    if (outerEntry != outer.end() && outerEntry->second == x) return false;
    if (flags.graphInput && !(parameter_->releaseInitializerInputs && flags.initializer)) {
        return false;
    }
    if (!permanent && flags.initializer) return false;
    if (!x->getReferrerBlobNames().empty()) return false;
    if (contains(blobs_->getOutputs(), x.get())) return false;
    if (!permanent && pass.permanentOutputs.count(x.get()) != 0) return false;
    if (flags.initializer || permanent) {
        for (const std::shared_ptr<LayerBase>& other : folded_) {
            if (other == layer || permanent_.count(other) != 0) continue;
            if (contains(other->getInputs(), x.get())) return false;
        }
    }
    for (const std::string& consumer : flags.readers) {
        if (consumer != layer->getName() && pass.candidateNames.count(consumer) != 0) {
            return false;
        }
    }
    return true;
}

void Graph::ConstantComputer::unfold(const std::shared_ptr<LayerBase>& layer) {
    folded_.erase(layer);
    layer->setComputedWhileBuilding(false);
}

void Graph::ConstantComputer::invalidateBlob(const std::shared_ptr<Blob>& blob) {
    if (!blob || !blob->isConstant()) return;
    dirty_ = 1;
    blob->setConstant(false);

    std::deque<std::shared_ptr<Blob>> queue{blob};
    std::set<const Blob*> visited;
    while (!queue.empty()) {
        std::shared_ptr<Blob> current = queue.front();
        queue.pop_front();
        if (!visited.insert(current.get()).second) continue;
        current->clearComputed();
        current->reset();
        const std::set<std::string> consumers = current->getFlags().readers;
        for (const std::string& name : consumers) {
            if (!layers_->hasLayer(name)) continue;
            std::shared_ptr<LayerBase> layer = layers_->getLayer(name);
            if (folded_.count(layer) == 0 || permanent_.count(layer) != 0) continue;
            layer->clearCache();
            folded_.erase(layer);
            layer->setComputedWhileBuilding(false);
            for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
                if (output) queue.push_back(output);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// GraphInferHelper: the state of one run.

class Graph::GraphInferHelper {
public:
    explicit GraphInferHelper(Graph& graph)
        : instance(graph.instance_.lock()),
          module(blob::lockAcceleratorModule(graph.instance_)),
          layers(&graph.layers_),
          blobs(&graph.blobs_),
          constants(&graph.constants_),
          parameter(graph.parameter_) {}
    virtual ~GraphInferHelper() = default;

    // Graph inputs left untouched since the last run become constants.
    void freezeComputedBlobs() {
        for (const std::shared_ptr<Blob>& input : blobs->getInputs()) {
            if (!input || !input->isComputedConstant() || input->isConstant()) continue;
            input->setConstant(true);
            constants->markDirty();
            std::deque<std::shared_ptr<Blob>> queue{input};
            std::set<const Blob*> visited;
            while (!queue.empty()) {
                std::shared_ptr<Blob> current = queue.front();
                queue.pop_front();
                if (!visited.insert(current.get()).second) continue;
                const std::set<std::string> consumers = current->getFlags().readers;
                for (const std::string& name : consumers) {
                    if (!layers->hasLayer(name)) continue;
                    std::shared_ptr<LayerBase> layer = layers->getLayer(name);
                    layer->clearCache();
                    for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
                        if (output) queue.push_back(output);
                    }
                }
            }
        }
    }

    // A subgraph's folded layers that read a variable input or outer-scope blob are
    // computed again. A shape-only layer (Shape, Size) reads no values: of an
    // outer-scope blob it stays folded, since reshapeAll, which comes first in every
    // prediction, unfolds it when an outer-scope shape differs from the one it was
    // folded for. Unfolding it anyway would fold the shape chain again on every run and
    // clear its readers' caches (an LSTM branch builds h0/c0 from Shape of its input).
    void unfoldInputReaders() {
        std::vector<std::shared_ptr<LayerBase>> collected;
        const auto& outer = blobs->outerScopeBlobs();
        for (const std::shared_ptr<LayerBase>& layer : constants->folded()) {
            const bool shapeOnly = layer->usesInputShapeOnly();
            bool reads = false;
            for (const std::shared_ptr<Blob>& input : layer->getInputs()) {
                if (!input || input->isConstant()) continue;
                auto entry = outer.find(input->getName());
                const bool outerBlob = entry != outer.end() && entry->second == input;
                if (contains(blobs->getInputs(), input.get()) || (outerBlob && !shapeOnly)) {
                    reads = true;
                    break;
                }
            }
            if (reads &&
                std::find(collected.begin(), collected.end(), layer) == collected.end()) {
                collected.push_back(layer);
            }
        }
        for (const std::shared_ptr<LayerBase>& layer : collected) {
            if (!constants->isFolded(layer) || constants->isPermanentlyFolded(layer)) continue;
            layer->clearCache();
            constants->unfold(layer);
            for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
                constants->invalidateBlob(output);
            }
        }
    }

    void checkInputs(bool interop, uint32_t inputIndex) {
        const BlobList& inputs = blobs->getInputs();
        for (size_t i = 0; i < inputs.size(); ++i) {
            const std::shared_ptr<Blob>& input = inputs[i];
            if (!input) continue;
            if (input->isSequence()) {
                for (const std::shared_ptr<Blob>& element : input->getSequenceBlobs()) {
                    if (!element->isAllocated() && !element->getShape().isEmpty()) {
                        throw NodraInvalidState("Input is not set.");
                    }
                }
            } else if (!input->isAllocated() && !input->getShape().isEmpty() &&
                       !(interop && i == inputIndex)) {
                throw NodraInvalidState("Input is not set.");
            }
            input->finishUpdate();
        }
    }

    void checkOutputs() {
        std::shared_ptr<Blob> output = blobs->getOutput(0);
        if (!output || !output->isComputedConstant()) {
            throw NodraInvalidState("Unexpected output blob.");
        }
        if (output->isSequence()) {
            if (output->isUnsettled()) throw NodraUnsettledShape("Unsettled output shape.");
            for (const Shape& shape : output->getSequenceShapes()) {
                if (shape.isUnsettled()) throw NodraUnsettledShape("Unsettled output shape.");
            }
        } else if (output->isUnsettled()) {
            throw NodraUnsettledShape("Unsettled output shape.");
        }
    }

    std::shared_ptr<NodraInstance> instance;
    std::shared_ptr<dnn::DnnAcceleratorModule> module;
    graph::LayerManager* layers;
    graph::BlobManager* blobs;
    ConstantComputer* constants;
    std::shared_ptr<GraphParameter> parameter;
};

// ---------------------------------------------------------------------------
// Graph

void Graph::predict() {
    reshapeAll(false);
    if (heapTrimmed_ || !blobOptimizer_) {
        run(nullptr, 0);
    } else {
        // The first run's freed blob pages are not kept for the weights packed
        // meanwhile to come on top (efficientnet_b0's peak; bench/notes/models.md).
        util::ColdRunScope cold;
        run(nullptr, 0);
    }
    moveHalfRangeOverflowsToCpu();
    // The first run packs the weights between blob buffers that the optimizer frees
    // again after their last reader: the holes are given back once, or later runs,
    // allocating in another order, keep them resident (densenet121's peak under
    // nodra_run --memory; bench/notes/memory.md). Later runs reuse the blocks as they are.
    if (!heapTrimmed_ && blobOptimizer_) {
        heapTrimmed_ = true;
        util::releaseFreeHeapPages();
    }
}

void Graph::predictWithGraphicsInterop(const dnn::GraphicsInteropDescriptor* target,
                                       uint32_t inputIndex) {
    if (!blob::lockAcceleratorModule(instance_)) {
        throw NodraInvalidState("Graphics interop needs an accelerator module.");
    }
    reshapeAll(false);
    run(target, inputIndex);
}

void Graph::reshapeAll(bool force) {
    if (!reshapeNeeded_ && outerScopeShapesChanged()) reshapeNeeded_ = 1;
    if (reshapeNeeded_) {
        // Shape-only layers computed for the old shapes are computed again.
        unfoldShapeOnlyLayers();
        for (const std::shared_ptr<LayerBase>& layer : layers_.layers()) {
            if (!constants_.isFolded(layer)) layer->clearCache();
        }
    } else if (!force) {
        return;
    }

    for (const auto& entry : blobs_.ownBlobs()) {
        if (isVariableBlob(*entry.second)) entry.second->unsettleShape();
    }

    graph::LayerList pending;
    for (const std::shared_ptr<LayerBase>& layer : layers_.layers()) {
        if (constants_.isPermanentlyFolded(layer)) continue;
        if (!reshapeNeeded_ && constants_.isFolded(layer)) continue;
        pending.push_back(layer);
    }
    for (const std::shared_ptr<LayerBase>& layer : layers_.layers()) layer->enableDnn();

    bool progress = true;
    while (progress && !pending.empty()) {
        progress = false;
        for (auto it = pending.begin(); it != pending.end();) {
            LayerBase& layer = **it;
            const bool reshaped = withLayerContext(layer, [&] {
                if (layer.reshape()) {
                    if (reshapeNeeded_ && layer.usesInputShapeOnly()) constants_.markDirty();
                    return true;
                }
                for (const std::shared_ptr<Blob>& output : layer.getOutputs()) {
                    if (output && output->isConstant() &&
                        (output->isUnsettled() || !output->hasStaticData())) {
                        constants_.markDirty();
                    }
                }
                return false;
            });
            if (reshaped) {
                it = pending.erase(it);
                progress = true;
            } else {
                ++it;
            }
        }
    }
    reshapeNeeded_ = 0;
    for (const std::shared_ptr<LayerBase>& layer : pending) layer->reshape();
    pending.clear();

    outerScopeShapes_.clear();
    for (const auto& entry : blobs_.outerScopeBlobs()) {
        outerScopeShapes_[entry.first] = recordedShapes(*entry.second);
    }
    computeConstants();
}

void Graph::computeConstants() {
    // A folding pass changes which layers run: the buffer plan no longer holds.
    if (constants_.compute() && blobOptimizer_) blobOptimizer_->resetPlan();
}

void Graph::unfoldShapeOnlyLayers() {
    const graph::LayerSet folded = constants_.folded();
    for (const std::shared_ptr<LayerBase>& layer : folded) {
        if (!layer->usesInputShapeOnly()) continue;
        for (const std::shared_ptr<Blob>& output : layer->getOutputs()) {
            constants_.invalidateBlob(output);
        }
        constants_.unfold(layer);
    }
}

void Graph::reshapeOuterScope() {
    // Readers of a Shape folded for the old shapes would be reshaped against its old
    // values (a Concat or an Add refusing the new shape beside them).
    if (outerScopeShapesChanged()) {
        reshapeNeeded_ = 1;
        unfoldShapeOnlyLayers();
    }
    for (const std::shared_ptr<LayerBase>& layer : layers_.layers()) {
        if (constants_.isFolded(layer) || constants_.isPermanentlyFolded(layer)) continue;
        layer->reshape();
    }
}

void Graph::clearNonConstantBlobs() {
    for (Blob* blob : blobs_.ownBlobList()) {
        if (isVariableBlob(*blob)) blob->clearComputed();
    }
}

void Graph::detachSequenceOutputs() {
    std::set<std::string> cpuBuffers;
    std::set<std::string> dnnBuffers;
    for (const std::shared_ptr<Blob>& output : blobs_.getOutputs()) {
        if (!output || !output->isSequence()) continue;
        for (const std::shared_ptr<Blob>& element : output->getSequenceBlobs()) {
            if (const blob::Buffer* buffer = element->getCpuView().getBuffer()) {
                cpuBuffers.insert(buffer->id());
            }
            if (const blob::Buffer* buffer = element->getDnnView().getBuffer()) {
                dnnBuffers.insert(buffer->id());
            }
        }
    }
    if (cpuBuffers.empty() && dnnBuffers.empty()) return;
    for (const auto& entry : blobs_.ownBlobs()) {
        Blob& blob = *entry.second;
        const blob::Buffer* cpu = blob.getCpuView().getBuffer();
        const blob::Buffer* dnn = blob.getDnnView().getBuffer();
        if (cpu && cpuBuffers.count(cpu->id()) != 0) {
            blob.reset();
        } else if (dnn && dnnBuffers.count(dnn->id()) != 0) {
            blob.reset();
        }
    }
}

void Graph::executeLayer(const std::shared_ptr<LayerBase>& layer) {
    withLayerContext(*layer, [&] {
        if (blobOptimizer_) blobOptimizer_->beforeLayer(layer);
        const bool ran = profiler_ ? profiler_->measure(*layer) : layer->run();
        if (!ran) throw NodraInvalidState("Execute layer failed. layer:" + layer->getName());
        layer->setExecuted(true);
        noteHalfRangeOverflow(layer);
        if (blobOptimizer_) blobOptimizer_->afterLayer(layer);
    });
}

void Graph::run(const dnn::GraphicsInteropDescriptor* interopTarget, uint32_t inputIndex) {
    (void)util::getGlobalLogger();
    const bool subgraph = parameter_->subgraph != 0;

    // The profiled run includes the bookkeeping before the first layer.
    if (profiler_) profiler_->beginRun();
    GraphInferHelper helper(*this);
    if (!subgraph && helper.instance) helper.instance->getMemoryManager()->beginRun();
    if (subgraph) helper.unfoldInputReaders();
    if (runCount_ == 1 && helper.module) {
        // Layers that fell back to the CPU in the first run are grouped by device.
        sortLayers(layers_, blobs_.getOutputs(), true, parameter_->inPlaceOrder != 0);
    }
    helper.freezeComputedBlobs();
    clearNonConstantBlobs();
    computeConstants();

    if (helper.module && !subgraph) helper.module->beginCompute();
    if (interopTarget) {
        if (!helper.module) {
            throw NodraInvalidState("Graphics interop needs an accelerator module.");
        }
        std::shared_ptr<Blob> input = blobs_.getInput(inputIndex);
        if (input->isSequence()) throw NodraInternalLogicError("Specified blob is sequence.");
        helper.module->loadMemoryFromImage(input->getDnnMemoryForWrite(), interopTarget);
    }
    helper.checkInputs(interopTarget != nullptr, inputIndex);

    // The layers not folded, in list order; the vector keeps its storage, so a run
    // allocates nothing for it.
    runOrder_.clear();
    const graph::LayerSet& folded = constants_.folded();
    for (const std::shared_ptr<LayerBase>& layer : layers_.layers()) {
        if (folded.count(layer) == 0) runOrder_.push_back(layer);
    }
    // The second run is the one the blob optimizer watches: the first may still
    // have changed the layer order and the device of layers.
    if (runCount_ == 1 && blobOptimizer_) blobOptimizer_->resetPlan();
    if (blobOptimizer_) blobOptimizer_->prepareRun();
    for (const std::shared_ptr<LayerBase>& layer : runOrder_) layer->setExecuted(false);
    // While the workers finish a layer's last tasks, the calling thread brings back
    // into its caches what it reads next: the layer's blobs for its end, then the
    // next layer's for its start (the kernels' data has pushed them out meanwhile).
    struct Warming {
        const std::vector<std::shared_ptr<LayerBase>>* order;
        size_t current;
        static bool step(const void* context, uint32_t step) noexcept {
            const auto& self = *static_cast<const Warming*>(context);
            const size_t index = self.current + step;
            if (step > 1 || index >= self.order->size()) return false;
            (*self.order)[index]->warmCaches();
            return true;
        }
    } warming{&runOrder_, 0};
    // While a layer runs, the pool's threads that end their tasks early request
    // their shares of the bytes the next layer reads first (its packed weights),
    // which would otherwise come from memory while all its threads wait at its start.
    const std::shared_ptr<util::ThreadPool> pool =
        helper.instance ? helper.instance->getThreadPool().lock() : nullptr;
    {
        const util::ScopedWaitWork waitWork(&Warming::step, &warming);
        for (; warming.current < runOrder_.size(); ++warming.current) {
            if (pool) {
                const size_t next = warming.current + 1;
                pool->requestWhenIdle(next < runOrder_.size() ? runOrder_[next]->nextRunReads()
                                                              : util::ByteRange{});
            }
            executeLayer(runOrder_[warming.current]);
        }
    }
    if (pool) pool->requestWhenIdle({});
    runOrder_.clear();

    if (helper.module && !subgraph) helper.module->endCompute();
    if (profiler_) profiler_->endRun();
    helper.checkOutputs();
    ++runCount_;
    if (!subgraph && helper.instance) helper.instance->getMemoryManager()->endRun();
}

}  // namespace nodra::core
