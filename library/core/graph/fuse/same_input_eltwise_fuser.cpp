#include "core/graph/fuse/same_input_eltwise_fuser.h"

#include <utility>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/pass_conditions.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/eltwise_layer.h"

namespace nodra::core::fuse {

namespace {

// Operations whose result does not depend on the operand order, NaN operands
// included. Max and Min are left out: their kernels answer the second operand when
// either one is NaN, so Max(x, c) and Max(c, x) differ for a NaN x.
bool isOrderFree(int32_t mode) {
    switch (mode) {
        case kEltwiseMul:
        case kEltwiseAdd:
        case kEltwiseEqual:
        case kEltwiseAnd:
        case kEltwiseOr:
        case kEltwiseXor:
        case kEltwiseMean:
        case kEltwiseBitwiseAnd:
        case kEltwiseBitwiseOr:
        case kEltwiseBitwiseXor:
            return true;
        default:
            return false;
    }
}

// One present output, present inputs: the only form compared.
std::shared_ptr<EltwiseLayer> asTwoInputEltwise(const LayerPtr& layer) {
    auto eltwise = std::dynamic_pointer_cast<EltwiseLayer>(layer);
    if (!eltwise) return nullptr;
    const BlobList& in = eltwise->getInputs();
    const BlobList& out = eltwise->getOutputs();
    if (in.size() != 2 || !in[0] || !in[1] || out.size() != 1 || !out[0]) return nullptr;
    return eltwise;
}

bool sameOperation(const LayerPtr& first, const LayerPtr& second) {
    auto a = asTwoInputEltwise(first);
    auto b = asTwoInputEltwise(second);
    if (!a || !b || a == b || a->getMode() != b->getMode()) return false;
    // Caffe sums weigh their inputs.
    if (a->getCoefficients() != b->getCoefficients()) return false;
    const BlobList& x = a->getInputs();
    const BlobList& y = b->getInputs();
    if (x[0] == y[0] && x[1] == y[1]) return true;
    // Weighted sums give each position its own coefficient.
    return isOrderFree(a->getMode()) && a->getCoefficients().empty() && x[0] == y[1] &&
           x[1] == y[0];
}

}  // namespace

SameInputEltwiseFuser::SameInputEltwiseFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {}

bool SameInputEltwiseFuser::fuse(LayerPtr& layer) {
    if (!layer || layer->getOutputs().size() != 1 || !layer->getOutputs()[0]) return false;
    const std::vector<LayerPtr> readers =
        graphConsumersOf(graph, layer->getOutputs()[0]->getName());
    if (readers.size() < 2) return false;

    // An output may go when it is no graph output (its name must stay) and no layer
    // holding sub-graphs reads it (they hold the blob itself).
    auto droppable = [this](const LayerPtr& eltwise) {
        const BlobPtr& out = eltwise->getOutputs()[0];
        return !graphIsOutputBlob(graph, out) && !isReadBySubgraphHolder(graph, out);
    };
    // The last reader with a partner after it, and its first partner; the later one
    // goes unless only the earlier one's output may go.
    LayerPtr kept, dropped;
    for (size_t a = 0; a < readers.size(); ++a) {
        for (size_t d = a + 1; d < readers.size(); ++d) {
            if (!sameOperation(readers[a], readers[d])) continue;
            if (droppable(readers[d])) {
                kept = readers[a];
                dropped = readers[d];
            } else if (droppable(readers[a])) {
                kept = readers[d];
                dropped = readers[a];
            } else {
                continue;
            }
            break;
        }
    }
    if (!kept) return false;

    const BlobPtr keptOut = kept->getOutputs()[0];
    const BlobPtr droppedOut = dropped->getOutputs()[0];
    for (const LayerPtr& reader : graphConsumersOf(graph, droppedOut->getName())) {
        for (size_t j = 0; j < reader->getInputs().size(); ++j) {
            if (reader->getInputs()[j] == droppedOut) {
                replaceInput(reader, keptOut, static_cast<int32_t>(j));
            }
        }
    }
    removeLayers({dropped}, {});
    return true;
}

}  // namespace nodra::core::fuse
