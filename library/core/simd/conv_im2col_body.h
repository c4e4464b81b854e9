// The im2col job bodies, written once over a core's block routines. Each
// instruction-set unit defines its routines as a struct Ops in its own anonymous
// namespace and instantiates the bodies with it; everything here has internal
// linkage and uses no library templates, so no instruction-set code can leak into
// shared definitions.
//
// Ops provides (K rows of a column block, 8 floats each; packed weight rows of 4):
//   tile4(w, col, K, stage)     stage rows 0..3 = the 4 channels of block w times col
//   single(w, col, K, stage)    one stage row from lane 0 of w (4 floats per k)
//   addBias(stage, bias, rows)  row j += bias[j]
//   copyRow(dst, src)           8 consecutive floats
//   copyRowStrided(dst, src, step)
//   zeroRow(dst)
//   storeRows(dst, stage, rows, lanes, pitch)  first `lanes` floats of each row
//   addRows(stage, src, rows, lanes, pitch)    row j += src + j x pitch, `lanes` floats
//   kOnSgemm                    true: the 2-D form goes to the sgemm (job.sgemm), and
//                               copyStride2(dst, src, n) gives dst[s] = src[2 s], s < n,
//                               and zeros(dst, n) dst[s] = 0, s < n (n > 0);
//                               kUnflipLanes: 0, or L with the L-lane vector type
//                               UnflipVec and its unflipLoad(src, n) (lanes [0, n) of
//                               src, zeros above; nothing else read), unflipStore(dst,
//                               n, v) (lanes [0, n); nothing else written),
//                               unflipZero(), unflipAdd(a, b), unflipBroadcast(p) and
//                               unflipTranspose(r) (the L x L transpose of r[0..L))
//                               kTapRowLanes: 0, or L with tapRows(dst, plane, offset,
//                               lanes, rows, taps): lane i of the vector made of the
//                               lanes[r] of plane + offset[r] (r < rows, zeros
//                               elsewhere) into dst[i] for i < taps <= L
//                               kPhaseRows: true with phaseRowPair(d0, d1, base, lo, hi,
//                               width), d0[j] = base[2 j] and d1[j] = base[2 j + 1] for
//                               j < width, 0 where the index is outside [lo, hi),
//                               reading nothing else, a null row not written (the
//                               phase form, on sgemm kernels with tilePackedARowsB)
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_im2col_kernels.h"
#include "core/simd/conv_sgemm_finish.h"
#include "core/simd/sgemm_kernels.h"

