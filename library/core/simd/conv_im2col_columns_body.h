// The gathers, products and epilogues the im2col forms share (their bodies are
// conv_im2col_<form>_body.h, chosen by conv_im2col_body.h), written once over a
// level's block routines. Each instruction-set unit defines its routines as a
// struct Ops in its own anonymous namespace and instantiates the bodies with it;
// everything here has internal linkage and uses no library templates, so no
// instruction-set code can leak into shared definitions.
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
//   kWriteRequests              true with requestWrite(p): the line of p requested for the
//                               stores the shared gathers and phase builds take next
//                               (Im2Col2DJob::requestWrites)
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
void im2colGather2D(const Im2Col2DJob& p, const float* in, int64_t iy0, int64_t ix0, float* row) {
    const bool colsInside =
        ix0 >= 0 &&
        ix0 + static_cast<int64_t>(p.kw - 1) * p.dw + 7 * static_cast<int64_t>(p.sw) < p.win;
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
// part copied (Ops::copy, Ops::copyStride2 for column stride 2), the padding zeros.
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
                Ops::copy(dst, src, n);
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
// addend[j ldAddend + t]), then clamped to [lo, hi] where kClamp, for t < rows, j <
// cols (null bias or addend: none), in the epilogue's order; nothing else read or
// written.
template <typename Ops, bool kClamp>
inline void im2colUnflipCorner(const float* src, int64_t ldSrc, int32_t rows, int32_t cols,
                               float* dst, int64_t ldDst, const float* bias, const float* addend,
                               int64_t ldAddend, typename Ops::UnflipVec lo,
                               typename Ops::UnflipVec hi) {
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
        if constexpr (kClamp) v = Ops::unflipClamp(v, lo, hi);
        Ops::unflipStore(dst + j * ldDst, rows, v);
    }
}

