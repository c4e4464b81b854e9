// Replaces GELU written out as x * (erf(x / sqrt(2)) + 1) * 0.5 in five element-wise
// layers by one GeluLayer reading x. The scaling by 1/sqrt(2) may be a division by
// sqrt(2) or a multiplication by 1/sqrt(2); the factor 0.5 must come last.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class GeluFuser : public LayerFuser {
public:
    GeluFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "GeluFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
