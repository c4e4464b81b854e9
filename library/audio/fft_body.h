// The FFT's steps over a level's Ops, and their scalar forms that the portable
// level runs and the vector levels use for tails. Each entry of Ops does a leading
// part of the work in whole vectors and returns how much it did:
//   butterflies(lo, hi, t, count) the first butterflies, returning how many
//   scaledButterflies(lo, hi, t, count, s)  likewise with u = lo x (s, 0)
//   stage2(data, n, t2), stage4(data, n, t4)  the first blocks of those stages,
//                                 returning how many values they covered
//   butterflyPairBlocks(data, blocks, h, tb, t2b, scaled, s)  the first blocks of
//                                 the two stages (or none), returning how many
//   butterflyPairs(block, h, tb, t2b, scaled, s)  the first j of one block,
//                                 returning how many
//   directBlocks(in, out, count, L, W, fromZero)  the first blocks, returning
//                                 how many values they covered
//   radixBlocks(data, blocks, m, f, E, scratch)  the first blocks of a stage (or
//                                 none), returning how many
//   radixColumns(block, m, f, E, scratch)  the first columns j of one block,
//                                 returning how many
//   multiply(out, a, b, count)    returns how many products it formed
// VectorOps<P> forms all of them, once for every level, from a vector level's
// primitives P (kLanes complex values in a P::V):
//   load(p), store(p, v)          kLanes consecutive values
//   gather(p, s), scatter(p, s, v)  the values p[0], p[s], ... p[(kLanes - 1) s]
//   broadcast(w)                  *w in every lane;  scale(s)  (s, 0) in every lane
//   multiply(x, t), add(x, y), subtract(x, y), zero()  lane by lane; multiply
//                                 rounds each product before adding, as the
//                                 scalar complex product does
//   stage4Twiddle(t4)             t4[0], t4[1] repeated over the lanes
//   split2(a, b, u, v), join2(s, d, a, b)  two vectors of the size-2 blocks
//                                 (u0 v0 u1 v1 ...) into their u and v and back
//   split4, join4                 likewise for the size-4 blocks (u0 u1 v0 v1 ...)
//   Tail     the primitives for what is shorter than a vector (NoVector: scalar)
//   Stages   the primitives that run stage2 and stage4
//   Strided  the primitives that run the strided entries (butterflyPairBlocks,
//            directBlocks, radixBlocks, radixColumns)
// Everything here has internal linkage.
#pragma once

#include <cstdint>
#include <type_traits>

#include "audio/fft_kernels.h"
#include "audio/fft_tables.h"

namespace nodra::audio::tovani::fft {
namespace {

inline void butterflyAt(Complex* lo, Complex* hi, Complex t, Complex u) {
    const Complex v = multiply(t, *hi);
    *lo = add(u, v);
    *hi = subtract(u, v);
}

template <typename Ops>
void bodyButterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count) {
    for (uint64_t j = Ops::butterflies(lo, hi, t, count); j < count; ++j) {
        butterflyAt(lo + j, hi + j, t[j], lo[j]);
    }
}

template <typename Ops>
void bodyScaledButterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count, float s) {
    for (uint64_t j = Ops::scaledButterflies(lo, hi, t, count, s); j < count; ++j) {
        butterflyAt(lo + j, hi + j, t[j], multiply(lo[j], Complex(s, 0.0f)));
    }
}

template <typename Ops>
void bodyStage2(Complex* data, uint64_t n, const Complex* t2) {
    for (uint64_t p = Ops::stage2(data, n, t2); p < n; p += 2) {
        butterflyAt(data + p, data + p + 1, t2[0], data[p]);
    }
}

template <typename Ops>
void bodyStage4(Complex* data, uint64_t n, const Complex* t4) {
    for (uint64_t p = Ops::stage4(data, n, t4); p < n; p += 4) {
        butterflyAt(data + p, data + p + 2, t4[0], data[p]);
        butterflyAt(data + p + 1, data + p + 3, t4[1], data[p + 1]);
    }
}

template <typename Ops>
void bodyButterflyPairs(Complex* data, uint64_t blocks, uint64_t h, const Complex* tb,
                        const Complex* t2b, bool scaled, float s) {
    const Complex scale(s, 0.0f);
    for (uint64_t i = Ops::butterflyPairBlocks(data, blocks, h, tb, t2b, scaled, s); i < blocks;
         ++i) {
        Complex* x = data + i * 4 * h;
        for (uint64_t j = Ops::butterflyPairs(x, h, tb, t2b, scaled, s); j < h; ++j) {
            Complex* a = x + j;
            Complex* b = a + h;
            Complex* c = b + h;
            Complex* d = c + h;
            butterflyAt(a, b, tb[j], *a);
            butterflyAt(c, d, tb[j], *c);
            butterflyAt(a, c, t2b[j], scaled ? multiply(*a, scale) : *a);
            butterflyAt(b, d, t2b[j + h], scaled ? multiply(*b, scale) : *b);
        }
    }
}

