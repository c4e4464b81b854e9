/*
 * Swaps a matched chain of six layers for a single normalization layer. The node conditions
 * registered in the constructor judge each layer alone, and the edges fix which output feeds which
 * input. fuse() then tests what needs the bound layers together: the ranks, the epsilon value and
 * the new name. Only after the last refusal does it remove the chain and attach the new layer to
 * the blobs x and y, which outlive it.
 */
#include "core/graph/fuse/rms_norm_fuser.h"

#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/convert_value_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/reduce_layer.h"
#include "core/graph/layer/rms_normalization_layer.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

// The counts tested here let the pattern conditions index inputs 0 and 1, and fuse() take output
// 0, without range checks. A slot may still hold null, so callers that need the blob test it
// themselves.
bool isBinaryEltwise(const LayerPtr& layer, int32_t mode) {
    return isEltwiseOfMode(layer, mode) && layer->getInputs().size() == 2 &&
           layer->getOutputs().size() == 1;
}

// A ReduceMean over attribute axes whose result keeps the reduced axes, so that it
// lines up with x again (without them the final product would broadcast the means
// along other axes), and that does reduce (not the no-op form of empty axes).
bool isKeptMean(const LayerPtr& layer) {
    // A single input means there is no axes input, which is why fuse() can rely on getAxes()
    // alone.
    auto reduce = std::dynamic_pointer_cast<ReduceLayer>(layer);
    return reduce && reduce->getMode() == ReduceLayer::kReduceMean &&
           reduce->getInputs().size() == 1 && reduce->getOutputs().size() == 1 &&
           reduce->getKeepdims() && !reduce->isNoop();
}

bool isSqrtLayer(const LayerPtr& layer) {
    auto convert = std::dynamic_pointer_cast<ConvertValueLayer>(layer);
    return convert && convert->getMode() == ConvertValueLayer::kSqrt &&
           convert->getInputs().size() == 1 && convert->getOutputs().size() == 1;
}

}  // namespace

RootMeanSquareNormalizationFuser::RootMeanSquareNormalizationFuser(
    Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    p.addBoundaryNode("any", [](LayerPtr&) { return true; });
    p.addInnerNode("square", [](LayerPtr& l) {
        // Compares blob objects, not values: a product of two different blobs is no square, even
        // if they hold equal data.
        return isBinaryEltwise(l, kEltwiseMul) && l->getInputs()[0] &&
               l->getInputs()[0] == l->getInputs()[1];
    });
    p.addInnerNode("mean", [](LayerPtr& l) { return isKeptMean(l); });
    // The constants must be single values (isConstantScalarNear counts them).
    p.addInnerNode("add_epsilon", [this](LayerPtr& l) {
        // The window only limits the size: 1e-5 passes, 0.01 does not. The actual value is read
        // later in fuse().
        return isBinaryEltwise(l, kEltwiseAdd) &&
               isConstantScalarNear(l->getInputs()[1], 0.0f, 0.001f);
    });
    p.addInnerNode("sqrt", [](LayerPtr& l) { return isSqrtLayer(l); });
    p.addInnerNode("reciprocal", [this](LayerPtr& l) {
        return isBinaryEltwise(l, kEltwiseDiv) &&
               isConstantScalarNear(l->getInputs()[0], 1.0f, 0.001f);
    });
    p.addInnerNode("mul", [](LayerPtr& l) { return isBinaryEltwise(l, kEltwiseMul); });
    // This edge and the one to "mul" leave the same output of "any", which ties the squared blob
    // to the one scaled at the end.
    p.addEdge("any", 0, "square", kAnyPort, anyEdge);
    p.addEdge("square", 0, "mean", 0, notGraphOutputEdge);
    p.addEdge("mean", 0, "add_epsilon", 0, notGraphOutputEdge);
    p.addEdge("add_epsilon", 0, "sqrt", 0, notGraphOutputEdge);
    // Port 1 is the divisor. Division is not symmetric, so the root must sit there for the layer
    // to compute 1 / sqrt.
    p.addEdge("sqrt", 0, "reciprocal", 1, notGraphOutputEdge);
    p.addEdge("any", 0, "mul", 0, anyEdge);
    // The ports are fixed here too: x must be the left operand and the reciprocal the right one.
    // The edges between inner nodes refuse graph outputs because those blobs disappear, while y
    // carries no such condition and may be one.
    p.addEdge("reciprocal", 0, "mul", 1, notGraphOutputEdge);
    addPattern("", "any", p);
}

// Worked example for x = [3, 4], reduced over its only axis with epsilon 0: the mean of squares is
// 12.5, its root about 3.536, the reciprocal about 0.283, and y is about [0.849, 1.131].
bool RootMeanSquareNormalizationFuser::fuse(LayerPtr& layer) {
    MatchResult matched = match(layer);
    if (!matched) return false;
    const Pattern& p = matched->pattern;
    // The order matters, since the code below picks layers by position: 0 gives x, 1 the axes, 2
    // epsilon, 4 the dividend and 5 the output and the name.
    const std::vector<LayerPtr> chain{p.bound("square"),      p.bound("mean"),
                                      p.bound("add_epsilon"), p.bound("sqrt"),
                                      p.bound("reciprocal"),  p.bound("mul")};
    for (const LayerPtr& l : chain) {
        if (!l) return false;
    }
    auto mean = std::dynamic_pointer_cast<ReduceLayer>(chain[1]);
    const BlobPtr x = chain[0]->getInputs()[0];
    const BlobPtr y = chain[5]->getOutputs()[0];
    const BlobPtr epsilonBlob = chain[2]->getInputs()[1];
    const BlobPtr one = chain[4]->getInputs()[0];
    if (!mean || !x || !y || !epsilonBlob || !one) return false;
    // The single values must not add axes to the result.
    const Shape& xShape = x->getShape();
    // Broadcasting takes the larger rank: with x of rank 3, an epsilon of shape [1, 1, 1] fits,
    // but [1, 1, 1, 1] would make the result rank 4. While the shape of x is unsettled, only rank
    // 0 or 1 is accepted.
    const uint32_t maxRank = xShape.isUnsettled() ? 1 : xShape.rank();
    if (epsilonBlob->getShape().rank() > maxRank || one->getShape().rank() > maxRank) return false;
    std::shared_ptr<core::ConstTensor> epsilonData =
        epsilonBlob->getTensorForRead(util::kDatatypeFloat32);
    if (!epsilonData || !epsilonData->getData()) return false;
    // Element 0 is the whole constant, as the pattern accepted only a single value.
    const float epsilon = epsilonData->getDataAs<float>()[0];
    const std::string sourceName = chain[5]->getName();
    // A layer of the new name would be replaced in the layer table.
    if (graph.getLayerManager().hasLayer("root_mean_square_normalization_fused_" + sourceName)) {
        return false;
    }
    const std::vector<int32_t> axes = mean->getAxes();
    // Nothing has changed up to here.

    removeLayers(chain, {x, y});
    auto fused =
        std::make_shared<RootMeanSquareNormalizationLayer>(context, axes, sourceName, epsilon);
    addLayer(fused);
    replaceOutput(fused, y, 0);
    replaceInput(fused, x, 0);
    return true;
}

}  // namespace nodra::core::fuse
