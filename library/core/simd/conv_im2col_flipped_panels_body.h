// The flipped panels forms of the im2col convolution: narrow planes' flipped
// products split by panels of output channels, each job gathering its images'
// columns or reading columns gathered once for all of them (by positions or by
// input planes) before the products.
#pragma once

#include "core/simd/conv_im2col_columns_body.h"

namespace nodra::core::simd {
namespace {

// Units of flipped planes split by output channels: u = image x flipPanels +
// panel, image = n x groups + g, a panel flipPanelCols channels of the group. A job multiplies
// every position of its images by its panels' packed weights only, so the jobs share the weights'
// reads instead of each streaming all of them; each output still gets the same tile walk, hence the
// same sums.
template <typename Ops>
void im2colFlippedPanelsJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    const blas::SgemmKernels& kernels = *p.sgemm;
    const int32_t flipRows = kernels.tileRows[p.sgemmFlipTile];
    const int32_t flipCols = kernels.tileCols[p.sgemmFlipTile];
    const blas::SgemmUnitKernel flippedMultiply = kernels.tilePackedB[0][p.sgemmFlipTile];
    // The work holds no columns where the jobs share them.
    float* col = static_cast<float*>(work);
    float* stage = p.columns != nullptr ? col : col + im2colFlipColumnPitch(p.k) * p.chunk;
    float* flipped = stage + static_cast<size_t>(p.mg) * 8;
    const int64_t plane = p.hout * p.wout;
    const Im2ColFinish finish = im2colFinish(p);
    im2colForEachPanelRun(
        p, begin, end, p.flipPanels, p.flipPanelCols,
        [&](int64_t n, int32_t g, int32_t, int32_t, int32_t j0, int32_t j1, const float* in) {
            const float* gathered =
                p.columns != nullptr
                    ? p.columns + (n * p.groups + g) * plane * im2colFlipColumnPitch(p.k)
                    : nullptr;
            for (int64_t pos = 0; pos < plane; pos += p.chunk) {
                const int32_t len =
                    static_cast<int32_t>(plane - pos < p.chunk ? plane - pos : p.chunk);
                const float* columns = col;
                if (gathered != nullptr) {
                    columns = gathered + pos * im2colFlipColumnPitch(p.k);
                } else {
                    im2colGatherChunkByPosition<Ops>(p, in, pos / p.wout, pos % p.wout, len, col);
                }
                const blas::SgemmArgs args = im2colFlippedArgs(p, columns, g, len, flipped);
                // Channels [j0, j1) slab by slab, and in each tile column by tile
                // column of its pack: each piece a product of its own on the packed
                // columns it reads.
                for (int32_t s = 0; s < p.flipSlabs; ++s) {
                    const int32_t c0 = p.flipSlabCuts[s];
                    const int32_t c1 = p.flipSlabCuts[s + 1];
                    const int32_t to = c1 < j1 ? c1 : j1;
                    for (int32_t a = c0 > j0 ? c0 : j0; a < to;) {
                        const int32_t next = c0 + ((a - c0) / flipCols + 1) * flipCols;
                        const int32_t b = next < to ? next : to;
                        blas::SgemmArgs piece = args;
                        piece.B = args.B + p.flipSlabOffsets[s];
                        piece.C = flipped + a;
                        piece.N = b - a;
                        piece.packedN = c1 - c0;
                        piece.packedCol0 = a - c0;
                        flippedMultiply(piece, 0, (len + flipRows - 1) / flipRows);
                        a = b;
                    }
                }
                float* out =
                    p.output + n * p.outBatch + static_cast<int64_t>(g) * p.mg * p.outChannel + pos;
                const Im2ColFinish done =
                    im2colUnflip<Ops>(p, flipped, len, j0, j1, n, g, pos, finish, out);
                im2colSgemmEpilogue(p, &done, n, g, pos, len, j0, j1, out, stage);
            }
        });
}

// Gathers the shared columns of flipped panels, split by positions
// (kGatherPositions): units u = image x plane + position, the job's positions
// [begin, end) of each image's columns into p.columns, in runs of one image.
// Each job writes whole runs of positions' columns (k consecutive floats each), a
// pattern the prefetchers follow, where a split by input planes writes short
// scattered runs (conv_bench resnet_3x3_7x7x512; bench/notes/conv_im2col.md).
template <typename Ops>
void im2colGatherPositionsJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end) {
    const int64_t plane = p.hout * p.wout;
    int64_t u = begin;
    while (u < end) {
        const int64_t image = u / plane;
        const int64_t pos = u % plane;
        const int64_t stop = end - u < plane - pos ? pos + (end - u) : plane;
        const int32_t g = static_cast<int32_t>(image % p.groups);
        const int64_t n = image / p.groups;
        const float* in = p.input + n * p.inBatch + static_cast<int64_t>(g) * p.cg * p.inChannel;
        im2colGatherChunkByPosition<Ops>(
            p, in, pos / p.wout, pos % p.wout, static_cast<int32_t>(stop - pos),
            p.columns + (image * plane + pos) * im2colFlipColumnPitch(p.k));
        u += stop - pos;
    }
}

// Gathers the shared columns split by input planes (kGatherPlanes): units u = image x cg + input
// channel,
// the job's channels [begin, end) of each image gathered into every position's
// columns (channel c's taps at c x kh x kw of its k values), in runs of one
// image. Each job reads whole input planes, those that the layer before wrote
// on its thread where it split by blocks of output channels, where the split
// by positions read a few rows of every plane from every core.
template <typename Ops>
void im2colGatherPlanesJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end) {
    const int64_t plane = p.hout * p.wout;
    const int64_t taps = static_cast<int64_t>(p.kh) * p.kw;
    const int64_t pitch = im2colFlipColumnPitch(p.k);
    im2colPlaneRuns(p, begin, end, [&](int64_t image, const float* in, int32_t c0, int32_t c1) {
        // The gathers address channels [0, cg) of the job they are given: these
        // channels alone, at their place in each position's k values.
        Im2Col2DJob part = p;
        part.cg = c1 - c0;
        im2colGatherChunkByPosition<Ops>(part, in + static_cast<int64_t>(c0) * p.inChannel, 0, 0,
                                         static_cast<int32_t>(plane),
                                         p.columns + image * plane * pitch + c0 * taps);
    });
}

}  // namespace
}  // namespace nodra::core::simd