// The flipped block's channels [j0, j1) of the chunk at output position pos of
// image n, group g into the output planes (out: the group's first channel). Cores
// with an in-register transpose (Ops::kUnflipLanes > 0) add the bias and, when
// `addend` is set (its positions following each other as the chunk's do), the
// addend on the way, in the epilogue's order, and then the activation where
// `finish` takes it inline as a clamp (Relu, Clip: the first layers of the 1-D
// signals, audio_conv1d's 80-tap layer; the others' inline forms follow in
// im2colSgemmEpilogue); the Im2ColFinish returned says what is done.
template <typename Ops>
inline Im2ColFinish im2colUnflip(const Im2Col2DJob& p, const float* flipped, int32_t len,
                                 int32_t j0, int32_t j1, int64_t n, int32_t g, int64_t pos,
                                 const Im2ColFinish& finish, float* out) {
    Im2ColFinish done{};
    if constexpr (Ops::kUnflipLanes > 0) {
        constexpr int32_t L = Ops::kUnflipLanes;
        const bool addend = finish.addend;
        const bool clamp =
            finish.activation && finish.epilogue.activation == blas::SgemmActivation::Clamp;
        const typename Ops::UnflipVec lo = Ops::unflipSet1(finish.epilogue.lo);
        const typename Ops::UnflipVec hi = Ops::unflipSet1(finish.epilogue.hi);
        const float* bias = p.bias != nullptr ? p.bias + static_cast<int64_t>(g) * p.mp : nullptr;
        const float* add = addend ? im2colAddendAt(p, n, g, pos) : nullptr;
        for (int32_t j = j0; j < j1; j += L) {
            const int32_t cols = j1 - j < L ? j1 - j : L;
            for (int32_t t = 0; t < len; t += L) {
                const int32_t rows = len - t < L ? len - t : L;
                const float* src = flipped + static_cast<int64_t>(t) * p.flipPitch + j;
                float* dst = out + j * p.outChannel + t;
                const float* b = bias != nullptr ? bias + j : nullptr;
                const float* a = add != nullptr ? add + j * p.addChannel + t : nullptr;
                if (clamp) {
                    im2colUnflipCorner<Ops, true>(src, p.flipPitch, rows, cols, dst, p.outChannel,
                                                  b, a, p.addChannel, lo, hi);
                } else {
                    im2colUnflipCorner<Ops, false>(src, p.flipPitch, rows, cols, dst, p.outChannel,
                                                   b, a, p.addChannel, lo, hi);
                }
            }
        }
        done.bias = true;
        done.addend = addend;
        done.activation = clamp;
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
    int64_t runStart = rowBegin * p.win;
    int64_t runFloats = rowEnd > rowBegin ? (rowEnd - rowBegin) * p.win : 0;
    if (rowEnd - rowBegin == 1 && lastY == y) {
        // One input row (a plane one row high): the run is the columns the chunk's
        // windows read, not the whole row (a short piece of a long row would
        // request all of the next plane's row).
        int64_t first = x * p.sw - p.pl;
        int64_t last = (x + len - 1) * p.sw - p.pl + static_cast<int64_t>(p.kw - 1) * p.dw + 1;
        first = first < 0 ? 0 : first;
        last = last > p.win ? p.win : last;
        runStart += first;
        runFloats = last > first ? last - first : 0;
    }
    // Kernels whose rows leave rows of the input between output rows (1x1 stride
    // 2) request only the rows they read, each from its first column read: the
    // run would bring in every other row of each plane for nothing (1.5 MiB more
    // per layer on 56 x 56 x 256 -> 28 x 28 x 512, 1x1 stride 2).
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
            const float* next = plane + p.inChannel + runStart;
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

// With Ops::kWriteRequests and p.requestWrites, the lines of a block's columns (count columns of k
// floats from block) that the gather stores reach a few planes later, requested
// for write while it gathers value i of each: the requests run a fixed distance
// ahead of the stores (kIm2ColWriteAheadFloats), never past a column's cg x taps
// values. Case: ResNet-50's 7x7 3x3 layers' shared columns on 8 threads.
constexpr size_t kIm2ColWriteAheadFloats = 128;
template <typename Ops>
inline void im2colRequestColumnsAhead(const Im2Col2DJob& p, float* block, int32_t count, size_t k,
                                      size_t i) {
    if constexpr (Ops::kWriteRequests) {
        if (!p.requestWrites) return;
        const size_t at = i + kIm2ColWriteAheadFloats;
        if (at >= static_cast<size_t>(p.cg) * p.kh * p.kw) return;
        for (int32_t b = 0; b < count; ++b) Ops::requestWrite(block + b * k + at);
    }
}

// A block of count (up to 8) positions of the columns gathered by position, the
// window of position b at input row iy0[b], column ix0[b]: value i = (c, ky, kx)
// of position b at block[b x k + i]. Each tap's input offset per position is
// worked out once for all the planes, a tap in the padding reading the plane's
// first value and storing 0 instead, so the loop over the planes has no branches
// (on 7 x 7 planes nearly every block of 8 positions touches the border). A mask
// of the value's bits in place of the select measured the same
// (bench/notes/conv_im2col.md: flipped gathers).
template <typename Ops>
void im2colGatherBlockByTaps(const Im2Col2DJob& p, const float* in, const int64_t* iy0,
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
        im2colRequestColumnsAhead<Ops>(p, block, count, k, i);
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
// k values of that plane, in place of a select and an address per value
// (bench/notes/conv_im2col.md: flipped gathers).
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
// planes are read as one run, where a gather per value walked all the planes
// again for each block of 8 positions (bench/notes/conv_im2col.md: flipped
// gathers).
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
    // written as 8 sequential streams. Prefetching the next plane's rows gained
    // nothing (bench/notes/conv_im2col.md: flipped gathers).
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
            im2colGatherBlockByTaps<Ops>(p, in, iy0, ix0, count, block);
            continue;
        }
        size_t i = 0;
        for (int32_t c = 0; c < p.cg; ++c) {
            const float* plane = in + static_cast<int64_t>(c) * p.inChannel;
            im2colRequestColumnsAhead<Ops>(p, block, count, k, i);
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

// The small-K product `args` (A, M, C and the epilogue set for the chunk's rows)
// of a chunk of len positions from column x of a plane one row high
// (Im2Col2DJob::smallKRows): the whole panels from the first whose windows all
// lie inside the input row up to the last such one read the input rows in place
// through k row pointers at the work's start `col`; the positions before and
// after them are gathered into `col` and multiplied as pieces of their own
// (none where no whole panel lies inside). The small-K tiles' sums do not
// depend on where a piece starts.
template <typename Ops>
void im2colSmallKRowsChunk(const Im2Col2DJob& p, const float* in, int64_t x, int32_t len,
                           float* col, blas::SgemmArgs args) {
    const blas::SgemmKernels& kernels = *p.sgemm;
    const int32_t width = kernels.packedBPanelCols;
    // Positions [inner, innerEnd) of the plane read no pad.
    const int64_t inner = p.pl;
    const int64_t innerEnd = p.win + p.pl - static_cast<int64_t>(p.kw - 1) * p.dw;
    const int64_t lead = inner - x;
    int32_t a = lead <= 0 ? 0 : (lead >= len ? len : static_cast<int32_t>(lead));
    a = (a + width - 1) / width * width;
    const int64_t tail = innerEnd - x;
    const int32_t whole =
        tail <= a ? 0 : static_cast<int32_t>(((tail < len ? tail : len) - a) / width);
    const int32_t b = a + whole * width;
    const blas::SgemmEpilogue* const epilogue = args.epilogue;
    blas::SgemmEpilogue shifted = epilogue != nullptr ? *epilogue : blas::SgemmEpilogue{};
    float* const out = args.C;
    // Positions [t0, t1) of the chunk as a piece: columns from `t0` on.
    const auto piece = [&](int32_t t0, int32_t t1, bool inPlace) {
        if (t1 <= t0) return;
        args.C = out + t0;
        args.N = t1 - t0;
        if (epilogue != nullptr && epilogue->addend != nullptr) {
            shifted.addend = epilogue->addend + t0;
            args.epilogue = &shifted;
        }
        const int32_t panels = (t1 - t0 + width - 1) / width;
        if (inPlace) {
            const float** rows = reinterpret_cast<const float**>(col);
            const float* start = in + (x + t0 - p.pl);
            for (int32_t c = 0, i = 0; c < p.cg; ++c) {
                const float* plane = start + static_cast<int64_t>(c) * p.inChannel;
                for (int32_t kx = 0; kx < p.kw; ++kx, ++i) {
                    rows[i] = plane + static_cast<int64_t>(kx) * p.dw;
                }
            }
            args.B = nullptr;
            args.ldb = 0;
            args.bRows = rows;
            kernels.tileSmallKRowsB(args, 0, panels);
            return;
        }
        im2colGatherChunk<Ops>(p, in, 0, x + t0, t1 - t0, col);
        args.B = col;
        args.ldb = p.chunk;
        args.bRows = nullptr;
        kernels.tileSmallK(args, 0, panels);
    };
    if (whole == 0) {
        piece(0, len, false);
        return;
    }
    piece(0, a, false);
    piece(a, b, true);
    piece(b, len, false);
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
            if (p.smallKRows) {
                im2colSmallKRowsChunk<Ops>(p, in, x, len, col, args);
                return;
            }
            im2colGatherChunk<Ops>(p, in, y, x, len, col);
            kernels.tileSmallK(args, 0,
                               (len + kernels.packedBPanelCols - 1) / kernels.packedBPanelCols);
            return;
        }
        im2colGatherChunk<Ops>(p, in, y, x, len, col);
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

// Walks the units [begin, end) of a split by positions in runs of one image and
// group (im2colRunAt), each run in chunks (im2colChunkLength): chunk(run, in, pos,
// len, out) for the chunk of len positions from pos, `in` the group's input planes
// and `out` its first output channel at pos.
template <typename Chunk>
void im2colForEachChunk(const Im2Col2DJob& p, int32_t begin, int32_t end, Chunk&& chunk) {
    for (int64_t u = begin; u < end;) {
        const Im2ColRun run = im2colRunAt(p, u, end);
        const float* in =
            p.input + run.n * p.inBatch + static_cast<int64_t>(run.g) * p.cg * p.inChannel;
        for (int64_t pos = run.start; pos < run.stop;) {
            const int32_t len = im2colChunkLength(p, pos, run.stop);
            float* out = p.output + run.n * p.outBatch +
                         static_cast<int64_t>(run.g) * p.mg * p.outChannel + pos;
            chunk(run, in, pos, len, out);
            pos += len;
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

}  // namespace
}  // namespace nodra::core::simd
