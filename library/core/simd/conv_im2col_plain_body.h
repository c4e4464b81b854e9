// The plain chunks form of the im2col convolution: runs of output positions in
// chunks, each chunk's column matrix multiplied by the group's weights on the sgemm
// (on its small-K tiles, or gathered into its packed layout, as the plan says).
#pragma once

#include "core/simd/conv_im2col_columns_body.h"

namespace nodra::core::simd {
namespace {

// Units of 8 positions, u = ((n x G + g) x Hout + y) x B + xb, in runs of one image
// and group, each run in chunks of p.chunk positions: the columns gathered (or
// packed a K block at a time), the sgemm's product written straight into the
// output planes, the rest of the epilogue while the chunk is in cache.
template <typename Ops>
void im2colPlainJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    const int32_t tileRows = p.sgemm->tileRows[p.sgemmTile];
    float* col = static_cast<float*>(work);
    float* stage = col + im2colColumnFloats(p);
    const Im2ColFinish finish = im2colFinish(p);
    im2colForEachChunk(
        p, begin, end,
        [&](const Im2ColRun& run, const float* in, int64_t pos, int32_t len, float* out) {
            const blas::SgemmEpilogue epilogue = im2colChunkEpilogue(p, finish, run.n, run.g, pos);
            im2colPlainChunk<Ops>(p, in, pos, len, run.g, col, out, &epilogue, 0,
                                  (p.mg + tileRows - 1) / tileRows);
            im2colSgemmEpilogue(p, &finish, run.n, run.g, pos, len, 0, p.mg, out, stage);
        });
}

}  // namespace
}  // namespace nodra::core::simd
