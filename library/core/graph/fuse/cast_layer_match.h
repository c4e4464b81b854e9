// Recognising the Cast layers that the cast passes rewrite.
#pragma once

#include <memory>

#include "core/graph/layer/convert_value_layer.h"

namespace nodra::core::fuse {

// The layer as a Cast, or null. CastLike takes its type from a second input at run
// time and does not count.
inline std::shared_ptr<ConvertValueLayer> asCastLayer(const std::shared_ptr<LayerBase>& layer) {
    auto cast = std::dynamic_pointer_cast<ConvertValueLayer>(layer);
    if (!cast || cast->getMode() != ConvertValueLayer::kCast) return nullptr;
    return cast;
}

}  // namespace nodra::core::fuse
