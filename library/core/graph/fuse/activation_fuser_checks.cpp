/*
 * Decides whether a matched chain of element-wise layers may become one activation, and whether a
 * layer may take in the activation that reads its result. Two tests judge a single candidate
 * layer, while isReplaceableActivationChain weighs the whole match against the layer names of the
 * graph. The functions share no state and answer only true or false, so a fuser can run them one
 * after another and give up before its first edit. A null or unexpected layer yields false.
 */
#include "core/graph/fuse/activation_fuser_checks.h"

#include <algorithm>
#include <cmath>

#include "core/graph/blob.h"
#include "core/graph/fuse/pass_conditions.h"
#include "core/graph/graph.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/clip_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/simd/activation.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

// A bound given as input `slot` must be a constant scalar near the value; without
// that input the attribute holds.
bool isBoundNear(const LayerFuser& fuser, const LayerPtr& clip, size_t slot, float attribute,
                 float value, float tolerance) {
    const BlobList& inputs = clip->getInputs();
    if (slot < inputs.size() && inputs[slot]) {
        return fuser.isConstantScalarNear(inputs[slot], value, tolerance);
    }
    // The comparison is strict and also fails for a NaN attribute. With value 0 and tolerance
    // 0.0001, an attribute of 0.00005 passes and one of 0.0001 does not.
    return std::fabs(attribute - value) < tolerance;
}

}  // namespace

bool isBinaryEltwiseOfMode(const LayerPtr& layer, int32_t mode) {
    auto eltwise = std::dynamic_pointer_cast<EltwiseLayer>(layer);
    if (!eltwise || eltwise->getMode() != mode) return false;
    if (layer->getInputs().size() != 2 || layer->getOutputs().size() != 1) return false;
    // A weight of -1 would turn an addition into a difference although the mode still says add. An
    // empty coefficient list passes.
    for (float coefficient : eltwise->getCoefficients()) {
        if (coefficient != 1.0f) return false;
    }
    return true;
}

bool isClipWithBoundsNear(const LayerFuser& fuser, const LayerPtr& layer, float low, float high,
                          float tolerance) {
    auto clip = std::dynamic_pointer_cast<activation::ClipLayer>(layer);
    if (!clip) return false;
    const size_t inputs = layer->getInputs().size();
    if (inputs < 1 || inputs > 3 || layer->getOutputs().size() != 1) return false;
    return isBoundNear(fuser, layer, 1, clip->minValue, low, tolerance) &&
           isBoundNear(fuser, layer, 2, clip->maxValue, high, tolerance);
}

bool isReplaceableActivationChain(const LayerFuser& fuser, const Graph& graph,
                                  const LayerPtr& source, const BlobPtr& x,
                                  const std::vector<LayerPtr>& chain, const std::string& newName) {
    if (!source || !x || chain.empty()) return false;
    std::vector<LayerPtr> all = chain;
    all.push_back(source);
    for (size_t i = 0; i < all.size(); ++i) {
        if (!all[i]) return false;
        for (size_t j = i + 1; j < all.size(); ++j) {
            if (all[i] == all[j]) return false;
        }
    }
    if (source->getOutputs().empty() || source->getOutputs()[0] != x) return false;
    if (x->isSequence() || !isFloatType(x->getDatatype())) return false;

    const Shape& xShape = x->getShape();
    for (const LayerPtr& layer : chain) {
        if (!std::dynamic_pointer_cast<EltwiseLayer>(layer)) continue;
        for (const BlobPtr& input : layer->getInputs()) {
            // Only the rank is compared, not the extents. With x of shape (1, 8, 16), a constant
            // of shape (1, 1, 1, 1) is refused because broadcasting would give the chain's result
            // four axes. A rank 0 constant passes even while x's shape is unsettled.
            if (!fuser.isConstantBlob(input)) continue;
            if (input->isSequence() || !isFloatType(input->getDatatype())) return false;
            const uint32_t rank = input->getShape().rank();
            if (rank == 0) continue;
            if (xShape.isUnsettled() || rank > xShape.rank()) return false;
        }
    }

    const auto& layers = graph.getLayerManager().layersByName();
    auto taken = layers.find(newName);
    // A chain layer may own the name because it is removed; if source owns it, the answer is
    // false, as source stays.
    return taken == layers.end() ||
           std::find(chain.begin(), chain.end(), taken->second) != chain.end();
}

bool isAbsorbableActivation(const std::shared_ptr<ActivationLayer>& act, const BlobPtr& y) {
    if (!act || !y || act->getOutputs().size() != 1) return false;
    const BlobPtr z = act->getOutputs()[0];
    const BlobList& inputs = act->getInputs();
    if (!z || z == y || inputs.size() != 1 || inputs[0] != y) return false;
    const Shape probeShape = y->isSequence() || y->isUnsettled() ? Shape() : y->getShape();
    // The kernel is built only to learn its type and is dropped at once.
    return std::dynamic_pointer_cast<simd::ActivationNormal>(
               act->makeSimdActivation(util::kDatatypeFloat32, probeShape)) != nullptr;
}

}  // namespace nodra::core::fuse