namespace nodra::core::simd {
namespace {

inline int32_t im2colLanes(int64_t extent, int64_t x) {
    return extent - x < 8 ? static_cast<int32_t>(extent - x) : 8;
}

// Stage rows of the mg channels of one group: full blocks of 4, then the rest one
// at a time from the lanes of the last block.
template <typename Ops>
inline void im2colMultiply(const float* weights, const float* col, int32_t k, int32_t mg,
                           float* stage) {
    const int32_t full = mg / 4;
    const size_t blockFloats = static_cast<size_t>(k) * 4;
    for (int32_t b = 0; b < full; ++b) {
        Ops::tile4(weights + static_cast<size_t>(b) * blockFloats, col, k,
                   stage + static_cast<size_t>(b) * 32);
    }
    for (int32_t j = full * 4; j < mg; ++j) {
        Ops::single(weights + static_cast<size_t>(j / 4) * blockFloats + (j % 4), col, k,
                    stage + static_cast<size_t>(j) * 8);
    }
}

// One row of 8 values at positions first + t x step (t = 0..7) of a line of
// `extent` values, 0 outside the line.
inline void im2colGatherTested(float* row, const float* line, int64_t first, int64_t step,
                               int64_t extent) {
    for (int64_t t = 0; t < 8; ++t) {
        const int64_t i = first + t * step;
        row[t] = (i >= 0 && i < extent) ? line[i] : 0.0f;
    }
}

template <typename Ops>
void im2colGather2D(const Im2Col2DJob& p, const float* in, int64_t iy0, int64_t ix0,
                    float* row) {
    const bool colsInside = ix0 >= 0 && ix0 + static_cast<int64_t>(p.kw - 1) * p.dw +
                                                7 * static_cast<int64_t>(p.sw) <
                                            p.win;
    for (int32_t c = 0; c < p.cg; ++c) {
        const float* plane = in + static_cast<int64_t>(c) * p.inChannel;
        for (int32_t ky = 0; ky < p.kh; ++ky) {
            const int64_t iy = iy0 + static_cast<int64_t>(ky) * p.dh;
            const bool rowInside = iy >= 0 && iy < p.hin;
            if (!rowInside) {
                for (int32_t kx = 0; kx < p.kw; ++kx, row += 8) Ops::zeroRow(row);
                continue;
            }
            const float* line = plane + iy * p.win;
            if (!colsInside) {
                for (int32_t kx = 0; kx < p.kw; ++kx, row += 8) {
                    im2colGatherTested(row, line, ix0 + static_cast<int64_t>(kx) * p.dw, p.sw,
                                       p.win);
                }
            } else if (p.sw == 1) {
                const float* src = line + ix0;
                for (int32_t kx = 0; kx < p.kw; ++kx, row += 8, src += p.dw) {
                    Ops::copyRow(row, src);
                }
            } else {
                const float* src = line + ix0;
                for (int32_t kx = 0; kx < p.kw; ++kx, row += 8, src += p.dw) {
                    Ops::copyRowStrided(row, src, p.sw);
                }
            }
        }
    }
}

// ---- the two-dimensional form on the sgemm ---------------------------------------
//
// A job's units cover, per image and group, one run of consecutive output
// positions (row-major over Hout x Wout). The run goes in chunks of p.chunk
// positions: the columns of a chunk are gathered into k rows of p.chunk floats,
// the sgemm writes C = W_g x columns straight into the output planes, and the
// epilogue (bias, addend, activation, in the order of the tile form) follows
// while the chunk is in cache.

// Where a piece of `seg` output positions from output column x reads its input
// row for kernel column kx: positions [0, lead) and [lead + count, seg) fall in
// the padding, position lead + s reads input column first + s x sw.
struct Im2ColRowSpan {
    int32_t lead;
    int32_t count;
    int64_t first;
};

inline Im2ColRowSpan im2colRowSpan(const Im2Col2DJob& p, int32_t kx, int64_t x, int32_t seg) {
    const int64_t ix0 = x * p.sw - p.pl + static_cast<int64_t>(kx) * p.dw;
    // Positions [inBegin, inEnd) read the input: ix0 + s * sw in [0, win).
    int64_t inBegin = ix0 >= 0 ? 0 : (-ix0 + p.sw - 1) / p.sw;
    int64_t inEnd = ix0 >= p.win ? 0 : (p.win - 1 - ix0) / p.sw + 1;
    if (inBegin > seg) inBegin = seg;
    if (inEnd > seg) inEnd = seg;
    if (inEnd < inBegin) inEnd = inBegin;
    return {static_cast<int32_t>(inBegin), static_cast<int32_t>(inEnd - inBegin),
            ix0 + inBegin * p.sw};
}

// The span of a piece of seg positions from column 0, cut from the whole row's.
inline Im2ColRowSpan im2colCutSpan(const Im2ColRowSpan& row, int32_t seg) {
    const int32_t lead = row.lead < seg ? row.lead : seg;
    const int32_t end = row.lead + row.count < seg ? row.lead + row.count : seg;
    return {lead, end - lead, row.first};
}

// Row `row` of the column matrix for kernel offset (ky, kx) of one input plane:
// `len` positions from output row y, column x on, wrapping to the next rows. The
// first piece reads as `first` says (im2colRowSpan for x and its length), the
// others as `full` (for whole rows from column 0) cut to their length: the inside
// part copied (Ops::copyStride2 for column stride 2), the padding zeros.
template <typename Ops>
inline void im2colGatherChunkRow(const Im2Col2DJob& p, const float* plane, int32_t ky, int64_t y,
                                 int64_t x, int32_t len, const Im2ColRowSpan& first,
                                 const Im2ColRowSpan& full, float* row) {
    int32_t t = 0;
    while (t < len) {
        const int32_t seg = p.wout - x < len - t ? static_cast<int32_t>(p.wout - x) : len - t;
        const int64_t iy = y * p.sh - p.pt + static_cast<int64_t>(ky) * p.dh;
        float* d = row + t;
        if (iy < 0 || iy >= p.hin) {
            Ops::zeros(d, seg);
        } else {
            const Im2ColRowSpan span = t == 0 ? first : im2colCutSpan(full, seg);
            if (span.lead > 0) Ops::zeros(d, span.lead);
            const float* src = plane + iy * p.win + span.first;
            float* dst = d + span.lead;
            const int32_t n = span.count;
            if (p.sw == 1) {
                for (int32_t s = 0; s < n; ++s) dst[s] = src[s];
            } else if (p.sw == 2) {
                Ops::copyStride2(dst, src, n);
            } else {
                for (int32_t s = 0; s < n; ++s) dst[s] = src[static_cast<int64_t>(s) * p.sw];
            }
            if (span.lead + n < seg) Ops::zeros(d + span.lead + n, seg - span.lead - n);
        }
        t += seg;
        x = 0;
        ++y;
    }
}

// What of the epilogue (bias, addend, activation, in this order) the sgemm's tile
// kernels apply to a chunk not flipped as they store its last K block
// (blas::SgemmEpilogue), and what stays for im2colSgemmEpilogue. The bias always
// goes inline; the addend when its positions follow each other across output
// rows as the chunk's do; the activation when it has an inline form and the
// addend went inline too (or there is none).
struct Im2ColFinish {
    bool bias = false;
    bool addend = false;
    bool activation = false;
    blas::SgemmEpilogue epilogue;  // the activation's part; the pointers per chunk
};

inline Im2ColFinish im2colFinish(const Im2Col2DJob& p) {
    Im2ColFinish f{};
    f.bias = true;
    f.addend = p.addend != nullptr && (p.addRow == p.wout || p.hout == 1);
    if (p.addend == nullptr || f.addend) {
        f.activation = convSgemmInlineActivation(p.normal, p.positional, f.epilogue);
    }
    return f;
}

// The addend of the chunk at output position pos of image n, group g (its first
// channel).
inline const float* im2colAddendAt(const Im2Col2DJob& p, int64_t n, int32_t g, int64_t pos) {
    return p.addend + n * p.addBatch + static_cast<int64_t>(g) * p.mg * p.addChannel +
           (pos / p.wout) * p.addRow + pos % p.wout;
}

// The epilogue of f for the chunk at output position pos of image n, group g.
inline blas::SgemmEpilogue im2colChunkEpilogue(const Im2Col2DJob& p, const Im2ColFinish& f,
                                               int64_t n, int32_t g, int64_t pos) {
    blas::SgemmEpilogue e = f.epilogue;
    if (p.bias != nullptr) e.rowBias = p.bias + static_cast<int64_t>(g) * p.mp;
    if (f.addend) {
        e.addend = im2colAddendAt(p, n, g, pos);
        e.ldAddend = p.addChannel;
    }
    return e;
}

// Channels [j0, j1) of the len x mg block of the flipped product (row t:
// position t's channels, pitch p.flipPitch) into the output planes, channel j's
// positions at out + j x pitch. Blocks of 8 positions x 64 channels keep the reads
// and writes within a few lines each.
inline void im2colUnflipScalar(const Im2Col2DJob& p, const float* flipped, int32_t len, int32_t j0,
                               int32_t j1, float* out, int64_t pitch) {
    const int64_t ld = p.flipPitch;
    for (int32_t b0 = j0; b0 < j1; b0 += 64) {
        const int32_t b1 = j1 - b0 < 64 ? j1 : b0 + 64;
        for (int32_t t0 = 0; t0 < len; t0 += 8) {
            const int32_t t1 = len - t0 < 8 ? len : t0 + 8;
            for (int32_t j = b0; j < b1; ++j) {
                float* o = out + j * pitch;
                for (int32_t t = t0; t < t1; ++t) o[t] = flipped[t * ld + j];
            }
        }
    }
}

// An L x L corner of the flipped products (L = Ops::kUnflipLanes) transposed
// through the core's vectors: dst[j ldDst + t] = src[t ldSrc + j] (+ bias[j]) (+
// addend[j ldAddend + t]) for t < rows, j < cols (null bias or addend: none),
// in the epilogue's order; nothing else read or written.
template <typename Ops>
inline void im2colUnflipCorner(const float* src, int64_t ldSrc, int32_t rows, int32_t cols,
                               float* dst, int64_t ldDst, const float* bias, const float* addend,
                               int64_t ldAddend) {
    constexpr int32_t L = Ops::kUnflipLanes;
    typename Ops::UnflipVec r[L];
#pragma GCC unroll 16
    for (int32_t t = 0; t < L; ++t) {
        r[t] = t < rows ? Ops::unflipLoad(src + t * ldSrc, cols) : Ops::unflipZero();
    }
    Ops::unflipTranspose(r);
    for (int32_t j = 0; j < cols; ++j) {
        typename Ops::UnflipVec v = r[j];
        if (bias != nullptr) v = Ops::unflipAdd(v, Ops::unflipBroadcast(bias + j));
        if (addend != nullptr) v = Ops::unflipAdd(v, Ops::unflipLoad(addend + j * ldAddend, rows));
        Ops::unflipStore(dst + j * ldDst, rows, v);
    }
}

// The flipped block's channels [j0, j1) of the chunk at output position pos of
// image n, group g into the output planes (out: the group's first channel). Cores
// with an in-register transpose (Ops::kUnflipLanes > 0) add the bias and, when
// `addend` is set (its positions following each other as the chunk's do), the
// addend on the way, in the epilogue's order; the Im2ColFinish returned says what
// is done.
template <typename Ops>
inline Im2ColFinish im2colUnflip(const Im2Col2DJob& p, const float* flipped, int32_t len,
                                 int32_t j0, int32_t j1, int64_t n, int32_t g, int64_t pos,
                                 bool addend, float* out) {
    Im2ColFinish done{};
    if constexpr (Ops::kUnflipLanes > 0) {
        constexpr int32_t L = Ops::kUnflipLanes;
        const float* bias = p.bias != nullptr ? p.bias + static_cast<int64_t>(g) * p.mp : nullptr;
        const float* add = addend ? im2colAddendAt(p, n, g, pos) : nullptr;
        for (int32_t j = j0; j < j1; j += L) {
            const int32_t cols = j1 - j < L ? j1 - j : L;
            for (int32_t t = 0; t < len; t += L) {
                const int32_t rows = len - t < L ? len - t : L;
                im2colUnflipCorner<Ops>(
                    flipped + static_cast<int64_t>(t) * p.flipPitch + j, p.flipPitch, rows, cols,
                    out + j * p.outChannel + t, p.outChannel, bias != nullptr ? bias + j : nullptr,
                    add != nullptr ? add + j * p.addChannel + t : nullptr, p.addChannel);
            }
        }
        done.bias = true;
        done.addend = addend;
        return done;
    }
    im2colUnflipScalar(p, flipped, len, j0, j1, out, p.outChannel);
    return done;
}

// Bias, addend and activation over channels [j0, j1) of the mg x len block at
// output position pos of image n, group g (out: the group's first channel), less
// what the sgemm applied already (f; null: nothing). The positional activation
// takes 8-position pieces of one output row through the stage (j1 - j0 rows of 8).
inline void im2colSgemmEpilogue(const Im2Col2DJob& p, const Im2ColFinish* f, int64_t n, int32_t g,
                                int64_t pos, int32_t len, int32_t j0, int32_t j1, float* out,
                                float* stage) {
    const int64_t firstChannel = static_cast<int64_t>(g) * p.mg;
    const bool bias = p.bias != nullptr && (f == nullptr || !f->bias);
    const float* addend = f != nullptr && f->addend ? nullptr : p.addend;
    const ActivationNormal* normal = f != nullptr && f->activation ? nullptr : p.normal;
    // Without an addend the activation follows the bias channel by channel.
    const bool activateHere = addend == nullptr && p.positional == nullptr;
    if (bias || (activateHere && normal != nullptr)) {
        for (int32_t j = j0; j < j1; ++j) {
            float* o = out + j * p.outChannel;
            if (bias) {
                const float b = p.bias[static_cast<int64_t>(g) * p.mp + j];
                for (int32_t t = 0; t < len; ++t) o[t] += b;
            }
            if (activateHere && normal != nullptr) normal->apply(o, len);
        }
    }
    if (activateHere) return;
    int64_t y = pos / p.wout;
    int64_t x = pos % p.wout;
    for (int32_t t = 0; t < len;) {
        const int32_t seg = p.wout - x < len - t ? static_cast<int32_t>(p.wout - x) : len - t;
        if (addend != nullptr) {
            for (int32_t j = j0; j < j1; ++j) {
                const float* a =
                    addend + n * p.addBatch + (firstChannel + j) * p.addChannel + y * p.addRow + x;
                float* o = out + j * p.outChannel + t;
                for (int32_t s = 0; s < seg; ++s) o[s] += a[s];
                if (p.positional == nullptr && normal != nullptr) normal->apply(o, seg);
            }
        }
        if (p.positional != nullptr) {
            for (int32_t s = 0; s < seg; s += 8) {
                const int32_t lanes = seg - s < 8 ? seg - s : 8;
                for (int32_t j = j0; j < j1; ++j) {
                    const float* o = out + j * p.outChannel + t + s;
                    for (int32_t l = 0; l < 8; ++l)
                        stage[(j - j0) * 8 + l] = l < lanes ? o[l] : 0.0f;
                }
                p.positional->applyRow8(stage, j1 - j0, static_cast<int32_t>(n),
                                        static_cast<int32_t>(firstChannel + j0),
                                        static_cast<int32_t>(y), static_cast<int32_t>(x + s));
                for (int32_t j = j0; j < j1; ++j) {
                    float* o = out + j * p.outChannel + t + s;
                    for (int32_t l = 0; l < lanes; ++l) o[l] = stage[(j - j0) * 8 + l];
                }
            }
        }
        t += seg;
        x = 0;
        ++y;
    }
}

// Rows [first, end) of the column matrix of the chunk of len positions from output
// row y, column x of the group's input planes `in`, in order: row i gathered into
// rowAt(i) (len floats), then rowDone(i, row).
template <typename Ops, typename RowAt, typename RowDone>
void im2colGatherChunkRows(const Im2Col2DJob& p, const float* in, int64_t y, int64_t x, int32_t len,
                           int32_t first, int32_t end, RowAt rowAt, RowDone rowDone) {
    // The spans of each kernel column, the same for every plane and kernel row:
    // worked out once per chunk (a stack table for up to kSpans kernel columns).
    constexpr int32_t kSpans = 64;
    Im2ColRowSpan firstSpan[kSpans], fullSpan[kSpans];
    const int32_t firstLen = p.wout - x < len ? static_cast<int32_t>(p.wout - x) : len;
    const bool table = p.kw <= kSpans;
    for (int32_t kx = 0; table && kx < p.kw; ++kx) {
        firstSpan[kx] = im2colRowSpan(p, kx, x, firstLen);
        fullSpan[kx] = im2colRowSpan(p, kx, 0, static_cast<int32_t>(p.wout));
    }
    // The input rows the chunk reads, [rowBegin, rowEnd) of every plane: one
    // run of consecutive floats. The rows of a plane are visited a kernel row at
    // a time, every sh-th row, which the hardware prefetcher does not follow:
    // the next plane's run is requested while this one is gathered (a plane
    // larger than L2 otherwise costs a miss per piece of a row).
    const int64_t lastY = y + (x + len - 1) / p.wout;
    int64_t rowBegin = y * p.sh - p.pt;
    int64_t rowEnd = lastY * p.sh - p.pt + static_cast<int64_t>(p.kh - 1) * p.dh + 1;
    rowBegin = rowBegin < 0 ? 0 : rowBegin;
    rowEnd = rowEnd > p.hin ? p.hin : rowEnd;
    const int64_t runFloats = rowEnd > rowBegin ? (rowEnd - rowBegin) * p.win : 0;
    // Kernels whose rows leave rows of the input between output rows (1x1 stride
    // 2) request only the rows they read, each from its first column read: the
    // run would bring in every other row of each plane for nothing (56 x 56 x 256
    // -> 28 x 28 x 512, 1.5 MiB more from L3 or memory per layer). 1 thread,
    // conv_bench, medians of 8-10 alternated rounds against the run, load 4-16:
    // 0.94-1.01 of the time cold, 0.97-1.01 warm (within the machine's noise).
    const bool rowsSkipped = static_cast<int64_t>(p.kh - 1) * p.dh + 1 < p.sh;
    const int64_t colBegin = -p.pl > 0 ? -p.pl : 0;
    const int64_t lastCol = (p.wout - 1) * p.sw - p.pl + static_cast<int64_t>(p.kw - 1) * p.dw + 1;
    const int64_t colEnd = lastCol < p.win ? lastCol : p.win;
    const int32_t taps = p.kh * p.kw;
    const int32_t lastPlane = (end - 1) / taps;
    for (int32_t c = first / taps, i = c * taps; c <= lastPlane; ++c) {
        const float* plane = in + static_cast<int64_t>(c) * p.inChannel;
        if (c + 1 < p.cg && rowsSkipped) {
            const float* next = plane + p.inChannel;
            for (int64_t oy = y; oy <= lastY; ++oy) {
                for (int32_t ky = 0; ky < p.kh; ++ky) {
                    const int64_t iy = oy * p.sh - p.pt + static_cast<int64_t>(ky) * p.dh;
                    if (iy < 0 || iy >= p.hin) continue;
                    const float* r = next + iy * p.win;
                    for (int64_t f = colBegin; f < colEnd; f += 16) __builtin_prefetch(r + f, 0, 3);
                    if (colEnd > colBegin) __builtin_prefetch(r + colEnd - 1, 0, 3);
                }
            }
        } else if (c + 1 < p.cg) {
            const float* next = plane + p.inChannel + rowBegin * p.win;
            for (int64_t f = 0; f < runFloats; f += 16) __builtin_prefetch(next + f, 0, 3);
        }
        for (int32_t ky = 0; ky < p.kh; ++ky) {
            for (int32_t kx = 0; kx < p.kw; ++kx, ++i) {
                if (i < first || i >= end) continue;
                float* row = rowAt(i);
                if (table) {
                    im2colGatherChunkRow<Ops>(p, plane, ky, y, x, len, firstSpan[kx], fullSpan[kx],
                                              row);
                } else {
                    im2colGatherChunkRow<Ops>(
                        p, plane, ky, y, x, len, im2colRowSpan(p, kx, x, firstLen),
                        im2colRowSpan(p, kx, 0, static_cast<int32_t>(p.wout)), row);
                }
                rowDone(i, row);
            }
        }
    }
}

// The columns of the chunk of len positions from output row y, column x of the
// group's input planes `in`: k rows of p.chunk floats.
template <typename Ops>
void im2colGatherChunk(const Im2Col2DJob& p, const float* in, int64_t y, int64_t x, int32_t len,
                       float* col) {
    im2colGatherChunkRows<Ops>(
        p, in, y, x, len, 0, p.k,
        [&](int32_t i) { return col + static_cast<int64_t>(i) * p.chunk; },
        [](int32_t, const float*) {});
}

// Rows [kb, kb + kc) of the chunk's column matrix (a K block of the sgemm)
// written straight into the sgemm's packed B layout of a len x kc product
// (Im2Col2DJob::packedColumns): packed holds sgemm->packedBFloats(len, kc)
// floats, then a row of whole panels. Each row is gathered into that row (in L1)
// and copied a panel at a time into its record of each panel, the last panel's
// columns past len as zeros. Gathering 8 rows before copying them panel by panel
// (each panel's records one run of lines) measured the same.
template <typename Ops>
void im2colGatherBlockPacked(const Im2Col2DJob& p, const float* in, int64_t y, int64_t x,
                             int32_t len, int32_t kb, int32_t kc, float* packed) {
    const blas::SgemmKernels& kernels = *p.sgemm;
    const int32_t width = kernels.packedBPanelCols;
    const int32_t panels = (len + width - 1) / width;
    float* row = packed + kernels.packedBFloats(len, kc);
    for (int32_t t = len; t < panels * width; ++t) row[t] = 0.0f;
    int64_t offsets[kIm2ColPackedMaxPanels];
    for (int32_t q = 0; q < panels; ++q) {
        offsets[q] = static_cast<int64_t>(kernels.packedBPanelOffset(len, kc, q * width, 0));
    }
    im2colGatherChunkRows<Ops>(
        p, in, y, x, len, kb, kb + kc, [row](int32_t) { return row; },
        [&](int32_t i, const float* gathered) {
            float* record = packed + static_cast<int64_t>(i - kb) * width;
            for (int32_t q = 0; q < panels; ++q) {
                for (int32_t f = 0; f < width; f += 8) {
                    Ops::copyRow(record + offsets[q] + f, gathered + q * width + f);
                }
            }
        });
}

// The kernels of at most this many taps (kh x kw) gather flipped columns through
// a table of each tap's input offsets per block of 8 positions.
constexpr int32_t kIm2ColMaxBlockTaps = 64;

// A block of count (up to 8) positions of the columns gathered by position, the
// window of position b at input row iy0[b], column ix0[b]: value i = (c, ky, kx)
// of position b at block[b x k + i]. Each tap's input offset per position is
// worked out once for all the planes, a tap in the padding reading the plane's
// first value and storing 0 instead, so the loop over the planes has no branches
// (on 7 x 7 planes nearly every block of 8 positions touches the border). The
// compiler still makes the select a branch per value: masking the value's bits
// instead (all ones inside, none in the pads) took the gather from 4.7 to 4.2% of
// 7 x 7 x 512's time and the layers' times 1.00 of theirs (the 3x3 layers on 7 x
// 7, 14 x 14 from stride 2 and 7 x 7 from stride 2 at one thread; conv_bench,
// medians of 20 paired rounds, load 4-6).
inline void im2colGatherBlockByTaps(const Im2Col2DJob& p, const float* in, const int64_t* iy0,
                                    const int64_t* ix0, int32_t count, float* block) {
    constexpr int32_t kBlock = 8;
    const int32_t taps = p.kh * p.kw;
    int64_t offset[kIm2ColMaxBlockTaps * kBlock];
    bool valid[kIm2ColMaxBlockTaps * kBlock];
    for (int32_t b = 0; b < count; ++b) {
        for (int32_t ky = 0, j = 0; ky < p.kh; ++ky) {
            const int64_t iy = iy0[b] + static_cast<int64_t>(ky) * p.dh;
            const bool rowInside = iy >= 0 && iy < p.hin;
            for (int32_t kx = 0; kx < p.kw; ++kx, ++j) {
                const int64_t ix = ix0[b] + static_cast<int64_t>(kx) * p.dw;
                const bool ok = rowInside && ix >= 0 && ix < p.win;
                offset[j * kBlock + b] = ok ? iy * p.win + ix : 0;
                valid[j * kBlock + b] = ok;
            }
        }
    }
    const size_t k = static_cast<size_t>(im2colFlipColumnPitch(p.k));
    size_t i = 0;
    for (int32_t c = 0; c < p.cg; ++c) {
        const float* plane = in + static_cast<int64_t>(c) * p.inChannel;
        for (int32_t j = 0; j < taps; ++j, ++i) {
            const int64_t* at = offset + j * kBlock;
            const bool* ok = valid + j * kBlock;
            if (count == kBlock) {
#pragma GCC unroll 8
                for (int32_t b = 0; b < kBlock; ++b) {
                    const float v = plane[at[b]];
                    block[b * k + i] = ok[b] ? v : 0.0f;
                }
            } else {
                for (int32_t b = 0; b < count; ++b) {
                    const float v = plane[at[b]];
                    block[b * k + i] = ok[b] ? v : 0.0f;
                }
            }
        }
    }
}

// im2colGatherBlockByTaps on a core with tapRows (Ops::kTapRowLanes > 0), for
// column dilation 1 and at most kTapRowLanes taps: a position's taps of one
// plane are kh runs of kw consecutive input values, loaded as one vector (run ky
// in lanes [ky kw, (ky + 1) kw), lanes outside the input zero) and stored as its
// k values of that plane, in place of a select and an address per value (14 x 14 x
// 512 -> 7 x 7, 3x3 stride 2: the gather's share of the layer's time 8.7 -> 7.6%,
// perf samples at one thread).
template <typename Ops>
void im2colGatherBlockByTapRows(const Im2Col2DJob& p, const float* in, const int64_t* iy0,
                                const int64_t* ix0, int32_t count, float* block) {
    constexpr int32_t kBlock = 8;
    constexpr int32_t kRows = Ops::kTapRowLanes;
    // Per position and kernel row ky: the offset from which lane ky kw + kx reads
    // input column ix0 + kx of row iy0 + ky dh, and the lanes whose values lie
    // inside the input (none for a row outside it).
    int64_t offset[kBlock * kRows];
    uint32_t lanes[kBlock * kRows];
    for (int32_t b = 0; b < count; ++b) {
        const int64_t xa = ix0[b] < 0 ? -ix0[b] : 0;
        const int64_t xb = p.win - ix0[b] < p.kw ? p.win - ix0[b] : p.kw;
        uint32_t run = 0;
        for (int64_t kx = xa; kx < xb; ++kx) run |= 1u << kx;
        for (int32_t ky = 0; ky < p.kh; ++ky) {
            const int64_t iy = iy0[b] + static_cast<int64_t>(ky) * p.dh;
            const bool inside = iy >= 0 && iy < p.hin;
            offset[b * kRows + ky] = inside ? iy * p.win + ix0[b] - ky * p.kw : 0;
            lanes[b * kRows + ky] = inside ? run << (ky * p.kw) : 0u;
        }
    }
    const size_t k = static_cast<size_t>(im2colFlipColumnPitch(p.k));
    const int32_t taps = p.kh * p.kw;
    for (int32_t c = 0; c < p.cg; ++c) {
        const float* plane = in + static_cast<int64_t>(c) * p.inChannel;
        float* to = block + static_cast<size_t>(c) * taps;
        for (int32_t b = 0; b < count; ++b) {
            Ops::tapRows(to + b * k, plane, offset + b * kRows, lanes + b * kRows, p.kh, taps);
        }
    }
}

// im2colGatherChunkByPosition for a 1x1 kernel on a core with the in-register
// transpose (Ops::kUnflipLanes = L > 0): position t's k values are the cg
// channels' pixels it reads, so L channels' input rows are loaded at a time (L
// input columns from a position's, masked at the row's end), transposed, and
// each position of the output row that reads one of those columns stores its
// column's L channels as one vector. The channel groups go outermost: each group's
// planes are read as one run. Per value (a masked load and store of one lane per
// channel and position) the gather took 12.7% of 14 x 14 x 1024 -> 7 x 7 x 2048's
// (1x1 stride 2) time at one thread, each block of 8 positions walking all 1024
// planes again; so 3.8% (perf samples), and the layer in ResNet-50 0.91 of the
// time (nodra_run --profile, median of 8 paired rounds, load 11-12, AVX-512).
template <typename Ops>
void im2colGatherPixelsByPosition(const Im2Col2DJob& p, const float* in, int64_t y, int64_t x,
                                  int32_t len, float* colT) {
    constexpr int32_t L = Ops::kUnflipLanes;
    const size_t k = static_cast<size_t>(im2colFlipColumnPitch(p.k));
    for (int32_t c0 = 0; c0 < p.cg; c0 += L) {
        const int32_t n = p.cg - c0 < L ? p.cg - c0 : L;
        const float* planes = in + static_cast<int64_t>(c0) * p.inChannel;
        int64_t yy = y, xx = x;
        for (int32_t t = 0; t < len;) {
            const int32_t run = p.wout - xx < len - t ? static_cast<int32_t>(p.wout - xx) : len - t;
            const int64_t iy = yy * p.sh - p.pt;
            const bool rowInside = iy >= 0 && iy < p.hin;
            for (int32_t s = 0; s < run;) {
                const int64_t ix = (xx + s) * p.sw - p.pl;
                float* dst = colT + static_cast<size_t>(t + s) * k + c0;
                if (!rowInside || ix < 0 || ix >= p.win) {
                    Ops::unflipStore(dst, n, Ops::unflipZero());
                    ++s;
                    continue;
                }
                // Positions [s, e) read input columns within [ix, end).
                const int64_t end = ix + L < p.win ? ix + L : p.win;
                int32_t e = s + 1;
                while (e < run && (xx + e) * p.sw - p.pl < end) ++e;
                const int32_t lanes = static_cast<int32_t>(end - ix);
                const float* src = planes + iy * p.win + ix;
                typename Ops::UnflipVec r[L];
#pragma GCC unroll 16
                for (int32_t j = 0; j < L; ++j) {
                    r[j] =
                        j < n ? Ops::unflipLoad(src + j * p.inChannel, lanes) : Ops::unflipZero();
                }
                Ops::unflipTranspose(r);
                for (int32_t q = s; q < e; ++q) {
                    Ops::unflipStore(colT + static_cast<size_t>(t + q) * k + c0, n,
                                     r[(xx + q) * p.sw - p.pl - ix]);
                }
                s = e;
            }
            t += run;
            xx = 0;
            ++yy;
        }
    }
}

// The columns of the chunk of len positions from output row y, column x of the
// group's input planes `in`, transposed: position t's k values (the column
// matrix's column t) at colT + t x im2colFlipColumnPitch(p.k). The flipped product reads them in
// place as its plain A, so narrow planes need neither the row gather's short pieces (7 of 7
// positions for every row of 4608 on 7 x 7 x 512) nor the sgemm's packing of a transposed A for
// every tile of output channels.
template <typename Ops>
void im2colGatherChunkByPosition(const Im2Col2DJob& p, const float* in, int64_t y, int64_t x,
                                 int32_t len, float* colT) {
    // Blocks of 8 positions, their values of one input plane at a time: each
    // plane's lines are read while in cache (position by position, a 1x1 layer
    // of 1024 planes took 1024 lines for every position), and the 8 columns are
    // written as 8 sequential streams. Requesting the next plane's rows of the
    // block's windows while a plane is gathered took 0.99-1.00 of the time (the
    // 3x3 layers on 7 x 7, 14 x 14 from stride 2 and 7 x 7 from stride 2 at one
    // thread; conv_bench, medians of 14 paired rounds, load 2-3).
    if constexpr (Ops::kUnflipLanes > 0) {
        if (p.kh == 1 && p.kw == 1) {
            im2colGatherPixelsByPosition<Ops>(p, in, y, x, len, colT);
            return;
        }
    }
    constexpr int32_t kBlock = 8;
    constexpr int32_t kMaxTaps = kIm2ColMaxBlockTaps;
    const int32_t taps = p.kh * p.kw;
    const int64_t spanY = static_cast<int64_t>(p.kh - 1) * p.dh;
    const int64_t spanX = static_cast<int64_t>(p.kw - 1) * p.dw;
    for (int32_t t0 = 0; t0 < len; t0 += kBlock) {
        const int32_t count = len - t0 < kBlock ? len - t0 : kBlock;
        int64_t iy0[kBlock], ix0[kBlock], offset[kBlock];
        bool inside = true;
        for (int32_t b = 0; b < count; ++b) {
            iy0[b] = y * p.sh - p.pt;
            ix0[b] = x * p.sw - p.pl;
            offset[b] = iy0[b] * p.win + ix0[b];
            inside = inside && iy0[b] >= 0 && iy0[b] + spanY < p.hin && ix0[b] >= 0 &&
                     ix0[b] + spanX < p.win;
            if (++x == p.wout) {
                x = 0;
                ++y;
            }
        }
        // Column t0 + b's value i at block[b x k + i].
        float* block = colT + static_cast<size_t>(t0) * im2colFlipColumnPitch(p.k);
        const size_t k = static_cast<size_t>(im2colFlipColumnPitch(p.k));
        if constexpr (Ops::kTapRowLanes > 0) {
            if (p.dw == 1 && taps <= Ops::kTapRowLanes) {
                im2colGatherBlockByTapRows<Ops>(p, in, iy0, ix0, count, block);
                continue;
            }
        }
        if (!inside && taps <= kMaxTaps) {
            im2colGatherBlockByTaps(p, in, iy0, ix0, count, block);
            continue;
        }
        size_t i = 0;
        for (int32_t c = 0; c < p.cg; ++c) {
            const float* plane = in + static_cast<int64_t>(c) * p.inChannel;
            for (int32_t ky = 0; ky < p.kh; ++ky) {
                const int64_t dy = static_cast<int64_t>(ky) * p.dh;
                for (int32_t kx = 0; kx < p.kw; ++kx, ++i) {
                    const int64_t dx = static_cast<int64_t>(kx) * p.dw;
                    if (inside) {
                        const float* at = plane + dy * p.win + dx;
                        for (int32_t b = 0; b < count; ++b) block[b * k + i] = at[offset[b]];
                        continue;
                    }
                    for (int32_t b = 0; b < count; ++b) {
                        const int64_t iy = iy0[b] + dy;
                        const int64_t ix = ix0[b] + dx;
                        block[b * k + i] = iy >= 0 && iy < p.hin && ix >= 0 && ix < p.win
                                               ? plane[iy * p.win + ix]
                                               : 0.0f;
                    }
                }
            }
        }
    }
}

// The flipped product's arguments: `len` positions of the columns gathered by
// position (im2colGatherChunkByPosition) against group g's pre-packed weights,
// into the positions x channels buffer `flipped`.
inline blas::SgemmArgs im2colFlippedArgs(const Im2Col2DJob& p, const float* colT, int32_t g,
                                         int32_t len, float* flipped) {
    blas::SgemmArgs args{};
    args.A = colT;
    args.B = p.flipWeights + g * p.flipGroupFloats;
    args.C = flipped;
    args.M = len;
    args.N = p.mg;
    args.K = p.k;
    args.alpha = 1.0f;
    args.beta = 0.0f;
    args.lda = static_cast<int32_t>(im2colFlipColumnPitch(p.k));
    args.ldc = p.flipPitch;
    return args;
}

// Where the job reads its columns in place (Im2Col2DJob::inPlaceColumns): the
// first window of the chunk of len positions from output row y, column x of the
// group's input plane `in` when every window of the chunk lies inside the input
// row (position t's k values from there + t x sw), else null.
inline const float* im2colInPlaceColumns(const Im2Col2DJob& p, const float* in, int64_t y,
                                         int64_t x, int32_t len) {
    if (!p.inPlaceColumns) return nullptr;
    const int64_t iy = y * p.sh - p.pt;
    const int64_t ix0 = x * p.sw - p.pl;
    if (iy < 0 || iy >= p.hin || ix0 < 0 || x + len > p.wout ||
        ix0 + static_cast<int64_t>(len - 1) * p.sw + p.kw > p.win) {
        return nullptr;
    }
    return in + iy * p.win + ix0;
}

// The positions of the chunk from pos: p.chunk at most, up to stop. Where the job
// reads its columns in place, a chunk is also cut where the windows enter and
// leave the input row, so that only the pieces in the pads gather (the first
// and last chunks of a padded 1-D layer gathered 256 positions for 10).
inline int32_t im2colChunkLength(const Im2Col2DJob& p, int64_t pos, int64_t stop) {
    int64_t len = stop - pos < p.chunk ? stop - pos : p.chunk;
    if (p.inPlaceColumns) {
        const int64_t x = pos % p.wout;
        // Output columns [first, end) have their whole window inside the row.
        const int64_t first = (static_cast<int64_t>(p.pl) + p.sw - 1) / p.sw;
        const int64_t room = p.win + p.pl - p.kw;
        const int64_t end = room < 0 ? 0 : room / p.sw + 1;
        if (x < first && first < x + len) {
            len = first - x;
        } else if (x >= first && x < end && end < x + len) {
            len = end - x;
        }
    }
    return static_cast<int32_t>(len);
}

// The product of a chunk not flipped: the group's weights (mg x k) by the gathered
// columns (k x len, row stride chunk) into the output planes at `out`.
inline blas::SgemmArgs im2colPlainArgs(const Im2Col2DJob& p, const float* col, int32_t g,
                                       int32_t len, float* out) {
    blas::SgemmArgs args{};
    args.A = p.packedA != nullptr ? p.packedA + g * p.packedAGroupFloats
                                  : p.weights + static_cast<int64_t>(g) * p.mg * p.k;
    args.B = col;
    args.C = out;
    args.M = p.mg;
    args.N = len;
    args.K = p.k;
    args.alpha = 1.0f;
    args.beta = 0.0f;
    args.lda = p.k;
    args.ldb = p.chunk;
    args.ldc = static_cast<int32_t>(p.outChannel);
    return args;
}

// The tile kernel of the chunks not flipped: on the pre-packed weights when set,
// and on the packed columns too with packedColumns.
inline blas::SgemmUnitKernel im2colPlainKernel(const Im2Col2DJob& p) {
    if (p.packedColumns) return p.sgemm->tilePackedAB[p.sgemmTile];
    return p.packedA != nullptr ? p.sgemm->tilePackedA[p.sgemmTile] : p.sgemm->tile[0][p.sgemmTile];
}

// The product of a chunk not flipped, of len positions from output position pos
// of group g (input planes `in`), by tile rows [row0, row1) of its weights into the
// output planes at `out`, through `epilogue` on its last K block: the columns
// gathered into the work's first floats `col` and multiplied (with smallK on the
// sgemm's small-K tiles, the weights as they are). With packedColumns
// K block by K block: each block's rows gathered straight into the sgemm's packed
// layout (in L2, where a whole chunk's columns would not stay) and multiplied
// against the block of the pre-packed weights, the first block stored and the
// others added to C (alpha and beta 1: the sum that the tile walk's own merge of
// a later block gives), so each element gets the same chain as from one product.
template <typename Ops>
void im2colPlainChunk(const Im2Col2DJob& p, const float* in, int64_t pos, int32_t len, int32_t g,
                      float* col, float* out, const blas::SgemmEpilogue* epilogue, int32_t row0,
                      int32_t row1) {
    const blas::SgemmKernels& kernels = *p.sgemm;
    const int32_t tileCols = kernels.tileCols[p.sgemmTile];
    const int32_t columns = (len + tileCols - 1) / tileCols;
    const int64_t y = pos / p.wout;
    const int64_t x = pos % p.wout;
    blas::SgemmArgs args = im2colPlainArgs(p, col, g, len, out);
    args.epilogue = epilogue;
    const blas::SgemmUnitKernel multiply = im2colPlainKernel(p);
    if (!p.packedColumns) {
        im2colGatherChunk<Ops>(p, in, y, x, len, col);
        if (p.smallK) {
            // Rows [j0, j1) of the product on the small-K tiles, which cover all
            // the rows they are given.
            const int32_t tileRows = kernels.tileRows[p.sgemmTile];
            const int32_t j0 = row0 * tileRows;
            const int32_t j1 = p.mg - j0 < (row1 - row0) * tileRows ? p.mg : row1 * tileRows;
            blas::SgemmEpilogue rows = epilogue != nullptr ? *epilogue : blas::SgemmEpilogue{};
            if (rows.rowBias != nullptr) rows.rowBias += j0;
            if (rows.addend != nullptr) rows.addend += j0 * rows.ldAddend;
            args.A = p.weights + (static_cast<int64_t>(g) * p.mg + j0) * p.k;
            args.lda = p.k;
            args.C = out + static_cast<int64_t>(j0) * args.ldc;
            args.M = j1 - j0;
            args.epilogue = epilogue != nullptr ? &rows : nullptr;
            kernels.tileSmallK(args, 0,
                               (len + kernels.packedBPanelCols - 1) / kernels.packedBPanelCols);
            return;
        }
        multiply(args, row0 * columns, row1 * columns);
        return;
    }
    const float* weights = args.A;
    const int64_t blockFloats = p.packedABlockFloats;
    args.ldb = 0;
    for (int32_t kb = 0, block = 0; kb < p.k; kb += kernels.blockK, ++block) {
        const int32_t kc = p.k - kb < kernels.blockK ? p.k - kb : kernels.blockK;
        im2colGatherBlockPacked<Ops>(p, in, y, x, len, kb, kc, col);
        args.A = weights + block * blockFloats;
        args.K = kc;
        args.beta = kb == 0 ? 0.0f : 1.0f;
        args.epilogue = p.k - kb <= kernels.blockK ? epilogue : nullptr;
        multiply(args, row0 * columns, row1 * columns);
        if (p.k - kb <= kernels.blockK) break;  // kb + blockK could overflow
    }
}

// Walks the units [begin, end) of a split by channel panels, u = image x panels +
// panel (image = n x groups + g, a panel `width` channels of the group), in runs of
// one image: body(n, g, first, last, j0, j1, in) for panels [first, last), channels
// [j0, j1) and the group's input planes.
template <typename Body>
void im2colForEachPanelRun(const Im2Col2DJob& p, int32_t begin, int32_t end, int32_t panels,
                           int32_t width, Body&& body) {
    int64_t u = begin;
    while (u < end) {
        const int64_t image = u / panels;
        const int32_t first = static_cast<int32_t>(u % panels);
        const int32_t last =
            end - u < panels - first ? first + static_cast<int32_t>(end - u) : panels;
        const int32_t g = static_cast<int32_t>(image % p.groups);
        const int64_t n = image / p.groups;
        const int32_t j0 = first * width;
        const int32_t j1 = p.mg - j0 < (last - first) * width ? p.mg : last * width;
        const float* in = p.input + n * p.inBatch + static_cast<int64_t>(g) * p.cg * p.inChannel;
        body(n, g, first, last, j0, j1, in);
        u += last - first;
    }
}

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
                    im2colUnflip<Ops>(p, flipped, len, j0, j1, n, g, pos, finish.addend, out);
                im2colSgemmEpilogue(p, &done, n, g, pos, len, j0, j1, out, stage);
            }
        });
}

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

