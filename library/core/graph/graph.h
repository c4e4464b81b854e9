// The runnable network: blobs and layers, the layer order, shape propagation,
// constant folding, execution, and the blob access the C interface and the
// subgraph layers use.
//
// Folding goes beyond model constants: a graph input not set again since the
// previous run is treated as a constant, so every layer that depends only on
// unchanged inputs is computed once and skipped by later runs until one of those
// inputs is set again. Layers that depend only on model constants are folded
// permanently and never computed again.
//
// A Graph holds no lock and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/graph/graph_managers.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer_base.h"
#include "util/shape.h"

namespace nodra {
class NodraInstance;
}

namespace nodra::core {
class ConstTensor;
}

namespace nodra::core {

namespace graph {
class BlobOptimizer;
}

class Graph {
public:
    class Profiler;

    // Folding state: the folded layers (computed in the current state and skipped by
    // runs) and the permanently folded ones (depending only on model constants).
    class ConstantComputer {
    public:
        ConstantComputer(graph::LayerManager* layers, graph::BlobManager* blobs,
                         std::shared_ptr<GraphParameter> parameter);

        // A folding pass when something changed since the last one; answers whether
        // a pass ran.
        bool compute();
        // A constant blob becomes variable and every layer folded downstream of it
        // (not permanently) is unfolded.
        void invalidateBlob(const std::shared_ptr<Blob>& blob);

        bool isFolded(const std::shared_ptr<LayerBase>& layer) const {
            return folded_.count(layer) != 0;
        }
        bool isPermanentlyFolded(const std::shared_ptr<LayerBase>& layer) const {
            return permanent_.count(layer) != 0;
        }
        const graph::LayerSet& folded() const { return folded_; }
        const graph::LayerSet& permanentlyFolded() const { return permanent_; }
        // Takes a layer out of the folded set (not out of the permanent one).
        void unfold(const std::shared_ptr<LayerBase>& layer);
        bool isDirty() const { return dirty_ != 0; }
        void markDirty() { dirty_ = 1; }

    private:
        struct Pass;
        bool foldLayer(const std::shared_ptr<LayerBase>& layer, Pass& pass);
        bool mayRelease(const std::shared_ptr<LayerBase>& layer, const std::shared_ptr<Blob>& x,
                        bool permanent, const Pass& pass) const;

        graph::LayerSet folded_;
        graph::LayerSet permanent_;
        uint8_t dirty_ = 1;
        graph::LayerManager* layers_;
        graph::BlobManager* blobs_;
        std::shared_ptr<GraphParameter> parameter_;
    };

    Graph(const std::shared_ptr<NodraInstance>& instance, graph::BlobMap ownBlobs,
          graph::LayerManager layerManager, BlobList inputs, BlobList outputs,
          graph::BlobMap outerScopeBlobs, std::shared_ptr<GraphParameter> parameter);
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    virtual ~Graph();

    // ---- structure ----
    // Blob index table: inputs without initializer, outputs, inputs with
    // initializer, then every other own blob.
    void rebuildBlobIndex();
    // Blobs whose values `blob` depends on through layers that are not folded.
    std::list<std::shared_ptr<Blob>> getDependBlobs(const std::shared_ptr<Blob>& blob);
    // What this graph reads from enclosing graphs, in layer order, with duplicates.
    BlobList getOuterScopeInputs();
    // Orders the manager's list so that producers run before consumers (a backward
    // walk from the sink blobs and the graph outputs). With groupByDevice, consecutive
    // layers tend to stay on one device; with inPlaceAware, a layer that takes over an
    // input's buffer runs after the other readers of that input. A graph with a cycle
    // raises NodraBroken "graph contains a cycle through layer '<name>'.".
    static void sortLayers(graph::LayerManager& layerManager, const BlobList& outputs,
                           bool groupByDevice, bool inPlaceAware);
    bool outerScopeShapesChanged() const;

    // ---- execution ----
    void predict();
    // As predict, the accelerator loading input `inputIndex` from the host's graphics
    // object first. Without an accelerator module: NodraInvalidState.
    void predictWithGraphicsInterop(const dnn::GraphicsInteropDescriptor* target,
                                    uint32_t inputIndex);
    // Shape propagation when an input shape or an outer-scope shape changed (always
    // with force), followed by a folding pass.
    void reshapeAll(bool force);
    void computeConstants();
    // Reshapes the layers not folded for the current outer-scope shapes (a branch or
    // body the enclosing layer checks without running it). When those shapes differ
    // from the last reshapeAll's, the shape-only layers folded for the old ones are
    // unfolded first and the next prediction reshapes the whole graph.
    void reshapeOuterScope();
    void clearNonConstantBlobs();
    void detachSequenceOutputs();
    // One layer, between the blob optimizer's hooks and timed by the profiler when
    // profiling is on.
    void executeLayer(const std::shared_ptr<LayerBase>& layer);

    // ---- summary and profiling (graph_summary.cpp, graph_profiler.h) ----
    // On: a new, empty profiler replaces any existing one; off: the profiler and its
    // statistics are dropped. `clock` (ticks of 100 ns, monotonic) replaces the
    // steady clock, for tests.
    void setProfileMode(bool on, std::function<int64_t()> clock = nullptr);
    const std::shared_ptr<Profiler>& getProfiler() const { return profiler_; }
    // The summary text: layers, layer logs, blobs, the memory table when memory
    // printing is on, and the profile when profiling is on. Brings the shapes up to
    // date first (reshapeAll(false)).
    std::string printSummary();

