// Per-layer steps of the graph attach the layer to a NodraException passing through
// them (the first attachment wins) and rethrow it.
#pragma once

#include <utility>

#include "core/graph/layer_base.h"
#include "util/exceptions.h"

namespace nodra::core {

template <typename Step>
decltype(auto) withLayerContext(LayerBase& layer, Step&& step) {
    try {
        return std::forward<Step>(step)();
    } catch (util::exceptions::NodraException& error) {
        error.setLayer(layer.getName(), layer.getDisplayType());
        throw;
    }
}

}  // namespace nodra::core
