// Launchers of the transpose family (transpose_items.h). TransposeForward gathers n
// output elements in the element-wise launch; TransposeBlockForward runs
// tiles.blocks blocks of min(U, 16) x min(V, 16) threads. Input and output must not
// overlap.
#pragma once

#include "dnn/cuda/kernels/launch.h"
#include "dnn/cuda/kernels/transpose_items.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchTransposeForward(uint64_t n, const float* input, float* output,
                                   const TransposeStrides& source, const TransposeStrides& strides);
cudaError_t launchTransposeForward(uint64_t n, const __half* input, __half* output,
                                   const TransposeStrides& source, const TransposeStrides& strides);
cudaError_t launchTransposeBlockForward(const float* input, float* output,
                                        const TransposeTiles& tiles);
cudaError_t launchTransposeBlockForward(const __half* input, __half* output,
                                        const TransposeTiles& tiles);

// The block of the tile kernel for these records: (min(U, 16), min(V, 16)).
inline unsigned transposeBlockWidth(const TransposeTiles& t) {
    return unsigned(t.extentU < kTransposeTileEdge ? t.extentU : kTransposeTileEdge);
}
inline unsigned transposeBlockHeight(const TransposeTiles& t) {
    return unsigned(t.extentV < kTransposeTileEdge ? t.extentV : kTransposeTileEdge);
}

}  // namespace nodra::dnn::cuda::kernels
