// Small helpers the layers share for operands that arrive as blobs (shape values,
// axes) and for the axis codes handed to accelerator modules.
#pragma once

#include <cstdint>
#include <vector>

namespace nodra::core {

class Blob;
class LayerBase;

// A float32 value as int32: truncated toward zero, saturating at the int32 range,
// NaN as 0. Integer operands pass through float32 views, so every integer a layer
// reads from a blob goes through this conversion.
int32_t saturatingInt32(float value);

// The first `count` values of the blob, read as float32 and converted with
// saturatingInt32. `count` must not exceed the blob's element count
// (NodraInternalLogicError otherwise).
std::vector<int32_t> readInt32Values(Blob& blob, uint64_t count);

// The same as int64, read from the operand's own element type (exact for int64;
// floats truncated toward zero, saturating at the int64 range, NaN as 0), for
// operands whose range a layer checks itself (counts, K, lengths): a value beyond
// int32 stays out of range rather than clamping into it.
std::vector<int64_t> readInt64Values(Blob& blob, uint64_t count);

// The accelerator code of an axis of a tensor of that rank: the axis in negative
// form (axis - rank when not negative) -1 gives 1 (x, innermost), -2 gives 2 (y),
// -3 gives 4 (z), -4 gives 8 (w), any other value 0.
int32_t accelerationAxisMask(int32_t axis, int32_t rank);

// The blob check of the layers with one input and one output: NodraInvalidLayer
// "input blob type should not be Sequence" for a sequence input (tested first), then
// "Expected 1 input and 1 output blobs, but <n> input and <m> output blobs
// specified." for other counts.
void checkOneToOne(LayerBase& layer);

}  // namespace nodra::core
