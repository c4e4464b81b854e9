// What every form of the pointwise job body shares: the positional activation
// over a tile, the runs of units a job walks, and the epilogue (bias, addend,
// activation) of the forms whose products land as plain sums.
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

inline void pointwisePositional(const PointwiseJob& p, float* tile, int32_t r, int32_t w, int64_t n,
                                int32_t c, int64_t x) {
    const int32_t nn = static_cast<int32_t>(n);
    if (p.rank == 2) {
        pointwiseSpan(p.positional, tile, r, w, nn, c, static_cast<int32_t>(x / p.width),
                      static_cast<int32_t>(x % p.width), p.width);
        return;
    }
    for (int32_t i = 0; i < r; ++i) {
        if (p.rank == 1) {
            pointwiseSpan(p.positional, tile + i * w, 1, w, 0, nn, c + i, static_cast<int32_t>(x),
                          p.width);
        } else {
            pointwiseSpan(p.positional, tile + i * w, 1, w, 0, 0, nn, c + i, p.cout);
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

// What the sgemm's tile kernels apply as they store each element's last K block
// (blas::SgemmEpilogue): the bias and the addend always, then the activation when
// it has an inline form (Relu, Clip, LeakyRelu, HardSwish). The rest stays for
// pointwiseSgemmEpilogue, in the same order: bias, addend, activation.
// The addend is read in registers as each register tile is stored, its lines
// requested during the tile before (as the output's): on a small K the fused Add
// costs the addend's second stream of lines, not the additions, and a pass over
// each chunk afterwards cost more (conv_bench 56x56 64->256 +Add+Relu on 1 thread;
// figures, and the variants dropped, in bench/notes/conv_pointwise.md).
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

// Rows of images up to 14 x 14 take the activation in one pass over the block
// (eff_7x7x192_to_1152/swish, eff_14x14x112_to_672/swish in conv_pointwise_bench).
constexpr int32_t kPointwiseRunRowFloats = 256;

// The bias, the addend and the activation over the rows x len block of the output
// at channel c0, pixel x of image n that holds plain sums, less what is done
// already: the bias and addend when sumsDone says so, the normal activation when
// activationDone does. Rows of fewer than kPointwiseRunRowFloats pixels that follow
// each other in the output (whole images) take the activation as one pass over the
// block: a pass a row is a few vectors whose chains of dependent operations barely
// overlap (eff_7x7x192_to_1152/swish). The positional activation goes through 4-row
// tiles of 16, 8 or 4 pixels, as on the register tiles.
inline void pointwiseSgemmEpilogue(const PointwiseJob& p, bool sumsDone, bool activationDone,
                                   int64_t n, int32_t c0, int32_t rows, int64_t x, int32_t len,
                                   float* tile) {
    const bool bias = p.bias != nullptr && !sumsDone;
    const bool addend = p.addend != nullptr && !sumsDone;
    const bool normal = p.positional == nullptr && p.normal != nullptr && !activationDone;
    const bool oneRun = normal && len == p.outChannel && len < kPointwiseRunRowFloats;
    if (bias || addend || (normal && !oneRun)) {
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
            if (normal && !oneRun) p.normal->apply(o, len);
        }
    }
    if (oneRun) {
        p.normal->apply(p.output + n * p.outBatch + c0 * p.outChannel + x, rows * len);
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

}  // namespace
}  // namespace nodra::core::simd
