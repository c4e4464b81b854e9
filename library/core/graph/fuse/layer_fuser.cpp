#include "core/graph/fuse/layer_fuser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/tensor_op/copy.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::fuse {

namespace {


const NodeSpec& nodeOf(const Pattern& pattern, const std::string& name) {
    auto found = pattern.nodes.find(name);
    if (found == pattern.nodes.end() || !found->second.predicate) {
        throw util::exceptions::NodraInternalLogicError("undeclared pattern node: " + name);
    }
    return found->second;
}

bool contains(const BlobList& list, const BlobPtr& blob) {
    return std::find(list.begin(), list.end(), blob) != list.end();
}

// A blob left without writer and readers leaves the blob table, except a graph input
// or output: the application still addresses those by name and index.
void dropIfOrphan(Graph& graph, const BlobPtr& blob) {
    if (graph.getBlobManager().isOutput(blob) || graph.getBlobManager().isInput(blob)) return;
    if (graphIsOrphanBlob(graph, blob)) graphRemoveBlob(graph, blob);
}

// What `visit` answers for a selection: kSelectionFits, or the position of the pick
// from which to go on. Answering position d skips every later selection that shares
// the picks 0..d; answering k - 1 goes on with the next selection.
constexpr size_t kSelectionFits = SIZE_MAX;

// Calls `visit` with the ordered selections of k distinct positions out of 0..n-1 in
// lexicographic order; stops at the first one it answers kSelectionFits for.
template <typename Visit>
bool forEachSelection(size_t n, size_t k, Visit&& visit) {
    if (k == 0 || k > n) return k == 0 && visit(std::vector<size_t>()) == kSelectionFits;
    std::vector<size_t> chosen;
    chosen.reserve(k);
    std::vector<bool> used(n, false);
    // Completes the selection with the smallest free positions.
    auto fill = [&] {
        for (size_t p = 0; chosen.size() < k; ++p) {
            if (used[p]) continue;
            used[p] = true;
            chosen.push_back(p);
        }
    };
    fill();
    for (;;) {
        size_t depth = visit(chosen);
        if (depth == kSelectionFits) return true;
        // Moves the pick at `depth` to the next free position, or an earlier pick when
        // none is left.
        for (;;) {
            size_t p = chosen[depth] + 1;
            while (chosen.size() > depth) {
                used[chosen.back()] = false;
                chosen.pop_back();
            }
            while (p < n && used[p]) ++p;
            if (p < n) {
                used[p] = true;
                chosen.push_back(p);
                fill();
                break;
            }
            if (depth == 0) return false;
            --depth;
        }
    }
}

// A selection of readers (or input slots) is tried edge by edge. A failed edge that
// left the bindings as they were fails the same way in every later selection with the
// same picks up to it: the picks before it fit again without binding anything, and the
// edge is then checked against the same bindings. Those selections are skipped, so a
// pattern edge over a blob with n readers costs n tries instead of n^2. A failure that
// left bindings behind (a partial match deeper down) may end otherwise on the next
// selection, which is then tried in full as before. Bindings only grow during a match
// apart from the ones a failing matchNode made itself (it never rebinds a bound node), so
// their count tells.
size_t nextSelectionAfter(const Pattern& pattern, size_t bindingsBefore, size_t failedEdge,
                          size_t edges) {
    return pattern.bindings.size() == bindingsBefore ? failedEdge : edges - 1;
}

}  // namespace

// ---- Pattern ----

void Pattern::addBoundaryNode(const std::string& name, LayerPredicate predicate) {
    nodes[name] = NodeSpec{std::move(predicate), true};
}

void Pattern::addInnerNode(const std::string& name, LayerPredicate predicate) {
    nodes[name] = NodeSpec{std::move(predicate), false};
}

void Pattern::addEdge(const std::string& from, int32_t fromPort, const std::string& to,
                      int32_t toPort, EdgePredicate predicate) {
    edges.push_back(PatternEdge{from, fromPort, to, toPort, std::move(predicate)});
}

