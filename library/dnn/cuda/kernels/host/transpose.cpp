// The transpose family's launchers on the host: the gather loops over its items;
// each tile block runs on the block emulator, its (x, y) threads laid out row by row
// over a block of whole warps (the lanes past width x height stay idle).
#include <cstdio>

#include "dnn/cuda/kernels/host/block_emulator.h"
#include "dnn/cuda/kernels/transpose.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// Transposes either element by element or tile by tile. The element path calls one item per index
// on the calling thread. The tile path emulates a grid in which a block handles a tile with one
// thread per (x, y) position, and it turns an emulator fault into a launch error.
template <typename E>
cudaError_t transposeForward(uint64_t n, const E* input, E* output, const TransposeStrides& source,
                             const TransposeStrides& strides) {
    for (uint64_t i = 0; i < n; ++i) transposeItem(i, input, output, source, strides);
    return cudaSuccess;
}

template <typename E>
cudaError_t transposeBlockForward(const E* input, E* output, const TransposeTiles& tiles) {
    if (tiles.blocks == 0) return cudaSuccess;
    // Tiles beyond the grid limit are not lost: the stride loop below gives each block several.
    // With 2 blocks and 5 tiles, block 0 would take tiles 0, 2 and 4.
    const uint64_t blocks = tiles.blocks < kMaxGridBlocks ? tiles.blocks : kMaxGridBlocks;
    const unsigned width = transposeBlockWidth(tiles), height = transposeBlockHeight(tiles);
    // Rounds up to whole warps of 32: a width of 8 and a height of 5 need 40 threads and get 64,
    // of which 24 are idle.
    const unsigned threads = (width * height + kWarpThreads - 1) / kWarpThreads * kWarpThreads;
    // The 0 asks for no shared storage, since the tile item is given none.
    const std::string fault = host::emulateGrid(
        static_cast<unsigned>(blocks), threads, 0, [&](const host::EmulatedBlock& block) {
            const unsigned t = block.thread();
            // Idle lanes must leave here, because their t / width would be a row at or past
            // height.
            if (t >= width * height) return;
            // With a width of 8, thread 19 has x = 3 and y = 2 in every tile it visits.
            for (uint64_t b = block.block(); b < tiles.blocks; b += blocks)
                transposeTileItem(b, t % width, t / width, input, output, tiles);
        });
    // An empty fault text means success. After a fault the output may be only partly written.
    if (fault.empty()) return cudaSuccess;
    std::fprintf(stderr, "TransposeBlockForward: %s\n", fault.c_str());
    return cudaErrorLaunchFailure;
}

}  // namespace

cudaError_t launchTransposeForward(uint64_t n, const float* input, float* output,
                                   const TransposeStrides& source,
                                   const TransposeStrides& strides) {
    return transposeForward(n, input, output, source, strides);
}
cudaError_t launchTransposeForward(uint64_t n, const __half* input, __half* output,
                                   const TransposeStrides& source,
                                   const TransposeStrides& strides) {
    return transposeForward(n, input, output, source, strides);
}
cudaError_t launchTransposeBlockForward(const float* input, float* output,
                                        const TransposeTiles& tiles) {
    return transposeBlockForward(input, output, tiles);
}
cudaError_t launchTransposeBlockForward(const __half* input, __half* output,
                                        const TransposeTiles& tiles) {
    return transposeBlockForward(input, output, tiles);
}

}  // namespace nodra::dnn::cuda::kernels
