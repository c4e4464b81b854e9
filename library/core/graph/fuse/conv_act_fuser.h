// Absorbs an activation that reads a convolution's output into the convolution: the
// convolution keeps the activation object and applies it itself, the blobs the
// activation reads its parameters from (Clip bounds, PRelu slope) become extra
// inputs of the convolution, and the activation layer leaves the graph. After a
// fused residual Add (Conv -> Add -> activation) an element-wise activation without
// extra inputs is absorbed too, and applies to the sum (activationAfterAdd).
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class ConvActFuser : public LayerFuser {
public:
    ConvActFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "ConvActFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
