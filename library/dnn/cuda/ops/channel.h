// The channel handles of the CUDA module: InnerProduct (input rows times the
// transposed weights, plus the bias), Scale (a per-channel factor and addend along one
// axis), Concat (inputs joined along one axis) and Split (the input cut into
// consecutive pieces along one axis), all on the channel kernels.
//
// Axes cross the interface as bits counted from the innermost logical axis (1 x = W,
// 2 y = H, 4 z = C, 8 w = N); the kernels see a tensor along the axis as outer blocks,
// positions and the inner run, whose length is the axis's stride in the stored layout.
// An axis bit's logical position is axisPositionOfBit (ops/gather.h).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dnn/cuda/ops/gather.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// The stride in elements of logical axis `axis` in a tensor of these stored dims and
// layout (NHWC stores C innermost, then W, H, N).
uint64_t storedAxisStride(const std::array<uint32_t, 4>& stored, uint32_t layout, int axis);

// K (the row length) and M (the row count) of an inner product's input of logical
// dims (x, y, z, w) by its rank bit (2, 4 or 8); false for another bit.
bool innerProductRows(const std::array<uint32_t, 4>& dims, int32_t rankBit, uint64_t* k,
                      uint64_t* m);

// Bound memories: output, input, weight, bias (empty without one).
class InnerProductHandle final : public Handle {
public:
    explicit InnerProductHandle(int32_t rankBit) : rankBit(rankBit) {}
    const int32_t rankBit;
};

// Bound memories: output, input (empty: in place on the output), scale, bias (empty
// without one).
class ScaleHandle final : public Handle {
public:
    explicit ScaleHandle(int axis) : axis(axis) {}
    const int axis;
};

// Bound memories: output, then the inputs in order. The run computes in `layout`:
// NHWC when every input was stored NHWC at creation, else NCHW.
class ConcatHandle final : public Handle {
public:
    ConcatHandle(int axis, uint32_t layout) : axis(axis), layout(layout) {}
    const int axis;
    const uint32_t layout;
};

// Where output k's piece lies inside one outer block of the NCHW input.
struct SplitSegment {
    uint64_t offset;      // start of the piece in the block
    uint64_t size;        // axisExtent * innerSize: one outer block of the output
    uint64_t axisExtent;  // the output's extent along the axis
    uint64_t innerSize;   // the NCHW stride of the axis
};

// Bound memories: input, then the outputs in order (the update compares their shapes
// too, since the segments are fixed at creation).
class SplitHandle final : public Handle {
public:
    std::vector<SplitSegment> segments;
    uint64_t sourceBlock = 0;  // innerSize * the input's extent along the axis
    // Three outputs of equal extent that cover the input: the three-way kernel, one
    // pass over the input.
    bool threeWay() const {
        return segments.size() == 3 && segments[0].axisExtent == segments[1].axisExtent &&
               segments[1].axisExtent == segments[2].axisExtent && segments[0].size > 0 &&
               3 * segments[0].size == sourceBlock;
    }
};

}  // namespace nodra::dnn::cuda
