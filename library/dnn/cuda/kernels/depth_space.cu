// The depth-space family's kernels and launchers (depth_space.h), in the build's
// element type.
#include "dnn/cuda/kernels/depth_space.h"
#include "dnn/cuda/kernels/device_block.cuh"

namespace nodra::dnn::cuda::kernels {

namespace {

template <int32_t Order>
__global__ void DepthSpaceForward(uint64_t n, const T* __restrict__ input, T* __restrict__ output,
                                  uint4 in, uint4 out, uint32_t bs) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        output[i] = input[depthSpaceSource<Order>(uint32_t(i), in, out, bs)];
}

__global__ void ReverseBySequenceForward(T* __restrict__ output, const T* __restrict__ input,
                                         uint64_t n, const int32_t* __restrict__ lengths,
                                         uint32_t step, uint32_t inner) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        reverseBySequence(uint32_t(i), output, input, lengths, step, inner);
}

}  // namespace

cudaError_t launchDepthSpaceForward(int32_t order, uint64_t n, const T* input, T* output,
                                    const uint4* inExtents, const uint4* outExtents, int32_t bs) {
    if (n == 0) return cudaSuccess;
    const unsigned blocks = unsigned(elementBlocks(n));
    if (order == kDepthToSpaceCrd)
        DepthSpaceForward<kDepthToSpaceCrd>
            <<<blocks, kBlockThreads>>>(n, input, output, *inExtents, *outExtents, uint32_t(bs));
    else if (order == kDepthToSpaceDcr)
        DepthSpaceForward<kDepthToSpaceDcr>
            <<<blocks, kBlockThreads>>>(n, input, output, *inExtents, *outExtents, uint32_t(bs));
    else
        DepthSpaceForward<kSpaceToDepth>
            <<<blocks, kBlockThreads>>>(n, input, output, *inExtents, *outExtents, uint32_t(bs));
    return cudaGetLastError();
}

cudaError_t launchReverseBySequenceForward(T* output, const T* input, uint64_t n,
                                           const int32_t* lengths, uint32_t batch, uint32_t inner) {
    if (n == 0) return cudaSuccess;
    ReverseBySequenceForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(
        output, input, n, lengths, batch * inner, inner);
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
