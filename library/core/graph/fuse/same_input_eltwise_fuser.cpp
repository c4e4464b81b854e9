#include "core/graph/fuse/same_input_eltwise_fuser.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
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

// What two readers must share to compute the same: the mode, the coefficients (Caffe
// sums weigh their inputs) and the inputs, in either order where the order does not
// matter and no coefficient tells the positions apart. Readers with equal keys are
// the pairs the pass merges; grouping them by key takes one look at each reader
// instead of one at every pair of a blob's many readers.
using OperationKey = std::tuple<int32_t, std::vector<float>, uintptr_t, uintptr_t>;

// The key of a two-input element-wise reader, or nothing for a reader that matches no
// other (not such a layer, or a NaN coefficient, which equals nothing).
std::optional<OperationKey> operationKey(const LayerPtr& layer) {
    auto eltwise = asTwoInputEltwise(layer);
    if (!eltwise) return std::nullopt;
    const std::vector<float>& coefficients = eltwise->getCoefficients();
    for (float c : coefficients) {
        if (std::isnan(c)) return std::nullopt;
    }
    const BlobList& in = eltwise->getInputs();
    auto first = reinterpret_cast<uintptr_t>(in[0].get());
    auto second = reinterpret_cast<uintptr_t>(in[1].get());
    if (isOrderFree(eltwise->getMode()) && coefficients.empty() && second < first) {
        std::swap(first, second);
    }
    return OperationKey{eltwise->getMode(), coefficients, first, second};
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
    // goes unless only the earlier one's output may go. A reader's partners are the
    // later readers of its key: the first of them when its own output may go, else
    // the first whose output may.
    std::map<OperationKey, std::vector<size_t>> alike;
    for (size_t r = 0; r < readers.size(); ++r) {
        if (std::optional<OperationKey> key = operationKey(readers[r])) alike[*key].push_back(r);
    }
    LayerPtr kept, dropped;
    size_t last = 0;
    for (const auto& entry : alike) {
        const std::vector<size_t>& positions = entry.second;
        // The first later position whose output may go, scanning from the end.
        size_t laterDroppable = positions.size();
        for (size_t i = positions.size(); i-- > 0;) {
            const LayerPtr& a = readers[positions[i]];
            const bool aDroppable = droppable(a);
            if (i + 1 < positions.size() && (aDroppable || laterDroppable < positions.size())) {
                if (!kept || positions[i] > last) {
                    const LayerPtr& d = readers[positions[aDroppable ? i + 1 : laterDroppable]];
                    const bool dDroppable = !aDroppable || droppable(d);
                    kept = dDroppable ? a : d;
                    dropped = dDroppable ? d : a;
                    last = positions[i];
                }
                break;
            }
            if (aDroppable) laterDroppable = i;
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
