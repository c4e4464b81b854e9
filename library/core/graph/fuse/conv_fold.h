// What the passes that fold constants into a convolution's weight and bias share:
// the test that a convolution may be rewritten at all, and the checks of the data a
// fold reads, all made before the graph is changed. Model data are outside input: a
// fold reads only float32 constants whose data are known and whose element counts
// match the output channels, and refuses anything else rather than failing later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/graph/fuse/layer_fuser.h"
#include "util/shape.h"

namespace nodra::core {
class ConvolutionLayer;
}

namespace nodra::core::fuse {

// A plain convolution (isPlainConvolution) with two or three
// inputs, a constant weight (input 1) and, with three inputs, a constant bias
// (input 2).
bool isFoldableConvolution(const LayerFuser& fuser, const LayerPtr& layer);

// The parts of a foldable convolution a fold reads and replaces.
struct ConvolutionFold {
    std::shared_ptr<ConvolutionLayer> conv;
    BlobPtr weight;
    BlobPtr bias;                 // null when the convolution has no bias
    uint32_t outputChannels = 0;  // weight dimension 0
    uint32_t spatialRank = 0;     // weight rank - 2: the output has rank spatialRank + 2
};

// Present when the layer is a foldable convolution whose weight is a float32
// constant with data of rank 3 or more and at least one output channel, and whose
// bias, when it has one, is a float32 constant with data of one element per output
// channel.
std::optional<ConvolutionFold> inspectConvolutionFold(const LayerFuser& fuser,
                                                      const LayerPtr& layer);

// The blob is a float32 constant tensor (no sequence) with data known before
// inference and a settled shape of at least one element.
bool isFloatConstantWithData(const LayerFuser& fuser, const BlobPtr& blob);

// The shape holds one value per output channel laid out along the channel axis of a
// convolution output of rank spatialRank + 2: [1, C, 1, ...] of that rank, or
// [C, 1, ...] of rank spatialRank + 1.
bool isPerChannelShape(const Shape& shape, uint32_t spatialRank, uint32_t channels);

// [channels, 1, ..., 1] of that rank (at least 1): a per-channel vector broadcast
// along every axis but the first.
Shape channelRowsShape(uint32_t channels, uint32_t rank);

// Completes the writes of a blob made by a fold and marks it constant.
void finishConstant(const BlobPtr& blob);

}  // namespace nodra::core::fuse
