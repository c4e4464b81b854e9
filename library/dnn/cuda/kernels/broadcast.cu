// The broadcast family's kernels and launchers (broadcast.h), in the build's element
// type: the 16 Broadcast instantiations and ExpandForward.
#include "dnn/cuda/kernels/broadcast.h"
#include "dnn/cuda/kernels/device_block.cuh"

namespace nodra::dnn::cuda::kernels {

namespace {

template <bool W, bool Z, bool Y, bool X>
__global__ void Broadcast(uint64_t n, const T* __restrict__ source, T* __restrict__ output,
                          uint4 extents) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        output[i] = source[broadcastSourceIndex<W, Z, Y, X>(uint32_t(i), extents)];
}

struct LaunchBroadcast {
    uint64_t n;
    const T* source;
    T* output;
    uint4 extents;
    template <bool W, bool Z, bool Y, bool X>
    void run() const {
        Broadcast<W, Z, Y, X><<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, source, output,
                                                                            extents);
    }
};

__global__ void ExpandForward(uint64_t n, T* __restrict__ output, const T* __restrict__ source,
                              uint4 out, uint4 src) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        output[i] = source[expandSourceIndex(uint32_t(i), out, src)];
}

}  // namespace

cudaError_t launchBroadcast(uint64_t n, const T* source, T* output, const uint4* extents,
                            const bool* flags) {
    if (n == 0) return cudaSuccess;
    dispatchBroadcast(broadcastMask(flags), LaunchBroadcast{n, source, output, *extents});
    return cudaGetLastError();
}

cudaError_t launchExpandForward(uint64_t n, T* output, const T* source, const uint4* outputExtents,
                                const uint4* sourceExtents) {
    if (n == 0) return cudaSuccess;
    ExpandForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, output, source, *outputExtents,
                                                                 *sourceExtents);
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
