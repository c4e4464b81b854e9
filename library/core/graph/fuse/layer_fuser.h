// The base of the graph fusion passes: declarative sub-graph patterns, the
// backtracking matcher that binds a pattern to layers of the graph, and the rewrite
// operations a pass uses after a match (constant tests, new blobs and layers,
// rewiring of slots, removal of the matched layers).
//
// A pass is one subclass: its constructor declares the pattern variants with
// newPattern / addPattern, and fuse(layer) calls match(layer), checks the bindings
// without changing anything, then rewrites and answers true. The layer handed to
// fuse must stay in the layer table when fuse answers true, and a rewrite never
// removes or renames a graph output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"

namespace nodra {
class NodraInstance;
}

namespace nodra::core {
class Graph;
class Blob;
}  // namespace nodra::core

namespace nodra::core::fuse {

using LayerPtr = std::shared_ptr<LayerBase>;
using BlobPtr = std::shared_ptr<Blob>;

using LayerPredicate = std::function<bool(LayerPtr&)>;
// (from layer, from port, to layer, to port).
using EdgePredicate = std::function<bool(LayerPtr&, int32_t&, LayerPtr&, int32_t&)>;

struct NodeSpec {
    LayerPredicate predicate;
    bool boundary = false;
};

struct PatternEdge {
    std::string from;
    int32_t fromPort = 0;
    std::string to;
    int32_t toPort = 0;  // kAnyPort: any input slot
    EdgePredicate predicate;
};

constexpr int32_t kAnyPort = -1;

// A small connected sub-graph of layers: named nodes with layer predicates,
// directed edges from an output port to an input port, and the bindings the matcher
// fills. A boundary node may have readers outside the match; every reader of an
// inner node's matched output must be matched by an edge.
class Pattern {
public:
    void addBoundaryNode(const std::string& name, LayerPredicate predicate);
    void addInnerNode(const std::string& name, LayerPredicate predicate);
    void addEdge(const std::string& from, int32_t fromPort, const std::string& to,
                 int32_t toPort, EdgePredicate predicate);

    // The layer bound to the node, or null.
    LayerPtr bound(const std::string& node) const;

    std::map<std::string, NodeSpec> nodes;
    std::vector<PatternEdge> edges;
    std::map<std::string, LayerPtr> bindings;

    // Graph access, bound to the pass's graph by LayerFuser::newPattern.
    std::function<LayerPtr(const LayerPtr&, int32_t)> producerOf;
    std::function<std::vector<LayerPtr>(const LayerPtr&, int32_t)> consumersOf;
    std::function<uint32_t(const LayerPtr&)> outputCount;
    std::function<uint32_t(const LayerPtr&)> inputCount;
};

struct PatternVariant {
    std::string variantName;
    std::string rootNode;
    Pattern pattern;
};

// Present when a variant matched; its pattern holds the bindings.
using MatchResult = std::optional<PatternVariant>;

// A new blob of that name bound to the instance: no shape, data or flags, in no table.
BlobPtr makeBlob(const std::string& name, std::weak_ptr<NodraInstance> context);

// The layer is an EltwiseLayer of that mode.
bool isEltwiseOfMode(const LayerPtr& layer, int32_t mode);

// Answers false for an edge whose source layer writes a graph output in any slot.
bool isProducerNotGraphOutput(const Graph& graph, const LayerPtr& from);

// The blob in a slot of a layer's input or output list, or null past its end.
inline BlobPtr blobInSlot(const BlobList& blobs, size_t slot) {
    return slot < blobs.size() ? blobs[slot] : nullptr;
}

class LayerFuser {
public:
    LayerFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    virtual ~LayerFuser();
    LayerFuser(const LayerFuser&) = delete;
    LayerFuser& operator=(const LayerFuser&) = delete;

    virtual std::string name() const = 0;
    // Tries the rewrite with `layer` as root; true when the graph changed.
    virtual bool fuse(LayerPtr& layer) = 0;

    // ---- patterns ----
    Pattern newPattern();
    void addPattern(const std::string& variantName, const std::string& rootNode,
                    const Pattern& pattern);
    MatchResult match(const LayerPtr& layer);
    const std::vector<PatternVariant>& getVariants() const { return variants; }

    // ---- queries (change nothing) ----
    bool isConstantBlob(const BlobPtr& blob) const;
    uint32_t countConstantInputs(const LayerPtr& layer) const;
    bool areInputsConstant(const LayerPtr& layer, std::vector<int32_t> slots) const;
    // NodraInternalLogicError "can't found constant blob" when no slot holds one.
    BlobPtr getConstantInput(const LayerPtr& layer) const;
    // The first slot not holding a constant (an empty slot yields null);
    // NodraInternalLogicError "can't found intermediate blob" when there is none.
    BlobPtr getVariableInput(const LayerPtr& layer) const;
    // The blob is a constant of exactly one element with known data and
    // |value - target| < tolerance.
    bool isConstantScalarNear(const BlobPtr& blob, float value, float tolerance) const;
    // Exactly one input slot holds a constant, and it is a scalar near the value.
    bool hasConstantScalarInputNear(const LayerPtr& layer, float value, float tolerance) const;
    bool isEltwiseWithConstantScalar(const LayerPtr& layer, int32_t mode, float value,
                                     float tolerance) const;

    // ---- builders and edits ----
    void addBlob(const BlobPtr& blob);
    void addLayer(const LayerPtr& layer);
    // `name`, or name_N with the smallest free N from 1 (blob table only).
    std::string makeUniqueBlobName(const std::string& name) const;
    BlobPtr createBlobLike(const std::string& name, const BlobPtr& source) const;
    // createBlobLike plus a copy of the data in the compute type of the source.
    BlobPtr cloneBlob(const std::string& name, const BlobPtr& source) const;
    // Slot i gets the blob; the old one is detached and dropped when orphaned (graph
    // inputs and outputs are never dropped). A slot
    // past the layer's slots raises std::out_of_range.
    void replaceInput(const LayerPtr& layer, const BlobPtr& blob, int32_t slot);
    void replaceOutput(const LayerPtr& layer, const BlobPtr& blob, int32_t slot);
    // Detaches and removes the layers; blobs left orphaned go unless kept. Graph
    // inputs and outputs always stay in the blob table and their lists.
    void removeLayers(const std::vector<LayerPtr>& layers, const std::vector<BlobPtr>& keep);
    // Merges two blobs around a removed no-op layer: a graph output survives (b when
    // b is one, else a), the writer and readers of the other move onto it.
    void bypassBlob(const BlobPtr& a, const BlobPtr& b);

protected:
    std::vector<PatternVariant> variants;
    EdgePredicate anyEdge;
    EdgePredicate notGraphOutputEdge;
    Graph& graph;
    std::weak_ptr<NodraInstance> context;
    bool usesAccelerator = false;

private:
    bool matchNode(Pattern& pattern, const std::string& node, const LayerPtr& layer);
    bool readerFits(Pattern& pattern, const PatternEdge& edge, const LayerPtr& layer,
                    LayerPtr reader);
    bool writerFits(Pattern& pattern, const PatternEdge& edge, const LayerPtr& layer, int32_t slot);
};

}  // namespace nodra::core::fuse