// One block of the direct sums (FftKernels::directBlocks), from any input kind.
template <typename T>
void directBlock(const T* x, Complex* out, uint64_t L, const Complex* W, bool fromZero) {
    for (uint64_t k = 0; k < L; ++k) {
        Complex sum = multiply(toComplex(x[0]), W[0]);
        if (fromZero) sum = add(Complex(0.0f, 0.0f), sum);
        uint64_t index = k;  // kn mod L
        for (uint64_t n = 1; n < L; ++n) {
            sum = add(sum, multiply(toComplex(x[n]), W[index]));
            index += k;
            if (index >= L) index -= L;
        }
        out[k] = sum;
    }
}

template <typename Ops>
void bodyDirectBlocks(const Complex* in, Complex* out, uint64_t count, uint64_t L, const Complex* W,
                      bool fromZero) {
    for (uint64_t b = Ops::directBlocks(in, out, count, L, W, fromZero); b + L <= count; b += L) {
        directBlock(in + b, out + b, L, W, fromZero);
    }
}

template <typename Ops>
void bodyRadixStage(Complex* data, uint64_t blocks, uint64_t m, uint64_t f, const Complex* E,
                    Complex* R) {
    for (uint64_t i = Ops::radixBlocks(data, blocks, m, f, E, R); i < blocks; ++i) {
        Complex* x = data + i * m * f;
        for (uint64_t j = Ops::radixColumns(x, m, f, E, R); j < m; ++j) {
            for (uint64_t k = 0; k < f; ++k) {
                Complex sum(0.0f, 0.0f);
                for (uint64_t l = 0; l < f; ++l) {
                    sum = add(sum, multiply(x[l * m + j], E[(k * f + l) * m + j]));
                }
                R[k] = sum;
            }
            for (uint64_t k = 0; k < f; ++k) x[k * m + j] = R[k];
        }
    }
}

template <typename Ops>
void bodyMultiply(Complex* out, const Complex* a, const Complex* b, uint64_t count) {
    for (uint64_t k = Ops::multiply(out, a, b, count); k < count; ++k) {
        out[k] = multiply(a[k], b[k]);
    }
}

template <typename Ops>
const FftKernels* bodyKernels() {
    static const FftKernels kernels = {&bodyButterflies<Ops>,    &bodyScaledButterflies<Ops>,
                                       &bodyStage2<Ops>,         &bodyStage4<Ops>,
                                       &bodyButterflyPairs<Ops>, &bodyDirectBlocks<Ops>,
                                       &bodyRadixStage<Ops>,     &bodyMultiply<Ops>};
    return &kernels;
}

// The portable level's Ops: nothing in vectors, the scalar loops do it all.
struct ScalarOps {
    static uint64_t butterflies(Complex*, Complex*, const Complex*, uint64_t) { return 0; }
    static uint64_t scaledButterflies(Complex*, Complex*, const Complex*, uint64_t, float) {
        return 0;
    }
    static uint64_t stage2(Complex*, uint64_t, const Complex*) { return 0; }
    static uint64_t stage4(Complex*, uint64_t, const Complex*) { return 0; }
    static uint64_t butterflyPairs(Complex*, uint64_t, const Complex*, const Complex*, bool,
                                   float) {
        return 0;
    }
    static uint64_t butterflyPairBlocks(Complex*, uint64_t, uint64_t, const Complex*,
                                        const Complex*, bool, float) {
        return 0;
    }
    static uint64_t directBlocks(const Complex*, Complex*, uint64_t, uint64_t, const Complex*,
                                 bool) {
        return 0;
    }
    static uint64_t radixBlocks(Complex*, uint64_t, uint64_t, uint64_t, const Complex*, Complex*) {
        return 0;
    }
    static uint64_t radixColumns(Complex*, uint64_t, uint64_t, const Complex*, Complex*) {
        return 0;
    }
    static uint64_t multiply(Complex*, const Complex*, const Complex*, uint64_t) { return 0; }
};

// The Tail of a level whose vectors leave the rest to the scalar loops.
struct NoVector {};

