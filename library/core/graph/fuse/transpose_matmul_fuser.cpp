#include "core/graph/fuse/transpose_matmul_fuser.h"

#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/matmul_layer.h"
#include "core/graph/layer/transpose_layer.h"
#include "core/graph/layer/transpose_matmul_layer.h"

namespace nodra::core::fuse {

namespace {

// A Transpose whose output keeps the input's last axis as its last or
// second-to-last axis. A Transpose the graph folded into a constant is left alone:
// its result is already there, and its input may have been released.
bool isReadableTranspose(LayerPtr& layer) {
    auto transpose = std::dynamic_pointer_cast<TransposeLayer>(layer);
    if (!transpose) return false;
    for (const BlobPtr& output : transpose->getOutputs()) {
        if (output && output->isConstant()) return false;
    }
    const std::vector<int32_t>& perm = transpose->getPerm();
    const size_t n = perm.size();
    if (n < 2) return false;
    const auto last = static_cast<int32_t>(n - 1);
    return perm[n - 1] == last || perm[n - 2] == last;
}

// The transposing product has no place for an activation fused into the MatMul.
bool isMatmul(LayerPtr& layer) {
    auto matmul = std::dynamic_pointer_cast<MatmulLayer>(layer);
    return matmul && !matmul->getFusedActivation();
}

// The Transpose is one input and one output, and its permutation is a permutation of
// its input's axes (when those are known).
bool isSoundTranspose(const LayerPtr& layer) {
    auto transpose = std::dynamic_pointer_cast<TransposeLayer>(layer);
    if (!transpose || transpose->getInputs().size() != 1 || transpose->getOutputs().size() != 1) {
        return false;
    }
    const BlobPtr& input = transpose->getInputs()[0];
    if (!input || !transpose->getOutputs()[0]) return false;
    const std::vector<int32_t>& perm = transpose->getPerm();
    const Shape& shape = input->getShape();
    const auto rank = static_cast<uint32_t>(shape.isUnsettled() ? perm.size() : shape.rank());
    return TransposeMatmulLayer::isReadablePermutation(perm, rank);
}

}  // namespace

TransposeMatmulFuser::TransposeMatmulFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    {
        Pattern p = newPattern();
        p.addBoundaryNode("any", [](LayerPtr&) { return true; });
        p.addInnerNode("transpose_a", isReadableTranspose);
        p.addInnerNode("transpose_b", isReadableTranspose);
        p.addInnerNode("matmul", isMatmul);
        p.addEdge("any", 0, "transpose_a", 0, anyEdge);
        p.addEdge("transpose_a", 0, "matmul", kAnyPort, notGraphOutputEdge);
        p.addEdge("transpose_b", 0, "matmul", kAnyPort, notGraphOutputEdge);
        addPattern("two_transpose", "any", p);
    }
    {
        Pattern p = newPattern();
        p.addBoundaryNode("any", [](LayerPtr&) { return true; });
        p.addInnerNode("transpose_a", isReadableTranspose);
        p.addInnerNode("matmul", isMatmul);
        p.addEdge("any", 0, "transpose_a", 0, anyEdge);
        p.addEdge("transpose_a", 0, "matmul", kAnyPort, notGraphOutputEdge);
        addPattern("one_transpose", "any", p);
    }
}

bool TransposeMatmulFuser::fuse(LayerPtr& layer) {
    if (usesAccelerator) return false;
    MatchResult result = match(layer);
    if (!result) return false;
    const Pattern& p = result->pattern;
    auto matmul = std::dynamic_pointer_cast<MatmulLayer>(p.bound("matmul"));
    if (!matmul) return false;
    const BlobList& inputs = matmul->getInputs();
    if (inputs.size() < 2 || inputs.size() > 3 || matmul->getOutputs().size() != 1) return false;
    const BlobPtr y = matmul->getOutputs()[0];
    if (!inputs[0] || !inputs[1] || !y) return false;

    // Which operand each matched Transpose feeds; a Transpose may feed both.
    std::vector<LayerPtr> transposes{p.bound("transpose_a")};
    if (result->variantName == "two_transpose" && p.bound("transpose_b") != transposes[0]) {
        transposes.push_back(p.bound("transpose_b"));
    }
    LayerPtr feedsA, feedsB;
    for (const LayerPtr& t : transposes) {
        if (!isSoundTranspose(t)) return false;
        const BlobPtr& out = t->getOutputs()[0];
        if (inputs[0] == out) feedsA = t;
        if (inputs[1] == out) feedsB = t;
    }
    // Every matched Transpose feeds an operand, and none feeds the bias: its output
    // leaves the graph.
    for (const LayerPtr& t : transposes) {
        if (t != feedsA && t != feedsB) return false;
        if (inputs.size() == 3 && inputs[2] == t->getOutputs()[0]) return false;
    }

    auto permOf = [](const LayerPtr& t) {
        return std::dynamic_pointer_cast<TransposeLayer>(t)->getPerm();
    };
    const bool transA = feedsA != nullptr;
    const bool transB = feedsB != nullptr;
    const BlobPtr a = transA ? feedsA->getInputs()[0] : inputs[0];
    const BlobPtr b = transB ? feedsB->getInputs()[0] : inputs[1];
    const BlobPtr bias = inputs.size() == 3 ? inputs[2] : nullptr;
    // The new layer reads the Transposes' inputs: their data must still be there.
    if (a->isRemoved() || b->isRemoved()) return false;

    // A layer of the new name would be replaced in the layer table.
    const std::string fusedName = "TransposeMatmul_fused_" + matmul->getName();
    if (graph.getLayerManager().hasLayer(fusedName)) return false;

    auto fused = std::make_shared<TransposeMatmulLayer>(
        fusedName, context, transA, transB,
        transA ? permOf(feedsA) : std::vector<int32_t>(),
        transB ? permOf(feedsB) : std::vector<int32_t>());
    fused->setScale(fused->getScale() * matmul->getScale());

    std::vector<LayerPtr> removed = transposes;
    removed.push_back(matmul);
    removeLayers(removed, {a, b, bias, y});
    addLayer(fused);
    replaceOutput(fused, y, 0);
    replaceInput(fused, a, 0);
    replaceInput(fused, b, 1);
    if (bias) {
        graphAppendEmptyInput(fused);
        replaceInput(fused, bias, 2);
    }
    return true;
}

}  // namespace nodra::core::fuse
