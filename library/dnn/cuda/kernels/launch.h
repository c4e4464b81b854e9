// What every kernel family shares: the element type of the build, the qualifier of
// functions compiled for both host and device, and the launch geometry.
//
// Each kernel file is compiled twice, once per build: T is float, or __half when
// NODRA_CUDA_HALF_BUILD is defined. The items of a family (<family>_items.h) are
// __host__ __device__ functions of one element or one tile; <family>.cu wraps them
// in thin grid-stride kernels and launchers, and host/<family>.cpp gives launchers of
// the same signatures that loop over the items on the host (the host-emulation
// variant of the plug-in and the kernels' tests).
//
// Launch convention: 512-thread blocks, ceil(n / 512) blocks, no dynamic shared
// memory, stream 0; a launcher with n = 0 returns cudaSuccess without launching and
// otherwise returns cudaGetLastError(). Kernels walk their items with a 64-bit
// grid-stride index, so a count may pass 2^32.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

#if defined(__CUDACC__)
#define NODRA_HD __host__ __device__
#else
#define NODRA_HD
#endif

namespace nodra::dnn::cuda::kernels {

#if defined(NODRA_CUDA_HALF_BUILD)
using T = __half;
#else
using T = float;
#endif

constexpr unsigned kBlockThreads = 512;
constexpr unsigned kWarpThreads = 32;
// gridDim.x of compute capability 3.0 and later.
constexpr uint64_t kMaxGridBlocks = 2147483647;

// The blocks of an element-wise launch over n items (0 for none); a count beyond
// kMaxGridBlocks full blocks is covered by the grid-stride loop.
constexpr uint64_t elementBlocks(uint64_t n) {
    const uint64_t blocks = n / kBlockThreads + (n % kBlockThreads != 0 ? 1 : 0);
    return blocks < kMaxGridBlocks ? blocks : kMaxGridBlocks;
}

// An element as float (exact), and a float rounded to the element type (to nearest
// even): the families that compute in float in both builds load and store with them.
NODRA_HD inline float toFloat(float x) { return x; }
NODRA_HD inline float toFloat(__half x) { return __half2float(x); }
template <typename E>
NODRA_HD inline E fromFloat(float x) {
    if constexpr (sizeof(E) == 4) {
        return x;
    } else {
        return __float2half(x);
    }
}

// The threads of a block that reduces one row of `length` elements (the softmax
// prepare pass, layer normalization): the row rounded up to whole warps of `warp`
// threads, at most kBlockThreads, so that short rows leave no warp idle.
constexpr unsigned rowBlockThreads(uint64_t length, uint32_t warp) {
    return length >= kBlockThreads ? kBlockThreads : unsigned((length + warp - 1) / warp * warp);
}

// The element of a broadcast operand that output element i reads: the output's
// coordinates from its extents along d0 to d2 (the outermost is the plain quotient),
// dotted with the operand's stride record (0 on the axes it is broadcast along), in
// 32-bit arithmetic read as a signed offset (operands have fewer than 2^31 elements).
NODRA_HD inline int32_t broadcastOffset(uint64_t i, const uint3& extents, const uint4& strides) {
    const uint32_t j = uint32_t(i);
    const uint32_t c0 = j % extents.x, q0 = j / extents.x;
    const uint32_t c1 = q0 % extents.y, q1 = q0 / extents.y;
    const uint32_t c2 = q1 % extents.z, c3 = q1 / extents.z;
    return int32_t(c0 * strides.x + c1 * strides.y + c2 * strides.z + c3 * strides.w);
}

}  // namespace nodra::dnn::cuda::kernels
