#include "core/graph/fuse/matmul_add_fuser.h"

#include "core/graph/blob.h"
#include "core/graph/fuse/conv_fuser_predicates.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/matmul_layer.h"
#include "core/graph/layer/transpose_matmul_layer.h"

namespace nodra::core::fuse {

MatmulAddFuser::MatmulAddFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    // A product without a bias yet whose B is a constant read as it is stored.
    p.addInnerNode("matmul", [this](LayerPtr& layer) {
        const BlobList& inputs = layer->getInputs();
        if (inputs.size() != 2 || layer->getOutputs().size() != 1) return false;
        auto transposed = std::dynamic_pointer_cast<TransposeMatmulLayer>(layer);
        auto matmul = std::dynamic_pointer_cast<MatmulLayer>(layer);
        // A bias must come before a fused activation.
        if (matmul ? matmul->getFusedActivation() != nullptr
                   : !(transposed && !transposed->getTransposeB())) {
            return false;
        }
        return isConstantBlob(inputs[1]);
    });
    // An Add of two inputs whose first constant one has rank 1.
    p.addInnerNode("add", [this](LayerPtr& layer) {
        const BlobList& inputs = layer->getInputs();
        if (!isEltwiseOfMode(layer, kEltwiseAdd) || inputs.size() != 2) return false;
        for (const BlobPtr& input : inputs) {
            if (isConstantBlob(input)) return input->getShape().rank() == 1;
        }
        return false;
    });
    p.addEdge("matmul", 0, "add", kAnyPort, notGraphOutputEdge);
    addPattern("", "matmul", p);
}

bool MatmulAddFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    const LayerPtr product = result->pattern.bound("matmul");
    const LayerPtr add = result->pattern.bound("add");
    const BlobPtr a = product->getInputs()[0];
    const BlobPtr b = product->getInputs()[1];
    const BlobPtr y = product->getOutputs()[0];
    if (add->getOutputs().size() != 1) return false;
    const BlobPtr z = add->getOutputs()[0];
    if (!a || !b || !y || !z) return false;
    const BlobPtr c = add->getInputs()[0] == y ? add->getInputs()[1] : add->getInputs()[0];
    if (!c || c == y || !isConstantBlob(c) || c->isSequence()) return false;

    // The bias must line up with the output columns: B a matrix (a vector B gives
    // a result without a column axis), the bias one value per column.
    const Shape& bShape = b->getShape();
    const Shape& cShape = c->getShape();
    const Shape& yShape = y->getShape();
    if (bShape.isUnsettled() || cShape.isUnsettled() || yShape.isUnsettled()) return false;
    if (bShape.rank() < 2 || cShape.rank() != 1 || yShape.rank() < 1) return false;
    if (cShape.dim(-1) != bShape.dim(-1) || yShape.dim(-1) != bShape.dim(-1)) return false;
    if (c->getDatatype() != y->getDatatype()) return false;

    removeLayers({add}, {a, b, c, z});
    replaceOutput(product, z, 0);
    graphAppendEmptyInput(product);
    replaceInput(product, c, 2);
    return true;
}

MatmulResidualFuser::MatmulResidualFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    // A product of a constant B, with or without its bias, without an activation.
    p.addInnerNode("matmul", [this](LayerPtr& layer) {
        auto matmul = std::dynamic_pointer_cast<MatmulLayer>(layer);
        if (!matmul || matmul->getFusedActivation() || layer->getOutputs().size() != 1) {
            return false;
        }
        const BlobList& inputs = layer->getInputs();
        return (inputs.size() == 2 || inputs.size() == 3) && isConstantBlob(inputs[1]);
    });
    Graph* g = &this->graph;
    p.addInnerNode("add", [g](LayerPtr& layer) { return isAddOfTwoVariables(*g, layer); });
    p.addEdge("matmul", 0, "add", kAnyPort, notGraphOutputEdge);
    addPattern("", "matmul", p);
}

bool MatmulResidualFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result || usesAccelerator) return false;
    const LayerPtr product = result->pattern.bound("matmul");
    const LayerPtr add = result->pattern.bound("add");
    if (add->getOutputs().size() != 1) return false;
    const BlobPtr y = product->getOutputs()[0];
    const BlobPtr z = add->getOutputs()[0];
    const int k = add->getInputs()[0] == y ? 1 : 0;
    const BlobPtr r = add->getInputs()[static_cast<size_t>(k)];
    if (!y || !z || !r || add->getInputs()[static_cast<size_t>(1 - k)] != y) return false;

    // The addend has the product's shape and type: it is added element for element,
    // neither broadcast nor widening the result.
    for (const BlobPtr& blob : {r, y}) {
        if (blob->isSequence() || blob->isUnsettled()) return false;
    }
    if (r->getShape() != y->getShape() || r->getDatatype() != y->getDatatype()) return false;

    if (product->getInputs().size() == 2) graphAppendEmptyInput(product);
    removeLayers({add}, {r, z});
    graphAppendEmptyInput(product);
    replaceOutput(product, z, 0);
    replaceInput(product, r, 3);
    return true;
}

}  // namespace nodra::core::fuse
