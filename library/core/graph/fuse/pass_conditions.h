// Conditions that several fusion passes share.
#pragma once

#include <memory>

#include "core/graph/blob.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/convert_value_layer.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

// The layer as a Cast, or null. CastLike takes its type from a second input at run
// time and does not count.
inline std::shared_ptr<ConvertValueLayer> asCastLayer(const std::shared_ptr<LayerBase>& layer) {
    auto cast = std::dynamic_pointer_cast<ConvertValueLayer>(layer);
    if (!cast || cast->getMode() != ConvertValueLayer::kCast) return nullptr;
    return cast;
}

// A layer holding sub-graphs (If, Loop) reads the blob. Its sub-graphs hold the blob
// object itself, not the holder's input slot, so a pass may not merge such a blob
// into another one.
inline bool isReadBySubgraphHolder(const Graph& graph, const std::shared_ptr<Blob>& blob) {
    if (!blob) return false;
    for (const std::shared_ptr<LayerBase>& reader : graphConsumersOf(graph, blob->getName())) {
        if (reader->hasSubgraphs()) return true;
    }
    return false;
}

// A float32 or float16 element type: the types a fused float layer computes in.
inline bool isFloatType(int32_t datatype) {
    return datatype == util::kDatatypeFloat32 || datatype == util::kDatatypeFloat16;
}

// The layer reads exactly the two blobs, in either order.
inline bool readsExactly(const std::shared_ptr<LayerBase>& layer, const std::shared_ptr<Blob>& a,
                         const std::shared_ptr<Blob>& b) {
    const BlobList& inputs = layer->getInputs();
    return inputs.size() == 2 &&
           ((inputs[0] == a && inputs[1] == b) || (inputs[0] == b && inputs[1] == a));
}

}  // namespace nodra::core::fuse
