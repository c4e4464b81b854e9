// The DepthToSpace and SpaceToDepth handles: the input read in NCHW order (an NHWC
// input is converted first), the output written NCHW. The queries take four-axis
// records whose block size divides the extents it must and whose output has the
// operation's extents; anything else stays on the CPU.
#pragma once

#include <cstdint>

#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// Whether the records fit the rearrangement (kDepthToSpaceCrd, kDepthToSpaceDcr or
// kSpaceToDepth) with block size bs: rank 4, bs >= 1 dividing the extents it splits,
// the output's extents those of the operation, below 2^31 elements.
bool fitsDepthSpace(int32_t order, const DimXYZW& output, const DimXYZW& input, int32_t bs);

class DepthSpaceHandle final : public Handle {
public:
    DepthSpaceHandle(int32_t order, int32_t blocksize) : order(order), blocksize(blocksize) {}
    const int32_t order;
    const int32_t blocksize;
};

}  // namespace nodra::dnn::cuda
