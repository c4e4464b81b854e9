// The pointwise forms on the sgemm ("sgemm", "sgemm-tail-dots" and its "-shared",
// "small-k"): the products go to the sgemm kernels of the job (job.sgemm, weights
// row-major), the small-K tiles or the tiled path, and the epilogue follows chunk by
// chunk; a shared input is packed first, in a pass of the PackInput round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/simd/conv_pointwise_body_common.h"
#include "core/simd/conv_pointwise_tail_dots_body.h"

namespace nodra::core::simd {
namespace {

// The units [begin, end) on the sgemm: each run of pixels of one image and one
// output-channel block goes in chunks of kPointwiseSgemmChunk pixels, C = W x input
// over all input channels (the sgemm's own K blocks; the tile kernels apply the
// epilogue of pointwiseFinish as they store the last one), then the rest of the
// epilogue while the chunk is still in cache. The sgemm's sums of an element do
// not depend on where its tile starts, so the results do not depend on the job
// split.

// The units [begin, end) of the PackInput round (PointwiseJob::packedInput): each
// a K block of the sgemm's input rows of one panel of pixels, copied into the
// panel's place in the pre-packed B, or of the last tailCols pixels, transposed by
// pointwisePackColumns.
inline void pointwisePackInput(const PointwiseJob& p, int32_t begin, int32_t end) {
    const blas::SgemmKernels& kernels = *p.sgemm;
    const int32_t panel = kernels.packedBPanelCols;
    const int32_t cols = static_cast<int32_t>(p.pixels - p.tailCols);
    const int64_t panels = cols / panel;
    const int64_t perBlock = panels + (p.tailCols > 0 ? 1 : 0);
    const int64_t kBlocks = (p.cin + kernels.blockK - 1) / kernels.blockK;
    for (int64_t u = begin; u < end; ++u) {
        const int64_t n = u / (kBlocks * perBlock);
        const int64_t rest = u % (kBlocks * perBlock);
        const int32_t kb = static_cast<int32_t>(rest / perBlock) * kernels.blockK;
        const int64_t j = rest % perBlock;
        const int32_t kc = p.cin - kb < kernels.blockK ? p.cin - kb : kernels.blockK;
        const float* src = p.input + n * p.inBatch + kb * p.inChannel;
        float* image = p.packedInput + n * p.packedInputImageFloats;
        if (j < panels) {
            const int32_t j0 = static_cast<int32_t>(j) * panel;
            float* dst = image + kernels.packedBPanelOffset(cols, p.cin, j0, kb);
            for (int32_t k = 0; k < kc; ++k) {
                std::memcpy(dst + static_cast<int64_t>(k) * panel, src + k * p.inChannel + j0,
                            static_cast<size_t>(panel) * sizeof(float));
            }
        } else {
            pointwisePackColumns(p, n, cols, p.tailCols, image + p.packedInputTailOffset, kb,
                                 kb + kc);
        }
    }
}

template <typename Ops>
inline void pointwiseSgemmJob(const PointwiseJob& p, int32_t begin, int32_t end, void* work) {
    if (p.round == PointwiseRound::PackInput) {
        pointwisePackInput(p, begin, end);
        return;
    }
    const blas::SgemmKernels& kernels = *p.sgemm;
    const int32_t tileRows = kernels.tileRows[p.sgemmTile];
    const int32_t tileCols = kernels.tileCols[p.sgemmTile];
    // Few input channels: the small-K tiles, which take every pixel (no dot
    // products).
    const bool smallK = p.smallK;
    // The input packed for all the jobs (not with the small-K tiles or a pre-packed A).
    const bool packedInput = p.packedInput != nullptr;
    const blas::SgemmUnitKernel smallKTiles = p.requestWrites && kernels.tileSmallKForWrite
                                                  ? kernels.tileSmallKForWrite
                                                  : kernels.tileSmallK;
    const blas::SgemmUnitKernel multiply = smallK                 ? smallKTiles
                                           : p.packedA != nullptr ? kernels.tilePackedA[p.sgemmTile]
                                           : packedInput ? kernels.tilePackedB[0][p.sgemmTile]
                                                         : kernels.tile[0][p.sgemmTile];
    float* tile = static_cast<float*>(work);
    // Read here, after the activation's prepare (the bounds of Clip).
    const PointwiseFinish finish = pointwiseFinish(p);
    int64_t u = begin;
    while (u < end) {
        const PointwiseRun run = pointwiseRunAt(p, u, end);
        const int64_t n = run.n;
        const int32_t c0 = run.c0;
        const int32_t rows = run.rows;
        const int64_t xEnd = run.xEnd;
        const float* addendImage = p.addend != nullptr ? p.addend + n * p.addBatch : nullptr;
        const float* packedImage =
            packedInput ? p.packedInput + n * p.packedInputImageFloats : nullptr;
        // Columns from tailStart on are the dot products' (the same ones whatever
        // the job split).
        const int64_t tailStart = p.pixels - p.tailCols;
        for (int64_t x = run.x0; x < xEnd; x += kPointwiseSgemmChunk) {
            const int32_t len = static_cast<int32_t>(
                xEnd - x < kPointwiseSgemmChunk ? xEnd - x : kPointwiseSgemmChunk);
            int32_t sgemmLen = len;
            bool dots = false;
            if constexpr (Ops::kTailDots) {
                if (!smallK && p.tailCols > 0 && x + len > tailStart) {
                    dots = true;
                    sgemmLen = static_cast<int32_t>(tailStart - x);
                    if (!packedInput) pointwisePackColumns(p, n, tailStart, p.tailCols, tile + 64);
                }
            }
            // With dot products on a short chunk, the rows go in blocks of one sgemm
            // tile: the block's weights are still in cache when its dot products read
            // them again. From two tiles' rows of columns on, the sgemm packing the
            // chunk's input again for every block costs more than that second read,
            // and the rows of a tall block go in one call (conv_pointwise_bench 14x14
            // 256->1024 on 1 thread; figures in bench/notes/conv_pointwise.md).
            const bool oneCall = sgemmLen >= 2 * tileRows && rows >= 4 * tileRows;
            const int32_t step = dots && !oneCall ? tileRows : rows;
            for (int32_t r = 0; r < rows; r += step) {
                const int32_t blockRows = rows - r < step ? rows - r : step;
                // The columns [xs, xs + segment) of the chunk; a packed input's tile
                // columns are the product's, so its segments end on them.
                for (int64_t xs = x; xs < x + sgemmLen;) {
                    int64_t segment = x + sgemmLen - xs;
                    if (packedInput) {
                        const int64_t edge = (xs / tileCols + 1) * tileCols;
                        if (xs + segment > edge) segment = edge - xs;
                    }
                    blas::SgemmEpilogue epilogue = finish.epilogue;
                    if (epilogue.rowBias != nullptr) epilogue.rowBias += c0 + r;
                    if (addendImage != nullptr) {
                        epilogue.addend = addendImage + (c0 + r) * p.addChannel + xs;
                    }
                    blas::SgemmArgs args{};
                    args.A = p.weights + static_cast<int64_t>(c0 + r) * p.cin;
                    if (p.packedA != nullptr) {
                        // The block's own pack; r is a multiple of a tile of rows.
                        args.A = p.packedA + (c0 / p.q) * p.packedABlockFloats;
                        args.packedM = rows;
                        args.packedRow0 = r;
                    }
                    args.B = p.input + n * p.inBatch + xs;
                    if (packedInput) {
                        args.B = packedImage;
                        args.packedN = static_cast<int32_t>(tailStart);
                        args.packedCol0 = static_cast<int32_t>(xs);
                        args.packedBInCache = true;
                    }
                    args.C = p.output + n * p.outBatch + (c0 + r) * p.outChannel + xs;
                    args.M = blockRows;
                    args.N = static_cast<int32_t>(segment);
                    args.K = p.cin;
                    args.alpha = 1.0f;
                    args.lda = p.cin;
                    args.ldb = static_cast<int32_t>(p.inChannel);
                    args.beta = 0.0f;
                    args.ldc = static_cast<int32_t>(p.outChannel);
                    args.epilogue = &epilogue;
                    if (!packedInput) args.bPrologue = p.inputPrologue;
                    const int32_t panels = kernels.packedBPanelCols;
                    const int32_t tiles = smallK ? (args.N + panels - 1) / panels
                                                 : ((blockRows + tileRows - 1) / tileRows) *
                                                       ((args.N + tileCols - 1) / tileCols);
                    multiply(args, 0, tiles);
                    xs += segment;
                }
                if constexpr (Ops::kTailDots) {
                    if (dots) {
                        const float* columns =
                            packedInput ? packedImage + p.packedInputTailOffset : tile + 64;
                        pointwiseTailDots<Ops>(p, n, c0 + r, blockRows, tailStart, columns,
                                               finish.activation ? &finish.epilogue : nullptr);
                    }
                }
            }
            // The dot products' columns hold the sums with their bias and addend, and
            // the activation where the epilogue has it inline.
            if (sgemmLen < len) {
                pointwiseSgemmEpilogue(p, true, finish.activation, n, c0, rows, x + sgemmLen,
                                       len - sgemmLen, tile);
            }
            if (sgemmLen > 0) {
                pointwiseSgemmEpilogue(p, true, finish.activation, n, c0, rows, x, sgemmLen, tile);
            }
        }
        u += run.units;
    }
}

}  // namespace
}  // namespace nodra::core::simd
