/*
 * Runs one of two owned graphs, picked from the condition's first element whenever a method asks
 * for the chosen graph. canInferOutputShape reshapes that graph, and inferOutputShapes, which
 * relies on this having happened, reads the resulting shapes and records the branch in
 * reshapedBranch_. run compares the record with the present choice before handing over to the base
 * class, and compute executes the graph and aliases its outputs. Picking a branch reads the
 * condition's data, so the readiness and shape checks first test that the data is there.
 */
#include "core/graph/layer/if_layer.h"

#include <algorithm>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/element_types.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsettledShape;

IfLayer::IfLayer(std::unique_ptr<Graph> thenGraph, std::unique_ptr<Graph> elseGraph)
    : then_(std::move(thenGraph)), else_(std::move(elseGraph)) {
    // Later code dereferences both graphs without testing them, so a missing one is refused here.
    if (!then_ || !else_) throw NodraInternalLogicError("If needs both branch graphs.");
}

IfLayer::~IfLayer() = default;

// Reads the condition afresh on each call and caches nothing, so the result can change between
// runs. The condition must already hold data.
Graph& IfLayer::chosenGraph() {
    return selectsThen(readFirstAsFloat(*lockFirstBlob(inputs_))) ? *then_ : *else_;
}

// With a = 2 and b = 3 the inputs are the condition, two then blobs and three else blobs: then
// gives [1, 3) and else gives [3, 6). Both ends are clamped to the input count, so a list that is
// too short yields a shorter or empty range and the iterators built in branchInputs stay inside
// it.
std::pair<size_t, size_t> IfLayer::branchInputRange() {
    // Inputs 1..a read the then branch's outer blobs, a+1..a+b the else branch's.
    const size_t a = then_->getBlobManager().outerScopeBlobs().size();
    const bool chooseThen = &chosenGraph() == then_.get();
    const size_t first = std::min(inputs_.size(), chooseThen ? size_t{1} : 1 + a);
    const size_t last =
        std::min(inputs_.size(),
                 chooseThen ? 1 + a : 1 + a + else_->getBlobManager().outerScopeBlobs().size());
    return {first, last};
}

BlobList IfLayer::branchInputs() {
    const auto [first, last] = branchInputRange();
    return BlobList(inputs_.begin() + first, inputs_.begin() + last);
}

bool IfLayer::inputsSettled() {
    const std::shared_ptr<Blob> cond = getBlobAt(inputs_, 0);
    // Without a condition value no branch can be picked, and calling branchInputs would read data
    // that is not there.
    if (!cond || cond->isUnsettled() || !cond->hasStaticData()) return LayerBase::inputsSettled();
    for (const std::shared_ptr<Blob>& input : branchInputs()) {
        if (input && input->isUnsettled()) return false;
    }
    return true;
}

bool IfLayer::checkInputsReady() {
    const std::shared_ptr<Blob> cond = getBlobAt(inputs_, 0);
    if (!cond || cond->isUnsettled() || !cond->hasStaticData()) {
        return LayerBase::checkInputsReady();
    }
    // This has to come before branchInputRange, which reads the condition's value to pick the
    // branch.
    if (!cond->isComputedConstant() || cond->isRemoved()) return false;
    const auto [first, last] = branchInputRange();
    for (size_t i = first; i < last; ++i) {
        const std::shared_ptr<Blob>& input = inputs_[i];
        if (!input) continue;
        if (input->isUnsettled()) return false;
        if (!input->isComputedConstant() || input->isRemoved()) return false;
    }
    return true;
}

// Has a side effect: true is returned only after the chosen graph has been reshaped, which is what
// gives inferOutputShapes its shapes to read.
bool IfLayer::canInferOutputShape() {
    const std::shared_ptr<Blob> cond = getBlobAt(inputs_, 0);
    if (!cond || !cond->hasStaticData()) return false;
    for (const std::shared_ptr<Blob>& input : branchInputs()) {
        if (!input) continue;
        if (input->isUnsettled()) return false;
        if (input->isSequence()) {
            for (const std::shared_ptr<Blob>& element : input->getSequenceBlobs()) {
                // Elements and inputs with an empty shape pass without data; anything else needs
                // its data before the branch is reshaped.
                if (!element->getShape().isEmpty() && !element->hasStaticData()) return false;
            }
        } else if (!input->getShape().isEmpty() && !input->hasStaticData()) {
            return false;
        }
    }
    chosenGraph().reshapeAll(false);
    return true;
}

