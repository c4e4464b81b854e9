// What the passes that replace an activation written out in element-wise layers
// (GELU, hard sigmoid, hard swish) by one activation layer share: the layer tests of
// their patterns and the checks, made after a match and before any change, that the
// replacing layer computes what the chain computed. Model data are outside input: a
// chain whose constants would widen the result's shape, whose element type is not a
// float type, or whose new layer name is taken stays as it is. Also the test of the
// passes that move an activation layer into the layer whose result it reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core {
class ActivationLayer;
}

namespace nodra::core::fuse {

// 1/6 in single precision, the slope of the hard sigmoid that the hard sigmoid and
// hard swish chains write out, and how near their constants must be to the values.
constexpr float kOneSixth = 0.166666672f;
constexpr float kHardActivationTolerance = 0.0001f;

// An EltwiseLayer of that mode with exactly two inputs and one output that weighs
// every input once (no coefficients other than 1).
bool isBinaryEltwiseOfMode(const LayerPtr& layer, int32_t mode);

// A ClipLayer with one output and one to three inputs whose bounds lie within
// `tolerance` of `low` and `high` (strictly): a present bound input must be a
// constant scalar near the value, an absent one is the layer's attribute. Unlike
// ClipLayer::prepareMinMaxBlobs it makes nothing on the layer.
bool isClipWithBoundsNear(const LayerFuser& fuser, const LayerPtr& layer, float low, float high,
                          float tolerance);

// The checks of a matched chain `chain` (the layers to remove, in order) that reads x,
// output 0 of `source`, before it becomes one activation layer named `newName`
// reading x:
// - source and the chain layers are distinct layers;
// - x is a float32 or float16 tensor;
// - every constant input of an element-wise layer of the chain is a float32 or
//   float16 blob of rank 0, or of a rank not above x's settled rank (a scalar of a
//   higher rank would widen the chain's result; the activation keeps x's shape);
// - no layer outside the chain already has the name `newName`.
bool isReplaceableActivationChain(const LayerFuser& fuser, const Graph& graph,
                                  const LayerPtr& source, const BlobPtr& x,
                                  const std::vector<LayerPtr>& chain, const std::string& newName);

// An activation that reads y alone and writes one other blob, with an element-wise
// CPU kernel (positional ones address axes): one that the layer writing y can apply
// to its own result.
bool isAbsorbableActivation(const std::shared_ptr<ActivationLayer>& act, const BlobPtr& y);

}  // namespace nodra::core::fuse