LayerPtr Pattern::bound(const std::string& node) const {
    auto found = bindings.find(node);
    return found == bindings.end() ? nullptr : found->second;
}

// ---- free helpers ----

BlobPtr makeBlob(const std::string& name, std::weak_ptr<NodraInstance> context) {
    return std::make_shared<Blob>(name, std::move(context));
}

bool isEltwiseOfMode(const LayerPtr& layer, int32_t mode) {
    auto eltwise = std::dynamic_pointer_cast<EltwiseLayer>(layer);
    return eltwise && eltwise->getMode() == mode;
}

bool isProducerNotGraphOutput(const Graph& graph, const LayerPtr& from) {
    if (!from) return true;
    for (const BlobPtr& output : from->getOutputs()) {
        if (output && graphIsOutputBlob(graph, output)) return false;
    }
    return true;
}

// ---- LayerFuser ----

LayerFuser::LayerFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : graph(graph), context(std::move(context)) {
    if (auto instance = this->context.lock()) usesAccelerator = instance->usesAccelerator();
}

LayerFuser::~LayerFuser() = default;

Pattern LayerFuser::newPattern() {
    anyEdge = [](LayerPtr&, int32_t&, LayerPtr&, int32_t&) { return true; };
    Graph* g = &graph;
    notGraphOutputEdge = [g](LayerPtr& from, int32_t&, LayerPtr&, int32_t&) {
        return isProducerNotGraphOutput(*g, from);
    };
    Pattern pattern;
    pattern.producerOf = [g](const LayerPtr& layer, int32_t slot) -> LayerPtr {
        const BlobPtr& blob = layer->getInputs().at(static_cast<size_t>(slot));
        return blob ? graphProducerOf(*g, blob->getName()) : nullptr;
    };
    pattern.consumersOf = [g](const LayerPtr& layer, int32_t slot) -> std::vector<LayerPtr> {
        const BlobPtr& blob = layer->getOutputs().at(static_cast<size_t>(slot));
        return blob ? graphConsumersOf(*g, blob->getName()) : std::vector<LayerPtr>();
    };
    pattern.outputCount = [](const LayerPtr& layer) {
        return static_cast<uint32_t>(layer->getOutputs().size());
    };
    pattern.inputCount = [](const LayerPtr& layer) {
        return static_cast<uint32_t>(layer->getInputs().size());
    };
    return pattern;
}

void LayerFuser::addPattern(const std::string& variantName, const std::string& rootNode,
                            const Pattern& pattern) {
    variants.push_back(PatternVariant{variantName, rootNode, pattern});
}

MatchResult LayerFuser::match(const LayerPtr& layer) {
    for (PatternVariant& variant : variants) {
        variant.pattern.bindings.clear();
        if (matchNode(variant.pattern, variant.rootNode, layer)) {
            PatternVariant result = variant;
            variant.pattern.bindings.clear();
            return result;
        }
    }
    return std::nullopt;
}

// The checks of one output edge on a reader of the layer: its input port, the binding
// of the edge's target, the edge's predicate and the match of the reader.
bool LayerFuser::readerFits(Pattern& pattern, const PatternEdge& edge, const LayerPtr& layer,
                            LayerPtr reader) {
    if (edge.toPort != kAnyPort &&
        (edge.toPort < 0 || static_cast<size_t>(edge.toPort) >= reader->getInputs().size() ||
         pattern.producerOf(reader, edge.toPort) != layer)) {
        return false;
    }
    auto to = pattern.bindings.find(edge.to);
    if (to != pattern.bindings.end() && to->second != reader) return false;
    LayerPtr from = layer;
    int32_t fromPort = edge.fromPort;
    int32_t toPort = edge.toPort;
    if (!edge.predicate || !edge.predicate(from, fromPort, reader, toPort)) return false;
    return matchNode(pattern, edge.to, reader);
}

