// The row form: one row of C (M = 1, B plain) as a row of A times B, columns in
// blocks of four vectors, each a chain of multiply-adds over k.
#pragma once

#include "core/simd/sgemm_body.h"

namespace nodra::blas {
namespace {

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

}  // namespace
}  // namespace nodra::blas
