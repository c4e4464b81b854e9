/*
 * Finds a chain of mean, subtract, square, mean, add, square root, divide, multiply and add layers
 * and puts a single normalization layer in its place. The constructor declares the chain as one
 * pattern, whose node predicates test layer kinds and slot counts and whose edges fix the wiring.
 * fuse then checks what the pattern does not: constant axes, element types, shapes and the epsilon
 * value. The graph is edited only after the last of these checks, so a refusal at any point leaves
 * it untouched.
 */
#include "core/graph/fuse/layer_norm_fuser.h"

#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/fuse/pass_conditions.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/convert_value_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/layer_normalization_layer.h"
#include "core/graph/layer/reduce_layer.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

// ReduceMean over axis -1 that keeps the axis: its result lines up with x again.
bool isMeanOfLastAxis(LayerPtr& layer) {
    auto reduce = std::dynamic_pointer_cast<ReduceLayer>(layer);
    // The axes must be written as -1: a reduction over axis 2 of a rank 3 input means the same but
    // is not matched.
    return reduce && reduce->getMode() == ReduceLayer::kReduceMean &&
           reduce->getAxes() == std::vector<int32_t>{-1} && reduce->getKeepdims() &&
           reduce->getOutputs().size() == 1;
}

// The single output matters to fuse, which reads output 0 of the last add without testing the size
// again.
bool isTwoInputEltwise(const LayerPtr& layer, int32_t mode) {
    return isEltwiseOfMode(layer, mode) && layer->getInputs().size() == 2 &&
           layer->getOutputs().size() == 1;
}

bool isSqrt(LayerPtr& layer) {
    auto convert = std::dynamic_pointer_cast<ConvertValueLayer>(layer);
    return convert && convert->getMode() == ConvertValueLayer::kSqrt &&
           convert->getInputs().size() == 1 && convert->getOutputs().size() == 1;
}

// The scale or bias applies one value per element of the last axis of x (of `rank`
// axes and last size `last`, both known) without adding axes.
bool fitsSettled(const Shape& weight, uint32_t rank, uint32_t last) {
    // If the last axis of x has 768 elements, weights of shape {768} and {1, 768} pass. {768, 1}
    // fails on its last dimension, and {1} fails on the element count.
    return !weight.isUnsettled() && weight.rank() >= 1 && weight.rank() <= rank &&
           weight.elementCount() == last && weight.dim(-1) == last;
}

// The same while the shape of x is not known: a plain vector of more than one value.
bool fitsUnsettled(const Shape& weight) {
    // One value would be broadcast over a last axis of unknown size, so it cannot be told apart
    // from a weight with one value per element.
    return !weight.isUnsettled() && weight.rank() == 1 && weight.dim(0) != 1;
}

}  // namespace

LayerNormFuser::LayerNormFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    auto eltwise = [](int32_t mode) {
        return [mode](LayerPtr& layer) { return isTwoInputEltwise(layer, mode); };
    };
    // Exactly one constant input means that getConstantInput in fuse has a single candidate,
    // whichever slot it sits in.
    auto withOneConstant = [this](int32_t mode) {
        return [this, mode](LayerPtr& layer) {
            return isTwoInputEltwise(layer, mode) && countConstantInputs(layer) == 1;
        };
    };
    Pattern p = newPattern();
    // The root is whatever layer writes x from its output 0. As a boundary node it may have other
    // readers, so x can also feed layers outside the chain.
    p.addBoundaryNode("any", [](LayerPtr&) { return true; });
    p.addInnerNode("mean", isMeanOfLastAxis);
    p.addInnerNode("sub", eltwise(kEltwiseSub));
    // Both slots must hold the same blob, which makes the product a square. The null test keeps
    // two empty slots from counting as equal.
    p.addInnerNode("square", [](LayerPtr& layer) {
        return isTwoInputEltwise(layer, kEltwiseMul) && layer->getInputs()[0] &&
               layer->getInputs()[0] == layer->getInputs()[1];
    });
    p.addInnerNode("variance", isMeanOfLastAxis);
    p.addInnerNode("add_epsilon", withOneConstant(kEltwiseAdd));
    p.addInnerNode("sqrt", isSqrt);
    p.addInnerNode("div", eltwise(kEltwiseDiv));
    p.addInnerNode("mul_scale", withOneConstant(kEltwiseMul));
    p.addInnerNode("add_bias", withOneConstant(kEltwiseAdd));
    p.addEdge("any", 0, "mean", 0, notGraphOutputEdge);
    // Subtraction and division depend on operand order, so their edges name exact slots: x in 0
    // and the mean in 1. The edges into the additions and multiplications accept any slot, because
    // there the operands may be swapped.
    p.addEdge("mean", 0, "sub", 1, notGraphOutputEdge);
    p.addEdge("any", 0, "sub", 0, notGraphOutputEdge);
    p.addEdge("sub", 0, "square", kAnyPort, notGraphOutputEdge);
    p.addEdge("square", 0, "variance", 0, notGraphOutputEdge);
    p.addEdge("variance", 0, "add_epsilon", kAnyPort, notGraphOutputEdge);
    p.addEdge("add_epsilon", 0, "sqrt", 0, notGraphOutputEdge);
    p.addEdge("sqrt", 0, "div", 1, notGraphOutputEdge);
    // The difference has two readers, the square and this division. Without this edge the division
    // would be an unmatched reader of an inner node and the match would fail.
    p.addEdge("sub", 0, "div", 0, notGraphOutputEdge);
    p.addEdge("div", 0, "mul_scale", kAnyPort, notGraphOutputEdge);
    p.addEdge("mul_scale", 0, "add_bias", kAnyPort, notGraphOutputEdge);
    addPattern("", "any", p);
}

