// The thin NT form: 2 to 4 rows of C against a transposed B, the rows of A packed
// once per K block and the column blocks of B against them.
#pragma once

#include "core/simd/sgemm_body.h"

namespace nodra::blas {
namespace {

// 2 <= M <= 4, B transposed: the blocks of 16 columns [firstBlock, endBlock), K
// in blocks of Ops::kBlockK. Per block the (at most four) rows of A are packed
// once into 4-row records, then each column block's B panels, and Ops::multiplyThin
// fills four rows of the accumulator tile, merged into C block by block (one
// block of depth 0 when K = 0).
template <typename Ops>
void sgemmThinNT(const SgemmArgs& s, int32_t firstBlock, int32_t endBlock) {
    if (firstBlock >= endBlock || s.M <= 0) return;
    float* pa;
    float* pb;
    float* acc;
    Ops::thinScratch(pa, pb, acc);
    const int32_t rows = sgemmMin(4, s.M);
    int32_t kb = 0;
    do {
        const int32_t kc = sgemmMin(Ops::kBlockK, s.K - kb);
        Ops::packThinA(pa, s.A + kb, rows, kc, s.lda);
        for (int32_t blk = firstBlock; blk < endBlock; ++blk) {
            const int32_t j0 = Ops::kThinBlockCols * blk;
            const int32_t cols = sgemmMin(Ops::kThinBlockCols, s.N - j0);
            Ops::packBTransposed(pb, s.B + sgemmOffset(j0, s.ldb) + kb, cols, kc, s.ldb);
            Ops::multiplyThin(pa, pb, acc, cols, kc);
            sgemmMergeTile<Ops>(s, acc, 0, j0, rows, cols, kb == 0, s.K - kb <= Ops::kBlockK);
        }
        kb += Ops::kBlockK;
    } while (kb < s.K);
}

}  // namespace
}  // namespace nodra::blas