// A job's run of units from unit u (before end) that stays in one image and
// group: units of 8 positions of one output row (p.blocks to a row), positions
// [start, stop) of the image's plane.
struct Im2ColRun {
    int64_t n;
    int32_t g;
    int64_t units;
    int64_t start, stop;
};

inline Im2ColRun im2colRunAt(const Im2Col2DJob& p, int64_t u, int64_t end) {
    const int64_t perImage = p.hout * p.blocks;
    const int64_t within = u % perImage;
    const int64_t image = u / perImage;
    Im2ColRun run;
    run.g = static_cast<int32_t>(image % p.groups);
    run.n = image / p.groups;
    run.units = perImage - within < end - u ? perImage - within : end - u;
    const int64_t lastUnit = within + run.units - 1;
    run.start = (within / p.blocks) * p.wout + (within % p.blocks) * 8;
    const int64_t lastX = (lastUnit % p.blocks) * 8 + 8;
    run.stop = (lastUnit / p.blocks) * p.wout + (lastX < p.wout ? lastX : p.wout);
    return run;
}

template <typename Ops>
void im2colSgemmJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    const blas::SgemmKernels& kernels = *p.sgemm;
    const int32_t tileRows = kernels.tileRows[p.sgemmTile];
    // Tiles of the flipped product: columns gathered by position against the pre-packed
    // weights.
    const int32_t flipRows = kernels.tileRows[p.sgemmFlipTile];
    const int32_t flipCols = kernels.tileCols[p.sgemmFlipTile];
    const blas::SgemmUnitKernel flippedMultiply =
        p.flipMax > 0 ? kernels.tilePackedB[0][p.sgemmFlipTile] : nullptr;
    float* col = static_cast<float*>(work);
    float* stage = col + im2colColumnFloats(p);
    float* flipped = stage + static_cast<size_t>(p.mg) * 8;
    const Im2ColFinish finish = im2colFinish(p);
    int64_t u = begin;
    while (u < end) {
        const Im2ColRun run = im2colRunAt(p, u, end);
        const int32_t g = run.g;
        const int64_t n = run.n;
        const int64_t here = run.units;
        const int64_t start = run.start;
        const int64_t stop = run.stop;
        const float* in = p.input + n * p.inBatch + static_cast<int64_t>(g) * p.cg * p.inChannel;
        for (int64_t pos = start; pos < stop;) {
            const int32_t len = im2colChunkLength(p, pos, stop);
            const int64_t y = pos / p.wout;
            const int64_t x = pos % p.wout;
            float* out =
                p.output + n * p.outBatch + static_cast<int64_t>(g) * p.mg * p.outChannel + pos;
            if (len <= p.flipMax) {
                // positions x channels into the flip buffer, then into the planes.
                const float* inPlace = im2colInPlaceColumns(p, in, y, x, len);
                if (inPlace == nullptr) im2colGatherChunkByPosition<Ops>(p, in, y, x, len, col);
                blas::SgemmArgs args =
                    im2colFlippedArgs(p, inPlace != nullptr ? inPlace : col, g, len, flipped);
                if (inPlace != nullptr) args.lda = p.sw;
                flippedMultiply(
                    args, 0,
                    ((len + flipRows - 1) / flipRows) * ((p.mg + flipCols - 1) / flipCols));
                const Im2ColFinish done =
                    im2colUnflip<Ops>(p, flipped, len, 0, p.mg, n, g, pos, finish.addend, out);
                im2colSgemmEpilogue(p, &done, n, g, pos, len, 0, p.mg, out, stage);
            } else {
                const blas::SgemmEpilogue epilogue = im2colChunkEpilogue(p, finish, n, g, pos);
                im2colPlainChunk<Ops>(p, in, pos, len, g, col, out, &epilogue, 0,
                                      (p.mg + tileRows - 1) / tileRows);
                im2colSgemmEpilogue(p, &finish, n, g, pos, len, 0, p.mg, out, stage);
            }
            pos += len;
        }
        u += here;
    }
}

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

