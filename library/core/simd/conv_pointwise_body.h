// The pointwise job body, written once over a core's register tiles. Each
// instruction-set unit defines struct Ops in its own anonymous namespace:
//   kOwnTiles                  true: the products run on the tiles below; false:
//                              they go to the sgemm kernels of the job (job.sgemm,
//                              weights row-major), and Ops needs only
//   kChannelTiles              true: products with job.channelWeights go to the
//                              output-channel tiles (pointwiseChannelJob)
//   kTailDots                  true: the last job.tailCols pixels of an image go to
//                              dot products (pointwiseTailDots) instead, on
//                              Vec, kLanes, zero(), load(p), madd(a, b, acc) (acc +
//                              a x b), sum(v) (the lanes added) and kTailAccumulators
//                              (the vectors of sums one pass holds)
//   acc16(tile, in, w, count)  tile rows i (4 rows of 16) += w[4k + i] x in row k
//                              (rows of 16), k ascending; acc8 and acc4 likewise for
//                              rows of 8 and 4.
// Everything here has internal linkage and uses no library templates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_pointwise_kernels.h"
#include "core/simd/conv_sgemm_finish.h"
#include "core/simd/sgemm_kernels.h"

namespace nodra::core::simd {
namespace {

// Copies `m` pixels of `count` channels from `src` (channel pitch) into rows of
// `w` floats; lanes m..w-1 are zeroed.
inline void pointwisePack(float* tile, const float* src, int64_t pitch, int32_t count,
                          int32_t w, int32_t m) {
    for (int32_t k = 0; k < count; ++k) {
        const float* s = src + k * pitch;
        float* d = tile + static_cast<size_t>(k) * w;
        for (int32_t j = 0; j < m; ++j) d[j] = s[j];
        for (int32_t j = m; j < w; ++j) d[j] = 0.0f;
    }
}

// The positional activation over r rows of w floats (16, 8 or 4) starting at pixel
// x. It addresses the last four output axes as (n, c, y, x): with two spatial axes
// the rows go in one call; with one, each row is (c = batch, y = channel, x); with
// none, each row is one value at (y = batch, x = channel).
inline void pointwiseSpan(const ActivationWithPos* a, float* data, int32_t count, int32_t w,
                          int32_t n, int32_t c, int32_t y, int32_t x, int32_t width) {
    if (w == 16) {
        a->applySpan16(data, count, n, c, y, x, width);
    } else if (w == 8) {
        a->applySpan8(data, count, n, c, y, x, width);
    } else {
        a->applySpan4(data, count, n, c, y, x, width);
    }
}

inline void pointwisePositional(const PointwiseJob& p, float* tile, int32_t r, int32_t w,
                                int64_t n, int32_t c, int64_t x) {
    const int32_t nn = static_cast<int32_t>(n);
    if (p.rank == 2) {
        pointwiseSpan(p.positional, tile, r, w, nn, c, static_cast<int32_t>(x / p.width),
                      static_cast<int32_t>(x % p.width), p.width);
        return;
    }
    for (int32_t i = 0; i < r; ++i) {
        if (p.rank == 1) {
            pointwiseSpan(p.positional, tile + i * w, 1, w, 0, nn, c + i,
                          static_cast<int32_t>(x), p.width);
        } else {
            pointwiseSpan(p.positional, tile + i * w, 1, w, 0, 0, nn, c + i, p.cout);
        }
    }
}

template <typename Ops>
void pointwiseStep(const PointwiseJob& p, int32_t b, int64_t n, int32_t c0, int32_t rows,
                   int64_t x, int32_t w, int32_t m, float* inTile, float* outTile) {
    const int32_t s = p.blockSize;
    const int32_t k0 = b * s;
    const int32_t count = (p.cin - k0) < s ? p.cin - k0 : s;
    const float* src = p.input + n * p.inBatch + static_cast<int64_t>(k0) * p.inChannel + x;
    if (w == 64) {
        for (int32_t sub = 0; sub < 4; ++sub) {
            pointwisePack(inTile + static_cast<size_t>(sub) * count * 16, src + sub * 16,
                          p.inChannel, count, 16, 16);
        }
    } else {
        pointwisePack(inTile, src, p.inChannel, count, w, m);
    }
    const float* blockWeights = p.weights + static_cast<size_t>(b) * s * p.groups * 4;
    const bool last = b + 1 == p.blocks;
    for (int32_t off = 0; off < rows; off += 4) {
        const int32_t r = rows - off < 4 ? rows - off : 4;
        const int32_t c = c0 + off;
        // Initial tile: bias (and the addend) at block 0, the partial sums later.
        // The tile is walked in segments of seg pixels: row i of segment q is at
        // tile + q x 4 x seg + i x seg (the 64-pixel tile is four 4 x 16 sub-tiles).
        const int32_t seg = w == 64 ? 16 : w;
        const int32_t segs = w == 64 ? 4 : 1;
        for (int32_t i = 0; i < 4; ++i) {
            const float start = (b == 0 && p.bias != nullptr) ? p.bias[c + i] : 0.0f;
            for (int32_t q = 0; q < segs; ++q) {
                float* t = outTile + (q * 4 + i) * seg;
                for (int32_t j = 0; j < seg; ++j) t[j] = start;
            }
        }
        if (b == 0 && p.addend != nullptr) {
            for (int32_t i = 0; i < r; ++i) {
                const float* a = p.addend + n * p.addBatch + (c + i) * p.addChannel + x;
                for (int32_t q = 0; q < segs; ++q) {
                    float* t = outTile + (q * 4 + i) * seg;
                    const int32_t len = m - q * seg < seg ? m - q * seg : seg;
                    for (int32_t j = 0; j < len; ++j) t[j] += a[q * seg + j];
                }
            }
        } else if (b > 0) {
            for (int32_t i = 0; i < r; ++i) {
                const float* o = p.output + n * p.outBatch + (c + i) * p.outChannel + x;
                for (int32_t q = 0; q < segs; ++q) {
                    float* t = outTile + (q * 4 + i) * seg;
                    const int32_t len = m - q * seg < seg ? m - q * seg : seg;
                    for (int32_t j = 0; j < len; ++j) t[j] = o[q * seg + j];
                }
            }
        }
        const float* gw = blockWeights + static_cast<size_t>(c / 4) * count * 4;
        if (w == 64) {
            for (int32_t sub = 0; sub < 4; ++sub) {
                Ops::acc16(outTile + sub * 64, inTile + static_cast<size_t>(sub) * count * 16, gw,
                           count);
            }
        } else if (w == 16) {
            Ops::acc16(outTile, inTile, gw, count);
        } else if (w == 8) {
            Ops::acc8(outTile, inTile, gw, count);
        } else {
            Ops::acc4(outTile, inTile, gw, count);
        }
        if (last && p.positional != nullptr) {
            if (w == 64) {
                for (int32_t sub = 0; sub < 4; ++sub) {
                    pointwisePositional(p, outTile + sub * 64, r, 16, n, c, x + sub * 16);
                }
            } else {
                pointwisePositional(p, outTile, r, w, n, c, x);
            }
        } else if (last && p.normal != nullptr) {
            p.normal->apply(outTile, w == 64 ? 256 : r * w);
        }
        for (int32_t i = 0; i < r; ++i) {
            float* o = p.output + n * p.outBatch + (c + i) * p.outChannel + x;
            for (int32_t q = 0; q < segs; ++q) {
                const float* t = outTile + (q * 4 + i) * seg;
                const int32_t len = m - q * seg < seg ? m - q * seg : seg;
                for (int32_t j = 0; j < len; ++j) o[q * seg + j] = t[j];
            }
        }
    }
}

// The run of units from unit u (before end) inside one image and output-channel
// block: image n, output rows [c0, c0 + rows), pixels [x0, xEnd), `units` units.
struct PointwiseRun {
    int64_t n, x0, xEnd, units;
    int32_t c0, rows;
};

inline PointwiseRun pointwiseRunAt(const PointwiseJob& p, int64_t u, int64_t end) {
    PointwiseRun run;
    const int64_t pu = u % p.units;
    run.n = (u / p.units) % p.batch;
    const int64_t qb = u / (static_cast<int64_t>(p.units) * p.batch);
    run.c0 = static_cast<int32_t>(qb * p.q);
    run.rows = p.cout - run.c0 < p.q ? p.cout - run.c0 : p.q;
    run.units = (p.units - pu) < (end - u) ? p.units - pu : end - u;
    run.x0 = pu * p.unitPixels;
    run.xEnd =
        (pu + run.units) * p.unitPixels < p.pixels ? (pu + run.units) * p.unitPixels : p.pixels;
    return run;
}

template <typename Ops>
void pointwiseBlock(const PointwiseJob& p, int32_t b, int32_t begin, int32_t end, void* work) {
    float* inTile = static_cast<float*>(work);
    float* outTile = inTile + p.inputTileFloats;
    int64_t u = begin;
    while (u < end) {
        const PointwiseRun run = pointwiseRunAt(p, u, end);
        const int64_t n = run.n;
        const int32_t c0 = run.c0;
        const int32_t rows = run.rows;
        int64_t x = run.x0;
        const int64_t xEnd = run.xEnd;
        while (x < xEnd) {
            const int64_t left = xEnd - x;
            int32_t w = 4;
            if (p.tile64 && left >= 64) {
                w = 64;
            } else if (left >= 16) {
                w = 16;
            } else if (left >= 8) {
                w = 8;
            }
            const int32_t m = left < w ? static_cast<int32_t>(left) : w;
            pointwiseStep<Ops>(p, b, n, c0, rows, x, w, m, inTile, outTile);
            x += m;
        }
        u += run.units;
    }
}

// What the sgemm's tile kernels apply as they store each element's last K block
// (blas::SgemmEpilogue): the bias and the addend always, then the activation when
// it has an inline form (Relu, Clip, LeakyRelu). The rest stays for
// pointwiseSgemmEpilogue, in the same order: bias, addend, activation.
// The addend is read in registers as each register tile is stored, its lines
// requested during the tile before (as the output's). With the output in a buffer
// of its own a tile then brings in two lines per row it writes (the addend's and
// the output's own, which the store reads first), where writing over the addend
// brings in one: that second stream, not the additions, is what the fused Add
// costs on a small K (56 x 56 1x1 64->256 +Add+Relu at one thread in ResNet-50:
// 1.06-1.26x the time of the same layer written over the addend). Measured on
// that layer and 28 x 28 128->512, paired against this form, and dropped: the
// addend and activation in a pass over each chunk afterwards (1.18-1.21x);
// streaming stores of the output (1.03-1.45x warm; 0.95-0.97 in the model, but
// the layers reading the output then 1.01-1.06x); the addend's lines requested
// before the output's, or two tiles ahead (0.93-1.02); the output's lines not
// requested (1.12x); the input packed once per 1024 pixels and multiplied one
// register tile of rows at a time, so that each row of the output and addend is
// a 4 KiB run (0.97-1.01); 32 or 64 pixels at a time over all the rows, their
// packed input kept in L1 (1.03-1.09x).
struct PointwiseFinish {
    blas::SgemmEpilogue epilogue;  // its bias and addend at output channel 0, pixel 0
    bool activation;               // the normal activation is in the epilogue
};

inline PointwiseFinish pointwiseFinish(const PointwiseJob& p) {
    PointwiseFinish f{};
    f.epilogue.rowBias = p.bias;
    f.epilogue.addend = p.addend;
    f.epilogue.ldAddend = p.addChannel;
    f.activation = convSgemmInlineActivation(p.normal, p.positional, f.epilogue);
    return f;
}

// The bias, the addend and the activation over the rows x len block of the output
// at channel c0, pixel x of image n that holds plain sums, less what is done
// already: the bias and addend when sumsDone says so, the normal activation when
// activationDone does. The positional activation goes through 4-row tiles of 16,
// 8 or 4 pixels, as on the register tiles.
inline void pointwiseSgemmEpilogue(const PointwiseJob& p, bool sumsDone, bool activationDone,
                                   int64_t n, int32_t c0, int32_t rows, int64_t x, int32_t len,
                                   float* tile) {
    const bool bias = p.bias != nullptr && !sumsDone;
    const bool addend = p.addend != nullptr && !sumsDone;
    const bool normal = p.positional == nullptr && p.normal != nullptr && !activationDone;
    if (bias || addend || normal) {
        for (int32_t i = 0; i < rows; ++i) {
            float* o = p.output + n * p.outBatch + (c0 + i) * p.outChannel + x;
            if (bias) {
                const float b = p.bias[c0 + i];
                for (int32_t j = 0; j < len; ++j) o[j] += b;
            }
            if (addend) {
                const float* a = p.addend + n * p.addBatch + (c0 + i) * p.addChannel + x;
                for (int32_t j = 0; j < len; ++j) o[j] += a[j];
            }
            if (normal) p.normal->apply(o, len);
        }
    }
    if (p.positional == nullptr) return;
    for (int32_t off = 0; off < rows; off += 4) {
        const int32_t r = rows - off < 4 ? rows - off : 4;
        for (int32_t j0 = 0; j0 < len;) {
            const int32_t left = len - j0;
            const int32_t w = left >= 16 ? 16 : left >= 8 ? 8 : 4;
            const int32_t m = left < w ? left : w;
            float* o = p.output + n * p.outBatch + (c0 + off) * p.outChannel + x + j0;
            for (int32_t i = 0; i < 4; ++i) {
                for (int32_t j = 0; j < w; ++j) {
                    tile[i * w + j] = i < r && j < m ? o[i * p.outChannel + j] : 0.0f;
                }
            }
            pointwisePositional(p, tile, r, w, n, c0 + off, x + j0);
            for (int32_t i = 0; i < r; ++i) {
                for (int32_t j = 0; j < m; ++j) o[i * p.outChannel + j] = tile[i * w + j];
            }
            j0 += m;
        }
    }
}

// The units [begin, end) on the sgemm: each run of pixels of one image and one
// output-channel block goes in chunks of kPointwiseSgemmChunk pixels, C = W x input
// over all input channels (the sgemm's own K blocks; the tile kernels apply the
// epilogue of pointwiseFinish as they store the last one), then the rest of the
// epilogue while the chunk is still in cache. The sgemm's sums of an element do
// not depend on where its tile starts, so the results do not depend on the job
// split.

// The columns [x, x + t) of image n, t <= kPointwiseTailCols, transposed into
// `packed` (column j at j x cin): the dot products then read both operands in
// rows.
inline void pointwisePackColumns(const PointwiseJob& p, int64_t n, int64_t x, int32_t t,
                                 float* packed) {
    const float* src = p.input + n * p.inBatch + x;
    for (int64_t k = 0; k < p.cin; ++k) {
        for (int32_t j = 0; j < t; ++j) packed[j * static_cast<int64_t>(p.cin) + k] = src[j];
        src += p.inChannel;
    }
}

// Output rows [c0, c0 + rows) at T packed columns (column j at j x cin) from
// pixel x of image n, the sums plus the bias, then the addend (as the sgemm's
// epilogue adds them), then the inline activation of `act` where it is non-null
// (otherwise the activation is left for a pass afterwards, which on 14 x 14 and
// 7 x 7 images called the activation once per output row for its last few
// pixels; against that pass, 1 thread, conv_pointwise_bench, the least of 18
// interleaved runs, load 8: MobileNet-v2's 7 x 7 160->960 and 320->1280 with
// Clip 0.955-0.96, ResNet-50's 14 x 14 256->1024 with the Add and Relu 0.98,
// 7 x 7 512->2048 1.0): R rows at a time share each load of a packed column (R x T
// independent chains; a last short group repeats its last row but stores only
// its own). kLanes k per vector, the k past the last whole vector one by one
// after the sum of the lanes. Each element reads its addend just before it is
// stored, so the output may be the addend.
template <typename Ops, int32_t T>
void pointwiseTailDotsOf(const PointwiseJob& p, int64_t n, int32_t c0, int32_t rows, int64_t x,
                         const float* packed, const blas::SgemmEpilogue* act) {
    using Vec = typename Ops::Vec;
    constexpr int32_t R = Ops::kTailAccumulators / T;
    constexpr int32_t L = Ops::kLanes;
    const int64_t K = p.cin;
    const int64_t kFull = K / L * L;
    for (int32_t r0 = 0; r0 < rows; r0 += R) {
        const float* w[R];
        float* out[R];
        const float* add[R];
        float bias[R];
        for (int32_t r = 0; r < R; ++r) {
            const int64_t c = c0 + (r0 + r < rows ? r0 + r : rows - 1);
            w[r] = p.weights + c * K;
            out[r] = p.output + n * p.outBatch + c * p.outChannel + x;
            add[r] =
                p.addend != nullptr ? p.addend + n * p.addBatch + c * p.addChannel + x : nullptr;
            bias[r] = p.bias != nullptr ? p.bias[c] : 0.0f;
        }
        Vec acc[R][T];
        for (int32_t r = 0; r < R; ++r) {
            for (int32_t j = 0; j < T; ++j) acc[r][j] = Ops::zero();
        }
        for (int64_t k = 0; k < kFull; k += L) {
            Vec col[T];
            for (int32_t j = 0; j < T; ++j) col[j] = Ops::load(packed + j * K + k);
            for (int32_t r = 0; r < R; ++r) {
                const Vec wv = Ops::load(w[r] + k);
                for (int32_t j = 0; j < T; ++j) acc[r][j] = Ops::madd(wv, col[j], acc[r][j]);
            }
        }
        const int32_t stored = rows - r0 < R ? rows - r0 : R;
        for (int32_t r = 0; r < stored; ++r) {
            for (int32_t j = 0; j < T; ++j) {
                float sum = Ops::sum(acc[r][j]);
                for (int64_t k = kFull; k < K; ++k) sum += w[r][k] * packed[j * K + k];
                if (p.bias != nullptr) sum += bias[r];
                if (add[r] != nullptr) sum += add[r][j];
                out[r][j] = act != nullptr ? blas::sgemmActivateScalar(*act, sum) : sum;
            }
        }
    }
}

// The job's tailCols packed columns from pixel x, in passes of up to
// kPointwiseTailPass columns, through the inline activation of `act` if non-null.
template <typename Ops>
void pointwiseTailDots(const PointwiseJob& p, int64_t n, int32_t c0, int32_t rows, int64_t x,
                       const float* packed, const blas::SgemmEpilogue* act) {
    using Dots = void (*)(const PointwiseJob&, int64_t, int32_t, int32_t, int64_t, const float*,
                          const blas::SgemmEpilogue*);
    static_assert(kPointwiseTailPass == 8, "one entry per pass width");
    static constexpr Dots kDots[kPointwiseTailPass] = {
        &pointwiseTailDotsOf<Ops, 1>, &pointwiseTailDotsOf<Ops, 2>, &pointwiseTailDotsOf<Ops, 3>,
        &pointwiseTailDotsOf<Ops, 4>, &pointwiseTailDotsOf<Ops, 5>, &pointwiseTailDotsOf<Ops, 6>,
        &pointwiseTailDotsOf<Ops, 7>, &pointwiseTailDotsOf<Ops, 8>};
    for (int32_t j = 0; j < p.tailCols; j += kPointwiseTailPass) {
        const int32_t t = p.tailCols - j < kPointwiseTailPass ? p.tailCols - j : kPointwiseTailPass;
        const float* cols = packed + static_cast<int64_t>(j) * p.cin;
        kDots[t - 1](p, n, c0, rows, x + j, cols, act);
    }
}

// Whether the job's products go to the sgemm's small-K tiles (pointwiseSmallKShape).
inline bool pointwiseSmallK(const PointwiseJob& p) {
    return p.sgemm->tileSmallK != nullptr && p.packedA == nullptr &&
           pointwiseSmallKShape(p.sgemm->smallKMaxK, p.cin, p.cout, p.pixels);
}

template <typename Ops>
inline void pointwiseSgemmJob(const PointwiseJob& p, int32_t begin, int32_t end, void* work) {
    const blas::SgemmKernels& kernels = *p.sgemm;
    const int32_t tileRows = kernels.tileRows[p.sgemmTile];
    const int32_t tileCols = kernels.tileCols[p.sgemmTile];
    // Few input channels: the small-K tiles, which take every pixel (no dot
    // products).
    const bool smallK = pointwiseSmallK(p);
    const blas::SgemmUnitKernel multiply = smallK                 ? kernels.tileSmallK
                                           : p.packedA != nullptr ? kernels.tilePackedA[p.sgemmTile]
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
                    pointwisePackColumns(p, n, tailStart, p.tailCols, tile + 64);
                }
            }
            // With dot products on a short chunk, the rows go in blocks of one sgemm
            // tile: the block's weights are still in cache when its dot products read
            // them again. From two tiles' rows of columns on, the sgemm packing the
            // chunk's input again for every block costs more than that second read,
            // and the rows of a tall block go in one call (1 thread,
            // conv_pointwise_bench, best of 6 interleaved runs, load 5: 14 x 14 1x1
            // 256->1024 0.93, with the Add 0.96; 7 x 7 512->2048 with the Add, 48
            // columns, took 1.02-1.06x in one call, and 14 x 14 256->1024 on 8
            // threads, in blocks of fewer rows, 1.02-1.03x).
            const bool oneCall = sgemmLen >= 2 * tileRows && rows >= 4 * tileRows;
            const int32_t step = dots && !oneCall ? tileRows : rows;
            for (int32_t r = 0; r < rows; r += step) {
                const int32_t blockRows = rows - r < step ? rows - r : step;
                if (sgemmLen > 0) {
                    blas::SgemmEpilogue epilogue = finish.epilogue;
                    if (epilogue.rowBias != nullptr) epilogue.rowBias += c0 + r;
                    if (addendImage != nullptr) {
                        epilogue.addend = addendImage + (c0 + r) * p.addChannel + x;
                    }
                    blas::SgemmArgs args{};
                    args.A = p.weights + static_cast<int64_t>(c0 + r) * p.cin;
                    if (p.packedA != nullptr) {
                        // The block's own pack; r is a multiple of a tile of rows.
                        args.A = p.packedA + (c0 / p.q) * p.packedABlockFloats;
                        args.packedM = rows;
                        args.packedRow0 = r;
                    }
                    args.B = p.input + n * p.inBatch + x;
                    args.C = p.output + n * p.outBatch + (c0 + r) * p.outChannel + x;
                    args.M = blockRows;
                    args.N = sgemmLen;
                    args.K = p.cin;
                    args.alpha = 1.0f;
                    args.lda = p.cin;
                    args.ldb = static_cast<int32_t>(p.inChannel);
                    args.beta = 0.0f;
                    args.ldc = static_cast<int32_t>(p.outChannel);
                    args.epilogue = &epilogue;
                    const int32_t panels = kernels.packedBPanelCols;
                    const int32_t tiles = smallK ? (sgemmLen + panels - 1) / panels
                                                 : ((blockRows + tileRows - 1) / tileRows) *
                                                       ((sgemmLen + tileCols - 1) / tileCols);
                    multiply(args, 0, tiles);
                }
                if constexpr (Ops::kTailDots) {
                    if (dots) {
                        pointwiseTailDots<Ops>(p, n, c0 + r, blockRows, tailStart, tile + 64,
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

// The first octet and the octets of block b of `octets` octets cut into blocks of
// at most kPointwiseChannelOctets, near-equal (5: 3 + 2, 12: 4 + 4 + 4; see
// pointwiseOctetBlocks()).
struct PointwiseOctetBlock {
    int32_t first, count;
};

inline PointwiseOctetBlock pointwiseOctetBlockAt(int32_t octets, int32_t b) {
    const int32_t blocks = pointwiseOctetBlocks(octets);
    const int32_t base = octets / blocks;
    const int32_t extra = octets % blocks;
    return {b * base + (b < extra ? b : extra), base + (b < extra ? 1 : 0)};
}

// The units [begin, end) on output-channel tiles (job.channelWeights): C^T =
// input^T x W^T, each register tile holding the sums of up to four octets of
// output channels (vectors across channels) at a few consecutive pixels, which it
// broadcasts from the input rows in place. A layer with few output channels and
// many input channels (MobileNet-v2's projections) is then bound by the
// multiply-adds rather than by the sgemm's loads of packed input panels per row
// group. A run goes in rectangles of up to kPointwiseChannelChunk pixels and
// kPointwiseChannelGroup blocks of octets, and each rectangle in blocks of
// kPointwiseChannelBlockK input channels, the outermost loop: a block's weights
// (4 KiB an octet) and its input rows at the tiles' pixels stay in L1 while the
// tiles walk all the rectangle's pixels, and every weight and input value comes
// into the core once per rectangle, the sums of the whole rectangle waiting in the
// work buffer between the blocks. Walked the other way, stripes of 48 pixels
// through all the input channels of one block of octets in blocks of 192, each
// stripe read the weights of every block again and neither a block's weights nor
// its input rows stayed in L1: against that walk, 1 thread (conv_pointwise_bench
// on one core, medians of 3 interleaved rounds, load 5) ResNet-50's 28 x 28
// 512->128 0.905, 512->256 0.88, 14 x 14 1024->256 0.90 and 1024->512 0.90 (warm
// and evicted alike), MobileNet-v2's 14 x 14 576->96 0.85-0.91, 384->96
// 0.94-0.95, 384->64 0.95-0.99; 8 threads, ResNet-50's 0.87-0.93. Blocks of 48,
// 96 and 128 input channels took 0.96-1.04, 1.0-1.07 and 1.02-1.06 of the time of
// 64, rectangles of 128 pixels or of 2 blocks of octets 1.0-1.04. Ops provides
// kChannelTiles, request(p) (a cache line requested) and
//   channelStripe(octets, w, wStride, in, pitch, K, len, start, from, sums, add,
//                 packed):
//     the sums of len (<= kPointwiseChannelChunk) pixels from `in` (input
//     channel k at in + k x pitch) over K input channels and the octets
//     [0, octets) of w (octet v at w + v x wStride), each starting at start[c]
//     or, with start null, going on from the sums in `from`; pixel j's into sums
//     + j x kPointwiseChannelLd (from likewise), added to what is there with
//     `add` (packed: 8 x K floats for a last partial tile);
//   channelStore(sums, len, rows, out, outPitch, addend, addPitch, epilogue):
//     rows (<= kPointwiseChannelLd) channels of those sums transposed into the
//     output rows (channel c at out + c x outPitch), each element plus its addend
//     (when non-null) and through the epilogue's inline activation.
// The input channels go in job.slices slices (pointwiseSlice()): the bias
// starts each element's chain of multiply-adds over the first slice's input
// channels in order, zero starts the chain of each later slice, and the slices'
// sums are added in order. An element's sum is then the same wherever its
// rectangle or block starts, and the same where the slices' products run as
// jobs of their own (pointwiseSliceProducts(), pointwiseSliceSums()).
// Slice s of job.slices over the input channels: [begin, end).
struct PointwiseSlice {
    int32_t begin, end;
};

inline PointwiseSlice pointwiseSlice(const PointwiseJob& p, int32_t s) {
    const int32_t slices = p.slices > 1 ? p.slices : 1;
    const int32_t size = (p.cin + slices - 1) / slices;
    const int32_t begin = s * size < p.cin ? s * size : p.cin;
    return {begin, begin + size < p.cin ? begin + size : p.cin};
}

// The blocks of the products within one slice: near-equal, at most
// kPointwiseChannelBlockK input channels.
inline int32_t pointwiseSliceBlockK(PointwiseSlice slice) {
    const int32_t count = slice.end - slice.begin;
    const int32_t blocks = (count + kPointwiseChannelBlockK - 1) / kPointwiseChannelBlockK;
    return blocks == 0 ? 1 : (count + blocks - 1) / blocks;
}

// The starts of the chains of `group` blocks of octets from octet block g0 of
// the run at output channel c0 with `rows` rows: each channel's bias (zero past
// the rows or without a bias).
inline void pointwiseChannelStarts(const PointwiseJob& p, int32_t octets, int32_t g0, int32_t group,
                                   int32_t c0, int32_t rows, float* start) {
    for (int32_t g = 0; g < group; ++g) {
        const PointwiseOctetBlock block = pointwiseOctetBlockAt(octets, g0 + g);
        const int32_t c = c0 + 8 * block.first;
        for (int32_t i = 0; i < 8 * block.count; ++i) {
            start[g * kPointwiseChannelLd + i] =
                p.bias != nullptr && c + i < c0 + rows ? p.bias[c + i] : 0.0f;
        }
    }
}

// The rows of octet block b of a run of `rows` rows.
inline int32_t pointwiseOctetBlockRows(int32_t octets, int32_t b, int32_t rows) {
    const PointwiseOctetBlock block = pointwiseOctetBlockAt(octets, b);
    return rows - 8 * block.first < 8 * block.count ? rows - 8 * block.first : 8 * block.count;
}

// Input channels [k0, k0 + kc) of image n's input for the pixels [x, x + len)
// and `group` blocks of octets from block g0 of a run from octet octet0: block
// g's chains start at starts + g x startStride (starts not null) or go on from
// own + g x ownStride, and end there, or with addTo not null added to addTo + g
// x addStride.
template <typename Ops>
inline void pointwiseChannelBlock(const PointwiseJob& p, int32_t octets, int32_t octet0, int32_t g0,
                                  int32_t group, const float* input, int64_t x, int32_t len,
                                  int32_t k0, int32_t kc, const float* starts, int64_t startStride,
                                  float* own, int64_t ownStride, float* addTo, int64_t addStride,
                                  float* packed) {
    const int64_t octetFloats = static_cast<int64_t>(p.cin) * 8;
    for (int32_t g = 0; g < group; ++g) {
        const PointwiseOctetBlock block = pointwiseOctetBlockAt(octets, g0 + g);
        float* chains = own + g * ownStride;
        Ops::channelStripe(
            block.count, p.channelWeights + (octet0 + block.first) * octetFloats + 8 * k0,
            octetFloats, input + k0 * p.inChannel + x, p.inChannel, kc, len,
            starts != nullptr ? starts + g * startStride : nullptr, chains,
            addTo != nullptr ? addTo + g * addStride : chains, addTo != nullptr, packed);
    }
}

// The sums of rows channels at output channel c (octet block sums, pixel j's at
// j x kPointwiseChannelLd) of image n, pixels [x, x + len), into the output:
// plus the addend, through the activation.
template <typename Ops>
inline void pointwiseChannelFinish(const PointwiseJob& p, const PointwiseFinish& finish,
                                   const float* sums, int64_t n, int32_t c, int32_t rows, int64_t x,
                                   int32_t len, float* tile) {
    float* out = p.output + n * p.outBatch + c * p.outChannel + x;
    const float* addend =
        p.addend != nullptr ? p.addend + n * p.addBatch + c * p.addChannel + x : nullptr;
    Ops::channelStore(sums, len, rows, out, p.outChannel, addend, p.addChannel, finish.epilogue);
    pointwiseSgemmEpilogue(p, true, finish.activation, n, c, rows, x, len, tile);
}

template <typename Ops>
inline void pointwiseChannelJob(const PointwiseJob& p, int32_t begin, int32_t end, void* work) {
    float* tile = static_cast<float*>(work);
    float* sums = tile + 64;
    constexpr int64_t kBlockSums =
        static_cast<int64_t>(kPointwiseChannelChunk) * kPointwiseChannelLd;
    float* packed = sums + kPointwiseChannelGroup * kBlockSums;
    // The chains of the slices after the first, until they are added to the sums.
    float* sliceSums = packed + 8 * kPointwiseChannelBlockK;
    const PointwiseFinish finish = pointwiseFinish(p);
    const int32_t slices = p.slices > 1 ? p.slices : 1;
    alignas(64) float start[kPointwiseChannelGroup * kPointwiseChannelLd];
    alignas(64) float zeros[kPointwiseChannelLd] = {};
    int64_t u = begin;
    while (u < end) {
        const PointwiseRun run = pointwiseRunAt(p, u, end);
        const int64_t n = run.n;
        // Output-channel blocks start at whole octets (plan()).
        const int32_t octet0 = run.c0 / 8;
        const int32_t octets = (run.rows + 7) / 8;
        const int32_t blocks = pointwiseOctetBlocks(octets);
        const float* input = p.input + n * p.inBatch;
        // Near-equal rectangles of pixels.
        const int64_t runLen = run.xEnd - run.x0;
        const int64_t chunks = (runLen + kPointwiseChannelChunk - 1) / kPointwiseChannelChunk;
        for (int64_t ci = 0; ci < chunks; ++ci) {
            const int64_t x = run.x0 + ci * runLen / chunks;
            const int32_t len = static_cast<int32_t>(run.x0 + (ci + 1) * runLen / chunks - x);
            for (int32_t g0 = 0; g0 < blocks; g0 += kPointwiseChannelGroup) {
                const int32_t group =
                    blocks - g0 < kPointwiseChannelGroup ? blocks - g0 : kPointwiseChannelGroup;
                pointwiseChannelStarts(p, octets, g0, group, run.c0, run.rows, start);
                for (int32_t s = 0; s < slices; ++s) {
                    const PointwiseSlice slice = pointwiseSlice(p, s);
                    const int32_t blockK = pointwiseSliceBlockK(slice);
                    for (int32_t k0 = slice.begin; k0 < slice.end; k0 += blockK) {
                        const int32_t kc = slice.end - k0 < blockK ? slice.end - k0 : blockK;
                        const bool first = k0 == slice.begin;
                        const bool last = k0 + kc == slice.end;
                        if (k0 + kc == p.cin) {
                            // The lines the stores write (and the addend's they read), a
                            // row stride apart, which no hardware prefetcher predicts:
                            // requested before the last block's products, which take
                            // long enough to bring them in. Without the requests
                            // ResNet-50's and MobileNet-v2's layers took 0.98-1.02 of
                            // the time in the models on 1 thread (0.92-0.97 in
                            // conv_pointwise_bench), much the same on 8.
                            const int32_t c = run.c0 + 8 * pointwiseOctetBlockAt(octets, g0).first;
                            const int32_t lastRow =
                                g0 + group == blocks
                                    ? run.c0 + run.rows
                                    : run.c0 + 8 * pointwiseOctetBlockAt(octets, g0 + group).first;
                            for (int32_t i = c; i < lastRow; ++i) {
                                float* out = p.output + n * p.outBatch + i * p.outChannel + x;
                                for (int32_t j = 0; j < len; j += 16) Ops::request(out + j);
                                Ops::request(out + len - 1);
                                if (p.addend == nullptr) continue;
                                const float* a = p.addend + n * p.addBatch + i * p.addChannel + x;
                                for (int32_t j = 0; j < len; j += 16) Ops::request(a + j);
                                Ops::request(a + len - 1);
                            }
                        }
                        // The first slice chains in the sums from the bias; a later one
                        // in its own buffer from zero, its last block adding the chains
                        // to the sums.
                        const float* starts = !first ? nullptr : s == 0 ? start : zeros;
                        pointwiseChannelBlock<Ops>(
                            p, octets, octet0, g0, group, input, x, len, k0, kc, starts,
                            s == 0 ? kPointwiseChannelLd : 0, s == 0 ? sums : sliceSums, kBlockSums,
                            s > 0 && last ? sums : nullptr, kBlockSums, packed);
                    }
                }
                for (int32_t g = 0; g < group; ++g) {
                    const int32_t c = run.c0 + 8 * pointwiseOctetBlockAt(octets, g0 + g).first;
                    pointwiseChannelFinish<Ops>(p, finish, sums + g * kBlockSums, n, c,
                                                pointwiseOctetBlockRows(octets, g0 + g, run.rows),
                                                x, len, tile);
                }
            }
        }
        u += run.units;
    }
}

// The partial sums of slice s of image n in octet block b (all output channels
// in blocks of octets, pixel j's at j x kPointwiseChannelLd).
inline float* pointwisePartials(const PointwiseJob& p, int32_t s, int64_t n, int32_t b) {
    const int32_t blocks = pointwiseOctetBlocks((p.cout + 7) / 8);
    return p.partials + ((static_cast<int64_t>(s) * p.batch + n) * blocks + b) *
                            pointwisePartialRows(p.pixels) * kPointwiseChannelLd;
}

// The first round of the slices as jobs of their own (job.partials): items
// [begin, end), item i slice i % slices of image i / slices, all its output
// channels and pixels, each chain into the partial sums. A thread's item reads
// one slice of the input channels: those it wrote where the layer before gave
// each thread a share of the channels.
template <typename Ops>
inline void pointwiseSliceProducts(const PointwiseJob& p, int32_t begin, int32_t end, void* work) {
    float* packed = static_cast<float*>(work) + 64;
    const int32_t octets = (p.cout + 7) / 8;
    const int32_t blocks = pointwiseOctetBlocks(octets);
    alignas(64) float start[kPointwiseChannelGroup * kPointwiseChannelLd];
    alignas(64) float zeros[kPointwiseChannelLd] = {};
    const int64_t blockFloats = pointwisePartialRows(p.pixels) * kPointwiseChannelLd;
    const int64_t chunks = (p.pixels + kPointwiseChannelChunk - 1) / kPointwiseChannelChunk;
    for (int32_t item = begin; item < end; ++item) {
        const int32_t s = item % p.slices;
        const int64_t n = item / p.slices;
        const PointwiseSlice slice = pointwiseSlice(p, s);
        const int32_t blockK = pointwiseSliceBlockK(slice);
        const float* input = p.input + n * p.inBatch;
        for (int64_t ci = 0; ci < chunks; ++ci) {
            const int64_t x = ci * p.pixels / chunks;
            const int32_t len = static_cast<int32_t>((ci + 1) * p.pixels / chunks - x);
            for (int32_t g0 = 0; g0 < blocks; g0 += kPointwiseChannelGroup) {
                const int32_t group =
                    blocks - g0 < kPointwiseChannelGroup ? blocks - g0 : kPointwiseChannelGroup;
                if (s == 0) pointwiseChannelStarts(p, octets, g0, group, 0, p.cout, start);
                for (int32_t k0 = slice.begin; k0 < slice.end; k0 += blockK) {
                    const int32_t kc = slice.end - k0 < blockK ? slice.end - k0 : blockK;
                    const float* starts = k0 != slice.begin ? nullptr : s == 0 ? start : zeros;
                    pointwiseChannelBlock<Ops>(
                        p, octets, 0, g0, group, input, x, len, k0, kc, starts,
                        s == 0 ? kPointwiseChannelLd : 0,
                        pointwisePartials(p, s, n, g0) + x * kPointwiseChannelLd, blockFloats,
                        nullptr, 0, packed);
                }
            }
        }
    }
}

// The second round: items [begin, end), item i piece i % sumPieces of octet
// block i / sumPieces % blocks of image i / (sumPieces x blocks), pieces of
// whole groups of 8 pixels (the image's last piece excepted): its slices' partial
// sums added in order, then into the output.
template <typename Ops>
inline void pointwiseSliceSums(const PointwiseJob& p, int32_t begin, int32_t end, void* work) {
    float* tile = static_cast<float*>(work);
    const PointwiseFinish finish = pointwiseFinish(p);
    const int32_t octets = (p.cout + 7) / 8;
    const int32_t blocks = pointwiseOctetBlocks(octets);
    const int32_t pieces = p.sumPieces > 1 ? p.sumPieces : 1;
    const int64_t groups = (p.pixels + 7) / 8;
    for (int32_t item = begin; item < end; ++item) {
        const int32_t piece = item % pieces;
        const int32_t b = item / pieces % blocks;
        const int64_t n = item / pieces / blocks;
        const int64_t x0 = 8 * (piece * groups / pieces);
        const int64_t end8 = 8 * ((piece + 1) * groups / pieces);
        const int64_t x1 = end8 < p.pixels ? end8 : p.pixels;
        const int32_t rows = pointwiseOctetBlockRows(octets, b, p.cout);
        float* sums = pointwisePartials(p, 0, n, b);
        for (int32_t s = 1; s < p.slices; ++s) {
            const float* part = pointwisePartials(p, s, n, b);
            for (int64_t j = x0; j < x1; ++j) {
                float* dst = sums + j * kPointwiseChannelLd;
                const float* src = part + j * kPointwiseChannelLd;
                for (int32_t i = 0; i < rows; ++i) dst[i] += src[i];
            }
        }
        const int32_t c = 8 * pointwiseOctetBlockAt(octets, b).first;
        for (int64_t x = x0; x < x1; x += kPointwiseChannelChunk) {
            const int32_t len = static_cast<int32_t>(
                x1 - x < kPointwiseChannelChunk ? x1 - x : kPointwiseChannelChunk);
            pointwiseChannelFinish<Ops>(p, finish, sums + x * kPointwiseChannelLd, n, c, rows, x,
                                        len, tile);
        }
    }
}

template <typename Ops>
void pointwiseRunJob(const PointwiseJob& p, int32_t begin, int32_t end, void* work) {
    if constexpr (Ops::kOwnTiles) {
        for (int32_t b = 0; b < p.blocks; ++b) pointwiseBlock<Ops>(p, b, begin, end, work);
    } else if (Ops::kChannelTiles && p.channelWeights != nullptr) {
        if constexpr (Ops::kChannelTiles) {
            if (p.round == PointwiseRound::SliceProducts) {
                pointwiseSliceProducts<Ops>(p, begin, end, work);
            } else if (p.round == PointwiseRound::SliceSums) {
                pointwiseSliceSums<Ops>(p, begin, end, work);
            } else {
                pointwiseChannelJob<Ops>(p, begin, end, work);
            }
        }
    } else if (p.packedWeights != nullptr) {
        pointwiseTransposedJob<Ops>(p, begin, end, work);
    } else {
        pointwiseSgemmJob<Ops>(p, begin, end, work);
    }
}

}  // namespace
}  // namespace nodra::core::simd
