// Replaces Max(Min(x, hi), lo) with constant one-element bounds by one Clip layer
// holding lo and hi, named after the Max with ".fuser" appended. Only Min first and
// Max second is recognised, and only where the Clip gives the same values: float
// operands of one type, lo <= hi, no bound widening the result's shape.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class MinMaxFuser : public LayerFuser {
public:
    MinMaxFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "MinMaxFuser"; }
    bool fuse(LayerPtr& layer) override;

private:
    // An element-wise layer of that mode with two inputs, one of them a one-element
    // graph constant with data.
    bool isBoundedEltwise(const LayerPtr& layer, int32_t mode) const;
    bool isBound(const BlobPtr& blob) const;
};

}  // namespace nodra::core::fuse
