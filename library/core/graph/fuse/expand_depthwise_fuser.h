// Joins a 1x1 expansion and the 3x3 depthwise convolution that alone reads it into
// one ExpandDepthwiseLayer, which runs them in bands of rows so that the
// intermediate map is read back from the L2 instead of the L3 and is never whole.
// Only where that map is larger than a core's L2 (kBandedMinIntermediateBytes), on
// the CPU, for float32 layers of settled 4-D shapes: the expansion a 1x1 kernel of
// one group with unit strides and dilations and no pads, the depthwise layer one
// filter of one channel per channel, 3x3, dilation 1, strides 1 x 1 or 2 x 2, each
// with at most an element-wise fused activation and no fused Add, and the
// intermediate no graph output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

// The least intermediate map that is worth the bands: 512 KiB, a core's L2 on the
// benchmark host; a smaller one stays in the L2 between the two layers.
constexpr uint64_t kBandedMinIntermediateBytes = uint64_t{512} << 10;

class ExpandDepthwiseFuser : public LayerFuser {
public:
    ExpandDepthwiseFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "ExpandDepthwiseFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
