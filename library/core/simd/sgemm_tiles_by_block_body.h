// The by-block walk (AVX-512): groups of tile rows with the K blocks outermost;
// per block the group's rows of A are packed once for all its tile columns (or
// read in place), each tile column packs its B block (or finds it pre-packed) and
// multiplies the group's tiles of that column, merging into C.
#pragma once

#include "core/simd/sgemm_register_tile_body.h"
#include "core/simd/sgemm_tiles_body.h"

namespace nodra::blas {
namespace {

// The groups of a pre-packed A's first tile requested before its first B block is
// packed (sgemmBlockMajorGroup): one; a second one's burst delays the pack more
// than it saves (nodra_run --profile, MobileNet-v2's 14 x 14 1x1 projections).
constexpr int32_t kSgemmFirstGroupsAhead = 1;

// One group of tile rows [r0, r1) of the run [first, end) in block-major order:
// the K blocks outermost; per block the group's rows of op(A)
// are packed once for all its tile columns (unless they are read in place), then
// each tile column packs its B block (or finds it pre-packed) and multiplies the
// group's tiles of that column. Each tile still receives its blocks in order.
// PackedA: s.A holds op(A) pre-packed (Ops::packedAGroups), A plain. RowsB: B
// plain, read through s.bRows.
template <typename Ops, bool TransA, bool TransB, bool PackedB, bool PackedA = false,
          bool RowsB = false>
void sgemmBlockMajorGroup(const SgemmArgs& s, int32_t first, int32_t end, int32_t r0, int32_t r1,
                          float* pa, float* pb) {
    constexpr int32_t kRows = Ops::kTileRows;
    constexpr int32_t kCols = Ops::kTileCols;
    constexpr int32_t kBlock = Ops::kBlockK;
    constexpr int32_t kTileGroupFloats = kRows / Ops::kRegRows * Ops::kGroupFloats;
    const int32_t tileCols = (s.N + kCols - 1) / kCols;
    const int32_t groupM0 = kRows * r0;
    const int32_t groupRows = sgemmMin(s.M - groupM0, kRows * (r1 - r0));
    const bool inPlace = !PackedA && !TransA && Ops::readsPlainAInPlace(s, tileCols);
    bool requested = false;  // the first tile's groups (PackedA)
    int32_t kb = 0;
    do {
        const int32_t kc = sgemmMin(kBlock, s.K - kb);
        const bool lastBlock = s.K - kb <= kBlock;
        // The group's packed rows of this block.
        const float* groups = pa;
        if constexpr (PackedA) {
            groups = Ops::packedAGroups(s, groupM0, kb);
        } else if (!inPlace) {
            sgemmPackA<Ops, TransA>(pa, s, groupM0, groupRows, kb, kc);
        }
        for (int32_t col = 0; col < tileCols; ++col) {
            int32_t ra = 0;
            int32_t rb = 0;
            if (!sgemmGroupRowsInColumn(first, end, r0, r1, col, tileCols, ra, rb)) continue;
            const int32_t j0 = kCols * col;
            const int32_t cols = sgemmMin(kCols, s.N - j0);
            if constexpr (PackedA && !PackedB) {
                // The first tile's first groups of a pre-packed A (weights from L3 or
                // memory) requested before the B block is packed, which hides their
                // way in; each group's first tile requests the next group's records
                // after that (sgemmMultiplyMergeTileWith).
                if (kb == 0 && !requested) {
                    requested = true;
                    const float* tileA = groups + (ra - r0) * kTileGroupFloats;
                    const int32_t tileRows = sgemmMin(kRows, s.M - kRows * ra);
                    const int32_t count = sgemmMin(kSgemmFirstGroupsAhead,
                                                   (tileRows + Ops::kRegRows - 1) / Ops::kRegRows);
                    for (int32_t g = 0; g < count; ++g) {
                        const float* records = tileA + g * Ops::kGroupFloats;
                        for (int32_t f = 0; f < Ops::kRegRows * kc; f += 16)
                            Ops::prefetch(records + f);
                    }
                }
            }
            const float* block = sgemmBBlock<Ops, TransB, PackedB, RowsB>(s, pb, j0, cols, kb, kc);
            for (int32_t r = ra; r < rb; ++r) {
                const int32_t m0 = kRows * r;
                const int32_t rows = sgemmMin(kRows, s.M - m0);
                if (inPlace) {
                    Ops::template multiplyMergeInPlace<PackedB>(
                        s, s.A + sgemmOffset(m0, s.lda) + kb, block, m0, j0, rows, cols, kc,
                        kb == 0, lastBlock);
                } else if constexpr (PackedA) {
                    Ops::template multiplyMergePackedA<PackedB>(
                        s, groups + (r - r0) * kTileGroupFloats, block, m0, j0, rows, cols, kc,
                        kb == 0, lastBlock);
                } else {
                    Ops::template multiplyMerge<PackedB>(s, groups + (r - r0) * kTileGroupFloats,
                                                         block, m0, j0, rows, cols, kc, kb == 0,
                                                         lastBlock);
                }
            }
        }
        if (lastBlock) break;  // kb + kBlock could overflow
        kb += kBlock;
    } while (true);
}

template <>
struct SgemmTileWalker<SgemmTileWalk::ByBlock> {
    template <typename Ops, bool TransA, bool TransB, bool PackedB, bool PackedA, bool RowsB>
    static void run(const SgemmArgs& s, int32_t first, int32_t end) {
        sgemmTileRowGroups<Ops>(
            s, first, end, false, [&](int32_t r0, int32_t r1, float* pa, float* pb) {
                sgemmBlockMajorGroup<Ops, TransA, TransB, PackedB, PackedA, RowsB>(s, first, end,
                                                                                   r0, r1, pa, pb);
            });
    }
};

}  // namespace
}  // namespace nodra::blas
