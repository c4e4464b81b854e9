// Recognises layer normalization over the last axis written out as nine layers,
//   d = x - ReduceMean(x), y = d / Sqrt(ReduceMean(d * d) + eps) * scale + bias,
// and replaces them by one LayerNormalizationLayer reading x, scale and bias and
// writing y. Both means reduce axis -1 and keep it; eps, scale and bias are
// constants; every intermediate result feeds only the next layer of the chain (the
// difference feeds the square and the division) and none is a graph output. The
// pass refuses (leaving the graph as it was) whenever the new layer could compute
// something else: eps not one element, scale or bias not one value per element of
// the last axis of x or of a rank above x's, element types that differ.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class LayerNormFuser : public LayerFuser {
public:
    LayerNormFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "LayerNormFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
