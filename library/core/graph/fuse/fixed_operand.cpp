/*
 * Decides whether a blob's values can be baked into a rewrite, and reads them out as floats.
 * isFixedOperand walks upstream from the blob with a stack and gives up at the first layer or
 * source blob that breaks the rule; readFixedVector asks it first, then checks the shape before
 * touching the data.
 */
#include "core/graph/fuse/fixed_operand.h"

#include <set>
#include <string>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

bool isFixedOperand(const Graph& graph, const std::shared_ptr<Blob>& blob) {
    if (!graphIsConstantBlob(graph, blob) || !blob->hasStaticData()) return false;
    // Walk the producers upstream; a model's constant sub-graphs are small, but the
    // walk is iterative and visits each layer once whatever the model holds.
    std::vector<std::shared_ptr<Blob>> pending{blob};
    std::set<std::string> visited;
    while (!pending.empty()) {
        const std::shared_ptr<Blob> current = pending.back();
        pending.pop_back();
        std::shared_ptr<LayerBase> producer = graphProducerOf(graph, current->getName());
        if (!producer) {
            if (!graphIsConstantBlob(graph, current)) return false;
            continue;
        }
        // A layer reached over two paths, as in a diamond, is expanded once; its inputs are
        // already pending or done.
        if (!visited.insert(producer->getName()).second) continue;
        if (producer->usesInputShapeOnly() || producer->hasSubgraphs()) return false;
        for (const std::shared_ptr<Blob>& input : producer->getInputs()) {
            if (input) pending.push_back(input);
        }
    }
    return true;
}

std::optional<std::vector<float>> readFixedVector(const Graph& graph,
                                                  const std::shared_ptr<Blob>& blob) {
    if (!blob || blob->isSequence() || !isFixedOperand(graph, blob)) return std::nullopt;
    const Shape& shape = blob->getShape();
    if (shape.isUnsettled() || shape.rank() != 1) return std::nullopt;
    const uint64_t count = shape.elementCount();
    // An empty operand is a valid answer, an empty vector rather than nullopt, and is given
    // without asking for a tensor.
    if (count == 0) return std::vector<float>();
    std::shared_ptr<core::ConstTensor> data = blob->getTensorForRead(util::kDatatypeFloat32);
    if (!data || !data->getData()) return std::nullopt;
    const float* values = data->getDataAs<float>();
    return std::vector<float>(values, values + count);
}

}  // namespace nodra::core::fuse