    // ---- access for the C interface and the subgraph layers ----
    size_t blobCount() const { return blobs_.blobCount(); }
    size_t inputCount() const { return blobs_.getInputs().size(); }
    size_t outputCount() const { return blobs_.getOutputs().size(); }
    size_t blobIndexSize() const { return indexToName_.size(); }
    std::shared_ptr<Blob> getBlob(uint32_t i) const;
    // Blob i keeps its data after its last reader from the next run on.
    void keepAfterRun(uint32_t i);
    std::string getBlobName(uint32_t i) const;
    int32_t findBlobIndex(const std::string& name) const;
    int32_t inputIndexToBlobIndex(uint32_t i) const;
    int32_t outputIndexToBlobIndex(uint32_t i) const;
    uint32_t findInputIndexOfBlob(uint32_t i) const;
    bool isGraphInputBlob(uint32_t i) const;
    bool isGraphOutputBlob(uint32_t i) const;
    // The graph's own shapes, valid until its shapes change (the next reshape or
    // input shape set): a caller copies them only where it keeps them.
    const Shape& getBlobShape(uint32_t i);
    const Shape& getInputShape(uint32_t i) const;
    std::vector<Shape> getInputSequenceShapes(uint32_t i) const;
    Shape getOutputShape(uint32_t i);
    std::vector<Shape> getOutputSequenceShapes(uint32_t i);
    int32_t getOutputDatatype(uint32_t i) const;
    bool isInputSequence(uint32_t i) const;
    bool isOutputSequence(uint32_t i) const;
    bool isOutputUnsettled(uint32_t i) const;

    void getBlobData(void* destination, uint64_t size, uint32_t i) const;
    void* refInputBuffer(uint32_t i, uint64_t* size);
    const void* refOutputBuffer(uint32_t i, uint64_t* size) const;
    void setInputBlobData(uint32_t i, const void* source, uint64_t length);

    void setInputShape(uint32_t i, const Shape& shape);
    void setInputSequenceShapes(uint32_t i, const std::vector<Shape>& shapes);
    void setInputTensor(uint32_t i, const core::ConstTensor& tensor);
    void copyBlobData(uint32_t i, const std::shared_ptr<Blob>& source);
    void setInputSequence(uint32_t i, const std::shared_ptr<Blob>& source);
    void setForceCpuByPrefix(const std::string& prefix);

    // ---- inspection ----
    graph::BlobManager& getBlobManager() { return blobs_; }
    const graph::BlobManager& getBlobManager() const { return blobs_; }
    graph::LayerManager& getLayerManager() { return layers_; }
    const graph::LayerManager& getLayerManager() const { return layers_; }
    ConstantComputer& getConstantComputer() { return constants_; }
    // Null unless the memory mode asked for blob reuse when the graph was made.
    const std::shared_ptr<graph::BlobOptimizer>& getBlobOptimizer() const {
        return blobOptimizer_;
    }
    const std::shared_ptr<GraphParameter>& getParameter() const { return parameter_; }
    std::weak_ptr<NodraInstance> getInstance() const { return instance_; }
    uint32_t getRunCount() const { return runCount_; }
    // The model the graph was built from, for passes that depend on it: kind 1 for
    // ONNX, 0 for Caffe, -1 when not known (a graph not made by the builder), and the
    // ONNX opset (0 when not known).
    int32_t getModelKind() const { return modelKind_; }
    int32_t getOpsetVersion() const { return opsetVersion_; }
    void setModelInfo(int32_t kind, int32_t opset) {
        modelKind_ = kind;
        opsetVersion_ = opset;
    }
    bool isReshapeNeeded() const { return reshapeNeeded_ != 0; }

private:
    class GraphInferHelper;

    void run(const dnn::GraphicsInteropDescriptor* interopTarget, uint32_t inputIndex);
    // The FP16 record's half-range rule (graph_half_range.cpp): after a run whose float
    // outputs hold a non-finite value, runs again with each device layer's outputs
    // checked and moves the first that overflows to the CPU, until none does.
    void moveHalfRangeOverflowsToCpu();
    // In such a checking run, keeps the first layer checked (on the device, or the one
    // on trial on the CPU) whose float outputs hold a non-finite value.
    void noteHalfRangeOverflow(const std::shared_ptr<LayerBase>& layer);
    // Every own blob that is neither constant, nor a graph input, nor has an
    // initializer.
    bool isVariableBlob(const Blob& blob) const;
    // Unfolds the folded shape-only layers (Shape, Size) and invalidates their outputs.
    void unfoldShapeOnlyLayers();

    graph::BlobManager blobs_;
    graph::LayerManager layers_;
    std::vector<std::string> indexToName_;
    std::unordered_map<std::string, int32_t> nameToIndex_;
    std::weak_ptr<NodraInstance> instance_;
    std::shared_ptr<GraphParameter> parameter_;
    std::unordered_map<std::string, std::vector<Shape>> outerScopeShapes_;
    uint8_t reshapeNeeded_ = 0;
    uint32_t runCount_ = 0;
    int32_t modelKind_ = -1;
    int32_t opsetVersion_ = 0;
    std::shared_ptr<graph::BlobOptimizer> blobOptimizer_;
    ConstantComputer constants_;
    std::shared_ptr<Profiler> profiler_;
    // The layers one run executes, in order, each with its record: filled at the
    // start of every run, its storage kept from run to run.
    std::vector<std::shared_ptr<LayerBase>> runOrder_;
    // The half-range rule's state: a checking run is on; the first layer it found; the
    // layer moved to the CPU last, on trial until a run shows its outputs finite there;
    // the layers whose non-finite values are their own (non-finite on the CPU too).
    bool halfRangeCheck_ = false;
    // The heap's free pages went back to the system after the first prediction.
    bool heapTrimmed_ = false;
    std::shared_ptr<LayerBase> halfRangeOverflow_, halfRangeTrial_;
    std::set<const LayerBase*> halfRangeOwnValues_;
};

}  // namespace nodra::core