// The checks of one input edge on an input slot of the layer: the slot, the binding of
// the edge's source and the match of the slot's writer.
bool LayerFuser::writerFits(Pattern& pattern, const PatternEdge& edge, const LayerPtr& layer,
                            int32_t slot) {
    if (edge.toPort != kAnyPort && edge.toPort != slot) return false;
    LayerPtr writer = pattern.producerOf(layer, slot);
    if (!writer) return false;
    auto from = pattern.bindings.find(edge.from);
    if (from != pattern.bindings.end() && from->second != writer) return false;
    return matchNode(pattern, edge.from, writer);
}

bool LayerFuser::matchNode(Pattern& pattern, const std::string& node, const LayerPtr& layer) {
    if (!layer) return false;
    auto bound = pattern.bindings.find(node);
    if (bound != pattern.bindings.end()) return bound->second == layer;
    const NodeSpec& declared = nodeOf(pattern, node);
    LayerPtr candidate = layer;
    if (!declared.predicate(candidate)) return false;
    pattern.bindings[node] = layer;
    auto fail = [&]() {
        pattern.bindings.erase(node);
        return false;
    };

    // Output side: the readers of every output port that pattern edges leave from. An
    // edge from a port the layer lacks cannot hold (a layer without outputs, a sink,
    // would otherwise match with the edge's target left unbound).
    const uint32_t outputs = pattern.outputCount(layer);
    for (const PatternEdge& edge : pattern.edges) {
        if (edge.from == node && edge.fromPort >= 0 &&
            static_cast<uint32_t>(edge.fromPort) >= outputs) {
            return fail();
        }
    }
    for (uint32_t g = 0; g < outputs; ++g) {
        std::vector<const PatternEdge*> edges;
        for (const PatternEdge& edge : pattern.edges) {
            if (edge.from == node && edge.fromPort == static_cast<int32_t>(g)) edges.push_back(&edge);
        }
        if (edges.empty()) continue;
        const std::vector<LayerPtr> readers = pattern.consumersOf(layer, static_cast<int32_t>(g));
        if (readers.size() < edges.size()) return fail();
        if (!declared.boundary && readers.size() != edges.size()) return fail();
        const bool settled = forEachSelection(
            readers.size(), edges.size(), [&](const std::vector<size_t>& chosen) {
                for (size_t i = 0; i < edges.size(); ++i) {
                    const size_t before = pattern.bindings.size();
                    if (!readerFits(pattern, *edges[i], layer, readers[chosen[i]])) {
                        return nextSelectionAfter(pattern, before, i, edges.size());
                    }
                }
                return kSelectionFits;
            });
        if (!settled) return fail();
    }

    // Input side: the writers of the input slots that pattern edges enter.
    std::vector<const PatternEdge*> edges;
    for (const PatternEdge& edge : pattern.edges) {
        if (edge.to == node) edges.push_back(&edge);
    }
    if (edges.empty()) return true;
    const uint32_t inputs = pattern.inputCount(layer);
    if (inputs < edges.size()) return fail();
    const bool allFixed = std::all_of(edges.begin(), edges.end(),
                                      [](const PatternEdge* e) { return e->toPort != kAnyPort; });
    if (allFixed) {
        for (const PatternEdge* edge : edges) {
            if (edge->toPort < 0 || static_cast<uint32_t>(edge->toPort) >= inputs) return fail();
            LayerPtr writer = pattern.producerOf(layer, edge->toPort);
            if (!writer) return fail();
            // A node already bound elsewhere stays where it is.
            auto from = pattern.bindings.find(edge->from);
            if (from != pattern.bindings.end() && from->second != writer) return fail();
            if (!matchNode(pattern, edge->from, writer)) return fail();
        }
        return true;
    }
    const bool settled =
        forEachSelection(inputs, edges.size(), [&](const std::vector<size_t>& chosen) {
            for (size_t i = 0; i < edges.size(); ++i) {
                const size_t before = pattern.bindings.size();
                if (!writerFits(pattern, *edges[i], layer, static_cast<int32_t>(chosen[i]))) {
                    return nextSelectionAfter(pattern, before, i, edges.size());
                }
            }
            return kSelectionFits;
        });
    if (!settled) return fail();
    return true;
}

