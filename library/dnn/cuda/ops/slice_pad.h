// The Slice and Pad handles. Both read their input in NCHW order (an NHWC input is
// converted first) and write an NCHW output.
//
// Slice: the starts and steps the layer resolved, innermost first, fixed at creation
// (the slicePlan function, shared with the tests); a request that would read outside
// the input is refused. Pad: the pads and the fill value are memories read at every
// run, so computed pads and a fill value that changes between runs take effect
// without a new handle; mode 0 constant, 1 reflect, 2 edge.
#pragma once

#include <cstdint>

#include "dnn/cuda/ops/gather.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

struct SlicePlan {
    int4 starts;  // innermost first; 0 past the rank
    int4 steps;   // innermost first; 1 past the rank
};
// The plan of `rank` starts and steps (outermost first) for these extents; false when
// an output coordinate would read outside the input.
bool slicePlan(const Dims4& output, const Dims4& input, uint32_t rank, const int32_t* starts,
               const int32_t* steps, SlicePlan* plan);

class SliceHandle final : public Handle {
public:
    explicit SliceHandle(const SlicePlan& plan) : plan(plan) {}
    const SlicePlan plan;
};

class PadHandle final : public Handle {
public:
    explicit PadHandle(int32_t mode) : mode(mode) {}
    const int32_t mode;
};

}  // namespace nodra::dnn::cuda