bool LayerNormFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    const Pattern& p = result->pattern;
    // The code below uses positions in this list: 0 and 3 are the two means, 4 adds epsilon, 7
    // scales and 8 adds the bias. The root is left out because it has to stay in the layer table.
    const std::vector<LayerPtr> chain{p.bound("mean"),  p.bound("sub"),  p.bound("square"),
                                      p.bound("variance"),  p.bound("add_epsilon"),  p.bound("sqrt"),
                                      p.bound("div"), p.bound("mul_scale"),  p.bound("add_bias")};
    for (const LayerPtr& l : chain) {
        if (!l) return false;
    }
    // Axes given as input 1 must be a constant: computed axes could change per run.
    for (const LayerPtr& mean : {chain[0], chain[3]}) {
        const BlobList& inputs = mean->getInputs();
        if (inputs.size() > 2 || (inputs.size() == 2 && inputs[1] && !isConstantBlob(inputs[1]))) {
            return false;
        }
    }
    // These blobs are taken while the old layers still hold them in their slots; the rewiring at
    // the end needs them after those layers are gone.
    const BlobPtr x = chain[0]->getInputs()[0];
    const BlobPtr scale = getConstantInput(chain[7]);
    const BlobPtr bias = getConstantInput(chain[8]);
    const BlobPtr y = chain[8]->getOutputs()[0];
    const BlobPtr eps = getConstantInput(chain[4]);
    if (!x || !scale || !bias || !y || !eps) return false;

    // eps: one value that does not add axes to the variance.
    if (!eps->hasStaticData() || eps->isSequence() || eps->getShape().isUnsettled() ||
        eps->getShape().elementCount() != 1) {
        return false;
    }
    // The type of eps is not compared, since its value is read as float32 whatever it is stored
    // as.
    const int32_t type = x->getDatatype();
    if (!isFloatType(type) || scale->getDatatype() != type || bias->getDatatype() != type ||
        y->getDatatype() != type || scale->isSequence() || bias->isSequence()) {
        return false;
    }
    const Shape& xShape = x->getShape();
    int32_t axis = -1;
    // With the rank of x unknown, eps may have rank 0 or 1 at most: shape {1, 1} would add an axis
    // if x turned out to be a vector.
    if (xShape.isUnsettled()) {
        if (!fitsUnsettled(scale->getShape()) || !fitsUnsettled(bias->getShape()) ||
            eps->getShape().rank() > 1) {
            return false;
        }
    } else {
        const uint32_t rank = xShape.rank();
        // A scalar has no last axis, and rank - 1 would wrap around in unsigned arithmetic.
        if (rank == 0) return false;
        const uint32_t last = xShape.dim(-1);
        if (!fitsSettled(scale->getShape(), rank, last) ||
            !fitsSettled(bias->getShape(), rank, last) || eps->getShape().rank() > rank) {
            return false;
        }
        // The axis is stored counted from the front, so rank 3 gives 2. For an unknown shape it
        // stays -1.
        axis = static_cast<int32_t>(rank - 1);
    }
    std::shared_ptr<core::ConstTensor> epsData = eps->getTensorForRead(util::kDatatypeFloat32);
    if (!epsData || !epsData->getData()) return false;
    const float epsilon = epsData->getDataAs<float>()[0];

    // A layer of the new name would be replaced in the layer table.
    const std::string fusedName = "layer_normalization_fused_" + chain[8]->getName();
    if (graph.getLayerManager().hasLayer(fusedName)) return false;

    // Editing starts here. The kept blobs would otherwise be dropped once orphaned, as y loses its
    // writer and scale and bias lose a reader. eps is not kept, because its value now lives in
    // epsilon.
    removeLayers(chain, {x, scale, bias, y});
    auto fused = std::make_shared<LayerNormalizationLayer>(fusedName, context, axis, epsilon,
                                                           util::kDatatypeFloat32);
    // replaceInput throws for a slot that does not exist, so the slot for the bias is added before
    // it is filled.
    graphAppendEmptyInput(fused);
    addLayer(fused);
    replaceOutput(fused, y, 0);
    replaceInput(fused, x, 0);
    replaceInput(fused, scale, 1);
    replaceInput(fused, bias, 2);
    return true;
}

}  // namespace nodra::core::fuse