// ---- queries ----

bool LayerFuser::isConstantBlob(const BlobPtr& blob) const {
    return graphIsConstantBlob(graph, blob);
}

uint32_t LayerFuser::countConstantInputs(const LayerPtr& layer) const {
    uint32_t count = 0;
    for (const BlobPtr& input : layer->getInputs()) {
        if (isConstantBlob(input)) ++count;
    }
    return count;
}

bool LayerFuser::areInputsConstant(const LayerPtr& layer, std::vector<int32_t> slots) const {
    const BlobList& inputs = layer->getInputs();
    for (int32_t slot : slots) {
        if (slot < 0 || static_cast<size_t>(slot) >= inputs.size()) return false;
        if (!isConstantBlob(inputs[static_cast<size_t>(slot)])) return false;
    }
    return true;
}

BlobPtr LayerFuser::getConstantInput(const LayerPtr& layer) const {
    for (const BlobPtr& input : layer->getInputs()) {
        if (isConstantBlob(input)) return input;
    }
    throw util::exceptions::NodraInternalLogicError("can't found constant blob");
}

BlobPtr LayerFuser::getVariableInput(const LayerPtr& layer) const {
    for (const BlobPtr& input : layer->getInputs()) {
        if (!isConstantBlob(input)) return input;
    }
    throw util::exceptions::NodraInternalLogicError("can't found intermediate blob");
}

bool LayerFuser::isConstantScalarNear(const BlobPtr& blob, float value, float tolerance) const {
    if (!isConstantBlob(blob) || !blob->hasStaticData() || blob->isSequence()) return false;
    const Shape& shape = blob->getShape();
    if (shape.isUnsettled() || shape.elementCount() != 1) return false;
    std::shared_ptr<core::ConstTensor> data = blob->getTensorForRead(util::kDatatypeFloat32);
    if (!data || !data->getData()) return false;
    const float first = data->getDataAs<float>()[0];
    return std::fabs(first - value) < tolerance;
}

bool LayerFuser::hasConstantScalarInputNear(const LayerPtr& layer, float value,
                                            float tolerance) const {
    if (countConstantInputs(layer) != 1) return false;
    return isConstantScalarNear(getConstantInput(layer), value, tolerance);
}

bool LayerFuser::isEltwiseWithConstantScalar(const LayerPtr& layer, int32_t mode, float value,
                                             float tolerance) const {
    return isEltwiseOfMode(layer, mode) && hasConstantScalarInputNear(layer, value, tolerance);
}

// ---- builders and edits ----

void LayerFuser::addBlob(const BlobPtr& blob) { graphRegisterBlob(graph, blob); }

void LayerFuser::addLayer(const LayerPtr& layer) { graphRegisterLayer(graph, layer); }

std::string LayerFuser::makeUniqueBlobName(const std::string& name) const {
    const graph::BlobManager& blobs = graph.getBlobManager();
    if (!blobs.hasBlob(name)) return name;
    for (uint64_t n = 1;; ++n) {
        std::string candidate = name + "_" + std::to_string(n);
        if (!blobs.hasBlob(candidate)) return candidate;
    }
}

BlobPtr LayerFuser::createBlobLike(const std::string& name, const BlobPtr& source) const {
    BlobPtr blob = makeBlob(name, context);
    blob->setShape(source->getShape());
    blob->setDatatype(source->getDatatype());
    return blob;
}

BlobPtr LayerFuser::cloneBlob(const std::string& name, const BlobPtr& source) const {
    BlobPtr blob = createBlobLike(name, source);
    const int32_t type = util::selectComputeDataType(source->getDatatype());
    std::shared_ptr<core::ConstTensor> from = source->getTensorForRead(type);
    std::shared_ptr<core::Tensor> to = blob->getTensorForWrite(type);
    tensor_op::copy(*to, *from);
    blob->finishUpdate();
    return blob;
}

