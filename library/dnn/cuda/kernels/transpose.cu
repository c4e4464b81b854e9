// The transpose family's kernels and launchers (transpose.h), in the build's element
// type.
#include "dnn/cuda/kernels/device_block.cuh"
#include "dnn/cuda/kernels/transpose.h"

namespace nodra::dnn::cuda::kernels {

__global__ void TransposeForward(uint64_t n, const T* __restrict__ input, T* __restrict__ output,
                                 TransposeStrides source, TransposeStrides strides) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        transposeItem(i, input, output, source, strides);
}

cudaError_t launchTransposeForward(uint64_t n, const T* input, T* output,
                                   const TransposeStrides& source, const TransposeStrides& strides) {
    if (n == 0) return cudaSuccess;
    TransposeForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, input, output, source,
                                                                    strides);
    return cudaGetLastError();
}

__global__ void TransposeBlockForward(const T* __restrict__ input, T* __restrict__ output,
                                      TransposeTiles tiles) {
    for (uint64_t block = blockIdx.x; block < tiles.blocks; block += gridDim.x)
        transposeTileItem(block, threadIdx.x, threadIdx.y, input, output, tiles);
}

cudaError_t launchTransposeBlockForward(const T* input, T* output, const TransposeTiles& tiles) {
    if (tiles.blocks == 0) return cudaSuccess;
    const uint64_t blocks = tiles.blocks < kMaxGridBlocks ? tiles.blocks : kMaxGridBlocks;
    const dim3 threads(transposeBlockWidth(tiles), transposeBlockHeight(tiles), 1);
    TransposeBlockForward<<<unsigned(blocks), threads>>>(input, output, tiles);
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
