// The tile walk of the depthwise convolution, shared by its cores. Include only
// from a core's translation unit, inside that core's namespace-private code: each
// core instantiates depthwiseRunJob with its own Ops (an unnamed-namespace type),
// so every instantiation stays local to its unit.
//
// Ops provides the two tile computations:
//   wide(job, plane, row0, col0, taps, checkRows, tile16): output rows oy, oy + 1 by
//     8 columns; the columns are inside the input (the caller's test); with
//     checkRows an input row outside [0, Hin) contributes nothing, without it every
//     row read is inside.
//   narrow(job, plane, row0, col0, taps, tile8): 2 x 4 with rows and columns checked
//     (narrowInputs below gathers one tap's 8 inputs).
// plane is the (image, channel) plane's element (0, 0); no address outside the
// plane is formed. Taps are accumulated in order, kernel row then kernel column.
//
// A core may also give the row form of 3x3 kernels (kRows3x3 true), with
//   Vec, kLanes, zero(), set1(x), load(p), store(p, v), madd(x, w, acc) (acc + x w
//   in the rounding of its wide tiles)
// which computes whole output rows from zero-padded copies of the input rows
// (depthwiseRows3x3 below); kRows3x3 false leaves every plane to the tiles.
#pragma once

#include <cstdint>

#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_depthwise_kernels.h"