void LayerFuser::replaceInput(const LayerPtr& layer, const BlobPtr& blob, int32_t slot) {
    BlobList& inputs = layer->getInputs();
    if (slot < 0 || static_cast<size_t>(slot) >= inputs.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    const BlobPtr old = inputs[static_cast<size_t>(slot)];
    if (old) {
        graphDetachInput(graph.getLayerManager(), layer, static_cast<size_t>(slot));
        dropIfOrphan(graph, old);
    }
    graphAttachInput(graph.getLayerManager(), layer, blob, static_cast<size_t>(slot));
}

void LayerFuser::replaceOutput(const LayerPtr& layer, const BlobPtr& blob, int32_t slot) {
    BlobList& outputs = layer->getOutputs();
    if (slot < 0 || static_cast<size_t>(slot) >= outputs.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    const BlobPtr old = outputs[static_cast<size_t>(slot)];
    if (old) {
        graphDetachOutput(graph.getLayerManager(), layer, static_cast<size_t>(slot));
        dropIfOrphan(graph, old);
    }
    graphAttachOutput(graph.getLayerManager(), layer, blob, static_cast<size_t>(slot));
}

void LayerFuser::removeLayers(const std::vector<LayerPtr>& layers,
                              const std::vector<BlobPtr>& keep) {
    auto release = [&](const BlobPtr& blob) {
        if (!contains(keep, blob)) dropIfOrphan(graph, blob);
    };
    for (const LayerPtr& layer : layers) {
        if (!layer) continue;
        for (size_t slot = 0; slot < layer->getOutputs().size(); ++slot) {
            const BlobPtr blob = layer->getOutputs()[slot];
            if (!blob) continue;
            graphDetachOutput(graph.getLayerManager(), layer, slot);
            release(blob);
        }
        for (size_t slot = 0; slot < layer->getInputs().size(); ++slot) {
            const BlobPtr blob = layer->getInputs()[slot];
            if (!blob) continue;
            graphDetachInput(graph.getLayerManager(), layer, slot);
            release(blob);
        }
        graphRemoveLayer(graph, layer);
    }
}

void LayerFuser::bypassBlob(const BlobPtr& a, const BlobPtr& b) {
    if (a == b) return;
    const bool aOutput = graphIsOutputBlob(graph, a);
    const bool bOutput = graphIsOutputBlob(graph, b);
    if (aOutput && bOutput) {
        // Merging would take one of the two output names away.
        throw util::exceptions::NodraInternalLogicError("cannot merge two graph output blobs");
    }
    const BlobPtr kept = bOutput ? b : a;
    if (bOutput && graph.getBlobManager().isInput(a)) {
        // The output would lose its writer while the input keeps its place.
        throw util::exceptions::NodraInternalLogicError(
            "cannot merge a graph input into a graph output");
    }
    const BlobPtr dropped = bOutput ? a : b;
    const std::string droppedName = dropped->getName();
    const std::vector<LayerPtr> readers = graphConsumersOf(graph, droppedName);
    if (LayerPtr producer = graphProducerOf(graph, droppedName)) {
        const BlobList& outputs = producer->getOutputs();
        for (size_t slot = 0; slot < outputs.size(); ++slot) {
            if (outputs[slot] && outputs[slot]->getName() == droppedName) {
                replaceOutput(producer, kept, static_cast<int32_t>(slot));
                break;
            }
        }
    }
    for (const LayerPtr& reader : readers) {
        for (size_t slot = 0; slot < reader->getInputs().size(); ++slot) {
            const BlobPtr& input = reader->getInputs()[slot];
            if (input && input->getName() == droppedName) {
                replaceInput(reader, kept, static_cast<int32_t>(slot));
            }
        }
    }
}

}  // namespace nodra::core::fuse
