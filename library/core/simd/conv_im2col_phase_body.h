// The phase form of the im2col convolution: the input rows a chunk reads split into
// their stride phases, whose rows the sgemm packs as the column matrix's rows; here
// each job builds the phase rows of its own chunks (phase_chunks), and the pieces
// the shared planes' form reuses.
#pragma once

#include "core/simd/conv_im2col_columns_body.h"

namespace nodra::core::simd {
namespace {

// ---- the phase form (Im2Col2DJob::phaseWidth) ------------------------------------

// Phase rows [i0, i0 + rows) of the group's input channels [c0, c1) (planes `in`)
// into buf: for each channel, each used row phase a and column phase b (in
// order), a plane of `planeRows` rows of phaseWidth floats, row r holding padded
// input row (i0 + r) x sh + a at columns j x sw + b; zeros outside the input.
// The input rows are visited in order, each split into its column phases while
// in L1.
// With Ops::kWriteRequests and p.requestWrites, how many rows ahead of the stores each phase
// plane's rows are requested for write. Case: ResNet-50's stride-2 3x3 layers on 8 threads.
constexpr int32_t kIm2ColPhaseWriteAheadRows = 2;
template <typename Ops>
void im2colPhaseBuild(const Im2Col2DJob& p, const float* in, int64_t i0, int32_t rows,
                      int32_t planeRows, uint32_t rowPhases, uint32_t colPhases, int32_t c0,
                      int32_t c1, float* buf) {
    const int64_t width = p.phaseWidth;
    const int64_t planeFloats = static_cast<int64_t>(planeRows) * width;
    const int32_t colCount = __builtin_popcount(colPhases);
    const int64_t phasePlanes = __builtin_popcount(rowPhases) * colCount;
    const int64_t channelFloats = phasePlanes * planeFloats;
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
            if constexpr (Ops::kWriteRequests) {
                if (p.requestWrites) {
                    // Row r + kIm2ColPhaseWriteAheadRows of every phase plane (of the next
                    // channel past the last row) requested for write.
                    const int32_t ahead = r + kIm2ColPhaseWriteAheadRows;
                    float* at = ahead < rows
                                    ? channel + ahead * width
                                    : (c + 1 < c1 ? channel + channelFloats + (ahead - rows) * width
                                                  : nullptr);
                    for (int64_t q = 0; at != nullptr && q < phasePlanes; ++q) {
                        const float* row = at + q * planeFloats;
                        for (int64_t f = 0; f < width; f += 16) Ops::requestWrite(row + f);
                        Ops::requestWrite(row + width - 1);
                    }
                }
            }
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

// Units [begin, end) as im2colPlainJob2D's by the phase form, a chunk of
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

}  // namespace
}  // namespace nodra::core::simd