// Units [begin, end) as im2colSgemmJob2D's, by the direct form (Im2Col2DJob::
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
            // KiB of input rows cycled through L1 and missed it on both). One block
            // (4.6 KiB of the stem's weights) a pass: the stem at one thread 0.81-0.93
            // of the time of passes of 2 blocks (0.88 with cold caches; conv_bench,
            // medians of 6-10 interleaved runs); waves of 8 tiles instead of 32 gained
            // nothing more.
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

// ---- the phase form (Im2Col2DJob::phaseWidth) ------------------------------------

// Phase rows [i0, i0 + rows) of the group's input channels [c0, c1) (planes `in`)
// into buf: for each channel, each used row phase a and column phase b (in
// order), a plane of `planeRows` rows of phaseWidth floats, row r holding padded
// input row (i0 + r) x sh + a at columns j x sw + b; zeros outside the input.
// The input rows are visited in order, each split into its column phases while
// in L1.
template <typename Ops>
void im2colPhaseBuild(const Im2Col2DJob& p, const float* in, int64_t i0, int32_t rows,
                      int32_t planeRows, uint32_t rowPhases, uint32_t colPhases, int32_t c0,
                      int32_t c1, float* buf) {
    const int64_t width = p.phaseWidth;
    const int64_t planeFloats = static_cast<int64_t>(planeRows) * width;
    const int32_t colCount = __builtin_popcount(colPhases);
    const int64_t channelFloats = __builtin_popcount(rowPhases) * colCount * planeFloats;
    // Per column phase: output columns [jBegin, jEnd) read ix = j sw + b - pl
    // inside the input.
    int64_t jBegin[kIm2ColPhaseMaxStride], jEnd[kIm2ColPhaseMaxStride];
    for (int32_t b = 0; b < p.sw; ++b) {
        int64_t lo = (static_cast<int64_t>(p.pl) - b + p.sw - 1) / p.sw;
        int64_t hi = p.win - 1 + p.pl - b < 0 ? 0 : (p.win - 1 + p.pl - b) / p.sw + 1;
        lo = lo < 0 ? 0 : (lo > width ? width : lo);
        hi = hi > width ? width : (hi < lo ? lo : hi);
        jBegin[b] = lo;
        jEnd[b] = hi;
    }
    // Stride 2: padded columns [pairLo, pairHi) of a row lie inside the input,
    // within the 2 x width that its two phases read.
    const int32_t pairLo = static_cast<int32_t>(p.pl < 2 * width ? p.pl : 2 * width);
    const int32_t pairHi =
        static_cast<int32_t>(p.pl + p.win < 2 * width ? p.pl + p.win : 2 * width);
    for (int32_t c = c0; c < c1; ++c) {
        const float* src = in + static_cast<int64_t>(c) * p.inChannel;
        float* channel = buf + c * channelFloats;
        for (int32_t r = 0; r < rows; ++r) {
            for (int32_t a = 0, ai = 0; a < p.sh; ++a) {
                if ((rowPhases >> a & 1u) == 0) continue;
                const int64_t iy = (i0 + r) * p.sh + a - p.pt;
                const bool inside = iy >= 0 && iy < p.hin;
                const float* line = src + iy * p.win;
                // The same row of the next plane requested now: the runs of rows
                // are a plane apart, which the hardware prefetcher does not follow.
                if (inside && c + 1 < c1) {
                    for (int64_t f = 0; f < p.win; f += 16) {
                        __builtin_prefetch(line + p.inChannel + f, 0, 3);
                    }
                }
                float* rowOfPhases = channel + ai * colCount * planeFloats + r * width;
                if (p.sw == 2 && inside) {
                    // Both column phases at once: phase b, column j reads padded
                    // column 2 j + b of the row, input column 2 j + b - pl.
                    float* d0 = (colPhases & 1u) != 0 ? rowOfPhases : nullptr;
                    float* d1 = (colPhases & 2u) != 0 ? rowOfPhases + (colPhases & 1u) * planeFloats
                                                      : nullptr;
                    Ops::phaseRowPair(d0, d1, line - p.pl, pairLo, pairHi,
                                      static_cast<int32_t>(width));
                    ++ai;
                    continue;
                }
                for (int32_t b = 0, bi = 0; b < p.sw; ++b) {
                    if ((colPhases >> b & 1u) == 0) continue;
                    float* d = rowOfPhases + bi * planeFloats;
                    ++bi;
                    if (!inside) {
                        for (int64_t j = 0; j < width; ++j) d[j] = 0.0f;
                        continue;
                    }
                    const int64_t lo = jBegin[b];
                    const int64_t hi = jEnd[b];
                    for (int64_t j = 0; j < lo; ++j) d[j] = 0.0f;
                    const float* from = line + lo * p.sw + b - p.pl;
                    for (int64_t j = lo; j < hi; ++j) d[j] = from[(j - lo) * p.sw];
                    for (int64_t j = hi; j < width; ++j) d[j] = 0.0f;
                }
                ++ai;
            }
        }
    }
}

