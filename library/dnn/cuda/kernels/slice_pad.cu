// The slice and pad family's kernels and launchers (slice_pad.h), in the build's
// element type.
#include "dnn/cuda/kernels/device_block.cuh"
#include "dnn/cuda/kernels/slice_pad.h"

namespace nodra::dnn::cuda::kernels {

namespace {

__global__ void SliceForward(uint64_t n, const T* __restrict__ input, T* __restrict__ output,
                             uint4 inStrides, uint4 outStrides, int4 starts, int4 steps) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        sliceElement(uint32_t(i), input, output, inStrides, outStrides, starts, steps);
}

// The begin pads are read once per thread.
template <int32_t Mode>
__global__ void PadForward(uint64_t n, const T* __restrict__ input, T* __restrict__ output,
                           const T* __restrict__ pads, const T* __restrict__ constant, int4 in,
                           int4 out, int32_t rank) {
    const int4 begin = beginPads(pads, rank);
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        padElement<Mode>(uint32_t(i), input, output, begin, constant, in, out);
}

}  // namespace

cudaError_t launchSliceForward(uint64_t n, const T* input, T* output, const uint4* inStrides,
                               const uint4* outStrides, const int4* starts, const int4* steps) {
    if (n == 0) return cudaSuccess;
    SliceForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, input, output, *inStrides,
                                                                *outStrides, *starts, *steps);
    return cudaGetLastError();
}

cudaError_t launchPadForward(int32_t mode, uint64_t n, const T* input, T* output, const T* pads,
                             const T* constant, const int4* inExtents, const int4* outExtents,
                             int32_t rank) {
    if (n == 0) return cudaSuccess;
    const unsigned blocks = unsigned(elementBlocks(n));
    if (mode == kPadConstant)
        PadForward<kPadConstant><<<blocks, kBlockThreads>>>(n, input, output, pads, constant,
                                                            *inExtents, *outExtents, rank);
    else if (mode == kPadEdge)
        PadForward<kPadEdge><<<blocks, kBlockThreads>>>(n, input, output, pads, constant,
                                                        *inExtents, *outExtents, rank);
    else
        PadForward<kPadReflect><<<blocks, kBlockThreads>>>(n, input, output, pads, constant,
                                                           *inExtents, *outExtents, rank);
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
