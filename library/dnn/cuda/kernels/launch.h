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

}  // namespace nodra::dnn::cuda::kernels
