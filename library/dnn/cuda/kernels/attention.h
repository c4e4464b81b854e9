// Launcher of the flash attention kernel (attention_items.h), in both element types:
// out = softmax(scale * Q.K + mask).V with bands of R query rows per block and tiles
// of C keys, `sharedBytes` of dynamic shared memory (flashAttnSharedMemSize for R, C,
// the accumulator choice and out.x). A null mask adds nothing (its shape is not
// read); a mask extent that differs from its reference (out.w, out.z, Q.y, V.y) is
// broadcast. With `raiseLimit` the kernel's dynamic shared-memory limit is set to
// `sharedBytes` first, and a refusal is returned without launching. The grid is
// (ceil(Q.y / R), out.z, out.w) of 512-thread blocks, one band each; a zero extent
// is a launch error.
#pragma once

#include "dnn/cuda/kernels/attention_items.h"
#include "dnn/cuda/kernels/broadcast_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// The threads of a flash attention block.
constexpr unsigned kFlashAttentionThreads = 512;

cudaError_t launchFlashAttention(float* out, const float* q, const float* k, const float* v,
                                 float scale, uint4 outShape, uint4 qShape, uint4 kShape,
                                 uint4 vShape, float* mask, uint4 maskShape, unsigned rows,
                                 unsigned keys, unsigned sharedBytes, bool raiseLimit,
                                 bool sharedAccumulator);
cudaError_t launchFlashAttention(__half* out, const __half* q, const __half* k, const __half* v,
                                 float scale, uint4 outShape, uint4 qShape, uint4 kShape,
                                 uint4 vShape, __half* mask, uint4 maskShape, unsigned rows,
                                 unsigned keys, unsigned sharedBytes, bool raiseLimit,
                                 bool sharedAccumulator);

// The mask's broadcast instantiation (broadcastMask's bits over x key, y row, z head,
// w batch: the extents that differ from their reference), 0 without a mask.
inline unsigned flashMaskFlags(bool hasMask, const uint4& outShape, const uint4& qShape,
                               const uint4& vShape, const uint4& maskShape) {
    if (!hasMask) return 0;
    const bool flags[4] = {maskShape.x != vShape.y, maskShape.y != qShape.y,
                           maskShape.z != outShape.z, maskShape.w != outShape.w};
    return broadcastMask(flags);
}

// The row bands of a launch (gridDim.x).
constexpr unsigned flashRowBlocks(unsigned queries, unsigned rows) {
    return (queries + rows - 1) / rows;
}

}  // namespace nodra::dnn::cuda::kernels
