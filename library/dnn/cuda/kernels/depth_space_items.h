// The items of the depth-space family, shared by the device kernels (depth_space.cu)
// and the host launchers (host/depth_space.cpp): DepthToSpace in its two channel
// orders and SpaceToDepth on NCHW tensors, and the reversal of time-major sequences
// by their lengths. Extents records are {W, H, C, N} (N is not read); elements move
// unchanged (the half build copies 16-bit patterns, its zero fill is +0). Index
// arithmetic is 32-bit.
#pragma once

#include <cstdint>

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

enum DepthSpaceOrder : int32_t { kDepthToSpaceCrd = 0, kDepthToSpaceDcr = 1, kSpaceToDepth = 2 };

// The input element of output element i.
template <int32_t Order>
NODRA_HD inline uint32_t depthSpaceSource(uint32_t i, const uint4& in, const uint4& out,
                                          uint32_t bs) {
    const uint32_t w = i % out.x, h = i / out.x % out.y, c = i / (out.x * out.y) % out.z;
    const uint32_t b = i / (out.x * out.y * out.z);
    uint32_t channel, row, column;
    if (Order == kSpaceToDepth) {
        const uint32_t k = c / in.z;
        channel = c % in.z;
        row = h * bs + k / bs;
        column = w * bs + k % bs;
    } else {
        const uint32_t offset = (h % bs) * bs + w % bs;
        channel =
            Order == kDepthToSpaceCrd ? c * bs * bs + offset : offset * (in.z / (bs * bs)) + c;
        row = h / bs;
        column = w / bs;
    }
    return ((b * in.z + channel) * in.y + row) * in.x + column;
}

// Sequences [time][batch][inner]: output step t of batch entry b is input step
// lengths[b] - 1 - t, zero from the entry's length on.
template <typename E>
NODRA_HD inline void reverseBySequence(uint32_t i, E* output, const E* input,
                                       const int32_t* lengths, uint32_t step, uint32_t inner) {
    const uint32_t t = i / step, r = i % step;
    const int64_t s = int64_t(lengths[r / inner]) - 1 - int64_t(t);
    if (s < 0)
        output[i] = E(0.0f);
    else
        output[i] = input[uint32_t(s) * step + r];
}

}  // namespace nodra::dnn::cuda::kernels
