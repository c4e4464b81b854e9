// The items of the broadcast family, shared by the device kernels (broadcast.cu) and
// the host launchers (host/broadcast.cpp): a tensor of up to four axes copied into a
// larger output by repeating it along the axes where its extent is 1. Extents
// records are innermost first (x, y, z, w); elements move unchanged (the half build
// copies 16-bit patterns). Index arithmetic is 32-bit.
#pragma once

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// Broadcast<W, Z, Y, X>: the source element of output element i, the axes whose flag
// is set repeated (the source has extent 1 there). The outermost coordinate is the
// plain quotient; the output's w is never read.
template <bool W, bool Z, bool Y, bool X>
NODRA_HD inline uint32_t broadcastSourceIndex(uint32_t i, const uint4& e) {
    const uint32_t cx = i % e.x, cy = i / e.x % e.y, cz = i / (e.x * e.y) % e.z;
    const uint32_t cw = i / (e.x * e.y * e.z);
    const uint32_t sx = X ? 1 : e.x, sy = Y ? 1 : e.y, sz = Z ? 1 : e.z;
    return (((W ? 0 : cw) * sz + (Z ? 0 : cz)) * sy + (Y ? 0 : cy)) * sx + (X ? 0 : cx);
}

// ExpandForward: the repeated axes are those where the source extent is 1.
NODRA_HD inline uint32_t expandSourceIndex(uint32_t i, const uint4& out, const uint4& src) {
    uint32_t e = i % out.x, q = i / out.x;
    uint32_t c = q % out.y, q2 = q / out.y;
    uint32_t b = q2 % out.z, a = q2 / out.z;
    if (src.x == 1) e = 0;
    if (src.y == 1) c = 0;
    if (src.z == 1) b = 0;
    if (src.w == 1) a = 0;
    return ((a * src.z + b) * src.y + c) * src.x + e;
}

// The Broadcast instantiation of four flags, innermost first (any non-zero byte set),
// as a 4-bit mask: bit 3 x, bit 2 y, bit 1 z, bit 0 w.
inline unsigned broadcastMask(const bool* flags) {
    return (flags[0] ? 8u : 0u) | (flags[1] ? 4u : 0u) | (flags[2] ? 2u : 0u) |
           (flags[3] ? 1u : 0u);
}

// Calls f.template run<W, Z, Y, X>() for the mask's instantiation.
template <typename F>
void dispatchBroadcast(unsigned mask, F&& f) {
#define NODRA_CUDA_BROADCAST_CASE(m)                                              \
    case m:                                                                       \
        f.template run<((m)&1) != 0, ((m)&2) != 0, ((m)&4) != 0, ((m)&8) != 0>(); \
        break;
    switch (mask & 15u) {
        NODRA_CUDA_BROADCAST_CASE(0)
        NODRA_CUDA_BROADCAST_CASE(1)
        NODRA_CUDA_BROADCAST_CASE(2)
        NODRA_CUDA_BROADCAST_CASE(3)
        NODRA_CUDA_BROADCAST_CASE(4)
        NODRA_CUDA_BROADCAST_CASE(5)
        NODRA_CUDA_BROADCAST_CASE(6)
        NODRA_CUDA_BROADCAST_CASE(7)
        NODRA_CUDA_BROADCAST_CASE(8)
        NODRA_CUDA_BROADCAST_CASE(9)
        NODRA_CUDA_BROADCAST_CASE(10)
        NODRA_CUDA_BROADCAST_CASE(11)
        NODRA_CUDA_BROADCAST_CASE(12)
        NODRA_CUDA_BROADCAST_CASE(13)
        NODRA_CUDA_BROADCAST_CASE(14)
        NODRA_CUDA_BROADCAST_CASE(15)
    }
#undef NODRA_CUDA_BROADCAST_CASE
}

}  // namespace nodra::dnn::cuda::kernels
