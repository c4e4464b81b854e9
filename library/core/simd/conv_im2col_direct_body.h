// The direct form of the im2col convolution (AVX-512): column stride 2 and few k,
// each tap's values read with plain loads from input rows split into their even and
// odd columns.
#pragma once

#include "core/simd/conv_im2col_columns_body.h"

namespace nodra::core::simd {
namespace {

// One register tile of the direct form (Ops::directTile): kIm2ColDirectRows
// channels by `vectors` (1 to kIm2ColDirectVectors) vectors of positions. Vector
// v reads tap i at in[v] + offsets[i] (its lanes consecutive positions of one
// output row) and stores its first lanes[v] lanes at out[v] + j x ldOut for
// channel j, after bias[j] (null: none), the addend at add[v] + j x ldAdd (null:
// none) and the activation (None: none), in this order.
constexpr int32_t kIm2ColDirectVectors = 3;
// The direct form's tiles of a wave (see im2colDirectJob2D) and its channel
// blocks per pass over them.
constexpr int32_t kIm2ColDirectWave = 32;
constexpr int32_t kIm2ColDirectPassBlocks = 1;
struct Im2ColDirectTile {
    const float* in[kIm2ColDirectVectors];
    float* out[kIm2ColDirectVectors];
    const float* add[kIm2ColDirectVectors];
    int32_t lanes[kIm2ColDirectVectors];
    int32_t vectors;
    const int32_t* offsets;
    int32_t k;
    const float* weights;  // k records of kIm2ColDirectRows floats
    int64_t ldOut;
    int64_t ldAdd;
    const float* bias;
    blas::SgemmActivation activation;
    float lo, hi, slope;
};

// Input rows [iy0, iy0 + rows) of the group's planes `in` into the direct form's
// work: plane c's row r at buf + (c x rows + r) x 2 x half, its values at even
// padded columns (ix = 2h - pl) first, then the odd ones (ix = 2h + 1 - pl), h <
// half; zeros outside the input.
template <typename Ops>
void im2colDirectRows(const Im2Col2DJob& p, const float* in, int64_t iy0, int32_t rows,
                      int32_t planeRows, float* buf) {
    const int32_t half = p.directHalf;
    for (int32_t c = 0; c < p.cg; ++c) {
        const float* plane = in + static_cast<int64_t>(c) * p.inChannel;
        float* dst = buf + static_cast<int64_t>(c) * planeRows * 2 * half;
        for (int32_t r = 0; r < rows; ++r, dst += 2 * half) {
            const int64_t iy = iy0 + r;
            for (int32_t q = 0; q < 2; ++q) {
                float* d = dst + q * half;
                if (iy < 0 || iy >= p.hin) {
                    for (int32_t h = 0; h < half; ++h) d[h] = 0.0f;
                    continue;
                }
                // h reads ix = 2h + q - pl: inside for h in [hBegin, hEnd).
                int64_t hBegin = (static_cast<int64_t>(p.pl) - q + 1) / 2;
                int64_t hEnd = (p.win - 1 + p.pl - q) / 2 + 1;
                hBegin = hBegin < 0 ? 0 : (hBegin > half ? half : hBegin);
                hEnd = hEnd > half ? half : (hEnd < hBegin ? hBegin : hEnd);
                for (int64_t h = 0; h < hBegin; ++h) d[h] = 0.0f;
                Ops::copyStride2(d + hBegin, plane + iy * p.win + 2 * hBegin + q - p.pl,
                                 static_cast<int32_t>(hEnd - hBegin));
                for (int64_t h = hEnd; h < half; ++h) d[h] = 0.0f;
            }
        }
    }
}

// Units [begin, end) as im2colPlainJob2D's, by the direct form (Im2Col2DJob::
// directWeights), a batch of directRows output rows at a time.
template <typename Ops>
void im2colDirectJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    constexpr int32_t L = Ops::kDirectLanes;
    constexpr int32_t V = kIm2ColDirectVectors;
    float* buf = static_cast<float*>(work);
    const int32_t half = p.directHalf;
    const int32_t planeRows = (p.directRows - 1) * p.sh + p.kh;
    const int64_t rowFloats = 2 * static_cast<int64_t>(half);
    int32_t offsets[kIm2ColDirectMaxK];
    for (int32_t c = 0, i = 0; c < p.cg; ++c) {
        for (int32_t ky = 0; ky < p.kh; ++ky) {
            for (int32_t kx = 0; kx < p.kw; ++kx, ++i) {
                offsets[i] =
                    static_cast<int32_t>((static_cast<int64_t>(c) * planeRows + ky) * rowFloats +
                                         (kx & 1) * half + kx / 2);
            }
        }
    }
    const Im2ColFinish finish = im2colFinish(p);
    Im2ColFinish done{};
    done.bias = true;
    done.addend = finish.addend;
    done.activation = finish.activation;
    const int32_t blocks = p.mg / kIm2ColDirectRows;
    int64_t u = begin;
    while (u < end) {
        const Im2ColRun run = im2colRunAt(p, u, end);
        const int32_t g = run.g;
        const int64_t n = run.n;
        const int64_t here = run.units;
        const int64_t start = run.start;
        const int64_t stop = run.stop;
        const float* in = p.input + n * p.inBatch + static_cast<int64_t>(g) * p.cg * p.inChannel;
        float* outImage = p.output + n * p.outBatch + static_cast<int64_t>(g) * p.mg * p.outChannel;
        const float* addImage = done.addend ? im2colAddendAt(p, n, g, 0) : nullptr;
        const float* weights = p.directWeights + static_cast<int64_t>(g) * p.mg * p.k;
        const float* bias = p.bias != nullptr ? p.bias + static_cast<int64_t>(g) * p.mp : nullptr;
        for (int64_t pos = start; pos < stop;) {
            const int64_t y0 = pos / p.wout;
            const int64_t rowsEnd = (y0 + p.directRows) * p.wout;
            const int64_t batchStop = stop < rowsEnd ? stop : rowsEnd;
            const int64_t yLast = (batchStop - 1) / p.wout;
            im2colDirectRows<Ops>(p, in, y0 * p.sh - p.pt,
                                  static_cast<int32_t>((yLast - y0) * p.sh + p.kh), planeRows, buf);
            Im2ColDirectTile t{};
            t.offsets = offsets;
            t.k = p.k;
            t.ldOut = p.outChannel;
            t.ldAdd = p.addChannel;
            if (done.activation) {
                t.activation = finish.epilogue.activation;
                t.lo = finish.epilogue.lo;
                t.hi = finish.epilogue.hi;
                t.slope = finish.epilogue.slope;
            }
            // The batch's tiles of positions in waves of at most kIm2ColDirectWave,
            // each wave kIm2ColDirectPassBlocks channel blocks at a time over all its
            // tiles: those blocks' weights stay in L1 while the tiles' input rows
            // come past (the stem's 8 blocks of 147 k, 37 KiB, beside a tile's 11
            // KiB of input rows cycled through L1 and missed it on both); one block a
            // pass (bench/notes/conv_im2col.md: direct waves).
            Im2ColDirectTile wave[kIm2ColDirectWave];
            for (int64_t v = pos; v < batchStop;) {
                int32_t tiles = 0;
                while (tiles < kIm2ColDirectWave && v < batchStop) {
                    Im2ColDirectTile& w = wave[tiles++];
                    w = t;
                    while (w.vectors < V && v < batchStop) {
                        const int64_t y = v / p.wout;
                        const int64_t x = v % p.wout;
                        int64_t lanes = p.wout - x < L ? p.wout - x : L;
                        lanes = batchStop - v < lanes ? batchStop - v : lanes;
                        w.in[w.vectors] = buf + (y - y0) * p.sh * rowFloats + x;
                        w.out[w.vectors] = outImage + v;
                        w.add[w.vectors] =
                            addImage != nullptr ? addImage + y * p.addRow + x : nullptr;
                        w.lanes[w.vectors] = static_cast<int32_t>(lanes);
                        ++w.vectors;
                        v += lanes;
                    }
                }
                for (int32_t b0 = 0; b0 < blocks; b0 += kIm2ColDirectPassBlocks) {
                    const int32_t b1 = blocks - b0 < kIm2ColDirectPassBlocks
                                           ? blocks
                                           : b0 + kIm2ColDirectPassBlocks;
                    for (int32_t i = 0; i < tiles; ++i) {
                        Im2ColDirectTile tile = wave[i];
                        for (int32_t b = b0; b < b1; ++b) {
                            const int64_t row = static_cast<int64_t>(b) * kIm2ColDirectRows;
                            tile.weights = weights + row * p.k;
                            tile.bias = bias != nullptr ? bias + row : nullptr;
                            for (int32_t j = 0; j < tile.vectors; ++j) {
                                tile.out[j] = wave[i].out[j] + row * p.outChannel;
                                tile.add[j] = wave[i].add[j] != nullptr
                                                  ? wave[i].add[j] + row * p.addChannel
                                                  : nullptr;
                            }
                            Ops::directTile(tile);
                        }
                    }
                }
            }
            im2colSgemmEpilogue(p, &done, n, g, pos, static_cast<int32_t>(batchStop - pos), 0, p.mg,
                                outImage + pos, nullptr);
            pos = batchStop;
        }
        u += here;
    }
}

}  // namespace
}  // namespace nodra::core::simd