// The offset of tap (ky, kx)'s phase plane and grid shift within a channel's
// phase planes.
inline int64_t im2colPhaseTapOffset(const Im2Col2DJob& p, uint32_t rowPhases, uint32_t colPhases,
                                    int64_t planeFloats, int32_t ky, int32_t kx) {
    const int64_t dy = static_cast<int64_t>(ky) * p.dh;
    const int64_t dx = static_cast<int64_t>(kx) * p.dw;
    const uint32_t a = static_cast<uint32_t>(dy % p.sh);
    const uint32_t b = static_cast<uint32_t>(dx % p.sw);
    const int32_t ai = __builtin_popcount(rowPhases & ((1u << a) - 1u));
    const int32_t bi = __builtin_popcount(colPhases & ((1u << b) - 1u));
    const int32_t colCount = __builtin_popcount(colPhases);
    return (ai * colCount + bi) * planeFloats + (dy / p.sh) * p.phaseWidth + dx / p.sw;
}

// What the phase form's products share within a job: the tap table, the work's
// staged block, stage and row pointers, the finish and its epilogue.
struct Im2ColPhaseState {
    uint32_t rowPhases, colPhases;
    int32_t planesPerChannel;
    int64_t planeFloats;
    int64_t tapOffset[kIm2ColMaxBlockTaps];
    bool tapTable;
    float* staged;
    float* stage;
    const float** rowsOfB;
    Im2ColFinish finish;
};

