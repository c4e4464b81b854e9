// The pointwise form "transposed" (small images with many input channels): the
// pixels as the rows of the sgemm's register tiles against the pre-packed weights.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/conv_pointwise_body_common.h"

namespace nodra::core::simd {
namespace {

// The units [begin, end) of a small image as transposed products: sums^T =
// input^T x weights^T, the pixels as rows (A transposed: row k of the input holds
// consecutive pixels) and the output channels as the columns of the pre-packed
// weights (job.packedWeights), which stream from memory once per chunk of
// kPointwiseTransposedChunk pixels instead of being packed again for every tile as
// a plain A is. Per tile column of output channels and chunk the sums land in the
// work buffer, are transposed into the output, and get the bias, the addend and
// the activation there. Every element's sums are those of the plain products (the
// same K blocks and chain of multiply-adds), whatever the job split.
template <typename Ops>
inline void pointwiseTransposedJob(const PointwiseJob& p, int32_t begin, int32_t end, void* work) {
    const blas::SgemmKernels& kernels = *p.sgemm;
    const int32_t tileRows = kernels.tileRows[p.sgemmTile];
    const int32_t tileCols = kernels.tileCols[p.sgemmTile];
    const blas::SgemmUnitKernel multiply = kernels.tilePackedB[1][p.sgemmTile];
    float* tile = static_cast<float*>(work);
    float* sums = tile + kPointwiseTransposedSumsOffset;
    constexpr int32_t ld = kPointwiseTransposedLd;
    int64_t u = begin;
    while (u < end) {
        const PointwiseRun run = pointwiseRunAt(p, u, end);
        const int64_t n = run.n;
        const int32_t c0 = run.c0;
        const int32_t rows = run.rows;
        const int64_t xEnd = run.xEnd;
        for (int32_t r = 0; r < rows; r += tileCols) {
            const int32_t cols = rows - r < tileCols ? rows - r : tileCols;
            for (int64_t x = run.x0; x < xEnd; x += kPointwiseTransposedChunk) {
                const int32_t len = static_cast<int32_t>(
                    xEnd - x < kPointwiseTransposedChunk ? xEnd - x : kPointwiseTransposedChunk);
                blas::SgemmArgs args{};
                args.A = p.input + n * p.inBatch + x;
                args.B = p.packedWeights;
                args.C = sums;
                args.M = len;
                args.N = cols;
                args.K = p.cin;
                args.alpha = 1.0f;
                args.lda = static_cast<int32_t>(p.inChannel);
                args.beta = 0.0f;
                args.ldc = ld;
                args.packedN = p.cout;
                args.packedCol0 = c0 + r;
                args.aPrologue = p.inputPrologue;
                multiply(args, 0, (len + tileRows - 1) / tileRows);
                // Sixteen output channels at a time: each sums row gives one vector's
                // worth, each output row a run of pixels.
                for (int32_t i0 = 0; i0 < cols; i0 += 16) {
                    const int32_t width = cols - i0 < 16 ? cols - i0 : 16;
                    float* o = p.output + n * p.outBatch + (c0 + r + i0) * p.outChannel + x;
                    for (int32_t j = 0; j < len; ++j) {
                        const float* srow = sums + static_cast<int64_t>(j) * ld + i0;
                        for (int32_t i = 0; i < width; ++i) o[i * p.outChannel + j] = srow[i];
                    }
                }
                pointwiseSgemmEpilogue(p, false, false, n, c0 + r, cols, x, len, tile);
            }
        }
        u += run.units;
    }
}

}  // namespace
}  // namespace nodra::core::simd
