// RootMeanSquareNormalizationFuser: the written-out chain
//   x * (1 / sqrt(ReduceMean(x * x) + epsilon))
// becomes one RootMeanSquareNormalizationLayer over the ReduceMean's axes. A weight
// multiplication that follows stays and reads the new layer's output. Epsilon and
// the dividend 1 must be constants of exactly one element.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class RootMeanSquareNormalizationFuser : public LayerFuser {
public:
    RootMeanSquareNormalizationFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "RootMeanSquareNormalizationFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