template <typename P>
struct VectorOps;

template <typename P>
using OpsOf = std::conditional_t<std::is_same_v<P, NoVector>, ScalarOps, VectorOps<P>>;

template <typename P>
inline void vectorButterfly(Complex* lo, Complex* hi, typename P::V t, typename P::V u) {
    const typename P::V v = P::multiply(P::load(hi), t);
    P::store(lo, P::add(u, v));
    P::store(hi, P::subtract(u, v));
}

// The two radix-2 stages of FftKernels::butterflyPairs on v = (a, b, c, d): (a, b)
// and (c, d) with t, then (a, c) with t2lo and (b, d) with t2hi. Declared inline,
// as vectorButterfly: in a batch of units GCC otherwise calls it once per step.
template <typename P, typename V = typename P::V>
inline void vectorPair(V* v, V t, V t2lo, V t2hi, bool scaled, V scale) {
    V w = P::multiply(v[1], t);
    V a = P::add(v[0], w), b = P::subtract(v[0], w);
    w = P::multiply(v[3], t);
    const V c = P::add(v[2], w), d = P::subtract(v[2], w);
    if (scaled) {
        a = P::multiply(a, scale);
        b = P::multiply(b, scale);
    }
    w = P::multiply(c, t2lo);
    v[0] = P::add(a, w);
    v[2] = P::subtract(a, w);
    w = P::multiply(d, t2hi);
    v[1] = P::add(b, w);
    v[3] = P::subtract(b, w);
}

// The radix-2 stage of blocks of B = 2 or 4 values (twiddles t in the lanes' order):
// two vectors of blocks per step, regrouped into their u and v and back.
template <typename P, uint64_t B>
uint64_t vectorStageOf(Complex* data, uint64_t n, typename P::V t) {
    using V = typename P::V;
    uint64_t p = 0;
    for (; p + 2 * P::kLanes <= n; p += 2 * P::kLanes) {
        V u, v, a, b;
        if constexpr (B == 2) {
            P::split2(P::load(data + p), P::load(data + p + P::kLanes), &u, &v);
        } else {
            P::split4(P::load(data + p), P::load(data + p + P::kLanes), &u, &v);
        }
        v = P::multiply(v, t);
        if constexpr (B == 2) {
            P::join2(P::add(u, v), P::subtract(u, v), &a, &b);
        } else {
            P::join4(P::add(u, v), P::subtract(u, v), &a, &b);
        }
        P::store(data + p, a);
        P::store(data + p + P::kLanes, b);
    }
    return p;
}

// FftKernels::directBlocks for a length known when compiling (the Cooley-Tukey
// bases 2 to 7): the inputs and coefficients stay in registers.
template <typename P, uint64_t L>
uint64_t vectorDirectBlocksOf(const Complex* in, Complex* out, uint64_t count, const Complex* W,
                              bool fromZero) {
    using V = typename P::V;
    V w[L];
    for (uint64_t n = 0; n < L; ++n) w[n] = P::broadcast(W + n);
    uint64_t b = 0;
    for (; b + P::kLanes * L <= count; b += P::kLanes * L) {
        V x[L];
        for (uint64_t n = 0; n < L; ++n) x[n] = P::gather(in + b + n, L);
        for (uint64_t k = 0; k < L; ++k) {
            V sum = P::multiply(x[0], w[0]);
            if (fromZero) sum = P::add(P::zero(), sum);
            for (uint64_t n = 1; n < L; ++n) sum = P::add(sum, P::multiply(x[n], w[k * n % L]));
            P::scatter(out + b + k, L, sum);
        }
    }
    return b;
}

// VectorOps::radixBlocks for a radix known when compiling (3, 5 and 7): each
// column's F inputs are read before its F results overwrite them, all in registers.
template <typename P, uint64_t F>
uint64_t vectorRadixBlocksOf(Complex* x, uint64_t blocks, uint64_t m, const Complex* E) {
    using V = typename P::V;
    const uint64_t M = m * F;
    uint64_t i = 0;
    for (; i + P::kLanes <= blocks; i += P::kLanes) {
        Complex* block = x + i * M;
        for (uint64_t j = 0; j < m; ++j) {
            V column[F], result[F];
            for (uint64_t l = 0; l < F; ++l) column[l] = P::gather(block + l * m + j, M);
            for (uint64_t k = 0; k < F; ++k) {
                V sum = P::zero();
                const Complex* e = E + k * F * m + j;
                for (uint64_t l = 0; l < F; ++l) {
                    sum = P::add(sum, P::multiply(column[l], P::broadcast(e + l * m)));
                }
                result[k] = sum;
            }
            for (uint64_t k = 0; k < F; ++k) P::scatter(block + k * m + j, M, result[k]);
        }
    }
    return i;
}

