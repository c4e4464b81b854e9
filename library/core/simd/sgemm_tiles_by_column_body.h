// The by-column walk (AVX2): groups of tile rows, each walked tile column by tile
// column; per column and K block the B block is packed once for the group's tiles,
// each tile packs its A rows (or reads them in place, or finds them pre-packed)
// and its register tiles merge the block into C themselves. A pre-packed B in cache
// (SgemmArgs::packedBInCache) is read as a block packed here.
#pragma once

#include "core/simd/sgemm_register_tile_body.h"
#include "core/simd/sgemm_tiles_body.h"

namespace nodra::blas {
namespace {

// One group of tile rows [r0, r1) of the run [first, end) tile column by tile
// column: the B block of a column and K block is packed once for all the group's
// tiles in that column, each tile packs its A rows (or reads them in place, or
// finds them pre-packed) and merges the block, and the group's tiles of C stay in
// cache across the blocks. PackedA: s.A holds op(A) pre-packed
// (Ops::packedAGroups), A plain. RowsB: B plain, read through s.bRows.
template <typename Ops, bool TransA, bool TransB, bool PackedB, bool PackedA = false,
          bool RowsB = false>
void sgemmColumnMajorGroup(const SgemmArgs& s, int32_t first, int32_t end, int32_t r0, int32_t r1,
                           float* pa, float* pb) {
    constexpr int32_t kRows = Ops::kTileRows;
    constexpr int32_t kCols = Ops::kTileCols;
    constexpr int32_t kBlock = Ops::kBlockK;
    const int32_t tileCols = (s.N + kCols - 1) / kCols;
    for (int32_t col = 0; col < tileCols; ++col) {
        int32_t ra = 0;
        int32_t rb = 0;
        if (!sgemmGroupRowsInColumn(first, end, r0, r1, col, tileCols, ra, rb)) continue;
        const int32_t j0 = kCols * col;
        const int32_t cols = sgemmMin(kCols, s.N - j0);
        int32_t kb = 0;
        do {
            const int32_t kc = sgemmMin(kBlock, s.K - kb);
            const float* block = sgemmBBlock<Ops, TransB, PackedB, RowsB>(s, pb, j0, cols, kb, kc);
            const bool lastBlock = s.K - kb <= kBlock;
            for (int32_t r = ra; r < rb; ++r) {
                const int32_t m0 = kRows * r;
                const int32_t rows = sgemmMin(kRows, s.M - m0);
                if constexpr (PackedA) {
                    const float* groups = Ops::packedAGroups(s, m0, kb);
                    Ops::template multiplyMergePackedA<PackedB>(s, groups, block, m0, j0, rows,
                                                                cols, kc, kb == 0, lastBlock);
                } else if constexpr (!TransA && Ops::kReadsPlainA) {
                    const float* a = s.A + sgemmOffset(m0, s.lda) + kb;
                    if (PackedB && s.packedBInCache) {
                        Ops::template multiplyMergePlainA<false>(s, a, block, m0, j0, rows, cols,
                                                                 kc, kb == 0, lastBlock);
                    } else {
                        Ops::template multiplyMergePlainA<PackedB>(s, a, block, m0, j0, rows, cols,
                                                                   kc, kb == 0, lastBlock);
                    }
                } else {
                    sgemmPackA<Ops, TransA>(pa, s, m0, rows, kb, kc);
                    Ops::template multiplyMerge<PackedB>(s, pa, block, m0, j0, rows, cols, kc,
                                                         kb == 0, lastBlock);
                }
            }
            if (lastBlock) break;  // kb + kBlock could overflow
            kb += kBlock;
        } while (true);
    }
}

template <>
struct SgemmTileWalker<SgemmTileWalk::ByColumn> {
    template <typename Ops, bool TransA, bool TransB, bool PackedB, bool PackedA, bool RowsB>
    static void run(const SgemmArgs& s, int32_t first, int32_t end) {
        // With one K block every element of C is stored once and never read again,
        // so its tiles need not stay in cache between the tile rows: all the run's
        // tile rows share each packed B block (B packed once per tile column instead
        // of once per kRowsPerPack rows; sgemm_bench 256 x 256 x 256, see
        // bench/notes/sgemm.md).
        sgemmTileRowGroups<Ops>(
            s, first, end, s.K <= Ops::kBlockK, [&](int32_t r0, int32_t r1, float* pa, float* pb) {
                sgemmColumnMajorGroup<Ops, TransA, TransB, PackedB, PackedA, RowsB>(s, first, end,
                                                                                    r0, r1, pa, pb);
            });
    }
};

}  // namespace
}  // namespace nodra::blas
