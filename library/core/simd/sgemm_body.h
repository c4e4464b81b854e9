// The loops of the built-in sgemm kernels over a family's vector operations: the
// blocking of the tiled path, the row and dot-product paths and the walk of the
// narrow path. The instruction-set files instantiate them with their Ops and hand
// the results to the drivers through an SgemmKernels record.
//
// Ops provides
//   Vec, kLanes, Tail, tail(n)     a vector, its width, the n lowest lanes (n <= kLanes)
//   zero(), set1(x), load(p), loadAligned(p), broadcast(p), store(p, v)
//   loadTail(p, t), storeTail(p, t, v)  the lanes of t only (zeros elsewhere on load),
//                                  nothing outside them read or written
//   madd(a, b, acc)                acc + a * b as the family rounds it
//   combine(merge, v, old)         the new value of an element of C (SgemmMergeMode)
//   add(a, b), clamp(v, lo, hi), leakyRelu(v, slope)
//                                  the epilogue's steps (SgemmEpilogue): one rounded
//                                  addition; min(max(v, lo), hi) with the packed
//                                  forms (second operand for NaN); v < 0 ? slope * v : v
//   kRowUnroll                     k per pass of the row path's loop
//   kVectorDotTail                 the dot product's last k as one tail vector (else
//                                  storeDot adds them one by one)
//   storeDot(s, c, acc, a, b, k0)  the lanes of a dot product into one element of C
// and for the tiled path
//   kTileRows, kTileCols, kBlockK  tile and K block
//   kSumsAcrossBlocks              false: every K block is merged into C (A packed
//                                  once per tile row and block); true: a tile's sums
//                                  stay in the accumulator across the blocks and
//                                  reach C once
//   kMergesInKernel                (with kSumsAcrossBlocks false) true: tile column
//                                  by tile column over groups of tile rows of at
//                                  most kRowsPerPack rows of C, which share each
//                                  packed B block,
//                                  multiplyMerge<StreamedB>(s, pa, pb, m0, j0, rows,
//                                  cols, kc, firstBlock, lastBlock) multiplies each K
//                                  block and merges it into C itself (no accumulator
//                                  tile; on the last block through the epilogue), or
//                                  with kReadsPlainA and A plain,
//                                  multiplyMergePlainA<StreamedB>(s, a, pb, ...) reads
//                                  the rows of A in place (a at the tile's first row
//                                  and block); StreamedB: pb is a pre-packed B read
//                                  from memory (PackedB below); false: block
//                                  by block, multiplyTile fills the tile and
//                                  sgemmMergeTile merges it
//   kBlockMajor                    (with kMergesInKernel) true: a group's K blocks
//                                  outermost, its rows of A packed once per block
//                                  for all tile columns (multiplyMerge at the tile
//                                  row's packed groups) unless
//                                  readsPlainAInPlace(s, tileCols) reads them in
//                                  place (multiplyMergeInPlace, as
//                                  multiplyMergePlainA); the register tiles go group
//                                  by group; false: tile column by tile column
//   kAccStride, tileScratch(pa, pb, acc)
//   packA, packATransposed, packB, packBTransposed (dst, src, count, depth, ld)
//                                  src at op(X)'s first element of the block; the
//                                  families of kLanes-row records pack through
//                                  sgemmPackRowsTransposing and sgemmPackRowsDirect
//                                  (kGroupFloats, kPackDepthMultiple, packCorner,
//                                  storeAligned)
//   packBRows(dst, rows, col0, count, depth)  (families with tilePackedARowsB) packB's
//                                  layout for the block whose row k is rows[k] + col0
//   multiplyTile(pa, pb, acc, rows, cols, kc, firstBlock)
// and for the paths a family has: narrowRow(s, a, c) (sgemmNarrowNN); kThinBlockCols,
// thinScratch, packThinA, multiplyThin (sgemmThinNT).
// Everything here has internal linkage and uses no library templates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/simd/sgemm_kernels.h"

// The merge helpers of the register tiles: always inlined, so that the tile's
// sums stay in registers (left to itself the compiler calls them once the
// epilogue makes them larger, and a call per vector costs more than the stores).
#define NODRA_SGEMM_INLINE inline __attribute__((always_inline))