// The phase state of job p over the work that follows its phase slab (slab
// floats; 0 where the phases are shared).
inline Im2ColPhaseState im2colPhaseState(const Im2Col2DJob& p, float* work, int64_t slab) {
    Im2ColPhaseState st{};
    st.rowPhases = im2colPhasesUsed(p.kh, p.dh, p.sh);
    st.colPhases = im2colPhasesUsed(p.kw, p.dw, p.sw);
    const int32_t colCount = __builtin_popcount(st.colPhases);
    st.planesPerChannel = __builtin_popcount(st.rowPhases) * colCount;
    st.planeFloats = static_cast<int64_t>(p.phaseRows + p.phaseShiftY) * p.phaseWidth;
    st.staged = work + slab;
    st.stage = st.staged + static_cast<int64_t>(p.mg) * p.phasePitch;
    st.rowsOfB = reinterpret_cast<const float**>(st.stage + static_cast<int64_t>(p.mg) * 8);
    st.tapTable = p.kh * p.kw <= kIm2ColMaxBlockTaps;
    for (int32_t t = 0; st.tapTable && t < p.kh * p.kw; ++t) {
        st.tapOffset[t] =
            im2colPhaseTapOffset(p, st.rowPhases, st.colPhases, st.planeFloats, t / p.kw, t % p.kw);
    }
    // Bias always inline; the activation too when there is no addend, which
    // follows the output's rows and not the grid's.
    st.finish.bias = true;
    if (p.addend == nullptr) {
        st.finish.activation =
            convSgemmInlineActivation(p.normal, p.positional, st.finish.epilogue);
    }
    return st;
}