void IfLayer::checkBlobs() {
    // Both branches are reset, not just the chosen one, because the condition may select either of
    // them in a later run.
    for (Graph* graph : {then_.get(), else_.get()}) {
        graph->clearNonConstantBlobs();
        graph->reshapeOuterScope();
    }
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    const std::shared_ptr<Blob> cond = getBlobAt(inputs_, 0);
    if (cond && !cond->isBool()) {
        fail(concatMessage("Unexpected input[", 0, "] datatype. Expected is bool, but actual is ",
                           util::datatypeName(cond->getDatatype()), " ."));
    }
    const size_t thenCount = then_->outputCount();
    const size_t elseCount = else_->outputCount();
    if (thenCount != elseCount || chosenGraph().outputCount() != thenCount) {
        fail(concatMessage("Unexpected subgraph output count. then:", thenCount,
                           " else:", elseCount));
    }
    // One condition plus both branches' outer blobs: 2 for then and 3 for else require exactly 6
    // inputs. branchInputRange depends on this layout.
    const size_t expected = 1 + then_->getBlobManager().outerScopeBlobs().size() +
                            else_->getBlobManager().outerScopeBlobs().size();
    if (inputs_.size() != expected) fail("Invalid input blob count.");
}

bool IfLayer::run() {
    // A reshape recorded for the other branch does not hold: reshape for this one (the
    // base then finds the record current and only prepares).
    if (checkInputsReady() && reshapedBranch_ != &chosenGraph() && !reshape()) return false;
    return LayerBase::run();
}

OutputShapeInfoList IfLayer::inferOutputShapes() {
    Graph& graph = chosenGraph();
    reshapedBranch_ = &graph;
    OutputShapeInfoList infos;
    for (uint32_t i = 0; i < graph.outputCount(); ++i) {
        const std::shared_ptr<Blob> blob = graph.getBlob(graph.outputIndexToBlobIndex(i));
        if (blob->isUnsettled()) {
            // An unsettled output still gets an entry, which keeps entry i matched to output i.
            infos.emplace_back();
        } else if (graph.isOutputSequence(i)) {
            infos.emplace_back(blob->getSequenceShapes());
        } else {
            infos.emplace_back(graph.getOutputShape(i));
        }
    }
    return infos;
}

DatatypeList IfLayer::inferOutputDatatypes() {
    // The then branch's types, whichever branch runs.
    DatatypeList types;
    for (uint32_t i = 0; i < then_->outputCount(); ++i)
        types.push_back(then_->getOutputDatatype(i));
    return types;
}

void IfLayer::compute() {
    Graph& graph = chosenGraph();
    graph.predict();
    // predict has to finish before the aliases are made, since they refer to the graph's own
    // output blobs. An omitted output is skipped, yet its blob must still be settled.
    const size_t n = std::min<size_t>(graph.outputCount(), outputs_.size());
    for (uint32_t i = 0; i < n; ++i) {
        const std::shared_ptr<Blob> blob = graph.getBlob(graph.outputIndexToBlobIndex(i));
        if (blob->isUnsettled()) {
            throw NodraUnsettledShape(concatMessage(
                "Output shape of subgraph is unsettled. (blob name=", blob->getName(), ")"));
        }
        if (outputs_[i]) outputs_[i]->aliasBlob(*blob);
    }
}

bool IfLayer::isConstantFoldable() {
    const std::shared_ptr<Blob> cond = getBlobAt(inputs_, 0);
    if (!cond || !cond->isConstant() || !cond->hasStaticData()) return false;
    // Only the chosen branch's outer values have to be constant; the other branch cannot affect
    // the result while the condition is constant.
    for (const auto& entry : chosenGraph().getBlobManager().outerScopeBlobs()) {
        if (!entry.second->isConstant()) return false;
    }
    // The test does the folding itself: the layer runs here, and its outputs are marked constant
    // only if that run succeeds.
    if (!run()) return false;
    for (const std::shared_ptr<Blob>& output : outputs_) {
        if (output) output->setConstant(true);
    }
    return true;
}

std::vector<Graph*> IfLayer::getSubgraphs() { return {then_.get(), else_.get()}; }

BlobList IfLayer::getOuterScopeOutputs() {
    // Copied, because the else branch's outputs are appended to the list.
    BlobList blobs = then_->getBlobManager().getOutputs();
    const BlobList& more = else_->getBlobManager().getOutputs();
    blobs.insert(blobs.end(), more.begin(), more.end());
    return blobs;
}

BlobList IfLayer::getOuterScopeInputs() {
    BlobList blobs = then_->getOuterScopeInputs();
    const BlobList more = else_->getOuterScopeInputs();
    blobs.insert(blobs.end(), more.begin(), more.end());
    return blobs;
}

}  // namespace nodra::core
