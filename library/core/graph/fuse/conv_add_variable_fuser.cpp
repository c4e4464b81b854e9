/*
 * The pattern links a plain convolution to an addition of two variables, and fuse() works out
 * which operand is the addend. Afterwards the convolution's inputs are data, weight, bias (or an
 * empty slot) and addend, and fusedAdd marks that layout. ConvActFuser relies on the flag: when it
 * is set, it expects exactly four inputs.
 */
#include "core/graph/fuse/conv_add_variable_fuser.h"

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/fuse/conv_fuser_predicates.h"
#include "core/graph/layer/convolution_layer.h"

namespace nodra::core::fuse {

namespace {

// The addend broadcasts onto the convolution's result without widening it: the
// convolution's output keeps its shape. Both shapes must be known.
bool addsWithoutWidening(const BlobPtr& addend, const BlobPtr& result) {
    for (const BlobPtr& blob : {addend, result}) {
        if (!blob || blob->isSequence() || blob->isUnsettled()) return false;
    }
    if (addend->getDatatype() != result->getDatatype()) return false;
    const Shape& a = addend->getShape();
    const Shape& y = result->getShape();
    // A higher rank would widen the result, and would also make the unsigned subtraction below
    // wrap.
    if (a.rank() > y.rank()) return false;
    // Shapes are aligned at their last axes. For a result of [1, 8, 14, 14], an addend of [8, 1,
    // 1] has offset 1, so its 8 meets the channel axis and it passes; [14, 1, 1] is refused.
    const uint32_t offset = y.rank() - a.rank();
    for (uint32_t i = 0; i < a.rank(); ++i) {
        if (a.dims()[i] != 1 && a.dims()[i] != y.dims()[i + offset]) return false;
    }
    return true;
}

}  // namespace

ConvAddVariableFuser::ConvAddVariableFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addBoundaryNode("any", [](LayerPtr&) { return true; });
    pattern.addInnerNode("conv", [](LayerPtr& layer) { return isPlainConvolution(layer); });
    Graph* g = &this->graph;
    pattern.addInnerNode("add", [g](LayerPtr& layer) { return isAddOfTwoVariables(*g, layer); });
    pattern.addEdge("any", 0, "conv", kAnyPort, anyEdge);
    pattern.addEdge("conv", 0, "add", kAnyPort, notGraphOutputEdge);
    addPattern("", "any", pattern);
}

bool ConvAddVariableFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result || usesAccelerator) return false;
    auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(result->pattern.bound("conv"));
    LayerPtr add = result->pattern.bound("add");
    if (!conv || !add) return false;

    // Every test comes before the first change.
    if (conv->getInputs().size() < 2 || conv->getInputs().size() > 3) return false;
    if (conv->getOutputs().size() != 1 || add->getOutputs().size() != 1) return false;
    const BlobPtr y = conv->getOutputs()[0];
    const BlobPtr z = add->getOutputs()[0];
    // k is the addend's slot; the test below confirms that the other slot really holds y.
    const int k = add->getInputs()[0] == y ? 1 : 0;
    const BlobPtr r = add->getInputs()[static_cast<size_t>(k)];
    if (!y || !z || add->getInputs()[static_cast<size_t>(1 - k)] != y) return false;
    if (!addsWithoutWidening(r, y)) return false;

    // The addend must land in slot 3, so a missing bias is padded here and the append below always
    // makes the fourth slot.
    if (conv->getInputs().size() != 3) graphAppendEmptyInput(conv);
    // r is kept along with z because it loses this reader before the convolution starts to read
    // it.
    removeLayers({add}, {r, z});
    graphAppendEmptyInput(conv);
    replaceOutput(conv, z, 0);
    replaceInput(conv, r, 3);
    conv->fusedAdd = true;
    return true;
}

}  // namespace nodra::core::fuse
