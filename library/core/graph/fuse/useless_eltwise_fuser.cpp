#include "core/graph/fuse/useless_eltwise_fuser.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/fuse/pass_conditions.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/output_shape_info.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

// The value that leaves the other operand unchanged, for the removable operations.
bool neutralValue(int32_t mode, float& value) {
    switch (mode) {
        case kEltwiseAdd:
        case kEltwiseSub:
            value = 0.0f;
            return true;
        case kEltwiseMul:
        case kEltwiseDiv:
        case kEltwisePow:
            value = 1.0f;
            return true;
        default:
            return false;
    }
}

// x - c, x / c and x ^ c: the constant must be the second operand.
bool isOrderSensitive(int32_t mode) {
    return mode == kEltwiseSub || mode == kEltwiseDiv || mode == kEltwisePow;
}

constexpr uint32_t kNegativeZeroBits = 0x80000000u;

uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

UselessEltwiseFuser::UselessEltwiseFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    p.addBoundaryNode("any", [](LayerPtr&) { return true; });
    p.addInnerNode("eltwise", [this](LayerPtr& layer) { return isNoOp(layer); });
    p.addEdge("any", 0, "eltwise", kAnyPort, anyEdge);
    addPattern("", "any", p);
}

bool UselessEltwiseFuser::isNoOp(const LayerPtr& layer) const {
    auto eltwise = std::dynamic_pointer_cast<EltwiseLayer>(layer);
    if (!eltwise || !eltwise->getCoefficients().empty()) return false;
    const BlobList& inputs = eltwise->getInputs();
    const BlobList& outputs = eltwise->getOutputs();
    if (inputs.size() != 2 || !inputs[0] || !inputs[1]) return false;
    if (outputs.size() != 1 || !outputs[0]) return false;
    float neutral = 0.0f;
    const int32_t mode = eltwise->getMode();
    if (!neutralValue(mode, neutral)) return false;

    // The constant operand is input 0 when that one has known data, else input 1.
    const bool constantFirst = inputs[0]->hasStaticData();
    if (constantFirst && isOrderSensitive(mode)) return false;
    const BlobPtr c = constantFirst ? inputs[0] : inputs[1];
    const BlobPtr v = constantFirst ? inputs[1] : inputs[0];
    const BlobPtr y = outputs[0];
    if (!isConstantBlob(c) || !c->hasStaticData() || c->isSequence()) return false;
    if (isConstantBlob(v) || v->isSequence()) return false;
    if (graphIsOutputBlob(graph, v) && graphIsOutputBlob(graph, y)) return false;
    if (isReadBySubgraphHolder(graph, v) || isReadBySubgraphHolder(graph, y)) return false;

    // The output must be the operand: same element type and same shape.
    if (v->getDatatype() == util::kDatatypeUndefined || y->getDatatype() != v->getDatatype()) {
        return false;
    }
    // float32 reading could round a float64 constant onto the neutral value.
    if (c->getDatatype() == util::kDatatypeFloat64) return false;
    const Shape& cShape = c->getShape();
    if (cShape.isUnsettled()) return false;
    if (!cShape.isScalar()) {
        if (v->isUnsettled() || !eltwise->inputsSettled() || !eltwise->canInferOutputShape()) {
            return false;
        }
        const OutputShapeInfoList shapes = eltwise->inferOutputShapes();
        if (shapes.empty() || !shapes[0].hasShape || shapes[0].isSequence ||
            shapes[0].shape != v->getShape()) {
            return false;
        }
    }

    // Every element exactly neutral, compared by bits: with denormals flushed a float
    // comparison would take a subnormal for 0, yet a thread without the flush adds it.
    // Either zero counts for the sums; only the sign of a zero result can differ
    // (-0 + 0 is +0), and the two zeros compare equal.
    const uint64_t count = cShape.elementCount();
    if (count == 0) return true;
    std::shared_ptr<core::ConstTensor> data = c->getTensorForRead(util::kDatatypeFloat32);
    if (!data || !data->getData()) return false;
    const float* values = data->getDataAs<float>();
    const uint32_t neutralBits = bitsOf(neutral);
    const bool sum = neutral == 0.0f;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t bits = bitsOf(values[i]);
        if (bits != neutralBits && !(sum && bits == kNegativeZeroBits)) return false;
    }
    return true;
}

bool UselessEltwiseFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    LayerPtr eltwise = result->pattern.bound("eltwise");
    const BlobList& inputs = eltwise->getInputs();
    const BlobPtr v = inputs[0]->hasStaticData() ? inputs[1] : inputs[0];
    const BlobPtr y = eltwise->getOutputs()[0];
    // The operand must be the one the matched producer writes.
    if (graphProducerOf(graph, v->getName()) != layer) return false;
    removeLayers({eltwise}, {v, y});
    bypassBlob(v, y);
    return true;
}

}  // namespace nodra::core::fuse
