// The register tiles of the merging tiled walks (by column and by block) and of the
// small-K tiles: a tile of kRegRows rows x two vectors multiplied over one K block
// and merged straight into C, and the pre-packed A and B layouts those walks read.
#pragma once

#include "core/simd/sgemm_body.h"

namespace nodra::blas {
namespace {

// The tiles that, on a pre-packed B streaming from memory, request their share of
// the next panel spread over their k loop (Ops::kStreamedBSpread):
//   None                     no tile;
//   InPlaceA                 every tile reading A in place;
//   PackedAAndShortInPlaceA  every tile on a packed A, and the tiles reading A in
//                            place that hold fewer groups than a whole tile of rows;
//   Every                    every tile, on a packed A and reading A in place.
enum class SgemmStreamedBSpread { None, InPlaceA, PackedAAndShortInPlaceA, Every };

// Whether Ops's tiles with A read in place (PlainA) or packed may request their
// shares of a streamed pre-packed B's next panel (Ops::kStreamedBSpread).
template <typename Ops, bool PlainA, bool StreamedB>
constexpr bool sgemmMaySpreadStreamedB() {
    constexpr SgemmStreamedBSpread kWhere = Ops::kStreamedBSpread;
    return StreamedB && kWhere != SgemmStreamedBSpread::None &&
           (PlainA || kWhere == SgemmStreamedBSpread::PackedAAndShortInPlaceA ||
            kWhere == SgemmStreamedBSpread::Every);
}

// The register tiles of the merging families: kRegRows rows x kRegCols = two
// vectors of columns, row r in c[2r] (columns 0 .. kLanes - 1) and c[2r + 1]. Ops
// provides kRegRows, kRegCols, the packed layouts (an A group of kRegRows rows in
// kGroupFloats, a B panel of kRegCols columns in kPanelFloats, records of one k),
// kSmallBlockFloats (the largest packed B block walked group by group),
// prefetch(p), prefetchForWrite(p) (a line of C the stores take next), and
// multiplyRegTile<Step, Ahead>(a, b, kc, ahead, rows, cols, t):
// the tile over kc k from zero, row r of its A at a[r] + Step * k, record k of the
// panel at b + kRegCols * k, at least its first `rows` rows and `cols` columns (the
// group's and the panel's; the others may be left undefined); Ahead: record k of
// the panel at `ahead` requested with it. And the choices:
//   kRequestsNextInPlaceARows  rows of A read in place request the next group's
//                              rows during the k loop: Ops has
//                              multiplyRegTileAheadRows<Step>(a, b, kc, ahead,
//                              aheadStride, rows, cols, t), the lines of kRegRows
//                              rows of A at k, row r at ahead + r x aheadStride;
//   kStreamedBSpread           which tiles on a pre-packed B streaming from memory
//                              request their share of the next panel spread over
//                              their k loop (SgemmStreamedBSpread): Ops has
//                              multiplyRegTileAheadSpread<Step>(a, b, kc, ahead,
//                              lines, rows, cols, t), the tile requesting `lines`
//                              records from `ahead` on, multiplying `rows` rows;
//   kShortensLastSpreadGroups  such a tile of rows no multiple of kRegRows goes
//                              as groups of balanced heights (ceil(rows / groups)
//                              and one less), each multiplied its own height,
//                              rather than with one short group;
//   kRequestsNextTileLines     each register tile requests the next tile's lines
//                              of C and the addend during its k loop: Ops has
//                              multiplyRegTileLines<Step, Ahead>(a, b, kc, ahead,
//                              lines, lineCount, rows, cols, t);
//   kPlainMergesOnPackedA      the blocks without an epilogue on a packed A and a
//                              B packed per block store or add their sums
//                              straight (SgemmPlainMerged).
template <typename Ops>
struct SgemmRegTile {
    typename Ops::Vec c[2 * Ops::kRegRows];
};

// Merges rows x cols (at most kRegRows x kRegCols) of a register tile into C at
// c, element (i0, j0) of C, through the epilogue when f has one; Finisher as
// sgemmWithFinisher chose it. With kRows (the small-K tiles' rows multiplied), a
// tile of kRows whole rows goes through Finisher::wholeRows. Not on the tiled path,
// whose register tile's body the compiler then no longer inlines in its loops
// (conv_pointwise_bench, MobileNet-v2's 14 x 14 1x1 64->384 with Clip; see
// bench/notes/sgemm.md).
template <typename Ops, typename Finisher, int32_t kRows = 0>
NODRA_SGEMM_INLINE void sgemmMergeRegTile(const SgemmMerge<Ops>& p, const SgemmFinish<Ops>& f,
                                          float* c, ptrdiff_t ldc, const SgemmRegTile<Ops>& t,
                                          int32_t rows, int32_t cols, int32_t i0, int32_t j0) {
    if constexpr (Finisher::kPlain) {
        constexpr int32_t L = Ops::kLanes;
        if (cols == Ops::kRegCols) {
            const bool add = p.mode == SgemmMergeMode::Add;
            sgemmForRows<0, Ops::kRegRows>([&](auto row) {
                constexpr int32_t r = decltype(row)::value;
                if (r >= rows) return;
                float* const out = c + r * ldc;
                typename Ops::Vec v0 = t.c[2 * r];
                typename Ops::Vec v1 = t.c[2 * r + 1];
                if (add) {
                    v0 = Ops::add(v0, Ops::load(out));
                    v1 = Ops::add(v1, Ops::load(out + L));
                }
                Ops::store(out, v0);
                Ops::store(out + L, v1);
            });
            return;
        }
    }
    if constexpr (Finisher::kStatic) {
        if (kRows > 0 && rows == kRows && cols == Ops::kRegCols) {
            Finisher::template wholeRows<kRows>(f, c, ldc, t.c, i0, j0);
            return;
        }
        Finisher::rows(f, c, ldc, t.c, rows, cols, i0, j0);
        return;
    }
    for (int32_t r = 0; r < rows; ++r, c += ldc) {
        sgemmMergePair<Ops>(p, f, c, t.c[2 * r], t.c[2 * r + 1], cols, i0 + r, j0);
    }
}

// The most floats of C and of A of a quiet tile (sgemmMultiplyMergeTileWith): C
// of 32 KiB and A of 16 KiB, the 64 x 125 products of wake_word's 1x1 layers.
constexpr int64_t kSgemmQuietMostCFloats = int64_t{1} << 13;
constexpr int64_t kSgemmQuietMostAFloats = int64_t{1} << 12;

// sgemmMultiplyMergeTile with the merge and epilogue chosen (Finisher); AheadA:
// the rows of A read in place are requested ahead (see below).
template <typename Ops, bool PlainA, bool StreamedB, typename Finisher, bool AheadA>
void sgemmMultiplyMergeTileWith(const SgemmArgs& s, const float* pa, const float* pb, int32_t m0,
                                int32_t j0, int32_t rows, int32_t cols, int32_t kc,
                                const SgemmMerge<Ops>& merge, const SgemmFinish<Ops>& finish) {
    constexpr int32_t R = Ops::kRegRows;
    constexpr int32_t W = Ops::kRegCols;
    static_assert(W == 2 * Ops::kLanes, "register tiles are two vectors wide");
    SgemmRegTile<Ops> t;
    const int32_t panels = (cols + W - 1) / W;
    const int32_t groups = (rows + R - 1) / R;
    // A pre-packed B from memory (the flipped products of narrow convolution
    // planes, whose weights stream), walked panel by panel: every tile of a panel
    // requests its share of the next panel's lines, spread over its k loop
    // (multiplyRegTileAheadSpread), rather than the first group's tile requesting
    // them all and then waiting on the burst (ResNet-50's 7 x 7 x 512 3x3 layers).
    // Ops::kStreamedBSpread says on which tiles: with A read in place on every
    // tile, or with A packed on every tile and with A read in place only on tiles
    // of fewer groups than a whole tile of rows (whose group by group walk keeps
    // each group's rows in L1 across the panels), or on every tile whatever its A;
    // those walk panel by panel even where the family goes group by group
    // otherwise (ByBlock).
    constexpr SgemmStreamedBSpread kSpreadWhere = Ops::kStreamedBSpread;
    constexpr bool kSpreadB = sgemmMaySpreadStreamedB<Ops, PlainA, StreamedB>();
    const bool spreads = !PlainA || kSpreadWhere == SgemmStreamedBSpread::InPlaceA ||
                         kSpreadWhere == SgemmStreamedBSpread::Every || R * groups < Ops::kTileRows;
    const bool groupMajor = (Ops::kTileWalk == SgemmTileWalk::ByBlock && !(kSpreadB && spreads)) ||
                            kc * cols <= Ops::kSmallBlockFloats;
    const bool spreadB = kSpreadB && spreads && !groupMajor;
    // The groups of rows: R each, the last one short but multiplied R high; or on
    // spreadB's tiles, where rows is no multiple of R, as many groups of balanced
    // heights (Ops::kShortensLastSpreadGroups): q = ceil(rows / groups) rows each,
    // the last q x groups - rows of them q - 1, each multiplied its own height
    // (a group of 3 at 4): 49 rows go as 4 x 6 + 5 x 5, 8 rows as 4 + 4. Only with
    // the rows read in place: a packed A's groups hold R rows each.
    constexpr bool kShortGroups = kSpreadB && PlainA && Ops::kShortensLastSpreadGroups;
    int32_t height = R;
    int32_t shortGroups = 0;
    if constexpr (kShortGroups) {
        if (spreadB && groups > 1 && rows % R != 0) {
            height = (rows + groups - 1) / groups;
            shortGroups = height * groups - rows;
        }
    }
    const int32_t fullGroups = groups - shortGroups;
    const auto groupRow = [&](int32_t g) {
        if constexpr (!kShortGroups) return R * g;
        return g <= fullGroups ? height * g : height * fullGroups + (height - 1) * (g - fullGroups);
    };
    const auto rowsOfGroup = [&](int32_t g) {
        if (!kShortGroups || (shortGroups == 0 && height == R)) return sgemmMin(R, rows - R * g);
        return g < fullGroups ? height : height - 1;
    };
    const bool addend = Finisher::kMayAdd && finish.active && finish.addend != nullptr;
    // The next tile's lines requested over the k loop (Ops::kRequestsNextTileLines)
    // only on the usual last block of a convolution's product on packed groups of
    // A (Finisher::kStatic: a small merge beside the loop) and on the plain merges
    // of the blocks before it (Finisher::kPlain). Not with a pre-packed B streaming
    // from memory, whose products sum into a small buffer in L1, nor with the rows
    // of A read in place, whose row pointers leave no register for the lines, nor
    // beside the general merge, which takes the loop's registers.
    constexpr bool kSpread = Ops::kRequestsNextTileLines &&
                             (Finisher::kStatic || Finisher::kPlain) && !StreamedB && !PlainA;
    // The lines of C that the register tile of panel p and group g stores (and
    // reads when merging), then those of the addend's rows that its epilogue reads:
    // each row of them is a line or two a row stride from the last, which no
    // hardware prefetcher predicts, and a miss per row stalls the stores.
    // Prefetching never faults, even past the last row.
    // With a packed A walked group by group, the first panel's tile of each group
    // requests the next group's records too (their lines follow the tile's own):
    // the packed weights come from L3 or memory, and the group's short run of
    // records is read once per panel (conv_pointwise_bench mv2_7x7x160_to_960/cold).
    // A product narrower than a tile column with few rows and few k (the 1x1 layers of
    // small images: its A, B and C in the first two cache levels) makes no requests:
    // listing and issuing them costs more than they save (perf and nodra_run --profile
    // of wake_word's 25x5 64->64).
    const bool quiet = kSpread && cols < Ops::kTileCols &&
                       static_cast<int64_t>(rows) * cols <= kSgemmQuietMostCFloats &&
                       static_cast<int64_t>(rows) * kc <= kSgemmQuietMostAFloats;
    constexpr int32_t kAheadALines = kSpread ? R * Ops::kBlockK / 16 : 0;
    constexpr int32_t kMaxLines = 6 * R + kAheadALines;
    const auto tileLines = [&](int32_t p, int32_t g, const float** lines) {
        int32_t n = 0;
        const int32_t groupRows = rowsOfGroup(g);
        const auto add = [&](const float* row) {
            lines[n++] = row;
            lines[n++] = row + W / 2;
            // A third line when the row does not start one.
            if ((reinterpret_cast<uintptr_t>(row) & 63) != 0) lines[n++] = row + W - 1;
        };
        const float* c = s.C + sgemmOffset(m0 + groupRow(g), s.ldc) + j0 + W * p;
        for (int32_t r = 0; r < groupRows; ++r) add(c + r * static_cast<ptrdiff_t>(s.ldc));
        if (addend) {
            const float* a = finish.addend + (m0 + groupRow(g)) * finish.ldAddend + j0 + W * p;
            for (int32_t r = 0; r < groupRows; ++r) add(a + r * finish.ldAddend);
        }
        return n;
    };
    // AheadA: the register tile requests the block's lines of the next group that
    // reads other rows of A (read in place) during its k loop
    // (multiplyRegTileAheadRows): the next group g + 1, then group 0, and after
    // the last panel the next tile row's first. Prefetching never faults, even
    // past the last row.
    const auto nextRows = [&](int32_t p, int32_t g) -> const float* {
        if (g + 1 < groups) return pa + sgemmOffset(groupRow(g + 1), s.lda);
        return pa + sgemmOffset(p + 1 < panels ? 0 : rows, s.lda);
    };
    // The register tile of panel p and group g.
    const auto tile = [&](int32_t p, int32_t g) {
        const int32_t panelCols = sgemmMin(W, cols - W * p);
        const float* b = pb + p * Ops::kPanelFloats;
        const float* next = b + Ops::kPanelFloats;
        float* c = s.C + sgemmOffset(m0 + groupRow(g), s.ldc) + j0 + W * p;
        const float* lines[kMaxLines];
        int32_t lineCount = 0;
        if (quiet) {
            // No requests (see quiet).
        } else if constexpr (kSpread) {
            // The first tile's own lines now; every tile requests the next one's
            // during its k loop, one line per k, so that they are on their way
            // without a burst of requests filling the line buffers before a tile.
            if (p == 0 && g == 0) {
                const int32_t n = tileLines(p, g, lines);
                for (int32_t i = 0; i < n; ++i) Ops::prefetch(lines[i]);
            }
            int32_t pn = p;
            int32_t gn = g;
            if (groupMajor) {
                if (++pn == panels) {
                    pn = 0;
                    ++gn;
                }
            } else if (++gn == groups) {
                gn = 0;
                ++pn;
            }
            if (pn < panels && gn < groups) lineCount = tileLines(pn, gn, lines);
            if (groupMajor && p == 0) {
                // The next group's records; past the last group those of the
                // next tile's rows (packed A lays the groups out one after the
                // other), never faulting past the end.
                const float* nextA = pa + (g + 1) * Ops::kGroupFloats;
                for (int32_t f = 0; f < R * kc; f += 16) lines[lineCount++] = nextA + f;
            }
        } else {
            // The tile's own lines, on their way while the k loop runs.
            for (int32_t r = 0; r < R; ++r) {
                const float* row = c + r * static_cast<ptrdiff_t>(s.ldc);
                for (int32_t j = 0; j < W; j += 16) Ops::prefetchForWrite(row + j);
                Ops::prefetchForWrite(row + W - 1);
            }
            if (addend) {
                const float* add =
                    finish.addend + (m0 + groupRow(g)) * finish.ldAddend + j0 + W * p;
                for (int32_t r = 0; r < R; ++r) {
                    const float* row = add + r * finish.ldAddend;
                    for (int32_t j = 0; j < W; j += 16) Ops::prefetch(row + j);
                    Ops::prefetch(row + W - 1);
                }
            }
        }
        const int32_t groupRows = rowsOfGroup(g);
        const float* aRows[R];  // row r of the tile's A at k = 0
        if constexpr (PlainA) {
            const float* a = pa + sgemmOffset(groupRow(g), s.lda);
            for (int32_t r = 0; r < R; ++r)
                aRows[r] = a + sgemmOffset(sgemmMin(r, groupRows - 1), s.lda);
        } else {
            const float* a = pa + g * Ops::kGroupFloats;
            for (int32_t r = 0; r < R; ++r) aRows[r] = a + r;
        }
        constexpr int32_t kStep = PlainA ? 1 : R;
        if (quiet) {
            Ops::template multiplyRegTile<kStep, false>(aRows, b, kc, next, groupRows, panelCols,
                                                        t);
        } else if constexpr (kSpread) {
            if (StreamedB && g == 0) {
                Ops::template multiplyRegTileLines<kStep, true>(aRows, b, kc, next, lines,
                                                                lineCount, groupRows, panelCols, t);
            } else {
                Ops::template multiplyRegTileLines<kStep, false>(
                    aRows, b, kc, next, lines, lineCount, groupRows, panelCols, t);
            }
        } else if (spreadB) {
            if constexpr (kSpreadB) {
                // The group's share of the next panel's records (lines).
                const int32_t share = (kc + groups - 1) / groups;
                const int32_t from = sgemmMin(kc, share * g);
                Ops::template multiplyRegTileAheadSpread<kStep>(aRows, b, kc, next + W * from,
                                                                sgemmMin(share, kc - from),
                                                                groupRows, panelCols, t);
            }
        } else if (StreamedB && g == 0) {
            Ops::template multiplyRegTile<kStep, true>(aRows, b, kc, next, groupRows, panelCols, t);
        } else if constexpr (AheadA) {
            Ops::template multiplyRegTileAheadRows<kStep>(aRows, b, kc, nextRows(p, g), s.lda,
                                                          groupRows, panelCols, t);
        } else {
            Ops::template multiplyRegTile<kStep, false>(aRows, b, kc, next, groupRows, panelCols,
                                                        t);
        }
        sgemmMergeRegTile<Ops, Finisher>(merge, finish, c, s.ldc, t, groupRows, panelCols,
                                         m0 + groupRow(g), j0 + W * p);
    };
    if (groupMajor) {
        // A small block (few k: the 1x1 convolutions that expand a few channels) is
        // in L1 whole, A and B alike. The stores into C are then what limits, so
        // each group's rows of C are written as runs across the panels.
        for (int32_t g = 0; g < groups; ++g) {
            for (int32_t p = 0; p < panels; ++p) tile(p, g);
        }
    } else {
        for (int32_t p = 0; p < panels; ++p) {
            for (int32_t g = 0; g < groups; ++g) tile(p, g);
        }
    }
}

// One K block of a tile: each B panel (kept in L1) against every A group, the
// register tile merged into C, on the last block through the epilogue. PlainA
// false: pa is the packed A block; true: pa is op(A) at the block's first row and
// k, its rows read in place at s.lda apart (rows of the last group beyond the
// block repeat its last row; their sums are not stored). Both give every element
// the same chain of multiply-adds. StreamedB: pb is a pre-packed B coming from
// memory; the first group's pass over each panel requests the next panel
// (prefetching never faults, even past the last one). A B packed per block is in
// cache already.
// Dispatch: the epilogue's choices made once for the whole call (by default where A
// is read in place, the convolutions' products), so that every register tile of it
// goes the same straight way.
template <typename Ops, bool PlainA, bool StreamedB, bool Dispatch = PlainA && !StreamedB>
void sgemmMultiplyMergeTile(const SgemmArgs& s, const float* pa, const float* pb, int32_t m0,
                            int32_t j0, int32_t rows, int32_t cols, int32_t kc, bool firstBlock,
                            bool lastBlock) {
    const SgemmMerge<Ops> merge = sgemmMergeParams<Ops>(s, firstBlock);
    const SgemmFinish<Ops> finish = sgemmFinishParams<Ops>(s, lastBlock);
    // Rows of A read in place (Ops::kRequestsNextInPlaceARows) are requested a
    // group ahead (AheadA): a convolution's weights come from memory, and each
    // row's run in a K block (a few lines) is too short for the hardware
    // prefetchers to follow. Not for a small block walked group by group (in L1
    // whole, the tiles' k loops short), nor for rows a multiple of 4 KiB apart (a
    // group's rows at one k would share an L1 set with the next group's).
    // conv_pointwise_bench, MobileNet-v2's 7 x 7 1x1 160->960 (bench/notes/sgemm.md).
    const bool aheadA = Ops::kTileWalk != SgemmTileWalk::ByBlock &&
                        kc * cols > Ops::kSmallBlockFloats && s.lda % 1024 != 0;
    // The blocks that only store or add their sums merge them straight
    // (SgemmPlainMerged), where the general merge decides every vector anew: on a
    // pre-packed B whose requests are spread (the flipped products, which have no
    // epilogue), and where Ops::kPlainMergesOnPackedA on a packed A with B packed
    // per block (the blocks before a product's last one, and those of products
    // without an epilogue).
    constexpr bool kSpreadB = sgemmMaySpreadStreamedB<Ops, PlainA, StreamedB>();
    constexpr bool kStraight = kSpreadB || (!StreamedB && !PlainA && Ops::kPlainMergesOnPackedA);
    if constexpr (kStraight) {
        if (!finish.active && merge.alphaIsOne && merge.mode != SgemmMergeMode::Scale) {
            sgemmMultiplyMergeTileWith<Ops, PlainA, StreamedB, SgemmPlainMerged, false>(
                s, pa, pb, m0, j0, rows, cols, kc, merge, finish);
            return;
        }
    }
    sgemmWithFinisher<Ops, Dispatch>(merge, finish, [&](auto finisher) {
        using Finisher = decltype(finisher);
        if constexpr (PlainA && !StreamedB && Ops::kRequestsNextInPlaceARows) {
            if (aheadA) {
                sgemmMultiplyMergeTileWith<Ops, PlainA, StreamedB, Finisher, true>(
                    s, pa, pb, m0, j0, rows, cols, kc, merge, finish);
                return;
            }
        }
        sgemmMultiplyMergeTileWith<Ops, PlainA, StreamedB, Finisher, false>(
            s, pa, pb, m0, j0, rows, cols, kc, merge, finish);
    });
}

// Pre-packed B of the merging families, in the order the tiled path reads it:
// tile column by tile column (kTileCols columns), in each its K blocks one after
// the other, in each block the column's panels kPanelFloats apart (as
// Ops::packBTransposed lays out one block). The panel after the one being
// multiplied is then the next one read, across the ends of blocks and columns too,
// so requesting it ahead streams B. The offset of the block of tile column j0 and
// K block kb of an n x k pack:
template <typename Ops>
size_t sgemmPackedBOffset(int32_t n, int32_t k, int32_t j0, int32_t kb) {
    constexpr int32_t kCols = Ops::kTileCols;
    constexpr int32_t kPanel = Ops::kRegCols;
    constexpr size_t kTilePanels = kCols / kPanel;
    const size_t blocks = k > 0 ? static_cast<size_t>((k - 1) / Ops::kBlockK + 1) : 1;
    const size_t tile = static_cast<size_t>(j0 / kCols);
    const int32_t rest = n - kCols * static_cast<int32_t>(tile);
    const size_t panelsHere =
        sgemmMin(static_cast<int32_t>(kTilePanels), (rest + kPanel - 1) / kPanel);
    return (tile * kTilePanels * blocks + static_cast<size_t>(kb / Ops::kBlockK) * panelsHere +
            static_cast<size_t>((j0 % kCols) / kPanel)) *
           Ops::kPanelFloats;
}

// Pre-packed A of the merging families: K block by K block, in each
// the groups of kRegRows rows of the whole m x k matrix kGroupFloats apart (as
// Ops::packA lays out one block of all the rows; a last shorter block keeps the
// stride). The offset of the group of row m0 (a multiple of kRegRows) in K block kb:
template <typename Ops>
size_t sgemmPackedAOffset(int32_t m, int32_t k, int32_t m0, int32_t kb) {
    (void)k;
    const size_t groups = m > 0 ? static_cast<size_t>((m - 1) / Ops::kRegRows + 1) : 1;
    return (static_cast<size_t>(kb / Ops::kBlockK) * groups +
            static_cast<size_t>(m0 / Ops::kRegRows)) *
           Ops::kGroupFloats;
}

// Pre-packed A read as the groups sgemmPackedAOffset lays out, each tile's like a
// block packed for it: the merging families' Ops inherit it (struct Ops :
// SgemmPackedAGroups<Ops>).
template <typename Ops>
struct SgemmPackedAGroups {
    // The groups of row m0 (a multiple of kRegRows) of the product and K block kb
    // in s.A, a pre-packed A of packedM rows (M where 0) from row packedRow0 on.
    static const float* packedAGroups(const SgemmArgs& s, int32_t m0, int32_t kb) {
        return s.A +
               sgemmPackedAOffset<Ops>(s.packedM > 0 ? s.packedM : s.M, s.K, s.packedRow0 + m0, kb);
    }
    template <bool StreamedB>
    static void multiplyMergePackedA(const SgemmArgs& s, const float* pa, const float* pb,
                                     int32_t m0, int32_t j0, int32_t rows, int32_t cols, int32_t kc,
                                     bool firstBlock, bool lastBlock) {
        sgemmMultiplyMergeTile<Ops, false, StreamedB, true>(s, pa, pb, m0, j0, rows, cols, kc,
                                                            firstBlock, lastBlock);
    }
};

// The floats of an m x k pack of A.
// The pieces of `per` that cover `count` (at least one: an empty pack still has
// its first piece).
inline size_t sgemmPackPieces(int32_t count, int32_t per) {
    return count > 0 ? static_cast<size_t>((count - 1) / per + 1) : 1;
}

template <typename Ops>
size_t sgemmPackedAFloats(int32_t m, int32_t k) {
    return sgemmPackPieces(k, Ops::kBlockK) * sgemmPackPieces(m, Ops::kRegRows) * Ops::kGroupFloats;
}

// A plain (m rows of k, row stride lda) packed whole.
template <typename Ops>
void sgemmPackAAll(float* dst, const float* a, int32_t m, int32_t k, int32_t lda) {
    for (int32_t kb = 0; kb < k; kb += Ops::kBlockK) {
        Ops::packA(dst + sgemmPackedAOffset<Ops>(m, k, 0, kb), a + kb, m,
                   sgemmMin(Ops::kBlockK, k - kb), lda);
        if (k - kb <= Ops::kBlockK) break;  // kb + kBlockK could overflow
    }
}

// The floats of an n x k pack.
template <typename Ops>
size_t sgemmPackedBFloats(int32_t n, int32_t k) {
    return sgemmPackPieces(k, Ops::kBlockK) * sgemmPackPieces(n, Ops::kRegCols) * Ops::kPanelFloats;
}

// B stored transposed (n rows of k, row stride ldb) packed whole.
template <typename Ops>
void sgemmPackBTransposedAll(float* dst, const float* b, int32_t n, int32_t k, int32_t ldb) {
    constexpr int32_t kCols = Ops::kTileCols;
    for (int32_t j0 = 0; j0 < n; j0 += kCols) {
        const int32_t cols = sgemmMin(kCols, n - j0);
        for (int32_t kb = 0; kb < k; kb += Ops::kBlockK) {
            Ops::packBTransposed(dst + sgemmPackedBOffset<Ops>(n, k, j0, kb),
                                 b + sgemmOffset(j0, ldb) + kb, cols,
                                 sgemmMin(Ops::kBlockK, k - kb), ldb);
            if (k - kb <= Ops::kBlockK) break;  // kb + kBlockK could overflow
        }
        if (n - j0 <= kCols) break;  // j0 + kCols could overflow
    }
}

}  // namespace
}  // namespace nodra::blas