namespace nodra::blas {
namespace {

inline int32_t sgemmMin(int32_t a, int32_t b) { return a < b ? a : b; }
inline ptrdiff_t sgemmOffset(int32_t row, int32_t stride) {
    return static_cast<ptrdiff_t>(row) * stride;
}

// The single-value form: alpha * v (+ beta * c), separate multiply and add.
inline void sgemmMergeScalar(const SgemmArgs& s, float* c, float v) {
    const float scaled = v * s.alpha;
    *c = s.beta == 0.0f ? scaled : scaled + s.beta * *c;
}

// The same for a value already scaled by alpha.
inline void sgemmWriteScaled(const SgemmArgs& s, float* c, float scaled) {
    *c = s.beta == 0.0f ? scaled : scaled + s.beta * *c;
}

// How a computed value v joins its element of C:
//   Store:  C = alpha * v                    (first K block, beta = 0: C is not read)
//   Scale:  C = alpha * v + beta * C         (first K block, beta != 0)
//   Add:    C = alpha * v + C                (later K blocks)
// Ops::combine computes the new value in the family's rounding; with alpha exactly
// 1 it skips the multiplication (exact anyway).
enum class SgemmMergeMode { Store, Scale, Add };

template <typename Ops>
struct SgemmMerge {
    SgemmMergeMode mode;
    typename Ops::Vec alpha;
    typename Ops::Vec beta;
    bool alphaIsOne;
};

template <typename Ops>
inline SgemmMerge<Ops> sgemmMergeParams(const SgemmArgs& s, bool firstBlock) {
    const SgemmMergeMode mode = !firstBlock      ? SgemmMergeMode::Add
                                : s.beta == 0.0f ? SgemmMergeMode::Store
                                                 : SgemmMergeMode::Scale;
    return {mode, Ops::set1(s.alpha), Ops::set1(s.beta), s.alpha == 1.0f};
}

// Merges a full vector into c[0 .. kLanes).
template <typename Ops>
NODRA_SGEMM_INLINE void sgemmMergeFull(const SgemmMerge<Ops>& p, float* c, typename Ops::Vec v) {
    const typename Ops::Vec old = p.mode == SgemmMergeMode::Store ? Ops::zero() : Ops::load(c);
    Ops::store(c, Ops::combine(p, v, old));
}

// Merges the lanes of t into c; nothing else of c is read or written.
template <typename Ops>
NODRA_SGEMM_INLINE void sgemmMergeTail(const SgemmMerge<Ops>& p, float* c, typename Ops::Vec v,
                                       const typename Ops::Tail& t) {
    const typename Ops::Vec old =
        p.mode == SgemmMergeMode::Store ? Ops::zero() : Ops::loadTail(c, t);
    Ops::storeTail(c, t, Ops::combine(p, v, old));
}

// The epilogue of a merge (s.epilogue, SgemmEpilogue), copied out of the record
// so that the stores into C (which might alias it as far as the compiler knows)
// do not make every vector read it again; active only on an element's last K
// block of a product that has one. The bounds and slope in vectors.
template <typename Ops>
struct SgemmFinish {
    bool active;
    SgemmActivation activation;
    const float* rowBias;
    const float* colBias;
    const float* addend;
    int64_t ldAddend;
    typename Ops::Vec lo;
    typename Ops::Vec hi;
    typename Ops::Vec slope;
};

template <typename Ops>
inline SgemmFinish<Ops> sgemmFinishParams(const SgemmArgs& s, bool lastBlock) {
    const SgemmEpilogue* e = lastBlock ? s.epilogue : nullptr;
    if (e == nullptr) {
        return {false, SgemmActivation::None, nullptr,     nullptr,    nullptr,
                0,     Ops::zero(),           Ops::zero(), Ops::zero()};
    }
    return {true,        e->activation,    e->rowBias,       e->colBias,         e->addend,
            e->ldAddend, Ops::set1(e->lo), Ops::set1(e->hi), Ops::set1(e->slope)};
}

// The epilogue of v, the merged value of C's elements (i, j ..): load(p) reads the
// lanes that v holds (all, or a tail) of the column bias and the addend.
template <typename Ops, typename Load>
NODRA_SGEMM_INLINE typename Ops::Vec sgemmFinishVec(const SgemmFinish<Ops>& f, typename Ops::Vec v,
                                                    int32_t i, int32_t j, Load load) {
    if (f.rowBias != nullptr) v = Ops::add(v, Ops::broadcast(f.rowBias + i));
    if (f.colBias != nullptr) v = Ops::add(v, load(f.colBias + j));
    if (f.addend != nullptr) v = Ops::add(v, load(f.addend + i * f.ldAddend + j));
    switch (f.activation) {
        case SgemmActivation::Clamp:
            return Ops::clamp(v, f.lo, f.hi);
        case SgemmActivation::LeakyRelu:
            return Ops::leakyRelu(v, f.slope);
        case SgemmActivation::None:
        default:
            return v;
    }
}

// sgemmMergeFull and sgemmMergeTail for element (i, j) of C at c, through the
// epilogue when f has one.
template <typename Ops>
NODRA_SGEMM_INLINE void sgemmMergeFull(const SgemmMerge<Ops>& p, const SgemmFinish<Ops>& f,
                                       float* c, typename Ops::Vec v, int32_t i, int32_t j) {
    if (!f.active) return sgemmMergeFull<Ops>(p, c, v);
    const typename Ops::Vec old = p.mode == SgemmMergeMode::Store ? Ops::zero() : Ops::load(c);
    Ops::store(c, sgemmFinishVec<Ops>(f, Ops::combine(p, v, old), i, j,
                                      [](const float* q) { return Ops::load(q); }));
}

template <typename Ops>
NODRA_SGEMM_INLINE void sgemmMergeTail(const SgemmMerge<Ops>& p, const SgemmFinish<Ops>& f,
                                       float* c, typename Ops::Vec v, const typename Ops::Tail& t,
                                       int32_t i, int32_t j) {
    if (!f.active) return sgemmMergeTail<Ops>(p, c, v, t);
    const typename Ops::Vec old =
        p.mode == SgemmMergeMode::Store ? Ops::zero() : Ops::loadTail(c, t);
    Ops::storeTail(c, t,
                   sgemmFinishVec<Ops>(f, Ops::combine(p, v, old), i, j,
                                       [&t](const float* q) { return Ops::loadTail(q, t); }));
}

// Calls fn(std::integral_constant<int32_t, i>) for i in [I, N), in order.
template <int32_t I, int32_t N, typename Fn>
NODRA_SGEMM_INLINE void sgemmForRows(Fn&& fn) {
    if constexpr (I < N) {
        fn(std::integral_constant<int32_t, I>{});
        sgemmForRows<I + 1, N>(fn);
    }
}

// The usual last block of a convolution's product: C is not read (Store mode,
// alpha 1) and there is no column bias. The choices of the epilogue are template
// arguments here, made once per call of a tile kernel (sgemmWithFinisher) instead
// of once per vector.
template <typename Ops, bool kBias, bool kAddend, SgemmActivation kAct>
struct SgemmStoreFinished {
    using Vec = typename Ops::Vec;
    static constexpr bool kStatic = true;
    static constexpr bool kPlain = false;
    static constexpr bool kMayAdd = kAddend;  // the epilogue may read an addend

    template <typename Load>
    static NODRA_SGEMM_INLINE Vec finish(const SgemmFinish<Ops>& f, Vec v, Vec bias, int32_t i,
                                         int32_t j, Load load) {
        if constexpr (kBias) v = Ops::add(v, bias);
        if constexpr (kAddend) v = Ops::add(v, load(f.addend + i * f.ldAddend + j));
        if constexpr (kAct == SgemmActivation::Clamp) {
            return Ops::clamp(v, f.lo, f.hi);
        } else if constexpr (kAct == SgemmActivation::LeakyRelu) {
            return Ops::leakyRelu(v, f.slope);
        } else {
            return v;
        }
    }

