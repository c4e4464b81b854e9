// The flipped chunks forms of the im2col convolution (flipped_chunks,
// in_place_columns): narrow planes, or the first layer of a 1-D signal, take their
// products the other way round, positions x channels, so that positions fill the
// sgemm's register groups and channels its panels; every output gets the same chain
// of fused multiply-adds as the plain product.
#pragma once

#include "core/simd/conv_im2col_columns_body.h"

namespace nodra::core::simd {
namespace {

// Units as im2colPlainJob2D's, every chunk flipped: positions x channels =
// columns^T x W_g^T into the flip buffer, the columns gathered by position (or read
// in place from the input where p.inPlaceColumns and the chunk's windows lie inside
// the input row), then transposed into the output planes with the epilogue.
template <typename Ops>
void im2colFlippedJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    const blas::SgemmKernels& kernels = *p.sgemm;
    const int32_t flipRows = kernels.tileRows[p.sgemmFlipTile];
    const int32_t flipCols = kernels.tileCols[p.sgemmFlipTile];
    const blas::SgemmUnitKernel flippedMultiply = kernels.tilePackedB[0][p.sgemmFlipTile];
    float* col = static_cast<float*>(work);
    float* stage = col + im2colColumnFloats(p);
    float* flipped = stage + static_cast<size_t>(p.mg) * 8;
    const Im2ColFinish finish = im2colFinish(p);
    im2colForEachChunk(
        p, begin, end,
        [&](const Im2ColRun& run, const float* in, int64_t pos, int32_t len, float* out) {
            const int64_t y = pos / p.wout;
            const int64_t x = pos % p.wout;
            const float* inPlace = im2colInPlaceColumns(p, in, y, x, len);
            if (inPlace == nullptr) im2colGatherChunkByPosition<Ops>(p, in, y, x, len, col);
            blas::SgemmArgs args =
                im2colFlippedArgs(p, inPlace != nullptr ? inPlace : col, run.g, len, flipped);
            if (inPlace != nullptr) args.lda = p.sw;
            flippedMultiply(args, 0,
                            ((len + flipRows - 1) / flipRows) * ((p.mg + flipCols - 1) / flipCols));
            const Im2ColFinish done =
                im2colUnflip<Ops>(p, flipped, len, 0, p.mg, run.n, run.g, pos, finish, out);
            im2colSgemmEpilogue(p, &done, run.n, run.g, pos, len, 0, p.mg, out, stage);
        });
}

}  // namespace
}  // namespace nodra::core::simd
