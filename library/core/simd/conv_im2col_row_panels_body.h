// The row panels form of the im2col convolution: planes not flipped split by panels
// of output channels (the sgemm tile's rows), optionally in parts of the positions.
#pragma once

#include "core/simd/conv_im2col_columns_body.h"

namespace nodra::core::simd {
namespace {

// Units of planes not flipped split by output channels: u = image x rowPanels +
// panel, a panel the sgemm tile's rows (channels) of the group. A job gathers every
// chunk of its images' columns and multiplies them by its panels' weight rows only
// (the tile rows [first, last) of the product), so the jobs share one pass over the
// weights per chunk where a split by positions had every job stream all of them;
// each output still gets the same tile walk, hence the same sums.
// Positions [from, to) of each image.
template <typename Ops>
void im2colRowPanelsRun2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work,
                          int64_t from, int64_t to) {
    const int32_t tileRows = p.sgemm->tileRows[p.sgemmTile];
    float* col = static_cast<float*>(work);
    float* stage = col + im2colColumnFloats(p);
    // Read here, after the activation's prepare (the bounds of Clip).
    const Im2ColFinish finish = im2colFinish(p);
    im2colForEachPanelRun(
        p, begin, end, p.rowPanels, tileRows,
        [&](int64_t n, int32_t g, int32_t first, int32_t last, int32_t j0, int32_t j1,
            const float* in) {
            for (int64_t pos = from; pos < to; pos += p.chunk) {
                const int32_t len = static_cast<int32_t>(to - pos < p.chunk ? to - pos : p.chunk);
                float* out =
                    p.output + n * p.outBatch + static_cast<int64_t>(g) * p.mg * p.outChannel + pos;
                const blas::SgemmEpilogue epilogue = im2colChunkEpilogue(p, finish, n, g, pos);
                // This job's tile rows.
                im2colPlainChunk<Ops>(p, in, pos, len, g, col, out, &epilogue, first, last);
                im2colSgemmEpilogue(p, &finish, n, g, pos, len, j0, j1, out, stage);
            }
        });
}

// With p.rowParts, units u = (image x parts + part) x rowPanels + panel: each run of
// one image's part as the units of that image over the part's positions, which
// start on whole register tiles of columns (their sums do not depend on where a
// product starts).
template <typename Ops>
void im2colRowPanelsJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    const int64_t plane = p.hout * p.wout;
    const int64_t parts = p.rowParts > 1 ? p.rowParts : 1;
    const int64_t align = p.sgemm->splitCols > 0 ? p.sgemm->splitCols : 1;
    const auto partStart = [&](int64_t i) {
        return i >= parts ? plane : plane * i / parts / align * align;
    };
    for (int64_t u = begin; u < end;) {
        const int64_t slot = u / p.rowPanels;
        const int64_t stop = std::min<int64_t>(end, (slot + 1) * p.rowPanels);
        const int64_t shift = (slot / parts - slot) * p.rowPanels;
        im2colRowPanelsRun2D<Ops>(p, static_cast<int32_t>(u + shift),
                                  static_cast<int32_t>(stop + shift), work, partStart(slot % parts),
                                  partStart(slot % parts + 1));
        u = stop;
    }
}

}  // namespace
}  // namespace nodra::core::simd
