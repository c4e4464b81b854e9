#include "core/graph/fuse/min_max_fuser.h"

#include <cmath>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/clip_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

float firstValue(const BlobPtr& blob) {
    std::shared_ptr<core::ConstTensor> data = blob->getTensorForRead(util::kDatatypeFloat32);
    return data->getDataAs<float>()[0];
}

// The input of a two-input layer that is not `blob`.
BlobPtr otherInput(const LayerPtr& layer, const BlobPtr& blob) {
    const BlobList& inputs = layer->getInputs();
    return inputs[0] == blob ? inputs[1] : inputs[0];
}

}  // namespace

MinMaxFuser::MinMaxFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    p.addBoundaryNode("any", [](LayerPtr&) { return true; });
    p.addInnerNode("min",
                   [this](LayerPtr& layer) { return isBoundedEltwise(layer, kEltwiseMin); });
    p.addInnerNode("max",
                   [this](LayerPtr& layer) { return isBoundedEltwise(layer, kEltwiseMax); });
    p.addEdge("any", 0, "min", kAnyPort, anyEdge);
    p.addEdge("min", 0, "max", kAnyPort, notGraphOutputEdge);
    addPattern("", "any", p);
}

bool MinMaxFuser::isBound(const BlobPtr& blob) const {
    if (!isConstantBlob(blob) || !blob->hasStaticData() || blob->isSequence()) return false;
    const Shape& shape = blob->getShape();
    return !shape.isUnsettled() && shape.elementCount() == 1;
}

bool MinMaxFuser::isBoundedEltwise(const LayerPtr& layer, int32_t mode) const {
    if (!isEltwiseOfMode(layer, mode)) return false;
    const BlobList& inputs = layer->getInputs();
    if (inputs.size() != 2 || !inputs[0] || !inputs[1]) return false;
    if (layer->getOutputs().size() != 1 || !layer->getOutputs()[0]) return false;
    // Exactly one constant operand: the bound.
    const bool first = isConstantBlob(inputs[0]);
    const bool second = isConstantBlob(inputs[1]);
    if (first == second) return false;
    return isBound(first ? inputs[0] : inputs[1]);
}

bool MinMaxFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    LayerPtr minLayer = result->pattern.bound("min");
    LayerPtr maxLayer = result->pattern.bound("max");
    const BlobPtr between = minLayer->getOutputs()[0];
    const BlobPtr hiBlob = getConstantInput(minLayer);
    const BlobPtr x = otherInput(minLayer, hiBlob);
    const BlobPtr loBlob = otherInput(maxLayer, between);
    const BlobPtr z = maxLayer->getOutputs()[0];
    if (!isBound(loBlob)) return false;

    // The Clip computes in the operand's float type; the bounds must be of that type
    // so that reading them as float32 loses nothing.
    const int32_t type = x->getDatatype();
    if (type != util::kDatatypeFloat32 && type != util::kDatatypeFloat16) return false;
    if (hiBlob->getDatatype() != type || loBlob->getDatatype() != type ||
        z->getDatatype() != type) {
        return false;
    }
    // The Clip's output has x's shape: a bound of higher rank would have widened it.
    const bool scalarBounds = hiBlob->getShape().isScalar() && loBlob->getShape().isScalar();
    if (!scalarBounds && (x->isUnsettled() || z->isUnsettled() || z->getShape() != x->getShape())) {
        return false;
    }
    const float lo = firstValue(loBlob);
    const float hi = firstValue(hiBlob);
    // With lo > hi the pair answers lo everywhere, a Clip hi: not the same.
    if (std::isnan(lo) || std::isnan(hi) || lo > hi) return false;
    const std::string name = maxLayer->getName() + ".fuser";
    // A model layer of that name would be replaced in the layer table.
    if (graph.getLayerManager().hasLayer(name)) return false;

    auto clip = std::make_shared<activation::ClipLayer>(name, context, lo, hi);
    addLayer(clip);
    removeLayers({minLayer, maxLayer}, {x, z});
    replaceOutput(clip, z, 0);
    replaceInput(clip, x, 0);
    return true;
}

}  // namespace nodra::core::fuse
