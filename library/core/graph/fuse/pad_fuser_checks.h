// What the passes that remove or fold a Pad layer ask of it: the pads and the fill
// value when they are known while the graph is built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/graph/layer/pad_layer.h"

namespace nodra::core::fuse {

// The layer as a Pad (CenterCropPad included), or null.
std::shared_ptr<PadLayer> asPadLayer(const std::shared_ptr<LayerBase>& layer);

// The pads of the Pad as float32 values (all begins, then all ends) when they are known
// statically; nothing otherwise. A Pad without a pads input has no values.
std::optional<std::vector<float>> staticPadValues(PadLayer& pad);

// Every value is 0 (a NaN is not).
bool allZero(const std::vector<float>& values);

// A constant Pad whose fill is statically 0, with 2 * rank pads (rank >= 3) that leave
// the batch and channel axes (0 and 1) alone: the padding a convolution or pooling
// could do itself. The pads are written to `pads`.
bool isZeroSpatialConstantPad(PadLayer& pad, std::vector<float>& pads);

// The begin and end pads of the spatial axes 2 .. rank - 1, truncated toward zero;
// false when one is negative (a crop) or does not fit int32.
bool spatialPads(const std::vector<float>& pads, std::vector<int64_t>& begins,
                 std::vector<int64_t>& ends);

}  // namespace nodra::core::fuse
