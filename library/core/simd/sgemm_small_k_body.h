// The small-K form: products of one short K block (the 1x1 convolutions expanding
// a few channels) on strips of packed B panels, row group by row group, the row
// bias starting each element's sums.
#pragma once

#include <type_traits>

#include "core/simd/sgemm_register_tile_body.h"

namespace nodra::blas {
namespace {

// Small-K tiles (SgemmKernels::tileSmallK) of the merging families: C = A x B +
// epilogue, A and B plain, K of at most one block, alpha 1 and beta 0, over the
// column panels [first, end) of kRegCols columns (the last one partial) and all
// M rows. Ops provides kSmallKStripFloats, kSmallKMaxStrip, kSmallKAhead,
// packSmallKB(dst, b, cols, depth, ldb) (packB's panels, each depth x kRegCols
// floats right after the last) and multiplySmallK<R>(a, b, kc, bias, rows, t):
// the register tile of R rows (2, 4 or 6) over kc k of the packed panel b, row
// r of A at a[r] + k, the sums of its first `rows` rows starting at bias[r]
// (zero when bias is null; always null unless kSmallKBiasStartsSums);
// multiplySmallKInPlace<R>(a, b, ldb, kc, bias, rows,
// t), the same on a whole panel of B read in place (row k at b + k x ldb), which
// products of at most kSmallKInPlaceMostRows rows take, in strips of at most
// kSmallKInPlaceStripFloats floats of B; multiplySmallKInPlaceAhead<R>(a, b,
// ldb, kc, bias, ahead, t), the same on R whole rows requesting with each k the
// line at ahead + k x ldb, for products of at least kSmallKAheadLeastK k;
// kSmallKCForWrite, whether the requests of C's lines go through
// prefetchForWrite(p) (the right to write) instead of prefetch(p) (those of the
// addend stay read requests). t is any register tile of Ops's layout.
// A product with few k (the 1x1 convolutions expanding a few channels) is
// bound by its register tiles' ends, the epilogue and the stores: the tiled
// path's tile of 96 rows leaves 6-row groups on M = 16 or 32 computing rows
// past M, and its panels kBlockK records apart share their L1 sets. Here the
// panels go in strips of up to kSmallKMaxStrip, packed together (at most
// kSmallKStripFloats), a strip row group by row group, each group's rows of C
// written as runs across the strip. Row groups hold 6 rows, the last ones 4 or
// 2 (M = 16: 6, 6, 4; M = 32: 6, 6, 6, 6, 4, 4), so that no tile multiplies
// rows past M but for an odd M's one. Where Ops::kSmallKBiasStartsSums, the row
// bias starts each element's chain of multiply-adds over k (the tiled path adds
// it after them); elsewhere it follows them as in the tiled path, which then
// gives the same bits. The addend and the activation follow as in the tiled
// path. Every element's sums are the same wherever its panel or strip starts.
// Against the tiled path: conv_pointwise_bench, ResNet-50's 56 x 56 1x1 64->256
// with the Add and Relu; the alternatives measured and dropped are listed in
// bench/notes/sgemm.md.
struct SgemmSmallKGroup {
    int32_t row0;
    int32_t rows;  // rows of C stored
    int32_t tile;  // the register tile's rows: 6, 4 or 2
};

// The row groups of M rows: groups of 6, then the last M % 6 rows (8 when M % 6
// is 2) in groups of 4 or one group of their number rounded up to even.
inline int32_t sgemmSmallKTailRows(int32_t m) {
    const int32_t rest = m % 6;
    return rest == 2 && m >= 8 ? 8 : rest;
}

inline int32_t sgemmSmallKGroups(int32_t m) {
    const int32_t tail = sgemmSmallKTailRows(m);
    return (m - tail) / 6 + (tail == 8 ? 2 : tail > 0 ? 1 : 0);
}

inline SgemmSmallKGroup sgemmSmallKGroupAt(int32_t m, int32_t g) {
    const int32_t tail = sgemmSmallKTailRows(m);
    const int32_t full = (m - tail) / 6;
    if (g < full) return {6 * g, 6, 6};
    const int32_t row0 = 6 * full + 4 * (g - full);
    if (tail == 8) return {row0, 4, 4};
    return {row0, tail, (tail + 1) / 2 * 2};
}

// Whether a packed panel of `cols` columns goes through Ops's half tile
// (multiplySmallKHalf: the first kSmallKHalfCols columns alone, the same sums;
// Ops::kSmallKHalfCols 0 where there is none).
template <typename Ops>
constexpr bool sgemmSmallKHalfPanel(int32_t cols) {
    return Ops::kSmallKHalfCols > 0 && cols <= Ops::kSmallKHalfCols;
}

// Whether a family's Ops packs the small-K panels through SgemmArgs::bPrologue
// (Ops::packSmallKBNormalized(dst, b, cols, depth, ldb, scale, shift, lo, hi),
// packSmallKB's layout).
template <typename Ops, typename = void>
struct SgemmPacksNormalizedSmallKB : std::false_type {};
template <typename Ops>
struct SgemmPacksNormalizedSmallKB<Ops, std::void_t<decltype(&Ops::packSmallKBNormalized)>>
    : std::true_type {};

// Where the small-K tiles read B: row k at B + k x ldb, or with RowsB at
// bRows[k] (SgemmArgs::bRows; tileSmallKRowsB, whose Ops also provide
// packSmallKB's, multiplySmallKInPlace's and multiplySmallKInPlaceAhead's
// counterparts on row pointers: packSmallKBRows(dst, rows, col0, cols, depth),
// multiplySmallKRows<R>(a, rows, col, kc, bias, rows, t) and
// multiplySmallKRowsAhead<R>(a, rows, col, kc, bias, aheadCol, t)). The same
// values reach the same multiply-adds either way.
template <typename Ops, bool RowsB>
struct SgemmSmallKB {
    const SgemmArgs& s;
    // Whole panel from column j0 read in place.
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE void multiply(const float* const* a, int32_t j0, const float* bias,
                                     int32_t rows, Tile& t) const {
        if constexpr (RowsB) {
            Ops::template multiplySmallKRows<R>(a, s.bRows, j0, s.K, bias, rows, t);
        } else {
            Ops::template multiplySmallKInPlace<R>(a, s.B + j0, s.ldb, s.K, bias, rows, t);
        }
    }
    // The same requesting, with each k, the line of B's row at column aheadCol.
    template <int32_t R, typename Tile>
    NODRA_SGEMM_INLINE void multiplyAhead(const float* const* a, int32_t j0, const float* bias,
                                          int32_t aheadCol, Tile& t) const {
        if constexpr (RowsB) {
            Ops::template multiplySmallKRowsAhead<R>(a, s.bRows, j0, s.K, bias, aheadCol, t);
        } else {
            Ops::template multiplySmallKInPlaceAhead<R>(a, s.B + j0, s.ldb, s.K, bias,
                                                        s.B + aheadCol, t);
        }
    }
    // Columns [j0, j0 + cols) packed into panels, through SgemmArgs::bPrologue where
    // the product has one.
    void pack(float* dst, int32_t j0, int32_t cols) const {
        if constexpr (RowsB) {
            Ops::packSmallKBRows(dst, s.bRows, j0, cols, s.K);
        } else {
            if constexpr (SgemmPacksNormalizedSmallKB<Ops>::value) {
                if (s.bPrologue != nullptr) {
                    const SgemmBPrologue& n = *s.bPrologue;
                    Ops::packSmallKBNormalized(dst, s.B + j0, cols, s.K, s.ldb, n.scale, n.shift,
                                               n.lo, n.hi);
                    return;
                }
            }
            Ops::packSmallKB(dst, s.B + j0, cols, s.K, s.ldb);
        }
    }
};

// AheadB set (in-place products only, see sgemmSmallKTiles): the last row
// group's whole tiles request, with each k, the line at k of the next strip's
// panel at the same place, so that the next strip's first group finds B's rows
// (K lines a row stride apart, more streams than the hardware prefetchers
// follow) on their way. The requests do not change the sums.
template <typename Ops, bool AheadB, bool RowsB = false>
void sgemmSmallKTilesWith(const SgemmArgs& s, int32_t first, int32_t end) {
    const SgemmSmallKB<Ops, RowsB> source{s};
    constexpr int32_t W = Ops::kRegCols;
    constexpr int32_t kAhead = Ops::kSmallKAhead;
    if (first >= end || s.M <= 0) return;
    const SgemmMerge<Ops> merge = sgemmMergeParams<Ops>(s, true);
    SgemmFinish<Ops> finish = sgemmFinishParams<Ops>(s, true);
    // The row bias starts the sums instead of following them where
    // Ops::kSmallKBiasStartsSums; else it follows them, as on the tiled path.
    const float* const bias = Ops::kSmallKBiasStartsSums ? finish.rowBias : nullptr;
    if (Ops::kSmallKBiasStartsSums) finish.rowBias = nullptr;
    const int32_t groups = sgemmSmallKGroups(s.M);
    const int32_t fit = s.K > 0 ? Ops::kSmallKStripFloats / (W * s.K) : Ops::kSmallKMaxStrip;
    const int32_t stripPanels = fit < 1 ? 1 : sgemmMin(fit, Ops::kSmallKMaxStrip);
    const int32_t panelFloats = W * s.K;
    // Few rows (Ops::kSmallKInPlaceMostRows) read B's whole panels in place: with
    // few row groups to share it, packing the strip costs more than the groups'
    // reads of rows a row stride apart.
    // A B with a prologue is always packed (the prologue applies as it packs).
    const bool inPlace = s.M <= Ops::kSmallKInPlaceMostRows && s.bPrologue == nullptr;
    // Read in place, a strip is as many panels as Ops::kSmallKInPlaceStripFloats of B
    // hold (the later groups then read them from L1), and at least kAhead, which
    // the requests of the next group's first tiles assume.
    int32_t strip = stripPanels;
    if (inPlace && s.K > 0) {
        const int32_t fitL1 = Ops::kSmallKInPlaceStripFloats / (W * s.K);
        strip = sgemmMin(stripPanels, fitL1 < kAhead ? kAhead : fitL1);
    }
    float* pb;
    float* pa;
    float* acc;
    Ops::tileScratch(pa, pb, acc);
    pb = pa;  // the strip's packed B at the start of the scratch
    const bool addend = finish.active && finish.addend != nullptr;
    // The lines of C (and of the addend) that the tile of group gr at panel p
    // stores: a row stride apart, which no hardware prefetcher predicts; requested
    // kAhead tiles ahead. Prefetching never faults.
    const auto request = [&](const SgemmSmallKGroup& gr, int32_t p) {
        const int32_t j0 = W * p;
        const int32_t last = sgemmMin(W, s.N - j0) - 1;
        const float* c = s.C + sgemmOffset(gr.row0, s.ldc) + j0;
        for (int32_t r = 0; r < gr.rows; ++r, c += s.ldc) {
            if constexpr (Ops::kSmallKCForWrite) {
                Ops::prefetchForWrite(c);
                Ops::prefetchForWrite(c + last);
            } else {
                Ops::prefetch(c);
                Ops::prefetch(c + last);
            }
        }
        if (addend) {
            const float* a = finish.addend + gr.row0 * finish.ldAddend + j0;
            for (int32_t r = 0; r < gr.rows; ++r, a += finish.ldAddend) {
                Ops::prefetch(a);
                Ops::prefetch(a + last);
            }
        }
    };
    sgemmWithFinisher<Ops, true>(merge, finish, [&](auto finisher) {
        using Finisher = decltype(finisher);
        // Group gr over the strip's panels [p0, p0 + width); the requests past its
        // last panel go to the next group's first ones (none when next is null).
        const auto run = [&](auto rowsTag, const SgemmSmallKGroup& gr, const SgemmSmallKGroup* next,
                             int32_t p0, int32_t width) {
            constexpr int32_t R = decltype(rowsTag)::value;
            const float* aRows[Ops::kRegRows];
            for (int32_t r = 0; r < Ops::kRegRows; ++r) {
                aRows[r] = s.A + sgemmOffset(gr.row0 + sgemmMin(r, gr.rows - 1), s.lda);
            }
            const float* rowBias = bias != nullptr ? bias + gr.row0 : nullptr;
            float* c = s.C + sgemmOffset(gr.row0, s.ldc);
            for (int32_t p = p0; p < p0 + width; ++p) {
                if (p + kAhead < p0 + width) {
                    request(gr, p + kAhead);
                } else if (next != nullptr) {
                    request(*next, p + kAhead - width);
                }
                const int32_t j0 = W * p;
                const float* packed = pb + (p - p0) * panelFloats;
                const bool wholePanel = W * (p + 1) <= s.N;
                // A tile of R whole rows on a whole panel has its own copy of the
                // multiply and merge: its sums go from the registers to C. Shared
                // with the partial tiles' merge, which indexes the tile by row, the
                // tile would be written to the stack after every k loop.
                if (gr.rows == R && wholePanel) {
                    SgemmRegTile<Ops> t;
                    if constexpr (AheadB) {
                        if (next == nullptr && p + width < end) {
                            source.template multiplyAhead<R>(aRows, j0, rowBias, j0 + W * width, t);
                            sgemmMergeRegTile<Ops, Finisher, R>(merge, finish, c + j0, s.ldc, t, R,
                                                                W, gr.row0, j0);
                            continue;
                        }
                    }
                    if (inPlace) {
                        source.template multiply<R>(aRows, j0, rowBias, R, t);
                    } else {
                        Ops::template multiplySmallK<R>(aRows, packed, s.K, rowBias, R, t);
                    }
                    sgemmMergeRegTile<Ops, Finisher, R>(merge, finish, c + j0, s.ldc, t, R, W,
                                                        gr.row0, j0);
                    continue;
                }
                SgemmRegTile<Ops> t;
                if (inPlace && wholePanel) {
                    source.template multiply<R>(aRows, j0, rowBias, gr.rows, t);
                } else if (sgemmSmallKHalfPanel<Ops>(s.N - j0)) {
                    if constexpr (Ops::kSmallKHalfCols > 0) {
                        Ops::template multiplySmallKHalf<R>(aRows, inPlace ? pb : packed, s.K,
                                                            rowBias, gr.rows, t);
                    }
                } else {
                    Ops::template multiplySmallK<R>(aRows, inPlace ? pb : packed, s.K, rowBias,
                                                    gr.rows, t);
                }
                sgemmMergeRegTile<Ops, Finisher, R>(merge, finish, c + j0, s.ldc, t, gr.rows,
                                                    sgemmMin(W, s.N - j0), gr.row0, j0);
            }
        };
        for (int32_t p0 = first; p0 < end; p0 += strip) {
            const int32_t width = sgemmMin(strip, end - p0);
            if (!inPlace) {
                source.pack(pb, W * p0, sgemmMin(W * width, s.N - W * p0));
            } else if (W * (p0 + width) > s.N) {
                // Whole panels read B in place; a last partial one is packed (zeros
                // past N).
                const int32_t last = p0 + width - 1;
                source.pack(pb, W * last, s.N - W * last);
            }
            SgemmSmallKGroup gr = sgemmSmallKGroupAt(s.M, 0);
            for (int32_t i = 0; i < kAhead && i < width; ++i) request(gr, p0 + i);
            for (int32_t g = 0; g < groups; ++g) {
                const SgemmSmallKGroup next =
                    g + 1 < groups ? sgemmSmallKGroupAt(s.M, g + 1) : SgemmSmallKGroup{};
                const SgemmSmallKGroup* ahead = g + 1 < groups ? &next : nullptr;
                if (gr.tile == 6) {
                    run(std::integral_constant<int32_t, 6>{}, gr, ahead, p0, width);
                } else if (gr.tile == 4) {
                    run(std::integral_constant<int32_t, 4>{}, gr, ahead, p0, width);
                } else {
                    run(std::integral_constant<int32_t, 2>{}, gr, ahead, p0, width);
                }
                gr = next;
            }
        }
    });
}

// The in-place products of at least Ops::kSmallKAheadLeastK k take the variant
// with the requests of the next strip's B; the others keep their own instance
// (at K = 16 the requests cost more than the misses they hide, and sharing the
// code changes the short products' tiles).
template <typename Ops>
void sgemmSmallKTiles(const SgemmArgs& s, int32_t first, int32_t end) {
    if (s.M <= Ops::kSmallKInPlaceMostRows && s.bPrologue == nullptr &&
        s.K >= Ops::kSmallKAheadLeastK && s.K <= Ops::kSmallKAheadMostK) {
        sgemmSmallKTilesWith<Ops, true>(s, first, end);
    } else {
        sgemmSmallKTilesWith<Ops, false>(s, first, end);
    }
}

// tileSmallKRowsB: sgemmSmallKTiles on B read through SgemmArgs::bRows, the same
// choice of walk.
template <typename Ops>
void sgemmSmallKTilesRowsB(const SgemmArgs& s, int32_t first, int32_t end) {
    if (s.M <= Ops::kSmallKInPlaceMostRows && s.K >= Ops::kSmallKAheadLeastK &&
        s.K <= Ops::kSmallKAheadMostK) {
        sgemmSmallKTilesWith<Ops, true, true>(s, first, end);
    } else {
        sgemmSmallKTilesWith<Ops, false, true>(s, first, end);
    }
}

}  // namespace
}  // namespace nodra::blas
