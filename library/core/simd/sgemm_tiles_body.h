// The tiled path's frame, shared by its walks (its forms: Buffered, ByColumn and
// ByBlock, sgemm_tiles_<walk>_body.h): the packing of a tile's blocks, the groups
// of tile rows of the merging walks, and the entry sgemmTiles, which hands the
// tiles [first, end) to the walk the family's Ops names (Ops::kTileWalk).
#pragma once

#include <type_traits>

#include "core/simd/sgemm_body.h"

namespace nodra::blas {
namespace {

// Packed groups of Ops::kLanes rows (or columns) in k-major records: group g at
// g * Ops::kGroupFloats, element (kLanes g + r, k) at g * kGroupFloats + kLanes k + r.

// The rows of a row-major source transposed into the records, corners of kLanes
// rows x kLanes k at a time (Ops::packCorner): A plain, and B transposed, whose
// stored rows are columns of op(B).
template <typename Ops>
void sgemmPackRowsTransposing(float* dst, const float* src, int32_t rows, int32_t depth,
                              int32_t stride) {
    constexpr int32_t L = Ops::kLanes;
    for (int32_t g = 0; L * g < rows; ++g) {
        const int32_t groupRows = sgemmMin(L, rows - L * g);
        const float* s = src + sgemmOffset(L * g, stride);
        float* d = dst + g * Ops::kGroupFloats;
        for (int32_t k0 = 0; k0 < depth; k0 += L) {
            Ops::packCorner(d + L * k0, s + k0, stride, groupRows, sgemmMin(L, depth - k0));
        }
    }
}

// kLanes consecutive floats of each source row k copied into record k: A
// transposed (rows of op(A) are consecutive in stored row k) and B plain (columns
// of op(B) are). The records from depth up to the next multiple of
// Ops::kPackDepthMultiple are zeros.
template <typename Ops>
void sgemmPackRowsDirect(float* dst, const float* src, int32_t width, int32_t depth,
                         int32_t stride) {
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t kMultiple = Ops::kPackDepthMultiple;
    const int32_t paddedDepth = (depth + kMultiple - 1) / kMultiple * kMultiple;
    for (int32_t g = 0; L * g < width; ++g) {
        const int32_t lanes = sgemmMin(L, width - L * g);
        const float* s = src + L * g;
        float* d = dst + g * Ops::kGroupFloats;
        int32_t k = 0;
        if (lanes == L) {
            for (; k < depth; ++k)
                Ops::storeAligned(d + L * k, Ops::load(s + sgemmOffset(k, stride)));
        } else {
            const typename Ops::Tail tail = Ops::tail(lanes);
            for (; k < depth; ++k) {
                Ops::storeAligned(d + L * k, Ops::loadTail(s + sgemmOffset(k, stride), tail));
            }
        }
        for (; k < paddedDepth; ++k) Ops::storeAligned(d + L * k, Ops::zero());
    }
}

// The packing of the families whose packed A and transposed B are records of rows:
// Ops inherits it (struct Ops : SgemmRowPacking<Ops>) and adds its own packB.
template <typename Ops>
struct SgemmRowPacking {
    static void packA(float* dst, const float* a, int32_t rows, int32_t depth, int32_t lda) {
        sgemmPackRowsTransposing<Ops>(dst, a, rows, depth, lda);
    }
    static void packATransposed(float* dst, const float* a, int32_t rows, int32_t depth,
                                int32_t lda) {
        sgemmPackRowsDirect<Ops>(dst, a, rows, depth, lda);
    }
    static void packBTransposed(float* dst, const float* b, int32_t cols, int32_t depth,
                                int32_t ldb) {
        sgemmPackRowsTransposing<Ops>(dst, b, cols, depth, ldb);
    }
};

// Whether a family's Ops packs a transposed A through SgemmArgs::aPrologue
// (Ops::packATransposedNormalized(dst, a, rows, depth, lda, scale, shift, lo, hi),
// packATransposed's layout).
template <typename Ops, typename = void>
struct SgemmPacksNormalizedA : std::false_type {};
template <typename Ops>
struct SgemmPacksNormalizedA<Ops, std::void_t<decltype(&Ops::packATransposedNormalized)>>
    : std::true_type {};

// The block of op(A) of `rows` rows from m0 and `depth` k from kb, packed.
template <typename Ops, bool TransA>
inline void sgemmPackA(float* pa, const SgemmArgs& s, int32_t m0, int32_t rows, int32_t kb,
                       int32_t depth) {
    if constexpr (TransA && SgemmPacksNormalizedA<Ops>::value) {
        if (s.aPrologue != nullptr) {
            const SgemmBPrologue& n = *s.aPrologue;
            Ops::packATransposedNormalized(pa, s.A + sgemmOffset(kb, s.lda) + m0, rows, depth,
                                           s.lda, n.scale + kb, n.shift + kb, n.lo, n.hi);
            return;
        }
    }
    if (TransA) {
        Ops::packATransposed(pa, s.A + sgemmOffset(kb, s.lda) + m0, rows, depth, s.lda);
    } else {
        Ops::packA(pa, s.A + sgemmOffset(m0, s.lda) + kb, rows, depth, s.lda);
    }
}

// Whether a family's Ops packs a plain B through SgemmArgs::bPrologue
// (Ops::packBNormalized(dst, b, cols, depth, ldb, scale, shift, lo, hi), packB's layout).
template <typename Ops, typename = void>
struct SgemmPacksNormalizedB : std::false_type {};
template <typename Ops>
struct SgemmPacksNormalizedB<Ops, std::void_t<decltype(&Ops::packBNormalized)>> : std::true_type {};

// The block of op(B) of `depth` k from kb and `cols` columns from j0, packed.
// RowsB: B plain, its rows read through s.bRows (Ops::packBRows).
template <typename Ops, bool TransB, bool RowsB = false>
inline void sgemmPackB(float* pb, const SgemmArgs& s, int32_t j0, int32_t cols, int32_t kb,
                       int32_t depth) {
    if constexpr (!RowsB && !TransB && SgemmPacksNormalizedB<Ops>::value) {
        if (s.bPrologue != nullptr) {
            const SgemmBPrologue& n = *s.bPrologue;
            Ops::packBNormalized(pb, s.B + sgemmOffset(kb, s.ldb) + j0, cols, depth, s.ldb,
                                 n.scale + kb, n.shift + kb, n.lo, n.hi);
            return;
        }
    }
    if constexpr (RowsB) {
        static_assert(!TransB, "rows of B only for a plain B");
        Ops::packBRows(pb, s.bRows + kb, j0, cols, depth);
    } else if (TransB) {
        Ops::packBTransposed(pb, s.B + sgemmOffset(j0, s.ldb) + kb, cols, depth, s.ldb);
    } else {
        Ops::packB(pb, s.B + sgemmOffset(kb, s.ldb) + j0, cols, depth, s.ldb);
    }
}

// The rows [ra, rb) of the group of tile rows [r0, r1) whose tile in column col
// lies in the run [first, end) of tiles numbered row-major: only the run's first
// row can start after the column, only its last end before. False when none does.
inline bool sgemmGroupRowsInColumn(int32_t first, int32_t end, int32_t r0, int32_t r1, int32_t col,
                                   int32_t tileCols, int32_t& ra, int32_t& rb) {
    ra = r0;
    rb = r1;
    if (ra * tileCols + col < first) ++ra;
    if ((rb - 1) * tileCols + col >= end) --rb;
    return ra < rb;
}

// The B block of tile column j0 and K block kb: found in the pre-packed B, or
// packed into pb.
template <typename Ops, bool TransB, bool PackedB, bool RowsB = false>
inline const float* sgemmBBlock(const SgemmArgs& s, float* pb, int32_t j0, int32_t cols, int32_t kb,
                                int32_t kc) {
    if constexpr (PackedB) {
        return s.B +
               Ops::packedBOffset(s.packedN > 0 ? s.packedN : s.N, s.K, s.packedCol0 + j0, kb);
    } else {
        sgemmPackB<Ops, TransB, RowsB>(pb, s, j0, cols, kb, kc);
        return pb;
    }
}

// The walk of Ops::kTileWalk: each walk's body specialises it with
//   template <typename Ops, bool TransA, bool TransB, bool PackedB, bool PackedA, bool RowsB>
//   static void run(const SgemmArgs& s, int32_t first, int32_t end);
template <SgemmTileWalk kWalk>
struct SgemmTileWalker;

// The merging walks' groups of the run [first, end)'s tile rows: from each first
// row r0, the tile rows while they hold at most Ops::kRowsPerPack rows of C (at
// least one tile row), or all of them with allInOne; group(r0, r1, pa, pb) walks
// one on the thread's packing scratch. The tiles of a group share each packed B
// block (weights read from memory once per group, not once per tile row).
template <typename Ops, typename Group>
void sgemmTileRowGroups(const SgemmArgs& s, int32_t first, int32_t end, bool allInOne,
                        Group group) {
    float* pa;
    float* pb;
    float* acc;
    Ops::tileScratch(pa, pb, acc);
    constexpr int32_t kRows = Ops::kTileRows;
    const int32_t tileCols = (s.N + Ops::kTileCols - 1) / Ops::kTileCols;
    const int32_t rowFirst = first / tileCols;
    const int32_t rowEnd = (end - 1) / tileCols + 1;
    int32_t r1 = rowFirst;
    for (int32_t r0 = rowFirst; r0 < rowEnd; r0 = r1) {
        r1 = allInOne ? rowEnd : r0 + 1;
        while (r1 < rowEnd) {
            const int64_t bottom = kRows * static_cast<int64_t>(r1 + 1);
            const int64_t rows = (bottom < s.M ? bottom : s.M) - kRows * int64_t{r0};
            if (rows > Ops::kRowsPerPack) break;
            ++r1;
        }
        group(r0, r1, pa, pb);
    }
}

// The tiled path: the tiles [first, end) of C, numbered row-major, K cut into
// blocks, on the family's walk. An element's last K block goes through the
// product's epilogue (s.epilogue), if it has one, while its value is still in a
// register.
// PackedB: s.B holds op(B) pre-packed by the family in its block layout
// (Ops::packedBOffset(N, K, j0, kb) finds the block of tile column j0 and K block
// kb). PackedA: s.A holds op(A) pre-packed (Ops::packedAGroups(s, m0, kb) finds the
// groups of row m0 and K block kb), A plain. RowsB: B plain, its rows read through
// s.bRows (Ops::packBRows packs them). All three only on the merging walks.
template <typename Ops, bool TransA, bool TransB, bool PackedB = false, bool PackedA = false,
          bool RowsB = false>
void sgemmTiles(const SgemmArgs& s, int32_t first, int32_t end) {
    static_assert(Ops::kTileWalk != SgemmTileWalk::Buffered || (!PackedB && !PackedA && !RowsB),
                  "pre-packed operands and rows of B only on the merging walks");
    static_assert(!PackedA || !TransA, "pre-packed A only for a plain A");
    static_assert(!RowsB || (!TransB && !PackedB), "rows of B only for a plain B");
    if (first >= end) return;
    SgemmTileWalker<Ops::kTileWalk>::template run<Ops, TransA, TransB, PackedB, PackedA, RowsB>(
        s, first, end);
}

}  // namespace
}  // namespace nodra::blas
