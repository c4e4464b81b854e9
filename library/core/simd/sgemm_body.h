// The shared pieces of the built-in sgemm kernels' forms: the merges of computed
// values into C, the epilogue, and the vector operations every form's body
// (sgemm_<form>_body.h) is written over. The instruction-set files instantiate the
// bodies of their forms with their Ops and hand the results to the drivers through
// an SgemmKernels record; the drivers' forms table (sgemm_drivers.h) picks the
// form of a product.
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
//   kRowUnroll                     k per pass of the row form's loop
//   kVectorDotTail                 the dot product's last k as one tail vector (else
//                                  storeDot adds them one by one)
//   storeDot(s, c, acc, a, b, k0)  the lanes of a dot product into one element of C
//   kDotEight, storeDot8(s, c, acc) whether the dot product takes eight columns at a
//                                  time (then with kVectorDotTail), and the lanes of
//                                  acc[0..8) into C[0..8), each as storeDot would
//   kDotAheadMostStreamedBytes     the largest B whose lines the dot product requests
//                                  ahead (a larger one is left to the hardware
//                                  prefetchers)
// and for the tiled path
//   kTileRows, kTileCols, kBlockK  tile and K block
//   kTileWalk                      the walk of the tiles (SgemmTileWalk below): the
//                                  buffered walk's multiplyTile(pa, pb, acc, rows,
//                                  cols, kc, firstBlock) fills the accumulator tile
//                                  that sgemmMergeTile merges; the merging walks'
//                                  multiplyMerge<StreamedB>(s, pa, pb, m0, j0, rows,
//                                  cols, kc, firstBlock, lastBlock) multiplies a K
//                                  block and merges it into C itself (on the last
//                                  block through the epilogue), over groups of tile
//                                  rows of at most kRowsPerPack rows of C sharing
//                                  each packed B block; StreamedB: pb is a pre-packed
//                                  B read from memory. By column, with kReadsPlainA,
//                                  multiplyMergePlainA<StreamedB>(s, a, pb, ...)
//                                  reads the rows of a plain A in place; by block,
//                                  readsPlainAInPlace(s, tileCols) says where
//                                  multiplyMergeInPlace does
//   kAccStride, tileScratch(pa, pb, acc)
//   packA, packATransposed, packB, packBTransposed (dst, src, count, depth, ld)
//                                  src at op(X)'s first element of the block; the
//                                  families of kLanes-row records pack through
//                                  sgemmPackRowsTransposing and sgemmPackRowsDirect
//                                  (kGroupFloats, kPackDepthMultiple, packCorner,
//                                  storeAligned)
//   packBRows(dst, rows, col0, count, depth)  (families with tilePackedARowsB) packB's
//                                  layout for the block whose row k is rows[k] + col0
// and for the forms a family has: narrowRow(s, a, c) (sgemmNarrowNN); kThinBlockCols,
// thinScratch, packThinA, multiplyThin (sgemmThinNT); the register tiles' and the
// small-K tiles' operations (sgemm_register_tile_body.h, sgemm_small_k_body.h).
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
        case SgemmActivation::HardSwish:
            return Ops::hardSwish(v);
        case SgemmActivation::Gelu:
            return Ops::gelu(v);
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
        } else if constexpr (kAct == SgemmActivation::HardSwish) {
            return Ops::hardSwish(v);
        } else {
            return v;
        }
    }

    // All 2 kLanes columns of the first kRows rows of a register tile two vectors
    // wide (row r in t[2r], t[2r + 1]) stored at c, element (i0, j0) of C, the
    // same values as rows() gives. Straight code with the addend's pointer, its
    // stride and the bounds in locals: the loop of rows() tests the columns on
    // every row and reads those fields from the record again after every store (a
    // store through c may alias it as far as the compiler knows). conv_pointwise_bench,
    // ResNet-50's 56 x 56 1x1 64->256 with the Add and Relu (bench/notes/sgemm.md).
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
            case A::HardSwish:
                // Only the convolutions' cases (no addend; the bias as the row bias,
                // or none where the small-K tiles start from it) get a copy of body:
                // the others are rare and take the vector-by-vector finish.
                if constexpr (!kA) {
                    return body(SgemmStoreFinished<Ops, kB, kA, A::HardSwish>{});
                } else {
                    return body(SgemmMergeFinished{});
                }
            case A::Gelu:
                // Rare enough (the encoders' first feed-forward products, which add
                // a column bias and so never come here) for the vector-by-vector
                // finish.
                return body(SgemmMergeFinished{});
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

// The order in which the tiled path walks its tiles and K blocks (Ops::kTileWalk);
// each walk is a form of its own (sgemm_tiles_<walk>_body.h).
//   Buffered: block by block, each tile multiplied into an accumulator tile and
//             merged into C from there (sgemm_tiles_buffered_body.h);
//   ByColumn: groups of tile rows tile column by tile column, each register tile
//             merging its sums into C itself (sgemm_tiles_by_column_body.h);
//   ByBlock:  groups of tile rows with the K blocks outermost, the group's rows of
//             A packed once per block for all its tile columns
//             (sgemm_tiles_by_block_body.h).
enum class SgemmTileWalk { Buffered, ByColumn, ByBlock };

}  // namespace
}  // namespace nodra::blas