namespace nodra::core::simd {
namespace {

// The 8 inputs of tap (ky, kx) for a narrow tile: lanes 0-3 output row oy, 4-7
// row oy + 1; positions outside the plane give 0.
inline void narrowInputs(const DepthwiseJob& j, const float* plane, int64_t row0, int64_t col0,
                         int32_t ky, int32_t kx, float* v) {
    const int64_t r0 = row0 + static_cast<int64_t>(ky) * j.dh;
    const int64_t c0 = col0 + static_cast<int64_t>(kx) * j.dw;
    for (int32_t t = 0; t < 2; ++t) {
        const int64_t r = r0 + t * static_cast<int64_t>(j.sh);
        const bool rowInside = r >= 0 && r < j.hin;
        const float* src = rowInside ? plane + r * j.inRow : nullptr;
        if (rowInside && c0 >= 0 && c0 + 3 * static_cast<int64_t>(j.sw) < j.win) {
            for (int32_t q = 0; q < 4; ++q) {
                v[t * 4 + q] = src[c0 + q * static_cast<int64_t>(j.sw)];
            }
            continue;
        }
        for (int32_t q = 0; q < 4; ++q) {
            const int64_t col = c0 + q * static_cast<int64_t>(j.sw);
            v[t * 4 + q] = (rowInside && col >= 0 && col < j.win) ? src[col] : 0.0f;
        }
    }
}

// Local rather than std::min: an instruction-set unit must not instantiate shared
// templates.
inline int32_t smallerOf(int64_t a, int32_t b) { return a < b ? static_cast<int32_t>(a) : b; }

// Row form of a 3x3 kernel, dilation 1, column stride 1 or 2, without a
// per-position activation. Each input row a plane needs is copied once into a
// zero-padded row (stride 2: split into its even and odd padded columns), kept in
// one of three slots by row number mod 3 (an output row reads three consecutive
// rows); every output row is then kLanes columns per vector, four vectors at a
// time, with the taps in the tile order (kernel row, then column; rows outside
// the input skipped) and the tile epilogue (bias, activation, addend) over as
// many whole rows as the stage holds (all of a small plane at once).
constexpr int64_t kDepthwiseRowFloats = 1088;  // padded columns of one row (or half)

inline bool depthwiseRowsFit(const DepthwiseJob& j, int32_t lanes) {
    if (j.kh != 3 || j.kw != 3 || j.dh != 1 || j.dw != 1 || j.positional != nullptr) return false;
    if (j.sw != 1 && j.sw != 2) return false;
    if (j.wout < 1 || j.hout < 1) return false;  // nothing to compute: the tile walk
    const int64_t outCols = (j.wout + lanes - 1) / lanes * lanes;
    // Padded columns read: up to (outCols - 1) x sw + 2, plus the input row itself.
    const int64_t need = j.sw == 1 ? outCols + 2 : outCols + 1;
    return j.pl >= 0 && need <= kDepthwiseRowFloats;
}

template <typename Ops>
void depthwiseRows3x3(const DepthwiseJob& j, int32_t begin, int32_t end) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    // Slot k: the padded row (stride 1) or its even and odd halves (stride 2).
    alignas(64) float padded[3][2][kDepthwiseRowFloats];
    alignas(64) float out[kDepthwiseRowFloats];
    const int64_t outCols = (j.wout + L - 1) / L * L;
    // Output rows staged before their epilogue (small planes: many at once).
    const int64_t rowsStaged = kDepthwiseRowFloats / outCols;
    // Padded columns read by the vectors of a row.
    const int64_t width = j.sw == 1 ? outCols + 2 : 2 * (outCols + 1);
    for (int32_t p = begin; p < end; ++p) {
        const int64_t n = p / j.channels;
        const int64_t c = p % j.channels;
        const float* plane = j.input + n * j.inBatch + c * j.inChannel;
        float* outPlane = j.output + n * j.outBatch + c * j.outChannel;
        const float* taps = j.weights + c * j.slot;
        const float* addPlane =
            j.addend != nullptr ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
        Vec w[9];
        for (int32_t k = 0; k < 9; ++k) w[k] = Ops::set1(taps[k]);
        int64_t held[3] = {-1, -1, -1};  // input row in each slot
        int64_t first = 0;               // first output row of the stage
        for (int64_t oy = 0; oy < j.hout; ++oy) {
            const float* src[3][3];  // tap (ky, kx): padded columns of output column 0
            bool valid[3];
            for (int32_t ky = 0; ky < 3; ++ky) {
                const int64_t iy = oy * j.sh - j.pt + ky;
                valid[ky] = iy >= 0 && iy < j.hin;
                if (!valid[ky]) continue;
                const int32_t slot = static_cast<int32_t>(iy % 3);
                if (held[slot] != iy) {
                    held[slot] = iy;
                    const float* row = plane + iy * j.inRow;
                    if (j.sw == 1) {
                        // The padded row: zeros, the input columns, zeros.
                        float* line = padded[slot][0];
                        const int64_t left = j.pl < width ? j.pl : width;
                        const int64_t copy = j.win < width - left ? j.win : width - left;
                        for (int64_t x = 0; x < left; ++x) line[x] = 0.0f;
                        for (int64_t x = 0; x < copy; ++x) line[left + x] = row[x];
                        for (int64_t x = left + copy; x < width; ++x) line[x] = 0.0f;
                    } else {
                        // Padded column x is input column x - pl: the even ones to
                        // the first half, the odd ones to the second, read straight
                        // from the input where both of a pair lie inside it.
                        float* even = padded[slot][0];
                        float* odd = padded[slot][1];
                        const int64_t half = width / 2;
                        auto at = [&](int64_t ix) {
                            return ix >= 0 && ix < j.win ? row[ix] : 0.0f;
                        };
                        int64_t lo = (j.pl + 1) / 2;
                        lo = lo < half ? lo : half;
                        int64_t hi = (j.win + j.pl) / 2;
                        hi = hi < lo ? lo : (hi > half ? half : hi);
                        for (int64_t i = 0; i < lo; ++i) {
                            even[i] = at(2 * i - j.pl);
                            odd[i] = at(2 * i + 1 - j.pl);
                        }
                        for (int64_t i = lo; i < hi; ++i) {
                            even[i] = row[2 * i - j.pl];
                            odd[i] = row[2 * i + 1 - j.pl];
                        }
                        for (int64_t i = hi; i < half; ++i) {
                            even[i] = at(2 * i - j.pl);
                            odd[i] = at(2 * i + 1 - j.pl);
                        }
                    }
                }
                const float* even = padded[slot][0];
                if (j.sw == 1) {
                    src[ky][0] = even;
                    src[ky][1] = even + 1;
                    src[ky][2] = even + 2;
                } else {
                    src[ky][0] = even;
                    src[ky][1] = padded[slot][1];
                    src[ky][2] = even + 1;
                }
            }
            float* row = out + (oy - first) * outCols;
            int64_t x = 0;
            for (; x + 4 * L <= outCols; x += 4 * L) {
                Vec a0 = Ops::zero(), a1 = Ops::zero(), a2 = Ops::zero(), a3 = Ops::zero();
                for (int32_t ky = 0; ky < 3; ++ky) {
                    if (!valid[ky]) continue;
                    for (int32_t kx = 0; kx < 3; ++kx) {
                        const float* s = src[ky][kx] + x;
                        const Vec wk = w[3 * ky + kx];
                        a0 = Ops::madd(Ops::load(s), wk, a0);
                        a1 = Ops::madd(Ops::load(s + L), wk, a1);
                        a2 = Ops::madd(Ops::load(s + 2 * L), wk, a2);
                        a3 = Ops::madd(Ops::load(s + 3 * L), wk, a3);
                    }
                }
                Ops::store(row + x, a0);
                Ops::store(row + x + L, a1);
                Ops::store(row + x + 2 * L, a2);
                Ops::store(row + x + 3 * L, a3);
            }
            for (; x < outCols; x += L) {
                Vec a0 = Ops::zero();
                for (int32_t ky = 0; ky < 3; ++ky) {
                    if (!valid[ky]) continue;
                    for (int32_t kx = 0; kx < 3; ++kx) {
                        a0 = Ops::madd(Ops::load(src[ky][kx] + x), w[3 * ky + kx], a0);
                    }
                }
                Ops::store(row + x, a0);
            }
            // The epilogue once for the staged rows [first, oy]: when the stage is
            // full or the plane is done.
            if (oy + 1 < j.hout && oy + 2 - first <= rowsStaged) continue;
            const int32_t cols = static_cast<int32_t>(j.wout);
            const int32_t rows = static_cast<int32_t>(oy + 1 - first);
            // Rows of the stage made contiguous (row stride outCols to cols) so
            // that bias and activation run over all of them at once.
            for (int32_t r = 1; r < rows && cols < outCols; ++r) {
                for (int32_t q = 0; q < cols; ++q) out[r * cols + q] = out[r * outCols + q];
            }
            const int32_t count = rows * cols;
            if (j.bias != nullptr) {
                const float bias = j.bias[c];
                for (int32_t q = 0; q < count; ++q) out[q] += bias;
            }
            if (j.normal != nullptr) j.normal->apply(out, count);
            for (int32_t r = 0; r < rows; ++r) {
                float* staged = out + r * cols;
                if (addPlane != nullptr) {
                    const float* add = addPlane + (first + r) * j.addRow;
                    for (int32_t q = 0; q < cols; ++q) staged[q] += add[q];
                }
                float* dst = outPlane + (first + r) * j.outRow;
                for (int32_t q = 0; q < cols; ++q) dst[q] = staged[q];
            }
            first = oy + 1;
        }
    }
}

// Output columns staged per row pair before the epilogue runs over them at once.
constexpr int32_t kDepthwiseChunk = 512;

template <typename Ops>
void depthwiseRunJob(const DepthwiseJob& j, int32_t begin, int32_t end) {
    if constexpr (Ops::kRows3x3) {
        if (depthwiseRowsFit(j, Ops::kLanes)) {
            depthwiseRows3x3<Ops>(j, begin, end);
            return;
        }
    }
    const int64_t rowSpan = static_cast<int64_t>(j.kh) * j.dh;
    const int64_t colSpan = static_cast<int64_t>(j.kw) * j.dw;
    // Rows read by a wide tile beyond row0 (conservative): stride 1 needs
    // kh x dh + 1 rows, other strides kh x dh + sh.
    const int64_t rowNeed = rowSpan + (j.sh == 1 && j.sw == 1 ? 1 : j.sh);
    const int64_t wideCols = 7 * static_cast<int64_t>(j.sw) + colSpan;
    alignas(64) float tile[16];
    // Two staged output rows of up to kDepthwiseChunk columns (and a tile's
    // overhang): without a per-position activation the tiles of a row pair are
    // gathered here and bias, activation, addend and stores run once per chunk.
    alignas(64) float staged[2][kDepthwiseChunk + 8];
    for (int32_t p = begin; p < end; ++p) {
        const int64_t n = p / j.channels;
        const int64_t c = p % j.channels;
        const float* plane = j.input + n * j.inBatch + c * j.inChannel;
        float* outPlane = j.output + n * j.outBatch + c * j.outChannel;
        const float* taps = j.weights + c * j.slot;
        const float bias = j.bias != nullptr ? j.bias[c] : 0.0f;
        const float* addPlane =
            j.addend != nullptr ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
        for (int64_t oy = 0; oy < j.hout; oy += 2) {
            const int32_t rows = smallerOf(j.hout - oy, 2);
            const int64_t row0 = oy * j.sh - j.pt;
            const bool rowsInside = row0 >= 0 && row0 + rowNeed <= j.hin;
            int64_t chunk0 = 0;  // first column staged
            // Bias, activation, addend and stores of the staged columns [chunk0, ox).
            auto flush = [&](int64_t ox) {
                const int32_t width = static_cast<int32_t>(ox - chunk0);
                for (int32_t t = 0; t < rows; ++t) {
                    float* row = staged[t];
                    if (j.bias != nullptr) {
                        for (int32_t q = 0; q < width; ++q) row[q] += bias;
                    }
                    if (j.normal != nullptr) j.normal->apply(row, width);
                    if (addPlane != nullptr) {
                        const float* add = addPlane + (oy + t) * j.addRow + chunk0;
                        for (int32_t q = 0; q < width; ++q) row[q] += add[q];
                    }
                    float* dst = outPlane + (oy + t) * j.outRow + chunk0;
                    for (int32_t q = 0; q < width; ++q) dst[q] = row[q];
                }
                chunk0 = ox;
            };
            for (int64_t ox = 0; ox < j.wout;) {
                const int64_t col0 = ox * j.sw - j.pl;
                int32_t tw;
                if (col0 >= 0 && col0 + wideCols <= j.win) {
                    Ops::wide(j, plane, row0, col0, taps, !rowsInside, tile);
                    tw = 8;
                } else {
                    Ops::narrow(j, plane, row0, col0, taps, tile);
                    tw = 4;
                }
                const int32_t width = smallerOf(j.wout - ox, tw);
                if (j.positional == nullptr) {
                    const int64_t at = ox - chunk0;
                    for (int32_t q = 0; q < tw; ++q) {
                        staged[0][at + q] = tile[q];
                        staged[1][at + q] = tile[tw + q];
                    }
                    ox += tw;
                    if (ox >= j.wout) {
                        flush(j.wout);
                    } else if (ox - chunk0 + 8 > kDepthwiseChunk) {
                        flush(ox);
                    }
                    continue;
                }
                const int32_t count = 2 * tw;
                if (j.bias != nullptr) {
                    for (int32_t i = 0; i < count; ++i) tile[i] += bias;
                }
                if (tw == 8) {
                    j.positional->applyTile2x8(tile, 1, static_cast<int32_t>(n),
                                               static_cast<int32_t>(c), static_cast<int32_t>(oy),
                                               static_cast<int32_t>(ox));
                } else {
                    j.positional->applyTile2x4(tile, 1, static_cast<int32_t>(n),
                                               static_cast<int32_t>(c), static_cast<int32_t>(oy),
                                               static_cast<int32_t>(ox));
                }
                for (int32_t t = 0; t < rows; ++t) {
                    float* row = tile + t * tw;
                    if (addPlane != nullptr) {
                        const float* add = addPlane + (oy + t) * j.addRow + ox;
                        for (int32_t q = 0; q < width; ++q) row[q] += add[q];
                    }
                    float* dst = outPlane + (oy + t) * j.outRow + ox;
                    for (int32_t q = 0; q < width; ++q) dst[q] = row[q];
                }
                ox += tw;
            }
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