// Grid positions [v, v + count) of image n, group g, channels [j0, j1) (j0 a
// multiple of the sgemm's packedARowMultiple): the weights times the column matrix
// read through row pointers into the phases `base` (the group's planes, their row
// 0 being grid row yBase), the staged grid copied into the output planes without
// its extra columns, then the rest of the epilogue. With p.phaseByRows, v starts a
// grid row and count is wout: the product goes straight into the output row.
template <typename Ops>
void im2colPhaseProduct(const Im2Col2DJob& p, Im2ColPhaseState& st, int64_t n, int32_t g,
                        const float* base, int64_t yBase, int64_t v, int64_t count, int32_t j0,
                        int32_t j1) {
    const blas::SgemmKernels& kernels = *p.sgemm;
    const int32_t tileRows = kernels.tileRows[p.sgemmTile];
    const int32_t tileCols = kernels.tileCols[p.sgemmTile];
    const int64_t width = p.phaseWidth;
    const int64_t y0 = v / width;
    const int64_t x0 = v % width;
    const int64_t yl = (v + count - 1) / width;
    const int64_t xl = (v + count - 1) % width;
    // The output positions [pos, stop) among them.
    const int64_t pos = x0 < p.wout ? y0 * p.wout + x0 : (y0 + 1) * p.wout;
    const int64_t stop = yl * p.wout + (xl < p.wout ? xl + 1 : p.wout);
    if (stop <= pos) return;
    const int32_t taps = p.kh * p.kw;
    const int64_t shift = (y0 - yBase) * width + x0;
    for (int32_t c = 0, i = 0; c < p.cg; ++c) {
        const float* channel =
            base + static_cast<int64_t>(c) * st.planesPerChannel * st.planeFloats;
        for (int32_t t = 0; t < taps; ++t, ++i) {
            st.rowsOfB[i] =
                channel + shift +
                (st.tapTable ? st.tapOffset[t]
                             : im2colPhaseTapOffset(p, st.rowPhases, st.colPhases, st.planeFloats,
                                                    t / p.kw, t % p.kw));
        }
    }
    // Rounded up to a whole register panel where the last would be a narrow one
    // (the extra columns read the phases' slack and are dropped).
    int32_t len = static_cast<int32_t>(count);
    if (!p.phaseByRows && len % p.phasePanel != 0 && len % p.phasePanel <= p.phasePanel / 2) {
        len = (len / p.phasePanel + 1) * p.phasePanel;
    }
    float* outImage = p.output + n * p.outBatch + static_cast<int64_t>(g) * p.mg * p.outChannel;
    // The plain chunk's product with op(B) through row pointers, rows [j0, j1) of
    // the pre-packed weights, into the staged block.
    blas::SgemmEpilogue epilogue = st.finish.epilogue;
    if (p.bias != nullptr) epilogue.rowBias = p.bias + static_cast<int64_t>(g) * p.mp + j0;
    blas::SgemmArgs args = im2colPlainArgs(p, nullptr, g, len, st.staged);
    args.B = nullptr;
    args.ldb = 0;
    args.bRows = st.rowsOfB;
    args.ldc = p.phaseByRows ? static_cast<int32_t>(p.outChannel) : p.phasePitch;
    args.epilogue = &epilogue;
    args.C = p.phaseByRows ? outImage + j0 * p.outChannel + pos
                           : st.staged + static_cast<int64_t>(j0) * p.phasePitch;
    args.M = j1 - j0;
    args.packedM = p.mg;
    args.packedRow0 = j0;
    p.sgemm->tilePackedARowsB[p.sgemmTile](
        args, 0, ((j1 - j0 + tileRows - 1) / tileRows) * ((len + tileCols - 1) / tileCols));
    // The grid's output columns into the planes (a row at a time: already there).
    if (!p.phaseByRows) {
        for (int32_t j = j0; j < j1; ++j) {
            const float* from = st.staged + static_cast<int64_t>(j) * p.phasePitch - x0;
            float* to = outImage + j * p.outChannel + y0 * p.wout;
            for (int64_t y = y0; y <= yl; ++y, from += width, to += p.wout) {
                const int64_t xa = y == y0 ? x0 : 0;
                const int64_t xb = y == yl && xl < p.wout ? xl + 1 : p.wout;
                for (int64_t x = xa; x < xb; ++x) to[x] = from[x];
            }
        }
    }
    im2colSgemmEpilogue(p, &st.finish, n, g, pos, static_cast<int32_t>(stop - pos), j0, j1,
                        outImage + pos, st.stage);
}

// Units [begin, end) as im2colSgemmJob2D's by the phase form, a chunk of
// phaseChunk grid positions at a time, its phase rows built into the work first.
template <typename Ops>
void im2colPhaseJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    float* phases = static_cast<float*>(work);
    Im2ColPhaseState st =
        im2colPhaseState(p, phases, im2colPhaseSlabFloats(p, im2colPhasePlanesPerChannel(p)));
    // The slack after the last plane, read by a rounded-up last panel: zeros.
    for (int64_t f = static_cast<int64_t>(p.cg) * st.planesPerChannel * st.planeFloats;
         st.staged - phases > f; ++f) {
        phases[f] = 0.0f;
    }
    const int64_t width = p.phaseWidth;
    int64_t u = begin;
    while (u < end) {
        const Im2ColRun run = im2colRunAt(p, u, end);
        const float* in =
            p.input + run.n * p.inBatch + static_cast<int64_t>(run.g) * p.cg * p.inChannel;
        // The run's grid positions, in chunks of phaseChunk.
        const int64_t gridStart = (run.start / p.wout) * width + run.start % p.wout;
        const int64_t gridEnd = ((run.stop - 1) / p.wout) * width + (run.stop - 1) % p.wout + 1;
        for (int64_t v = gridStart; v < gridEnd; v += p.phaseChunk) {
            const int64_t count = gridEnd - v < p.phaseChunk ? gridEnd - v : p.phaseChunk;
            const int64_t y0 = v / width;
            const int64_t yl = (v + count - 1) / width;
            im2colPhaseBuild<Ops>(p, in, y0, static_cast<int32_t>(yl - y0 + 1) + p.phaseShiftY,
                                  p.phaseRows + p.phaseShiftY, st.rowPhases, st.colPhases, 0, p.cg,
                                  phases);
            im2colPhaseProduct<Ops>(p, st, run.n, run.g, phases, y0, v, count, 0, p.mg);
        }
        u += run.units;
    }
}

// Units u = image x cg + input channel in [begin, end), in runs of one image
// (image = n x groups + g): runRun(image, in, c0, c1) for each run of channels
// [c0, c1), `in` the image's group's first input plane.
template <typename RunOfPlanes>
void im2colPlaneRuns(const Im2Col2DJob& p, int32_t begin, int32_t end, const RunOfPlanes& runRun) {
    for (int64_t u = begin; u < end;) {
        const int64_t image = u / p.cg;
        const int32_t c0 = static_cast<int32_t>(u % p.cg);
        const int32_t c1 = end - u < p.cg - c0 ? c0 + static_cast<int32_t>(end - u) : p.cg;
        const int32_t g = static_cast<int32_t>(image % p.groups);
        const int64_t n = image / p.groups;
        runRun(image, p.input + n * p.inBatch + static_cast<int64_t>(g) * p.cg * p.inChannel, c0,
               c1);
        u += c1 - c0;
    }
}

// The phase form on several jobs (p.phases set). With p.gatherRound, units are
// input channels, u = image x cg + c, each building its channel's phase planes of
// every row into p.phases. Otherwise units are rectangles, u = (image x phaseParts
// + part) x phasePieces + piece: part i of the image's grid (im2colPhasePartStart)
// by piece j of its channels, [j x phasePieceRows, (j + 1) x phasePieceRows), each
// read from the shared planes in chunks of at most phaseChunk grid positions.
template <typename Ops>
void im2colSharedPhaseJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    if (p.gatherRound) {
        const uint32_t rowPhases = im2colPhasesUsed(p.kh, p.dh, p.sh);
        const uint32_t colPhases = im2colPhasesUsed(p.kw, p.dw, p.sw);
        im2colPlaneRuns(p, begin, end, [&](int64_t image, const float* in, int32_t c0, int32_t c1) {
            im2colPhaseBuild<Ops>(p, in, 0, p.phaseRows + p.phaseShiftY,
                                  p.phaseRows + p.phaseShiftY, rowPhases, colPhases, c0, c1,
                                  p.phases + image * p.phaseImageFloats);
        });
        return;
    }
    Im2ColPhaseState st = im2colPhaseState(p, static_cast<float*>(work), 0);
    const int64_t slot = static_cast<int64_t>(p.phaseParts) * p.phasePieces;
    for (int64_t u = begin; u < end;) {
        const int64_t image = u / slot;
        const int32_t part = static_cast<int32_t>(u % slot / p.phasePieces);
        const int32_t first = static_cast<int32_t>(u % p.phasePieces);
        const int32_t last =
            end - u < p.phasePieces - first ? first + static_cast<int32_t>(end - u) : p.phasePieces;
        const int32_t g = static_cast<int32_t>(image % p.groups);
        const int64_t n = image / p.groups;
        const int32_t j0 = first * p.phasePieceRows;
        const int32_t j1 =
            p.mg - j0 < (last - first) * p.phasePieceRows ? p.mg : last * p.phasePieceRows;
        const int64_t gridStart = im2colPhasePartStart(p, part);
        const int64_t gridEnd = im2colPhasePartStart(p, part + 1);
        const float* base = p.phases + image * p.phaseImageFloats;
        if (p.phaseByRows) {
            // The grid is one part: its rows one at a time, from grid column 0.
            for (int64_t y = 0; y < p.hout && j0 < j1; ++y) {
                im2colPhaseProduct<Ops>(p, st, n, g, base, 0, y * p.phaseWidth, p.wout, j0, j1);
            }
            u += last - first;
            continue;
        }
        for (int64_t v = gridStart; v < gridEnd && j0 < j1; v += p.phaseChunk) {
            const int64_t count = gridEnd - v < p.phaseChunk ? gridEnd - v : p.phaseChunk;
            im2colPhaseProduct<Ops>(p, st, n, g, base, 0, v, count, j0, j1);
        }
        u += last - first;
    }
}

// The gather round of flipped panels on several jobs (p.gatherRound), without
// p.gatherByPlanes: units u = image x plane + position, the job's positions
// [begin, end) of each image's columns into p.columns, in runs of one image.
// Each job writes whole runs of positions' columns (k consecutive floats each),
// which the prefetchers follow; a split by input planes wrote 7 x 7 x 512's
// columns as runs of 9 lines and took 2-3 times as long.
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

// The gather round with p.gatherByPlanes: units u = image x cg + input channel,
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

// The compact planes of a 1x1 kernel (p.compact): planes [begin, end), each
// the whole output grid of one input channel of one image, gathered row after row
// as the column matrix's rows are.
template <typename Ops>
void im2colCompactJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end) {
    const int64_t plane = p.hout * p.wout;
    const Im2ColRowSpan span = im2colRowSpan(p, 0, 0, static_cast<int32_t>(p.wout));
    for (int64_t u = begin; u < end; ++u) {
        const int64_t n = u / p.cg;
        const int64_t c = u % p.cg;
        im2colGatherChunkRow<Ops>(p, p.input + n * p.inBatch + c * p.inChannel, 0, 0, 0,
                                  static_cast<int32_t>(plane), span, span, p.compact + u * plane);
    }
}