    // All 2 kLanes columns of the first kRows rows of a register tile two vectors
    // wide (row r in t[2r], t[2r + 1]) stored at c, element (i0, j0) of C, the
    // same values as rows() gives. Straight code with the addend's pointer, its
    // stride and the bounds in locals: the loop of rows() tests the columns on
    // every row and reads those fields from the record again after every store (a
    // store through c may alias it as far as the compiler knows), some 25
    // instructions a row where this takes 9 with the Add and Relu. The small-K
    // tiles on 1 thread, AVX2, against the loop (conv_pointwise_bench on one
    // core, paired runs alternating both forms in one process, load 5-8):
    // ResNet-50's 56 x 56 1x1 64->256 with the Add and Relu 0.92-0.93, 64->256
    // 0.975, 64->64 0.96-0.97, 256->64 0.97-0.99; MobileNet-v2's 112 x 112 16->96
    // with Clip 0.87-0.90, 56 x 56 144->24 with the Add 0.94-0.97, 28 x 28 192->32
    // with the Add 0.96-0.98. In the models (nodra_run --profile, medians of 6
    // interleaved rounds, load 7-10): ResNet-50's 56 x 56 64->256 with the Add and
    // Relu 0.92-0.935, 256->64 0.96-0.97; MobileNet-v2's 112 x 112 16->96 0.91,
    // 56 x 56 24->144 0.92-0.94, the model 0.985.
    template <int32_t kRows>
    static NODRA_SGEMM_INLINE void wholeRows(const SgemmFinish<Ops>& f, float* c, ptrdiff_t ldc,
                                             const Vec* t, int32_t i0, int32_t j0) {
        constexpr int32_t L = Ops::kLanes;
        const auto full = [](const float* q) { return Ops::load(q); };
        SgemmFinish<Ops> local = f;
        const float* const bias = kBias ? f.rowBias + i0 : nullptr;
        const float* const addend = kAddend ? f.addend + i0 * f.ldAddend + j0 : nullptr;
        // finish() reads row r's addend from the tile's element (0, 0) on.
        local.addend = addend;
        sgemmForRows<0, kRows>([&](auto row) {
            constexpr int32_t r = decltype(row)::value;
            const Vec b = kBias ? Ops::broadcast(bias + r) : Ops::zero();
            float* const out = c + r * ldc;
            Ops::store(out, finish(local, t[2 * r], b, r, 0, full));
            Ops::store(out + L, finish(local, t[2 * r + 1], b, r, L, full));
        });
    }

