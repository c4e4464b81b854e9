// The buffered walk (SSE2): block by block over all the tiles [first, end), the A
// rows of a tile row packed once per block, each tile's B block packed, multiplied
// into the accumulator tile (Ops::multiplyTile) and merged into C (sgemmMergeTile),
// every block merged. K = 0 still walks one block of depth 0, so that the tiles
// receive alpha * 0.
#pragma once

#include "core/simd/sgemm_tiles_body.h"

namespace nodra::blas {
namespace {

template <>
struct SgemmTileWalker<SgemmTileWalk::Buffered> {
    template <typename Ops, bool TransA, bool TransB, bool PackedB, bool PackedA, bool RowsB>
    static void run(const SgemmArgs& s, int32_t first, int32_t end) {
        constexpr int32_t kRows = Ops::kTileRows;
        constexpr int32_t kCols = Ops::kTileCols;
        constexpr int32_t kBlock = Ops::kBlockK;
        const int32_t tileCols = (s.N + kCols - 1) / kCols;
        float* pa;
        float* pb;
        float* acc;
        Ops::tileScratch(pa, pb, acc);
        int32_t kb = 0;
        do {
            const int32_t kc = sgemmMin(kBlock, s.K - kb);
            int32_t t = first;
            while (t < end) {
                const int32_t tileRow = t / tileCols;
                const int32_t m0 = kRows * tileRow;
                const int32_t rows = sgemmMin(kRows, s.M - m0);
                sgemmPackA<Ops, TransA>(pa, s, m0, rows, kb, kc);
                const int32_t rowEnd = sgemmMin(end, (tileRow + 1) * tileCols);
                for (; t < rowEnd; ++t) {
                    const int32_t j0 = kCols * (t - tileRow * tileCols);
                    const int32_t cols = sgemmMin(kCols, s.N - j0);
                    sgemmPackB<Ops, TransB>(pb, s, j0, cols, kb, kc);
                    Ops::multiplyTile(pa, pb, acc, rows, cols, kc, true);
                    sgemmMergeTile<Ops>(s, acc, m0, j0, rows, cols, kb == 0, s.K - kb <= kBlock);
                }
            }
            kb += kBlock;
        } while (kb < s.K);
    }
};

}  // namespace
}  // namespace nodra::blas