template <typename Ops>
void im2colRunJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    if constexpr (Ops::kOnSgemm) {
        if (p.compact != nullptr) {
            im2colCompactJob2D<Ops>(p, begin, end);
            return;
        }
        if (p.sgemm != nullptr && p.gatherRound && p.phases == nullptr) {
            if (p.gatherByPlanes) {
                im2colGatherPlanesJob2D<Ops>(p, begin, end);
            } else {
                im2colGatherPositionsJob2D<Ops>(p, begin, end);
            }
            return;
        }
        if (p.sgemm != nullptr && p.flipPanels > 0) {
            im2colFlippedPanelsJob2D<Ops>(p, begin, end, work);
            return;
        }
        if constexpr (Ops::kPhaseRows) {
            if (p.sgemm != nullptr && p.phaseWidth > 0 && p.phases != nullptr) {
                im2colSharedPhaseJob2D<Ops>(p, begin, end, work);
                return;
            }
            if (p.sgemm != nullptr && p.phaseWidth > 0) {
                im2colPhaseJob2D<Ops>(p, begin, end, work);
                return;
            }
        }
        if (p.sgemm != nullptr && p.rowPanels > 0) {
            im2colRowPanelsJob2D<Ops>(p, begin, end, work);
            return;
        }
        if constexpr (Ops::kDirectLanes > 0) {
            if (p.sgemm != nullptr && p.directWeights != nullptr) {
                im2colDirectJob2D<Ops>(p, begin, end, work);
                return;
            }
        }
        if (p.sgemm != nullptr) {
            im2colSgemmJob2D<Ops>(p, begin, end, work);
            return;
        }
    }
    float* col = static_cast<float*>(work);
    float* stage = col + static_cast<size_t>(p.k) * 8;
    for (int64_t u = begin; u < end; ++u) {
        const int64_t xb = u % p.blocks;
        int64_t rest = u / p.blocks;
        const int64_t y = rest % p.hout;
        rest /= p.hout;
        const int32_t g = static_cast<int32_t>(rest % p.groups);
        const int64_t n = rest / p.groups;
        const int64_t x = xb * 8;
        const int32_t lanes = im2colLanes(p.wout, x);
        const int64_t firstChannel = static_cast<int64_t>(g) * p.mg;

        im2colGather2D<Ops>(p, p.input + n * p.inBatch + static_cast<int64_t>(g) * p.cg * p.inChannel,
                            y * p.sh - p.pt, x * p.sw - p.pl, col);
        im2colMultiply<Ops>(p.weights + static_cast<size_t>(g) * p.mp * p.k, col, p.k, p.mg,
                            stage);
        if (p.bias != nullptr) {
            Ops::addBias(stage, p.bias + static_cast<size_t>(g) * p.mp, p.mg);
        }
        if (p.addend != nullptr) {
            Ops::addRows(stage,
                         p.addend + n * p.addBatch + firstChannel * p.addChannel + y * p.addRow + x,
                         p.mg, lanes, p.addChannel);
        }
        if (p.positional != nullptr) {
            p.positional->applyRow8(stage, p.mg, static_cast<int32_t>(n),
                                    static_cast<int32_t>(firstChannel), static_cast<int32_t>(y),
                                    static_cast<int32_t>(x));
        } else if (p.normal != nullptr) {
            p.normal->apply(stage, p.mg * 8);
        }
        Ops::storeRows(p.output + n * p.outBatch + firstChannel * p.outChannel + y * p.wout + x,
                       stage, p.mg, lanes, p.outChannel);
    }
}

template <typename Ops>
void im2colGatherND(const Im2ColNDJob& p, const float* item, const int64_t* origin,
                    int64_t* kpos, float* row) {
    const int32_t r = p.r;
    const int32_t last = r - 1;
    const int64_t lastIn = p.inDims[r + 1];
    const int32_t kLast = p.kernel[last];
    const int64_t firstLast = origin[last];
    const int64_t stepLast = p.stride[last];
    const int64_t dilLast = p.dilation[last];
    const bool lastInside =
        firstLast >= 0 && firstLast + (kLast - 1) * dilLast + 7 * stepLast < lastIn;
    const int32_t leadCount = p.kvol / kLast;
    for (int32_t c = 0; c < p.channels; ++c) {
        const float* plane = item + static_cast<int64_t>(c) * p.inStrides[1];
        for (int32_t d = 0; d < last; ++d) kpos[d] = 0;
        for (int32_t lead = 0; lead < leadCount; ++lead) {
            bool inside = true;
            int64_t offset = 0;
            for (int32_t d = 0; d < last; ++d) {
                const int64_t i = origin[d] + kpos[d] * p.dilation[d];
                if (i < 0 || i >= p.inDims[d + 2]) {
                    inside = false;
                    break;
                }
                offset += i * p.inStrides[d + 2];
            }
            if (!inside) {
                for (int32_t kx = 0; kx < kLast; ++kx, row += 8) Ops::zeroRow(row);
            } else if (!lastInside) {
                for (int32_t kx = 0; kx < kLast; ++kx, row += 8) {
                    im2colGatherTested(row, plane + offset, firstLast + kx * dilLast, stepLast,
                                       lastIn);
                }
            } else if (stepLast == 1) {
                const float* src = plane + offset + firstLast;
                for (int32_t kx = 0; kx < kLast; ++kx, row += 8, src += dilLast) {
                    Ops::copyRow(row, src);
                }
            } else {
                const float* src = plane + offset + firstLast;
                for (int32_t kx = 0; kx < kLast; ++kx, row += 8, src += dilLast) {
                    Ops::copyRowStrided(row, src, stepLast);
                }
            }
            // Next leading kernel position, the innermost leading axis fastest.
            for (int32_t d = last - 1; d >= 0; --d) {
                if (++kpos[d] < p.kernel[d]) break;
                kpos[d] = 0;
            }
        }
    }
}

// The positional activation over a staged block: it addresses the last four axes
// of the output as (n, c, y, x). With four axes the block's channels are its c;
// otherwise each channel is handed over alone with its own four coordinates.
inline void im2colPositionalND(const Im2ColNDJob& p, float* stage, int64_t n,
                               const int64_t* pos) {
    const int32_t r = p.r;
    const int32_t rank = r + 2;
    if (rank == 4) {
        p.positional->applyRow8(stage, p.outChannels, static_cast<int32_t>(n), 0,
                                static_cast<int32_t>(pos[0]), static_cast<int32_t>(pos[1]));
        return;
    }
    for (int32_t m = 0; m < p.outChannels; ++m) {
        int64_t coords[4] = {0, 0, 0, 0};
        // Axis a of the output lands in coords[a - (rank - 4)] when that is >= 0.
        for (int32_t a = 0; a < rank; ++a) {
            const int32_t slot = a - (rank - 4);
            if (slot < 0) continue;
            coords[slot] = a == 0 ? n : (a == 1 ? m : pos[a - 2]);
        }
        p.positional->applyRow8(stage + static_cast<size_t>(m) * 8, 1,
                                static_cast<int32_t>(coords[0]), static_cast<int32_t>(coords[1]),
                                static_cast<int32_t>(coords[2]), static_cast<int32_t>(coords[3]));
    }
}

template <typename Ops>
void im2colRunJobND(const Im2ColNDJob& p, int32_t begin, int32_t end, void* work) {
    const int32_t r = p.r;
    const int32_t last = r - 1;
    float* col = static_cast<float*>(work);
    float* stage = col + static_cast<size_t>(p.channels) * p.kvol * 8;
    int64_t* origin = reinterpret_cast<int64_t*>(stage + static_cast<size_t>(p.outChannels) * 8);
    int64_t* pos = origin + r;
    int64_t* kpos = pos + r;
    const int64_t lastOut = p.outDims[r + 1];
    for (int64_t u = begin; u < end; ++u) {
        const int64_t xb = u % p.blocks;
        int64_t rest = u / p.blocks;
        int64_t q = rest % p.positions;
        const int64_t n = rest / p.positions;
        for (int32_t d = last - 1; d >= 0; --d) {
            pos[d] = q % p.outDims[d + 2];
            q /= p.outDims[d + 2];
        }
        pos[last] = xb * 8;
        for (int32_t d = 0; d < r; ++d) {
            origin[d] = pos[d] * p.stride[d] - p.pad[d];
        }
        const int32_t lanes = im2colLanes(lastOut, pos[last]);

        im2colGatherND<Ops>(p, p.input + n * p.inStrides[0], origin, kpos, col);
        for (int32_t g = 0; g < p.groups; ++g) {
            im2colMultiply<Ops>(p.weights + static_cast<size_t>(g) * p.mp * p.k,
                                col + static_cast<size_t>(g) * p.k * 8, p.k, p.mg,
                                stage + static_cast<size_t>(g) * p.mg * 8);
        }
        if (p.bias != nullptr) {
            for (int32_t g = 0; g < p.groups; ++g) {
                Ops::addBias(stage + static_cast<size_t>(g) * p.mg * 8,
                             p.bias + static_cast<size_t>(g) * p.mp, p.mg);
            }
        }
        if (p.addend != nullptr) {
            int64_t addOffset = n * p.addStrides[0] + pos[last];
            for (int32_t d = 0; d < last; ++d) addOffset += pos[d] * p.addStrides[d + 2];
            Ops::addRows(stage, p.addend + addOffset, p.outChannels, lanes, p.addStrides[1]);
        }
        if (p.positional != nullptr) {
            im2colPositionalND(p, stage, n, pos);
        } else if (p.normal != nullptr) {
            p.normal->apply(stage, p.outChannels * 8);
        }
        int64_t outOffset = n * p.outStrides[0] + pos[last];
        for (int32_t d = 0; d < last; ++d) outOffset += pos[d] * p.outStrides[d + 2];
        Ops::storeRows(p.output + outOffset, stage, p.outChannels, lanes, p.outStrides[1]);
    }
}

}  // namespace
}  // namespace nodra::core::simd