    // rows x cols (cols up to 2 kLanes) of a register tile two vectors wide (row r
    // in t[2r], t[2r + 1]) stored at c, element (i0, j0) of C.
    static NODRA_SGEMM_INLINE void rows(const SgemmFinish<Ops>& f, float* c, ptrdiff_t ldc,
                                        const Vec* t, int32_t rows, int32_t cols, int32_t i0,
                                        int32_t j0) {
        constexpr int32_t L = Ops::kLanes;
        const auto full = [](const float* q) { return Ops::load(q); };
        for (int32_t r = 0; r < rows; ++r, c += ldc) {
            const int32_t i = i0 + r;
            const Vec bias = kBias ? Ops::broadcast(f.rowBias + i) : Ops::zero();
            if (cols >= 2 * L) {
                Ops::store(c, finish(f, t[2 * r], bias, i, j0, full));
                Ops::store(c + L, finish(f, t[2 * r + 1], bias, i, j0 + L, full));
            } else if (cols > L) {
                const typename Ops::Tail tail = Ops::tail(cols - L);
                Ops::store(c, finish(f, t[2 * r], bias, i, j0, full));
                Ops::storeTail(c + L, tail,
                               finish(f, t[2 * r + 1], bias, i, j0 + L,
                                      [&tail](const float* q) { return Ops::loadTail(q, tail); }));
            } else {
                const typename Ops::Tail tail = Ops::tail(cols);
                Ops::storeTail(c, tail, finish(f, t[2 * r], bias, i, j0, [&tail](const float* q) {
                                   return Ops::loadTail(q, tail);
                               }));
            }
        }
    }
};

// Every other case: the merge and the epilogue decided vector by vector.
struct SgemmMergeFinished {
    static constexpr bool kStatic = false;
    static constexpr bool kPlain = false;
    static constexpr bool kMayAdd = true;
};

// A merge without an epilogue, alpha 1, in Store or Add mode: each value of a
// whole register tile's rows stored, or added to its element of C (the values of
// combine() for alpha 1); other tiles as SgemmMergeFinished.
struct SgemmPlainMerged {
    static constexpr bool kStatic = false;
    static constexpr bool kPlain = true;
    static constexpr bool kMayAdd = false;
};

template <bool kValue>
struct SgemmFlag {
    static constexpr bool value = kValue;
};

// Calls body(finisher) once: finisher is an SgemmStoreFinished for the choices of
// the merge p and epilogue f when they are the usual case above, else
// SgemmMergeFinished. With kDispatch false, always the latter (no copies of body
// for a kernel that rarely meets the usual case).
template <typename Ops, bool kDispatch, typename Body>
NODRA_SGEMM_INLINE void sgemmWithFinisher(const SgemmMerge<Ops>& p, const SgemmFinish<Ops>& f,
                                          Body body) {
    if (!kDispatch || !f.active || p.mode != SgemmMergeMode::Store || !p.alphaIsOne ||
        f.colBias != nullptr) {
        body(SgemmMergeFinished{});
        return;
    }
    using A = SgemmActivation;
    const auto run = [&](auto bias, auto addend) {
        constexpr bool kB = decltype(bias)::value;
        constexpr bool kA = decltype(addend)::value;
        switch (f.activation) {
            case A::Clamp:
                return body(SgemmStoreFinished<Ops, kB, kA, A::Clamp>{});
            case A::LeakyRelu:
                return body(SgemmStoreFinished<Ops, kB, kA, A::LeakyRelu>{});
            case A::None:
            default:
                return body(SgemmStoreFinished<Ops, kB, kA, A::None>{});
        }
    };
    using Yes = SgemmFlag<true>;
    using No = SgemmFlag<false>;
    const int32_t choice = (f.rowBias != nullptr ? 1 : 0) + (f.addend != nullptr ? 2 : 0);
    switch (choice) {
        case 0:
            run(No{}, No{});
            break;
        case 1:
            run(Yes{}, No{});
            break;
        case 2:
            run(No{}, Yes{});
            break;
        default:
            run(Yes{}, Yes{});
            break;
    }
}

// Merges rows x cols of an accumulator tile (row stride Ops::kAccStride) into C
// at (m0, j0), through the epilogue on the last K block; nothing outside that
// rectangle is read or written.
template <typename Ops>
void sgemmMergeTile(const SgemmArgs& s, const float* acc, int32_t m0, int32_t j0, int32_t rows,
                    int32_t cols, bool firstBlock, bool lastBlock) {
    const SgemmMerge<Ops> p = sgemmMergeParams<Ops>(s, firstBlock);
    const SgemmFinish<Ops> f = sgemmFinishParams<Ops>(s, lastBlock);
    const int32_t fullCols = cols & ~(Ops::kLanes - 1);
    const typename Ops::Tail tail = Ops::tail(cols - fullCols);
    for (int32_t r = 0; r < rows; ++r) {
        float* c = s.C + sgemmOffset(m0 + r, s.ldc) + j0;
        const float* t = acc + r * Ops::kAccStride;
        for (int32_t j = 0; j < fullCols; j += Ops::kLanes) {
            sgemmMergeFull<Ops>(p, f, c + j, Ops::loadAligned(t + j), m0 + r, j0 + j);
        }
        if (fullCols < cols) {
            sgemmMergeTail<Ops>(p, f, c + fullCols, Ops::loadAligned(t + fullCols), tail, m0 + r,
                                j0 + fullCols);
        }
    }
}

// One row of a register tile two vectors wide: the first cols (1 .. 2 kLanes)
// columns of v0 and v1 merged into C at c, element (i, j), through the epilogue
// when f has one.
template <typename Ops>
NODRA_SGEMM_INLINE void sgemmMergePair(const SgemmMerge<Ops>& p, const SgemmFinish<Ops>& f,
                                       float* c, typename Ops::Vec v0, typename Ops::Vec v1,
                                       int32_t cols, int32_t i, int32_t j) {
    constexpr int32_t L = Ops::kLanes;
    if (cols >= 2 * L) {
        sgemmMergeFull<Ops>(p, f, c, v0, i, j);
        sgemmMergeFull<Ops>(p, f, c + L, v1, i, j + L);
    } else if (cols > L) {
        sgemmMergeFull<Ops>(p, f, c, v0, i, j);
        sgemmMergeTail<Ops>(p, f, c + L, v1, Ops::tail(cols - L), i, j + L);
    } else {
        sgemmMergeTail<Ops>(p, f, c, v0, Ops::tail(cols), i, j);
    }
}

// The register tiles of the merging families: kRegRows rows x kRegCols = two
// vectors of columns, row r in c[2r] (columns 0 .. kLanes - 1) and c[2r + 1]. Ops
// provides kRegRows, kRegCols, the packed layouts (an A group of kRegRows rows in
// kGroupFloats, a B panel of kRegCols columns in kPanelFloats, records of one k),
// kSmallBlockFloats (the largest packed B block walked group by group),
// prefetch(p), and multiplyRegTile<Step, Ahead>(a, b, kc, ahead, rows, cols, t):
// the tile over kc k from zero, row r of its A at a[r] + Step * k, record k of the
// panel at b + kRegCols * k, at least its first `rows` rows and `cols` columns (the
// group's and the panel's; the others may be left undefined); Ahead: record k of
// the panel at `ahead` requested with it. kPrefetchesPlainA: true where Ops also
// has multiplyRegTileAheadRows<Step>(a, b, kc, ahead, aheadStride, rows, cols, t),
// the same tile requesting the lines of kRegRows rows of A at k, row r at ahead +
// r x aheadStride, as the loop reaches them. kSpreadsStreamedB: true where Ops
// also has kShortRegRows (kRegRows - 1, or 0 for none), kSpreadsStreamedBPackedA,
// kSpreadsPlainAFullTiles (sgemmMultiplyMergeTileWith) and
// multiplyRegTileAheadSpread<Step>(a, b, kc, ahead, lines, rows, cols, t), the
// tile requesting `lines` records of a panel from `ahead` on, spread over its k
// loop, and multiplying only `rows` rows where they are kShortRegRows or fewer.
// kStraightMergesPackedA: the merges without an epilogue on a packed A and a B
// packed per block go straight (sgemmMultiplyMergeTile).
template <typename Ops>
struct SgemmRegTile {
    typename Ops::Vec c[2 * Ops::kRegRows];
};

// Merges rows x cols (at most kRegRows x kRegCols) of a register tile into C at
// c, element (i0, j0) of C, through the epilogue when f has one; Finisher as
// sgemmWithFinisher chose it. With kRows (the small-K tiles' rows multiplied), a
// tile of kRows whole rows goes through Finisher::wholeRows. Not on the tiled path,
// whose register tile's body the compiler then no longer inlines in its loops:
// MobileNet-v2's 14 x 14 1x1 64->384 and 7 x 7 160->960 with Clip took 1.02-1.05x
// the time (conv_pointwise_bench and the model), and forced inline 1.04-1.24x.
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
    // A pre-packed B from memory with A read in place (Ops::kSpreadsStreamedB; the
    // flipped products of narrow convolution planes, whose weights stream), walked
    // panel by panel: every tile of a panel requests its share of the next panel's
    // lines, spread over its k loop (multiplyRegTileAheadSpread), where the first
    // group's tile requested them all, one a k, and its loads then waited on the
    // panel it multiplied (the burst filling the line buffers): with them,
    // ResNet-50's 7 x 7 x 512 3x3 layers spent 2.6 times as long in the first
    // group's tiles as in the others (perf). Against that, 1 thread, AVX2: 7 x 7 x
    // 512 and its stride-2 form from 14 x 14 0.89-0.92 of the time (a paired
    // in-process run of the layers, medians of 40 rounds, load 2-3). Requested
    // into L2 only (T1) 0.95-0.96; every other line only 1.17x.
    // Ops::kSpreadsStreamedBPackedA: also with A packed (rows a multiple of 2 KiB
    // apart, or A transposed), and the walk panel by panel even where the family
    // goes group by group otherwise (kBlockMajor); Ops::kSpreadsPlainAFullTiles
    // false: A read in place spreads only on a tile of fewer groups than a whole
    // tile of rows, whose group by group walk keeps each group's rows in L1
    // across the panels. AVX-512, 1 thread, a paired in-process run of the
    // products alone against the group by group walk, weights from memory
    // (medians of 25-30 rounds, load 5-7): A packed, 49 x 512 x 4608 0.89, 49 x
    // 2048 x 512 (A transposed) 0.88, 196 x 256 x 1024 0.95; A in place, 49 x 512
    // x 2304 0.92-0.94, 36 to 72 rows x 512 x 2304 0.93-0.94, 196 x 256 x 2304
    // 0.98 (1.04 with its whole tiles spread too, 96 rows 0.99).
    constexpr bool kSpreadB =
        StreamedB && Ops::kSpreadsStreamedB && (PlainA || Ops::kSpreadsStreamedBPackedA);
    const bool spreads = !PlainA || Ops::kSpreadsPlainAFullTiles || R * groups < Ops::kTileRows;
    const bool groupMajor =
        (Ops::kBlockMajor && !(kSpreadB && spreads)) || kc * cols <= Ops::kSmallBlockFloats;
    const bool spreadB = kSpreadB && spreads && !groupMajor;
    // The groups of rows: R each, the last one short but multiplied R high; or on
    // spreadB's tiles, where rows is no multiple of R, the last R - rows % R
    // groups of R - 1 rows (Ops::kShortRegRows), multiplied R - 1 high, when the
    // rows hold them (as many groups either way): 49 rows go as 4 x 6 + 5 x 5, 49
    // rows multiplied where 8 x 6 + 1 multiplied 54 (7 x 7 x 512 and its stride-2
    // form: 0.94 of the time, as above).
    constexpr bool kShortGroups = kSpreadB && Ops::kShortRegRows == R - 1;
    int32_t shortGroups = 0;
    if constexpr (kShortGroups) {
        const int32_t rest = rows % R;
        if (spreadB && rest != 0 && (R - rest) * (R - 1) <= rows) shortGroups = R - rest;
    }
    const int32_t fullGroups = groups - shortGroups;
    const auto groupRow = [&](int32_t g) {
        if constexpr (!kShortGroups) return R * g;
        return g <= fullGroups ? R * g : R * fullGroups + (R - 1) * (g - fullGroups);
    };
    const auto rowsOfGroup = [&](int32_t g) {
        if (!kShortGroups || shortGroups == 0) return sgemmMin(R, rows - R * g);
        return g < fullGroups ? R : R - 1;
    };
    const bool addend = Finisher::kMayAdd && finish.active && finish.addend != nullptr;
    // Spread over the k loops only on the usual last block of a convolution's
    // product on packed groups of A (Finisher::kStatic: a small merge beside the
    // loop), and on the straight merges of the blocks before it
    // (Ops::kStraightMergesPackedA, Finisher::kPlain): not with a pre-packed B streaming from
    // memory, whose products sum into a small buffer in L1 (7 x 7 1x1 2048->512 on the pre-packed
    // weights ran 1.10x the time with them spread), nor with the rows of A read in place, whose
    // twelve row pointers leave no register for the lines (14 x 14 1024->256 1.05x), nor beside the
    // general merge, where the loop lost its registers to it (14 x 14 1024->256 with A packed per
    // block, 1.8x).
    constexpr bool kSpread = Ops::kSpreadsTilePrefetch && (Finisher::kStatic || Finisher::kPlain) &&
                             !StreamedB && !PlainA;
    // The lines of C that the register tile of panel p and group g stores (and
    // reads when merging), then those of the addend's rows that its epilogue reads:
    // each row of them is a line or two a row stride from the last, which no
    // hardware prefetcher predicts, and a miss per row stalls the stores.
    // Prefetching never faults, even past the last row.
    constexpr int32_t kMaxLines = 6 * R;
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
        if constexpr (kSpread) {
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
        } else {
            // The tile's own lines, on their way while the k loop runs.
            for (int32_t r = 0; r < R; ++r) {
                const float* row = c + r * static_cast<ptrdiff_t>(s.ldc);
                for (int32_t j = 0; j < W; j += 16) Ops::prefetch(row + j);
                Ops::prefetch(row + W - 1);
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
        if constexpr (kSpread) {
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
    // Rows of A read in place (Ops::kPrefetchesPlainA) are requested a group ahead
    // (AheadA): a convolution's weights come from memory, and each row's run in a
    // K block (a few lines) is too short for the hardware prefetchers to follow.
    // 1 thread, AVX2, MobileNet-v2 and ResNet-50 per layer against no request: 7 x
    // 7 1x1 160->960 0.77-0.80x the time, 320->1280 0.84-0.87x, 960->320
    // 0.87-0.89x, 14 x 14 96->576 0.92-0.98x, 7 x 7 512->2048 with the Add
    // 0.79-0.86x. Not for a small block walked group by group (in L1 whole; 112
    // x 112 16->96 and 32->16 took 1.10-1.15x the time with the requests, their
    // tiles' k loops being short), nor for rows a multiple of 4 KiB apart (a
    // group's rows at one k then share an L1 set with the next group's: 14 x 14
    // 1024->256 and 7 x 7 2048->512 took 1.12-1.17x the time). Requesting the tile
    // row's own rows in its next K block after the last panel (instead of the next
    // tile row's) measured no better.
    const bool aheadA =
        !Ops::kBlockMajor && kc * cols > Ops::kSmallBlockFloats && s.lda % 1024 != 0;
    // A pre-packed B with A read in place (the flipped products, which have no
    // epilogue), or packed where Ops::kSpreadsStreamedBPackedA: the blocks that
    // only store or add their sums merge them straight (SgemmPlainMerged), where
    // the general merge decided every vector anew, its stores into C reading the
    // merge's record again (7 x 7 x 512 and its stride-2 form: 0.96-0.975 of the
    // time, as in sgemmMultiplyMergeTileWith; AVX-512 with A packed, 49 x 512 x
    // 4608 and 49 x 2048 x 512, 0.99 on top of the spread requests).
    // Ops::kStraightMergesPackedA: the same on a packed A (per block or
    // pre-packed) with B packed per block, the blocks before a product's last one
    // (and those of products without an epilogue), each register tile requesting
    // the next one's lines of C during its k loop as on the last block. AVX-512, 1
    // thread, against the general merge (a paired in-process run of the products
    // alone, medians of 20-40 rounds, load 10-16): pre-packed A with a row bias
    // and Relu on the last block, 256 x 256 x 1024 0.97-0.98, 128 x 256 x 512
    // 0.98-0.99, 512 x 256 x 2048 0.96-0.98; A and B packed per block, 512 x 512
    // x 512 0.96-0.97, 1024 x 1024 x 1024 0.98-0.99, 128 x 3072 x 768 0.97-0.98;
    // one K block (256 x 256 x 256) 1.00.
    constexpr bool kStraight =
        (StreamedB && Ops::kSpreadsStreamedB && (PlainA || Ops::kSpreadsStreamedBPackedA)) ||
        (!StreamedB && !PlainA && Ops::kStraightMergesPackedA);
    if constexpr (kStraight) {
        if (!finish.active && merge.alphaIsOne && merge.mode != SgemmMergeMode::Scale) {
            sgemmMultiplyMergeTileWith<Ops, PlainA, StreamedB, SgemmPlainMerged, false>(
                s, pa, pb, m0, j0, rows, cols, kc, merge, finish);
            return;
        }
    }
    sgemmWithFinisher<Ops, Dispatch>(merge, finish, [&](auto finisher) {
        using Finisher = decltype(finisher);
        if constexpr (PlainA && !StreamedB && Ops::kPrefetchesPlainA) {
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

// Small-K tiles (SgemmKernels::tileSmallK) of the merging families: C = A x B +
// epilogue, A and B plain, K of at most one block, alpha 1 and beta 0, over the
// column panels [first, end) of kRegCols columns (the last one partial) and all
// M rows. Ops provides kSmallKStripFloats, kSmallKMaxStrip, kSmallKAhead,
// packSmallKB(dst, b, cols, depth, ldb) (packB's panels, each depth x kRegCols
// floats right after the last) and multiplySmallK<R>(a, b, kc, bias, rows, t):
// the register tile of R rows (2, 4 or 6) over kc k of the packed panel b, row
// r of A at a[r] + k, the sums of its first `rows` rows starting at bias[r]
// (zero when bias is null).
// A product with few k (the 1x1 convolutions expanding a few channels) is
// bound by its register tiles' ends, the epilogue and the stores: the tiled
// path's tile of 96 rows leaves 6-row groups on M = 16 or 32 computing rows
// past M, and its panels kBlockK records apart share their L1 sets. Here the
// panels go in strips of up to kSmallKMaxStrip, packed together (at most
// kSmallKStripFloats), a strip row group by row group, each group's rows of C
// written as runs across the strip. Row groups hold 6 rows, the last ones 4 or
// 2 (M = 16: 6, 6, 4; M = 32: 6, 6, 6, 6, 4, 4), so that no tile multiplies
// rows past M but for an odd M's one. The row bias starts each element's chain
// of multiply-adds over k (the tiled path adds it after them); the addend and
// the activation follow as in the tiled path. Every element's sums are the
// same wherever its panel or strip starts.
// 1 thread, AVX2, per layer in the models against the tiled path (nodra_run
// --profile, interleaved): MobileNet-v2 112 x 112 16->96 with Clip 0.85, 32->16
// 0.87, 56 x 56 24->144 0.89-0.90, 28 x 28 32->192 0.92-0.93, 192->32 with the
// Add 0.92; ResNet-50 56 x 56 64->256 with the Add and Relu 0.78, 64->256 0.86,
// 256->64 0.89-0.90, 64->64 0.93. Measured and dropped: B read in place
// without packing (1.15-1.25x in the models, whose rows are 64-byte aligned;
// faster only on rows off the alignment), each strip walked panel by panel
// (1.2-2.7x), the next strip's lines of B requested during the strip
// (1.27-1.46x on 96 to 192 k), the k loop unrolled (no change). Measured again
// and dropped (conv_pointwise_bench, paired runs in one process, warm and with
// the output and addend flushed): the next strip's lines of B requested a few per
// tile, with any hint (1.08-1.25x on 96 to 256 k); the lines of C and the addend
// requested 6 tiles ahead as well, into L2 or for writing (1.01-1.07x); 1 or 4
// tiles ahead instead of 2, one request per row where the rows start on lines,
// the addend requested for one use or not at all, strips of 128 or 256 KiB,
// packing requests 2 to 16 rows ahead (all 0.99-1.01); each strip panel by panel
// where M is small enough for A to stay in L1 (1.02-1.27x, the most with the
// output flushed). Packing the strips costs 4-9 % of the time of the layers that
// reduce the channels (56 x 56 256->64, 28 x 28 192->32).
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

template <typename Ops>
void sgemmSmallKTiles(const SgemmArgs& s, int32_t first, int32_t end) {
    constexpr int32_t W = Ops::kRegCols;
    constexpr int32_t kAhead = Ops::kSmallKAhead;
    if (first >= end || s.M <= 0) return;
    const SgemmMerge<Ops> merge = sgemmMergeParams<Ops>(s, true);
    SgemmFinish<Ops> finish = sgemmFinishParams<Ops>(s, true);
    // The row bias starts the sums instead of following them.
    const float* const bias = finish.rowBias;
    finish.rowBias = nullptr;
    const int32_t groups = sgemmSmallKGroups(s.M);
    const int32_t fit = s.K > 0 ? Ops::kSmallKStripFloats / (W * s.K) : Ops::kSmallKMaxStrip;
    const int32_t stripPanels = fit < 1 ? 1 : sgemmMin(fit, Ops::kSmallKMaxStrip);
    const int32_t panelFloats = W * s.K;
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
            Ops::prefetch(c);
            Ops::prefetch(c + last);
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
                SgemmRegTile<Ops> t;
                Ops::template multiplySmallK<R>(aRows, pb + (p - p0) * panelFloats, s.K, rowBias,
                                                gr.rows, t);
                sgemmMergeRegTile<Ops, Finisher, R>(merge, finish, c + j0, s.ldc, t, gr.rows,
                                                    sgemmMin(W, s.N - j0), gr.row0, j0);
            }
        };
        for (int32_t p0 = first; p0 < end; p0 += stripPanels) {
            const int32_t width = sgemmMin(stripPanels, end - p0);
            Ops::packSmallKB(pb, s.B + W * p0, sgemmMin(W * width, s.N - W * p0), s.K, s.ldb);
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

// The block of op(A) of `rows` rows from m0 and `depth` k from kb, packed.
template <typename Ops, bool TransA>
inline void sgemmPackA(float* pa, const SgemmArgs& s, int32_t m0, int32_t rows, int32_t kb,
                       int32_t depth) {
    if (TransA) {
        Ops::packATransposed(pa, s.A + sgemmOffset(kb, s.lda) + m0, rows, depth, s.lda);
    } else {
        Ops::packA(pa, s.A + sgemmOffset(m0, s.lda) + kb, rows, depth, s.lda);
    }
}

// The block of op(B) of `depth` k from kb and `cols` columns from j0, packed.
// RowsB: B plain, its rows read through s.bRows (Ops::packBRows).
template <typename Ops, bool TransB, bool RowsB = false>
inline void sgemmPackB(float* pb, const SgemmArgs& s, int32_t j0, int32_t cols, int32_t kb,
                       int32_t depth) {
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
                    Ops::template multiplyMergePlainA<PackedB>(s, s.A + sgemmOffset(m0, s.lda) + kb,
                                                               block, m0, j0, rows, cols, kc,
                                                               kb == 0, lastBlock);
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

// One group of tile rows [r0, r1) of the run [first, end) in block-major order
// (Ops::kBlockMajor): the K blocks outermost; per block the group's rows of op(A)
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

// The tiled path: the tiles [first, end) of C, numbered row-major, K cut into
// blocks. Each tile and block is packed, multiplied into the accumulator tile and
// merged into C, in one of two orders (Ops::kSumsAcrossBlocks):
//   - block by block over all the tiles, the A rows of a tile row packed once per
//     block and every block merged (one block of depth 0 when K = 0, so that the
//     tiles still receive alpha * 0);
//   - tile by tile, the sums kept in the accumulator across the blocks and merged
//     once (nothing to do when K = 0: the drivers never send it).
// An element's last K block goes through the product's epilogue (s.epilogue), if
// it has one, while its value is still in a register.
// PackedB: s.B holds op(B) pre-packed by the family in its block layout
// (Ops::packedBOffset(N, K, j0, kb) finds the block of tile column j0 and K block kb);
// only with kMergesInKernel.
// PackedA: s.A holds op(A) pre-packed (Ops::packedAGroups(s, m0, kb) finds the
// groups of row m0 and K block kb); only plain A on the merging path.
// RowsB: B plain, its rows read through s.bRows (Ops::packBRows packs them); only
// on the merging path.
template <typename Ops, bool TransA, bool TransB, bool PackedB = false, bool PackedA = false,
          bool RowsB = false>
void sgemmTiles(const SgemmArgs& s, int32_t first, int32_t end) {
    constexpr int32_t kRows = Ops::kTileRows;
    constexpr int32_t kCols = Ops::kTileCols;
    constexpr int32_t kBlock = Ops::kBlockK;
    if (first >= end) return;
    float* pa;
    float* pb;
    float* acc;
    const int32_t tileCols = (s.N + kCols - 1) / kCols;
    static_assert(!PackedB || (Ops::kMergesInKernel && !Ops::kSumsAcrossBlocks),
                  "pre-packed B only on the merging path");
    if constexpr (PackedA) {
        static_assert(Ops::kMergesInKernel && !Ops::kSumsAcrossBlocks && !TransA,
                      "pre-packed A only on the merging path, A plain");
    }
    if constexpr (RowsB) {
        static_assert(Ops::kMergesInKernel && !Ops::kSumsAcrossBlocks && !TransB && !PackedB,
                      "rows of B only on the merging path, B plain");
    }
    if constexpr (Ops::kSumsAcrossBlocks) {
        if (s.M <= 0 || s.N <= 0 || s.K <= 0) return;
        Ops::tileScratch(pa, pb, acc);
        for (int32_t t = first; t < end; ++t) {
            const int32_t m0 = kRows * (t / tileCols);
            const int32_t j0 = kCols * (t % tileCols);
            const int32_t rows = sgemmMin(kRows, s.M - m0);
            const int32_t cols = sgemmMin(kCols, s.N - j0);
            for (int32_t kb = 0; kb < s.K; kb += kBlock) {
                const int32_t kc = sgemmMin(kBlock, s.K - kb);
                sgemmPackA<Ops, TransA>(pa, s, m0, rows, kb, kc);
                sgemmPackB<Ops, TransB>(pb, s, j0, cols, kb, kc);
                Ops::multiplyTile(pa, pb, acc, rows, cols, kc, kb == 0);
                if (s.K - kb <= kBlock) break;  // the last block; kb + kBlock could overflow
            }
            sgemmMergeTile<Ops>(s, acc, m0, j0, rows, cols, true, true);
        }
    } else if constexpr (Ops::kMergesInKernel) {
        // Every K block merged into C straight away. The run's tile rows go in
        // groups of up to Ops::kRowsPerPack rows of C, which share each packed B
        // block (weights are read from memory once per group, not once per tile
        // row), a group tile column by tile column or block-major
        // (Ops::kBlockMajor). Each tile still receives its blocks in order, so every
        // element gets the sums of a tile-by-tile walk.
        Ops::tileScratch(pa, pb, acc);
        const int32_t rowFirst = first / tileCols;
        const int32_t rowEnd = (end - 1) / tileCols + 1;
        // With one K block every element of C is stored once and never read again,
        // so the tiles of C need not stay in cache between the tile rows: all the
        // run's tile rows share each packed B block (B packed once per tile column
        // instead of once per kRowsPerPack rows). Not block-major, whose groups
        // pack their rows of A together. 1 thread, AVX2, against groups of
        // kRowsPerPack rows (interleaved runs, best of 3-7, load 5-10): sgemm_bench
        // 256 x 256 x 256 0.89-0.96, 512 x 784 x 128 0.92-0.97, 1024 x 196 x 256
        // 0.92-0.99; ResNet-50's 28 x 28 1x1 128->512 0.95-0.98 (in the model,
        // nodra_run --profile, medians of 7: 0.96, the 256->512 projections 0.94).
        const bool oneBlock = !Ops::kBlockMajor && s.K <= kBlock;
        int32_t r1 = rowFirst;
        for (int32_t r0 = rowFirst; r0 < rowEnd; r0 = r1) {
            // The group: tile rows from r0 while they hold at most kRowsPerPack rows
            // of C (at least one tile row), or all of them with one K block.
            r1 = oneBlock ? rowEnd : r0 + 1;
            while (r1 < rowEnd) {
                const int64_t bottom = kRows * static_cast<int64_t>(r1 + 1);
                const int64_t rows = (bottom < s.M ? bottom : s.M) - kRows * int64_t{r0};
                if (rows > Ops::kRowsPerPack) break;
                ++r1;
            }
            if constexpr (Ops::kBlockMajor) {
                sgemmBlockMajorGroup<Ops, TransA, TransB, PackedB, PackedA, RowsB>(s, first, end,
                                                                                   r0, r1, pa, pb);
            } else {
                sgemmColumnMajorGroup<Ops, TransA, TransB, PackedB, PackedA, RowsB>(s, first, end,
                                                                                    r0, r1, pa, pb);
            }
        }
    } else {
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
}

// C row [first, end) = alpha * arow . op(B) (+ beta * C) for a plain B: blocks of
// four vectors, then one, then a tail vector. Each column is one chain of madd
// over k from zero, whatever block it falls in (Ops::kRowUnroll k per pass).
template <typename Ops>
void sgemmRowTimesB(const SgemmArgs& s, const float* arow, float* crow, int32_t first,
                    int32_t end) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t U = Ops::kRowUnroll;
    const SgemmMerge<Ops> p = sgemmMergeParams<Ops>(s, true);
    const int32_t K = s.K;
    const ptrdiff_t ldb = s.ldb;
    // Runs step(k, row k of the block) for every k, U at a time.
    auto overK = [K, ldb](const float* b, auto&& step) {
        int32_t k = 0;
        for (; k + U <= K; k += U) {
            for (int32_t u = 0; u < U; ++u, b += ldb) step(k + u, b);
        }
        for (; k < K; ++k, b += ldb) step(k, b);
    };
    int32_t n = first;
    for (; n + 4 * L <= end; n += 4 * L) {
        Vec c0 = Ops::zero(), c1 = Ops::zero(), c2 = Ops::zero(), c3 = Ops::zero();
        overK(s.B + n, [&](int32_t k, const float* bk) {
            const Vec a = Ops::broadcast(arow + k);
            c0 = Ops::madd(a, Ops::load(bk), c0);
            c1 = Ops::madd(a, Ops::load(bk + L), c1);
            c2 = Ops::madd(a, Ops::load(bk + 2 * L), c2);
            c3 = Ops::madd(a, Ops::load(bk + 3 * L), c3);
        });
        sgemmMergeFull<Ops>(p, crow + n, c0);
        sgemmMergeFull<Ops>(p, crow + n + L, c1);
        sgemmMergeFull<Ops>(p, crow + n + 2 * L, c2);
        sgemmMergeFull<Ops>(p, crow + n + 3 * L, c3);
    }
    for (; n + L <= end; n += L) {
        Vec c0 = Ops::zero();
        overK(s.B + n, [&](int32_t k, const float* bk) {
            c0 = Ops::madd(Ops::broadcast(arow + k), Ops::load(bk), c0);
        });
        sgemmMergeFull<Ops>(p, crow + n, c0);
    }
    if (n < end) {
        const typename Ops::Tail tail = Ops::tail(end - n);
        Vec c0 = Ops::zero();
        overK(s.B + n, [&](int32_t k, const float* bk) {
            c0 = Ops::madd(Ops::broadcast(arow + k), Ops::loadTail(bk, tail), c0);
        });
        sgemmMergeTail<Ops>(p, crow + n, c0, tail);
    }
}

// M = 1, A plain: units are columns of C.
template <typename Ops>
void sgemmRowVectorNN(const SgemmArgs& s, int32_t first, int32_t end) {
    sgemmRowTimesB<Ops>(s, s.A, s.C, first, end);
}

// Few rows, B plain: every row of C over the columns [first, end).
template <typename Ops>
void sgemmThinNN(const SgemmArgs& s, int32_t first, int32_t end) {
    for (int32_t m = 0; m < s.M; ++m) {
        sgemmRowTimesB<Ops>(s, s.A + sgemmOffset(m, s.lda), s.C + sgemmOffset(m, s.ldc), first,
                            end);
    }
}

// The dot product of A[0..K) with the stored rows of B (M = 1, B transposed):
// madd over the whole vectors, then the last k (a tail vector, or one by one in
// storeDot). Four columns at a time for independent chains; each column's sum is
// the same as when computed alone.
template <typename Ops>
void sgemmRowVectorNT(const SgemmArgs& s, int32_t first, int32_t end) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const int32_t kFull = s.K & ~(L - 1);
    const bool tail = kFull < s.K;
    const typename Ops::Tail tailLanes = Ops::tail(s.K - kFull);
    int32_t n = first;
    for (; n + 4 <= end; n += 4) {
        const float* b0 = s.B + sgemmOffset(n, s.ldb);
        const float* b1 = b0 + s.ldb;
        const float* b2 = b1 + s.ldb;
        const float* b3 = b2 + s.ldb;
        Vec c0 = Ops::zero(), c1 = Ops::zero(), c2 = Ops::zero(), c3 = Ops::zero();
        for (int32_t k = 0; k < kFull; k += L) {
            const Vec a = Ops::load(s.A + k);
            c0 = Ops::madd(a, Ops::load(b0 + k), c0);
            c1 = Ops::madd(a, Ops::load(b1 + k), c1);
            c2 = Ops::madd(a, Ops::load(b2 + k), c2);
            c3 = Ops::madd(a, Ops::load(b3 + k), c3);
        }
        if (Ops::kVectorDotTail && tail) {
            const Vec a = Ops::loadTail(s.A + kFull, tailLanes);
            c0 = Ops::madd(a, Ops::loadTail(b0 + kFull, tailLanes), c0);
            c1 = Ops::madd(a, Ops::loadTail(b1 + kFull, tailLanes), c1);
            c2 = Ops::madd(a, Ops::loadTail(b2 + kFull, tailLanes), c2);
            c3 = Ops::madd(a, Ops::loadTail(b3 + kFull, tailLanes), c3);
        }
        Ops::storeDot(s, s.C + n, c0, s.A, b0, kFull);
        Ops::storeDot(s, s.C + n + 1, c1, s.A, b1, kFull);
        Ops::storeDot(s, s.C + n + 2, c2, s.A, b2, kFull);
        Ops::storeDot(s, s.C + n + 3, c3, s.A, b3, kFull);
    }
    for (; n < end; ++n) {
        const float* b = s.B + sgemmOffset(n, s.ldb);
        Vec c = Ops::zero();
        for (int32_t k = 0; k < kFull; k += L) {
            c = Ops::madd(Ops::load(s.A + k), Ops::load(b + k), c);
        }
        if (Ops::kVectorDotTail && tail) {
            c = Ops::madd(Ops::loadTail(s.A + kFull, tailLanes),
                          Ops::loadTail(b + kFull, tailLanes), c);
        }
        Ops::storeDot(s, s.C + n, c, s.A, b, kFull);
    }
}

// N in 1..3 with dense operands: Ops::narrowRow computes one row of C.
template <typename Ops>
void sgemmNarrowNN(const SgemmArgs& s) {
    for (int32_t m = 0; m < s.M; ++m) {
        Ops::narrowRow(s, s.A + sgemmOffset(m, s.K), s.C + sgemmOffset(m, s.ldc));
    }
}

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