// The Ops of a vector level; each entry spreads independent butterflies, blocks,
// columns or products over the lanes, in the order of the scalar loops.
template <typename P>
struct VectorOps {
    using V = typename P::V;
    static constexpr uint64_t kLanes = P::kLanes;
    using Tail = OpsOf<typename P::Tail>;

    static uint64_t butterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count) {
        uint64_t j = 0;
        for (; j + kLanes <= count; j += kLanes) {
            vectorButterfly<P>(lo + j, hi + j, P::load(t + j), P::load(lo + j));
        }
        return j + Tail::butterflies(lo + j, hi + j, t + j, count - j);
    }
    static uint64_t scaledButterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count,
                                      float s) {
        const V scale = P::scale(s);
        uint64_t j = 0;
        for (; j + kLanes <= count; j += kLanes) {
            const V u = P::multiply(P::load(lo + j), scale);
            vectorButterfly<P>(lo + j, hi + j, P::load(t + j), u);
        }
        return j + Tail::scaledButterflies(lo + j, hi + j, t + j, count - j, s);
    }
    static uint64_t stage2(Complex* data, uint64_t n, const Complex* t2) {
        using S = typename P::Stages;
        if constexpr (!std::is_same_v<S, P>) {
            return VectorOps<S>::stage2(data, n, t2);
        } else {
            return vectorStageOf<S, 2>(data, n, S::broadcast(t2));
        }
    }
    static uint64_t stage4(Complex* data, uint64_t n, const Complex* t4) {
        using S = typename P::Stages;
        if constexpr (!std::is_same_v<S, P>) {
            return VectorOps<S>::stage4(data, n, t4);
        } else {
            return vectorStageOf<S, 4>(data, n, S::stage4Twiddle(t4));
        }
    }
    // Blocks whose halves are shorter than a vector go to the Tail.
    static uint64_t butterflyPairs(Complex* x, uint64_t h, const Complex* tb, const Complex* t2b,
                                   bool scaled, float s) {
        if (h < kLanes) return Tail::butterflyPairs(x, h, tb, t2b, scaled, s);
        const V scale = P::scale(s);
        uint64_t j = 0;
        for (; j + kLanes <= h; j += kLanes) {
            Complex* p[4] = {x + j, x + j + h, x + j + 2 * h, x + j + 3 * h};
            V v[4] = {P::load(p[0]), P::load(p[1]), P::load(p[2]), P::load(p[3])};
            vectorPair<P>(v, P::load(tb + j), P::load(t2b + j), P::load(t2b + j + h), scaled,
                          scale);
            for (int q = 0; q < 4; ++q) P::store(p[q], v[q]);
        }
        return j;
    }
    // One block in each lane, where the columns do not fill the lanes.
    static uint64_t butterflyPairBlocks(Complex* x, uint64_t blocks, uint64_t h, const Complex* tb,
                                        const Complex* t2b, bool scaled, float s) {
        using S = typename P::Strided;
        using W = typename S::V;
        if constexpr (!std::is_same_v<S, P>) {
            return VectorOps<S>::butterflyPairBlocks(x, blocks, h, tb, t2b, scaled, s);
        } else {
            if (h % kLanes == 0) return 0;
            const W scale = S::scale(s);
            const uint64_t size = 4 * h;
            uint64_t i = 0;
            for (; i + kLanes <= blocks; i += kLanes) {
                Complex* block = x + i * size;
                for (uint64_t j = 0; j < h; ++j) {
                    W v[4];
                    for (uint64_t q = 0; q < 4; ++q) v[q] = S::gather(block + j + q * h, size);
                    vectorPair<S>(v, S::broadcast(tb + j), S::broadcast(t2b + j),
                                  S::broadcast(t2b + j + h), scaled, scale);
                    for (uint64_t q = 0; q < 4; ++q) S::scatter(block + j + q * h, size, v[q]);
                }
            }
            return i;
        }
    }
    // One block in each lane.
    static uint64_t directBlocks(const Complex* in, Complex* out, uint64_t count, uint64_t L,
                                 const Complex* W, bool fromZero) {
        using S = typename P::Strided;
        if constexpr (!std::is_same_v<S, P>) {
            return VectorOps<S>::directBlocks(in, out, count, L, W, fromZero);
        } else {
            switch (L) {
                case 2:
                    return vectorDirectBlocksOf<S, 2>(in, out, count, W, fromZero);
                case 3:
                    return vectorDirectBlocksOf<S, 3>(in, out, count, W, fromZero);
                case 4:
                    return vectorDirectBlocksOf<S, 4>(in, out, count, W, fromZero);
                case 5:
                    return vectorDirectBlocksOf<S, 5>(in, out, count, W, fromZero);
                case 7:
                    return vectorDirectBlocksOf<S, 7>(in, out, count, W, fromZero);
                default:
                    break;
            }
            if (L < 2 || L > 32) return 0;
            typename S::V x[32];
            uint64_t b = 0;
            for (; b + kLanes * L <= count; b += kLanes * L) {
                for (uint64_t n = 0; n < L; ++n) x[n] = S::gather(in + b + n, L);
                for (uint64_t k = 0; k < L; ++k) {
                    typename S::V sum = S::multiply(x[0], S::broadcast(W));
                    if (fromZero) sum = S::add(S::zero(), sum);
                    uint64_t index = k;
                    for (uint64_t n = 1; n < L; ++n) {
                        sum = S::add(sum, S::multiply(x[n], S::broadcast(W + index)));
                        index += k;
                        if (index >= L) index -= L;
                    }
                    S::scatter(out + b + k, L, sum);
                }
            }
            return b;
        }
    }
    // One block in each lane, where the columns do not fill the lanes; the results
    // of a column wait in R (16 f values) until all its inputs are read.
    static uint64_t radixBlocks(Complex* x, uint64_t blocks, uint64_t m, uint64_t f,
                                const Complex* E, Complex* R) {
        using S = typename P::Strided;
        if constexpr (!std::is_same_v<S, P>) {
            return VectorOps<S>::radixBlocks(x, blocks, m, f, E, R);
        } else {
            if (m % kLanes == 0 || f > 32) return 0;
            switch (f) {
                case 3:
                    return vectorRadixBlocksOf<S, 3>(x, blocks, m, E);
                case 5:
                    return vectorRadixBlocksOf<S, 5>(x, blocks, m, E);
                case 7:
                    return vectorRadixBlocksOf<S, 7>(x, blocks, m, E);
                default:
                    break;
            }
            const uint64_t M = m * f;
            typename S::V column[32];
            uint64_t i = 0;
            for (; i + kLanes <= blocks; i += kLanes) {
                Complex* block = x + i * M;
                for (uint64_t j = 0; j < m; ++j) {
                    for (uint64_t l = 0; l < f; ++l) column[l] = S::gather(block + l * m + j, M);
                    for (uint64_t k = 0; k < f; ++k) {
                        typename S::V sum = S::zero();
                        const Complex* e = E + k * f * m + j;
                        for (uint64_t l = 0; l < f; ++l) {
                            sum = S::add(sum, S::multiply(column[l], S::broadcast(e + l * m)));
                        }
                        S::store(R + kLanes * k, sum);
                    }
                    for (uint64_t k = 0; k < f; ++k) {
                        S::scatter(block + k * m + j, M, S::load(R + kLanes * k));
                    }
                }
            }
            return i;
        }
    }
    // kLanes columns j per step.
    static uint64_t radixColumns(Complex* x, uint64_t m, uint64_t f, const Complex* E, Complex* R) {
        using S = typename P::Strided;
        if constexpr (!std::is_same_v<S, P>) {
            return VectorOps<S>::radixColumns(x, m, f, E, R);
        } else {
            uint64_t j = 0;
            for (; j + kLanes <= m; j += kLanes) {
                for (uint64_t k = 0; k < f; ++k) {
                    typename S::V sum = S::zero();
                    const Complex* e = E + k * f * m + j;
                    for (uint64_t l = 0; l < f; ++l) {
                        sum = S::add(sum, S::multiply(S::load(x + l * m + j), S::load(e + l * m)));
                    }
                    S::store(R + kLanes * k, sum);
                }
                for (uint64_t k = 0; k < f; ++k) S::store(x + k * m + j, S::load(R + kLanes * k));
            }
            return j;
        }
    }
    static uint64_t multiply(Complex* out, const Complex* a, const Complex* b, uint64_t count) {
        uint64_t k = 0;
        for (; k + kLanes <= count; k += kLanes) {
            P::store(out + k, P::multiply(P::load(a + k), P::load(b + k)));
        }
        return k + Tail::multiply(out + k, a + k, b + k, count - k);
    }
};

}  // namespace
}  // namespace nodra::audio::tovani::fft
